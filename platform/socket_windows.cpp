// Windows Sockets 2.2 behind platform/socket.h: WSAStartup once, closesocket, millisecond
// time-outs, FIONBIO, WSAPoll, a read-and-send loop for file bodies, and the computer's
// addresses from its host name (or from the adapter list when the name finds none but
// loopback).
#include "platform/socket.h"

#include <iphlpapi.h>
#include <io.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/platform.h"

void start_sockets() {
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

SocketHandle open_tcp_socket() {
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

SocketHandle accept_connection(SocketHandle listener, sockaddr_in* remote) {
  int length = sizeof *remote;
  SocketHandle socket = accept(listener, reinterpret_cast<sockaddr*>(remote), &length);
  if (socket_valid(socket)) {
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  }
  return socket;
}

int close_socket(SocketHandle socket) {
  return closesocket(socket);
}

int set_socket_int_option(SocketHandle socket, int level, int name, int value) {
  return setsockopt(socket, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

int set_socket_timeout(SocketHandle socket, int name, int64_t ms) {
  DWORD value = ms <= 0 ? 0 : ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(ms);
  return setsockopt(socket, SOL_SOCKET, name, reinterpret_cast<const char*>(&value), sizeof value);
}

// Here SO_REUSEADDR itself lets a second socket take a port in use, and a port whose old
// connections linger in TIME_WAIT binds without it.
const bool kAcceptedSocketsKeepListenerOptions = false;

void defer_accept_until_data(SocketHandle) {}

int allow_address_reuse(SocketHandle socket, int port_reuse) {
  return set_socket_int_option(socket, SOL_SOCKET, SO_REUSEADDR, port_reuse);
}

int socket_local_address(SocketHandle socket, sockaddr_in* address) {
  int length = sizeof *address;
  return getsockname(socket, reinterpret_cast<sockaddr*>(address), &length);
}

int begin_nonblocking(SocketHandle socket) {
  u_long on = 1;
  return ioctlsocket(socket, FIONBIO, &on) == 0 ? 0 : -1;
}

void end_nonblocking(SocketHandle socket, int saved) {
  u_long off = 0;
  ioctlsocket(socket, FIONBIO, &off);
}

int wait_socket(SocketHandle socket, bool for_write, int timeout_ms) {
  WSAPOLLFD entry = {};
  entry.fd = socket;
  entry.events = for_write ? POLLWRNORM : POLLRDNORM;
  return WSAPoll(&entry, 1, timeout_ms);
}

int receive_now(SocketHandle socket, char* buffer, int size) {
  u_long waiting = 0;
  if (ioctlsocket(socket, FIONREAD, &waiting) != 0) return -1;
  if (waiting == 0) {
    // Nothing queued: either the peer has closed (readable with nothing to read) or there is
    // nothing yet.
    if (wait_socket(socket, false, 0) <= 0) return -1;
  }
  return recv(socket, buffer, size, 0);
}

bool socket_call_interrupted() {
  return WSAGetLastError() == WSAEINTR;
}

bool socket_call_would_wait() {
  return WSAGetLastError() == WSAEWOULDBLOCK;
}

// MSG_DONTWAIT is unknown to Windows Sockets: a receive or send waits as the socket does.
const bool kSocketCallsCanSkipWaiting = false;

// No set of sockets shared by waiting threads here: each worker waits in its own calls.
struct ReadinessSet {};

ReadinessSet* open_readiness_set() {
  return nullptr;
}

void close_readiness_set(ReadinessSet*) {}

bool watch_socket(ReadinessSet*, SocketHandle, uint64_t, bool) {
  return false;
}

int wait_readiness(ReadinessSet*, uint64_t*, int) {
  return -1;
}

void wake_readiness_set(ReadinessSet*) {}

bool socket_out_of_descriptors() {
  return WSAGetLastError() == WSAEMFILE || WSAGetLastError() == WSAENOBUFS;
}

int64_t send_from_file(SocketHandle socket, int fd, int64_t* offset, int64_t length) {
  char block[8192];
  int64_t total = 0;
  while (total < length) {
    int64_t remaining = length - total;
    size_t wanted = remaining < static_cast<int64_t>(sizeof block) ? static_cast<size_t>(remaining)
                                                                   : sizeof block;
    int64_t got = read_file_at(fd, block, wanted, *offset);
    if (got <= 0) break;
    int64_t sent = 0;
    while (sent < got) {
      int n = send(socket, block + sent, static_cast<int>(got - sent), 0);
      if (n <= 0) return total > 0 ? total : n;
      sent += n;
      total += n;
      *offset += n;
    }
  }
  return total;
}

namespace {

bool listed(char (*out)[kAddressTextSize], int count, const char* text) {
  for (int i = 0; i < count; i++) {
    if (std::strcmp(out[i], text) == 0) return true;
  }
  return false;
}

// The addresses the host name resolves to.
int host_name_addresses(char (*out)[kAddressTextSize], int capacity) {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return 0;
  hostent* host = gethostbyname(name);
  if (host == nullptr || host->h_addrtype != AF_INET) return 0;
  int count = 0;
  for (char** entry = host->h_addr_list; *entry != nullptr && count < capacity; entry++) {
    const char* text = inet_ntoa(*reinterpret_cast<in_addr*>(*entry));
    if (text == nullptr) continue;
    std::snprintf(out[count++], kAddressTextSize, "%s", text);
  }
  return count;
}

// The IPv4 addresses of every adapter that is up.
int adapter_addresses(char (*out)[kAddressTextSize], int count, int capacity) {
  ULONG size = 16384;
  for (int attempt = 0; attempt < 3; attempt++) {
    auto* adapters = static_cast<IP_ADAPTER_ADDRESSES*>(std::malloc(size));
    if (adapters == nullptr) return count;
    ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG result = GetAdaptersAddresses(AF_INET, flags, nullptr, adapters, &size);
    if (result == ERROR_BUFFER_OVERFLOW) {
      std::free(adapters);
      continue;
    }
    if (result == NO_ERROR) {
      for (IP_ADAPTER_ADDRESSES* adapter = adapters; adapter != nullptr && count < capacity;
           adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp) continue;
        for (IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress;
             unicast != nullptr && count < capacity; unicast = unicast->Next) {
          const sockaddr* address = unicast->Address.lpSockaddr;
          if (address == nullptr || address->sa_family != AF_INET) continue;
          char text[kAddressTextSize] = "";
          const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
          if (inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) == nullptr) continue;
          if (listed(out, count, text)) continue;
          std::snprintf(out[count++], kAddressTextSize, "%s", text);
        }
      }
    }
    std::free(adapters);
    break;
  }
  return count;
}

}  // namespace

int local_ipv4_addresses(char (*out)[kAddressTextSize], int capacity) {
  start_sockets();
  int count = host_name_addresses(out, capacity);
  for (int i = 0; i < count; i++) {
    if (std::strncmp(out[i], "127.", 4) != 0) return count;
  }
  // The host name found no address of the local network: ask the adapters.
  return adapter_addresses(out, count, capacity);
}
