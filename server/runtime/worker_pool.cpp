// The worker pool: each worker accepts a connection on the listening socket itself, serves it
// with its own reused Connection and closes it gracefully through its channel, then accepts
// the next. No thread hands sockets to another, so no lock or wake-up sits between the
// system's accept and the worker.
#include <ctime>
#include <memory>
#include <new>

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

}  // namespace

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
    // Every worker waits in accept on the one listening socket; the system hands each new
    // connection to one waiting worker, and holds it in the backlog while all are busy.
    const ListeningSocket* listener = &server->listeners[0];
    while (server->stop_state == 0) {
      if (!accept_one(server, listener, &connection->socket)) continue;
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
      if (socket_valid(connection->socket.socket)) {
        close_channel(
            Channel{connection->socket.socket, connection->tls_session}, secured,
            secured || !connection->request.over_tls ? client_may_still_send(connection) : false,
            server->stop_state);
        connection->socket.socket = kInvalidSocket;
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
