// PUT and PROPFIND on a real loopback server: new, replaced and offset uploads, folder
// creation, 411/417/577 answers that leave the earlier file untouched and no temporary file
// behind, the interim 100 answer, the multistatus document checked with xmllint, and curl as
// the client for uploads, deletion and PROPFIND behind Digest authentication.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "server/access/access.h"
#include "server/content/content.h"
#include "server/vexora_server.h"
#include "tests/support/test_support.h"

namespace {

const char kRealm[] = "vexora.test";
const char kUser[] = "user";
const char kPassword[] = "secret";
// Every md5_hex call ends its list of strings with this null pointer.
const char* const kEnd = nullptr;

// Digest with qop=auth: HA1 hashes user, realm and password, HA2 hashes method and target, and the
// response hashes HA1, the test nonce, the fixed count "00000001", the fixed cnonce "c0ffee",
// "auth" and HA2; uri must be the exact request target.
std::string digest_header(const std::string& method, const std::string& uri) {
  // 32 hex digits plus the terminating NUL.
  char ha1[33];
  char ha2[33];
  char response[33];
  md5_hex(ha1, kUser, ":", kRealm, ":", kPassword, kEnd);
  md5_hex(ha2, method.c_str(), ":", uri.c_str(), kEnd);
  const std::string nonce = test_nonce();
  md5_hex(response, ha1, ":", nonce.c_str(), ":", "00000001", ":", "c0ffee", ":", "auth", ":", ha2,
          kEnd);
  return std::string("Authorization: Digest username=\"") + kUser + "\", realm=\"" + kRealm +
         "\", nonce=\"" + nonce + "\", uri=\"" + uri +
         "\", qop=auth, nc=00000001, cnonce=\"c0ffee\", " + "response=\"" + response + "\"\r\n";
}

// Names of hidden files left anywhere below `root` (temporary upload files among them).
std::vector<std::string> dot_files(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string name = entry.path().filename().string();
    // Catches any temporary upload file left behind, in any folder below root.
    if (name[0] == '.') found.push_back(entry.path().string());
  }
  return found;
}

// Reads up to and including the blank line that ends a head.
std::string read_head(int socket) {
  std::string head;
  char byte;
  // Reads one byte at a time so nothing past the blank line is taken, leaving the final answer in
  // the socket for read_until_close.
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd entry = {socket, POLLIN, 0};
    // Each byte waits up to 10 seconds; on timeout or close the partial head is returned.
    if (poll(&entry, 1, 10000) <= 0 || recv(socket, &byte, 1, 0) != 1) break;
    head.push_back(byte);
  }
  return head;
}

// The hrefs of a multistatus document as an XML parser reads them; "" when it is not
// well-formed.
std::vector<std::string> parsed_hrefs(const std::string& folder, const std::string& xml) {
  std::string file = folder + "/answer.xml";
  // Overwrites answer.xml in the folder on every call.
  FILE* out = fopen(file.c_str(), "wb");
  fwrite(xml.data(), 1, xml.size(), out);
  fclose(out);
  int status = -1;
  run_command("xmllint --noout '" + file + "' 2>/dev/null", &status);
  // A non-zero xmllint exit returns the single entry "not well-formed", which no expected href
  // list matches.
  if (status != 0) return {"not well-formed"};
  // local-name() matches href elements whatever prefix the document binds.
  std::string text =
      run_command("xmllint --xpath \"//*[local-name()='href']/text()\" '" + file + "'");
  std::vector<std::string> hrefs;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) hrefs.push_back(line);
  // Sorted, so the order of entries in the document does not matter; expected lists are written
  // sorted.
  std::sort(hrefs.begin(), hrefs.end());
  return hrefs;
}

struct Uploads : ::testing::Test {
  TempDir dir;
  std::string root;
  std::unique_ptr<TestServer> server;

  void SetUp() override {
    // The document root is www; the password file lives outside it, under private.
    root = dir.mkdir("www");
    char ha1[33];
    md5_hex(ha1, kUser, ":", kRealm, ":", kPassword, kEnd);
    std::string passwords =
        dir.write("private/passwords", std::string(kUser) + ":" + kRealm + ":" + ha1 + "\n");
    // The auth file guards PUT and DELETE; PROPFIND requests here go without credentials and still
    // succeed.
    server = std::make_unique<TestServer>(OptionList{{"document_root", root},
                                                     {"put_delete_auth_file", passwords},
                                                     {"authentication_domain", kRealm},
                                                     {"enable_directory_listing", "yes"}});
    ASSERT_NE(server->context, nullptr) << server->error;
  }

  std::string file(const std::string& relative) { return dir.read("www/" + relative); }

  // with_length false drops Content-Length and with_auth false drops Authorization, which the
  // failure cases use; the digest covers the exact target.
  std::string put(const std::string& target, const std::string& headers, const std::string& body,
                  bool with_length = true, bool with_auth = true) {
    std::string head = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    if (with_auth) head += digest_header("PUT", target);
    if (with_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return http_exchange(server->port, head + "\r\n" + body);
  }

  std::string curl(const std::string& arguments) {
    // The body goes to /dev/null and only the status code is printed; 2>&1 puts curl's errors into
    // the compared output.
    return run_command("curl -s --max-time 20 -o /dev/null -w '%{http_code}' " + arguments +
                       " 2>&1");
  }

  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server->port) + path;
  }
};

TEST_F(Uploads, PutStoresBodiesAndAnswersWithTheStatusLine) {
  struct Case {
    const char* what;
    const char* existing;  // content before the request, nullptr: no file
    const char* target;
    std::string headers;
    std::string body;
    std::string answer;
    std::string content;
  } cases[] = {
      {"new file", nullptr, "/new.txt", "", "hello", "HTTP/1.1 201 OK\r\n\r\n", "hello"},
      {"replaced file", "old contents", "/old.txt", "", "new", "HTTP/1.1 200 OK\r\n\r\n", "new"},
      {"offset inside", "0123456789", "/part.txt", "Content-Range: bytes=3-4/10\r\n", "ab",
       "HTTP/1.1 206 OK\r\n\r\n", "012ab"},
      {"offset past the end", "xy", "/gap.txt", "Content-Range: bytes=5-6\r\n", "ab",
       "HTTP/1.1 206 OK\r\n\r\n", std::string("xy\0\0\0ab", 7)},
      {"offset in a new file", nullptr, "/fresh.txt", "Content-Range: bytes=2-\r\n", "ab",
       "HTTP/1.1 206 OK\r\n\r\n", std::string("\0\0ab", 4)},
      {"missing folders", nullptr, "/a/b/c/deep.txt", "", "deep", "HTTP/1.1 201 OK\r\n\r\n",
       "deep"},
      {"large body", "x", "/large.bin", "", std::string(100000, 'L'), "HTTP/1.1 200 OK\r\n\r\n",
       std::string(100000, 'L')},
  };
  for (const Case& c : cases) {
    std::string relative = std::string(c.target).substr(1);
    if (c.existing) dir.write("www/" + relative, c.existing);
    EXPECT_EQ(put(c.target, c.headers, c.body), c.answer) << c.what;
    EXPECT_EQ(file(relative), c.content) << c.what;
  }
  // Neither an upload nor a replace may leave a hidden temporary file.
  EXPECT_EQ(dot_files(root), std::vector<std::string>{});
}

TEST_F(Uploads, PutToAFolderPathCreatesTheFolders) {
  // A target ending in a slash creates the folders, 201 the first time and 200 once they exist.
  EXPECT_EQ(put("/made/sub/", "", ""), "HTTP/1.1 201 OK\r\n\r\n");
  EXPECT_TRUE(std::filesystem::is_directory(root + "/made/sub"));
  EXPECT_EQ(put("/made/sub/", "", ""), "HTTP/1.1 200 OK\r\n\r\n");
  // A PUT without the trailing slash to an existing folder is a 500 and leaves the folder in
  // place.
  EXPECT_EQ(parse_response(put("/made", "", "x")).status, 500);  // a folder is no file
  EXPECT_TRUE(std::filesystem::is_directory(root + "/made/sub"));
}

TEST_F(Uploads, FailedPutsLeaveTheOldFileAndNoTemporaryFile) {
  struct Case {
    const char* what;
    std::string headers;
    bool with_length;
    bool with_auth;
    int status;
  } cases[] = {
      {"no Content-Length", "", false, true, 411},
      {"unknown expectation", "Expect: something-else\r\n", true, true, 417},
      {"no credentials", "", true, false, 401},
  };
  for (const Case& c : cases) {
    // Rewritten before each case, so each failure is checked against the same old content.
    dir.write("www/keep.txt", "precious");
    HttpResponse response =
        parse_response(put("/keep.txt", c.headers, "replacement", c.with_length, c.with_auth));
    EXPECT_EQ(response.status, c.status) << c.what;
    EXPECT_EQ(file("keep.txt"), "precious") << c.what;
  }
  EXPECT_EQ(parse_response(put("/keep.txt", "", "x", false)).status_line,
            "HTTP/1.1 411 Length Required");
  EXPECT_EQ(parse_response(put("/keep.txt", "Expect: x\r\n", "x")).status_line,
            "HTTP/1.1 417 Expectation Failed");

  // A body cut short by the client: 577, and the earlier file as it was.
  int socket = connect_loopback(server->port);
  ASSERT_GE(socket, 0);
  // Announces 100 bytes but sends 10.
  send_all(socket, "PUT /keep.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                       digest_header("PUT", "/keep.txt") + "Content-Length: 100\r\n\r\n" +
                       std::string(10, 'z'));
  // Ends the sending side, so the server meets the end of the stream instead of waiting for the
  // other 90 bytes.
  shutdown(socket, SHUT_WR);
  HttpResponse cut = parse_response(read_until_close(socket));
  close(socket);
  EXPECT_EQ(cut.status_line, "HTTP/1.1 577 Internal Server Error");
  EXPECT_EQ(file("keep.txt"), "precious");
  // The cut-short upload leaves no hidden temporary file either.
  EXPECT_EQ(dot_files(root), std::vector<std::string>{});
}

TEST_F(Uploads, ContinueIsSentBeforeTheBodyIsRead) {
  dir.write("www/wait.txt", "before");
  int socket = connect_loopback(server->port);
  ASSERT_GE(socket, 0);
  // Head only: the body waits until the interim answer has come.
  send_all(socket, "PUT /wait.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                       digest_header("PUT", "/wait.txt") +
                       "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // The interim answer is a bare status line; read_head stops at its blank line, so the final
  // answer is read separately.
  EXPECT_EQ(read_head(socket), "HTTP/1.1 100 Continue\r\n\r\n");
  send_all(socket, "after");
  // The existing file is replaced, hence 200 and no headers.
  EXPECT_EQ(read_until_close(socket), "HTTP/1.1 200 OK\r\n\r\n");
  close(socket);
  EXPECT_EQ(file("wait.txt"), "after");
}

TEST_F(Uploads, PropfindListsOneLevelAsWellFormedXml) {
  dir.write("www/dav/plain.txt", "12345");
  // Names with XML special characters and non-ASCII UTF-8 bytes test escaping; .secret and
  // site.htpasswd must not appear in any listing.
  dir.write("www/dav/a&b<c>'\"d.txt", "1");
  dir.write("www/dav/\xc3\xa4 \xc3\xb6.txt", "1");
  dir.write("www/dav/sub/inner.txt", "1");
  dir.write("www/dav/.secret", "1");
  dir.write("www/dav/site.htpasswd", "1");
  struct Case {
    const char* target;
    const char* depth;  // nullptr: no Depth header
    std::vector<std::string> hrefs;
  } cases[] = {
      {"/dav/",
       nullptr,
       {"/dav/", "/dav/%c3%a4%20%c3%b6.txt", "/dav/a%26b%3cc%3e%27%22d.txt", "/dav/plain.txt",
        "/dav/sub"}},
      {"/dav/",
       "1",
       {"/dav/", "/dav/%c3%a4%20%c3%b6.txt", "/dav/a%26b%3cc%3e%27%22d.txt", "/dav/plain.txt",
        "/dav/sub"}},
      {"/dav/",
       "infinity",
       {"/dav/", "/dav/%c3%a4%20%c3%b6.txt", "/dav/a%26b%3cc%3e%27%22d.txt", "/dav/plain.txt",
        "/dav/sub"}},
      {"/dav/", "0", {"/dav/"}},
      {"/dav/plain.txt", nullptr, {"/dav/plain.txt"}},
  };
  for (const Case& c : cases) {
    std::string headers = c.depth ? std::string("Depth: ") + c.depth + "\r\n" : "";
    std::string raw =
        http_exchange(server->port, std::string("PROPFIND ") + c.target +
                                        " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    // Exact head expected before the XML body, with no Content-Length.
    std::string head =
        "HTTP/1.1 207 Multi-Status\r\nConnection: close\r\n"
        "Content-Type: text/xml; charset=utf-8\r\n\r\n";
    ASSERT_EQ(raw.substr(0, head.size()), head) << c.target;
    std::string body = raw.substr(head.size());
    EXPECT_TRUE(
        body.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus "
                         "xmlns:d='DAV:'>\n"));
    EXPECT_TRUE(body.ends_with("</d:multistatus>\n"));
    // The hrefs as xmllint reads them, so escaping mistakes show as a parse failure or a wrong
    // name.
    EXPECT_EQ(parsed_hrefs(dir.path, body), c.hrefs) << c.target << " " << (c.depth ? c.depth : "");
  }

  std::string file_answer =
      http_exchange(server->port, "PROPFIND /dav/plain.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // A file entry has an empty resourcetype followed by its length, 5 bytes for plain.txt.
  EXPECT_NE(file_answer.find("<d:resourcetype></d:resourcetype><d:getcontentlength>5<"),
            std::string::npos);
  std::string folder_answer =
      http_exchange(server->port, "PROPFIND /dav/ HTTP/1.1\r\nHost: 127.0.0.1\r\nDepth: 0\r\n\r\n");
  // The folder's own entry keeps the request's trailing slash and is marked as a collection.
  EXPECT_NE(folder_answer.find("<d:href>/dav/</d:href><d:propstat><d:prop><d:resourcetype>"
                               "<d:collection/></d:resourcetype>"),
            std::string::npos);
}

// The PROPFIND handler alone, on a socket-pair connection.
TEST(PropfindWithoutListing, AnswersOnlyForTheFolderItself) {
  TempDir dir;
  std::string folder = dir.mkdir("dav");
  dir.write("dav/plain.txt", "1");
  PairedConnection paired;
  // With listing off, only the folder's own entry is answered although it holds plain.txt.
  paired.set_option(Opt::enable_directory_listing, "no");
  ASSERT_TRUE(paired.receive("PROPFIND /dav/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  FileInfo info = {};
  // A default FileProvider looks the path up on the disk.
  ASSERT_TRUE(stat_path(FileProvider{}, folder.c_str(), &info));
  answer_propfind(&paired.connection, folder.c_str(), &info);
  HttpResponse response = parse_response(paired.answer());
  EXPECT_EQ(response.status, 207);
  EXPECT_EQ(parsed_hrefs(dir.path, response.body), std::vector<std::string>{"/dav/"});
}

TEST_F(Uploads, CurlUploadsDeletesAndAsksForProperties) {
  std::string payload;
  // 200000 bytes, large enough to arrive in many reads.
  for (int i = 0; i < 200000; ++i) payload.push_back(static_cast<char>('a' + i % 26));
  std::string local = dir.write("local/payload.bin", payload);
  std::string auth = std::string("--digest -u ") + kUser + ":" + kPassword + " ";

  struct Case {
    const char* what;
    const char* extra;
    const char* target;
  } cases[] = {
      {"plain upload", "-H 'Expect:'", "/up/plain.bin"},
      {"with 100-continue", "-H 'Expect: 100-continue'", "/up/continued.bin"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(curl(auth + c.extra + " -T '" + local + "' " + url(c.target)), "201") << c.what;
    EXPECT_EQ(file(std::string(c.target).substr(1)), payload) << c.what;
  }
  // The same target again is a replace, hence 200.
  EXPECT_EQ(curl(auth + "-T '" + local + "' " + url("/up/plain.bin")), "200");
  // Without credentials the upload is refused and no file is created.
  EXPECT_EQ(curl("-T '" + local + "' " + url("/up/refused.bin")), "401");
  EXPECT_FALSE(dir.exists("www/up/refused.bin"));

  // PROPFIND through curl needs no credentials; Depth 1 lists the two uploads.
  std::string xml = run_command("curl -s --max-time 20 -X PROPFIND -H 'Depth: 1' " + url("/up/"));
  EXPECT_EQ(parsed_hrefs(dir.path, xml),
            (std::vector<std::string>{"/up/", "/up/continued.bin", "/up/plain.bin"}));

  // DELETE without credentials is 401 and the file stays; with them it is 200 and the file is
  // gone.
  EXPECT_EQ(curl("-X DELETE " + url("/up/plain.bin")), "401");
  EXPECT_TRUE(dir.exists("www/up/plain.bin"));
  EXPECT_EQ(curl(auth + "-X DELETE " + url("/up/plain.bin")), "200");
  EXPECT_FALSE(dir.exists("www/up/plain.bin"));
  EXPECT_EQ(dot_files(root), std::vector<std::string>{});
}

}  // namespace

// Bodies of unknown length arrive in chunks; they land in the same atomic upload.
TEST_F(Uploads, ChunkedBodiesAreDecodedIntoTheUpload) {
  struct Case {
    const char* what;
    std::string body;
    std::string answer_start;
    const char* content;  // nullptr: the old file stays
  } cases[] = {
      {"chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "HTTP/1.1 200 OK", "hello world"},
      {"extensions and trailers", "3;name=v\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Sum: 1\r\n\r\n",
       "HTTP/1.1 200 OK", "abc0123456789"},
      {"upper-case hex, bare line feeds", "B\nhello world\n0\n\n", "HTTP/1.1 200 OK",
       "hello world"},
      {"empty body", "0\r\n\r\n", "HTTP/1.1 200 OK", ""},
      {"size that is no number", "zz\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
      {"size past 64 bits", "10000000000000000\r\nx\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request",
       nullptr},
      {"chunk longer than its size", "2\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
      {"body cut short", "5\r\nhel", "HTTP/1.1 577 Internal Server Error", nullptr},
      {"no last chunk", "5\r\nhello\r\n", "HTTP/1.1 577 Internal Server Error", nullptr},
  };
  for (const Case& c : cases) {
    dir.write("www/chunked.txt", "old");
    // The client stops sending after the body, so a body cut short ends at once.
    int s = connect_loopback(server->port);
    // No Host and no Content-Length; the chunked coding alone gives the body's end.
    send_all(s, "PUT /chunked.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" +
                    digest_header("PUT", "/chunked.txt") + "\r\n" + c.body);
    shutdown(s, SHUT_WR);
    std::string answer = read_until_close(s);
    close(s);
    // rfind with position 0 only matches at the start, so this checks the answer's first line.
    EXPECT_EQ(answer.rfind(c.answer_start, 0), 0u) << c.what << ": " << answer;
    EXPECT_EQ(file("chunked.txt"), c.content != nullptr ? c.content : "old") << c.what;
  }
  EXPECT_EQ(dot_files(root), std::vector<std::string>{});
  // A coding other than chunked alone is not decoded: the length stays unknown.
  std::string answer = put("/coded.txt", "Transfer-Encoding: gzip, chunked\r\n",
                           "5\r\nhello\r\n0\r\n\r\n", /*with_length=*/false);
  EXPECT_EQ(answer.rfind("HTTP/1.1 411 Length Required", 0), 0u) << answer;
  EXPECT_FALSE(dir.exists("www/coded.txt"));
}

TEST_F(Uploads, CurlUploadsFromAPipeInChunks) {
  std::string payload(100000, 'p');
  std::string local = dir.write("local/payload.txt", payload);
  std::string auth = std::string("--digest -u ") + kUser + ":" + kPassword + " ";
  // curl reads standard input to its end, so it sends the body with Transfer-Encoding: chunked.
  EXPECT_EQ(run_command("cat '" + local + "' | curl -s --max-time 20 -o /dev/null -w " +
                        "'%{http_code}' " + auth + "-T - " + url("/piped.txt")),
            "201");
  EXPECT_EQ(file("piped.txt"), payload);
}

// The offset of a Content-Range is a number the client chose: the body's end must still be a
// file position.
TEST_F(Uploads, ContentRangeOffsetsNeverOverflow) {
  struct Case {
    std::string range;
    std::string answer_start;
    int64_t size;  // of the stored file; -1: nothing stored
  } cases[] = {
      {"bytes=0-", "HTTP/1.1 206 OK", 4},
      {"bytes=2147483648-", "HTTP/1.1 206 OK", (INT64_C(1) << 31) + 4},
      {"bytes=4294967296-", "HTTP/1.1 206 OK", (INT64_C(1) << 32) + 4},
      {"bytes=9223372036854775804-", "HTTP/1.1 400 Bad Request", -1},
      {"bytes=9223372036854775807-", "HTTP/1.1 400 Bad Request", -1},
      {"bytes=9223372036854775808-", "HTTP/1.1 400 Bad Request", -1},  // read as the largest
      {"bytes=99999999999999999999999-", "HTTP/1.1 400 Bad Request", -1},
  };
  for (const Case& c : cases) {
    std::string answer = put("/offset.bin", "Content-Range: " + c.range + "\r\n", "body");
    EXPECT_EQ(answer.rfind(c.answer_start, 0), 0u) << c.range << ": " << answer;
    // file_size sets the error code when the file is absent, which maps to -1.
    std::error_code missing;
    auto size = std::filesystem::file_size(root + "/offset.bin", missing);
    EXPECT_EQ(missing ? -1 : static_cast<int64_t>(size), c.size) << c.range;
    // Removed after each case so the next starts without the file.
    std::filesystem::remove(root + "/offset.bin", missing);
  }
  EXPECT_EQ(dot_files(root), std::vector<std::string>{});
}
