// Request dispatch and URI mapping: decode and normalise the request path, map it under the
// document root, and hand the request to exactly one answer (TLS redirect, challenge, hook,
// OPTIONS, upload, delete, PROPFIND, trailing-slash redirect, listing, 304 or the file).
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "server/access/access.h"
#include "server/content/content.h"
#include "server/content/page_writer.h"
#include "server/http/http.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void answer_delete(Connection* connection, const char* path) {
  if (delete_file(path) == 0) {
    send_error_response(connection, 200, "OK", "%s", "");
  } else {
    send_error_response(connection, 500, "Internal Server Error", "remove(%s): %s", path,
                        strerror(errno));
  }
}

}  // namespace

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
    if (source[i] == '%' && i + 2 < source_length && hex_value(source[i + 1]) >= 0 &&
        hex_value(source[i + 2]) >= 0) {
      destination[j] = static_cast<char>(hex_value(source[i + 1]) * 16 + hex_value(source[i + 2]));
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

  if (stat_path(connection_files(connection), path, info) || cut) return;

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

bool is_write_method(const RequestInfo* request) {
  return strcmp(request->method, "PUT") == 0 || strcmp(request->method, "DELETE") == 0;
}

int first_tls_listener(const ServerContext* server) {
  for (int i = 0; i < server->listener_count; ++i) {
    if (server->listeners[i].flags & kSocketTls) return i;
  }
  return -1;
}

void redirect_to_tls_port(Connection* connection, int listener_index) {
  char host[1025] = "";
  const char* header = find_header(&connection->request, "Host");
  if (header == nullptr || sscanf(header, "%1024[^:]", host) != 1) {
    in_addr local = connection->socket.local_address.sin_addr;
    if (inet_ntop(AF_INET, &local, host, sizeof host) == nullptr) host[0] = '\0';
  }
  // The host is the client's text: it may not add a header line of its own.
  char host_text[sizeof host * 3];
  escape_text(host_text, sizeof host_text, host, EscapeMode::header);
  std::string location;
  append_escaped(&location, connection->request.uri, EscapeMode::link_path);
  send_closing_head(connection, 302, "Found", "Location: https://%s:%d%s\r\n", host_text,
                    ntohs(connection->server->listeners[listener_index].local_address.sin_port),
                    location.c_str());
}

// Everything dispatch does once the target is kept: one answer for the request.
static void answer_request(Connection* connection) {
  RequestInfo& request = connection->request;
  ServerContext* server = connection->server;

  char* question = strchr(request.uri, '?');
  if (question != nullptr) {
    *question = '\0';
    request.query = question + 1;
  }
  int uri_length = static_cast<int>(strlen(request.uri));
  percent_decode(request.uri, uri_length, request.uri, uri_length + 1);
  collapse_dots_and_slashes(request.uri);

  char path[kPathSize];
  FileInfo info = {};
  map_uri_to_path(connection, path, &info);
  connection->rate_limit = server->default_throttle;

  if (!request.over_tls && (connection->socket.flags & kSocketRedirect)) {
    int index = first_tls_listener(server);
    if (index >= 0) {
      redirect_to_tls_port(connection, index);
      return;
    }
  }
  bool write_method = is_write_method(&request);
  if (!write_method) {
    AuthVerdict verdict = authorize_request(connection, path);
    if (verdict != AuthVerdict::allowed) {
      send_auth_challenge(connection, verdict);
      return;
    }
  }
  if (server->hooks.request_filter != nullptr && server->hooks.request_filter(connection) != 0) {
    return;
  }
  if (strcmp(request.method, "OPTIONS") == 0) {
    send_closing_head(connection, 200, "OK", "%s",
                      "Allow: GET, POST, HEAD, CONNECT, PUT, DELETE, OPTIONS\r\nDAV: 1\r\n");
    return;
  }
  if (option(server, Opt::document_root) == nullptr) {
    send_error_response(connection, 404, "Not Found", "%s", "Not Found");
    return;
  }
  if (write_method) {
    AuthVerdict verdict = option(server, Opt::put_delete_auth_file) == nullptr
                              ? AuthVerdict::refused
                              : authorize_write_request(connection);
    if (verdict != AuthVerdict::allowed) {
      send_auth_challenge(connection, verdict);
      return;
    }
    if (strcmp(request.method, "PUT") == 0) {
      store_uploaded_file(connection, path);
    } else {
      answer_delete(connection, path);
    }
    return;
  }
  if (info.memory_data == nullptr && info.modification_time == 0) {
    send_error_response(connection, 404, "Not Found", "%s", "File not found");
    return;
  }
  if (is_hidden_path(connection, path)) {
    send_error_response(connection, 404, "Not Found", "%s", "File not found");
    return;
  }
  size_t length = strlen(request.uri);
  if (info.is_directory && (length == 0 || request.uri[length - 1] != '/')) {
    // Encoded as the listing's links are: a folder named "h#sh" or "a b" must be asked for
    // again as itself, not cut at a fragment mark or sent with raw blanks.
    std::string location;
    append_escaped(&location, request.uri, EscapeMode::link_path);
    send_closing_head(connection, 301, "Moved Permanently", "Location: %s/\r\n", location.c_str());
    return;
  }
  if (strcmp(request.method, "PROPFIND") == 0) {
    answer_propfind(connection, path, &info);
    return;
  }
  if (info.is_directory && !find_index_file(connection, path, &info)) {
    const char* listing = option(server, Opt::enable_directory_listing);
    if (listing != nullptr && compare_ignore_case(listing, "yes") == 0) {
      send_directory_listing(path, connection);
    } else {
      send_error_response(connection, 403, "Directory Listing Denied", "%s",
                          "Directory listing denied");
    }
    return;
  }
  if (client_copy_is_current(&info, connection)) {
    send_error_response(connection, 304, "Not Modified", "%s", "");
    return;
  }
  send_file_response(path, connection, &info);
}

void dispatch_request(Connection* connection) {
  RequestInfo& request = connection->request;
  // The target as the client wrote it, for the Digest check; the URI is decoded in place below.
  char target[kRequestBufferSize];
  snprintf(target, sizeof target, "%s", request.uri);
  connection->request_target = target;
  answer_request(connection);
  connection->request_target = nullptr;
}
