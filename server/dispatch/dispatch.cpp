// Request dispatch: hand the request to exactly one answer (TLS redirect, challenge, hook,
// OPTIONS, upload, delete, PROPFIND, trailing-slash redirect, listing, 304 or the file).

#include <cerrno>
#include <cstring>
#include <string>

#include "server/access/access.h"
#include "server/content/content.h"
#include "server/dispatch/dispatch.h"

namespace {

void answer_delete(Connection* connection, const char* path) {
  int error = delete_file(path);
  if (error == 0) {
    send_error_response(connection, 200, "OK", "%s", "");
  } else {
    send_error_response(connection, 500, "Internal Server Error", "remove(%s): %s", path,
                        strerror(error));
  }
}

}  // namespace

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
    learn_local_address(&connection->socket);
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
  // The file the look-up kept open, when the answer did not take it over.
  struct KeptFileRelease {
    FileInfo* info;
    ~KeptFileRelease() { release_kept_file(info); }
  } release{&info};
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
    AuthVerdict verdict = authorize_request(connection, path, &info);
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
    if (server->settings.directory_listing) {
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
  // The target as the client wrote it, for the Digest check of a request that brings
  // credentials; the URI is decoded in place below.
  char target[kRequestBufferSize];
  if (find_header(&request, "Authorization") != nullptr) {
    snprintf(target, sizeof target, "%s", request.uri);
    connection->request_target = target;
  }
  answer_request(connection);
  connection->request_target = nullptr;
}
