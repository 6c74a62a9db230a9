// HTTPS: loading the OpenSSL libraries at run time, pairing certificate and key files, serving
// over TLS to real curl and openssl s_client clients on a loopback port, what the port offers
// (versions, suites, their order), the close_notify at the end, and the time a handshake may take.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "server/access/access.h"
#include "tests/support/test_support.h"

namespace {

// Sets an environment variable for one scope.
struct ScopedEnvironment {
  const char* name;
  ScopedEnvironment(const char* variable, const char* value) : name(variable) {
    setenv(name, value, 1);
  }
  ~ScopedEnvironment() { unsetenv(name); }
};

constexpr char kEcKey[] = "ec -pkeyopt ec_paramgen_curve:prime256v1";
constexpr char kRsaKey[] = "rsa:2048";

// Writes a fresh self-signed certificate and its private key of the kind given to -newkey.
void make_certificate(const std::string& certificate, const std::string& key,
                      const char* key_kind = kEcKey) {
  int status = -1;
  run_command(std::string("openssl req -x509 -newkey ") + key_kind +
                  " -nodes -days 2 -subj /CN=127.0.0.1 -keyout '" + key + "' -out '" + certificate +
                  "' 2>&1",
              &status);
  ASSERT_EQ(status, 0) << "openssl could not make a certificate";
}

// openssl s_client with `options`, fed the output of the shell command `input`; its standard
// output and error together. The machine's OpenSSL configuration is left out, so the client
// offers what the options say, old versions and weak suites included.
std::string s_client(int port, const std::string& options, const std::string& input,
                     int* status = nullptr) {
  return run_command("(" + input +
                         ") 2>/dev/null | OPENSSL_CONF=/dev/null timeout 20 openssl s_client " +
                         "-connect 127.0.0.1:" + std::to_string(port) + " " + options + " 2>&1",
                     status);
}

std::string request_command(const std::string& target) {
  return "printf 'GET " + target + " HTTP/1.0\\r\\n\\r\\n'";
}

// curl over TLS, accepting the self-signed certificate; `options` come before the address.
std::string curl(int port, const std::string& options, const std::string& target,
                 int* status = nullptr) {
  return run_command("curl -s -k --noproxy '*' --max-time 30 " + options +
                         " https://127.0.0.1:" + std::to_string(port) + target + " 2>&1",
                     status);
}

// A served folder with one small file, and a certificate in server.pem + server-key.pem.
struct TlsFixture : ::testing::Test {
  TempDir dir;
  std::string root = dir.mkdir("root");
  std::string certificate = dir.path + "/server.pem";
  std::string key = dir.path + "/server-key.pem";

  void SetUp() override {
    dir.write("root/hello.txt", "hello");
    make_certificate(certificate, key);
  }

  OptionList tls_options(const std::string& certificate_value) const {
    return {{"listening_ports", "127.0.0.1:0s"},
            {"ssl_certificate", certificate_value},
            {"document_root", root}};
  }
};

// The library tables are filled once per process, so these failures run before any successful
// load in this file.
TEST_F(TlsFixture, LibraryThatCannotBeBoundFailsStartUp) {
  struct Case {
    const char* variable;
    const char* file;
    const char* message;
  } cases[] = {
      {"VEXORA_LIBSSL", "no-such-lib.so", "cannot load no-such-lib.so"},
      {"VEXORA_LIBSSL", "libcrypto.so.3", "libcrypto.so.3: cannot find SSL_free"},
      // The locking names missing from newer libraries count as present; the error
      // functions do not.
      {"VEXORA_LIBCRYPTO", "libc.so.6", "libc.so.6: cannot find ERR_get_error"},
  };
  for (const Case& c : cases) {
    ScopedEnvironment library(c.variable, c.file);
    TestServer server(tls_options(certificate));
    EXPECT_EQ(server.context, nullptr) << c.file;
    EXPECT_EQ(server.error, c.message);
  }
}

TEST_F(TlsFixture, CertificateOptionPairsWithItsKeyFile) {
  std::string both = read_file(certificate) + read_file(key);
  dir.write("single.pem", both);
  dir.write("bundle.crt", both);
  dir.write("lonely.pem", read_file(certificate));
  struct Case {
    const char* value;
    bool starts;
  } cases[] = {
      {"server.pem", true},      // key from server-key.pem
      {"server-key.pem", true},  // certificate from server.pem
      {"single.pem", true},      // one file holds both
      {"bundle.crt", true},      // no ".pem" to derive from: one file holds both
      {"lonely.pem", false},     // no lonely-key.pem, and no key inside
      {"missing.pem", false},
  };
  for (const Case& c : cases) {
    std::string value = dir.path + "/" + c.value;
    TestServer server(tls_options(value));
    if (!c.starts) {
      EXPECT_EQ(server.context, nullptr) << c.value;
      EXPECT_EQ(server.error.rfind("cannot open " + value + ": ", 0), 0u) << server.error;
      continue;
    }
    ASSERT_NE(server.context, nullptr) << c.value << ": " << server.error;
    EXPECT_EQ(curl(server.port, "", "/hello.txt"), "hello") << c.value;
  }
}

int tls_setup_calls = 0;
int configured_by_hook(void* tls_context, void*) {
  if (tls_context != nullptr) tls_setup_calls++;
  return 1;
}
int left_to_server(void* tls_context, void*) {
  if (tls_context != nullptr) tls_setup_calls++;
  return 0;
}

TEST_F(TlsFixture, SetupHookThatConfiguresTheContextSkipsTheFiles) {
  struct Case {
    int (*hook)(void*, void*);
    bool starts;
  } cases[] = {{configured_by_hook, true}, {left_to_server, false}};
  for (const Case& c : cases) {
    tls_setup_calls = 0;
    ServerHooks hooks = {};
    hooks.tls_setup = c.hook;
    TestServer server(tls_options(dir.path + "/missing.pem"), &hooks);
    EXPECT_EQ(server.context != nullptr, c.starts) << server.error;
    EXPECT_EQ(tls_setup_calls, 1);
  }
}

TEST_F(TlsFixture, ServesGetAndHead) {
  TestServer server(tls_options(certificate));
  ASSERT_NE(server.context, nullptr) << server.error;

  EXPECT_EQ(curl(server.port, "", "/hello.txt"), "hello");

  HttpResponse head = parse_response(curl(server.port, "-I", "/hello.txt"));
  EXPECT_EQ(head.status, 200) << head.head;
  EXPECT_EQ(head.header("Content-Length"), "5");
  EXPECT_EQ(head.body, "");
}

TEST_F(TlsFixture, ServesSeveralClientsAtOnce) {
  std::string content;
  for (int i = 0; content.size() < 300000; i++) content += "line " + std::to_string(i) + "\n";
  std::string original = dir.write("root/large.txt", content);
  TestServer server(tls_options(certificate));
  ASSERT_NE(server.context, nullptr) << server.error;

  // Eight clients in parallel; each compares its copy with the original.
  std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/large.txt";
  std::string script = "cd '" + dir.path + "' && for i in 1 2 3 4 5 6 7 8; do " +
                       "(curl -s -k --noproxy '*' --max-time 30 -o copy$i " + url +
                       " && cmp -s copy$i '" + original + "' && echo same) & done; wait";
  std::string output = run_command(script);
  EXPECT_EQ(output, "same\nsame\nsame\nsame\nsame\nsame\nsame\nsame\n");
}

TEST_F(TlsFixture, StoresUploadWithDigestCredentials) {
  char ha1[33];
  md5_hex(ha1, "uploader", ":", "vexora-test", ":", "secret", nullptr);
  std::string passwords = dir.write("passwords", std::string("uploader:vexora-test:") + ha1 + "\n");
  std::string body;
  for (int i = 0; i < 2000; i++) body += "upload " + std::to_string(i) + "\n";
  std::string upload = dir.write("upload.txt", body);
  OptionList options = tls_options(certificate);
  options.push_back({"put_delete_auth_file", passwords});
  options.push_back({"authentication_domain", "vexora-test"});
  TestServer server(options);
  ASSERT_NE(server.context, nullptr) << server.error;

  std::string status = curl(
      server.port, "--digest -u uploader:secret -o /dev/null -w '%{http_code}' -T '" + upload + "'",
      "/stored.txt");
  EXPECT_EQ(status, "201");
  EXPECT_EQ(dir.read("root/stored.txt"), body);
}

TEST_F(TlsFixture, PlainHttpOnTlsPortIsClosedWithoutAnswer) {
  std::string access_log = dir.path + "/access.log";
  {
    OptionList options = tls_options(certificate);
    options.push_back({"access_log_file", access_log});
    TestServer server(options);
    ASSERT_NE(server.context, nullptr) << server.error;

    EXPECT_EQ(http_exchange(server.port, "GET /hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "");
    EXPECT_EQ(curl(server.port, "", "/hello.txt"), "hello");
  }
  // Only the TLS request reached the request loop.
  std::string log = read_file(access_log);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(TlsFixture, StoppingOneServerLeavesAnotherServing) {
  auto first = std::make_unique<TestServer>(tls_options(certificate));
  TestServer second(tls_options(certificate));
  ASSERT_NE(first->context, nullptr) << first->error;
  ASSERT_NE(second.context, nullptr) << second.error;
  EXPECT_EQ(curl(first->port, "", "/hello.txt"), "hello");
  first.reset();
  EXPECT_EQ(curl(second.port, "", "/hello.txt"), "hello");
}

// Every answer ends with close_notify: a client that reads to the end of the connection can tell
// a complete answer from a cut one (OpenSSL reports "unexpected eof" without it).
TEST_F(TlsFixture, AnswersEndWithCloseNotify) {
  std::string large;
  for (int i = 0; large.size() < 400000; i++) large += "row " + std::to_string(i) + "\n";
  dir.write("root/large.txt", large);
  TestServer server(tls_options(certificate));
  ASSERT_NE(server.context, nullptr) << server.error;
  struct Case {
    const char* version;
    const char* target;
    const char* ending;
  } cases[] = {
      {"-tls1_3", "/hello.txt", "hello"},
      {"-tls1_2", "/hello.txt", "hello"},
      {"-tls1_3", "/large.txt", "row 38000\n"},
      {"-tls1_3", "/missing.txt", "File not found"},
  };
  for (const Case& c : cases) {
    int status = -1;
    std::string output = s_client(server.port, std::string(c.version) + " -quiet -ign_eof",
                                  request_command(c.target), &status);
    EXPECT_EQ(status, 0) << c.version << " " << c.target << ": " << output;
    EXPECT_EQ(output.find("unexpected eof"), std::string::npos) << output;
    EXPECT_NE(output.find(c.ending), std::string::npos) << c.version << " " << c.target;
  }
}

// What the port offers: TLS 1.2 and 1.3 only; in TLS 1.2 only ECDHE key exchange with AES-GCM or
// ChaCha20-Poly1305, chosen in the server's order, whatever order the client lists them in.
TEST_F(TlsFixture, OffersModernVersionsAndSuitesInItsOwnOrder) {
  std::string rsa_certificate = dir.path + "/rsa.pem";
  make_certificate(rsa_certificate, dir.path + "/rsa-key.pem", kRsaKey);
  TestServer ec_server(tls_options(certificate));
  TestServer rsa_server(tls_options(rsa_certificate));
  ASSERT_NE(ec_server.context, nullptr) << ec_server.error;
  ASSERT_NE(rsa_server.context, nullptr) << rsa_server.error;
  struct Case {
    const TestServer& server;
    const char* options;
    const char* chosen;  // "(NONE)": the handshake is refused
  } cases[] = {
      {ec_server, "-tls1_3", "TLS_AES_256_GCM_SHA384"},
      {ec_server, "-tls1_2", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {ec_server, "-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256",
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {ec_server, "-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {rsa_server, "-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384",
       "ECDHE-RSA-AES256-GCM-SHA384"},
      {ec_server, "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA", "(NONE)"},     // CBC
      {ec_server, "-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA384", "(NONE)"},  // CBC
      {rsa_server, "-tls1_2 -cipher ECDHE-RSA-AES128-SHA", "(NONE)"},      // CBC
      {rsa_server, "-tls1_2 -cipher AES128-GCM-SHA256", "(NONE)"},         // no forward secrecy
      {rsa_server, "-tls1_2 -cipher AES256-SHA", "(NONE)"},
      {ec_server, "-tls1_1 -cipher DEFAULT@SECLEVEL=0", "(NONE)"},
      {ec_server, "-tls1 -cipher DEFAULT@SECLEVEL=0", "(NONE)"},
  };
  std::regex chosen("Cipher is (\\S+)");
  for (const Case& c : cases) {
    std::string output = s_client(c.server.port, c.options, "true");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(output, match, chosen)) << c.options << ": " << output;
    EXPECT_EQ(match[1].str(), c.chosen) << c.options;
  }
}

using Clock = std::chrono::steady_clock;

int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// A client that sends its ClientHello one byte at a time keeps the handshake going without ever
// letting a single receive time out; the handshake as a whole still ends at the request time-out.
TEST_F(TlsFixture, TrickledHandshakeEndsAtTheRequestTimeout) {
  OptionList options = tls_options(certificate);
  options.push_back({"request_timeout_ms", "2000"});
  TestServer server(options);
  ASSERT_NE(server.context, nullptr) << server.error;
  // A TLS record header announcing a 200-byte ClientHello, then the start of that message.
  std::string hello = {
      0x16, 0x03, 0x01, 0x00, static_cast<char>(0xc8), 0x01, 0x00, 0x00, static_cast<char>(0xc4),
      0x03, 0x03};
  hello += std::string(25, 'r');  // the client random

  int s = connect_loopback(server.port);
  ASSERT_GE(s, 0);
  Clock::time_point start = Clock::now();
  int64_t closed_after = -1;
  for (size_t i = 0; i < hello.size() && closed_after < 0; ++i) {
    send(s, &hello[i], 1, MSG_NOSIGNAL);
    pollfd entry = {s, POLLIN, 0};
    char scratch[256];
    if (poll(&entry, 1, 400) > 0 && recv(s, scratch, sizeof scratch, 0) <= 0) {
      closed_after = elapsed_ms(start);
    }
  }
  close(s);
  EXPECT_GT(closed_after, 0) << "still open after the whole ClientHello trickled in";
  EXPECT_LE(closed_after, 3000);
}

// Relays one connection to the server, holding the client's ClientHello back (all but its first
// byte) for a while, so the handshake ends late in the request time-out that began when the
// server took the connection.
class LateHelloRelay {
 public:
  int port = 0;

  LateHelloRelay(int server_port, int hold_ms) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port = ntohs(address.sin_port);
    thread_ = std::thread([this, server_port, hold_ms] { relay(server_port, hold_ms); });
  }
  ~LateHelloRelay() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }

 private:
  int listener_ = -1;
  std::thread thread_;

  void relay(int server_port, int hold_ms) {
    pollfd waiting = {listener_, POLLIN, 0};
    if (poll(&waiting, 1, 10000) <= 0) return;
    int client = accept(listener_, nullptr, nullptr);
    int server = connect_loopback(server_port);
    Clock::time_point release = Clock::now() + std::chrono::milliseconds(hold_ms);
    bool held = true;
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    Clock::time_point give_up = Clock::now() + std::chrono::seconds(15);
    while (client >= 0 && server >= 0 && Clock::now() < give_up) {
      if (poll(ends, 2, 100) <= 0) continue;
      bool closed = false;
      for (int from = 0; from < 2 && !closed; ++from) {
        if (ends[from].revents == 0) continue;
        char chunk[16384];
        ssize_t n = recv(ends[from].fd, chunk, sizeof chunk, 0);
        ssize_t sent = 0;
        if (from == 0 && held && n > 1) {
          // The first byte goes at once: the server takes the connection when bytes arrive.
          sent = 1;
          closed = !send_all(server, std::string(chunk, 1));
          std::this_thread::sleep_until(release);
          held = false;
        }
        closed =
            closed || n <= 0 ||
            !send_all(ends[1 - from].fd, std::string(chunk + sent, static_cast<size_t>(n - sent)));
      }
      if (closed) break;
    }
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

// The handshake and the first request head share one request time-out: a head that comes in
// time after a handshake that ended late is answered, one that comes after the time-out is not,
// even though a full time-out has not passed since the handshake.
TEST_F(TlsFixture, HandshakeAndFirstHeadShareTheRequestTimeout) {
  OptionList options = tls_options(certificate);
  options.push_back({"request_timeout_ms", "3000"});
  TestServer server(options);
  ASSERT_NE(server.context, nullptr) << server.error;
  struct Case {
    int head_after_ms;  // from the connection; the handshake ends after 1500 ms
    bool answered;
  } cases[] = {{2200, true}, {3900, false}};
  for (const Case& c : cases) {
    LateHelloRelay relay(server.port, 1500);
    ASSERT_GT(relay.port, 0);
    std::string output = s_client(
        relay.port, "-quiet -ign_eof",
        "sleep " + std::to_string(c.head_after_ms / 1000.0) + "; " + request_command("/hello.txt"));
    EXPECT_EQ(output.find("hello") != std::string::npos, c.answered)
        << "head after " << c.head_after_ms << " ms: " << output;
  }
}

}  // namespace
