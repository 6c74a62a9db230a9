// Every byte exchanged with a client passes through here: the send loop (socket, TLS session or
// a stdio stream for uploads), printf-style output for heads and generated pages, and the
// receive loop that reads a request head within the request time-out.
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "server/http/http.h"
#include "server/runtime/runtime.h"

namespace {

constexpr int kStackFormatSize = 8192;
constexpr int kFirstHeapSize = 73728;
constexpr int kHeapStep = 65536;
constexpr int64_t kMaxChunk = 2147483647;

void set_receive_timeout(int socket, int64_t ms) {
  timeval value = {};
  value.tv_sec = static_cast<time_t>(ms / 1000);
  value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (value.tv_sec == 0 && value.tv_usec == 0) value.tv_usec = 1000;  // 0 would mean "forever"
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

}  // namespace

int64_t monotonic_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t push_bytes(FILE* stream, int socket, void* tls_session, const char* data, int64_t length) {
  if (length <= 0) return 0;
  int64_t total = 0;
  while (total < length) {
    int64_t chunk = length - total;
    if (chunk > kMaxChunk) chunk = kMaxChunk;
    int64_t written;
    if (tls_session != nullptr) {
      written = tls_write(tls_session, data + total, static_cast<int>(chunk));
    } else if (stream != nullptr) {
      written = static_cast<int64_t>(fwrite(data + total, 1, static_cast<size_t>(chunk), stream));
      if (ferror(stream)) break;
    } else {
      written = send(socket, data + total, static_cast<size_t>(chunk), MSG_NOSIGNAL);
      if (written < 0 && errno == EINTR) continue;
    }
    if (written <= 0) break;
    total += written;
  }
  return total;
}

uint32_t write_to_connection(Connection* connection, const void* data, uint32_t length) {
  // Rate limiting is not built: no option sets a positive limit.
  return static_cast<uint32_t>(push_bytes(nullptr, connection->socket.socket,
                                          connection->tls_session, static_cast<const char*>(data),
                                          length));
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

int print_to_connection(Connection* connection, const char* format, ...) {
  char stack_buffer[kStackFormatSize + 1];
  char* buffer = stack_buffer;
  va_list args;
  va_start(args, format);
  int length = format_to_buffer(&buffer, format, args);
  va_end(args);
  int result = length;
  if (length > 0 && buffer != nullptr) {
    result =
        static_cast<int>(write_to_connection(connection, buffer, static_cast<uint32_t>(length)));
  } else if (length < 0) {
    result = 0;
  }
  if (buffer != stack_buffer) free(buffer);
  return result;
}

int receive_bytes(Connection* connection, char* buffer, int size) {
  for (;;) {
    int n;
    if (connection->tls_session != nullptr) {
      n = tls_read(connection->tls_session, buffer, size);
    } else {
      n = static_cast<int>(recv(connection->socket.socket, buffer, static_cast<size_t>(size), 0));
      if (n < 0 && errno == EINTR) continue;
    }
    return n;
  }
}

int receive_request_head(Connection* connection, char* buffer, int size, int* valid) {
  int head = measure_request_head(buffer, *valid);
  bool received = false;
  // The whole head must arrive within the request time-out, not each receive: a client that
  // trickles a byte at a time must not hold the worker for longer than that. The first head of
  // a connection shares that time with the TLS handshake before it: both count from the moment
  // the worker took the socket.
  int64_t timeout = decimal_value(option(connection->server, Opt::request_timeout_ms));
  int64_t deadline = connection->first_head_deadline_ms;
  connection->first_head_deadline_ms = 0;
  if (deadline == 0 && timeout > 0) deadline = monotonic_ms() + timeout;
  int socket = connection->socket.socket;
  void* tls_session = connection->tls_session;
  // A plain receive returns what has arrived, so a receive time-out cut to the time left bounds
  // it. A TLS read waits for a whole record, however slowly it comes, so it waits with a
  // deadline of its own.
  int64_t applied = timeout;
  bool timed_out = false;
  while (*valid < size && head == 0) {
    if (deadline > 0) {
      int64_t remaining = deadline - monotonic_ms();
      if (remaining <= 0) {
        timed_out = true;
        break;
      }
      if (tls_session == nullptr && (applied <= 0 || remaining < applied)) {
        set_receive_timeout(socket, remaining);
        applied = remaining;
      }
    }
    int n = tls_session != nullptr
                ? tls_read_within(tls_session, socket, buffer + *valid, size - *valid, deadline)
                : receive_bytes(connection, buffer + *valid, size - *valid);
    if (connection->server->stop_state != 0 || n <= 0) {
      head = -1;
      timed_out = true;
      break;
    }
    received = true;
    *valid += n;
    head = measure_request_head(buffer, *valid);
  }
  if (timeout > 0 && applied != timeout) set_receive_timeout(socket, timeout);
  if (timed_out) return -1;
  if (head > 0) return head;
  if (received) return head;
  return -1;
}
