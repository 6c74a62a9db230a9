// The per-connection request loop: read the next request, validate it, dispatch it, log it,
// and decide whether the connection carries another request (keep-alive, pipelined bytes
// left in the buffer).
#include <cstdlib>
#include <cstring>

#include "server/dispatch/dispatch.h"

void serve_connection(Connection* connection) {
  bool loop_allowed = connection->server->settings.keep_alive_loop;
  connection->buffered_length = 0;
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
    // the buffer already, or that a handler consumed, lets the connection go on. The length
    // is the client's number: compare it with what is buffered, never add to it.
    int64_t after_head =
        connection->head_length > 0 ? connection->buffered_length - connection->head_length : 0;
    bool body_pending = connection->body_length > 0 &&
                        connection->body_consumed < connection->body_length &&
                        connection->body_length > after_head;
    keep_going = connection->server->stop_state == 0 && loop_allowed &&
                 connection->body_length >= 0 && !body_pending && keep_alive_allowed(connection);
    if (keep_going) {
      int discard = connection->buffered_length;
      if (connection->head_length > 0 && connection->body_length < after_head) {
        discard = connection->head_length + static_cast<int>(connection->body_length);
      }
      int remaining = connection->buffered_length - discard;
      memmove(connection->buffer, connection->buffer + discard, static_cast<size_t>(remaining));
      connection->buffered_length = remaining;
    }
  } while (keep_going);
}

bool client_may_still_send(const Connection* connection) {
  if (connection->buffered_length > 0 && connection->head_length <= 0) return true;
  if (connection->head_length <= 0) return false;  // nothing of a request arrived
  if (connection->body_length < 0) return true;    // a body of unknown length
  int64_t after_head = connection->buffered_length - connection->head_length;
  return connection->body_consumed < connection->body_length ? connection->body_length > after_head
                                                             : after_head > connection->body_length;
}
