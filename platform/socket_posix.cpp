// POSIX sockets behind platform/socket.h: close-on-exec descriptors, timeval time-outs,
// O_NONBLOCK through fcntl, poll, sendfile, and the interface list of getifaddrs.
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/socket.h"

// signal() sets the disposition for the whole process, and every call sets the same one, so
// calling start_sockets more than once does no harm.
void start_sockets() {
  signal(SIGPIPE, SIG_IGN);
}

SocketHandle open_tcp_socket() {
  // SOCK_CLOEXEC sets close-on-exec as part of creating the socket, so a program started by
  // another thread at that moment cannot inherit the descriptor.
  return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

SocketHandle accept_connection(SocketHandle listener, sockaddr_in* remote) {
  socklen_t length = sizeof *remote;
  // length tells accept4 how much room *remote has. SOCK_CLOEXEC gives the accepted descriptor the
  // same atomic close-on-exec as open_tcp_socket.
  return accept4(listener, reinterpret_cast<sockaddr*>(remote), &length, SOCK_CLOEXEC);
}

int close_socket(SocketHandle socket) {
  return close(socket);
}

int set_socket_int_option(SocketHandle socket, int level, int name, int value) {
  return setsockopt(socket, level, name, &value, sizeof value);
}

int set_socket_timeout(SocketHandle socket, int name, int64_t ms) {
  timeval value = {};
  // The milliseconds are split into whole seconds and leftover microseconds: 2500 ms gives tv_sec
  // 2 and tv_usec 500000. A value of 0 gives a zero timeval, which the kernel takes as no
  // time-out.
  value.tv_sec = static_cast<time_t>(ms / 1000);
  value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return setsockopt(socket, SOL_SOCKET, name, &value, sizeof value);
}

const bool kAcceptedSocketsKeepListenerOptions = true;

void defer_accept_until_data(SocketHandle listener) {
  int seconds = 1;
  // TCP_DEFER_ACCEPT counts in seconds. If this call fails, its result is not checked and the
  // listener simply hands over connections at once.
  setsockopt(listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
}

int allow_address_reuse(SocketHandle socket, int port_reuse) {
  int on = 1;
  if (setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return -1;
  // The function returns -1 as soon as SO_REUSEADDR fails. Otherwise it returns the result of
  // setting SO_REUSEPORT to port_reuse, where 0 leaves it off.
  return setsockopt(socket, SOL_SOCKET, SO_REUSEPORT, &port_reuse, sizeof port_reuse);
}

int socket_local_address(SocketHandle socket, sockaddr_in* address) {
  socklen_t length = sizeof *address;
  return getsockname(socket, reinterpret_cast<sockaddr*>(address), &length);
}

int begin_nonblocking(SocketHandle socket) {
  int flags = fcntl(socket, F_GETFL);
  if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  // The whole F_GETFL flag word is returned, so end_nonblocking restores it exactly, including an
  // O_NONBLOCK that was already set. Flags are never negative on success, so -1 cannot be mistaken
  // for a saved value.
  return flags;
}

void end_nonblocking(SocketHandle socket, int saved) {
  fcntl(socket, F_SETFL, saved);
}

int wait_socket(SocketHandle socket, bool for_write, int timeout_ms) {
  pollfd entry = {socket, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  // poll reports POLLHUP and POLLERR even when they were not asked for, so a closed or failed
  // socket also yields a result above 0.
  return poll(&entry, 1, timeout_ms);
}

int receive_now(SocketHandle socket, char* buffer, int size) {
  // MSG_DONTWAIT makes only this call non-blocking and leaves the descriptor's mode as it is.
  return static_cast<int>(recv(socket, buffer, static_cast<size_t>(size), MSG_DONTWAIT));
}

bool socket_call_interrupted() {
  return errno == EINTR;
}

bool socket_call_would_wait() {
  // EAGAIN and EWOULDBLOCK may be different values on some systems, so both are tested.
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

const bool kSocketCallsCanSkipWaiting = true;

bool socket_out_of_descriptors() {
  return errno == EMFILE || errno == ENFILE;
}

int64_t send_from_file(SocketHandle socket, int fd, int64_t* offset, int64_t length) {
  off_t position = static_cast<off_t>(*offset);
  // sendfile advances its own copy, position, and leaves the file's offset untouched. *offset
  // grows only by a positive count: from 1000, sending 500 makes it 1500.
  ssize_t sent = sendfile(socket, fd, &position, static_cast<size_t>(length));
  if (sent > 0) *offset += sent;
  return sent;
}

int local_ipv4_addresses(char (*out)[kAddressTextSize], int capacity) {
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return 0;
  int count = 0;
  // The walk stops once out is full, and the list is still freed afterwards.
  for (ifaddrs* entry = interfaces; entry != nullptr && count < capacity; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0) continue;
    const sockaddr_in* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, out[count], kAddressTextSize) == nullptr) continue;
    count++;
  }
  freeifaddrs(interfaces);
  return count;
}

struct ReadinessSet {
  int epoll;
  int wake;  // an eventfd that turns readable for good at the end
};

ReadinessSet* open_readiness_set() {
  // Both descriptors are created before anything is checked, so close_readiness_set can close
  // whichever of them was opened.
  auto* set = new ReadinessSet{epoll_create1(EPOLL_CLOEXEC), eventfd(0, EFD_CLOEXEC)};
  // The eventfd is never read, so once written it stays readable. Being level-watched, it then
  // answers every later wait with kWakeToken.
  if (set->epoll < 0 || set->wake < 0 || !watch_socket(set, set->wake, kWakeToken, true)) {
    close_readiness_set(set);
    return nullptr;
  }
  return set;
}

void close_readiness_set(ReadinessSet* set) {
  if (set == nullptr) return;
  if (set->epoll >= 0) close(set->epoll);
  if (set->wake >= 0) close(set->wake);
  delete set;
}

bool watch_socket(ReadinessSet* set, SocketHandle socket, uint64_t token, bool level) {
  epoll_event event = {};
  event.events = EPOLLIN | EPOLLRDHUP | (level ? 0u : static_cast<uint32_t>(EPOLLET));
  event.data.u64 = token;
  return epoll_ctl(set->epoll, EPOLL_CTL_ADD, socket, &event) == 0;
}

int wait_readiness(ReadinessSet* set, uint64_t* token, int timeout_ms) {
  epoll_event event;
  // Asking for a single event hands each report to only one waiting thread.
  int n = epoll_wait(set->epoll, &event, 1, timeout_ms);
  if (n == 1) *token = event.data.u64;
  return n;
}

void wake_readiness_set(ReadinessSet* set) {
  uint64_t one = 1;
  if (write(set->wake, &one, sizeof one) < 0) {
    // The counter only fails when full, and then it is readable already.
  }
}
