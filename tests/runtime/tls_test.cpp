// HTTPS: loading the OpenSSL libraries at run time, pairing certificate and key files, and
// serving over TLS to real curl clients on a loopback port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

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

// Writes a fresh self-signed certificate and its private key.
void make_certificate(const std::string& certificate, const std::string& key) {
  int status = -1;
  run_command(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-days 2 -subj /CN=127.0.0.1 -keyout '" +
          key + "' -out '" + certificate + "' 2>&1",
      &status);
  ASSERT_EQ(status, 0) << "openssl could not make a certificate";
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

}  // namespace
