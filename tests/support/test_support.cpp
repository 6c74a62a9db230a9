// Shared test fixtures (see test_support.h).
#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/access/access.h"
#include "server/http/http.h"
#include "server/runtime/runtime.h"

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "vexora-test-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) != nullptr) path = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path.empty()) fs::remove_all(path, ignored);
}

std::string TempDir::write(const std::string& relative, const std::string& content) const {
  fs::path full = fs::path(path) / relative;
  fs::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return full.string();
}

std::string TempDir::mkdir(const std::string& relative) const {
  fs::path full = fs::path(path) / relative;
  fs::create_directories(full);
  return full.string();
}

std::string TempDir::read(const std::string& relative) const {
  return read_file((fs::path(path) / relative).string());
}

bool TempDir::exists(const std::string& relative) const {
  return fs::exists(fs::path(path) / relative);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ServerContext* start_test_server(const OptionList& options, const ServerHooks* hooks,
                                 std::string* error) {
  // Loopback, a few workers and a short time-out unless the test names these options itself;
  // the test's own pairs follow in their order, duplicates included.
  const OptionList defaults = {
      {"listening_ports", "127.0.0.1:0"}, {"num_threads", "4"}, {"request_timeout_ms", "5000"}};
  OptionList all;
  for (const auto& fallback : defaults) {
    bool named = false;
    for (const auto& pair : options) named = named || pair.first == fallback.first;
    if (!named) all.push_back(fallback);
  }
  all.insert(all.end(), options.begin(), options.end());
  std::vector<const char*> pairs;
  for (const auto& pair : all) {
    pairs.push_back(pair.first.c_str());
    pairs.push_back(pair.second.c_str());
  }
  pairs.push_back(nullptr);
  ServerHooks no_hooks = {};
  const char* message = nullptr;
  ServerContext* server = start_server(hooks ? hooks : &no_hooks, pairs.data(), &message);
  if (server == nullptr && error != nullptr) *error = message ? message : "";
  return server;
}

void stop_test_server(ServerContext* server) {
  if (server != nullptr) stop_server(server);
}

TestServer::TestServer(const OptionList& options, const ServerHooks* hooks) {
  context = start_test_server(options, hooks, &error);
  if (context != nullptr) {
    use_test_nonce_key(context);
    port = context->bound_port;
  }
}

namespace {
const char kTestNonceKey[] = "00112233445566778899aabbccddeeff";
}  // namespace

void use_test_nonce_key(ServerContext* server) {
  // Set inside the once-call, so that workers that make or check nonces see it.
  std::call_once(server->nonce_key_once, [server] {
    std::snprintf(server->nonce_key, sizeof server->nonce_key, "%s", kTestNonceKey);
  });
}

std::string test_nonce(int64_t age_seconds) {
  static ServerContext keyed;
  use_test_nonce_key(&keyed);
  char nonce[kNonceSize];
  make_nonce(&keyed, static_cast<int64_t>(std::time(nullptr)) - age_seconds, nonce);
  return nonce;
}

TestServer::~TestServer() {
  stop();
}

void TestServer::stop() {
  stop_test_server(context);
  context = nullptr;
}

int connect_loopback(int port) {
  return connect_loopback_from(nullptr, port);
}

int connect_loopback_from(const char* source, int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  timeval timeout = {10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (source != nullptr) {
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
        bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(s);
      return -1;
    }
  }
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool send_all(int socket, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Waits for data; false on time-out.
static bool wait_readable(int socket, int timeout_ms) {
  pollfd entry = {socket, POLLIN, 0};
  return poll(&entry, 1, timeout_ms) > 0;
}

std::string read_until_close(int socket, int timeout_ms) {
  std::string result;
  char chunk[65536];
  while (wait_readable(socket, timeout_ms)) {
    ssize_t n = recv(socket, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    result.append(chunk, static_cast<size_t>(n));
  }
  return result;
}

std::string read_one_response(int socket, int timeout_ms) {
  std::string result;
  char chunk[65536];
  size_t head_end = std::string::npos;
  long long wanted = -1;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = result.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        HttpResponse head = parse_response(result.substr(0, head_end + 4));
        std::string length = head.header("Content-Length");
        if (!length.empty())
          wanted = static_cast<long long>(head_end + 4) + std::atoll(length.c_str());
      }
    }
    if (wanted >= 0 && static_cast<long long>(result.size()) >= wanted) {
      return result.substr(0, static_cast<size_t>(wanted));
    }
    if (!wait_readable(socket, timeout_ms)) break;
    ssize_t n = recv(socket, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    result.append(chunk, static_cast<size_t>(n));
  }
  return result;
}

std::string http_exchange(int port, const std::string& request, int timeout_ms) {
  int s = connect_loopback(port);
  if (s < 0) return "";
  send_all(s, request);
  std::string answer = read_until_close(s, timeout_ms);
  close(s);
  return answer;
}

static std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string HttpResponse::header(const std::string& name) const {
  for (const auto& field : headers) {
    if (lower(field.first) == lower(name)) return field.second;
  }
  return "";
}

bool HttpResponse::has_header(const std::string& name) const {
  for (const auto& field : headers) {
    if (lower(field.first) == lower(name)) return true;
  }
  return false;
}

HttpResponse parse_response(const std::string& raw) {
  HttpResponse response;
  size_t head_end = raw.find("\r\n\r\n");
  response.head = raw.substr(0, head_end);
  response.body = head_end == std::string::npos ? "" : raw.substr(head_end + 4);
  std::istringstream lines(response.head);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      response.status_line = line;
      if (line.size() > 12) response.status = std::atoi(line.c_str() + 9);
      first = false;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t value = line.find_first_not_of(' ', colon + 1);
    response.headers.emplace_back(line.substr(0, colon),
                                  value == std::string::npos ? "" : line.substr(value));
  }
  return response;
}

HttpResponse http_get(int port, const std::string& target, const std::string& extra_headers) {
  return parse_response(http_exchange(
      port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n"));
}

std::string run_command(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status) *status = -1;
    return output;
  }
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  int result = pclose(pipe);
  if (status) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return output;
}

PairedConnection::PairedConnection() {
  int ends[2] = {-1, -1};
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
  // The server's defaults, as start-up fills them in.
  for (int i = 0; i < kOptionCount; ++i) {
    if (option_table[i].default_value != nullptr)
      set_option(static_cast<Opt>(i), option_table[i].default_value);
  }
  connection.server = &server;
  connection.socket.socket = ends[0];
  connection.buffer = buffer_;
  connection.buffer_size = kRequestBufferSize;
  connection.request.client_ip = 0x7F000001;
  peer_ = ends[1];
  // Everything the handler writes is collected at once, so no write of it ever blocks.
  reader_ = std::thread([this] {
    char block[8192];
    for (ssize_t n; (n = recv(peer_, block, sizeof block, 0)) > 0;) {
      written_.append(block, static_cast<size_t>(n));
    }
  });
}

PairedConnection::~PairedConnection() {
  answer();
  if (peer_ >= 0) close(peer_);
  std::free(connection.request.auth_user);
}

void PairedConnection::set_option(Opt which, const std::string& value) {
  options_[static_cast<int>(which)] = value;
  server.option_values[static_cast<int>(which)] = options_[static_cast<int>(which)].data();
  read_settings(&server);
}

bool PairedConnection::receive(const std::string& request) {
  send_all(peer_, request);
  char message[kMessageSize];
  return read_next_request(&connection, message);
}

std::string PairedConnection::answer() {
  if (connection.socket.socket >= 0) {
    close(connection.socket.socket);
    connection.socket.socket = -1;
  }
  if (reader_.joinable()) reader_.join();
  return written_;
}
