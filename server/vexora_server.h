// The embedded HTTP server's one public header: the records a caller (the launcher, a hook, a
// test) sees, the hook table and start_server. Everything else lives in the subsystem headers
// inside server/ and platform/.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "platform/socket.h"

// The program's version, as the console report and the listing page show it, and the name of
// the built-in stylesheet that the listing page links at the top of the served folder.
#define VX_VERSION "1.20.3"
#define VX_STYLESHEET_NAME "vexoravaruzodazuzov.css"

constexpr int kRequestBufferSize = 16384;
constexpr int kMaxHeaders = 64;

// Indexes into ServerContext::option_values, in the order of the option table.
enum class Opt : int {
  cgi_pattern,
  cgi_environment,
  put_delete_auth_file,
  cgi_interpreter,
  protect_uri,
  authentication_domain,
  ssi_pattern,
  throttle,
  access_log_file,
  enable_directory_listing,
  error_log_file,
  global_auth_file,
  index_files,
  enable_keep_alive,
  access_control_list,
  extra_mime_types,
  listening_ports,
  document_root,
  ssl_certificate,
  num_threads,
  run_as_user,
  url_rewrite_patterns,
  hide_files_patterns,
  request_timeout_ms,
  allow_port_reuse,
  count
};
constexpr int kOptionCount = static_cast<int>(Opt::count);

struct HeaderField {
  char* name;
  char* value;
};

// The parsed request. Texts point into the connection buffer, except auth_user (owned).
struct RequestInfo {
  char* method;
  char* uri;
  char* version;
  char* query;
  char* auth_user;
  uint32_t client_ip;  // host byte order
  int client_port;
  int over_tls;
  void* context_data;
  int header_count;
  HeaderField headers[kMaxHeaders];
};

constexpr int kSocketTls = 1;       // flags bit 0: the port speaks TLS
constexpr int kSocketRedirect = 2;  // flags bit 1: plain requests are redirected to the TLS port

struct ListeningSocket {
  SocketHandle socket;
  sockaddr_in local_address;
  int flags;
};

struct AcceptedSocket {
  SocketHandle socket;
  sockaddr_in local_address;
  sockaddr_in remote_address;
  int flags;
};

struct ServerContext;

// The options that are numbers or yes/no, read once at start into the types they are used in.
// A server record built by hand (in tests) has the option table's defaults.
struct ServerSettings {
  // enable_keep_alive is read two ways, as it always was: the request loop carries a further
  // request only for exactly "yes", while an answer's Connection header says keep-alive for
  // "yes" in any case. So "YES" announces keep-alive and still closes after the answer.
  bool keep_alive_loop = false;
  bool keep_alive_announced = false;
  bool directory_listing = true;  // enable_directory_listing: "yes" in any case
  int64_t request_timeout_ms = 30000;
  int num_threads = 50;
  int port_reuse = 0;  // allow_port_reuse, handed to the address-reuse option as it is
};

// One per worker thread, reused for every socket that worker serves.
struct Connection {
  RequestInfo request;
  ServerContext* server;
  void* tls_session;
  AcceptedSocket socket;
  int64_t started_at;
  // When the request head had arrived, in milliseconds of std::chrono::steady_clock (the
  // monotonic_ms clock).
  int64_t started_at_ms;
  int64_t bytes_sent;
  int64_t body_length;
  int64_t body_consumed;
  char* buffer;
  char* extra_path;
  // The request target exactly as it came on the request line, while the request is
  // dispatched (the URI itself is decoded in place).
  const char* request_target;
  int close_requested;
  int chunked_body;  // the request body comes in chunks (a PUT with Transfer-Encoding: chunked)
  int buffer_size;
  int head_length;
  int buffered_length;
  int status;
  int rate_limit;
  int64_t rate_window_start;
  int64_t rate_window_bytes;
  // When the worker took the socket, plus the request time-out (monotonic_ms clock; 0: none):
  // the TLS handshake and the first request head must both be in by then.
  int64_t first_head_deadline_ms;
};

// The hook table. Empty slots are nullptr; slots 4, 5, 6, 8 and 9 are never called.
struct ServerHooks {
  int (*request_filter)(Connection* connection);
  void (*request_done)(Connection* connection, int status);
  int (*log_filter)(const Connection* connection, const char* message);
  int (*tls_setup)(void* tls_context, void* caller_data);
  void* unused_slot4;
  void* unused_slot5;
  void* unused_slot6;
  const char* (*file_provider)(const Connection* connection, const char* path, int* length);
  void* unused_slot8;
  void* unused_slot9;
  int (*error_filter)(Connection* connection, int status);
};

using ConditionPair = std::condition_variable;

struct WorkerPool;

struct ServerContext {
  std::atomic<int> stop_state{0};
  void* tls_context = nullptr;
  char* option_values[kOptionCount] = {};
  ServerHooks hooks = {};
  void* caller_data = nullptr;
  ListeningSocket* listeners = nullptr;
  int listener_count = 0;
  int default_throttle = 0;
  // Written by the launcher once the server runs, read by the workers.
  std::atomic<int> send_no_cache{0};
  std::atomic<int> no_cache_textual_only{0};
  std::atomic<int> send_cors{0};
  int bound_port = 0;
  ServerSettings settings;
  // Eight letters, four key/direction pairs. Changed and copied only under sort_order_lock.
  char listing_sort_order[10] = "ndtdddsd";
  std::mutex sort_order_lock;
  // The secret behind the Digest nonces, chosen once, and how long a nonce counts.
  std::once_flag nonce_key_once;
  char nonce_key[33] = "";
  std::atomic<int> nonce_lifetime_s{300};
  // The running workers, counted under queue_mutex; a worker that ends says so on
  // worker_exited.
  int num_workers = 0;
  std::mutex queue_mutex;
  ConditionPair worker_exited;
  // The workers' shared waits (the server runtime's own record); nullptr when they have none.
  WorkerPool* pool = nullptr;
};

// The value of an option, or nullptr when it is unset.
inline const char* option(const ServerContext* server, Opt which) {
  return server->option_values[static_cast<int>(which)];
}

// Starts a server. options: name, value, name, value, ..., nullptr. On failure returns nullptr
// and, when error is given, points it at the message of this failure ("" when it had none),
// kept per thread: it stays valid until the calling thread logs or starts a server again.
ServerContext* start_server(const ServerHooks* hooks, const char** options, const char** error);

// Copies the listing sort order (eight letters and a terminator) as one step.
void copy_listing_sort_order(ServerContext* server, char out[10]);
// Replaces the listing sort order as one step.
void set_listing_sort_order(ServerContext* server, const char* order);

// ---- a self-signed certificate for this computer (made through the run-time-loaded crypto
// library, as the TLS set-up loads it) ----

constexpr int kCertificatePemSize = 8192;
constexpr int kFingerprintSize = 96;  // 32 bytes as "AB:CD:...:EF", and a terminator

struct SelfSignedCertificate {
  char pem[kCertificatePemSize];  // the private key, then the certificate; not terminated
  int pem_length;
  char fingerprint[kFingerprintSize];  // SHA-256 of the certificate, as "AB:CD:...:EF"
};

// The names such a certificate carries: "localhost", "127.0.0.1" and the given IPv4 addresses.
struct CertificateNames {
  const char* const* addresses;
  int address_count;
};

// Makes an EC P-256 key and a self-signed X.509 v3 certificate for `names`, valid for one year
// from `now` (seconds since 1970). false with the reason in `error` ("cannot load FILE" as for
// a certificate file when the libraries are missing).
bool make_self_signed_certificate(const CertificateNames& names, int64_t now,
                                  SelfSignedCertificate* out, char* error, size_t error_size);

enum class CertificateVerdict { usable, unusable, failed };
// Whether `pem` (a cache file's bytes) holds a key and a certificate of this program's making
// that can serve on: signed by that key, valid from before `now` until at least `min_left_s`
// after it, and naming all of `names`. usable fills *out; failed (the libraries could not be
// used) puts the reason in `error`.
CertificateVerdict check_self_signed_certificate(const char* pem, size_t length,
                                                 const CertificateNames& names, int64_t now,
                                                 int64_t min_left_s, SelfSignedCertificate* out,
                                                 char* error, size_t error_size);
