// The per-connection request loop: read the next request, validate it, dispatch it, log it,
// and decide whether the connection carries another request (keep-alive, pipelined bytes
// left in the buffer).
#include <cstdlib>
#include <cstring>

#include "server/dispatch/dispatch.h"

// Part of this request's body has not arrived yet: nobody read it and it is not in the buffer.
// The length is the client's number: compare it with what is buffered, never add to it.
static bool body_still_arriving(const Connection* connection) {
  int64_t after_head =
      connection->head_length > 0 ? connection->buffered_length - connection->head_length : 0;
  return connection->body_length > 0 && connection->body_consumed < connection->body_length &&
         connection->body_length > after_head;
}

bool serve_connection(Connection* connection, bool may_pause) {
  bool loop_allowed = connection->server->settings.keep_alive_loop;
  RequestInfo& request = connection->request;
  bool keep_going;
  do {
    char message[kMessageSize];
    if (!read_next_request(connection, message)) {
      // A connection that ends or times out before any byte of a new request arrived is
      // closed silently: an unasked-for answer could be taken for the reply to a request the
      // client is just sending.
      if (connection->buffered_length > 0) {
        send_error_response(connection, 500, "Server Error", "%s", message);
      }
      connection->close_requested = 1;
    } else {
      const char* content_length = find_header(&request, "Content-Length");
      bool is_star = strcmp(request.uri, "*") == 0;
      if (request.uri[0] != '/' && !(is_star && strcmp(request.method, "OPTIONS") == 0)) {
        // "*" names no file: mapped under the document root it would name one beside it.
        snprintf(message, kMessageSize, "Invalid URI: [%s]", request.uri);
        send_error_response(connection, 400, "Bad Request", "%s", message);
      } else if (strcmp(request.version, "1.0") != 0 && strcmp(request.version, "1.1") != 0) {
        snprintf(message, kMessageSize, "Bad HTTP version: [%s]", request.version);
        send_error_response(connection, 505, "Bad HTTP version", "%s", message);
      } else if (content_length != nullptr && !is_plain_length(content_length)) {
        // The end of the body is unknown, so the connection cannot carry another request.
        connection->close_requested = 1;
        snprintf(message, kMessageSize, "Invalid Content-Length: [%s]", content_length);
        send_error_response(connection, 400, "Bad Request", "%s", message);
      }
      if (message[0] == '\0') {
        dispatch_request(connection);
        if (connection->server->hooks.request_done != nullptr) {
          connection->server->hooks.request_done(connection, connection->status);
        }
        write_access_log(connection);
      }
    }
    free(request.auth_user);
    request.auth_user = nullptr;

    // Body bytes nobody read would be taken for the next request: only a body that is in
    // the buffer already, or that a handler consumed, lets the connection go on.
    keep_going = connection->server->stop_state == 0 && loop_allowed &&
                 connection->body_length >= 0 && !body_still_arriving(connection) &&
                 keep_alive_allowed(connection);
    if (keep_going) {
      int64_t after_head = connection->buffered_length - connection->head_length;
      int discard = connection->buffered_length;
      if (connection->head_length > 0 && connection->body_length < after_head) {
        discard = connection->head_length + static_cast<int>(connection->body_length);
      }
      int remaining = connection->buffered_length - discard;
      memmove(connection->buffer, connection->buffer + discard, static_cast<size_t>(remaining));
      connection->buffered_length = remaining;
      if (may_pause && remaining == 0) return true;
    }
  } while (keep_going);
  return false;
}

bool client_may_still_send(const Connection* connection) {
  // Part of a head (or nothing at all) arrived.
  if (connection->head_length <= 0) return connection->buffered_length > 0;
  if (connection->body_length < 0 || body_still_arriving(connection)) return true;
  // Bytes of a further request already in the buffer.
  return connection->body_consumed >= connection->body_length &&
         connection->buffered_length - connection->head_length > connection->body_length;
}
