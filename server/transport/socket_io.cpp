// The byte channel of a connection: send and receive loops over the socket or its TLS session,
// receive time-outs and deadlines, and the graceful close.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "server/transport/transport.h"

namespace {

constexpr int64_t kMaxChunk = 2147483647;
// A client that keeps sending after its answer is not read from for ever.
constexpr int kDrainLimit = 1 << 20;

}  // namespace

int64_t monotonic_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t channel_send(Channel channel, const char* data, int64_t length) {
  if (length <= 0) return 0;
  int64_t total = 0;
  while (total < length) {
    int64_t chunk = length - total;
    if (chunk > kMaxChunk) chunk = kMaxChunk;
    int64_t written;
    if (channel.tls_session != nullptr) {
      written = tls_write(channel.tls_session, data + total, static_cast<int>(chunk));
    } else {
      written = send(channel.socket, data + total, static_cast<size_t>(chunk), MSG_NOSIGNAL);
      if (written < 0 && errno == EINTR) continue;
    }
    if (written <= 0) break;
    total += written;
  }
  return total;
}

int channel_receive(Channel channel, char* buffer, int size) {
  if (channel.tls_session != nullptr) return tls_read(channel.tls_session, buffer, size);
  for (;;) {
    int n = static_cast<int>(recv(channel.socket, buffer, static_cast<size_t>(size), 0));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

int channel_receive_within(Channel channel, char* buffer, int size, int64_t deadline_ms,
                           int64_t* applied_ms) {
  // A TLS read waits for a whole record, however slowly it comes, so it waits with a deadline
  // of its own; a plain receive returns what has arrived, so a time-out cut to the time left
  // bounds it.
  if (channel.tls_session != nullptr) {
    return tls_read_within(channel.tls_session, channel.socket, buffer, size, deadline_ms);
  }
  if (deadline_ms > 0) {
    int64_t remaining = deadline_ms - monotonic_ms();
    if (remaining <= 0) return -1;
    if (*applied_ms <= 0 || remaining < *applied_ms) {
      set_receive_timeout(channel.socket, remaining);
      *applied_ms = remaining;
    }
  }
  return channel_receive(channel, buffer, size);
}

void set_receive_timeout(int socket, int64_t ms) {
  timeval value = {};
  value.tv_sec = static_cast<time_t>(ms / 1000);
  value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (value.tv_sec == 0 && value.tv_usec == 0) value.tv_usec = 1000;  // 0 would mean "forever"
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

void close_channel(Channel channel, bool secured, const std::atomic<int>& stop) {
  // Without close_notify a client cannot tell a complete answer from a cut one.
  if (secured) tls_close_notify(channel.tls_session);
  int s = channel.socket;
  linger lingering = {1, 1};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering);
  shutdown(s, SHUT_WR);
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  char scratch[kTransferBlockSize];
  int drained = 0;
  int n;
  do {
    n = channel_receive(channel, scratch, sizeof scratch);
    drained += n > 0 ? n : 0;
  } while (stop == 0 && n > 0 && drained < kDrainLimit);
  close(s);
}
