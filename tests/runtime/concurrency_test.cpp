// Many clients at once against one server, and the state that threads share: the last error
// message, messages logged outside a request, and the listener table a stop tears down. The
// tests check what a client and the log files see; run under ThreadSanitizer (make tsan) and
// AddressSanitizer they also catch unsynchronised access and memory used after release.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/access/access.h"
#include "tests/support/test_support.h"

namespace {

const char kRealm[] = "vexora-test";
const char kUser[] = "uploader";
const char kPassword[] = "secret";

// Runs `body(index)` on `count` threads at once and waits for all of them.
void run_together(int count, const std::function<void(int)>& body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) threads.emplace_back(body, i);
  for (std::thread& thread : threads) thread.join();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string request_text(const std::string& method, const std::string& target,
                         const std::string& headers = "", const std::string& body = "") {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
  if (method == "PUT") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "Connection: close\r\n\r\n" + body;
}

// The Authorization line answering the nonce of a 401 challenge. (No std::regex on the client
// threads: building one touches the standard library's shared locale tables.)
std::string digest_authorization(const HttpResponse& challenge, const std::string& method,
                                 const std::string& uri) {
  std::string header = challenge.header("WWW-Authenticate");
  size_t start = header.find("nonce=\"");
  if (start == std::string::npos) return "";
  start += 7;
  std::string nonce = header.substr(start, header.find('"', start) - start);
  char ha1[33], ha2[33], response[33];
  md5_hex(ha1, kUser, ":", kRealm, ":", kPassword, nullptr);
  md5_hex(ha2, method.c_str(), ":", uri.c_str(), nullptr);
  md5_hex(response, ha1, ":", nonce.c_str(), ":00000001:c0ffee:auth:", ha2, nullptr);
  return "Authorization: Digest username=\"" + std::string(kUser) + "\", realm=\"" + kRealm +
         "\", nonce=\"" + nonce + "\", uri=\"" + uri +
         "\", qop=auth, nc=00000001, cnonce=\"c0ffee\", response=\"" + response + "\"\r\n";
}

// A served folder with files of several sizes, a folder to list, a folder to upload into, and
// a password file for PUT kept beside it; both logs on.
struct BusyServerTest : ::testing::Test {
  TempDir dir;
  std::string root = dir.mkdir("root");
  std::string access_log = dir.path + "/access.log";
  std::string error_log = dir.path + "/error.log";
  std::vector<std::string> contents;
  std::vector<std::string> listed;

  void SetUp() override {
    for (int i = 0; i < 12; ++i) {
      std::string content;
      while (content.size() < static_cast<size_t>(i * i * 700)) {
        content += "file " + std::to_string(i) + " line " + std::to_string(content.size()) + "\n";
      }
      contents.push_back(content);
      dir.write("root/files/f" + std::to_string(i) + ".txt", content);
    }
    for (int i = 0; i < 24; ++i) {
      listed.push_back("entry" + std::to_string(i) + (i % 3 == 0 ? ".html" : ".jpg"));
      dir.write("root/list/" + listed.back(), std::string(static_cast<size_t>(i * 37), 'x'));
    }
    dir.mkdir("root/up");
    char ha1[33];
    md5_hex(ha1, kUser, ":", kRealm, ":", kPassword, nullptr);
    dir.write("passwords", std::string(kUser) + ":" + kRealm + ":" + ha1 + "\n");
  }

  OptionList options() const {
    return {{"document_root", root},          {"num_threads", "6"},
            {"enable_keep_alive", "yes"},     {"access_log_file", access_log},
            {"error_log_file", error_log},    {"put_delete_auth_file", dir.path + "/passwords"},
            {"authentication_domain", kRealm}};
  }
};

TEST_F(BusyServerTest, ServesFilesListingsAndUploadsToManyClientsAtOnce) {
  TestServer server(options());
  ASSERT_NE(server.context, nullptr) << server.error;
  const char* sort_keys[] = {"name", "type", "size", "date"};
  const std::string long_target = "/files/" + std::string(300, 'q') + ".txt";
  constexpr int kClients = 10;
  constexpr int kRounds = 12;
  std::atomic<int> requests{0};
  std::atomic<int> failures{0};

  run_together(kClients, [&](int client) {
    auto expect = [&](bool good, const std::string& what) {
      if (!good) {
        failures++;
        ADD_FAILURE() << "client " << client << ": " << what;
      }
    };
    for (int round = 0; round < kRounds; ++round) {
      int file = (client * 5 + round) % static_cast<int>(contents.size());
      std::string file_target = "/files/f" + std::to_string(file) + ".txt";
      switch ((client + round) % 5) {
        case 0: {  // a file on its own connection
          HttpResponse answer =
              parse_response(http_exchange(server.port, request_text("GET", file_target)));
          requests++;
          expect(answer.status == 200 && answer.body == contents[file], "GET " + file_target);
          break;
        }
        case 1: {  // the listing, each client turning the shared sort order its own way
          std::string target = std::string("/list/?sort=") + sort_keys[(client + round) % 4];
          HttpResponse answer =
              parse_response(http_exchange(server.port, request_text("GET", target)));
          requests++;
          bool complete = answer.status == 200;
          for (const std::string& name : listed) {
            complete = complete && answer.body.find(name) != std::string::npos;
          }
          expect(complete, "GET " + target);
          break;
        }
        case 2: {  // an upload: the challenge, the PUT with credentials, the file read back
          std::string target =
              "/up/c" + std::to_string(client) + "r" + std::to_string(round) + ".txt";
          std::string body = "upload by " + std::to_string(client) + "\n" + contents[file];
          HttpResponse challenge =
              parse_response(http_exchange(server.port, request_text("PUT", target, "", body)));
          HttpResponse stored = parse_response(http_exchange(
              server.port,
              request_text("PUT", target, digest_authorization(challenge, "PUT", target), body)));
          HttpResponse back =
              parse_response(http_exchange(server.port, request_text("GET", target)));
          requests += 3;
          expect(challenge.status == 401 && stored.status == 201 && back.body == body,
                 "PUT " + target);
          break;
        }
        case 3: {  // three requests on one kept-alive connection
          int s = connect_loopback(server.port);
          std::string keep = "GET " + file_target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
          bool good = s >= 0;
          for (int i = 0; i < 3 && good; ++i) {
            good = send_all(s, keep) && parse_response(read_one_response(s)).body == contents[file];
            requests++;
          }
          if (s >= 0) close(s);
          expect(good, "keep-alive " + file_target);
          break;
        }
        default: {  // a path longer than a path may be, and a HEAD
          HttpResponse cut =
              parse_response(http_exchange(server.port, request_text("GET", long_target)));
          HttpResponse head =
              parse_response(http_exchange(server.port, request_text("HEAD", file_target)));
          requests += 2;
          expect(cut.status == 404 && head.status == 200 && head.body.empty(),
                 "long path and HEAD");
          break;
        }
      }
    }
  });
  ASSERT_EQ(failures, 0);
  // A client may have its answer before the worker has written the answer's log line.
  server.stop();

  // One whole line per request in the access log, and only whole entries in the error log.
  std::regex access_line(
      R"(127\.0\.0\.1 - \S+ \[[^\]]+\] "(GET|PUT|HEAD) \S+ HTTP/1\.1" \d{3} \d+ - -)");
  std::vector<std::string> access = lines_of(read_file(access_log));
  EXPECT_EQ(static_cast<int>(access.size()), requests.load());
  for (const std::string& line : access) EXPECT_TRUE(std::regex_match(line, access_line)) << line;
  std::regex error_line(R"(\[\d{10}\] \[error\] \[client 127\.0\.0\.1\] [A-Z]+ /\S*: .+)");
  int cut_paths = 0;
  for (const std::string& line : lines_of(read_file(error_log))) {
    EXPECT_TRUE(std::regex_match(line, error_line)) << line;
    cut_paths += line.find("GET " + long_target + ": truncating") != std::string::npos;
  }
  EXPECT_GT(cut_paths, 0);
}

// Paths cut at the path limit are reported by every worker that meets one, at the same time.
TEST_F(BusyServerTest, PathsCutAtOnceAreEachReportedWhole) {
  TestServer server(options());
  ASSERT_NE(server.context, nullptr) << server.error;
  constexpr int kClients = 4;
  constexpr int kRounds = 8;
  run_together(kClients, [&](int client) {
    std::string target = "/" + std::string(280, static_cast<char>('a' + client));
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_EQ(parse_response(http_exchange(server.port, request_text("GET", target))).status,
                404);
    }
  });
  server.stop();
  // Each report names the request it came from and quotes that request's own path.
  std::regex report(
      R"(\[\d{10}\] \[error\] \[client 127\.0\.0\.1\] GET /(([a-d])\2*): truncating vsnprintf buffer: \[.*/\2+\])");
  std::vector<std::string> errors = lines_of(read_file(error_log));
  EXPECT_GE(errors.size(), static_cast<size_t>(kClients * kRounds));
  for (const std::string& line : errors) EXPECT_TRUE(std::regex_match(line, report)) << line;
}

// A refused client is reported by the accept thread of its own server while, on another
// thread, other servers fail to start: each message stays with its server, and each failed
// start hands back its own message.
TEST(SharedLogState, RefusedClientsAndFailedStartsKeepTheirOwnMessages) {
  TempDir dir;
  std::string refusing_log = dir.path + "/refusing.log";
  std::string failing_log = dir.path + "/failing.log";
  TestServer refusing(
      {{"access_control_list", "-0.0.0.0/0,+127.0.0.1"}, {"error_log_file", refusing_log}});
  ASSERT_NE(refusing.context, nullptr) << refusing.error;
  constexpr int kAttempts = 150;

  std::atomic<int> refused{0};
  std::thread knocking([&] {
    for (int i = 0; i < kAttempts; ++i) {
      int s = connect_loopback_from("127.0.0.2", refusing.port);
      if (s < 0) continue;
      send_all(s, "GET / HTTP/1.1\r\n\r\n");
      if (read_until_close(s, 5000).empty()) refused++;
      close(s);
    }
  });
  for (int i = 0; i < kAttempts; ++i) {
    std::string spec = "port" + std::to_string(i);
    std::string error;
    ServerContext* failed = start_test_server(
        {{"error_log_file", failing_log}, {"listening_ports", spec}}, nullptr, &error);
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(error, spec + ": invalid port format!");
    stop_test_server(failed);
  }
  knocking.join();

  std::regex refusal(
      R"(\[\d{10}\] \[error\] \[client 0\.0\.0\.0\] 127\.0\.0\.2 is not allowed to connect)");
  std::vector<std::string> refusals = lines_of(read_file(refusing_log));
  EXPECT_EQ(static_cast<int>(refusals.size()), refused.load());
  EXPECT_GT(refused.load(), 0);
  for (const std::string& line : refusals) EXPECT_TRUE(std::regex_match(line, refusal)) << line;
  std::vector<std::string> failures = lines_of(read_file(failing_log));
  EXPECT_EQ(static_cast<int>(failures.size()), kAttempts);
  for (const std::string& line : failures) {
    EXPECT_NE(line.find(": invalid port format!"), std::string::npos) << line;
  }
}

// The file-system layer asks this hook before dispatch looks at the listener table: a worker
// that is in here when the stop comes reads the table after the accept thread has torn down.
const char* slow_file_provider(const Connection*, const char*, int*) {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return nullptr;
}

// A stop while clients keep sending on a port that redirects to TLS: workers finishing their
// request still look the TLS port up in the listener table while the accept thread tears down.
TEST(StopUnderLoad, StopsWhileRequestsOnARedirectPortAreInFlight) {
  TempDir dir;
  dir.write("page.txt", "page");
  ServerHooks hooks = {};
  hooks.file_provider = slow_file_provider;
  for (int round = 0; round < 3; ++round) {
    std::string error;
    ServerContext* server = start_test_server(
        {{"listening_ports", "127.0.0.1:0r"}, {"document_root", dir.path}}, &hooks, &error);
    ASSERT_NE(server, nullptr) << error;
    int port = server->bound_port;
    std::atomic<int> answered{0};
    std::atomic<bool> stopped{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 6; ++c) {
      clients.emplace_back([&] {
        // Bounded in count; ends early once the port is gone.
        for (int i = 0; i < 400 && !stopped; ++i) {
          int s = connect_loopback(port);
          if (s < 0) break;
          send_all(s, request_text("GET", "/page.txt"));
          if (parse_response(read_until_close(s, 5000)).status == 200) answered++;
          close(s);
        }
      });
    }
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (answered < 10 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(answered.load(), 10);
    stop_test_server(server);
    stopped = true;
    for (std::thread& client : clients) client.join();
  }
}

}  // namespace
