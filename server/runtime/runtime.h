// The server runtime: option table and start-up, the listening port and the accept thread,
// the worker pool and its queue. TLS set-up and the byte channels are the transport floor's.
#pragma once

#include "server/transport/transport.h"
#include "server/vexora_server.h"

// ---- options and start-up (server_start.cpp) ----

struct OptionDefinition {
  const char* name;
  const char* default_value;  // nullptr: unset unless given
};
extern const OptionDefinition option_table[kOptionCount];
void free_server_context(ServerContext* server);
// Reads the number and yes/no options into server->settings (after the options are stored).
void read_settings(ServerContext* server);

// ---- listening port and accept thread (listener.cpp) ----

int open_listening_port(ServerContext* server);
int parse_port_spec(const char* text, int length, ListeningSocket* listener);
// Waits for the next connection on the listener and prepares it for a worker: false when none
// was taken (the listener shut, an error, or a peer the access list refuses, which is logged
// and closed).
bool accept_one(ServerContext* server, const ListeningSocket* listener, AcceptedSocket* accepted);
// Waits for the stop state and then tears the server down.
void stop_watcher(ServerContext* server);

// ---- worker pool (worker_pool.cpp) ----

// The workers' shared state on a plain port (their gate and the set where kept-alive
// connections wait), made before the workers start; none on a TLS port or where socket calls
// cannot be asked not to wait.
void start_worker_pool(ServerContext* server);
// Wakes every worker that waits for new work, so that each sees the stop.
void end_worker_pool(ServerContext* server);
// Once no worker runs: closes the connections still waiting and releases the state.
void free_worker_pool(ServerContext* server);
void worker_loop(ServerContext* server);

// ---- stopping (server_start.cpp) ----

// Sets the stop state, waits until the accept thread has torn everything down and the workers
// have ended, and releases the context. The launcher never stops its server; tests do.
void stop_server(ServerContext* server);
