// The transport floor, under HTTP: a connection's bytes go out and come in through its socket,
// or through the TLS session over it, with the time-outs and the graceful close. HTTP code
// reads and writes a Channel and never asks which of the two it is.
//
// Return conventions: sends answer the bytes sent (fewer only when the peer is gone or the
// send timed out); receives answer the bytes read, 0 when the peer closed, less than 0 on an
// error or a time-out. Deadlines are monotonic_ms() values, 0 meaning none.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "server/vexora_server.h"

// Bytes moved in one step: read from a file or a request body, or drained before a close.
constexpr int kTransferBlockSize = 8192;

// Milliseconds of a steady clock, for deadlines.
int64_t monotonic_ms();

// ---- channels (socket_io.cpp) ----

struct Channel {
  SocketHandle socket;
  void* tls_session;  // nullptr on a plain port
};

// more_follows: more of the answer comes at once, so a plain socket holds these bytes to leave
// in one packet with the next (a head before its body).
int64_t channel_send(Channel channel, const char* data, int64_t length, bool more_follows = false);
// Sends `length` bytes of the open file from `offset`: from the file straight to a plain
// socket, through a block on a TLS session. Returns the bytes sent.
int64_t channel_send_file(Channel channel, int fd, int64_t offset, int64_t length);
// One receive, bounded by the socket's receive time-out.
int channel_receive(Channel channel, char* buffer, int size);
// One receive that returns no later than deadline_ms. *applied_ms is the socket's receive
// time-out as last set; on a plain socket it is lowered to the time left when that is shorter.
int channel_receive_within(Channel channel, char* buffer, int size, int64_t deadline_ms,
                           int64_t* applied_ms);
// The address the client reached, when the accepted record does not know it yet (its family
// is 0): asked of the socket once and kept there.
void learn_local_address(AcceptedSocket* socket);
// The socket's receive time-out; 0 ms is taken as 1 ms, since 0 would mean no time-out.
void set_receive_timeout(SocketHandle socket, int64_t ms);
// Ends the connection so that the client sees the whole answer: close_notify on TLS; when the
// client may still be sending, the socket half-closed and what has arrived drained (at most
// 1 MiB, and not once `stop` is set); then the socket closed. The caller frees the TLS session.
void close_channel(Channel channel, bool secured, bool client_may_send,
                   const std::atomic<int>& stop);

// ---- the worker gate (worker_gate.cpp) ----

// Of a pool of workers, at most `wanted` wait for new work at a time; the others rest. A
// worker about to wait in a socket call while nobody waits for new work calls a resting one
// up (the channel calls above do so for the worker's thread gate).
struct WorkerGate {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<int> watching{0};  // workers waiting for new work
  std::atomic<int> resting{0};
  int calls = 0;  // resting workers called up and not yet gone, under mutex
  int wanted = 1;
  bool ending = false;  // under mutex
};

// The gate whose workers this thread is one of (nullptr: none, the thread waits freely).
void set_thread_gate(WorkerGate* gate);
// Becomes one of the workers waiting for new work, resting first while enough wait. False once
// the gate ends.
bool gate_enter(WorkerGate* gate);
// Stops waiting for new work, having found some.
void gate_leave(WorkerGate* gate);
// Every resting worker returns from gate_enter with false, and no worker rests any more.
void gate_end(WorkerGate* gate);
// Whether this thread, before it waits in a socket call, must call a resting worker up:
// nobody waits for new work, and somebody rests.
bool gate_wants_taker();
void gate_call_taker();

// ---- TLS through the run-time-loaded OpenSSL (tls_library.cpp) ----

// Where the TLS set-up reports what went wrong: one message at a time.
struct TlsReporter {
  void (*report)(void* context, const char* message);
  void* context;
};

// One function of a run-time-loaded library: its name, and its address once bound. A table of
// them ends with an entry without a name.
struct TlsEntryPoint {
  const char* name;
  void* address;  // nullptr until bound
};

// true on success or when no certificate is configured; false after reporting the reason.
bool init_tls_context(ServerContext* server, const TlsReporter& reporter);
// Binds the TLS and crypto libraries as init_tls_context does (the same files, overrides and
// messages), then resolves every entry of `table` from that crypto library. False after
// reporting what failed ("cannot load FILE", "FILE: cannot find NAME").
bool bind_crypto_entry_points(const TlsReporter& reporter, TlsEntryPoint* table);
// Releases the TLS context and lock table of a server.
void free_tls_context(ServerContext* server);
// Per-connection session calls, through the bound library functions.
void* tls_new_session(ServerContext* server);
int tls_set_fd(void* session, SocketHandle socket);
// The server side of the handshake, finished by deadline_ms however slowly the client sends.
// 1 on success.
int tls_handshake(void* session, SocketHandle socket, int64_t deadline_ms);
int tls_read(void* session, void* buffer, int length);
// A read that waits no later than deadline_ms for a whole record.
int tls_read_within(void* session, SocketHandle socket, void* buffer, int length,
                    int64_t deadline_ms);
// Sends the close_notify alert, so the client knows the answer is complete. A blocking send,
// bounded by the socket's send time-out.
void tls_close_notify(void* session);
int tls_write(void* session, const void* data, int length);
void tls_free_session(void* session);
