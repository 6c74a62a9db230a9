// A connection's output and input as HTTP sees them: writes and printf-style output for heads
// and generated pages over the connection's channel (or a stdio stream for uploads), and the
// receive loop that reads a request head within the request time-out.
#include <cstdlib>
#include <cstring>

#include "server/http/http.h"
#include "server/transport/transport.h"

namespace {

constexpr int kStackFormatSize = 8192;
constexpr int kFirstHeapSize = 73728;
constexpr int kHeapStep = 65536;

Channel channel_of(const Connection* connection) {
  return Channel{connection->socket.socket, connection->tls_session};
}

}  // namespace

int64_t push_bytes(FILE* stream, SocketHandle socket, void* tls_session, const char* data,
                   int64_t length) {
  if (stream == nullptr) return channel_send(Channel{socket, tls_session}, data, length);
  if (length <= 0) return 0;
  int64_t total = 0;
  while (total < length) {
    size_t written = fwrite(data + total, 1, static_cast<size_t>(length - total), stream);
    if (written == 0 || ferror(stream)) break;
    total += static_cast<int64_t>(written);
  }
  return total;
}

uint32_t write_to_connection(Connection* connection, const void* data, uint32_t length) {
  // Rate limiting is not built: no option sets a positive limit.
  return static_cast<uint32_t>(
      channel_send(channel_of(connection), static_cast<const char*>(data), length));
}

int format_to_buffer(char** buffer_slot, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // The caller's buffer holds kStackFormatSize bytes plus a terminator.
  int length = vsnprintf(*buffer_slot, kStackFormatSize + 1, format, copy);
  va_end(copy);
  if (length <= kStackFormatSize) return length;
  size_t size = kFirstHeapSize;
  for (;;) {
    char* heap = static_cast<char*>(malloc(size));
    if (heap == nullptr) return -1;
    *buffer_slot = heap;
    va_copy(copy, args);
    length = vsnprintf(heap, size, format, copy);
    va_end(copy);
    if (length < 0 || static_cast<size_t>(length) < size) return length;
    free(heap);
    *buffer_slot = nullptr;
    size += kHeapStep;
  }
}

static int vprint_to_connection(Connection* connection, bool more_follows, const char* format,
                                va_list args) {
  char stack_buffer[kStackFormatSize + 1];
  char* buffer = stack_buffer;
  int length = format_to_buffer(&buffer, format, args);
  int result = length;
  if (length > 0 && buffer != nullptr) {
    result = static_cast<int>(channel_send(channel_of(connection), buffer, length, more_follows));
  } else if (length < 0) {
    result = 0;
  }
  if (buffer != stack_buffer) free(buffer);
  return result;
}

int print_to_connection(Connection* connection, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = vprint_to_connection(connection, false, format, args);
  va_end(args);
  return result;
}

int print_head_to_connection(Connection* connection, bool body_follows, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = vprint_to_connection(connection, body_follows, format, args);
  va_end(args);
  return result;
}

int send_head_to_connection(Connection* connection, bool body_follows, const char* head,
                            int length) {
  return static_cast<int>(channel_send(channel_of(connection), head, length, body_follows));
}

int64_t send_file_to_connection(Connection* connection, int fd, int64_t offset, int64_t length) {
  return channel_send_file(channel_of(connection), fd, offset, length);
}

int receive_bytes(Connection* connection, char* buffer, int size) {
  return channel_receive(channel_of(connection), buffer, size);
}

int receive_request_head(Connection* connection, char* buffer, int size, int* valid) {
  int head = measure_request_head(buffer, *valid);
  bool received = false;
  // The whole head must arrive within the request time-out, not each receive: a client that
  // trickles a byte at a time must not hold the worker for longer than that. The first head of
  // a connection shares that time with the TLS handshake before it: both count from the moment
  // the worker took the socket.
  int64_t timeout = connection->server->settings.request_timeout_ms;
  int64_t deadline = connection->first_head_deadline_ms;
  connection->first_head_deadline_ms = 0;
  if (deadline == 0 && timeout > 0) deadline = monotonic_ms() + timeout;
  Channel channel = channel_of(connection);
  int64_t applied = timeout;
  bool timed_out = false;
  while (*valid < size && head == 0) {
    if (deadline > 0 && deadline <= monotonic_ms()) {
      timed_out = true;
      break;
    }
    int n = channel_receive_within(channel, buffer + *valid, size - *valid, deadline, &applied);
    if (connection->server->stop_state != 0 || n <= 0) {
      head = -1;
      timed_out = true;
      break;
    }
    received = true;
    *valid += n;
    head = measure_request_head(buffer, *valid);
  }
  if (timeout > 0 && applied != timeout) set_receive_timeout(channel.socket, timeout);
  if (timed_out) return -1;
  if (head > 0) return head;
  if (received) return head;
  return -1;
}
