// The listening port: parse "listening_ports", bind the one listening socket (a
// platform-chosen port for 0, random ports only as a fallback in that mode); accept a
// connection for a worker and filter it through the access list; and the stop watcher, which
// tears everything down once the server is told to stop.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/socket.h"
#include "server/access/access.h"
#include "server/http/http.h"
#include "server/runtime/runtime.h"

namespace {

constexpr int kAttempts = 10;
// Connections the system holds while every worker is busy. With only 5, a browser or a load of 50
// clients opening connections at once overflows it, and each dropped connection attempt costs
// the client a second before it tries again.
constexpr int kBacklog = 128;
constexpr int kWaitMs = 200;
constexpr std::chrono::milliseconds kBusyPause{10};

bool scan_char(const char*& p, const char* end, char c) {
  if (p < end && *p == c) {
    ++p;
    return true;
  }
  return false;
}

void report_with_element(ServerContext* server, const char* format, int length,
                         const char* element) {
  log_server_error(server, format, length, element);
}

// Closes the listening sockets. The table itself stays until the context is released: workers
// still finishing a request read it (the redirect to the TLS port looks up that port there).
void close_listeners(ServerContext* server) {
  for (int i = 0; i < server->listener_count; ++i) {
    close_socket(server->listeners[i].socket);
    server->listeners[i].socket = kInvalidSocket;
  }
}

// The end of the server: the listening sockets are shut, which wakes every worker waiting in
// accept, and so is the workers' gate; the workers end; the stop state says so once nothing of the
// server runs any more.
void tear_down(ServerContext* server) {
  for (int i = 0; i < server->listener_count; ++i) {
    shutdown(server->listeners[i].socket, SHUT_RDWR);
  }
  end_worker_pool(server);
  std::unique_lock<std::mutex> hold(server->queue_mutex);
  while (server->num_workers > 0) {
    server->worker_exited.wait_for(hold, std::chrono::milliseconds(50));
  }
  hold.unlock();
  free_worker_pool(server);
  close_listeners(server);
  server->stop_state = 2;
}

// The options every connection needs: set once on the listening socket where an accepted
// socket starts with the listening socket's options, else on each accepted socket.
void set_connection_options(SocketHandle s, int64_t timeout_ms) {
  set_socket_int_option(s, SOL_SOCKET, SO_KEEPALIVE, 1);
  // Generated answers go out in several sends; without this a later one waits for the
  // client's delayed acknowledgement of the one before on a kept-alive connection.
  set_socket_int_option(s, IPPROTO_TCP, TCP_NODELAY, 1);
  if (set_socket_timeout(s, SO_RCVTIMEO, timeout_ms) == 0) {
    set_socket_timeout(s, SO_SNDTIMEO, timeout_ms);
  }
}

}  // namespace

// The element lies inside the option text, which goes on after it; a number cannot run past
// the element, since the element ends at a "," or at the end of the text.
int parse_port_spec(const char* text, int length, ListeningSocket* listener) {
  const char* end = text + length;
  const char* p = text;
  int64_t a, b, c, d, port;
  uint32_t address = 0;
  if (scan_decimal(&p, &a) && scan_char(p, end, '.') && scan_decimal(&p, &b) &&
      scan_char(p, end, '.') && scan_decimal(&p, &c) && scan_char(p, end, '.') &&
      scan_decimal(&p, &d) && scan_char(p, end, ':') && scan_decimal(&p, &port)) {
    for (int64_t part : {a, b, c, d}) {
      if (part < 0 || part > 255) return 0;
    }
    address = static_cast<uint32_t>((a << 24) | (b << 16) | (c << 8) | d);
  } else {
    p = text;
    if (!scan_decimal(&p, &port)) return 0;
    if (p < end && *p != ',' && *p != 'r' && *p != 's') return 0;
  }
  if (p > end || port < 0 || port > 65535) return 0;
  char next = p < end ? *p : '\0';
  memset(listener, 0, sizeof *listener);
  listener->socket = kInvalidSocket;
  listener->flags = next == 's' ? kSocketTls : next == 'r' ? kSocketRedirect : 0;
  listener->local_address.sin_family = AF_INET;
  listener->local_address.sin_port = htons(static_cast<uint16_t>(port));
  listener->local_address.sin_addr.s_addr = htonl(address);
  return 1;
}

int open_listening_port(ServerContext* server) {
  std::minstd_rand generator(static_cast<unsigned>(time(nullptr)));
  const char* list = option(server, Opt::listening_ports);
  ListItem element;
  if (!next_list_item(&list, &element, false) || element.item_length == 0) return 0;

  ListeningSocket listener;
  if (!parse_port_spec(element.item, element.item_length, &listener)) {
    report_with_element(server, "%.*s: invalid port format!", element.item_length, element.item);
    return 0;
  }
  if ((listener.flags & kSocketTls) && server->tls_context == nullptr) {
    log_server_error(server, "%s", "Can't add SSL socket, is -ssl_certificate option set?");
    return 0;
  }
  bool random_mode = listener.local_address.sin_port == 0;
  SocketHandle s = kInvalidSocket;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    s = open_tcp_socket();
    if (!socket_valid(s)) {
      log_server_error(server, "%s", "Can't create socket!");
      return 0;
    }
    // A restart binds past connections in TIME_WAIT; taking over a port that another socket
    // listens on is what allow_port_reuse allows.
    if (allow_address_reuse(s, server->settings.port_reuse) != 0) {
      close_socket(s);
      log_server_error(server, "%s", "Setting socket options failed!");
      return 0;
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&listener.local_address),
             sizeof listener.local_address) == 0) {
      break;
    }
    close_socket(s);
    s = kInvalidSocket;
    report_with_element(server, "Can't bind to port %.*s! Try finding another free port!",
                        element.item_length, element.item);
    if (!random_mode) return 0;
    listener.local_address.sin_port = htons(static_cast<uint16_t>(49152 + generator() % 16383));
  }
  if (!socket_valid(s)) return 0;
  socket_local_address(s, &listener.local_address);
  if (kAcceptedSocketsKeepListenerOptions) {
    set_connection_options(s, server->settings.request_timeout_ms);
  }
  // A worker takes a connection once its request is on the way (the client always speaks
  // first), rather than taking it only to sleep again until the request arrives.
  defer_accept_until_data(s);
  if (listen(s, kBacklog) != 0) {
    close_socket(s);
    report_with_element(server, "Can't listen to port %.*s!", element.item_length, element.item);
    return 0;
  }
  server->bound_port = ntohs(listener.local_address.sin_port);
  listener.socket = s;
  auto* grown = static_cast<ListeningSocket*>(
      realloc(server->listeners, sizeof(ListeningSocket) * (server->listener_count + 1)));
  if (grown == nullptr) {
    close_socket(s);
    return 0;
  }
  server->listeners = grown;
  server->listeners[server->listener_count++] = listener;
  return 1;
}

bool accept_one(ServerContext* server, const ListeningSocket* listener, AcceptedSocket* accepted) {
  *accepted = AcceptedSocket{};
  accepted->socket = accept_connection(listener->socket, &accepted->remote_address);
  if (!socket_valid(accepted->socket)) {
    // Out of descriptors: let others close some before trying again.
    if (socket_out_of_descriptors()) std::this_thread::sleep_for(kBusyPause);
    return false;
  }
  if (acl_verdict(server, ntohl(accepted->remote_address.sin_addr.s_addr)) == AclVerdict::refused) {
    char peer[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &accepted->remote_address.sin_addr, peer, sizeof peer);
    log_server_error(server, "%s is not allowed to connect", peer);
    close_socket(accepted->socket);
    return false;
  }
  // The local address stays unknown (family 0): only a TLS redirect of a request without Host
  // asks for it.
  accepted->flags = listener->flags & (kSocketTls | kSocketRedirect);
  if (!kAcceptedSocketsKeepListenerOptions) {
    set_connection_options(accepted->socket, server->settings.request_timeout_ms);
  }
  return true;
}

void stop_watcher(ServerContext* server) {
  while (server->stop_state == 0) std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs));
  tear_down(server);
}
