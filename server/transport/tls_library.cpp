// HTTPS without a link-time dependency: the OpenSSL TLS and crypto libraries are loaded by file
// name when a certificate is configured, their functions bound by name into two tables, and one
// server-side TLS context is made from the certificate and key files. The channel functions
// reach the per-connection session functions through the tls_* wrappers below; what goes
// wrong in the set-up is handed to the caller's reporter.
//
// The tables name the 1.0 interface. Newer libraries (1.1, 3) turned some of those names into
// macros; each such name falls back to its exported successor, and the locking names that
// vanished (the library locks internally now) bind to functions that do nothing.
//
// A few more names are optional: what the server offers (TLS 1.2 and newer, forward-secret AEAD
// suites in the server's order) and the close_notify alert at the end of a connection. A library
// without one of them still serves, with its own defaults for that, and the error log says so.
#include <cerrno>
#include <cstdarg>
#include <climits>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "platform/library.h"
#include "platform/socket.h"
#include "server/transport/transport.h"

namespace {

// Set-up messages go to the reporter the caller hands in, one whole message at a time.
__attribute__((format(printf, 2, 3))) void report(const TlsReporter& reporter, const char* format,
                                                  ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (length < 0) message[0] = '\0';
  if (reporter.report != nullptr) reporter.report(reporter.context, message);
}

// ---- the two tables ----

// Index of each entry in tls_entry_points; keep in step with the table.
enum SslEntry {
  kSslFree,
  kSslAccept,
  kSslConnect,
  kSslRead,
  kSslWrite,
  kSslGetError,
  kSslSetFd,
  kSslNew,
  kSslCtxNew,
  kSslv23ServerMethod,
  kSslLibraryInit,
  kSslCtxUsePrivateKeyFile,
  kSslCtxUseCertificateFile,
  kSslCtxSetDefaultPasswdCb,
  kSslCtxFree,
  kSslLoadErrorStrings,
  kSslCtxUseCertificateChainFile,
  kSslv23ClientMethod,
  kSslPending,
  kSslCtxSetVerify,
};

TlsEntryPoint tls_entry_points[] = {
    {"SSL_free", nullptr},
    {"SSL_accept", nullptr},
    {"SSL_connect", nullptr},
    {"SSL_read", nullptr},
    {"SSL_write", nullptr},
    {"SSL_get_error", nullptr},
    {"SSL_set_fd", nullptr},
    {"SSL_new", nullptr},
    {"SSL_CTX_new", nullptr},
    {"SSLv23_server_method", nullptr},
    {"SSL_library_init", nullptr},
    {"SSL_CTX_use_PrivateKey_file", nullptr},
    {"SSL_CTX_use_certificate_file", nullptr},
    {"SSL_CTX_set_default_passwd_cb", nullptr},
    {"SSL_CTX_free", nullptr},
    {"SSL_load_error_strings", nullptr},
    {"SSL_CTX_use_certificate_chain_file", nullptr},
    {"SSLv23_client_method", nullptr},
    {"SSL_pending", nullptr},
    {"SSL_CTX_set_verify", nullptr},
    {nullptr, nullptr},
};

// Resolved from the TLS library when it is bound; an entry stays nullptr when the name is missing.
enum OptionalEntry {
  kSslCtxSetCipherList,
  kSslCtxCtrl,
  kSslCtxSetOptions,
  kSslShutdown,
};

TlsEntryPoint tls_optional_entry_points[] = {
    {"SSL_CTX_set_cipher_list", nullptr},
    {"SSL_CTX_ctrl", nullptr},
    {"SSL_CTX_set_options", nullptr},
    {"SSL_shutdown", nullptr},
    {nullptr, nullptr},
};

enum CryptoEntry {
  kCryptoNumLocks,
  kCryptoSetLockingCallback,
  kCryptoSetIdCallback,
  kErrGetError,
  kErrErrorString,
};

TlsEntryPoint crypto_entry_points[] = {
    {"CRYPTO_num_locks", nullptr},       {"CRYPTO_set_locking_callback", nullptr},
    {"CRYPTO_set_id_callback", nullptr}, {"ERR_get_error", nullptr},
    {"ERR_error_string", nullptr},       {nullptr, nullptr},
};

// The library's own function types, with its records as opaque pointers.
using LockingCallback = void (*)(int mode, int lock, const char* file, int line);
using IdCallback = unsigned long (*)();

using SslFreeFn = void (*)(void* session);
using SslAcceptFn = int (*)(void* session);
using SslReadFn = int (*)(void* session, void* buffer, int length);
using SslWriteFn = int (*)(void* session, const void* data, int length);
using SslSetFdFn = int (*)(void* session, int socket);
using SslNewFn = void* (*)(void* context);
using SslCtxNewFn = void* (*)(const void* method);
using SslMethodFn = const void* (*)();
using SslLibraryInitFn = int (*)();
using SslCtxUseFileFn = int (*)(void* context, const char* file, int type);
using SslCtxFreeFn = void (*)(void* context);
using SslLoadErrorStringsFn = void (*)();
using SslCtxUseChainFileFn = int (*)(void* context, const char* file);
using CryptoNumLocksFn = int (*)();
using CryptoSetLockingCallbackFn = void (*)(LockingCallback callback);
using CryptoSetIdCallbackFn = void (*)(IdCallback callback);
using ErrGetErrorFn = unsigned long (*)();
using ErrErrorStringFn = char* (*)(unsigned long error, char* buffer);
using OpensslInitSslFn = int (*)(uint64_t options, const void* settings);
using SslGetErrorFn = int (*)(const void* session, int result);
using SslCtxSetCipherListFn = int (*)(void* context, const char* list);
using SslCtxCtrlFn = long (*)(void* context, int command, long value, void* pointer);
using SslCtxSetOptionsFn = uint64_t (*)(void* context, uint64_t options);
using SslShutdownFn = int (*)(void* session);

template <typename Fn>
Fn bound(const TlsEntryPoint* table, int index) {
  return reinterpret_cast<Fn>(table[index].address);
}

// ---- the library's constants ----

constexpr int kPemFormat = 1;
constexpr int kErrorWantRead = 2;  // SSL_get_error
constexpr int kErrorWantWrite = 3;
constexpr int kCtrlOptions = 32;  // SSL_CTX_ctrl commands
constexpr int kCtrlSetEcdhAuto = 94;
constexpr int kCtrlSetMinProtoVersion = 123;
constexpr long kTls12Version = 0x0303;
constexpr uint64_t kOpNoSslv2 = 0x01000000;  // meant only for a library older than 1.1
constexpr uint64_t kOpNoSslv3 = 0x02000000;
constexpr uint64_t kOpNoTlsv1 = 0x04000000;
constexpr uint64_t kOpNoTlsv11 = 0x10000000;
constexpr uint64_t kOpCipherServerPreference = 0x00400000;

// TLS 1.2 suites with forward secrecy and authenticated encryption only, in the order the server
// prefers. TLS 1.3 suites are all of that kind; the library's defaults serve there.
constexpr char kCipherList[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// ---- successors of the 1.0 names ----

constexpr uint64_t kInitLoadCryptoStrings = 0x00000002;
constexpr uint64_t kInitLoadSslStrings = 0x00200000;

OpensslInitSslFn openssl_init_ssl = nullptr;

int library_init_through_init_ssl() {
  return openssl_init_ssl(0, nullptr);
}

void error_strings_through_init_ssl() {
  openssl_init_ssl(kInitLoadSslStrings | kInitLoadCryptoStrings, nullptr);
}

int no_crypto_locks() {
  return 0;
}
void ignore_locking_callback(LockingCallback) {}
void ignore_id_callback(IdCallback) {}

// A 1.0 name that a newer library does not export: the exported name to use instead, and the
// local function that stands for the 1.0 one (nullptr: the successor is used as it is). A row
// without a successor name is satisfied by the local function alone.
struct EntrySuccessor {
  const char* name;
  const char* successor;
  void* substitute;
};

const EntrySuccessor entry_successors[] = {
    {"SSLv23_server_method", "TLS_server_method", nullptr},
    {"SSLv23_client_method", "TLS_client_method", nullptr},
    {"SSL_library_init", "OPENSSL_init_ssl",
     reinterpret_cast<void*>(library_init_through_init_ssl)},
    {"SSL_load_error_strings", "OPENSSL_init_ssl",
     reinterpret_cast<void*>(error_strings_through_init_ssl)},
    {"CRYPTO_num_locks", nullptr, reinterpret_cast<void*>(no_crypto_locks)},
    {"CRYPTO_set_locking_callback", nullptr, reinterpret_cast<void*>(ignore_locking_callback)},
    {"CRYPTO_set_id_callback", nullptr, reinterpret_cast<void*>(ignore_id_callback)},
};

// The address that stands for `name` in a library that lacks it, or nullptr.
void* successor_address(void* library, const char* name) {
  for (const EntrySuccessor& row : entry_successors) {
    if (std::strcmp(row.name, name) != 0) continue;
    if (row.successor == nullptr) return row.substitute;
    void* address = library_function(library, row.successor);
    if (address == nullptr || row.substitute == nullptr) return address;
    if (std::strcmp(row.successor, "OPENSSL_init_ssl") == 0) {
      openssl_init_ssl = reinterpret_cast<OpensslInitSslFn>(address);
    }
    return row.substitute;
  }
  return nullptr;
}

// ---- binding ----

// Guards the tables, the library choice and the lock table; start-up and stop of several
// servers in one process may overlap.
std::mutex binding_lock;

// Loads `file` (never unloaded) and resolves every entry of `table` in order. The first missing
// name is reported and ends the binding; the entries before it stay bound.
bool bind_library_functions(const TlsReporter& reporter, const char* file, TlsEntryPoint* table) {
  void* library = load_library(file);
  if (library == nullptr) {
    report(reporter, "cannot load %s", file);
    return false;
  }
  for (TlsEntryPoint* entry = table; entry->name != nullptr; entry++) {
    void* address = library_function(library, entry->name);
    if (address == nullptr) address = successor_address(library, entry->name);
    if (address == nullptr) {
      report(reporter, "%s: cannot find %s", file, entry->name);
      return false;
    }
    entry->address = address;
  }
  if (table == tls_entry_points) {
    for (TlsEntryPoint* entry = tls_optional_entry_points; entry->name != nullptr; entry++) {
      entry->address = library_function(library, entry->name);
    }
  }
  return true;
}

template <typename Fn>
Fn optional_entry(int index) {
  return reinterpret_cast<Fn>(tls_optional_entry_points[index].address);
}

bool table_bound(const TlsEntryPoint* table) {
  for (const TlsEntryPoint* entry = table; entry->name != nullptr; entry++) {
    if (entry->address == nullptr) return false;
  }
  return true;
}

// The pair whose TLS library was bound, -1 when it came from VEXORA_LIBSSL.
int bound_pair = -1;

const char* environment_file(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

bool bind_tls_library(const TlsReporter& reporter) {
  if (table_bound(tls_entry_points)) return true;
  if (const char* file = environment_file("VEXORA_LIBSSL")) {
    bound_pair = -1;
    return bind_library_functions(reporter, file, tls_entry_points);
  }
  for (int i = 0; i < kTlsLibraryFileCount; i++) {
    // A release that is not installed is passed over quietly; one that is installed but lacks
    // a name fails here rather than mixing with another release's crypto library.
    void* present = load_library(kTlsLibraryFiles[i].tls);
    if (present == nullptr) continue;
    bound_pair = i;
    return bind_library_functions(reporter, kTlsLibraryFiles[i].tls, tls_entry_points);
  }
  std::string tried;
  for (int i = 0; i < kTlsLibraryFileCount; i++) {
    if (i > 0) tried += " or ";
    tried += kTlsLibraryFiles[i].tls;
  }
  report(reporter, "cannot load %s", tried.c_str());
  return false;
}

// The crypto library file in use, once chosen: the one that goes with the TLS library.
const char* crypto_file = nullptr;

const char* choose_crypto_file() {
  if (const char* file = environment_file("VEXORA_LIBCRYPTO")) return file;
  if (bound_pair >= 0) return kTlsLibraryFiles[bound_pair].crypto;
  for (int i = 0; i < kTlsLibraryFileCount; i++) {
    if (load_library(kTlsLibraryFiles[i].crypto) != nullptr) return kTlsLibraryFiles[i].crypto;
  }
  return kTlsLibraryFiles[0].crypto;
}

bool bind_crypto_library(const TlsReporter& reporter) {
  if (table_bound(crypto_entry_points)) return true;
  crypto_file = choose_crypto_file();
  return bind_library_functions(reporter, crypto_file, crypto_entry_points);
}

// The text of the crypto library's oldest queued error, or "" when none is queued.
std::string last_tls_error_text() {
  unsigned long error = bound<ErrGetErrorFn>(crypto_entry_points, kErrGetError)();
  if (error == 0) return "";
  // The library asks for at least 256 bytes; its own static buffer is not thread-safe.
  char text[256] = "";
  bound<ErrErrorStringFn>(crypto_entry_points, kErrErrorString)(error, text);
  text[sizeof text - 1] = '\0';
  return text;
}

// ---- the lock table ----

// One mutex per lock the crypto library asks for, shared by every server of the process and
// released with the last of them. Only a 1.0 library asks for any.
std::mutex* crypto_mutexes = nullptr;
int crypto_mutex_count = 0;
int lock_table_users = 0;

void crypto_lock_hook(int mode, int lock, const char* file, int line) {
  if (crypto_mutexes == nullptr || lock < 0 || lock >= crypto_mutex_count) return;
  if (mode & 1) {
    crypto_mutexes[lock].lock();
  } else {
    crypto_mutexes[lock].unlock();
  }
}

unsigned long crypto_thread_id_hook() {
  return current_thread_id();
}

// Takes one server's share of the lock table, making it on first use. False when it cannot be
// allocated (reported).
bool acquire_lock_table(const TlsReporter& reporter) {
  if (lock_table_users == 0) {
    int count = bound<CryptoNumLocksFn>(crypto_entry_points, kCryptoNumLocks)();
    if (count > 0) {
      crypto_mutexes = new (std::nothrow) std::mutex[count];
      if (crypto_mutexes == nullptr) {
        report(reporter, "cannot allocate mutexes: %s", last_tls_error_text().c_str());
        return false;
      }
      crypto_mutex_count = count;
    }
    bound<CryptoSetLockingCallbackFn>(crypto_entry_points,
                                      kCryptoSetLockingCallback)(crypto_lock_hook);
    bound<CryptoSetIdCallbackFn>(crypto_entry_points, kCryptoSetIdCallback)(crypto_thread_id_hook);
  }
  lock_table_users++;
  return true;
}

// Gives back one server's share; the last one uninstalls the hooks before the table goes, so
// the library never locks a released mutex.
void release_lock_table() {
  if (lock_table_users == 0 || --lock_table_users > 0) return;
  bound<CryptoSetLockingCallbackFn>(crypto_entry_points, kCryptoSetLockingCallback)(nullptr);
  bound<CryptoSetIdCallbackFn>(crypto_entry_points, kCryptoSetIdCallback)(nullptr);
  delete[] crypto_mutexes;
  crypto_mutexes = nullptr;
  crypto_mutex_count = 0;
}

// ---- certificate and key names ----

bool can_open(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

// `value` with its first `from` replaced by `to` (the caller knows `from` is in it).
std::string replace_first(const std::string& value, const char* from, const char* to) {
  std::string result = value;
  result.replace(result.find(from), std::strlen(from), to);
  return result;
}

// The certificate and key files for the option value: "name.pem" pairs with "name-key.pem"
// when that file is there, and the other way round; otherwise one file holds both.
void derive_certificate_files(const char* value, std::string* certificate, std::string* key) {
  std::string text = value;
  *certificate = text;
  *key = text;
  if (text.find("-key.pem") != std::string::npos) {
    std::string paired = replace_first(text, "-key.pem", ".pem");
    if (can_open(paired)) *certificate = paired;
  } else if (text.find(".pem") != std::string::npos) {
    std::string paired = replace_first(text, ".pem", "-key.pem");
    if (can_open(paired)) *key = paired;
  }
}

// ---- what the server offers ----

void report_missing(const TlsReporter& reporter, int index, const char* consequence) {
  report(reporter, "TLS library lacks %s: %s", tls_optional_entry_points[index].name, consequence);
}

// TLS 1.2 as the oldest version, the cipher list above, and the server's order over the
// client's. A library that lacks a way to set one of these keeps its default for it.
void apply_offer(ServerContext* server, const TlsReporter& reporter) {
  void* context = server->tls_context;
  auto ctrl = optional_entry<SslCtxCtrlFn>(kSslCtxCtrl);
  auto set_options = optional_entry<SslCtxSetOptionsFn>(kSslCtxSetOptions);
  auto set_cipher_list = optional_entry<SslCtxSetCipherListFn>(kSslCtxSetCipherList);

  uint64_t options = kOpCipherServerPreference;
  if (ctrl == nullptr) {
    report_missing(reporter, kSslCtxCtrl,
                   "the oldest TLS version offered is the library's default");
  } else if (ctrl(context, kCtrlSetMinProtoVersion, kTls12Version, nullptr) != 1) {
    // A library older than 1.1 knows no minimum version: it turns the older ones off one by
    // one, and uses ECDHE only when asked to pick its curve itself.
    options |= kOpNoSslv2 | kOpNoSslv3 | kOpNoTlsv1 | kOpNoTlsv11;
    ctrl(context, kCtrlSetEcdhAuto, 1, nullptr);
  }
  if (set_options != nullptr) {
    set_options(context, options);
  } else if (ctrl != nullptr) {
    ctrl(context, kCtrlOptions, static_cast<long>(options), nullptr);  // what 1.0's macro does
  } else {
    report_missing(reporter, kSslCtxSetOptions, "the client's order of cipher suites counts");
  }
  if (set_cipher_list == nullptr) {
    report_missing(reporter, kSslCtxSetCipherList, "the library's default cipher list is offered");
  } else if (set_cipher_list(context, kCipherList) != 1) {
    report(reporter, "SSL_CTX_set_cipher_list: %s; the library's default list is offered",
           last_tls_error_text().c_str());
  }
  if (optional_entry<SslShutdownFn>(kSslShutdown) == nullptr) {
    report_missing(reporter, kSslShutdown, "connections end without close_notify");
  }
}

// Empties the calling thread's queue of library errors: SSL_get_error reads it, and an error
// left there by an earlier connection would be taken for this one's.
void clear_tls_errors() {
  auto next_error = bound<ErrGetErrorFn>(crypto_entry_points, kErrGetError);
  while (next_error() != 0) {
  }
}

// Waits until `socket` is ready for what the library asked for, at most until `deadline_ms`
// (0: no limit). False on time-out, error, or an answer that asks for no waiting.
bool wait_for_library(void* session, int result, SocketHandle socket, int64_t deadline_ms) {
  int error = bound<SslGetErrorFn>(tls_entry_points, kSslGetError)(session, result);
  if (error != kErrorWantRead && error != kErrorWantWrite) return false;
  for (;;) {
    int wait = -1;
    if (deadline_ms > 0) {
      int64_t remaining = deadline_ms - monotonic_ms();
      if (remaining <= 0) return false;
      wait = remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining);
    }
    int ready = wait_socket(socket, error == kErrorWantWrite, wait);
    if (ready > 0) return true;
    if (ready == 0 || !socket_call_interrupted()) return false;
  }
}

// Runs `step` on the session with `socket` non-blocking, waiting in between for what the library
// asks for, until it succeeds (result > 0), fails, or the deadline passes.
template <typename Step>
int run_within(void* session, SocketHandle socket, int64_t deadline_ms, Step step) {
  int flags = begin_nonblocking(socket);
  if (flags < 0) return -1;
  int result;
  do {
    result = step();
  } while (result <= 0 && wait_for_library(session, result, socket, deadline_ms));
  end_nonblocking(socket, flags);
  return result;
}

// A failed set-up frees the context it made, so a server with a context is one whose set-up
// completed and that holds a share of the lock table.
void free_context_only(ServerContext* server) {
  if (server->tls_context == nullptr) return;
  bound<SslCtxFreeFn>(tls_entry_points, kSslCtxFree)(server->tls_context);
  server->tls_context = nullptr;
}

}  // namespace

bool init_tls_context(ServerContext* server, const TlsReporter& reporter) {
  const char* value = option(server, Opt::ssl_certificate);
  if (value == nullptr) return true;

  std::lock_guard<std::mutex> guard(binding_lock);
  if (!bind_tls_library(reporter) || !bind_crypto_library(reporter)) return false;

  bound<SslLibraryInitFn>(tls_entry_points, kSslLibraryInit)();
  bound<SslLoadErrorStringsFn>(tls_entry_points, kSslLoadErrorStrings)();
  const void* method = bound<SslMethodFn>(tls_entry_points, kSslv23ServerMethod)();
  server->tls_context = bound<SslCtxNewFn>(tls_entry_points, kSslCtxNew)(method);
  if (server->tls_context == nullptr) {
    report(reporter, "SSL_CTX_new (server) error: %s", last_tls_error_text().c_str());
    return false;
  }
  apply_offer(server, reporter);  // before the tls_setup hook, which may change it

  std::string certificate;
  std::string key;
  derive_certificate_files(value, &certificate, &key);

  bool configured_by_hook = server->hooks.tls_setup != nullptr &&
                            server->hooks.tls_setup(server->tls_context, server->caller_data) != 0;
  if (!configured_by_hook) {
    if (bound<SslCtxUseFileFn>(tls_entry_points, kSslCtxUseCertificateFile)(
            server->tls_context, certificate.c_str(), kPemFormat) == 0 ||
        bound<SslCtxUseFileFn>(tls_entry_points, kSslCtxUsePrivateKeyFile)(
            server->tls_context, key.c_str(), kPemFormat) == 0) {
      report(reporter, "cannot open %s: %s", value, last_tls_error_text().c_str());
      free_context_only(server);
      return false;
    }
  }
  bound<SslCtxUseChainFileFn>(tls_entry_points, kSslCtxUseCertificateChainFile)(
      server->tls_context, certificate.c_str());

  if (!acquire_lock_table(reporter)) {
    free_context_only(server);
    return false;
  }
  return true;
}

bool bind_crypto_entry_points(const TlsReporter& reporter, TlsEntryPoint* table) {
  std::lock_guard<std::mutex> guard(binding_lock);
  return bind_tls_library(reporter) && bind_crypto_library(reporter) &&
         bind_library_functions(reporter, crypto_file, table);
}

void free_tls_context(ServerContext* server) {
  if (server->tls_context == nullptr) return;
  std::lock_guard<std::mutex> guard(binding_lock);
  free_context_only(server);
  release_lock_table();
}

void* tls_new_session(ServerContext* server) {
  if (server->tls_context == nullptr) return nullptr;
  return bound<SslNewFn>(tls_entry_points, kSslNew)(server->tls_context);
}

int tls_set_fd(void* session, SocketHandle socket) {
  // The library takes the socket as an int, Windows socket handles included.
  return bound<SslSetFdFn>(tls_entry_points, kSslSetFd)(session, static_cast<int>(socket));
}

int tls_handshake(void* session, SocketHandle socket, int64_t deadline_ms) {
  clear_tls_errors();
  auto accept = bound<SslAcceptFn>(tls_entry_points, kSslAccept);
  return run_within(session, socket, deadline_ms, [&] { return accept(session); });
}

int tls_read(void* session, void* buffer, int length) {
  return bound<SslReadFn>(tls_entry_points, kSslRead)(session, buffer, length);
}

int tls_read_within(void* session, SocketHandle socket, void* buffer, int length,
                    int64_t deadline_ms) {
  clear_tls_errors();
  auto read = bound<SslReadFn>(tls_entry_points, kSslRead);
  return run_within(session, socket, deadline_ms, [&] { return read(session, buffer, length); });
}

void tls_close_notify(void* session) {
  auto shutdown = optional_entry<SslShutdownFn>(kSslShutdown);
  if (shutdown != nullptr) shutdown(session);
}

int tls_write(void* session, const void* data, int length) {
  return bound<SslWriteFn>(tls_entry_points, kSslWrite)(session, data, length);
}

void tls_free_session(void* session) {
  if (session != nullptr) bound<SslFreeFn>(tls_entry_points, kSslFree)(session);
}
