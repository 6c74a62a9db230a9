// The access control list on a running server: a refused peer (a second loopback address) is
// closed without any response and logged; a malformed list stops start-up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "tests/support/test_support.h"

namespace {

std::string exchange_from(const char* source, int port) {
  int s = connect_loopback_from(source, port);
  if (s < 0) return "(no connection)";
  send_all(s, "GET /index.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string answer = read_until_close(s, 10000);
  close(s);
  return answer;
}

class AclServerTest : public ::testing::Test {
 protected:
  TempDir root;
  TempDir logs;
  std::string error_log = logs.path + "/error.log";
  void SetUp() override { root.write("index.txt", "hello"); }
  OptionList options(const std::string& list) const {
    return {
        {"document_root", root.path}, {"error_log_file", error_log}, {"access_control_list", list}};
  }
};

TEST_F(AclServerTest, ARefusedPeerIsClosedWithoutAnswerAndLogged) {
  TestServer server(options("-0.0.0.0/0,+127.0.0.1"));
  ASSERT_NE(server.context, nullptr) << server.error;

  EXPECT_EQ(exchange_from("127.0.0.2", server.port), "");
  // The accept thread logs before it closes the socket, so the line is there by now.
  EXPECT_NE(read_file(error_log).find("127.0.0.2 is not allowed to connect"), std::string::npos)
      << read_file(error_log);

  HttpResponse allowed = parse_response(exchange_from("127.0.0.1", server.port));
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.body, "hello");
  EXPECT_EQ(read_file(error_log).find("127.0.0.1 is not allowed"), std::string::npos);
}

TEST_F(AclServerTest, AnEmptyListRefusesEveryone) {
  TestServer server(options(""));
  ASSERT_NE(server.context, nullptr) << server.error;
  EXPECT_EQ(exchange_from("127.0.0.1", server.port), "");
  EXPECT_NE(read_file(error_log).find("127.0.0.1 is not allowed to connect"), std::string::npos);
}

TEST_F(AclServerTest, SubnetsAndTheLastMatch) {
  TestServer server(options("+127.0.0.0/8,-127.0.0.0/24,+127.0.0.3"));
  ASSERT_NE(server.context, nullptr) << server.error;
  EXPECT_EQ(parse_response(exchange_from("127.0.1.1", server.port)).status, 200);
  EXPECT_EQ(exchange_from("127.0.0.2", server.port), "");
  EXPECT_EQ(parse_response(exchange_from("127.0.0.3", server.port)).status, 200);
}

TEST_F(AclServerTest, AMalformedListStopsStartUp) {
  for (const char* list : {"127.0.0.1", "+10.0.0/8", "+256.0.0.0/8", "+10.0.0.0/33",
                           "+10.0.0.0/8,,+1.2.3.4", "+127.0.0.1, -1.2.3.4"}) {
    TestServer server(options(list));
    EXPECT_EQ(server.context, nullptr) << list;
    EXPECT_EQ(server.error, "subnet must be [+|-]x.x.x.x[/x]") << list;
  }
}

}  // namespace
