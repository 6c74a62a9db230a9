// The worker pool as clients see it on a plain port: a kept-alive connection that waits for
// its client's next request holds no worker, and clients that send slowly never leave a new
// client without a worker while others rest.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

const char kGet[] = "GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n";

// Reads until `count` answers with the body "hello" are in, or 5 s pass without data.
int read_answers(int socket, int count) {
  std::string received;
  int found = 0;
  while (found < count) {
    pollfd ready = {socket, POLLIN, 0};
    char chunk[4096];
    ssize_t n = poll(&ready, 1, 5000) == 1 ? recv(socket, chunk, sizeof chunk, 0) : -1;
    if (n <= 0) break;
    received.append(chunk, static_cast<size_t>(n));
    found = 0;
    for (size_t at = 0; (at = received.find("\r\n\r\nhello", at)) != std::string::npos; ++at) {
      found++;
    }
  }
  return found;
}

TEST(WorkerPool, KeptAliveConnectionsWaitWithoutHoldingAWorker) {
  TempDir root;
  root.write("a.txt", "hello");
  // Two workers and a long request time-out: if each waiting connection held a worker, the
  // third client would get nothing before the others' time-outs, long after the reads give up.
  TestServer server({{"document_root", root.path},
                     {"enable_keep_alive", "yes"},
                     {"num_threads", "2"},
                     {"request_timeout_ms", "20000"}});
  ASSERT_NE(server.context, nullptr) << server.error;
  std::vector<int> clients;
  for (int i = 0; i < 12; ++i) {
    int s = connect_loopback(server.port);
    ASSERT_GE(s, 0);
    clients.push_back(s);
    ASSERT_TRUE(send_all(s, kGet));
    EXPECT_EQ(parse_response(read_one_response(s, 5000)).body, "hello") << "client " << i;
  }
  // Each asks again, the last first; one sends two requests at once, one a head in two parts.
  for (int i = 11; i >= 0; --i) {
    int s = clients[i];
    if (i == 5) {
      ASSERT_TRUE(send_all(s, std::string(kGet) + kGet));
      EXPECT_EQ(read_answers(s, 2), 2);
      continue;
    } else if (i == 7) {
      ASSERT_TRUE(send_all(s, "GET /a.txt HTTP/1.1\r\n"));
      usleep(50 * 1000);
      ASSERT_TRUE(send_all(s, "Host: t\r\n\r\n"));
    } else {
      ASSERT_TRUE(send_all(s, kGet));
    }
    EXPECT_EQ(parse_response(read_one_response(s, 5000)).body, "hello") << "client " << i;
  }
  // A client that closes while its connection waits: the others are still served.
  close(clients[3]);
  clients[3] = -1;
  for (int s : clients) {
    if (s < 0) continue;
    ASSERT_TRUE(send_all(s, "GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(parse_response(read_until_close(s, 5000)).body, "hello");
    close(s);
  }
}

TEST(WorkerPool, StoppingClosesTheConnectionsThatWait) {
  TempDir root;
  root.write("a.txt", "hello");
  std::string error;
  ServerContext* server = start_test_server({{"document_root", root.path},
                                             {"enable_keep_alive", "yes"},
                                             {"num_threads", "2"},
                                             {"request_timeout_ms", "20000"}},
                                            nullptr, &error);
  ASSERT_NE(server, nullptr) << error;
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) {
    int s = connect_loopback(server->bound_port);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(send_all(s, kGet));
    EXPECT_EQ(parse_response(read_one_response(s, 5000)).body, "hello");
    clients.push_back(s);
  }
  stop_test_server(server);
  // Each waiting connection is closed by the stop, long before its time-out.
  for (int s : clients) {
    EXPECT_EQ(read_until_close(s, 5000), "");
    char byte;
    EXPECT_EQ(recv(s, &byte, 1, MSG_DONTWAIT), 0) << "the connection is still open";
    close(s);
  }
}

TEST(WorkerPool, SlowClientsNeverLeaveANewClientWithoutAWorker) {
  TempDir root;
  root.write("a.txt", "hello");
  for (const char* keep_alive : {"no", "yes"}) {
    // Five of six workers end up inside a request whose head never ends; a new client is
    // served by the sixth long before their time-out.
    TestServer server({{"document_root", root.path},
                       {"enable_keep_alive", keep_alive},
                       {"num_threads", "6"},
                       {"request_timeout_ms", "20000"}});
    ASSERT_NE(server.context, nullptr) << server.error;
    std::vector<int> slow;
    for (int i = 0; i < 5; ++i) {
      int s = connect_loopback(server.port);
      ASSERT_GE(s, 0);
      ASSERT_TRUE(send_all(s, "GET /a.txt HTTP/1.1\r\nX-Slow: "));
      slow.push_back(s);
      usleep(20 * 1000);  // each is taken by a worker before the next arrives
    }
    for (int round = 0; round < 3; ++round) {
      std::string answer =
          http_exchange(server.port, "GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n", 5000);
      EXPECT_EQ(parse_response(answer).body, "hello") << "keep-alive " << keep_alive;
    }
    for (int s : slow) {
      shutdown(s, SHUT_RDWR);
      close(s);
    }
  }
}

}  // namespace
