// Answers that carry no Content-Length: their end is the close of the connection. One function
// writes their head and marks the connection to close, so no such answer can leave it open
// for a request the client will never be able to tell from the rest of the answer.
#include <cstdarg>
#include <cstdio>

#include "server/http/http.h"

void send_closing_head(Connection* connection, int status, const char* reason,
                       const char* headers_format, ...) {
  connection->status = status;
  connection->close_requested = 1;
  char head[kLogMessageSize];
  int length = format_bounded(connection, head, sizeof head, "HTTP/1.1 %d %s\r\n", status, reason);
  va_list args;
  va_start(args, headers_format);
  length += vformat_bounded(connection, head + length, sizeof head - static_cast<size_t>(length),
                            headers_format, args);
  va_end(args);
  length += format_bounded(connection, head + length, sizeof head - static_cast<size_t>(length),
                           "%s", "\r\n");
  write_to_connection(connection, head, static_cast<uint32_t>(length));
}
