// The server runtime: option table and start-up, the listening port and the accept thread,
// the worker pool and its queue, and TLS through the OpenSSL libraries loaded at run time.
#pragma once

#include "server/vexora_server.h"

// ---- options and start-up (server_start.cpp) ----

struct OptionDefinition {
  const char* name;
  const char* default_value;  // nullptr: unset unless given
};
extern const OptionDefinition option_table[kOptionCount];
void free_server_context(ServerContext* server);

// ---- listening port and accept thread (listener.cpp) ----

int open_listening_port(ServerContext* server);
int parse_port_spec(const char* text, int length, ListeningSocket* listener);
void accept_thread(ServerContext* server);
void accept_one(ServerContext* server, const ListeningSocket* listener);

// ---- worker pool (worker_pool.cpp) ----

void enqueue_socket(ServerContext* server, const AcceptedSocket* accepted);
int dequeue_socket(ServerContext* server, AcceptedSocket* accepted);
void worker_loop(ServerContext* server);
void close_after_drain(Connection* connection);

// ---- TLS (tls_library.cpp) ----

// true on success or when no certificate is configured; false after logging the reason.
bool init_tls_context(ServerContext* server);
// Releases the TLS context and lock table of a server whose start failed.
void free_tls_context(ServerContext* server);
// Per-connection session calls, through the bound library functions.
void* tls_new_session(ServerContext* server);
int tls_set_fd(void* session, int socket);
int tls_accept(void* session);
// The server side of the handshake, finished by deadline_ms (monotonic_ms clock; 0: no limit)
// however slowly the client sends. 1 on success.
int tls_handshake(void* session, int socket, int64_t deadline_ms);
int tls_read(void* session, void* buffer, int length);
// A read that waits no later than deadline_ms (0: no limit) for a whole record; bytes read, or
// 0 or less when the peer closed, an error came or the time ran out.
int tls_read_within(void* session, int socket, void* buffer, int length, int64_t deadline_ms);
// Sends the close_notify alert, so the client knows the answer is complete. A blocking send,
// bounded by the socket's send time-out.
void tls_close_notify(void* session);
int tls_write(void* session, const void* data, int length);
void tls_free_session(void* session);

// ---- stopping (server_start.cpp) ----

// Sets the stop state, waits until the accept thread has torn everything down and the workers
// have ended, and releases the context. The launcher never stops its server; tests do.
void stop_server(ServerContext* server);
