// URI mapping: decode and normalise the request path, map it under the document root (with
// the rewrite patterns and the extra path after a script), find a folder's index file, and
// hand the server's file hook down to the file-system layer.
#include <cstring>

#include "server/http/http.h"

static const char* provide_through_hook(const void* context, const char* path, int* length) {
  const Connection* connection = static_cast<const Connection*>(context);
  return connection->server->hooks.file_provider(connection, path, length);
}

FileProvider connection_files(const Connection* connection) {
  FileProvider files;
  if (connection != nullptr && connection->server != nullptr &&
      connection->server->hooks.file_provider != nullptr) {
    files.provide = provide_through_hook;
    files.context = connection;
  }
  return files;
}

int percent_decode(const char* source, int source_length, char* destination, int size) {
  int i = 0;
  int j = 0;
  for (; i < source_length && j < size - 1; ++i, ++j) {
    if (source[i] == '%' && i + 2 < source_length && hex_digit_value(source[i + 1]) >= 0 &&
        hex_digit_value(source[i + 2]) >= 0) {
      destination[j] =
          static_cast<char>(hex_digit_value(source[i + 1]) * 16 + hex_digit_value(source[i + 2]));
      i += 2;
    } else {
      destination[j] = source[i];
    }
  }
  if (size > 0) destination[j] = '\0';
  return i < source_length ? -1 : j;
}

void collapse_dots_and_slashes(char* text) {
  // "\" is a separator here as well; after a separator, runs of separators, ".." pairs and
  // "." segments are dropped, so every spelling of a path reaches the same text.
  char* out = text;
  const char* in = text;
  while (*in != '\0') {
    char c = *in++;
    if (c == '\\') c = '/';
    *out++ = c;
    if (c != '/') continue;
    for (;;) {
      if (*in == '/' || *in == '\\') {
        ++in;
      } else if (in[0] == '.' && in[1] == '.') {
        in += 2;
      } else if (in[0] == '.' && (in[1] == '/' || in[1] == '\\' || in[1] == '\0')) {
        in += 1;
      } else {
        break;
      }
    }
  }
  *out = '\0';
}

void map_uri_to_path(Connection* connection, char path[kPathSize], FileInfo* info) {
  ServerContext* server = connection->server;
  const char* uri = connection->request.uri;
  const char* root = option(server, Opt::document_root);
  // A path cut at its size limit no longer ends with the URI's end.
  bool cut = format_bounded(connection, path, kPathSize - 1, "%s%s", root ? root : "", uri) <
             static_cast<int>(strlen(root ? root : "") + strlen(uri));

  const char* rewrites = option(server, Opt::url_rewrite_patterns);
  ListItem item;
  while (next_list_item(&rewrites, &item, true)) {
    int matched = match_pattern(item.item, item.item_length, uri);
    if (matched > 0) {
      cut = format_bounded(connection, path, kPathSize - 1, "%.*s%s", item.value_length,
                           item.value ? item.value : "", uri + matched) <
            item.value_length + static_cast<int>(strlen(uri + matched));
      break;
    }
  }

  if (stat_path_keeping_file(connection_files(connection), path, info) || cut) return;

  // A script path followed by extra path segments: the script exists, the rest is extra (taken
  // from the URI's end, which the path's end matches since the path was not cut).
  const char* cgi = option(server, Opt::cgi_pattern);
  int cgi_length = cgi ? static_cast<int>(strlen(cgi)) : 0;
  for (int p = static_cast<int>(strlen(path)) - 1; p >= 2 && cgi_length > 0; --p) {
    if (path[p] != '/') continue;
    path[p] = '\0';
    if (match_pattern(cgi, cgi_length, path) > 0 &&
        stat_path(connection_files(connection), path, info)) {
      size_t tail = strlen(path + p + 1) + 1;  // the cut "/" and what follows it
      size_t uri_length = strlen(uri);
      if (tail <= uri_length) connection->extra_path = const_cast<char*>(uri) + uri_length - tail;
      return;
    }
    path[p] = '/';
  }
}

bool find_index_file(Connection* connection, char path[kPathSize], FileInfo* info) {
  int n = static_cast<int>(strlen(path));
  while (n > 0 && path[n - 1] == '/') --n;
  if (n >= kPathSize - 1) return false;
  path[n] = '/';
  const char* list = option(connection->server, Opt::index_files);
  ListItem item;
  while (next_list_item(&list, &item, false)) {
    if (item.item_length > kPathSize - 2 - n) continue;
    memcpy(path + n + 1, item.item, static_cast<size_t>(item.item_length));
    path[n + 1 + item.item_length] = '\0';
    FileInfo candidate = {};
    if (stat_path(connection_files(connection), path, &candidate)) {
      *info = candidate;
      return true;
    }
  }
  path[n] = '\0';
  return false;
}
