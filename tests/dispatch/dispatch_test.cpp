// Request dispatch: decoding and collapsing the path, mapping it under the document root, and
// the order in which a request finds its one answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/http/http.h"
#include "tests/support/test_support.h"

// Each case decodes the whole source into a 64-byte buffer. A "%" followed by two hex digits of
// either case becomes one byte, so "%2e%2E" gives "..". A "+" stays a "+". An escape that is cut
// short or not hex, as in "/100%", "/%4" or "/%zz", is copied byte for byte. The return value is
// the decoded length.
TEST(PercentDecode, DecodesEscapesAndKeepsEverythingElse) {
  struct Case {
    std::string source;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {"/my%20dir", "/my dir"}, {"/a+b", "/a+b"},         {"/%2e%2E/x", "/../x"},
      {"/100%", "/100%"},       {"/%4", "/%4"},           {"/%zz", "/%zz"},
      {"/%5c", "/\\"},          {"/%c3%a4", "/\xc3\xa4"}, {"%41%42", "AB"},
  };
  for (const Case& c : cases) {
    char out[64];
    int length =
        percent_decode(c.source.c_str(), static_cast<int>(c.source.size()), out, sizeof out);
    // Building a std::string from out relies on percent_decode ending its output with a NUL.
    EXPECT_EQ(std::string(out), c.decoded) << c.source;
    EXPECT_EQ(length, static_cast<int>(c.decoded.size())) << c.source;
  }
  // "/abcdef" needs 8 bytes with its terminator but only 4 are given. The result is -1, and the
  // buffer still holds a NUL-terminated prefix: three bytes and the terminator.
  char small[4];
  EXPECT_EQ(percent_decode("/abcdef", 7, small, sizeof small), -1);
  EXPECT_STREQ(small, "/ab");
}

// Runs of slashes shrink to one, and backslashes count as slashes. ".." segments are dropped
// rather than resolved, so "/a/../b" keeps "a". "/\\..\\..\\x" loses both dot segments and ends as
// "/x". A trailing "/." leaves the trailing slash. A name that only starts with a dot, like
// ".hidden", is kept.
TEST(CollapseDotsAndSlashes, EverySpellingReachesOnePath) {
  struct Case {
    std::string path;
    std::string collapsed;
  };
  const std::vector<Case> cases = {
      {"/a//b", "/a/b"},
      {"/a/../b", "/a/b"},  // removed, not resolved
      {"/../../etc/passwd", "/etc/passwd"},
      {"/./x", "/x"},
      {"/a/./b/.", "/a/b/"},
      {"/docs\\img\\a.png", "/docs/img/a.png"},
      {"/locked\\page.txt", "/locked/page.txt"},
      {"/\\..\\..\\x", "/x"},
      {"/a/.hidden", "/a/.hidden"},
      {"/a/...b", "/a/.b"},
      {"/file.txt", "/file.txt"},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    // collapse_dots_and_slashes rewrites a mutable NUL-terminated buffer in place, so the test
    // string is copied into a vector with a terminator added.
    std::vector<char> text(c.path.begin(), c.path.end());
    text.push_back('\0');
    collapse_dots_and_slashes(text.data());
    EXPECT_EQ(std::string(text.data()), c.collapsed) << c.path;
  }
}

namespace {

// Sends one raw request and keeps only the status line of the parsed answer.
std::string status_of(int port, const std::string& request) {
  return parse_response(http_exchange(port, request)).status_line;
}

}  // namespace

// Each case is a method and target: "/docs/../secret.txt" loses its ".." and maps to the root
// file, while "/docs/../docs/secret.txt" becomes "/docs/docs/secret.txt", which is missing. A
// query after "?" is not collapsed into the path, "+" is not a blank, and raw or escaped
// backslashes separate folders. A .htpasswd guards its own folder with 401, names ending in
// ".htpasswd" or "~" give 404, and PUT or DELETE without a put_delete_auth_file give 401.
TEST(Dispatch, AnswersInItsOrder) {
  TempDir root;
  root.write("docs/secret.txt", "secret");
  root.write("docs/a+b.txt", "plus");
  root.write("sub/.htpasswd", "u:r:x\n");
  root.write("site.htpasswd", "u:r:x\n");
  root.write("both/index.htm", "htm");
  root.write("both/vexora.html", "vx");
  root.write("my dir/x.txt", "x");
  root.write("noindex/x.txt", "x");
  root.write("notes.bak~", "tilde");
  // The index files are tried in the listed order, so "/both/" finds index.htm before vexora.html.
  TestServer server({{"document_root", root.path},
                     {"index_files", "index.html,index.htm,tour.html,vexora.html"}});
  ASSERT_NE(server.context, nullptr);
  struct Case {
    std::string request;
    std::string status_line;
    std::string body_or_location;
  };
  const std::vector<Case> cases = {
      {"GET /docs/../secret.txt", "HTTP/1.1 200 OK", "secret"},  // ".." is dropped
      {"GET /docs/../docs/secret.txt", "HTTP/1.1 404 Not Found", ""},
      {"GET /docs/secret.txt?x=1&y=/../z", "HTTP/1.1 200 OK", "secret"},
      {"GET /docs/a+b.txt", "HTTP/1.1 200 OK", "plus"},
      {"GET /docs\\secret.txt", "HTTP/1.1 200 OK", "secret"},
      {"GET /docs%5csecret.txt", "HTTP/1.1 200 OK", "secret"},
      {"GET /sub/.htpasswd", "HTTP/1.1 401 Unauthorized", ""},  // its own folder is guarded
      {"GET /site.htpasswd", "HTTP/1.1 404 Not Found", ""},
      {"GET /notes.bak~", "HTTP/1.1 404 Not Found", ""},
      {"GET /my%20dir", "HTTP/1.1 301 Moved Permanently", "/my%20dir/"},
      {"GET /both/", "HTTP/1.1 200 OK", "htm"},
      {"PUT /docs/new.txt", "HTTP/1.1 401 Unauthorized", ""},
      {"DELETE /docs/secret.txt", "HTTP/1.1 401 Unauthorized", ""},
  };
  for (const Case& c : cases) {
    // The version and an empty body are appended, so PUT and DELETE carry a Content-Length of
    // zero.
    std::string request = c.request + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
    HttpResponse response = parse_response(http_exchange(server.port, request));
    EXPECT_EQ(response.status_line, c.status_line) << c.request;
    // For a 301 the third field is the expected Location. For other answers an empty field means
    // the body is not checked.
    if (response.status == 301) {
      EXPECT_EQ(response.header("Location"), c.body_or_location) << c.request;
    } else if (!c.body_or_location.empty()) {
      EXPECT_EQ(response.body, c.body_or_location) << c.request;
    }
  }
  EXPECT_EQ(root.read("docs/secret.txt"), "secret");  // the refused DELETE left it alone
}

// The answer is compared byte for byte. Its Content-Length of 60 is the 36 bytes of "Error 403:
// Directory Listing Denied\n" plus the 24 of "Directory listing denied".
TEST(Dispatch, ListingCanBeDenied) {
  TempDir root;
  root.write("folder/x.txt", "x");
  TestServer server({{"document_root", root.path}, {"enable_directory_listing", "no"}});
  EXPECT_EQ(http_exchange(server.port, "GET /folder/ HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 403 Directory Listing Denied\r\nContent-Length: 60\r\nConnection: "
            "close\r\n\r\nError 403: Directory Listing Denied\nDirectory listing denied");
}

// url_rewrite_patterns is a comma-separated list of prefix=folder pairs. "/nomatch" matches
// nothing, and "/media/" maps onto a folder outside the document root. The hide pattern makes
// private.txt answer 404 while public.txt is still served.
TEST(Dispatch, RewritePatternsAndHiddenPatterns) {
  TempDir root;
  TempDir other;
  other.write("pic.png", "png-bytes");
  root.write("private.txt", "private");
  root.write("public.txt", "public");
  TestServer server({{"document_root", root.path},
                     {"url_rewrite_patterns", "/nomatch=/x,/media/=" + other.path + "/"},
                     {"hide_files_patterns", "**private*"}});
  EXPECT_EQ(http_get(server.port, "/media/pic.png").body, "png-bytes");
  EXPECT_EQ(status_of(server.port, "GET /private.txt HTTP/1.1\r\n\r\n"), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(http_get(server.port, "/public.txt").body, "public");
}

// A folder with a .htpasswd gets 401 for OPTIONS. "/open/" does not exist yet still gets 200, so
// OPTIONS needs no resource behind it.
TEST(Dispatch, OptionsComesAfterTheAuthorizationCheck) {
  TempDir root;
  root.write("locked/.htpasswd", "u:r:0123\n");
  TestServer server({{"document_root", root.path}});
  EXPECT_EQ(status_of(server.port, "OPTIONS /locked/ HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(status_of(server.port, "OPTIONS /open/ HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK");
}

// The document root is a subfolder of dir, so outside.txt sits one level above it.
TEST(Dispatch, RequestPathsNeverLeaveTheServedFolder) {
  TempDir dir;
  dir.write("outside.txt", "outside");
  dir.write("site/inside.txt", "inside");
  TestServer server({{"document_root", dir.path + "/site"}});
  // The parent step is spelled raw, escaped, with an escaped slash or backslash, or behind "./".
  // Each must give 404 with no outside content in the body.
  for (std::string target :
       {"/../outside.txt", "/%2e%2e/outside.txt", "/..%2foutside.txt", "/..%5coutside.txt",
        "/..\\outside.txt", "/%2e%2e%5c%2e%2e%5coutside.txt", "/./../outside.txt"}) {
    HttpResponse response = http_get(server.port, target);
    EXPECT_EQ(response.status, 404) << target;
    EXPECT_EQ(response.body.find("outside"), std::string::npos) << target;
  }
  EXPECT_EQ(http_get(server.port, "/inside.txt").body, "inside");
}

// A folder redirect names the folder as a link does, so that following it asks for the same
// folder: "#" would start a fragment, "?" a query, "%" an escape, and blanks are no URL bytes.
TEST(Dispatch, FolderRedirectsAreEncodedSoThatFollowingThemFindsTheFolder) {
  TempDir root;
  struct Case {
    std::string name;
    std::string request;
    std::string location;
  };
  // Each Location escapes '#', ' ', '%' and '?' with lowercase hex, and non-ASCII bytes are
  // escaped even when the request sent them raw.
  const std::vector<Case> cases = {
      {"h#sh", "/docs/h%23sh", "/docs/h%23sh/"},
      {"a b", "/docs/a%20b", "/docs/a%20b/"},
      {"100%", "/docs/100%25", "/docs/100%25/"},
      {"q?x", "/docs/q%3fx", "/docs/q%3fx/"},
      {"\xc3\xa9", "/docs/%c3%a9", "/docs/%c3%a9/"},
      {"\xc3\xa9", "/docs/\xc3\xa9", "/docs/%c3%a9/"},  // raw UTF-8 on the request line
  };
  // Every folder gets a file, so the listing reached after the redirect has a name to find.
  for (const Case& c : cases) root.write("docs/" + c.name + "/inside.txt", "inside " + c.name);
  TestServer server({{"document_root", root.path}});
  ASSERT_NE(server.context, nullptr) << server.error;
  for (const Case& c : cases) {
    HttpResponse response = http_get(server.port, c.request);
    EXPECT_EQ(response.status, 301) << c.request;
    EXPECT_EQ(response.header("Location"), c.location) << c.request;
    // curl follows the redirect to the folder's listing, which links the file inside.
    int status = 0;
    // curl -L follows the 301, and an exit status of 0 means the whole chain succeeded.
    std::string page =
        run_command("curl -s -L --max-time 10 'http://127.0.0.1:" + std::to_string(server.port) +
                        c.request + "'",
                    &status);
    EXPECT_EQ(status, 0) << c.request;
    EXPECT_NE(page.find("inside.txt"), std::string::npos) << c.request;
  }
}

// A file whose name ends in an accented letter or another non-ASCII character is served,
// stated and listed like any other.
TEST(Dispatch, NamesEndingInNonAsciiCharactersAreFiles) {
  TempDir root;
  root.write("r\xc3\xa9sum\xc3\xa9", "cv");
  root.write("x-\xe6\x97\xa5\xe6\x9c\xac", "nihon");
  TestServer server({{"document_root", root.path}});
  ASSERT_NE(server.context, nullptr) << server.error;
  // Each name is checked three ways: GET must return 200, HEAD must report a Content-Length equal
  // to the GET body size, and PROPFIND with Depth 0 must answer 207 with that same size.
  for (std::string target : {"/r%c3%a9sum%c3%a9", "/x-%e6%97%a5%e6%9c%ac"}) {
    HttpResponse got = http_get(server.port, target);
    EXPECT_EQ(got.status, 200) << target;
    HttpResponse head = parse_response(
        http_exchange(server.port, "HEAD " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(head.status, 200) << target;
    EXPECT_EQ(head.header("Content-Length"), std::to_string(got.body.size())) << target;
    HttpResponse propfind = parse_response(
        http_exchange(server.port, "PROPFIND " + target + " HTTP/1.1\r\nDepth: 0\r\n\r\n"));
    EXPECT_EQ(propfind.status, 207) << target;
    EXPECT_NE(propfind.body.find("<d:getcontentlength>" + std::to_string(got.body.size())),
              std::string::npos)
        << propfind.body;
  }
  // Other endings stay refused, as do broken characters.
  root.write("a.txt~", "x");
  // This name ends in an incomplete two-byte UTF-8 lead. Both files are written after the server
  // has started.
  root.write("bad\xc3", "x");
  EXPECT_EQ(http_get(server.port, "/a.txt~").status, 404);
  EXPECT_EQ(http_get(server.port, "/bad%c3").status, 404);
}
