// Measuring and parsing request heads in place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/http/http.h"

// measure_request_head returns the head's length up to and including its blank line, 0 while that
// line has not arrived, and -1 at an invalid byte. For example, 16 bytes of request line, 9 of
// "Host: a\r\n" and a final "\r\n" give 27.
TEST(MeasureRequestHead, FindsTheEndOfTheHeadOrAnInvalidByte) {
  struct Case {
    std::string bytes;
    int expected;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 27},
      {"GET / HTTP/1.1\n\n", 16},
      {"GET / HTTP/1.1\n\r\n", 17},
      {"GET / HTTP/1.1\r\nHost: a\r\n", 0},       // incomplete
      {"GET / HTTP/1.1\r\nX: a\tb\r\n\r\n", -1},  // TAB is invalid
      {"GET /\x01 HTTP/1.1\r\n\r\n", -1},
      {"GET /\x7f HTTP/1.1\r\n\r\n", -1},
      {"GET /\xc3\xa4 HTTP/1.1\r\n\r\n", 20},   // bytes from 0x80 on are accepted
      {"GET / HTTP/1.1\r\n\r\nGET /next", 18},  // pipelined bytes after the head
  };
  for (const Case& c : cases) {
    EXPECT_EQ(measure_request_head(c.bytes.data(), static_cast<int>(c.bytes.size())), c.expected)
        << c.bytes;
  }
}

TEST(ParseRequestHead, SplitsRequestLineAndHeadersInPlace) {
  std::string text = "  GET  /a/b?x=1  HTTP/1.1\r\nHost:   example\r\nUser-Agent: t/1\r\n\r\n";
  // The parser ends each field by writing into the buffer, and the fields point into it. So it
  // gets a writable copy, and the text must outlive `request`.
  std::vector<char> bytes(text.begin(), text.end());
  RequestInfo request = {};
  // Leading and doubled spaces around the request line's parts, and spaces after a header's colon,
  // are skipped. A full head still returns its whole length.
  ASSERT_EQ(parse_request_head(bytes.data(), static_cast<int>(bytes.size()), &request),
            static_cast<int>(text.size()));
  EXPECT_STREQ(request.method, "GET");
  EXPECT_STREQ(request.uri, "/a/b?x=1");
  EXPECT_STREQ(request.version, "1.1");
  ASSERT_EQ(request.header_count, 2);
  EXPECT_STREQ(request.headers[0].name, "Host");
  EXPECT_STREQ(request.headers[0].value, "example");
  EXPECT_STREQ(request.headers[1].name, "User-Agent");
  EXPECT_STREQ(request.headers[1].value, "t/1");
}

TEST(ParseRequestHead, AcceptsKnownMethodsAndStatusLinesOnly) {
  struct Case {
    std::string line;
    bool accepted;
    std::string version;
  };
  // Only a known method in upper case with "HTTP/" in upper case passes. A response status line is
  // accepted too, and its third field, "OK", ends up in `version`.
  const std::vector<Case> cases = {
      {"PROPFIND / HTTP/1.1", true, "1.1"}, {"get / HTTP/1.1", false, ""},
      {"BREW / HTTP/1.1", false, ""},       {"GET / HTTX/1.1", false, ""},
      {"HTTP/1.1 200 OK", true, "OK"},      {"GET / http/1.1", false, ""},
  };
  for (const Case& c : cases) {
    std::string text = c.line + "\r\n\r\n";
    std::vector<char> bytes(text.begin(), text.end());
    RequestInfo request = {};
    int result = parse_request_head(bytes.data(), static_cast<int>(bytes.size()), &request);
    EXPECT_EQ(result > 0, c.accepted) << c.line;
    if (c.accepted) {
      EXPECT_EQ(request.version, c.version) << c.line;
    }
  }
}

TEST(ParseRequestHead, KeepsTheFirst64Headers) {
  std::string text = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 70; ++i)
    text += "X-" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
  text += "\r\n";
  std::vector<char> bytes(text.begin(), text.end());
  RequestInfo request = {};
  ASSERT_GT(parse_request_head(bytes.data(), static_cast<int>(bytes.size()), &request), 0);
  // The 70 headers still parse, but only 64 are stored.
  EXPECT_EQ(request.header_count, 64);
  EXPECT_STREQ(request.headers[63].name, "X-63");
  // Names match without regard to case, and the dropped X-64 is not found.
  EXPECT_STREQ(find_header(&request, "x-5"), "v5");
  EXPECT_EQ(find_header(&request, "X-64"), nullptr);
}
