// TCP sockets as the server and the launcher use them, the same on every system: the socket
// handle type, the system's socket declarations, and the few calls whose form differs between
// POSIX sockets and Windows Sockets (closing, time-outs, non-blocking mode, address reuse,
// sending from a file, the computer's own addresses). socket_posix.cpp and socket_windows.cpp
// hold the two implementations.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef NOGDI
#define NOGDI
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
using SocketHandle = SOCKET;
constexpr SocketHandle kInvalidSocket = INVALID_SOCKET;
// Windows Sockets never raise a signal on a broken connection and know no corking or
// per-call non-blocking flag; the flags count as none there.
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif
#ifndef MSG_MORE
#define MSG_MORE 0
#endif
#ifndef MSG_DONTWAIT
#define MSG_DONTWAIT 0
#endif
#ifndef SHUT_WR
#define SHUT_WR SD_SEND
#endif
#ifndef SHUT_RDWR
#define SHUT_RDWR SD_BOTH
#endif
#else
using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;
#endif

inline bool socket_valid(SocketHandle socket) {
  return socket != kInvalidSocket;
}

// Makes sockets usable in this process: Windows Sockets 2.2 started (once), or on POSIX a
// broken connection made harmless (SIGPIPE ignored), so that a client that goes away mid-answer
// never ends the process.
void start_sockets();

// A TCP stream socket over IPv4, not inherited by programs the process starts.
SocketHandle open_tcp_socket();
// The next connection of a listening socket, not inherited by programs the process starts.
SocketHandle accept_connection(SocketHandle listener, sockaddr_in* remote);
int close_socket(SocketHandle socket);
// A socket-level or TCP option that takes an int.
int set_socket_int_option(SocketHandle socket, int level, int name, int value);
// The receive (SO_RCVTIMEO) or send (SO_SNDTIMEO) time-out in milliseconds; 0 means none.
int set_socket_timeout(SocketHandle socket, int name, int64_t ms);
// Whether an accepted socket starts with the options of its listening socket (keep-alive
// probes, TCP_NODELAY, the time-outs), as on Linux; where it does not (Windows), they are set
// on every accepted socket.
extern const bool kAcceptedSocketsKeepListenerOptions;
// Lets accept hand over a connection only once its first bytes have arrived, where the system
// can (TCP_DEFER_ACCEPT); a connection that stays silent is handed over after a few seconds.
void defer_accept_until_data(SocketHandle listener);
// Address reuse for a listening socket. port_reuse is the allow_port_reuse value: it lets a
// second socket bind a port in use (SO_REUSEADDR on Windows, SO_REUSEPORT on POSIX, where
// SO_REUSEADDR is always on so that a restart is not held up by connections in TIME_WAIT).
int allow_address_reuse(SocketHandle socket, int port_reuse);
// The address the socket is bound to; 0 on success.
int socket_local_address(SocketHandle socket, sockaddr_in* address);

// Puts the socket into non-blocking mode and answers what end_nonblocking needs to restore it,
// or -1 when the mode could not be changed.
int begin_nonblocking(SocketHandle socket);
void end_nonblocking(SocketHandle socket, int saved);
// Waits until the socket is readable (for_write false) or writable, at most timeout_ms (-1: no
// limit). Greater than 0 when ready, 0 on time-out, less than 0 on an error.
int wait_socket(SocketHandle socket, bool for_write, int timeout_ms);
// One receive that does not wait: what has arrived, 0 when the peer closed, less than 0 when
// nothing is there or on an error.
int receive_now(SocketHandle socket, char* buffer, int size);
// Whether the last failed socket call was only interrupted by a signal and may be repeated.
bool socket_call_interrupted();
// Whether the last failed accept ran out of descriptors or handles.
bool socket_out_of_descriptors();

// Sends up to `length` bytes of the open file from *offset, which advances by what was sent.
// Returns the bytes sent by this call, 0 or less when nothing could be sent.
int64_t send_from_file(SocketHandle socket, int fd, int64_t* offset, int64_t length);

// This computer's own IPv4 addresses in dotted form, in the order the system reports them,
// at most `capacity`, loopback included. Returns how many were written.
constexpr int kAddressTextSize = 16;
int local_ipv4_addresses(char (*out)[kAddressTextSize], int capacity);

// Whether the last failed call on a socket only found nothing to do without waiting
// (EAGAIN): nothing had arrived, or there was no room to send.
bool socket_call_would_wait();
// Whether receive_now and a send with MSG_DONTWAIT really return at once instead of waiting
// (POSIX), so a thread can learn that a call would wait before making it.
extern const bool kSocketCallsCanSkipWaiting;

// A set of sockets that many threads wait on together (epoll on Linux). Each report names the
// token its socket was added with. Where the system has no such set, open_readiness_set
// answers nullptr and every thread waits in its own socket calls.
struct ReadinessSet;
ReadinessSet* open_readiness_set();
void close_readiness_set(ReadinessSet* set);
// Watches a socket for bytes, the peer's end and errors. A level-watched socket (a listener) is
// reported to every wait while it is ready; any other is reported once per arrival, to one
// wait, whether or not its earlier bytes have been read. Closing the socket ends the watch.
bool watch_socket(ReadinessSet* set, SocketHandle socket, uint64_t token, bool level);
// Waits at most timeout_ms for one report: 1 with its token in *token, 0 when the time ran
// out, less than 0 on an error.
int wait_readiness(ReadinessSet* set, uint64_t* token, int timeout_ms);
// Every wait on the set, present and future, returns at once with kWakeToken (the end).
constexpr uint64_t kWakeToken = ~static_cast<uint64_t>(0);
void wake_readiness_set(ReadinessSet* set);
