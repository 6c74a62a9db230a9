// Static file responses on a real loopback server: exact heads under the launcher's cache and
// CORS settings, single byte ranges (and 416), 304 answers, content from the file hook,
// pipelined responses on a kept-alive connection, and curl as the client for ranges.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "server/content/content.h"
#include "server/http/http.h"
#include "server/vexora_server.h"
#include "tests/support/test_support.h"

namespace {

// Modification time stamped on every fixture file; kFileDate is the form the tests expect in
// Last-Modified, and the Etag part before the dot stays the same for every file because they all
// share this time.
constexpr int64_t kFileTime = 1573030177;
const char kFileDate[] = "Wed, 06 Nov 2019 08:49:37 GMT";
// Body that provide_stylesheet hands out; it is never written to the document root, so any request
// for it must be answered from this buffer.
const char kHookedCss[] = "body { color: black; }\n/* served from memory */\n";

// Shared between note_bytes_sent, which the server calls when a request ends, and the test body
// that reads it; -1 until the first request has finished.
std::atomic<int64_t> last_bytes_sent{-1};

// File hook: claims only paths ending in "/hooked.css" and returns nullptr for every other path,
// so the other fixture files are still served from the disk.
const char* provide_stylesheet(const Connection*, const char* path, int* length) {
  static const char kName[] = "/hooked.css";
  size_t path_length = std::strlen(path);
  // Suffix check; sizeof kName - 1 is 11, the name without its terminator. Testing the length
  // first keeps the pointer arithmetic inside the path, e.g. "/x" (length 2) is refused before
  // strcmp runs.
  if (path_length < sizeof kName - 1 ||
      std::strcmp(path + path_length - (sizeof kName - 1), kName) != 0) {
    return nullptr;
  }
  *length = static_cast<int>(sizeof kHookedCss - 1);
  return kHookedCss;
}

// request_done hook: copies the connection's byte count for the finished request, which the
// hooked-content test expects to be 0 for memory-served content and 1000 for big.bin.
void note_bytes_sent(Connection* connection, int) {
  last_bytes_sent = connection->bytes_sent;
}

void set_file_time(const std::string& path, int64_t seconds) {
  // Sets both the access and the modification time; a failing ASSERT here returns from this helper
  // only, not from the calling test.
  timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

std::string request(const std::string& method, const std::string& target,
                    const std::string& headers = "") {
  // The blank line ends the head, and no body is ever sent; each extra header passed in must
  // already end in "\r\n".
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

std::string head_of(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  // Keeps the blank line itself (end + 4) so results compare against full expected heads; with no
  // blank line the whole input is returned.
  return end == std::string::npos ? raw : raw.substr(0, end + 4);
}

// Fixture: five files with one fixed time, the stylesheet hook, the byte-count hook and two
// operator MIME types, all on one server per test.
struct StaticFiles : ::testing::Test {
  TempDir dir;
  std::string bytes1000;
  ServerHooks hooks = {};
  std::unique_ptr<TestServer> server;

  void SetUp() override {
    // Letters stepping by 7 modulo 26, so slices at different offsets differ and a wrong range
    // offset changes the compared body.
    for (int i = 0; i < 1000; ++i) bytes1000.push_back(static_cast<char>('A' + (i * 7) % 26));
    const std::pair<const char*, std::string> files[] = {
        {"data.xml", "<data/>"}, {"photo.jpg", std::string("\xff\xd8\xff\xe0", 4)},
        {"a.pic", "pic"},        {"a.special", "special"},
        {"big.bin", bytes1000},
    };
    for (const auto& file : files) set_file_time(dir.write(file.first, file.second), kFileTime);
    hooks.file_provider = provide_stylesheet;
    hooks.request_done = note_bytes_sent;
    server = std::make_unique<TestServer>(
        OptionList{{"document_root", dir.path},
                   {"extra_mime_types", ".pic=image/pic,.special=app/special"}},
        &hooks);
    ASSERT_NE(server->context, nullptr) << server->error;
  }

  // Writes straight into the running server's context, so the next exchange already uses these
  // settings.
  void policy(int no_cache, int textual_only, int cors) {
    server->context->send_no_cache = no_cache;
    server->context->no_cache_textual_only = textual_only;
    server->context->send_cors = cors;
  }

  // One request on a new connection; returns everything the server sent until it closed.
  std::string exchange(const std::string& text) { return http_exchange(server->port, text); }
};

TEST_F(StaticFiles, HeadFollowsTheCacheAndCorsPolicy) {
  struct Case {
    const char* file;
    int no_cache, textual_only, cors;
    bool no_cache_block;
    const char* type;
    int length;
  } cases[] = {
      {"data.xml", 1, 1, 1, true, "text/xml", 7},      // launcher defaults, textual
      {"photo.jpg", 1, 1, 1, false, "image/jpeg", 4},  // defaults, not textual
      {"photo.jpg", 1, 0, 1, true, "image/jpeg", 4},   // -nocache=all
      {"data.xml", 0, 0, 0, false, "text/xml", 7},     // -nocache=off -cors=false
      {"a.pic", 1, 1, 1, false, "image/pic", 3},       // operator type, a slice of the option
      {"a.special", 1, 1, 1, true, "app/special", 7},  // "app..." counts as textual
      {"big.bin", 1, 1, 0, true, "application/octet-stream", 1000},
  };
  for (const Case& c : cases) {
    policy(c.no_cache, c.textual_only, c.cors);
    std::string raw = exchange(request("GET", std::string("/") + c.file));
    HttpResponse response = parse_response(raw);
    std::string date = response.header("Date");
    // The head is compared byte for byte, so header order matters; when the no-cache block is
    // sent, Last-Modified carries the response Date instead of the file time.
    std::string expected =
        "HTTP/1.1 200 OK\r\nDate: " + date +
        "\r\nLast-Modified: " + (c.no_cache_block ? date : kFileDate) + "\r\nEtag: \"5dc28921." +
        std::to_string(c.length) + "\"\r\n" +
        (c.no_cache_block ? "Cache-Control: no-cache, must-revalidate\r\nPragma: no-cache\r\n"
                          : "") +
        (c.cors ? "Access-Control-Allow-Origin: *\r\n" : "") + "Content-Type: " + c.type +
        "\r\nContent-Length: " + std::to_string(c.length) +
        "\r\nConnection: close\r\nAccept-Ranges: bytes\r\n\r\n";
    EXPECT_EQ(head_of(raw), expected) << c.file;
    // The body read back must match the Content-Length the head announced.
    EXPECT_EQ(static_cast<int>(response.body.size()), c.length) << c.file;
  }
}

TEST_F(StaticFiles, SingleRangesAndUnsatisfiableOnes) {
  // All three settings off, so no cache or CORS headers take part in the range heads.
  policy(0, 0, 0);
  struct Case {
    const char* method;
    const char* range;
    const char* status_line;
    int length;
    const char* content_range;  // "" when there must be none
    int body_from;
  } cases[] = {
      {"GET", "bytes=0-99", "HTTP/1.1 206 Partial Content", 100, "bytes 0-99/1000", 0},
      {"GET", "bytes=900-", "HTTP/1.1 206 Partial Content", 100, "bytes 900-999/1000", 900},
      {"GET", "bytes=900-5000", "HTTP/1.1 206 Partial Content", 100, "bytes 900-999/1000", 900},
      {"GET", "bytes=999-999", "HTTP/1.1 206 Partial Content", 1, "bytes 999-999/1000", 999},
      {"GET", "bytes=0-99,200-299", "HTTP/1.1 206 Partial Content", 100, "bytes 0-99/1000", 0},
      {"GET", "bytes=-100", "HTTP/1.1 200 OK", 1000, "", 0},
      {"GET", "items=0-5", "HTTP/1.1 200 OK", 1000, "", 0},
      {"GET", "bytes=1000-", "HTTP/1.1 416 Range Not Satisfiable", 0, "bytes */1000", 0},
      {"GET", "bytes=5000-6000", "HTTP/1.1 416 Range Not Satisfiable", 0, "bytes */1000", 0},
      {"GET", "bytes=500-100", "HTTP/1.1 416 Range Not Satisfiable", 0, "bytes */1000", 0},
      {"HEAD", "bytes=0-99", "HTTP/1.1 206 Partial Content", 100, "bytes 0-99/1000", 0},
      {"HEAD", "", "HTTP/1.1 200 OK", 1000, "", 0},
  };
  for (const Case& c : cases) {
    // An empty range string means the request carries no Range header at all.
    std::string headers = c.range[0] ? std::string("Range: ") + c.range + "\r\n" : "";
    std::string raw = exchange(request(c.method, "/big.bin", headers));
    HttpResponse response = parse_response(raw);
    SCOPED_TRACE(std::string(c.method) + " " + c.range);
    EXPECT_EQ(response.status_line, c.status_line);
    EXPECT_EQ(response.header("Content-Length"), std::to_string(c.length));
    EXPECT_EQ(response.header("Content-Range"), c.content_range);
    EXPECT_EQ(response.has_header("Content-Range"), c.content_range[0] != '\0');
    // The range line is the last line of the head.
    if (c.content_range[0]) {
      EXPECT_NE(raw.find("Accept-Ranges: bytes\r\nContent-Range: "), std::string::npos);
    }
    bool head = std::strcmp(c.method, "HEAD") == 0;
    // body_from is the offset into bytes1000, e.g. "bytes=900-5000" expects substr(900, 100); HEAD
    // answers carry the same head but no body.
    EXPECT_EQ(response.body, head ? "" : bytes1000.substr(c.body_from, c.length));
  }
}

TEST_F(StaticFiles, NotModifiedOnlyWhileNoCacheIsOff) {
  // The Etag data.xml (7 bytes) gets; upper_tag differs only in letter case.
  const std::string tag = "\"5dc28921.7\"";
  const std::string upper_tag = "\"5DC28921.7\"";
  struct Case {
    int no_cache;
    std::string headers;
    int status;
  } cases[] = {
      {0, "If-None-Match: " + tag + "\r\n", 304},
      {0, "If-None-Match: " + upper_tag + "\r\n", 304},
      {0, "If-None-Match: W/" + tag + "\r\n", 200},
      {0, "If-None-Match: " + tag + ", \"other\"\r\n", 200},
      {0, "If-Modified-Since: " + std::string(kFileDate) + "\r\n", 304},
      {0, "If-Modified-Since: Thu, 07 Nov 2019 00:00:00 GMT\r\n", 304},
      {0, "If-Modified-Since: Tue, 05 Nov 2019 00:00:00 GMT\r\n", 200},
      {0, "If-Modified-Since: not a date\r\n", 200},
      {0, "If-None-Match: \"nope\"\r\nIf-Modified-Since: " + std::string(kFileDate) + "\r\n", 304},
      {1, "If-None-Match: " + tag + "\r\n", 200},
      {1, "If-Modified-Since: " + std::string(kFileDate) + "\r\n", 200},
  };
  for (const Case& c : cases) {
    policy(c.no_cache, 0, 1);
    HttpResponse response = parse_response(exchange(request("GET", "/data.xml", c.headers)));
    EXPECT_EQ(response.status, c.status) << c.no_cache << " " << c.headers;
    EXPECT_EQ(response.body, c.status == 304 ? "" : "<data/>") << c.headers;
  }
}

TEST_F(StaticFiles, HookedContentIsServedFromMemoryAndNotCounted) {
  // no_cache on with textual_only, so text/css gets Cache-Control as well.
  policy(1, 1, 1);
  std::string css(kHookedCss);
  HttpResponse whole = parse_response(exchange(request("GET", "/hooked.css")));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Type"), "text/css");
  EXPECT_EQ(whole.header("Cache-Control"), "no-cache, must-revalidate");
  EXPECT_EQ(whole.body, css);
  // Content from the hook adds nothing to bytes_sent.
  EXPECT_EQ(last_bytes_sent.load(), 0);

  HttpResponse part =
      parse_response(exchange(request("GET", "/hooked.css", "Range: bytes=5-9\r\n")));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, css.substr(5, 5));

  // The same server counts the 1000 body bytes of a file sent from the disk.
  parse_response(exchange(request("GET", "/big.bin")));
  EXPECT_EQ(last_bytes_sent.load(), 1000);
}

TEST(StaticFileKeepAlive, PipelinedResponsesEndWhereTheirLengthsSay) {
  TempDir dir;
  std::string bytes(3000, 'x');
  // 3000 bytes cycling through 23 letters, so any slice shows its offset.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
  dir.write("f.bin", bytes);
  TestServer server({{"document_root", dir.path}, {"enable_keep_alive", "yes"}});
  ASSERT_NE(server.context, nullptr) << server.error;
  // Four requests in one write; the server answers them in order on one connection, and the last
  // one asks it to close.
  std::string raw =
      http_exchange(server.port, request("GET", "/f.bin", "Range: bytes=10-19\r\n") +
                                     request("GET", "/f.bin", "Range: bytes=5000-\r\n") +
                                     request("HEAD", "/f.bin") +
                                     request("GET", "/f.bin", "Connection: close\r\n"));
  // The range past the end (5000 of 3000 bytes) is a 416 with no body, and HEAD has none either;
  // both still keep the connection open.
  std::string expected_bodies[] = {bytes.substr(10, 10), "", "", bytes};
  const char* connections[] = {"keep-alive", "keep-alive", "keep-alive", "close"};
  // Each round cuts off one head and exactly the expected body length, so a body longer than
  // announced would shift the next head.
  for (int i = 0; i < 4; ++i) {
    size_t head_end = raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << "response " << i;
    HttpResponse response = parse_response(raw.substr(0, head_end + 4));
    size_t length = expected_bodies[i].size();
    EXPECT_EQ(response.header("Connection"), connections[i]) << i;
    EXPECT_EQ(raw.substr(head_end + 4, length), expected_bodies[i]) << i;
    raw.erase(0, head_end + 4 + length);
  }
  // Nothing may follow the fourth answer.
  EXPECT_EQ(raw, "");
}

TEST_F(StaticFiles, CurlFetchesRanges) {
  // Same settings as the head test's defaults, so curl sees the full header set.
  policy(1, 1, 1);
  struct Case {
    const char* range;
    const char* code;
    int from;
    int length;
  } cases[] = {
      {"0-99", "206", 0, 100},
      {"900-", "206", 900, 100},
      {"10-10", "206", 10, 1},
      {"2000-", "416", 0, 0},
  };
  for (const Case& c : cases) {
    std::string out = dir.path + "/curl-out";
    int status = -1;
    // -r sends the range, -o writes the body to a file that each case overwrites, and -w prints
    // only the status code.
    std::string code = run_command(
        "curl -s --max-time 20 -r " + std::string(c.range) + " -o '" + out +
            "' -w '%{http_code}' http://127.0.0.1:" + std::to_string(server->port) + "/big.bin",
        &status);
    EXPECT_EQ(code, c.code) << c.range;
    // For 416 the expected body is substr(0, 0), an empty file.
    EXPECT_EQ(read_file(out), bytes1000.substr(c.from, c.length)) << c.range;
  }
}

}  // namespace

// The file handler alone, on a socket pair: no listener, no worker, the same bytes.
TEST(StaticFileHandler, AnswersARangeWithoutAServer) {
  TempDir dir;
  std::string path = dir.write("a.txt", "0123456789");
  set_file_time(path, kFileTime);
  // Socket pair standing in for a client; receive feeds the request head to the connection.
  PairedConnection paired;
  ASSERT_TRUE(paired.receive("GET /a.txt HTTP/1.1\r\nRange: bytes=2-4\r\n\r\n"));
  FileInfo info = {};
  // Looks the file up through the connection's own file provider, filling info that
  // send_file_response needs.
  ASSERT_TRUE(stat_path(connection_files(&paired.connection), path.c_str(), &info));
  // Writes head and body for bytes 2-4 inclusive, i.e. "234" of "0123456789".
  send_file_response(path.c_str(), &paired.connection, &info);
  HttpResponse response = parse_response(paired.answer());
  EXPECT_EQ(response.status_line, "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(response.header("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(response.header("Last-Modified"), kFileDate);
  EXPECT_EQ(response.body, "234");
  EXPECT_EQ(paired.connection.status, 206);
  // The connection records the 206 status and counts only the three body bytes.
  EXPECT_EQ(paired.connection.bytes_sent, 3);
}

// An answer that ends at the close says nothing of its length and marks the connection.
TEST(StaticFileHandler, ClosingHeadsMarkTheConnection) {
  PairedConnection paired;
  ASSERT_TRUE(paired.receive("OPTIONS /x HTTP/1.1\r\n\r\n"));
  // The format string gets "/x" for %s, so the Location line reads "/x/".
  send_closing_head(&paired.connection, 301, "Moved Permanently", "Location: %s/\r\n", "/x");
  EXPECT_EQ(paired.connection.close_requested, 1);
  EXPECT_EQ(paired.connection.status, 301);
  // No Content-Length or Connection header: the close marks the end of the answer.
  EXPECT_EQ(paired.answer(), "HTTP/1.1 301 Moved Permanently\r\nLocation: /x/\r\n\r\n");
}
