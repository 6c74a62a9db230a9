// The whole request loop: the input is what a client sends on one connection, and it goes
// through serve_connection (reading, parsing, keep-alive, dispatch, every handler, both logs)
// of a running server, exactly as a worker runs it, followed by the worker's graceful close.
//
// The server serves a small temporary folder with keep-alive on, a folder protected by a
// ".htpasswd", PUT and DELETE allowed through a password file, a rewrite pattern, a hidden-file
// pattern, a file answered from memory by the file_provider hook, and both log files. Per
// input a socket pair stands in for the accepted socket: the fuzzer's thread serves one end
// while a pump thread writes the input into the other (then shuts it for writing) and reads
// every answer. After each input: nothing has appeared beside the served folder, and no answer
// carried the protected file, the file outside the folder or a password line, unless the input
// itself held those bytes or had legitimately removed the protection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "fuzz/fuzz_common.h"
#include "server/access/access.h"
#include "server/dispatch/dispatch.h"
#include "server/http/http.h"
#include "server/runtime/runtime.h"

namespace fs = std::filesystem;

namespace {

constexpr int kResetEvery = 1000;  // inputs between two resets of the served folder
constexpr int kTimeoutMs = 200;
constexpr size_t kAnswerLimit = 1 << 22;

const char kRealm[] = "fuzz.realm";
const char kSecret[] = "PROTECTED-7f3a9c";
const char kOutside[] = "OUTSIDE-2b8e41";
// The protected folder's only line names another realm, so no request can pass it (a
// response the fuzzer learnt by comparison would otherwise look like a bypass). The write
// password is "secret" for the user writer; the corpus holds requests signed with it.
const char kReaderLine[] = "reader:elsewhere:296e06d4693bc127ef355e7a202ba23d\n";
const char kWriterLine[] = "writer:fuzz.realm:1ea719fd99f323441ff4224ea74d274a\n";
const char kHookedCss[] = "body { color: #123456 }\n";

std::string base;  // holds site/, logs/, the write password file and a file outside the site
std::string site;
ServerContext* server = nullptr;

void write_file(const std::string& path, const std::string& content) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  std::fwrite(content.data(), 1, content.size(), file);
  std::fclose(file);
}

void lay_out_site() {
  std::error_code ignored;
  fs::remove_all(site, ignored);
  fs::create_directories(site + "/dir/sub", ignored);
  fs::create_directories(site + "/protected", ignored);
  fs::create_directories(site + "/empty", ignored);
  fs::create_directories(site + "/d\xc3\xa9j\xc3\xa0", ignored);
  write_file(site + "/index.html", "<html><body>index</body></html>\n");
  std::string numbers;
  for (int i = 0; i < 400; ++i) numbers += std::to_string(i) + "\n";
  write_file(site + "/a.txt", numbers);
  write_file(site + "/dir/b.js", "var b = 1;\n");
  write_file(site + "/dir/sub/c.xml", "<c/>\n");
  write_file(site + "/dir/page.tmp", "hidden by pattern\n");
  write_file(site + "/d\xc3\xa9j\xc3\xa0/x y.txt", "unicode folder\n");
  write_file(site + "/protected/.htpasswd", kReaderLine);
  write_file(site + "/protected/secret.txt", std::string(kSecret) + "\n");
  write_file(site + "/run.cgi", "not a script\n");
  // The logs start anew with the folder.
  write_file(base + "/logs/access.log", "");
  write_file(base + "/logs/error.log", "");
}

// The password file of the protected folder, as identity (a PUT replaces it by a rename, a
// DELETE removes it).
std::string protection_identity() {
  struct stat attributes;
  if (stat((site + "/protected/.htpasswd").c_str(), &attributes) != 0) return "";
  return std::to_string(attributes.st_ino) + "." + std::to_string(attributes.st_mtim.tv_sec) + "." +
         std::to_string(attributes.st_mtim.tv_nsec) + "." + std::to_string(attributes.st_size);
}
std::string original_protection;

const char* provide_file(const Connection* connection, const char* path, int* length) {
  size_t size = std::strlen(path);
  static const char kName[] = "/hooked.css";
  if (size < sizeof kName - 1 || std::strcmp(path + size - (sizeof kName - 1), kName) != 0) {
    return nullptr;
  }
  *length = static_cast<int>(sizeof kHookedCss - 1);
  return kHookedCss;
}

void start() {
  char pattern[] = "/tmp/vx-fuzz-loop-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) std::abort();
  base = made;
  site = base + "/site";
  fs::create_directories(base + "/logs");
  write_file(base + "/outside.txt", std::string(kOutside) + "\n");
  write_file(base + "/put.htpasswd", kWriterLine);
  lay_out_site();
  original_protection = protection_identity();
  // The server keeps running until the process ends; its folder goes then.
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  });

  std::string rewrite = "/alias=" + site + "/dir";
  std::string access_log = base + "/logs/access.log";
  std::string error_log = base + "/logs/error.log";
  std::string put_file = base + "/put.htpasswd";
  const char* options[] = {"document_root",
                           site.c_str(),
                           "listening_ports",
                           "127.0.0.1:0",
                           "num_threads",
                           "1",
                           "enable_keep_alive",
                           "yes",
                           "request_timeout_ms",
                           "200",
                           "put_delete_auth_file",
                           put_file.c_str(),
                           "access_log_file",
                           access_log.c_str(),
                           "error_log_file",
                           error_log.c_str(),
                           "authentication_domain",
                           kRealm,
                           "enable_directory_listing",
                           "yes",
                           "index_files",
                           "index.html,index.htm",
                           "hide_files_patterns",
                           "**.tmp$",
                           "cgi_pattern",
                           "**.cgi$",
                           "url_rewrite_patterns",
                           rewrite.c_str(),
                           nullptr};
  ServerHooks hooks = {};
  hooks.file_provider = provide_file;
  const char* error = nullptr;
  server = start_server(&hooks, options, &error);
  if (server == nullptr) {
    std::fprintf(stderr, "start_server: %s\n", error ? error : "?");
    std::abort();
  }
}

// Writes the input into the client end, shuts it for writing once all is written, and reads
// until the server's end is closed.
void pump(int socket, const uint8_t* data, size_t size, std::string* answer) {
  fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
  size_t written = 0;
  bool shut = false;
  if (size == 0) {
    shutdown(socket, SHUT_WR);
    shut = true;
  }
  char chunk[65536];
  for (;;) {
    pollfd entry = {socket, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    if (poll(&entry, 1, 10000) <= 0) break;  // the server side always ends well before this
    if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(socket, chunk, sizeof chunk, 0);
      if (n == 0) break;
      if (n > 0 && answer->size() < kAnswerLimit) answer->append(chunk, static_cast<size_t>(n));
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    }
    if (!shut && (entry.revents & POLLOUT)) {
      ssize_t n = send(socket, data + written, size - written, MSG_NOSIGNAL);
      if (n > 0) written += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == size) {
        shutdown(socket, SHUT_WR);
        shut = true;
      }
    }
  }
}

// Requests in the corpus sign themselves, since no mutation could compute a digest: in each
// line holding "@response@", "@nonce@" becomes a nonce this server made just now and
// "@response@" the response that the write password gives for the line's Digest parameters
// and the method of the nearest request line above it.
std::string sign_requests(std::string input) {
  static const char kNonceMark[] = "@nonce@";
  static const char kResponseMark[] = "@response@";
  static const char kWriterHa1[] = "1ea719fd99f323441ff4224ea74d274a";
  char nonce[kNonceSize];
  make_nonce(server, static_cast<int64_t>(time(nullptr)), nonce);
  for (size_t at = input.find(kNonceMark); at != std::string::npos;
       at = input.find(kNonceMark, at)) {
    input.replace(at, sizeof kNonceMark - 1, nonce);
  }
  for (size_t at = input.find(kResponseMark); at != std::string::npos;
       at = input.find(kResponseMark, at + 1)) {
    size_t line_start = input.rfind('\n', at);
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    size_t line_end = input.find_first_of("\r\n", at);
    std::string line = input.substr(
        line_start, line_end == std::string::npos ? std::string::npos : line_end - line_start);
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(line.find_first_not_of(' ', colon + 1) == std::string::npos
                                        ? line.size()
                                        : line.find_first_not_of(' ', colon + 1));
    // The method: the first word of the closest line above that starts with a known one.
    std::string method;
    for (size_t end = line_start; end > 0 && method.empty();) {
      size_t previous_end = end - 1;  // the line feed that ends the line above
      size_t start = previous_end == 0 ? std::string::npos : input.rfind('\n', previous_end - 1);
      start = start == std::string::npos ? 0 : start + 1;
      std::string text = input.substr(start, previous_end - start);
      std::string word = text.substr(0, text.find(' '));
      if (is_known_method(word.c_str())) method = word;
      end = start;
    }
    Connection parsing = {};
    parsing.server = server;
    parsing.request.headers[0].name = const_cast<char*>("Authorization");
    parsing.request.headers[0].value = value.data();
    parsing.request.header_count = 1;
    char buffer[kAuthBufferSize];
    AuthHeader header;
    int found = read_digest_params(&parsing, buffer, &header);
    std::free(parsing.request.auth_user);
    if (!found || method.empty() || !header.uri || !header.nonce || !header.nc || !header.cnonce ||
        !header.qop) {
      continue;
    }
    char ha2[33], response[33];
    md5_hex(ha2, method.c_str(), ":", header.uri, nullptr);
    md5_hex(response, kWriterHa1, ":", header.nonce, ":", header.nc, ":", header.cnonce, ":",
            header.qop, ":", ha2, nullptr);
    input.replace(at, sizeof kResponseMark - 1, response);
  }
  return input;
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int inputs = 0;
  if (server == nullptr) start();
  if (++inputs % kResetEvery == 0) lay_out_site();
  if (protection_identity() != original_protection) {
    lay_out_site();
    original_protection = protection_identity();
  }

  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return 0;
  timeval timeout = {0, kTimeoutMs * 1000};
  setsockopt(ends[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(ends[0], SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  // The connection record as a worker sets it up for an accepted socket.
  auto connection = std::make_unique<Connection>();
  auto buffer = std::make_unique<char[]>(kRequestBufferSize);
  connection->server = server;
  connection->buffer = buffer.get();
  connection->buffer_size = kRequestBufferSize;
  connection->request.context_data = server->caller_data;
  connection->socket.socket = ends[0];
  connection->socket.remote_address.sin_family = AF_INET;
  connection->socket.remote_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connection->socket.remote_address.sin_port = htons(40000);
  connection->socket.local_address.sin_family = AF_INET;
  connection->socket.local_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connection->socket.local_address.sin_port = htons(static_cast<uint16_t>(server->bound_port));
  connection->started_at = static_cast<int64_t>(time(nullptr));
  connection->first_head_deadline_ms = monotonic_ms() + kTimeoutMs;
  connection->request.client_port = 40000;
  connection->request.client_ip = INADDR_LOOPBACK;

  std::string input = sign_requests(std::string(reinterpret_cast<const char*>(data), size));
  std::string answer;
  std::thread client(pump, ends[1], reinterpret_cast<const uint8_t*>(input.data()), input.size(),
                     &answer);
  serve_connection(connection.get());
  connection->close_requested = 1;
  if (connection->socket.socket >= 0) {
    close_channel(Channel{connection->socket.socket, nullptr}, false,
                  client_may_still_send(connection.get()), server->stop_state);
    connection->socket.socket = -1;
  }
  client.join();
  close(ends[1]);

  // Nothing appears beside the served folder.
  static const std::set<std::string> kBeside = {"site", "logs", "outside.txt", "put.htpasswd"};
  for (const auto& entry : fs::directory_iterator(base)) {
    FUZZ_CHECK(kBeside.count(entry.path().filename().string()) == 1);
  }
  // Neither the file outside the folder nor a password line is ever sent; the protected file
  // only when the input removed or replaced its protection.
  if (!contains(input, kOutside)) FUZZ_CHECK(!contains(answer, kOutside));
  if (!contains(input, "296e06d4693bc127")) FUZZ_CHECK(!contains(answer, "296e06d4693bc127"));
  if (!contains(input, "1ea719fd99f32344")) FUZZ_CHECK(!contains(answer, "1ea719fd99f32344"));
  if (!contains(input, kSecret) && protection_identity() == original_protection) {
    FUZZ_CHECK(!contains(answer, kSecret));
  }
  return 0;
}
