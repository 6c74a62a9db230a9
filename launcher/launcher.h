// The launcher's own declarations: the command-line settings and entry point, the list of this
// computer's network addresses, the certificate that -cert=auto makes and keeps, and the request
// hook that serves the built-in stylesheet.
#pragma once

#include "launcher/terminal_extras.h"
#include "server/vexora_server.h"

constexpr int kRootFolderSize = 4096;
constexpr int kPortTextSize = 64;
constexpr int kAddressSize = 256;
constexpr int kCommandLineSize = 4096;
constexpr int kMaxInterfaces = 16;

// ---- command line, start-up and console report (launcher.cpp) ----

struct LauncherSettings {
  char root_folder[kRootFolderSize];  // UTF-8, handed over as document_root
  char* start_url;                    // owned, or nullptr
  char port_text[kPortTextSize];      // handed over as listening_ports
  char* certificate_path;             // owned, or nullptr; also selects https
  int quiet;
  int list_interfaces;
  int interface_index;
  int cors;
  int no_cache;
  int no_cache_textual_only;
  char* open_command;         // owned, or nullptr: open nothing
  TerminalExtra qr_code;      // "-qr=": the QR code of the opened address under the report
  TerminalExtra request_log;  // "-log=": one console line per answered request
};

// The program's entry point. Returns 1 after the help text or a failed start, 0 after the
// interface list; otherwise it serves until the process is ended and never returns.
int run_launcher(int argc, char** argv);
// Fills root_folder with the folder of the running executable, with its trailing "/".
void default_root_folder(LauncherSettings* settings);

// ---- network interfaces (network_interfaces.cpp) ----

// This computer's IPv4 addresses in dotted form, sorted, followed by nullptr.
extern char* interface_list[kMaxInterfaces + 1];
extern int interface_count;
// Builds interface_list once; later calls do nothing.
void enumerate_interfaces();
// -1, 0 or 1: ordinary addresses first in numeric order, then 127.x, 169.254.x, 0.x.
int compare_interface_addresses(const char* a, const char* b);

// ---- the self-signed certificate of -cert=auto (certificate_cache.cpp) ----

constexpr const char* kAutoCertificate = "auto";  // the -cert= value that asks for one
constexpr int kCertificatePathSize = 4096;
constexpr int kCacheProblemSize = kCertificatePathSize + 256;
// How much longer a cached certificate must be valid to be used again, in seconds.
constexpr int64_t kCertificateMinLeftSeconds = 30 * 86400;

enum class CertificateOrigin { reused, made, temporary };

struct AutoCertificate {
  char path[kCertificatePathSize];  // the PEM file (key and certificate) for ssl_certificate
  char fingerprint[kFingerprintSize];
  CertificateOrigin origin;
  char cache_problem[kCacheProblemSize];  // with `temporary`: why the cache could not keep it
};

// The certificate for this computer's names (localhost, 127.0.0.1 and interface_list, which
// this builds): the cached one while it suits them, else a new one, kept in the cache folder or,
// when that cannot be written, in a private temporary file. `now`: seconds since 1970. false
// with the reason in `error` when there is none to serve with.
bool prepare_auto_certificate(int64_t now, AutoCertificate* out, char* error, size_t error_size);
// The console report's lines about it: where it is and its SHA-256 fingerprint.
void print_certificate_report(const AutoCertificate& certificate);

// ---- the built-in stylesheet (stylesheet_hook.cpp, and the text generated from stylesheet.css)

extern const char builtin_stylesheet[];  // followed by a zero byte outside the length
extern const int builtin_stylesheet_length;
constexpr const char* kStylesheetName = VX_STYLESHEET_NAME;
constexpr const char* kStylesheetUri = "/" VX_STYLESHEET_NAME;

// The server's file_provider hook: the stylesheet for "/vexoravaruzodazuzov.css" at the top of
// the served folder, nullptr for every other path.
const char* serve_builtin_stylesheet(const Connection* connection, const char* path, int* length);
// The value of the "User-Agent" header among the first eight headers, or nullptr.
const char* find_user_agent(const RequestInfo* request);
