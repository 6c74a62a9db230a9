// The worker pool: each worker accepts connections on the listening socket itself and serves
// them with its own reused Connection, closing each gracefully through its channel. No thread
// hands sockets to another, so no lock or wake-up sits between the system's accept and the
// worker.
//
// On a plain port, where socket calls can be asked not to wait, the workers go through a gate:
// only as many as there are processors wait for new work at a time, the rest rest, so that
// under load a worker that finishes finds the next connection without sleeping. A kept-alive
// connection whose client has not sent its next request yet does not hold a worker either: it
// waits in a readiness set that the waiting workers watch together with the listening socket,
// and the worker that sees its next bytes serves it. On a TLS port, or where the system has
// no such set, every worker waits in accept and serves its connection from start to end.
#include <ctime>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "server/dispatch/dispatch.h"
#include "server/http/http.h"
#include "server/runtime/runtime.h"

namespace {

// A worker's connection record and its request buffer, allocated together once.
struct WorkerConnection {
  Connection connection;
  char buffer[kRequestBufferSize];
};

// Kept-alive connections that can wait in the set at once; beyond them a connection waits
// for its next request in its worker, as on a TLS port.
constexpr int kWaitingSlots = 1024;
constexpr uint64_t kSlotBits = 16;
constexpr uint64_t kListenerToken = kWaitingSlots;  // no slot has this number
constexpr int kIdleWaitMs = 1000;

// A slot's state word: a generation, counted up each time the slot is freed, so that a report
// about a connection closed since cannot reach the next one, and one of these states.
enum SlotState : uint64_t {
  kFree = 0,
  kIdle = 1,     // waiting in the set for the client's next bytes
  kBusy = 2,     // being served by a worker
  kPending = 3,  // being served, and bytes were reported meanwhile
};

uint64_t slot_word(uint64_t generation, SlotState state) {
  return generation << 2 | state;
}

struct WaitingConnection {
  std::atomic<uint64_t> word{0};
  AcceptedSocket socket = {};
  // When the client's next request head must be in (monotonic_ms; 0: no limit).
  std::atomic<int64_t> deadline_ms{0};
};

}  // namespace

struct WorkerPool {
  WorkerGate gate;
  ReadinessSet* set = nullptr;  // nullptr: kept-alive connections wait in their workers
  std::unique_ptr<WaitingConnection[]> slots;
  std::mutex free_mutex;
  std::vector<int> free_slots;  // under free_mutex
  std::atomic<int> idle_count{0};
  std::atomic<int64_t> next_sweep_ms{0};
  int64_t sweep_interval_ms = 250;
};

namespace {

// The fields of a newly taken connection, as the request loop expects them.
void begin_connection(ServerContext* server, Connection* connection) {
  connection->started_at = static_cast<int64_t>(time(nullptr));
  connection->request.client_port = ntohs(connection->socket.remote_address.sin_port);
  connection->request.client_ip = ntohl(connection->socket.remote_address.sin_addr.s_addr);
  connection->request.over_tls = connection->socket.flags & kSocketTls;
  connection->request.method = nullptr;
  connection->request.uri = nullptr;
  connection->buffered_length = 0;
  // The handshake and the first request head share one request time-out, counted from now.
  int64_t timeout = server->settings.request_timeout_ms;
  connection->first_head_deadline_ms = timeout > 0 ? monotonic_ms() + timeout : 0;
}

void end_connection(ServerContext* server, Connection* connection, bool secured,
                    bool client_may_send) {
  connection->close_requested = 1;
  if (socket_valid(connection->socket.socket)) {
    close_channel(Channel{connection->socket.socket, connection->tls_session}, secured,
                  client_may_send, server->stop_state);
    connection->socket.socket = kInvalidSocket;
  }
  if (connection->tls_session != nullptr) {
    tls_free_session(connection->tls_session);
    connection->tls_session = nullptr;
  }
}

// Serves a newly taken connection from its handshake, when it has one, to its close.
void serve_to_the_end(ServerContext* server, Connection* connection) {
  bool secured = false;
  if (connection->request.over_tls) {
    connection->tls_session = tls_new_session(server);
    secured = connection->tls_session != nullptr &&
              tls_set_fd(connection->tls_session, connection->socket.socket) == 1 &&
              tls_handshake(connection->tls_session, connection->socket.socket,
                            connection->first_head_deadline_ms) == 1;
    if (secured) serve_connection(connection);
  } else {
    serve_connection(connection);
  }
  end_connection(
      server, connection, secured,
      secured || !connection->request.over_tls ? client_may_still_send(connection) : false);
}

// Every worker waits in accept and serves each connection it takes from start to end.
void serve_accepted_connections(ServerContext* server, Connection* connection) {
  // The system hands each new connection to one waiting worker, and holds it in the backlog
  // while all are busy.
  const ListeningSocket* listener = &server->listeners[0];
  while (server->stop_state == 0) {
    if (!accept_one(server, listener, &connection->socket)) continue;
    begin_connection(server, connection);
    serve_to_the_end(server, connection);
  }
}

// ---- kept-alive connections waiting in the set ----

// A slot for the connection, watched in the set, in the busy state; -1 when none is free or
// the set refuses the socket.
int take_slot(WorkerPool* pool, const AcceptedSocket& socket) {
  int slot;
  {
    std::lock_guard<std::mutex> hold(pool->free_mutex);
    if (pool->free_slots.empty()) return -1;
    slot = pool->free_slots.back();
    pool->free_slots.pop_back();
  }
  WaitingConnection& waiting = pool->slots[slot];
  uint64_t generation = waiting.word.load() >> 2;
  waiting.socket = socket;
  waiting.word.store(slot_word(generation, kBusy));
  if (!watch_socket(pool->set, socket.socket, generation << kSlotBits | slot, false)) {
    waiting.word.store(slot_word(generation, kFree));
    std::lock_guard<std::mutex> hold(pool->free_mutex);
    pool->free_slots.push_back(slot);
    return -1;
  }
  return slot;
}

// After its socket is closed (which ends its watch): reports still on their way miss it.
void release_slot(WorkerPool* pool, int slot) {
  if (slot < 0) return;
  WaitingConnection& waiting = pool->slots[slot];
  waiting.word.store(slot_word((waiting.word.load() >> 2) + 1, kFree));
  std::lock_guard<std::mutex> hold(pool->free_mutex);
  pool->free_slots.push_back(slot);
}

// Leaves the connection to the set. False when bytes were reported while it was served: the
// caller then stays with it and looks whether they are new.
bool leave_to_set(WorkerPool* pool, int slot) {
  WaitingConnection& waiting = pool->slots[slot];
  uint64_t generation = waiting.word.load() >> 2;
  uint64_t busy = slot_word(generation, kBusy);
  pool->idle_count.fetch_add(1);
  if (waiting.word.compare_exchange_strong(busy, slot_word(generation, kIdle))) return true;
  pool->idle_count.fetch_sub(1);
  waiting.word.store(slot_word(generation, kBusy));
  return false;
}

// Serves a connection until it closes or waits in the set. receive_first: bytes were reported
// and nothing is buffered yet.
void run_connection(ServerContext* server, WorkerPool* pool, Connection* connection, int slot,
                    bool receive_first) {
  bool may_pause = true;
  bool serving = !receive_first;
  bool client_may_send = false;
  for (;;) {
    if (serving) {
      if (!serve_connection(connection, may_pause)) {
        client_may_send = client_may_still_send(connection);
        break;
      }
      if (slot < 0) slot = take_slot(pool, connection->socket);
      if (slot < 0) {
        may_pause = false;  // no room in the set: wait for the next request here
        continue;
      }
      int64_t timeout = server->settings.request_timeout_ms;
      pool->slots[slot].deadline_ms.store(timeout > 0 ? monotonic_ms() + timeout : 0);
      if (leave_to_set(pool, slot)) return;
    }
    serving = true;
    // Bytes were reported; those may have been read already with the last request.
    int n = receive_now(connection->socket.socket, connection->buffer, connection->buffer_size);
    if (n > 0) {
      connection->buffered_length = n;
      connection->first_head_deadline_ms = pool->slots[slot].deadline_ms.load();
      continue;
    }
    if (n < 0 && socket_call_would_wait()) {
      if (leave_to_set(pool, slot)) return;
      serving = false;
      continue;
    }
    break;  // the client closed, or the connection failed
  }
  end_connection(server, connection, false, client_may_send);
  release_slot(pool, slot);
}

// A report for a waiting connection: the worker takes it up, or marks a connection being
// served so that its worker looks again.
void take_up(ServerContext* server, WorkerPool* pool, Connection* connection, uint64_t token) {
  int slot = static_cast<int>(token & ((1u << kSlotBits) - 1));
  if (slot >= kWaitingSlots) return;
  uint64_t generation = token >> kSlotBits;
  WaitingConnection& waiting = pool->slots[slot];
  uint64_t word = waiting.word.load();
  for (;;) {
    if (word == slot_word(generation, kIdle)) {
      if (waiting.word.compare_exchange_weak(word, slot_word(generation, kBusy))) break;
    } else if (word == slot_word(generation, kBusy)) {
      if (waiting.word.compare_exchange_weak(word, slot_word(generation, kPending))) return;
    } else {
      return;  // marked already, or about a connection closed since
    }
  }
  pool->idle_count.fetch_sub(1);
  connection->socket = waiting.socket;
  begin_connection(server, connection);
  run_connection(server, pool, connection, slot, true);
}

// Closes the waiting connections whose next request is late, at most once per interval.
void sweep_if_due(WorkerPool* pool) {
  if (pool->idle_count.load() == 0) return;
  int64_t now = monotonic_ms();
  int64_t due = pool->next_sweep_ms.load();
  if (now < due ||
      !pool->next_sweep_ms.compare_exchange_strong(due, now + pool->sweep_interval_ms)) {
    return;
  }
  for (int slot = 0; slot < kWaitingSlots; ++slot) {
    WaitingConnection& waiting = pool->slots[slot];
    uint64_t word = waiting.word.load();
    if ((word & 3) != kIdle) continue;
    int64_t deadline = waiting.deadline_ms.load();
    if (deadline == 0 || deadline > now) continue;
    if (!waiting.word.compare_exchange_strong(word, slot_word(word >> 2, kBusy))) continue;
    pool->idle_count.fetch_sub(1);
    // Silent since its last answer: nothing of the client's is left to read.
    close_socket(waiting.socket.socket);
    release_slot(pool, slot);
  }
}

// The waiting workers' loop on a plain port.
void serve_through_gate(ServerContext* server, WorkerPool* pool, Connection* connection) {
  set_thread_gate(&pool->gate);
  const ListeningSocket* listener = &server->listeners[0];
  while (server->stop_state == 0 && gate_enter(&pool->gate)) {
    uint64_t token = kListenerToken;
    int ready = 1;
    if (pool->set != nullptr) {
      ready = wait_readiness(
          pool->set, &token,
          pool->idle_count.load() > 0 ? static_cast<int>(pool->sweep_interval_ms) : kIdleWaitMs);
    }
    bool taken =
        ready == 1 && token == kListenerToken && accept_one(server, listener, &connection->socket);
    gate_leave(&pool->gate);
    if (server->stop_state != 0 || (ready == 1 && token == kWakeToken)) break;
    if (pool->set != nullptr) sweep_if_due(pool);
    if (taken) {
      begin_connection(server, connection);
      if (pool->set != nullptr) {
        run_connection(server, pool, connection, -1, false);
      } else {
        serve_to_the_end(server, connection);
      }
    } else if (ready == 1 && token != kListenerToken) {
      take_up(server, pool, connection, token);
    }
  }
  set_thread_gate(nullptr);
}

}  // namespace

void start_worker_pool(ServerContext* server) {
  const ListeningSocket& listener = server->listeners[0];
  if (!kSocketCallsCanSkipWaiting || (listener.flags & kSocketTls) != 0) return;
  auto* pool = new (std::nothrow) WorkerPool();
  if (pool == nullptr) return;
  unsigned processors = std::thread::hardware_concurrency();
  int wanted = processors > 0 ? static_cast<int>(processors) : 1;
  pool->gate.wanted = wanted < server->settings.num_threads ? wanted : server->settings.num_threads;
  if (server->settings.keep_alive_loop) {
    pool->slots.reset(new (std::nothrow) WaitingConnection[kWaitingSlots]);
    pool->set = pool->slots != nullptr ? open_readiness_set() : nullptr;
    // Several workers learn of the same new connection; the ones that come too late must not
    // wait in accept.
    if (pool->set != nullptr && (begin_nonblocking(listener.socket) < 0 ||
                                 !watch_socket(pool->set, listener.socket, kListenerToken, true))) {
      close_readiness_set(pool->set);
      pool->set = nullptr;
    }
    if (pool->set != nullptr) {
      pool->free_slots.reserve(kWaitingSlots);
      for (int slot = kWaitingSlots - 1; slot >= 0; --slot) pool->free_slots.push_back(slot);
      int64_t timeout = server->settings.request_timeout_ms;
      int64_t interval = timeout / 8;
      pool->sweep_interval_ms = interval < 10 ? 10 : interval > 250 ? 250 : interval;
    }
  }
  server->pool = pool;
}

void end_worker_pool(ServerContext* server) {
  WorkerPool* pool = server->pool;
  if (pool == nullptr) return;
  gate_end(&pool->gate);
  if (pool->set != nullptr) wake_readiness_set(pool->set);
}

void free_worker_pool(ServerContext* server) {
  WorkerPool* pool = server->pool;
  if (pool == nullptr) return;
  if (pool->set != nullptr) {
    for (int slot = 0; slot < kWaitingSlots; ++slot) {
      if ((pool->slots[slot].word.load() & 3) != kFree) {
        close_socket(pool->slots[slot].socket.socket);
      }
    }
    close_readiness_set(pool->set);
  }
  delete pool;
  server->pool = nullptr;
}

void worker_loop(ServerContext* server) {
  std::unique_ptr<WorkerConnection> worker(new (std::nothrow) WorkerConnection());
  if (worker == nullptr) {
    log_server_error(server, "%s", "Can't create new connection struct, OOM");
  } else {
    Connection* connection = &worker->connection;
    connection->server = server;
    connection->buffer = worker->buffer;
    connection->buffer_size = kRequestBufferSize;
    connection->request.context_data = server->caller_data;
    if (server->pool != nullptr) {
      serve_through_gate(server, server->pool, connection);
    } else {
      serve_accepted_connections(server, connection);
    }
  }
  worker.reset();
  std::lock_guard<std::mutex> hold(server->queue_mutex);
  server->num_workers--;
  server->worker_exited.notify_one();
}
