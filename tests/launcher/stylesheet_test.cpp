// The built-in stylesheet: its rules and embedded icons, the hook that serves it from memory
// (called directly and through a running vexora-server over loopback), and the Firefox variant
// without "-moz-" prefixes.
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/launcher.h"
#include "tests/launcher/launcher_process.h"
#include "tests/support/test_support.h"

namespace {

using Headers = std::vector<std::pair<const char*, const char*>>;

// The built-in stylesheet as a string of its stated length; every comparison below is made against
// it.
std::string stored() {
  return std::string(builtin_stylesheet, builtin_stylesheet_length);
}

// Each -moz- becomes five spaces rather than being deleted, so the result keeps the stored length,
// which the hook's variant is expected to have too.
std::string without_moz(std::string text) {
  // Searching again from the start is enough, because each replaced spot no longer contains the
  // pattern.
  for (size_t at = text.find("-moz-"); at != std::string::npos; at = text.find("-moz-")) {
    text.replace(at, 5, "     ");
  }
  return text;
}

// Decodes standard base64, stopping at the first '=' padding and returning an empty string on any
// character outside the alphabet, which png_size then reports as not a PNG.
std::string decode_base64(const std::string& text) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    size_t value = alphabet.find(c);
    if (value == std::string::npos) return "";
    // Each character adds six bits; once eight or more are pending, the top byte is emitted and
    // count keeps the leftover, so four characters give 24 bits and three bytes, and two give one
    // byte with four bits unused.
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      // bits is never reset; older bits shift out of the unsigned value, and the mask picks only
      // the byte that count points at.
      bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return bytes;
}

// "WxH" of a PNG with 8-bit RGBA pixels, or "not RGBA PNG".
std::string png_size(const std::string& png) {
  auto number = [&](size_t at) {
    // Reads four bytes as a big-endian unsigned number, the byte order PNG uses for its fields.
    return (static_cast<unsigned char>(png[at]) << 24) |
           (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  // 33 bytes cover the 8-byte signature, the IHDR chunk's length and type, its 13 data bytes and
  // its checksum; byte 24 is the bit depth and byte 25 the colour type, where 6 means RGBA.
  if (png.size() < 33 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      png.compare(12, 4, "IHDR") != 0 || png[24] != 8 || png[25] != 6) {
    return "not RGBA PNG";
  }
  // Width and height are the first two IHDR fields, so a 16 by 16 icon gives "16x16".
  return std::to_string(number(16)) + "x" + std::to_string(number(20));
}

struct Rule {
  std::string selector;
  std::string declarations;  // each embedded image written as [WxH]
  // The raw base64 texts in their order in the rule, kept so icons can be compared between rules.
  std::vector<std::string> images;
};

// Splits the sheet at braces without handling nesting or comments; the selector is all text since
// the previous '}', so selectors compare exactly, including any spacing.
std::vector<Rule> parse_rules(const std::string& css) {
  const std::string image_start = "background-image:url(data:image/png;base64,";
  std::vector<Rule> rules;
  size_t at = 0;
  while (at < css.size()) {
    size_t open = css.find('{', at);
    size_t close = css.find('}', open);
    // Text after the last complete rule is ignored.
    if (open == std::string::npos || close == std::string::npos) break;
    Rule rule;
    rule.selector = css.substr(at, open - at);
    std::string body = css.substr(open + 1, close - open - 1);
    for (size_t image = body.find(image_start); image != std::string::npos;
         image = body.find(image_start)) {
      // Each embedded image runs to the next ");" and is replaced, terminator included, by its
      // decoded size in brackets, so the declarations compare as short text.
      size_t end = body.find(");", image);
      std::string data = body.substr(image + image_start.size(), end - image - image_start.size());
      rule.images.push_back(data);
      body.replace(image, end + 2 - image, "[" + png_size(decode_base64(data)) + "]");
    }
    rule.declarations = body;
    rules.push_back(rule);
    at = close + 1;
  }
  return rules;
}

TEST(BuiltinStylesheet, HasItsRulesInOrderWithTheirDeclarations) {
  // The same shadow value appears four times in .head2, once unprefixed and once per vendor
  // prefix.
  const std::string shadow =
      "0px 0px 16px rgba(0,0,0,0.5), inset 10px 16px 24px rgba(255,255,255,0.25), inset -10px "
      "-14px 64px rgba(0,0,0,0.3);";
  // Every rule in stylesheet order with its declarations, where [WxH] stands for an embedded image
  // of that size.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"body", "padding:0;margin:0;overflow-y:scroll;background:#F7F7F7;"},
      {".page", "padding:20px 0px 40px 0px;background:#F7F7F7;"},
      {".pageinner",
       "background:white;margin-left:auto; margin-right:auto; display:table; width:728px; "
       "overflow:hidden; border-radius:2px;-moz-border-radius:2px;-webkit-border-radius:2px;"
       "-ms-border-radius:2px;box-shadow:0px 4px 16px #AAAAAA;-moz-box-shadow:0px 4px 16px "
       "#AAAAAA;-webkit-box-shadow:0px 4px 16px #AAAAAA;-ms-box-shadow:0px 4px 16px #AAAAAA;"},
      {".head1", "padding:10px;font-family:Arial,Helvetica,sans-serif;font-size:10px;color:gray;"},
      {".notes", "float:right;color:gray;font-style:italic;"},
      {".head2",
       "font-family:Arial,Helvetica,sans-serif;font-size:12px;background-color:#323d41;"
       "background-position:center;padding:10px;color:white;border-top:1px solid "
       "rgba(255,255,255,0.8);border-bottom:1px solid rgba(255,255,255,0.8);box-shadow:" +
           shadow + "-moz-box-shadow:" + shadow + "-webkit-box-shadow:" + shadow +
           "-ms-box-shadow:" + shadow},
      {".head3", ""},
      {".loc_server", "font-family:Arial,Helvetica,sans-serif;"},
      {".loc_server a", "color:white;padding:0px 3px;"},
      {".loc_local",
       "color:gray;padding-top:2px;font-family:Arial,Helvetica,sans-serif;font-size:10px;"},
      {".home",
       "float:left;width:24px;height:24px;margin-left:2px;margin-top:3px;margin-right:8px;"
       "padding:0px;[24x24]"},
      {".listingcontainer", "padding:11px;"},
      {".listing",
       "width:100%;font-family:Arial,Helvetica,sans-serif;font-size:12px;padding:10px;margin:0px;"
       "border-collapse:collapse;"},
      {"table.listing th, table.listing td",
       "color:#333333;padding-top:3px;padding-bottom:3px;padding-top:7px;padding-bottom:7px;"
       "border-bottom:1px solid #F0F0F0;"},
      {"table th a",
       "color:gray!important;font-family:Arial,Helvetica,sans-serif;font-weight:normal;"
       "font-size:10px;text-decoration:none;"},
      {"table th a:hover", "text-decoration:underline;"},
      {"table td a", "color:#333333;text-decoration:none;"},
      {"table td a:hover", "color:#333333;text-decoration:underline;"},
      {".th_name", "width:50%;padding:2px;padding-right:16px;text-align:left;white-space:nowrap"},
      {".th_type", "width:12%;padding:2px;padding-right:16px;text-align:left;white-space:nowrap"},
      {".th_size", "width:8%;padding:2px;padding-left:16px;text-align:right;white-space:nowrap"},
      {".th_date", "width:20%;padding:2px;padding-left:16px;text-align:right;white-space:nowrap"},
      {".td_icon", "width:0.1%;"},
      {".td_name", "padding:4px;padding-right:16px;max-width:100px;word-wrap:break-word;"},
      {".td_type", "padding:2px;padding-right:16px;white-space:nowrap;"},
      {".td_size", "padding:2px;padding-left:16px;text-align:right;white-space:nowrap;"},
      {".td_date", "padding:2px;padding-left:16px;text-align:right;white-space:nowrap;"},
      {".icon", "width:16px;height:16px;margin:0;padding:0;[16x16]"},
      {".ico_dir", "[16x16]"},
      {".ico_pdir", "[16x16]background-position:0px 1px;"},
      {".hilight", ""},
      {".hilight td", ""},
      {".hilight td a", "font-weight:bold;color:#3355AA;"},
      {".hilight td a:hover", "color:#EE9933;"},
      {"table tr.tr_item:hover", "background:#F5F5F5;"},
      {".ico_def", ""},
      {".ico_swf", "[16x16]"},
      {".ico_css", "[16x16]"},
      {".ico_xml", "[16x16]"},
      {".ico_txt", "[16x16]"},
      {".ico_key", "[16x16]"},
      {".ico_js", "[16x16]"},
      {".ico_zip", "[16x16]"},
      {".ico_img", "[16x16]"},
      {".ico_pic", "[16x16]"},
      {".ico_mov", "[16x16]"},
      {".ico_snd", "[16x16]"},
      {".ico_pdf", "[16x16]"},
      {".ico_doc", "[16x16]"},
      {".ico_html",
       "[16x16]background-position:0px 4px;background-repeat:no-repeat;padding:3px 0;"},
      {".sort",
       "display:inline-block;width:10px;height:6px;margin:0;padding:0 4px;background:none;"
       "background-position:center center;background-repeat:no-repeat;"},
      {".sort_dn", "[10x6]"},
      {".sort_up", "[10x6]"},
  };
  std::string css = stored();
  // The sheet is expected on a single line, with no carriage return or line feed.
  EXPECT_EQ(css.find_first_of("\r\n"), std::string::npos);
  // The stored text is also NUL-terminated right after its length, so it can be used as a C
  // string.
  EXPECT_EQ(builtin_stylesheet[builtin_stylesheet_length], '\0');
  std::vector<Rule> rules = parse_rules(css);
  // A count mismatch stops the test here, since comparing by index would otherwise pair up the
  // wrong rules.
  ASSERT_EQ(rules.size(), expected.size());
  for (size_t i = 0; i < rules.size(); i++) {
    EXPECT_EQ(rules[i].selector, expected[i].first) << "rule " << i + 1;
    EXPECT_EQ(rules[i].declarations, expected[i].second) << "rule " << i + 1;
  }

  // The four textual categories share one icon; every other icon is its own.
  auto image_of = [&](const std::string& selector) {
    // Returns the first image of the first rule with that selector that has one, or an empty
    // string.
    for (const auto& rule : rules) {
      if (rule.selector == selector && !rule.images.empty()) return rule.images[0];
    }
    return std::string();
  };
  EXPECT_EQ(image_of(".ico_css"), image_of(".ico_txt"));
  EXPECT_EQ(image_of(".ico_xml"), image_of(".ico_txt"));
  EXPECT_EQ(image_of(".ico_js"), image_of(".ico_txt"));
  std::set<std::string> distinct;
  for (const char* selector :
       {".icon", ".ico_dir", ".ico_pdir", ".ico_swf", ".ico_txt", ".ico_key", ".ico_zip",
        ".ico_img", ".ico_pic", ".ico_mov", ".ico_snd", ".ico_pdf", ".ico_doc", ".ico_html",
        ".home", ".sort_dn", ".sort_up"}) {
    distinct.insert(image_of(selector));
  }
  // 17 distinct texts for 17 selectors means no two of these rules share an image.
  EXPECT_EQ(distinct.size(), 17u);
}

// A connection whose request has the given target and headers.
struct FakeRequest {
  // A zero-initialised connection in which only the request target and the header fields are
  // filled in.
  Connection connection = {};
  // Owns the header texts that the fields point into.
  std::vector<std::string> texts;
  FakeRequest(const char* uri, const Headers& headers) {
    // Reserving two strings per header keeps emplace_back from reallocating; a reallocation would
    // move short strings' characters and leave earlier field pointers dangling.
    texts.reserve(headers.size() * 2);
    connection.request.uri = const_cast<char*>(uri);
    for (const auto& header : headers) {
      // header_count grows by one per header; a null name is stored as null, so the hook sees a
      // header without a name.
      HeaderField& field = connection.request.headers[connection.request.header_count++];
      field.name = header.first ? texts.emplace_back(header.first).data() : nullptr;
      field.value = texts.emplace_back(header.second).data();
    }
  }
};

TEST(StylesheetHook, ServesOnlyTheTopLevelFileByItsExactPath) {
  struct Case {
    const char* path;
    const char* uri;
    bool served;
  };
  // Served only when the path is the exact name after a directory part ending in a slash and the
  // target is exactly that name at the top; a bare name, a sub-folder, any letter-case difference
  // in path or target, a query string or another file are all refused.
  const std::vector<Case> cases = {
      {"/srv/site/vexoravaruzodazuzov.css", "/vexoravaruzodazuzov.css", true},
      {"./vexoravaruzodazuzov.css", "/vexoravaruzodazuzov.css", true},
      {"/vexoravaruzodazuzov.css", "/vexoravaruzodazuzov.css", true},
      {"vexoravaruzodazuzov.css", "/vexoravaruzodazuzov.css", false},  // not longer than the name
      {"/srv/site/sub/vexoravaruzodazuzov.css", "/sub/vexoravaruzodazuzov.css", false},
      {"/srv/site/Vexoravaruzodazuzov.css", "/Vexoravaruzodazuzov.css", false},
      {"/srv/site/vexoravaruzodazuzov.css", "/Vexoravaruzodazuzov.css", false},
      {"/srv/site/vexoravaruzodazuzov.CSS", "/vexoravaruzodazuzov.css", false},
      {"/srv/site/vexoravaruzodazuzov.css", "/vexoravaruzodazuzov.css?x", false},
      {"/srv/site/index.html", "/index.html", false},
  };
  for (const auto& c : cases) {
    FakeRequest request(c.uri, {});
    // -7 is a sentinel: a refusal must leave length untouched, while serving sets it to the
    // sheet's length.
    int length = -7;
    const char* content = serve_builtin_stylesheet(&request.connection, c.path, &length);
    // Serving means returning the stored array's own pointer.
    EXPECT_EQ(content == builtin_stylesheet, c.served) << c.path << " " << c.uri;
    EXPECT_EQ(length, c.served ? builtin_stylesheet_length : -7) << c.path << " " << c.uri;
  }
  // A request without a target, and a missing connection, are both refused without touching
  // length.
  FakeRequest no_uri(nullptr, {});
  int length = -7;
  EXPECT_EQ(serve_builtin_stylesheet(&no_uri.connection, "/srv/vexoravaruzodazuzov.css", &length),
            nullptr);
  EXPECT_EQ(serve_builtin_stylesheet(nullptr, "/srv/vexoravaruzodazuzov.css", &length), nullptr);
  EXPECT_EQ(length, -7);
}

// Runs before any other Firefox request of this file, so the copy is built by the race.
TEST(StylesheetHook, ConcurrentFirefoxRequestsShareOneCompleteCopy) {
  // The hook is called with the stylesheet's own target, as a real request for it would be.
  FakeRequest request(kStylesheetUri, {{"User-Agent", "Firefox/99"}});
  const std::string expected = without_moz(stored());
  std::vector<const char*> results(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); i++) {
    // A thread keeps its pointer only if the text it got is complete, so a thread that saw a
    // half-built copy leaves a null.
    threads.emplace_back([&, i] {
      int length = 0;
      results[i] =
          serve_builtin_stylesheet(&request.connection, "/srv/vexoravaruzodazuzov.css", &length);
      if (std::string(results[i], length) != expected) results[i] = nullptr;
    });
  }
  for (auto& thread : threads) thread.join();
  // All eight must get the same non-null pointer, so a single copy is built and shared rather than
  // one per request.
  for (const char* result : results) {
    EXPECT_NE(result, nullptr);
    EXPECT_EQ(result, results[0]);
  }
  // The shared copy is separate from the stored sheet, which is left unchanged.
  EXPECT_NE(results[0], builtin_stylesheet);
}

TEST(StylesheetHook, FirefoxAbove20GetsTheCopyWithoutMozPrefixes) {
  // Eight filler headers; with_agent_at puts the agent header after the first position of them, so
  // position 7 makes it the eighth header and position 8 the ninth.
  const Headers eight_others = {{"Host", "h"}, {"A", "1"}, {"B", "2"}, {"C", "3"},
                                {"D", "4"},    {"E", "5"}, {"F", "6"}, {"G", "7"}};
  auto with_agent_at = [&](size_t position, const char* name, const char* agent) {
    Headers headers(eight_others.begin(), eight_others.begin() + position);
    headers.push_back({name, agent});
    return headers;
  };
  struct Case {
    const char* label;
    Headers headers;
    bool variant;
  };
  // A version above 20 gets the variant, even after a blank; a non-number, another browser, no
  // agent, a lower-case header name or an agent past the eighth header all get the stored sheet,
  // and a nameless header before the agent is skipped.
  const std::vector<Case> cases = {
      {"Firefox/21", {{"User-Agent", "Mozilla/5.0 (X11) Gecko/20100101 Firefox/21.0"}}, true},
      {"Firefox/120", {{"User-Agent", "Mozilla/5.0 Firefox/120.0"}}, true},
      {"blank after slash", {{"User-Agent", "Firefox/ 30"}}, true},
      {"Firefox/20", {{"User-Agent", "Mozilla/5.0 Firefox/20.0"}}, false},
      {"no number", {{"User-Agent", "Firefox/beta"}}, false},
      {"other browser", {{"User-Agent", "Mozilla/5.0 Chrome/120.0"}}, false},
      {"no user agent", {{"Host", "h"}}, false},
      {"lower-case name", {{"user-agent", "Firefox/30"}}, false},
      {"header without a name first", {{nullptr, "x"}, {"User-Agent", "Firefox/30"}}, true},
      {"eighth header", with_agent_at(7, "User-Agent", "Firefox/30"), true},
      {"ninth header", with_agent_at(8, "User-Agent", "Firefox/30"), false},
  };
  const std::string expected_variant = without_moz(stored());
  // Without any -moz- in the sheet both expectations would be the same text, and the cases would
  // test nothing.
  ASSERT_NE(stored().find("-moz-"), std::string::npos);
  for (const auto& c : cases) {
    FakeRequest request(kStylesheetUri, c.headers);
    int length = 0;
    const char* content =
        serve_builtin_stylesheet(&request.connection, "/srv/vexoravaruzodazuzov.css", &length);
    ASSERT_NE(content, nullptr) << c.label;
    // Both texts have the stored length, because the variant blanks the prefixes instead of
    // removing them.
    EXPECT_EQ(length, builtin_stylesheet_length) << c.label;
    EXPECT_EQ(std::string(content, length), c.variant ? expected_variant : stored()) << c.label;
    // The variant copy is NUL-terminated like the stored sheet.
    EXPECT_EQ(content[length], '\0') << c.label;
  }
}

// The hook installed by the real launcher, reached over loopback.
class ServedStylesheet : public ::testing::Test {
 protected:
  // One folder and one launcher serve every test of the suite; the disk holds files of the
  // stylesheet's name at the top, in a sub-folder and in another letter case, to show which
  // requests still reach the disk.
  static void SetUpTestSuite() {
    root_ = new TempDir();
    root_->write("vexoravaruzodazuzov.css", "top-level file on disk");
    root_->write("sub/vexoravaruzodazuzov.css", "sub-folder file on disk");
    root_->write("VEXORAVARUZODAZUZOV.css", "other letter case on disk");
    launcher_ = new LauncherProcess({"-root=" + root_->path, "-open=no"});
    // The read result is not asserted here; the test checks port() instead and prints the output
    // when it fails.
    launcher_->read_until(kReportEnd);
  }
  // The launcher is deleted before the folder, so the process is killed before its root is
  // removed.
  static void TearDownTestSuite() {
    delete launcher_;
    delete root_;
  }
  static TempDir* root_;
  static LauncherProcess* launcher_;
};
// Static members, null until the suite is set up.
TempDir* ServedStylesheet::root_ = nullptr;
LauncherProcess* ServedStylesheet::launcher_ = nullptr;

TEST_F(ServedStylesheet, AnswersEachRequestWithTheRightText) {
  int port = launcher_->port();
  ASSERT_GT(port, 0) << launcher_->output;
  // With these seven before it, the agent header is expected to arrive ninth, past the headers the
  // hook examines.
  const std::string seven_more = "A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\nF: 6\r\nG: 7\r\n";
  const std::string variant = without_moz(stored());
  struct Case {
    std::string target;
    std::string headers;
    std::string body;
  };
  // The top-level file on disk is never served: the built-in text answers its name, while the
  // sub-folder and the other letter case come from disk.
  const std::vector<Case> cases = {
      {"/vexoravaruzodazuzov.css", "User-Agent: Mozilla/5.0 Firefox/21.0\r\n", variant},
      {"/vexoravaruzodazuzov.css", "User-Agent: Mozilla/5.0 Firefox/20.0\r\n", stored()},
      {"/vexoravaruzodazuzov.css", "", stored()},
      {"/vexoravaruzodazuzov.css", seven_more + "User-Agent: Firefox/30\r\n", stored()},  // ninth
      {"/vexoravaruzodazuzov.css", "user-agent: Firefox/30\r\n", stored()},
      {"/sub/vexoravaruzodazuzov.css", "", "sub-folder file on disk"},
      {"/VEXORAVARUZODAZUZOV.css", "", "other letter case on disk"},
  };
  for (const auto& c : cases) {
    HttpResponse response = http_get(port, c.target, c.headers);
    EXPECT_EQ(response.status, 200) << c.target << " " << c.headers;
    // Content-Type and Content-Length are expected to be the same for built-in and on-disk
    // answers.
    EXPECT_EQ(response.header("Content-Type"), "text/css") << c.target;
    EXPECT_EQ(response.header("Content-Length"), std::to_string(c.body.size())) << c.target;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole sheet twice.
    EXPECT_TRUE(response.body == c.body) << c.target << " " << c.headers;
  }
}

}  // namespace
