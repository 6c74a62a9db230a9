// The launcher: reads the command line, starts the embedded server on the chosen folder and
// port with the stylesheet hook, prints where it can be reached (on a terminal with a QR code
// of the address, then one line per answered request), hands the cache, CORS and
// listing-order settings to the running server, opens the address and then idles until the
// process is ended from outside.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/launcher.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace {

constexpr const char* kTitle = "vexora Varuzod Azuzov";
constexpr const char* kVersion = VX_VERSION;
constexpr const char* kDocumentationAddress = "https://vexora.example/docs/README";
constexpr const char* kIndexFiles = "index.html,index.htm,tour.html,vexora.html";
constexpr const char* kLauncherSortOrder = "tdndddsd";
constexpr const char* kDefaultOpenCommand = "start";

constexpr const char* kHelpText =
    "\n"
    "Documentation:\n"
    "  %s\n"
    "\n"
    "Parameters:\n"
    "  -root=###     ... set the server root folder (default=current folder)\n"
    "  -url=###      ... set a url (relative to root) that should be opened on startup\n"
    "  -interface=#  ... select the network-interface (IP-address)\n"
    "                    use 'list' as parameter to see all available\n"
    "  -port=###     ... set a custom port (default=use a random free port)\n"
    "  -cors=###     ... send the CORS header, true (default) or false\n"
    "  -nocache=#### ... default = send no-cache headers only for textual files\n"
    "                    all = send no-cache headers for all files\n"
    "                    off = no cache control\n"
    "  -open=###     ... default = open the server-url in the default browser\n"
    "                ... no = do not open anything\n"
    "                ... an app-path = call that app with the url as parameter\n"
    "  -cert=###     ... path to a .pem ssl certificate file (for HTTPS usage)\n"
    "  -q            ... quiet, no console output\n"
    "  -? or -help   ... show this help\n"
    "\n";

// Option pairs given with "-option=NAME=VALUE", passed after the launcher's own.
using ExtraOptions = std::vector<std::pair<std::string, std::string>>;

// What the command line asked for beyond LauncherSettings.
struct ArgumentsOutcome {
  bool show_help = false;
  const char* too_long = nullptr;  // the argument whose value did not fit its buffer
};

bool starts_with(const char* text, const char* prefix, const char** value) {
  size_t length = std::strlen(prefix);
  if (std::strncmp(text, prefix, length) != 0) return false;
  *value = text + length;
  return true;
}

// Copies value into a fixed buffer; false (buffer left as it was) when it does not fit.
bool copy_bounded(char* buffer, size_t size, const char* value) {
  if (std::strlen(value) >= size) return false;
  std::snprintf(buffer, size, "%s", value);
  return true;
}

void replace_owned(char** field, char* text) {
  std::free(*field);
  *field = text;
}

char* quoted_copy(const char* value) {
  size_t size = std::strlen(value) + 3;
  char* text = static_cast<char*>(std::malloc(size));
  if (text != nullptr) std::snprintf(text, size, "\"%s\"", value);
  return text;
}

void set_defaults(LauncherSettings* settings) {
  std::memset(settings, 0, sizeof *settings);
  default_root_folder(settings);
  std::snprintf(settings->port_text, sizeof settings->port_text, "%s", "0");
  settings->cors = 1;
  settings->no_cache = 1;
  settings->no_cache_textual_only = 1;
  settings->open_command = duplicate_string(kDefaultOpenCommand);
}

void release_settings(LauncherSettings* settings) {
  replace_owned(&settings->start_url, nullptr);
  replace_owned(&settings->certificate_path, nullptr);
  replace_owned(&settings->open_command, nullptr);
}

// Each argument is matched against the tests in this order; the first match decides and
// anything unrecognised is ignored. "-?" or "-help" ends the reading at once.
ArgumentsOutcome read_arguments(int argc, char** argv, LauncherSettings* settings,
                                ExtraOptions* extra) {
  ArgumentsOutcome outcome;
  for (int i = 1; i < argc; i++) {
    const char* argument = argv[i];
    const char* value = nullptr;
    if (std::strcmp(argument, "-?") == 0 || std::strcmp(argument, "-help") == 0) {
      outcome.show_help = true;
      return outcome;
    } else if (starts_with(argument, "-root=", &value)) {
      if (!copy_bounded(settings->root_folder, sizeof settings->root_folder, value)) {
        outcome.too_long = "-root=";
      }
    } else if (starts_with(argument, "-url=", &value)) {
      replace_owned(&settings->start_url, duplicate_string(value));
    } else if (starts_with(argument, "-port=", &value)) {
      if (!copy_bounded(settings->port_text, sizeof settings->port_text, value)) {
        outcome.too_long = "-port=";
      }
    } else if (starts_with(argument, "-cert=", &value)) {
      replace_owned(&settings->certificate_path, duplicate_string(value));
    } else if (std::strcmp(argument, "-q") == 0) {
      settings->quiet = 1;
    } else if (std::strcmp(argument, "-interface=list") == 0) {
      settings->list_interfaces = 1;
    } else if (starts_with(argument, "-interface=", &value)) {
      int64_t index = decimal_value(value);
      settings->interface_index =
          index < 0 || index > kMaxInterfaces ? -1 : static_cast<int>(index);
    } else if (std::strcmp(argument, "-cors=true") == 0) {
      settings->cors = 1;
    } else if (std::strcmp(argument, "-cors=false") == 0) {
      settings->cors = 0;
    } else if (std::strcmp(argument, "-nocache=default") == 0) {
      settings->no_cache = 1;
      settings->no_cache_textual_only = 1;
    } else if (std::strcmp(argument, "-nocache=all") == 0) {
      settings->no_cache = 1;
      settings->no_cache_textual_only = 0;
    } else if (std::strcmp(argument, "-nocache=off") == 0) {
      settings->no_cache = 0;
      settings->no_cache_textual_only = 0;
    } else if (std::strcmp(argument, "-open=default") == 0) {
      // keeps whatever open command is set
    } else if (std::strcmp(argument, "-open=no") == 0) {
      replace_owned(&settings->open_command, nullptr);
    } else if (starts_with(argument, "-open=", &value)) {
      replace_owned(&settings->open_command, quoted_copy(value));
    } else if (std::strcmp(argument, "-qr=yes") == 0) {
      settings->qr_code = TerminalExtra::always;
    } else if (std::strcmp(argument, "-qr=no") == 0) {
      settings->qr_code = TerminalExtra::never;
    } else if (std::strcmp(argument, "-log=yes") == 0) {
      settings->request_log = TerminalExtra::always;
    } else if (std::strcmp(argument, "-log=no") == 0) {
      settings->request_log = TerminalExtra::never;
    } else if (starts_with(argument, "-option=", &value)) {
      const char* equals = std::strchr(value, '=');
      if (equals == nullptr) {
        extra->emplace_back(value, "");
      } else {
        extra->emplace_back(std::string(value, static_cast<size_t>(equals - value)), equals + 1);
      }
    }
  }
  // A certificate turns the port into a TLS port.
  if (settings->certificate_path != nullptr) {
    size_t used = std::strlen(settings->port_text);
    if (used + 1 < sizeof settings->port_text) {
      settings->port_text[used] = 's';
      settings->port_text[used + 1] = '\0';
    } else {
      outcome.too_long = "-port=";
    }
  }
  return outcome;
}

void print_help() {
  std::printf("\n%s %s\n", kTitle, kVersion);
  std::printf(kHelpText, kDocumentationAddress);
  std::printf("\n");
  std::fflush(stdout);
}

// The address that is opened (and drawn as the QR code): the server address, then the
// start URL with one "/" before it unless it begins with "/" or "\\". False when it does not fit.
bool opened_address(const LauncherSettings& settings, const char* address,
                    char target[kCommandLineSize]) {
  const char* url = settings.start_url != nullptr ? settings.start_url : "";
  const char* separator = url[0] != '\0' && url[0] != '/' && url[0] != '\\' ? "/" : "";
  int written = std::snprintf(target, kCommandLineSize, "%s%s%s", address, separator, url);
  return written >= 0 && written < kCommandLineSize;
}

ServerContext* start_launcher_server(const LauncherSettings& settings, const ExtraOptions& extra,
                                     const char** error) {
  std::vector<const char*> pairs = {"document_root",   settings.root_folder,
                                    "listening_ports", settings.port_text,
                                    "cgi_pattern",     "",
                                    "ssi_pattern",     "",
                                    "index_files",     kIndexFiles};
  if (settings.certificate_path != nullptr) {
    pairs.push_back("ssl_certificate");
    pairs.push_back(settings.certificate_path);
  }
  for (const auto& pair : extra) {
    pairs.push_back(pair.first.c_str());
    pairs.push_back(pair.second.c_str());
  }
  pairs.push_back(nullptr);
  ServerHooks hooks = {};
  hooks.file_provider = serve_builtin_stylesheet;
  if (terminal_extra_shown(settings.request_log, settings.quiet)) {
    hooks.request_done = write_request_line;
  }
  return start_server(&hooks, pairs.data(), error);
}

// Appends text at *used; false when it does not fit (the buffer then holds what did).
bool append_bounded(char* buffer, size_t size, size_t* used, const char* text) {
  int written = std::snprintf(buffer + *used, size - *used, "%s", text);
  if (written < 0 || static_cast<size_t>(written) >= size - *used) return false;
  *used += static_cast<size_t>(written);
  return true;
}

// Opens the address: the command line "COMMAND ADDRESS[/URL]" goes to the system's command
// interpreter ("start" hands the address to the default browser). A command line that would
// not fit its buffer is not run.
void open_address(const LauncherSettings& settings, const char* address) {
  char target[kCommandLineSize];
  if (!opened_address(settings, address, target)) return;
  char command_line[kCommandLineSize];
  size_t used = 0;
  bool fits = append_bounded(command_line, sizeof command_line, &used, settings.open_command) &&
              append_bounded(command_line, sizeof command_line, &used, " ");
  size_t target_start = used;
  if (!fits || !append_bounded(command_line, sizeof command_line, &used, target)) return;
  run_open_command(settings.open_command, command_line, command_line + target_start);
}

void hand_settings_to_server(ServerContext* server, const LauncherSettings& settings) {
  server->send_no_cache = settings.no_cache;
  server->no_cache_textual_only = settings.no_cache_textual_only;
  server->send_cors = settings.cors;
  set_listing_sort_order(server, kLauncherSortOrder);
}

[[noreturn]] void idle_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

void default_root_folder(LauncherSettings* settings) {
  char* folder = settings->root_folder;
  if (!executable_path(folder, sizeof settings->root_folder)) {
    // Unknown or possibly cut: fall back to the current folder.
    std::snprintf(folder, sizeof settings->root_folder, "%s", "./");
    return;
  }
  char* slash = std::strrchr(folder, '/');
  char* backslash = std::strrchr(folder, '\\');
  char* separator = slash > backslash ? slash : backslash;
  if (separator != nullptr) separator[1] = '\0';
  size_t used = std::strlen(folder);
  if (used > 4 && std::strcmp(folder + used - 3, "/./") == 0) folder[used - 2] = '\0';
}

int run_launcher(int argc, char** argv) {
  LauncherSettings settings;
  set_defaults(&settings);
  ExtraOptions extra;
  ArgumentsOutcome outcome = read_arguments(argc, argv, &settings, &extra);
  if (outcome.show_help) {
    print_help();
    release_settings(&settings);
    return 1;
  }
  if (outcome.too_long != nullptr) {
    if (!settings.quiet) {
      std::printf("ERROR: %s value is too long\n", outcome.too_long);
      std::fflush(stdout);
    }
    release_settings(&settings);
    return 1;
  }

  // -cert=auto: the server gets the file of a certificate made (or kept) for this computer.
  AutoCertificate automatic = {};
  bool automatic_certificate = settings.certificate_path != nullptr &&
                               std::strcmp(settings.certificate_path, kAutoCertificate) == 0;
  if (automatic_certificate) {
    char reason[kCacheProblemSize + 256];
    if (!prepare_auto_certificate(std::time(nullptr), &automatic, reason, sizeof reason)) {
      if (!settings.quiet) std::printf("ERROR: %s\n", reason);
      std::fflush(stdout);
      release_settings(&settings);
      return 1;
    }
    replace_owned(&settings.certificate_path, duplicate_string(automatic.path));
  }

  const char* error = nullptr;
  ServerContext* server = start_launcher_server(settings, extra, &error);
  if (server == nullptr) {
    if (!settings.quiet) {
      if (error != nullptr) {
        std::printf("ERROR: %s\n", error);
      } else {
        std::printf("ERROR: starting localhost server not possible...\n");
      }
      std::fflush(stdout);
    }
    release_settings(&settings);
    return 1;
  }
  // Handed over before the report, so that a client that has read the report is served with
  // the launcher's settings.
  hand_settings_to_server(server, settings);

  const char* scheme_suffix = settings.certificate_path != nullptr ? "s" : "";
  char address[kAddressSize];
  std::snprintf(address, sizeof address, "http%s://localhost:%d", scheme_suffix,
                server->bound_port);
  enumerate_interfaces();

  if (settings.list_interfaces) {
    for (int i = 0; i < interface_count; i++)
      std::printf("interface %d: %s\n", i, interface_list[i]);
    std::printf("\n");
    std::fflush(stdout);
    release_settings(&settings);
    return 0;
  }

  int index = settings.interface_index;
  if (index < 0 || index >= interface_count) index = 0;
  const char* network_address = interface_list[index];
  if (!settings.quiet) {
    std::printf("Running localhost server...\n\n");
    char shown[kRootFolderSize];
    console_text(settings.root_folder, shown, sizeof shown);
    std::printf("Local folder:\n  %s\n\n", shown);
  }
  if (network_address != nullptr) {
    std::snprintf(address, sizeof address, "http%s://%s:%d", scheme_suffix, network_address,
                  server->bound_port);
    if (!settings.quiet) {
      std::printf("Server address for the local network:\n  %s\n\n\n", address);
    }
  } else if (!settings.quiet) {
    std::printf("Server address for this computer:\n  %s\n\n", address);
  }
  char target[kCommandLineSize];
  if (terminal_extra_shown(settings.qr_code, settings.quiet) &&
      opened_address(settings, address, target) &&
      print_qr_code(stdout, target, is_terminal(stdout))) {
    std::printf("\n");
  }
  if (automatic_certificate && !settings.quiet) print_certificate_report(automatic);
  const char* report_end = settings.quiet ? "" : "Close this window to stop the server!\n\n\n";
  if (terminal_extra_shown(settings.request_log, settings.quiet)) {
    start_request_lines(report_end, is_terminal(stdout));
  } else {
    std::fputs(report_end, stdout);
    std::fflush(stdout);
  }

  if (settings.open_command != nullptr) open_address(settings, address);
  replace_owned(&settings.start_url, nullptr);
  idle_forever();
}
