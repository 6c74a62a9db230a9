// The request loop over loopback: malformed requests and their exact answers, keep-alive and
// pipelining, time-outs and silent closes, the two logs and the hooks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// Builds the exact bytes of a server error answer. The body is "Error <status>:
// <reason>\n<detail>", the Content-Length is counted from it, and the Connection header is "close"
// unless given. For 404 "Not Found" with "File not found", the body is 20 + 1 + 14 = 35 bytes.
std::string error_answer(int status, const std::string& reason, const std::string& detail,
                         const std::string& connection = "close") {
  std::string body = "Error " + std::to_string(status) + ": " + reason + "\n" + detail;
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: " + connection +
         "\r\n\r\n" + body;
}

// The search restarts one byte past each match, so overlapping matches count: "aa" appears twice
// in "aaa".
int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace

// A lowercase method gives 500, a target that is neither "/"-rooted nor an OPTIONS "*" gives 400,
// and version 2.0 gives 505. A response line sent as a request puts "200" in the target field. A
// tab in a header value and a head cut off by the client both give "Client closed connection".
// OPTIONS "*" lists its methods with no Content-Length.
TEST(RequestLoop, AnswersMalformedRequestsExactly) {
  TempDir root;
  TestServer server({{"document_root", root.path}});
  ASSERT_NE(server.context, nullptr) << server.error;
  struct Case {
    std::string request;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"get / HTTP/1.1\r\n\r\n", error_answer(500, "Server Error", "Bad request: [get]")},
      {"GET index.html HTTP/1.1\r\n\r\n",
       error_answer(400, "Bad Request", "Invalid URI: [index.html]")},
      {"GET / HTTP/2.0\r\n\r\n", error_answer(505, "Bad HTTP version", "Bad HTTP version: [2.0]")},
      {"HTTP/1.1 200 OK\r\n\r\n", error_answer(400, "Bad Request", "Invalid URI: [200]")},
      {"GET * HTTP/1.1\r\n\r\n", error_answer(400, "Bad Request", "Invalid URI: [*]")},
      {"PUT * HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       error_answer(400, "Bad Request", "Invalid URI: [*]")},
      {"GET / HTTP/1.1\r\nX: a\tb\r\n\r\n",
       error_answer(500, "Server Error", "Client closed connection")},
      {"GET / HTTP/1.1\r\nHost: a", error_answer(500, "Server Error", "Client closed connection")},
      {"GET /missing HTTP/1.1\r\n\r\n", error_answer(404, "Not Found", "File not found")},
      {"OPTIONS * HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nAllow: GET, POST, HEAD, CONNECT, PUT, DELETE, OPTIONS\r\nDAV: "
       "1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    int s = connect_loopback(server.port);
    ASSERT_GE(s, 0);
    send_all(s, c.request);
    shutdown(s, SHUT_WR);  // the cut-off head case ends here
    EXPECT_EQ(read_until_close(s), c.answer) << c.request;
    close(s);
  }
}

// Each malformed length gets one 400 answer, and the connection then closes. The pipelined second
// GET gets no answer even with keep-alive, so the whole reply equals one error answer.
TEST(RequestLoop, RefusesContentLengthsThatAreNotPlainNumbers) {
  TempDir root;
  root.write("a.txt", "x");
  TestServer server({{"document_root", root.path}, {"enable_keep_alive", "yes"}});
  ASSERT_NE(server.context, nullptr) << server.error;
  for (std::string value : {"-5", "+5", "5x", "", "99999999999999999999", "0x10"}) {
    std::string answer =
        http_exchange(server.port, "GET /a.txt HTTP/1.1\r\nContent-Length: " + value +
                                       "\r\n\r\nGET /a.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer, error_answer(400, "Bad Request", "Invalid Content-Length: [" + value + "]"))
        << value;
  }
}

// "GET /" plus kRequestBufferSize bytes with no end of head overflows the request buffer, and the
// server answers 500 "Request Too Large".
TEST(RequestLoop, TooLargeHeadGets500) {
  TempDir root;
  TestServer server({{"document_root", root.path}});
  std::string request = "GET /" + std::string(kRequestBufferSize, 'a');
  EXPECT_EQ(http_exchange(server.port, request),
            error_answer(500, "Server Error", "Request Too Large"));
}

// With a 300 ms request time-out, both the silent connection and the idle kept-alive one close
// with no bytes sent.
TEST(RequestLoop, ClosesIdleAndSilentConnectionsWithoutAnswer) {
  TempDir root;
  root.write("a.txt", "hello");
  TestServer server(
      {{"document_root", root.path}, {"enable_keep_alive", "yes"}, {"request_timeout_ms", "300"}});
  // A client that connects and sends nothing.
  int s = connect_loopback(server.port);
  EXPECT_EQ(read_until_close(s), "");
  close(s);
  // A kept-alive connection that goes idle after its answer.
  s = connect_loopback(server.port);
  send_all(s, "GET /a.txt HTTP/1.1\r\n\r\n");
  std::string first = read_one_response(s);
  EXPECT_EQ(parse_response(first).body, "hello");
  EXPECT_EQ(read_until_close(s), "");
  close(s);
}

// At 100 ms per byte, the 50-byte request needs about five seconds, far past the 400 ms time-out.
// The done flag, or a failed send_all, stops the sender once the read has ended.
TEST(RequestLoop, TricklingClientIsCutOffAfterTheRequestTimeout) {
  TempDir root;
  TestServer server({{"document_root", root.path}, {"request_timeout_ms", "400"}});
  int s = connect_loopback(server.port);
  std::string request = "GET /a-long-path-that-arrives-slowly HTTP/1.1\r\n\r\n";
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (char c : request) {
      if (done || !send_all(s, std::string(1, c))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::string answer = read_until_close(s, 10000);
  done = true;
  trickle.join();
  close(s);
  EXPECT_EQ(answer, error_answer(500, "Server Error", "Client closed connection"));
}

// The first request keeps the connection open and the second's "Connection: close" ends it. The
// reply ends with "BB", so both answers came in request order.
TEST(RequestLoop, KeepAliveCarriesPipelinedRequests) {
  TempDir root;
  root.write("a.txt", "AAA");
  root.write("b.txt", "BB");
  TestServer server({{"document_root", root.path}, {"enable_keep_alive", "yes"}});
  std::string answer = http_exchange(server.port,
                                     "GET /a.txt HTTP/1.1\r\n\r\nGET /b.txt HTTP/1.1\r\n"
                                     "Connection: close\r\n\r\n");
  EXPECT_EQ(count_of(answer, "HTTP/1.1 200 OK"), 2);
  EXPECT_NE(answer.find("Connection: keep-alive\r\n"), std::string::npos);
  EXPECT_EQ(answer.substr(answer.size() - 2), "BB");
}

// Each case pairs an option value with a first request, followed by a closing GET. HTTP/1.0 closes
// unless a Keep-Alive token is present. Tokens match without regard to case, but "keep-alives" is
// not one, so HTTP/1.1's default holds. A 401 and a HEAD for a missing file close after one
// answer. "YES" announces keep-alive but still answers only once.
TEST(RequestLoop, KeepAliveDecisions) {
  TempDir root;
  root.write("a.txt", "AAA");
  root.write("locked/.htpasswd", "u:r:0123\n");
  root.write("locked/x.txt", "x");
  struct Case {
    std::string keep_alive_option;
    std::string request;
    int answers;  // responses seen on one connection for two requests sent, the second closing
    std::string connection_header;
  };
  const std::vector<Case> cases = {
      {"yes", "GET /a.txt HTTP/1.1\r\n\r\n", 2, "keep-alive"},
      {"yes", "GET /a.txt HTTP/1.0\r\n\r\n", 1, "close"},
      {"yes", "GET /a.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 2, "keep-alive"},
      // The header is a list of tokens: "close" anywhere closes, "keep-alive" anywhere keeps.
      {"yes", "GET /a.txt HTTP/1.0\r\nConnection: TE, Keep-Alive\r\n\r\n", 2, "keep-alive"},
      {"yes", "GET /a.txt HTTP/1.1\r\nConnection: TE,keep-alive\r\n\r\n", 2, "keep-alive"},
      {"yes", "GET /a.txt HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n", 1, "close"},
      {"yes", "GET /a.txt HTTP/1.1\r\nConnection: Upgrade, CLOSE\r\n\r\n", 1, "close"},
      {"yes", "GET /a.txt HTTP/1.1\r\nConnection: TE\r\n\r\n", 2, "keep-alive"},
      {"yes", "GET /a.txt HTTP/1.0\r\nConnection: TE\r\n\r\n", 1, "close"},
      {"yes", "GET /a.txt HTTP/1.1\r\nConnection: keep-alives\r\n\r\n", 2, "keep-alive"},
      {"yes", "GET /locked/x.txt HTTP/1.1\r\n\r\n", 1, "close"},  // a 401 always closes
      {"yes", "HEAD /missing HTTP/1.1\r\n\r\n", 1, "close"},      // an error body after HEAD
      {"YES", "GET /a.txt HTTP/1.1\r\n\r\n", 1, "keep-alive"},    // announced, not looped
      {"no", "GET /a.txt HTTP/1.1\r\n\r\n", 1, "close"},
  };
  for (const Case& c : cases) {
    // A new server is started for each case because the keep-alive option differs.
    TestServer server({{"document_root", root.path}, {"enable_keep_alive", c.keep_alive_option}});
    std::string answer =
        http_exchange(server.port, c.request + "GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
    // Counting "HTTP/1.1 " counts status lines, so it gives the number of answers on the one
    // connection.
    EXPECT_EQ(count_of(answer, "HTTP/1.1 "), c.answers) << c.keep_alive_option << " " << c.request;
    HttpResponse first = parse_response(answer);
    EXPECT_EQ(first.header("Connection"), c.connection_header) << c.request;
  }
}

// Two pipelined requests for a folder without a slash get exactly one bodiless 301, so the
// redirect ends the connection.
TEST(RequestLoop, RedirectsAndOptionsCloseTheConnection) {
  TempDir root;
  root.mkdir("dir");
  TestServer server({{"document_root", root.path}, {"enable_keep_alive", "yes"}});
  std::string answer =
      http_exchange(server.port, "GET /dir HTTP/1.1\r\n\r\nGET /dir HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer, "HTTP/1.1 301 Moved Permanently\r\nLocation: /dir/\r\n\r\n");
  // A folder name with a line break cannot add a header line to the redirect.
  root.mkdir("dir\r\nSet-Cookie: x");
  answer = http_exchange(server.port, "GET /dir%0d%0aSet-Cookie:%20x HTTP/1.1\r\n\r\n");
  // CR, LF, ':' and the blank are escaped in the Location, so the header block keeps only that one
  // line.
  EXPECT_EQ(answer,
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /dir%0d%0aSet-Cookie%3a%20x/\r\n\r\n");
}

// The first access log line drops the query from the logged target and keeps the status, 5 body
// bytes, referer and agent. The second logs control bytes as uppercase \xHH, shows the 35-byte 404
// body, and uses "-" for the missing headers. The error log gets one line, for the long path,
// whose escaped target starts at byte 11 and whose message is marked as truncated.
TEST(RequestLoop, WritesAccessAndErrorLogLines) {
  TempDir root;
  root.write("a.txt", "hello");
  std::string access = root.path + "/access.log";
  std::string errors = root.path + "/error.log";
  TestServer server(
      {{"document_root", root.path}, {"access_log_file", access}, {"error_log_file", errors}});
  http_exchange(server.port,
                "GET /a.txt?q=1 HTTP/1.1\r\nReferer: http://r/\r\nUser-Agent: ua/1\r\n\r\n");
  http_exchange(server.port, "HEAD /%0a%1b HTTP/1.0\r\n\r\n");
  std::string long_path = "/%0a" + std::string(300, 'p');
  http_exchange(server.port, "GET " + long_path + " HTTP/1.1\r\n\r\n");

  std::string log = read_file(access);
  std::vector<std::string> lines;
  // Lines are split on '\n', and any text after the last newline is ignored.
  for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(log.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 3u) << log;
  EXPECT_EQ(lines[0].rfind("127.0.0.1 - - [", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("] \"GET /a.txt HTTP/1.1\" 200 5 \"http://r/\" \"ua/1\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("\"HEAD /\\x0A\\x1B HTTP/1.0\" 404 35 - -"), std::string::npos)
      << lines[1];

  std::string error_log = read_file(errors);
  EXPECT_EQ(count_of(error_log, "\n"), 1) << error_log;
  EXPECT_EQ(error_log.find("] [error] [client 127.0.0.1] GET /\\x0A" + std::string(20, 'p')), 11u)
      << error_log;
  EXPECT_NE(error_log.find(": truncating vsnprintf buffer: ["), std::string::npos);
}

namespace {

// Atomic because request_done runs on a server thread while the test reads the value.
std::atomic<int> done_status{0};
// Returns 0 for any other URI, so normal handling goes on. For "/hooked" it writes its own answer,
// sets status 299, and returns 1 so the server sends nothing more.
int answer_from_filter(Connection* connection) {
  if (strcmp(connection->request.uri, "/hooked") != 0) return 0;
  connection->status = 299;
  const char text[] = "HTTP/1.1 299 Hooked\r\nContent-Length: 0\r\n\r\n";
  send_all(connection->socket.socket, text);
  return 1;
}
void remember_status(Connection*, int status) {
  done_status = status;
}
// Writes its own text and returns 0. The answer is exactly "custom 404", so the standard error
// answer is not sent after it.
int swallow_errors(Connection* connection, int status) {
  send_all(connection->socket.socket, "custom " + std::to_string(status));
  return 0;
}
// Returns 1 for each message, which takes it and keeps it out of the error log.
int drop_messages(const Connection*, const char*) {
  return 1;
}

}  // namespace

TEST(RequestLoop, CallsTheHooks) {
  TempDir root;
  std::string errors = root.path + "/error.log";
  // Zero-initialised so any hook not set below stays null.
  ServerHooks hooks = {};
  hooks.request_filter = answer_from_filter;
  hooks.request_done = remember_status;
  hooks.error_filter = swallow_errors;
  hooks.log_filter = drop_messages;
  TestServer server({{"document_root", root.path}, {"error_log_file", errors}}, &hooks);
  ASSERT_NE(server.context, nullptr);
  EXPECT_EQ(http_exchange(server.port, "GET /hooked HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 299 Hooked\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(done_status, 299);
  EXPECT_EQ(http_exchange(server.port, "GET /missing HTTP/1.1\r\n\r\n"), "custom 404");
  EXPECT_EQ(done_status, 404);
  // This long path would otherwise produce an error log message.
  http_exchange(server.port, "GET /" + std::string(300, 'x') + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_file(errors), "");  // the log filter took every message
}

// The client reads one chunk of an 8 MiB file and closes, three times. The server must then still
// answer another request.
TEST(RequestLoop, ClientLeavingMidResponseDoesNotStopTheServer) {
  TempDir root;
  root.write("big.bin", std::string(8 << 20, 'b'));
  root.write("a.txt", "still here");
  TestServer server({{"document_root", root.path}});
  for (int i = 0; i < 3; ++i) {
    int s = connect_loopback(server.port);
    send_all(s, "GET /big.bin HTTP/1.1\r\n\r\n");
    char some[1024];
    EXPECT_GT(recv(s, some, sizeof some, 0), 0);
    close(s);  // gone, with most of the file unsent
  }
  EXPECT_EQ(http_get(server.port, "/a.txt").body, "still here");
}

// Every number a client sends, at the edges of the integer types: the server answers, stays
// up, and never reads a body it did not take as the next request.
TEST(RequestLoop, ClientNumbersAtTheEdgesOfTheIntegerTypes) {
  TempDir root;
  root.write("a.txt", "0123456789");
  TestServer server(
      {{"document_root", root.path}, {"enable_keep_alive", "yes"}, {"request_timeout_ms", "500"}});
  ASSERT_NE(server.context, nullptr) << server.error;
  const std::string follow = "GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n";

  // Content-Length: a body announced but not sent ends the connection after one answer; one
  // that does not fit 63 bits is refused.
  struct LengthCase {
    std::string length;
    int answers;
    std::string status_line;
  };
  // A length of "0" leaves the follow-up as the next request, giving two answers. For each larger
  // length, the four "body" bytes and the follow-up are taken as part of an unfinished body, so
  // one answer comes. 9223372036854775808 is 2^63, which does not fit a signed 64-bit number, so
  // it gets 400.
  const std::vector<LengthCase> lengths = {
      {"0", 2, "HTTP/1.1 200 OK"},
      {"2147483648", 1, "HTTP/1.1 200 OK"},
      {"4294967296", 1, "HTTP/1.1 200 OK"},
      {"9223372036854775807", 1, "HTTP/1.1 200 OK"},
      {"9223372036854775808", 1, "HTTP/1.1 400 Bad Request"},
  };
  for (const char* method : {"GET", "POST", "PUT"}) {
    for (const LengthCase& c : lengths) {
      std::string body = c.length == "0" ? "" : "body";
      std::string request = std::string(method) +
                            " /a.txt HTTP/1.1\r\nContent-Length: " + c.length + "\r\n\r\n" + body +
                            follow;
      std::string answer = http_exchange(server.port, request);
      std::string expected_status = c.status_line;
      // The server has no put_delete_auth_file, so each PUT the length check accepts gets 401
      // instead.
      if (std::string(method) == "PUT" && expected_status == "HTTP/1.1 200 OK") {
        expected_status = "HTTP/1.1 401 Unauthorized";  // no put_delete_auth_file
      }
      EXPECT_EQ(parse_response(answer).status_line, expected_status) << method << " " << c.length;
      // A 401 always closes the connection, so a PUT never sees the follow-up answered.
      int answers = std::string(method) == "PUT" ? 1 : c.answers;
      EXPECT_EQ(count_of(answer, "HTTP/1.1 "), answers) << method << " " << c.length;
    }
  }

  // Byte ranges: positions past the file or beyond 63 bits are not satisfiable or cut to it.
  struct RangeCase {
    std::string range;
    int status;
    std::string body;
  };
  // The file is 10 bytes. A start at or past byte 10 gives 416 whatever its size, and an end past
  // the file is cut to byte 9. The huge suffix range gives 200 and the whole file.
  const std::vector<RangeCase> ranges = {
      {"bytes=0-", 206, "0123456789"},
      {"bytes=0-0", 206, "0"},
      {"bytes=2147483648-", 416, ""},
      {"bytes=4294967296-4294967297", 416, ""},
      {"bytes=9223372036854775807-", 416, ""},
      {"bytes=9223372036854775808-", 416, ""},
      {"bytes=0-9223372036854775807", 206, "0123456789"},
      {"bytes=0-9223372036854775808", 206, "0123456789"},
      {"bytes=5-99999999999999999999999", 206, "56789"},
      {"bytes=-9223372036854775808", 200, "0123456789"},
      {"bytes=9-2147483648", 206, "9"},
  };
  for (const RangeCase& c : ranges) {
    HttpResponse response = http_get(server.port, "/a.txt", "Range: " + c.range + "\r\n");
    EXPECT_EQ(response.status, c.status) << c.range;
    EXPECT_EQ(response.body, c.body) << c.range;
  }
  // After every edge case the same connection-less GET still gets the whole file.
  EXPECT_EQ(http_get(server.port, "/a.txt").body, "0123456789");
}

// A body in a coding the server does not decode must not be read as the next request.
TEST(RequestLoop, UndecodedTransferEncodingsCloseTheConnection) {
  TempDir root;
  root.write("a.txt", "AAA");
  TestServer server({{"document_root", root.path}, {"enable_keep_alive", "yes"}});
  ASSERT_NE(server.context, nullptr) << server.error;
  for (std::string request :
       {"POST /a.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
        "GET /a.txt HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
        "GET /a.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n"}) {
    // The body is chunk framing around a complete GET request. A single answer carrying
    // "Connection: close" shows that it was not run as a second request.
    std::string smuggled = "1c\r\nGET /a.txt HTTP/1.1\r\n\r\n\r\n0\r\n\r\n";
    std::string answer = http_exchange(server.port, request + smuggled);
    EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1) << request;
    HttpResponse response = parse_response(answer);
    EXPECT_EQ(response.status, 200) << request;
    EXPECT_EQ(response.header("Connection"), "close") << request;
  }
}
