// What an outsider would try, against one server at a time: malformed heads, slow clients,
// connection storms, clients that vanish, pipelining floods, broken uploads and garbage on a
// TLS port. After each round the server must still answer, and no file may have changed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/access/access.h"
#include "tests/support/test_support.h"

namespace {

const char kRealm[] = "hostile.test";

struct HostileServer : ::testing::Test {
  TempDir dir;
  std::string root;
  std::string content = std::string(100000, 'k');
  std::unique_ptr<TestServer> server;

  void start(OptionList extra = {}) {
    root = dir.mkdir("www");
    dir.write("www/keep.bin", content);
    dir.write("www/locked/.htpasswd", "u:" + std::string(kRealm) + ":0123\n");
    dir.write("www/locked/in.txt", "locked");
    char ha1[33];
    md5_hex(ha1, "u:", kRealm, ":p", nullptr);
    std::string passwords = dir.write("passwords", std::string("u:") + kRealm + ":" + ha1 + "\n");
    OptionList options = {{"document_root", root},
                          {"enable_keep_alive", "yes"},
                          {"num_threads", "4"},
                          {"request_timeout_ms", "600"},
                          {"authentication_domain", kRealm},
                          {"put_delete_auth_file", passwords},
                          {"access_log_file", dir.path + "/access.log"},
                          {"error_log_file", dir.path + "/error.log"}};
    options.insert(options.end(), extra.begin(), extra.end());
    server = std::make_unique<TestServer>(options);
    ASSERT_NE(server->context, nullptr) << server->error;
  }

  // The server answers a normal request and the file is whole.
  void expect_alive(const std::string& after) {
    HttpResponse response = http_get(server->port, "/keep.bin");
    EXPECT_EQ(response.status, 200) << "after " << after;
    EXPECT_EQ(response.body, content) << "after " << after;
    EXPECT_EQ(dir.read("www/keep.bin"), content) << "after " << after;
  }

  // Sends bytes and stops sending; the answer, whatever it is, is read to the close.
  std::string send_and_close(const std::string& bytes) {
    int s = connect_loopback(server->port);
    if (s < 0) return "";
    send_all(s, bytes);
    shutdown(s, SHUT_WR);
    std::string answer = read_until_close(s, 5000);
    close(s);
    return answer;
  }
};

TEST_F(HostileServer, MalformedHeadsAndHugeNumbers) {
  start();
  std::mt19937 random(20261212);
  std::vector<std::string> heads = {
      std::string("\0\0\0\0", 4),
      "GET",
      "GET / HTTP/1.1\r\n" + std::string(20000, 'H'),
      "GET / HTTP/1.1\r\n" +
          [] {
            std::string many;
            for (int i = 0; i < 200; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
            return many;
          }() +
          "\r\n",
      "GET /" + std::string(16000, '%') + " HTTP/1.1\r\n\r\n",
      "GET /%ff%fe%00%c0%af HTTP/1.1\r\n\r\n",
      "GET /" + std::string(600, '.') + "/ HTTP/1.1\r\n\r\n",
      "GET /keep.bin HTTP/1.1\r\nRange: bytes=" + std::string(400, '9') + "-\r\n\r\n",
      "GET /keep.bin HTTP/1.1\r\nIf-Modified-Since: " + std::string(300, '1') + "\r\n\r\n",
      "GET /locked/in.txt HTTP/1.1\r\nAuthorization: Digest " + std::string(9000, ',') + "\r\n\r\n",
      "GET /locked/in.txt HTTP/1.1\r\nAuthorization: Digest username=\"" + std::string(9000, '\\') +
          "\r\n\r\n",
      "PUT /keep.bin HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
      "PUT /keep.bin HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\nbody",
      "PUT /keep.bin HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
      "OPTIONS * HTTP/1.1\r\n\r\n",
  };
  for (int i = 0; i < 40; ++i) {
    std::string noise(static_cast<size_t>(random() % 3000), '\0');
    for (char& c : noise) c = static_cast<char>(random());
    heads.push_back(i % 2 ? noise : "GET /" + noise + " HTTP/1.1\r\n\r\n");
  }
  for (const std::string& head : heads) send_and_close(head);
  expect_alive("malformed heads");
}

TEST_F(HostileServer, SlowClientsStormsAndVanishingClients) {
  start();
  std::atomic<bool> stop{false};
  // Three clients trickle a head a byte at a time: each is cut off by the request time-out.
  std::vector<std::thread> slow;
  for (int i = 0; i < 3; ++i) {
    slow.emplace_back([&] {
      int s = connect_loopback(server->port);
      for (char c : std::string("GET /keep.bin HTTP/1.1\r\nX: ") + std::string(100, 'x')) {
        if (stop || !send_all(s, std::string(1, c))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      close(s);
    });
  }
  // A storm of connections that open and close at once, or vanish mid-answer.
  for (int i = 0; i < 300; ++i) {
    int s = connect_loopback(server->port);
    if (s < 0) continue;
    if (i % 3 == 1) send_all(s, "GET /keep.bin HTTP/1.1\r\n\r\n");
    if (i % 3 == 2) send_all(s, "GET /keep.bin HTTP/1.1\r\n");
    close(s);
  }
  // A normal client is served while the slow ones still hold their workers.
  expect_alive("a storm with slow clients");
  stop = true;
  for (std::thread& t : slow) t.join();
  expect_alive("slow clients");
}

TEST_F(HostileServer, PipeliningFloodAndBrokenUploads) {
  start();
  // A thousand pipelined requests on one connection, sent while the answers are read.
  const int count = 1000;
  std::string flood;
  for (int i = 0; i < count; ++i) flood += "HEAD /keep.bin HTTP/1.1\r\n\r\n";
  flood += "GET /locked/in.txt HTTP/1.1\r\n\r\n";  // a challenge ends the connection
  int s = connect_loopback(server->port);
  ASSERT_GE(s, 0);
  std::thread sender([&] { send_all(s, flood); });
  std::string answers = read_until_close(s, 20000);
  sender.join();
  close(s);
  size_t seen = 0;
  for (size_t at = answers.find("HTTP/1.1 200 OK"); at != std::string::npos;
       at = answers.find("HTTP/1.1 200 OK", at + 1)) {
    ++seen;
  }
  EXPECT_EQ(seen, static_cast<size_t>(count));
  EXPECT_NE(answers.find("HTTP/1.1 401 Unauthorized"), std::string::npos);

  // Uploads that break off, lie about their length or come with forged credentials.
  auto upload_head = [&](const std::string& extra) {
    char ha1[33], ha2[33], response[33];
    md5_hex(ha1, "u:", kRealm, ":p", nullptr);
    md5_hex(ha2, "PUT:/keep.bin", nullptr);
    std::string nonce = test_nonce();
    md5_hex(response, ha1, ":", nonce.c_str(), ":00000001:c:auth:", ha2, nullptr);
    return "PUT /keep.bin HTTP/1.1\r\nAuthorization: Digest username=\"u\", realm=\"" +
           std::string(kRealm) + "\", nonce=\"" + nonce +
           "\", uri=\"/keep.bin\", qop=auth, nc=00000001, cnonce=\"c\", response=\"" + response +
           "\"\r\n" + extra + "\r\n";
  };
  for (const std::string& bytes :
       {upload_head("Content-Length: 1000\r\n") + "only a part",
        upload_head("Transfer-Encoding: chunked\r\n") + "10\r\nshort",
        upload_head("Transfer-Encoding: chunked\r\n") + "zz\r\n",
        upload_head("Content-Length: 5\r\nExpect: something\r\n") + "12345",
        upload_head("Content-Length: 4\r\nContent-Range: bytes=9223372036854775807-\r\n") + "body",
        std::string("PUT /keep.bin HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody")}) {
    send_and_close(bytes);
  }
  expect_alive("broken uploads");
}

TEST_F(HostileServer, GarbageOnATlsPort) {
  std::string certificate = dir.path + "/cert.pem";
  std::string key = dir.path + "/cert-key.pem";
  int status = -1;
  run_command(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "-subj /CN=127.0.0.1 -keyout '" +
          key + "' -out '" + certificate + "' 2>/dev/null",
      &status);
  ASSERT_EQ(status, 0);
  start({{"listening_ports", "127.0.0.1:0s"}, {"ssl_certificate", certificate}});
  std::mt19937 random(7);
  for (int i = 0; i < 30; ++i) {
    std::string noise(static_cast<size_t>(1 + random() % 2000), '\0');
    for (char& c : noise) c = static_cast<char>(random());
    // A plausible record header now and then, so the handshake code reads further.
    if (i % 3 == 0) noise.replace(0, std::min<size_t>(noise.size(), 5), "\x16\x03\x01\x40\x00");
    send_and_close(noise);
  }
  std::string body = run_command(
      "curl -sk --max-time 10 https://127.0.0.1:" + std::to_string(server->port) + "/keep.bin");
  EXPECT_EQ(body, content);
}

}  // namespace
