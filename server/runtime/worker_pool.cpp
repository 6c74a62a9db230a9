// The worker pool: a 20-slot ring of accepted sockets between the accept thread and the
// workers, the worker thread that serves one connection after another with its own reused
// Connection, closing each connection gracefully through its channel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <new>

#include "server/dispatch/dispatch.h"
#include "server/http/http.h"
#include "server/runtime/runtime.h"

namespace {

// A worker's connection record and its request buffer, allocated together once.
struct WorkerConnection {
  Connection connection;
  char buffer[kRequestBufferSize];
};

bool queue_full(const ServerContext* server) {
  return server->queue_head - server->queue_tail >= kQueueSlots;
}

}  // namespace

// A wake-up is sent only to a thread that waits, and after the lock is let go, so that the woken
// thread does not at once block again on the lock its waker still holds. While every worker is
// busy the sockets queue up without any wake-up at all.
void enqueue_socket(ServerContext* server, const AcceptedSocket* accepted) {
  std::unique_lock<std::mutex> hold(server->queue_mutex);
  while (server->stop_state == 0 && queue_full(server)) {
    server->acceptor_waiting = true;
    server->queue_not_full.wait(hold);
    server->acceptor_waiting = false;
  }
  if (!queue_full(server)) {
    server->connection_queue[server->queue_head % kQueueSlots] = *accepted;
    server->queue_head++;
  } else {
    close(accepted->socket);
  }
  bool wake = server->idle_workers > 0;
  hold.unlock();
  if (wake) server->queue_not_empty.notify_one();
}

int dequeue_socket(ServerContext* server, AcceptedSocket* accepted) {
  std::unique_lock<std::mutex> hold(server->queue_mutex);
  while (server->queue_head == server->queue_tail && server->stop_state == 0) {
    server->idle_workers++;
    server->queue_not_empty.wait(hold);
    server->idle_workers--;
  }
  if (server->stop_state != 0) return 0;
  if (server->queue_head > server->queue_tail) {
    *accepted = server->connection_queue[server->queue_tail % kQueueSlots];
    server->queue_tail++;
    while (server->queue_tail > kQueueSlots) {
      server->queue_tail -= kQueueSlots;
      server->queue_head -= kQueueSlots;
    }
  }
  bool wake = server->acceptor_waiting;
  hold.unlock();
  if (wake) server->queue_not_full.notify_one();
  return 1;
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
    while (dequeue_socket(server, &connection->socket)) {
      connection->started_at = static_cast<int64_t>(time(nullptr));
      connection->request.client_port = ntohs(connection->socket.remote_address.sin_port);
      connection->request.client_ip = ntohl(connection->socket.remote_address.sin_addr.s_addr);
      connection->request.over_tls = connection->socket.flags & kSocketTls;
      connection->request.method = nullptr;
      connection->request.uri = nullptr;
      // The handshake and the first request head share one request time-out, counted from now.
      int64_t timeout = server->settings.request_timeout_ms;
      connection->first_head_deadline_ms = timeout > 0 ? monotonic_ms() + timeout : 0;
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
      connection->close_requested = 1;
      if (connection->socket.socket >= 0) {
        close_channel(
            Channel{connection->socket.socket, connection->tls_session}, secured,
            secured || !connection->request.over_tls ? client_may_still_send(connection) : false,
            server->stop_state);
        connection->socket.socket = -1;
      }
      if (connection->tls_session != nullptr) {
        tls_free_session(connection->tls_session);
        connection->tls_session = nullptr;
      }
    }
  }
  worker.reset();
  std::lock_guard<std::mutex> hold(server->queue_mutex);
  server->num_workers--;
  server->worker_exited.notify_one();
}
