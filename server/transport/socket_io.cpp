// The byte channel of a connection: send and receive loops over the socket or its TLS session,
// receive time-outs and deadlines, and the graceful close.
#include <cerrno>
#include <chrono>

#include "platform/platform.h"
#include "platform/socket.h"
#include "server/transport/transport.h"

namespace {

constexpr int64_t kMaxChunk = 2147483647;
constexpr int64_t kDeadlineSlackMs = 50;
// A client that keeps sending after its answer is not read from for ever.
constexpr int kDrainLimit = 1 << 20;
// A file body up to this size fits the socket's send buffer of a client that keeps up: sending
// it is not expected to wait.
constexpr int64_t kQuickFileSend = 64 * 1024;

}  // namespace

int64_t monotonic_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t channel_send(Channel channel, const char* data, int64_t length, bool more_follows) {
  int flags = MSG_NOSIGNAL | (more_follows ? MSG_MORE : 0);
  if (length <= 0) return 0;
  // When this worker's wait would leave new work without a taker, the send first goes as far
  // as it can without waiting; only if it must wait is a resting worker called up.
  int try_flag = kSocketCallsCanSkipWaiting && gate_wants_taker() ? MSG_DONTWAIT : 0;
  int64_t total = 0;
  while (total < length) {
    int64_t chunk = length - total;
    if (chunk > kMaxChunk) chunk = kMaxChunk;
    int64_t written;
    if (channel.tls_session != nullptr) {
      written = tls_write(channel.tls_session, data + total, static_cast<int>(chunk));
    } else {
      written = send(channel.socket, data + total, static_cast<size_t>(chunk), flags | try_flag);
      if (written < 0 && socket_call_interrupted()) continue;
      if (try_flag != 0 && written < chunk) {
        bool must_wait = written >= 0 || socket_call_would_wait();
        try_flag = 0;
        if (must_wait) gate_call_taker();
        if (written < 0 && must_wait) continue;
      }
    }
    if (written <= 0) break;
    total += written;
  }
  return total;
}

int64_t channel_send_file(Channel channel, int fd, int64_t offset, int64_t length) {
  int64_t total = 0;
  if (channel.tls_session == nullptr) {
    if (length > kQuickFileSend && gate_wants_taker()) gate_call_taker();
    int64_t position = offset;
    while (total < length) {
      int64_t chunk = length - total < kMaxChunk ? length - total : kMaxChunk;
      int64_t sent = send_from_file(channel.socket, fd, &position, chunk);
      if (sent < 0 && socket_call_interrupted()) continue;
      if (sent <= 0) break;
      total += sent;
    }
    return total;
  }
  char block[kTransferBlockSize];
  while (total < length) {
    size_t wanted =
        length - total < kTransferBlockSize ? static_cast<size_t>(length - total) : sizeof block;
    int64_t got = read_file_at(fd, block, wanted, offset + total);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    int64_t sent = channel_send(channel, block, got);
    total += sent;
    if (sent != got) break;
  }
  return total;
}

int channel_receive(Channel channel, char* buffer, int size) {
  if (channel.tls_session != nullptr) return tls_read(channel.tls_session, buffer, size);
  if (kSocketCallsCanSkipWaiting && gate_wants_taker()) {
    // Bytes that are there already need no wait; a resting worker is called up only when this
    // one must wait for the client.
    int n = receive_now(channel.socket, buffer, size);
    if (n >= 0 || !socket_call_would_wait()) return n;
    gate_call_taker();
  }
  for (;;) {
    int n = static_cast<int>(recv(channel.socket, buffer, static_cast<size_t>(size), 0));
    if (n < 0 && socket_call_interrupted()) continue;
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
    // The first receive of a head starts as its deadline does: the socket's own time-out ends
    // within kDeadlineSlackMs of it, so no system call is spent on the common case.
    if (*applied_ms <= 0 || remaining < *applied_ms - kDeadlineSlackMs) {
      set_receive_timeout(channel.socket, remaining);
      *applied_ms = remaining;
    }
  }
  return channel_receive(channel, buffer, size);
}

void learn_local_address(AcceptedSocket* socket) {
  if (socket->local_address.sin_family != 0) return;
  if (socket_local_address(socket->socket, &socket->local_address) != 0) {
    socket->local_address = {};
  }
}

void set_receive_timeout(SocketHandle socket, int64_t ms) {
  set_socket_timeout(socket, SO_RCVTIMEO, ms > 0 ? ms : 1);  // 0 would mean "forever"
}

void close_channel(Channel channel, bool secured, bool client_may_send,
                   const std::atomic<int>& stop) {
  // Without close_notify a client cannot tell a complete answer from a cut one.
  if (secured) tls_close_notify(channel.tls_session);
  SocketHandle s = channel.socket;
  if (!client_may_send) {
    close_socket(s);  // the kernel still sends what is queued, then the FIN
    return;
  }
  // Bytes the client sent that nobody read would make the close a reset, which can destroy the
  // end of the answer on its way: half-close, and read what has arrived first.
  linger lingering = {1, 1};
  setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lingering), sizeof lingering);
  shutdown(s, SHUT_WR);
  if (channel.tls_session != nullptr) begin_nonblocking(s);
  char scratch[kTransferBlockSize];
  int drained = 0;
  int n;
  do {
    n = channel.tls_session != nullptr ? channel_receive(channel, scratch, sizeof scratch)
                                       : receive_now(s, scratch, sizeof scratch);
    drained += n > 0 ? n : 0;
  } while (stop == 0 && n > 0 && drained < kDrainLimit);
  close_socket(s);
}
