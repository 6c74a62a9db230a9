// Start-up: option checks and their messages, the listening port, the worker queue.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "server/http/http.h"
#include "server/runtime/runtime.h"
#include "tests/support/test_support.h"

TEST(ServerStart, RefusesBadOptionsWithTheirMessages) {
  TempDir root;
  struct Case {
    OptionList options;
    std::string message;
  };
  // Option names are matched with case, ports above 65535 or below 0 and an octet of 256 are
  // rejected, an "s" port needs a certificate, and a prefix length above 32 fails the access list.
  const std::vector<Case> cases = {
      {{{"Document_root", "."}}, "Invalid option: Document_root"},
      {{{"global_auth_file", root.path + "/missing"}},
       "Cannot open " + root.path + "/missing: No such file or directory"},
      {{{"listening_ports", "8080x"}}, "8080x: invalid port format!"},
      {{{"listening_ports", "70000"}}, "70000: invalid port format!"},
      {{{"listening_ports", "-1"}}, "-1: invalid port format!"},
      {{{"listening_ports", "127.0.0.256:0"}}, "127.0.0.256:0: invalid port format!"},
      {{{"listening_ports", "127.0.0.1:0s"}},
       "Can't add SSL socket, is -ssl_certificate option set?"},
      {{{"access_control_list", "+10.0.0.0/33"}}, "subnet must be [+|-]x.x.x.x[/x]"},
  };
  for (const Case& c : cases) {
    std::string error;
    ServerContext* server = start_test_server(c.options, nullptr, &error);
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(error, c.message);
    stop_test_server(server);
  }
  ServerHooks hooks = {};
  // start_server takes a NULL-terminated list of name and value pairs, and a name followed by a
  // NULL value is refused with a message naming that option.
  const char* pairs[] = {"document_root", nullptr, nullptr};
  const char* error = nullptr;
  EXPECT_EQ(start_server(&hooks, pairs, &error), nullptr);
  EXPECT_STREQ(error, "document_root: option value cannot be NULL");
}

TEST(ServerStart, EmptyPortListFailsWithoutAMessageOfItsOwn) {
  // Logging an empty message first leaves the shared last error empty, so the empty string handed
  // back shows that an empty port list adds no message of its own.
  log_error(nullptr, "%s", "");
  std::string error = "unset";
  EXPECT_EQ(start_test_server({{"listening_ports", ""}}, nullptr, &error), nullptr);
  EXPECT_EQ(error, "");
}

TEST(ServerStart, LaterDuplicateWinsAndOnlyTheFirstPortIsOpened) {
  TempDir root;
  std::string log = root.path + "/error.log";
  // The first listening_ports value is invalid, so a successful start shows the later duplicate
  // replaced it, with a warning logged; listener_count shows that only one of the two listed ports
  // is opened.
  TestServer server({{"error_log_file", log},
                     {"listening_ports", "999999"},
                     {"listening_ports", "127.0.0.1:0,127.0.0.1:1"}});
  ASSERT_NE(server.context, nullptr) << server.error;
  EXPECT_GT(server.port, 0);
  EXPECT_EQ(server.context->listener_count, 1);
  EXPECT_NE(read_file(log).find("warning: listening_ports: duplicate option"), std::string::npos);
}

TEST(ServerStart, TakenFixedPortGivesOneBindMessage) {
  // Binding port 0 lets the kernel pick a free loopback port, and the holder keeps it listening so
  // that the server's bind to that same port must fail.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof address;
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  std::string port = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  TempDir root;
  std::string log = root.path + "/error.log";
  std::string error;
  EXPECT_EQ(
      start_test_server({{"listening_ports", port}, {"error_log_file", log}}, nullptr, &error),
      nullptr);
  EXPECT_EQ(error, "Can't bind to port " + port + "! Try finding another free port!");
  std::string lines = read_file(log);
  // Exactly one newline means the failed bind writes a single log line.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  close(holder);
}

TEST(ServerStart, WithoutWorkersConnectionsWaitUnserved) {
  // With no workers, accepted connections are never read or answered, so the client receives
  // nothing before the wait runs out.
  TestServer server(OptionList{{"num_threads", "0"}});
  ASSERT_NE(server.context, nullptr);
  int s = connect_loopback(server.port);
  send_all(s, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_until_close(s, 300), "");
  close(s);
}
