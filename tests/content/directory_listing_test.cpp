// The directory listing page on a real loopback server: the exact page, the server-wide sort
// order and its queries, rows with types, icons, sizes and dates, escaping of names that hold
// markup characters, a deeply nested folder, a folder of 10,000 files, and listings that change
// the order while others sort.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/vexora_server.h"
#include "tests/support/test_support.h"

namespace {

constexpr int64_t kFileTime = 1573030177;  // 2019-11-06 08:49:37 UTC
// Expected text of the date column for kFileTime, with &nbsp; between day and time; SetUp forces
// UTC so this does not depend on the host's zone.
const char kDateText[] = "2019-11-06&nbsp;08:49";

// Written by the request_done hook on a server thread and read by the test thread, hence atomic;
// -1 until a request finishes.
std::atomic<int64_t> last_bytes_sent{-1};
// Copies the connection's byte counter when a request completes. The tests expect it to equal the
// body length, so headers are not counted in it.
void note_bytes_sent(Connection* connection, int) {
  last_bytes_sent = connection->bytes_sent;
}

// Sets both the access and modification times to the same whole second. An ASSERT failure here
// returns only from this helper.
void set_file_time(const std::string& path, int64_t seconds) {
  timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// ftruncate grows an empty file to the size without writing any data, so even the 1073741824-byte
// file costs no written bytes.
void make_sized_file(const std::string& path, int64_t size) {
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  ASSERT_EQ(ftruncate(fileno(file), static_cast<off_t>(size)), 0);
  fclose(file);
}

// One listing row exactly as the server writes it, newline included. row_class is "" or starts
// with a space (" hilight"), and the type, size and date arguments are already-escaped HTML.
std::string expected_row(const std::string& row_class, const std::string& icon,
                         const std::string& href, const std::string& text, const std::string& type,
                         const std::string& size, const std::string& date) {
  return "<tr class=\"tr_item" + row_class + "\"><td class=\"td_icon\"><div class=\"icon " + icon +
         "\"></div></td><td class=\"td_name\"><a href=\"" + href + "\">" + text +
         "</a></td><td class=\"td_type\">" + type + "</td><td class=\"td_size\">" + size +
         "</td><td class=\"td_date\">" + date + "</td></tr>\n";
}

// The entry names of a page in the order shown (the parent row left out).
std::vector<std::string> listed_names(const std::string& page) {
  // Static, so the pattern is compiled once across all calls and threads. The capture stops at
  // '<', so names are returned still HTML-escaped; the parent row is dropped by its link text.
  static const std::regex kLink("<td class=\"td_name\"><a href=\"[^\"]*\">([^<]*)</a>");
  std::vector<std::string> names;
  for (std::sregex_iterator it(page.begin(), page.end(), kLink), end; it != end; ++it) {
    if ((*it)[1] != "Parent directory") names.push_back((*it)[1]);
  }
  return names;
}

// The column that carries the sort marker and its direction, as "name_dn", "date_up", ...
std::string marked_column(const std::string& page) {
  // The header marks the sorted column with a div of class "sort sort_dn" or "sort sort_up". For
  // name, type and size that div follows the column's link, so it is found after the link text.
  // The date cell puts the div before its link, so it is matched after "th_date". The first marker
  // found is returned, and "none" if no header is marked.
  for (const char* column : {"name", "type", "size", "date"}) {
    for (const char* way : {"dn", "up"}) {
      std::string label = std::string(column) == "name"   ? "Name"
                          : std::string(column) == "type" ? "Type"
                                                          : "Size";
      std::string marker = std::string(column) == "date"
                               ? std::string("th_date\"><div class=\"sort sort_") + way
                               : "?sort=" + std::string(column) + "\">" + label +
                                     "</a><div class=\"sort sort_" + way;
      if (page.find(marker) != std::string::npos) return std::string(column) + "_" + way;
    }
  }
  return "none";
}

// Each test gets a fresh temporary document root with listing enabled. index_files names a file
// that is never created, so folders holding index.html are listed rather than served, and names
// matching the .tmp pattern are hidden.
struct Listing : ::testing::Test {
  TempDir dir;
  ServerHooks hooks = {};
  std::unique_ptr<TestServer> server;

  void SetUp() override {
    // TZ is set before the server starts so dates are formatted in UTC; tzset makes the C library
    // reread it.
    setenv("TZ", "UTC", 1);
    tzset();
    // hooks is a member declared before server, so it outlives the server that keeps a pointer to
    // it.
    hooks.request_done = note_bytes_sent;
    server = std::make_unique<TestServer>(OptionList{{"document_root", dir.path},
                                                     {"enable_directory_listing", "yes"},
                                                     {"index_files", "no-index-here.html"},
                                                     {"hide_files_patterns", "**.tmp$"}},
                                          &hooks);
    ASSERT_NE(server->context, nullptr) << server->error;
    // Fixes the server-wide starting order the expectations are written against: type, then name,
    // date and size. The letter 'd' sorts ascending and shows the sort_dn marker, while 'u' sorts
    // descending.
    set_listing_sort_order(server->context, "tdndddsd");
  }

  // Sends one minimal HTTP/1.1 request and returns the raw response; method lets the same helper
  // issue HEAD.
  std::string get(const std::string& target, const std::string& method = "GET") {
    return http_exchange(server->port,
                         method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }

  // tours/demo with two folders and seven files of distinct types, plus entries that must not
  // be listed.
  void make_demo_folder() {
    // The sizes sit on both sides of the unit steps (1023/1024 and 1048575/1048576). The last
    // three entries must not appear in the listing.
    struct File {
      const char* name;
      int64_t size;
    } files[] = {{"setup.exe", 1023}, {"song.mp3", 1024},     {"tour.htm", 1536},
                 {"index.html", 10},  {"photo.JPG", 1048575}, {"photo.png", 1048576},
                 {"data.json", 0},    {".hidden", 1},         {"site.htpasswd", 1},
                 {"skip.tmp", 1}};
    std::string folder = dir.mkdir("tours/demo");
    for (const File& file : files) {
      make_sized_file(folder + "/" + file.name, file.size);
      set_file_time(folder + "/" + file.name, kFileTime);
    }
    // Folder rows show a date too, so the folders are dated like the files.
    set_file_time(dir.mkdir("tours/demo/alpha"), kFileTime);
    set_file_time(dir.mkdir("tours/demo/Sub"), kFileTime);
  }
};

// Compares the whole response. The headers carry no Content-Length, so the body runs until the
// connection closes. Under "tdndddsd" the folders come first by name, then files by type. Within
// HTML, tour.htm precedes index.html because the extension text ".htm" sorts before ".html". Sizes
// trace as 1024 → "1.0k", 1536 → "1.5k", and 1048575 → "1024.0k", since 1023.999 rounds up but
// stays below the 1048576 step to "M".
TEST_F(Listing, PageIsWrittenByteForByte) {
  make_demo_folder();
  std::string raw = get("/tours/demo/");
  std::string local = dir.path + "/tours/demo/";
  std::string expected =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
      "<!DOCTYPE html>\n<html>\n<head>\n<title>demo</title>\n"
      "<meta name=\"viewport\" content=\"width=768, initial-scale=1\" />\n"
      "<link rel=\"stylesheet\" type=\"text/css\" href=\"/vexoravaruzodazuzov.css\" />\n"
      "</head>\n<body>\n<div class=\"page\">\n<div class=\"pageinner\">\n"
      "<div class=\"head1\">vexora Varuzod Azuzov<!-- 1.20.3 --></div>\n"
      "<div class=\"head2\">\n<a href=\"/\"><div class=\"home\"></div></a>\n"
      "<div class=\"loc_server\">Location: /<a href='/tours/'>tours</a>/"
      "<a href='/tours/demo/'>demo</a>/</div>\n"
      "<div class=\"loc_local\">Local Folder: " +
      local +
      "</div>\n</div>\n<div class=\"head3\"></div>\n<div class=\"listingcontainer\">\n"
      "<table class=\"listing\">\n"
      "<tr><th class=\"th_name\" colspan=\"2\"><a href=\"?sort=name\">Name</a>"
      "<div class=\"sort\"></div></th><th class=\"th_type\"><a href=\"?sort=type\">Type</a>"
      "<div class=\"sort sort_dn\"></div></th><th class=\"th_size\"><a href=\"?sort=size\">"
      "Size</a><div class=\"sort\"></div></th><th class=\"th_date\"><div class=\"sort\"></div>"
      "<a href=\"?sort=date\">Last&nbsp;Modified</a></th></tr>\n"
      "<tr class=\"tr_item\"><td class=\"td_icon\"><div class=\"icon ico_pdir\"></div></td>"
      "<td class=\"td_name\"><a href=\"/tours/demo/..\">Parent directory</a></td>"
      "<td class=\"td_type\">&nbsp;</td><td class=\"td_size\">&nbsp;</td>"
      "<td class=\"td_date\">&nbsp;</td></tr>\n" +
      expected_row("", "ico_dir", "/tours/demo/alpha/", "alpha", "", "&nbsp;", kDateText) +
      expected_row("", "ico_dir", "/tours/demo/Sub/", "Sub", "", "&nbsp;", kDateText) +
      expected_row("", "ico_def", "/tours/demo/setup.exe", "setup.exe", "Application", "1023",
                   kDateText) +
      expected_row("", "ico_snd", "/tours/demo/song.mp3", "song.mp3", "Audio", "1.0k", kDateText) +
      expected_row(" hilight", "ico_html", "/tours/demo/tour.htm", "tour.htm", "HTML", "1.5k",
                   kDateText) +
      expected_row(" hilight", "ico_html", "/tours/demo/index.html", "index.html", "HTML", "10",
                   kDateText) +
      expected_row("", "ico_img", "/tours/demo/photo.JPG", "photo.JPG", "Image", "1024.0k",
                   kDateText) +
      expected_row("", "ico_pic", "/tours/demo/photo.png", "photo.png", "Image", "1.0M",
                   kDateText) +
      expected_row("", "ico_js", "/tours/demo/data.json", "data.json", "JSON", "0", kDateText) +
      "</table>\n</div>\n</div>\n</div>\n</body>\n</html>";
  EXPECT_EQ(raw, expected);
  // The hook's count must equal the body length just received, so the counter excludes the status
  // line and headers.
  EXPECT_EQ(last_bytes_sent.load(), static_cast<int64_t>(parse_response(raw).body.size()));
}

// The steps share one server and run in order, so each query changes the order that later steps
// inherit, including the plain and bogus ones. Traced: "tdndddsd" → "tundddsd" → "ndtuddsd" →
// "nutuddsd" → "sdnutudd" (unchanged twice) → "ddsdnutu". In the size step the folders follow name
// descending. All files share one date, so the date step falls through to size.
TEST_F(Listing, SortQueriesChangeTheOrderForEveryLaterListing) {
  make_demo_folder();
  using Names = std::vector<std::string>;
  struct Step {
    const char* query;
    const char* marked;
    Names names;
  } steps[] = {
      {"",
       "type_dn",
       {"alpha", "Sub", "setup.exe", "song.mp3", "tour.htm", "index.html", "photo.JPG", "photo.png",
        "data.json"}},
      {"?sort=type",
       "type_up",
       {"alpha", "Sub", "data.json", "photo.png", "photo.JPG", "index.html", "tour.htm", "song.mp3",
        "setup.exe"}},
      {"?sort=name",
       "name_dn",
       {"alpha", "Sub", "data.json", "index.html", "photo.JPG", "photo.png", "setup.exe",
        "song.mp3", "tour.htm"}},
      {"?sort=name",
       "name_up",
       {"Sub", "alpha", "tour.htm", "song.mp3", "setup.exe", "photo.png", "photo.JPG", "index.html",
        "data.json"}},
      {"?sort=size",
       "size_dn",
       {"Sub", "alpha", "data.json", "index.html", "setup.exe", "song.mp3", "tour.htm", "photo.JPG",
        "photo.png"}},
      {"?x=1&sort=bogus",
       "size_dn",
       {"Sub", "alpha", "data.json", "index.html", "setup.exe", "song.mp3", "tour.htm", "photo.JPG",
        "photo.png"}},
      {"",
       "size_dn",
       {"Sub", "alpha", "data.json", "index.html", "setup.exe", "song.mp3", "tour.htm", "photo.JPG",
        "photo.png"}},
      {"?a=1&sort=date",
       "date_dn",
       {"Sub", "alpha", "data.json", "index.html", "setup.exe", "song.mp3", "tour.htm", "photo.JPG",
        "photo.png"}},
  };
  for (const Step& step : steps) {
    std::string page = parse_response(get(std::string("/tours/demo/") + step.query)).body;
    EXPECT_EQ(marked_column(page), step.marked) << step.query;
    EXPECT_EQ(listed_names(page), step.names) << step.query;
  }
  // Reads back the current server-wide order into a caller buffer; ten bytes hold the eight
  // letters and the terminator.
  char order[10];
  copy_listing_sort_order(server->context, order);
  EXPECT_STREQ(order, "ddsdnutu");
}

// Names that only compare right when case is ignored byte by byte: mixed case, "_" (which lies
// between the upper- and the lower-case letters), bytes above 127, a prefix of another name, names
// and extensions that first differ after a long common start. Each column is clicked twice from
// the launcher's order, so every key is first once each way while the others follow it.
TEST_F(Listing, EveryColumnSortsMixedNamesBothWays) {
  struct File {
    const char* name;
    int64_t size;
    int64_t minutes;  // after kFileTime
  } files[] = {
      {"a.txt", 300, 0},
      {"B.TXT", 20, 1},
      {"a_b.txt", 300, 2},
      {"ab.txt", 5, 0},
      {"Long-common-name-B.txt", 7, 3},
      {"long-common-name-a.txt", 7, 3},
      {"\xc3\xa9t\xc3\xa9.txt", 2048, 4},
      {"Zoo.txt", 1, 0},
      {"photo.JPG", 4096, 1},
      {"photo.png", 4096, 5},
      {"clip.mp4", 9000, 0},
      {"song.MP3", 20, 6},
      {"y.ext", 3, 1},
      {"x.EXT", 3, 1},
      {"data.extension2", 11, 0},
      {"data.Extension1", 11, 0},
  };
  std::string folder = dir.mkdir("mix");
  for (const File& file : files) {
    make_sized_file(folder + "/" + file.name, file.size);
    set_file_time(folder + "/" + file.name, kFileTime + 60 * file.minutes);
  }
  // The folders include "_" and a name with bytes above 127, so folder order is checked for the
  // same byte rules as files.
  for (const char* name : {"beta", "Alpha",
                           "\xc3\xa9"
                           "cole",
                           "_tmp"}) {
    set_file_time(dir.mkdir(std::string("mix/") + name), kFileTime);
  }
  using Names = std::vector<std::string>;
  // "_tmp" precedes "Alpha" because letters are compared folded to lower case, and '_' sits below
  // 'a'. The name that starts above 127 comes last.
  const Names folders_up = {"_tmp", "Alpha", "beta",
                            "\xc3\xa9"
                            "cole"};
  const Names folders_down = {
      "\xc3\xa9"
      "cole",
      "beta", "Alpha", "_tmp"};
  // folders binds to one of the two vectors above, which outlive steps.
  struct Step {
    const char* query;
    const Names& folders;
    Names files;
  } steps[] = {
      {"",  // type, then name
       folders_up,
       {"x.EXT", "y.ext", "data.Extension1", "data.extension2", "song.MP3", "photo.JPG",
        "photo.png", "a.txt", "a_b.txt", "ab.txt", "B.TXT", "long-common-name-a.txt",
        "Long-common-name-B.txt", "Zoo.txt", "\xc3\xa9t\xc3\xa9.txt", "clip.mp4"}},
      {"?sort=name",
       folders_up,
       {"a.txt", "a_b.txt", "ab.txt", "B.TXT", "clip.mp4", "data.Extension1", "data.extension2",
        "long-common-name-a.txt", "Long-common-name-B.txt", "photo.JPG", "photo.png", "song.MP3",
        "x.EXT", "y.ext", "Zoo.txt", "\xc3\xa9t\xc3\xa9.txt"}},
      {"?sort=name",
       folders_down,
       {"\xc3\xa9t\xc3\xa9.txt", "Zoo.txt", "y.ext", "x.EXT", "song.MP3", "photo.png", "photo.JPG",
        "Long-common-name-B.txt", "long-common-name-a.txt", "data.extension2", "data.Extension1",
        "clip.mp4", "B.TXT", "ab.txt", "a_b.txt", "a.txt"}},
      {"?sort=type",  // type, then name descending
       folders_down,
       {"y.ext", "x.EXT", "data.Extension1", "data.extension2", "song.MP3", "photo.JPG",
        "photo.png", "\xc3\xa9t\xc3\xa9.txt", "Zoo.txt", "Long-common-name-B.txt",
        "long-common-name-a.txt", "B.TXT", "ab.txt", "a_b.txt", "a.txt", "clip.mp4"}},
      {"?sort=type",
       folders_down,
       {"clip.mp4", "\xc3\xa9t\xc3\xa9.txt", "Zoo.txt", "Long-common-name-B.txt",
        "long-common-name-a.txt", "B.TXT", "ab.txt", "a_b.txt", "a.txt", "photo.png", "photo.JPG",
        "song.MP3", "data.extension2", "data.Extension1", "y.ext", "x.EXT"}},
      {"?sort=size",  // size, then type descending, then name descending
       folders_down,
       {"Zoo.txt", "y.ext", "x.EXT", "ab.txt", "Long-common-name-B.txt", "long-common-name-a.txt",
        "data.extension2", "data.Extension1", "B.TXT", "song.MP3", "a_b.txt", "a.txt",
        "\xc3\xa9t\xc3\xa9.txt", "photo.png", "photo.JPG", "clip.mp4"}},
      {"?sort=size",
       folders_down,
       {"clip.mp4", "photo.png", "photo.JPG", "\xc3\xa9t\xc3\xa9.txt", "a_b.txt", "a.txt", "B.TXT",
        "song.MP3", "data.extension2", "data.Extension1", "Long-common-name-B.txt",
        "long-common-name-a.txt", "ab.txt", "y.ext", "x.EXT", "Zoo.txt"}},
      {"?sort=date",  // date, then size descending, type descending, name descending
       folders_down,
       {"clip.mp4", "a.txt", "data.extension2", "data.Extension1", "ab.txt", "Zoo.txt", "photo.JPG",
        "B.TXT", "y.ext", "x.EXT", "a_b.txt", "Long-common-name-B.txt", "long-common-name-a.txt",
        "\xc3\xa9t\xc3\xa9.txt", "photo.png", "song.MP3"}},
      {"?sort=date",
       folders_down,
       {"song.MP3", "photo.png", "\xc3\xa9t\xc3\xa9.txt", "Long-common-name-B.txt",
        "long-common-name-a.txt", "a_b.txt", "photo.JPG", "B.TXT", "y.ext", "x.EXT", "clip.mp4",
        "a.txt", "data.extension2", "data.Extension1", "ab.txt", "Zoo.txt"}},
  };
  // Folders always precede files, so each expected page is the folder list followed by the file
  // list.
  for (const Step& step : steps) {
    Names expected = step.folders;
    expected.insert(expected.end(), step.files.begin(), step.files.end());
    std::string page = parse_response(get(std::string("/mix/") + step.query)).body;
    EXPECT_EQ(listed_names(page), expected) << step.query;
  }
}

// Each entry is the whole expected row. Links use lowercase %XX escapes, while text escapes &, <,
// >, " and ' as entities. The type column shows the category if the extension has one, otherwise
// the escaped extension without its dot, or nothing when that is too long.
TEST_F(Listing, RowsShowTypesIconsSizesAndEscapedNames) {
  struct Row {
    const char* name;
    int64_t size;
    std::string expected;  // the whole row
  } rows[] = {
      {"notes.md", 5,
       expected_row("", "ico_def", "/misc/notes.md", "notes.md", "md", "5", kDateText)},
      {"Makefile", 7,
       expected_row("", "ico_def", "/misc/Makefile", "Makefile", "", "7", kDateText)},
      {"copy (2)", 9,  // a name the file layer refuses: size 0, time 0
       expected_row("", "ico_def", "/misc/copy%20(2)", "copy (2)", "", "0",
                    "1970-01-01&nbsp;00:00")},
      {"my file \xc3\xa4.txt", 1,
       expected_row("", "ico_txt", "/misc/my%20file%20%c3%a4.txt", "my file \xc3\xa4.txt", "Text",
                    "1", kDateText)},
      {"a<b>&\"c'.txt", 2,
       expected_row("", "ico_txt", "/misc/a%3cb%3e%26%22c%27.txt",
                    "a&lt;b&gt;&amp;&quot;c&#39;.txt", "Text", "2", kDateText)},
      {"<i>x.<b>", 3,  // refused by the file layer as well
       expected_row("", "ico_def", "/misc/%3ci%3ex.%3cb%3e", "&lt;i&gt;x.&lt;b&gt;", "&lt;b&gt;",
                    "0", "1970-01-01&nbsp;00:00")},
      {"x.verylongext1", 1,  // an extension of 13 characters with its dot shows no type
       expected_row("", "ico_def", "/misc/x.verylongext1", "x.verylongext1", "", "1", kDateText)},
      {"y.twelvechar", 1,
       expected_row("", "ico_def", "/misc/y.twelvechar", "y.twelvechar", "twelvechar", "1",
                    kDateText)},
      {"tour.license.js", 1,
       expected_row("", "ico_key", "/misc/tour.license.js", "tour.license.js", "License", "1",
                    kDateText)},
      {"clip.MP4", 1073741824,
       expected_row("", "ico_mov", "/misc/clip.MP4", "clip.MP4", "Video", "1.0G", kDateText)},
  };
  std::string folder = dir.mkdir("misc");
  for (const Row& row : rows) {
    make_sized_file(folder + "/" + row.name, row.size);
    set_file_time(folder + "/" + row.name, kFileTime);
  }
  // HEAD is checked against the same rows, so the listing body is expected for HEAD as well as for
  // GET.
  for (const char* method : {"GET", "HEAD"}) {
    std::string page = parse_response(get("/misc/", method)).body;
    for (const Row& row : rows) {
      EXPECT_NE(page.find(row.expected), std::string::npos) << method << " " << row.name;
    }
    // No raw tag from any name survives anywhere in the page, so every markup character in names
    // was escaped.
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_EQ(page.find("<i>"), std::string::npos);
    // Every file is listed, including those the file layer refuses.
    EXPECT_EQ(listed_names(page).size(), std::size(rows));
  }
}

// Sizes are shown as printf's "%.1f" shows them, exact ties going to the even tenth.
TEST_F(Listing, SizesRoundAsPrintfDoes) {
  // Covers each unit boundary and quotients that are exact ties in the tenths. For example,
  // 1280/1024 = 1.25 prints as "1.2k", as do 1310720 ("1.2M") and 1342177280 ("1.2G"), while 10752
  // gives "10.5k". The expected text comes from the same snprintf format, so the server must match
  // printf's rounding.
  const int64_t sizes[] = {0,          1,          999,        1023,           1024,
                           1075,       1280,       1331,       1433,           10752,
                           1048575,    1048576,    1310720,    1363149,        1073741823,
                           1073741824, 1342177280, 1395864371, 5368709120 + 1, 1099511627776};
  std::string folder = dir.mkdir("sizes");
  // Times are left alone because only the size cell is checked.
  for (int64_t size : sizes) {
    make_sized_file(folder + "/s" + std::to_string(size) + ".bin", size);
  }
  std::string page = parse_response(get("/sizes/")).body;
  for (int64_t size : sizes) {
    char expected[32];
    double value = static_cast<double>(size);
    if (size < 1024) {
      std::snprintf(expected, sizeof expected, "%lld", static_cast<long long>(size));
    } else if (size < 1048576) {
      std::snprintf(expected, sizeof expected, "%.1fk", value / 1024.0);
    } else if (size < 1073741824) {
      std::snprintf(expected, sizeof expected, "%.1fM", value / 1048576.0);
    } else {
      std::snprintf(expected, sizeof expected, "%.1fG", value / 1073741824.0);
    }
    // Finds the file's link, then the first size cell after it. The offset 20 is the length of the
    // opening <td class="td_size"> tag.
    size_t at = page.find(">s" + std::to_string(size) + ".bin</a>");
    ASSERT_NE(at, std::string::npos) << size;
    size_t cell_at = page.find("<td class=\"td_size\">", at);
    size_t end = page.find("</td>", cell_at);
    EXPECT_EQ(page.substr(cell_at + 20, end - cell_at - 20), expected) << size;
  }
}

TEST_F(Listing, FolderNamesAreEscapedInTitleLocationAndLocalFolder) {
  // The folder name holds all five characters that need HTML escaping; inner.txt makes it exist
  // with one entry.
  dir.write("<x>&'\"/inner.txt", "1");
  // The request escapes in upper-case hex, while the page's own links are expected in lower case.
  std::string page = parse_response(get("/%3Cx%3E%26%27%22/")).body;
  const std::string escaped = "&lt;x&gt;&amp;&#39;&quot;";
  EXPECT_NE(page.find("<title>" + escaped + "</title>"), std::string::npos);
  EXPECT_NE(page.find("Location: /<a href='/%3cx%3e%26%27%22/'>" + escaped + "</a>/</div>"),
            std::string::npos);
  EXPECT_NE(page.find("Local Folder: " + dir.path + "/" + escaped + "/</div>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/%3cx%3e%26%27%22/..\">Parent directory</a>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/%3cx%3e%26%27%22/inner.txt\">inner.txt</a>"), std::string::npos);
  // The raw folder name never appears, so title, location, local folder and links all escape it.
  EXPECT_EQ(page.find("<x>"), std::string::npos);
}

TEST_F(Listing, RootAndDeepFoldersHaveCompleteLocations) {
  // The root shows a bare "/" location and no parent-directory row.
  std::string root = parse_response(get("/")).body;
  EXPECT_NE(root.find("<div class=\"loc_server\">Location: /</div>"), std::string::npos);
  EXPECT_EQ(root.find("ico_pdir"), std::string::npos);

  // 100 nested folders: the Location markup is far longer than 8 KiB.
  std::string relative;
  // 100 levels give a URI of 201 characters. Level i links the prefix of 2*i + 1 characters, so i
  // = 1 gives "/a/" and i = 100 the whole URI.
  for (int i = 0; i < 100; ++i) relative += "a/";
  dir.write(relative + "leaf.txt", "leaf");
  std::string uri = "/" + relative;
  std::string location = "/";
  for (int i = 1; i <= 100; ++i) {
    location += "<a href='" + uri.substr(0, 2 * i + 1) + "'>a</a>/";
  }
  // Checks the premise that the expected location markup is longer than 8192 bytes.
  ASSERT_GT(location.size(), 8192u);
  std::string page = parse_response(get(uri)).body;
  EXPECT_NE(page.find("<div class=\"loc_server\">Location: " + location + "</div>"),
            std::string::npos);
  EXPECT_EQ(listed_names(page), std::vector<std::string>{"leaf.txt"});
  // The page must still end with the closing tag, so the long location did not cut the output
  // short.
  EXPECT_TRUE(page.ends_with("</html>"));
}

TEST_F(Listing, TenThousandFilesAreAllListedInOrder) {
  std::string folder = dir.mkdir("many");
  std::vector<std::string> names;
  // Files are created from f09999 downward, so creation order is the reverse of the expected
  // listing.
  for (int i = 9999; i >= 0; --i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d.txt", i);
    FILE* file = fopen((folder + "/" + name).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fclose(file);
    names.push_back(name);
  }
  // All names share the .txt type and case, and zero padding makes byte order equal the server's
  // name order, so std::sort yields the expected listing.
  std::sort(names.begin(), names.end());
  std::string raw = get("/many/");
  HttpResponse response = parse_response(raw);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(listed_names(response.body), names);
  EXPECT_TRUE(response.body.ends_with("</body>\n</html>"));
  // Even for this large page, the byte counter equals the body length.
  EXPECT_EQ(last_bytes_sent.load(), static_cast<int64_t>(response.body.size()));
}

TEST_F(Listing, ConcurrentListingsEachSortWithOneOrder) {
  // Every key alone decides the order of these files, so a page is consistent exactly when
  // its rows follow the key and direction its own header marks.
  struct File {
    const char* name;
    int type_rank;  // Archive, Audio, HTML, Image, JSON, PDF
    int64_t size;
    int64_t time;
  } files[] = {{"m.zip", 0, 50, kFileTime + 3},  {"c.mp3", 1, 10, kFileTime + 5},
               {"x.html", 2, 40, kFileTime + 1}, {"a.png", 3, 20, kFileTime + 6},
               {"q.json", 4, 60, kFileTime + 2}, {"k.pdf", 5, 30, kFileTime + 4}};
  std::string folder = dir.mkdir("race");
  for (const File& file : files) {
    make_sized_file(folder + "/" + file.name, file.size);
    set_file_time(folder + "/" + file.name, file.time);
  }
  // Builds the rows a page should show for its marker: ascending by the marked key, reversed for
  // "_up". The name key uses the first letter, which differs for every file.
  auto expected_names = [&](const std::string& marked) {
    std::vector<File> sorted(std::begin(files), std::end(files));
    // marked looks like "size_dn", so its first four characters name the key.
    std::string key = marked.substr(0, 4);
    auto value = [&](const File& f) -> int64_t {
      if (key == "type") return f.type_rank;
      if (key == "size") return f.size;
      if (key == "date") return f.time;
      return f.name[0];
    };
    std::sort(sorted.begin(), sorted.end(),
              [&](const File& a, const File& b) { return value(a) < value(b); });
    if (marked.ends_with("_up")) std::reverse(sorted.begin(), sorted.end());
    std::vector<std::string> names;
    for (const File& f : sorted) names.push_back(f.name);
    return names;
  };

  // Thread t at iteration i sends query (t + i) % 5, so the four threads mostly issue different
  // queries at once, each changing the server-wide order. That makes 120 requests in all.
  const char* queries[] = {"", "?sort=name", "?sort=type", "?sort=size", "?sort=date"};
  std::atomic<int> bad_pages{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        std::string page = parse_response(get(std::string("/race/") + queries[(t + i) % 5])).body;
        std::string marked = marked_column(page);
        // A page counts as bad if no column is marked, if it was cut short, or if its rows do not
        // match the order its own header marks.
        if (marked == "none" || !page.ends_with("</html>") ||
            listed_names(page) != expected_names(marked)) {
          ++bad_pages;
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  // Failures are gathered in an atomic counter and checked once on the main thread after every
  // client has joined.
  EXPECT_EQ(bad_pages.load(), 0);
}

}  // namespace
