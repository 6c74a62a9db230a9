// Server options and start-up: the option table with its defaults, start_server (options,
// TLS, the listening port, the access list check, the accept thread and the workers), and the
// stop used by tests, which drives the tear-down the accept thread carries.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "platform/platform.h"
#include "platform/socket.h"
#include "server/access/access.h"
#include "server/http/http.h"
#include "server/runtime/runtime.h"

const OptionDefinition option_table[kOptionCount] = {
    {"cgi_pattern", "**.cgi$|**.pl$|**.php$"},
    {"cgi_environment", nullptr},
    {"put_delete_auth_file", nullptr},
    {"cgi_interpreter", nullptr},
    {"protect_uri", nullptr},
    {"authentication_domain", "vexora.local"},
    {"ssi_pattern", nullptr},
    {"throttle", nullptr},
    {"access_log_file", nullptr},
    {"enable_directory_listing", "yes"},
    {"error_log_file", nullptr},
    {"global_auth_file", nullptr},
    {"index_files", "index.html,index.htm,index.cgi,index.shtml,index.php,index.lp"},
    {"enable_keep_alive", "no"},
    {"access_control_list", nullptr},
    {"extra_mime_types", nullptr},
    {"listening_ports", "8080"},
    {"document_root", "."},
    {"ssl_certificate", nullptr},
    {"num_threads", "50"},
    {"run_as_user", nullptr},
    {"url_rewrite_patterns", nullptr},
    {"hide_files_patterns", nullptr},
    {"request_timeout_ms", "30000"},
    {"allow_port_reuse", "0"},
};

namespace {

int find_option(const char* name) {
  for (int i = 0; i < kOptionCount; ++i) {
    if (strcmp(option_table[i].name, name) == 0) return i;
  }
  return -1;
}

// Stores the options given and fills the defaults; false after reporting the failure.
bool store_options(ServerContext* server, const char** options) {
  for (const char** pair = options; pair != nullptr && pair[0] != nullptr; pair += 2) {
    int index = find_option(pair[0]);
    if (index < 0) {
      log_server_error(server, "Invalid option: %s", pair[0]);
      return false;
    }
    if (pair[1] == nullptr) {
      log_server_error(server, "%s: option value cannot be NULL", pair[0]);
      return false;
    }
    if (server->option_values[index] != nullptr) {
      log_server_error(server, "warning: %s: duplicate option", pair[0]);
      free(server->option_values[index]);
    }
    server->option_values[index] = duplicate_string(pair[1]);
  }
  for (int i = 0; i < kOptionCount; ++i) {
    if (server->option_values[i] == nullptr && option_table[i].default_value != nullptr) {
      server->option_values[i] = duplicate_string(option_table[i].default_value);
    }
  }
  return true;
}

void start_workers(ServerContext* server) {
  start_worker_pool(server);
  for (int i = 0; i < server->settings.num_threads; ++i) {
    try {
      std::thread(worker_loop, server).detach();
      std::lock_guard<std::mutex> hold(server->queue_mutex);
      server->num_workers++;
    } catch (const std::system_error& failure) {
      log_server_error(server, "Can't start worker thread: %ld",
                       static_cast<long>(failure.code().value()));
    }
  }
}

// The TLS set-up's messages, into the server's error log.
void report_to_error_log(void* server, const char* message) {
  log_server_error(static_cast<ServerContext*>(server), "%s", message);
}

}  // namespace

ServerContext* start_server(const ServerHooks* hooks, const char** options, const char** error) {
  // A client that goes away mid-response must never end the process.
  start_sockets();
  return_large_blocks_to_system();

  ServerContext* server = new (std::nothrow) ServerContext();
  if (server == nullptr) return nullptr;
  if (hooks != nullptr) server->hooks = *hooks;
  // A failure without a message of its own hands back "", not an older message of this thread.
  clear_last_error_message();

  bool started = store_options(server, options);
  if (started) {
    read_settings(server);
    const char* global_auth = option(server, Opt::global_auth_file);
    FileInfo info = {};
    Connection asker = {};  // the file-system layer asks its hook on behalf of a connection
    asker.server = server;
    if (global_auth != nullptr && !stat_path(connection_files(&asker), global_auth, &info)) {
      log_server_error(server, "Cannot open %s: %s", global_auth, strerror(info.error));
      started = false;
    }
  }
  started = started && init_tls_context(server, TlsReporter{report_to_error_log, server}) &&
            open_listening_port(server) &&
            acl_verdict(server, 0x7F000001u) != AclVerdict::malformed;
  if (!started) {
    if (error != nullptr) *error = last_error_message();
    free_server_context(server);
    return nullptr;
  }
  std::thread(stop_watcher, server).detach();
  start_workers(server);
  return server;
}

void read_settings(ServerContext* server) {
  auto is_yes = [server](Opt which, bool any_case) {
    const char* value = option(server, which);
    if (value == nullptr) return false;
    return any_case ? compare_ignore_case(value, "yes") == 0 : std::strcmp(value, "yes") == 0;
  };
  // An unset option (only a record built by hand has one) keeps the default.
  auto number = [server](Opt which, int64_t unset) {
    const char* value = option(server, which);
    return value != nullptr ? decimal_value(value) : unset;
  };
  auto clamp_int = [](int64_t value) {
    return static_cast<int>(value < INT32_MIN ? INT32_MIN : value > INT32_MAX ? INT32_MAX : value);
  };
  ServerSettings& settings = server->settings;
  settings.keep_alive_loop = is_yes(Opt::enable_keep_alive, false);
  settings.keep_alive_announced = is_yes(Opt::enable_keep_alive, true);
  settings.directory_listing = option(server, Opt::enable_directory_listing) == nullptr ||
                               is_yes(Opt::enable_directory_listing, true);
  settings.request_timeout_ms = number(Opt::request_timeout_ms, settings.request_timeout_ms);
  settings.num_threads = clamp_int(number(Opt::num_threads, settings.num_threads));
  settings.port_reuse = clamp_int(number(Opt::allow_port_reuse, settings.port_reuse));
}

void free_server_context(ServerContext* server) {
  if (server == nullptr) return;
  for (char*& value : server->option_values) {
    free(value);
    value = nullptr;
  }
  free_tls_context(server);
  // After a stop the accept thread has closed the sockets already and marked them so.
  for (int i = 0; i < server->listener_count; ++i) {
    if (socket_valid(server->listeners[i].socket)) close_socket(server->listeners[i].socket);
  }
  free(server->listeners);
  delete server;
}

void stop_server(ServerContext* server) {
  server->stop_state = 1;
  while (server->stop_state != 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  free_server_context(server);
}

void copy_listing_sort_order(ServerContext* server, char out[10]) {
  std::lock_guard<std::mutex> hold(server->sort_order_lock);
  memcpy(out, server->listing_sort_order, 10);
}

void set_listing_sort_order(ServerContext* server, const char* order) {
  std::lock_guard<std::mutex> hold(server->sort_order_lock);
  snprintf(server->listing_sort_order, sizeof server->listing_sort_order, "%.8s", order);
}
