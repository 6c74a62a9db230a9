// Table tests for the pure rules of the content handlers: MIME look-ups, the byte-range
// reader, link encoding of names, the listing sort order and its query.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "server/content/content.h"

// Walks every row below kMimeRows, then checks the row at index kMimeRows as an all-null,
// zero-length terminator, so the table must hold kMimeRows + 1 entries. An extension must start
// with '.', and its stored length must equal strlen, because the look-up compares that many bytes
// at the end of a name.
TEST(MimeTable, RowsAreWellFormedAndClosedByAnEmptyRow) {
  std::set<std::string> categories;
  for (int row = 0; row < kMimeRows; ++row) {
    const MimeEntry& entry = mime_table[row];
    // ASSERT ends the test at the first null extension, because the checks after it read through
    // the pointer.
    ASSERT_NE(entry.extension, nullptr) << row;
    EXPECT_EQ(entry.extension[0], '.') << row;
    EXPECT_EQ(entry.extension_length, static_cast<int>(std::strlen(entry.extension))) << row;
    // The look-up folds only the name.
    EXPECT_EQ(std::string(entry.extension).find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"),
              std::string::npos)
        << row;
    categories.insert(entry.category);
  }
  // Counts distinct category names across all rows, so adding or dropping a category changes this
  // expected 16.
  EXPECT_EQ(categories.size(), 16u);
  EXPECT_EQ(mime_table[kMimeRows].extension, nullptr);
  EXPECT_EQ(mime_table[kMimeRows].extension_length, 0);
  EXPECT_EQ(mime_table[kMimeRows].mime_type, nullptr);
  EXPECT_EQ(mime_table[kMimeRows].category, nullptr);
}

// Each case gives the returned type and the matched row index; -1 means no row matched and the
// default text/plain came back. "tour.license.js" must land on row 5, not on the ".js" row 8, so
// compound suffixes are placed ahead of their plain forms and the first matching row wins.
TEST(MimeLookup, FirstMatchingRowWinsIgnoringCase) {
  struct Case {
    const char* name;
    const char* type;
    int row;
  } cases[] = {
      {"PHOTO.JPG", "image/jpeg", 12},
      {"a.JpEg", "image/jpeg", 13},
      {"tour.license.js", "text/plain", 5},
      {"tour.LICENSE.xml", "text/plain", 6},
      {"key.license", "application/octet-stream", 7},
      {"tour.js", "application/x-javascript", 8},
      {"archive.tar.gz", "application/x-gunzip", 57},
      {"dir/sub.d/file.RAR", "application/x-arj-compressed", 59},
      {"song.mp3", "audio/x-mp3", 34},
      {"clip.ogx", "application/ogg", 62},
      {"last.dll", "application/octet-stream", 75},
      {"\xc3\xa4.html", "text/html", 0},
      {"README", "text/plain", -1},
      {"notes.md", "text/plain", -1},
      {".js", "text/plain", -1},  // the bare extension is no match
      {"", "text/plain", -1},
  };
  for (const Case& c : cases) {
    // Preset to a value no case expects, so the test sees that lookup_mime_row always writes the
    // row, including -1 when nothing matches.
    int row = 1234;
    EXPECT_STREQ(lookup_mime_row(c.name, &row), c.type) << c.name;
    EXPECT_EQ(row, c.row) << c.name;
    // The row pointer is optional: passing nullptr must still give the same type.
    EXPECT_STREQ(lookup_mime_row(c.name, nullptr), c.type) << c.name;
  }
  // The row found for a compound license suffix carries the "License" category, which the listing
  // later shows as the type.
  int row = 0;
  lookup_mime_row("tour.license.js", &row);
  EXPECT_STREQ(mime_table[row].category, "License");
}

// The extra_mime_types option holds comma-separated "ext=type" items that are checked before the
// built-in table. The returned type points into the option text and is not terminated, so the
// caller needs the length. From the cases: the leading dot is optional, case is ignored, and the
// suffix is matched at the path's end ("mp4" matches "amp4"). An empty extension matches every
// path. An item without '=' gives an empty type. The first '=' splits the item, and the first
// matching item wins over a later duplicate.
TEST(MimeLookup, ExtraTypesComeFirstAndAreReadAsSlices) {
  struct Case {
    const char* extra;  // nullptr: option unset
    const char* path;
    std::string type;
  } cases[] = {
      {nullptr, "x.png", "image/png"},
      {"", "x.png", "image/png"},
      {"js=text/javascript,.wasm=application/wasm", "viewer.js", "text/javascript"},
      {"js=text/javascript,.wasm=application/wasm", "VIEWER.JS", "text/javascript"},
      {"js=text/javascript,.wasm=application/wasm", "x.wasm", "application/wasm"},
      {"js=text/javascript,.wasm=application/wasm", "x.png", "image/png"},
      {"js=text/javascript,", "x.png", "image/png"},
      {"js=text/javascript,", "a.js", "text/javascript"},
      {".js", "a.js", ""},
      {".js", "a.css", "text/css"},
      {",.js=x/y", "a.png", ""},
      {"=type/all", "anything", "type/all"},
      {"mp4=video/x-custom", "amp4", "video/x-custom"},
      {"a.verylongsuffix=x/y", "b.txt", "text/plain"},
      {".txt=a=b,.txt=second", "n.txt", "a=b"},
  };
  for (const Case& c : cases) {
    ServerContext server;
    // value owns the option text for this case, and the option slot holds only a raw pointer into
    // it.
    std::string value = c.extra ? c.extra : "";
    // nullptr stands for an unset option, which is kept apart from an empty string although both
    // fall back to the built-in table.
    server.option_values[static_cast<int>(Opt::extra_mime_types)] =
        c.extra ? value.data() : nullptr;
    int length = -1;
    const char* type = resolve_mime_type(&server, c.path, &length);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(std::string(type, static_cast<size_t>(length)), c.type)
        << (c.extra ? c.extra : "(unset)") << " " << c.path;
    // value is declared after server and so is destroyed first; clearing the slot keeps server
    // from holding a pointer into it.
    server.option_values[static_cast<int>(Opt::extra_mime_types)] = nullptr;
  }
}

// scan_byte_range returns how many numbers it read, in the manner of sscanf with a "bytes="
// prefix, a number, '-' and a number. The prefix is case-sensitive, and a miss or null gives 0.
// "-100" is read as a negative first number, and a space before '-' stops the scan after one
// number. An overlong value saturates at INT64_MAX, and only the first range of a list is read.
TEST(ByteRange, ReadLikeTheScanfLayout) {
  struct Case {
    const char* text;
    int count;
    int64_t first;
    int64_t last;
  } cases[] = {
      {"bytes=0-99", 2, 0, 99},
      {"bytes=900-", 1, 900, 0},
      {"bytes=900-5000", 2, 900, 5000},
      {"bytes=-100", 1, -100, 0},
      {"bytes=0-99,200-299", 2, 0, 99},
      {"bytes= 5- 7", 2, 5, 7},
      {"bytes=5 -7", 1, 5, 0},
      {"bytes=+3-4", 2, 3, 4},
      {"bytes=99999999999999999999999-", 1, INT64_MAX, 0},
      {"bytes=x", 0, 0, 0},
      {"Bytes=1-2", 0, 0, 0},
      {"items=0-5", 0, 0, 0},
      {nullptr, 0, 0, 0},
  };
  for (const Case& c : cases) {
    int64_t first = 0;
    int64_t last = 0;
    EXPECT_EQ(scan_byte_range(c.text, &first, &last), c.count) << (c.text ? c.text : "null");
    // Values are compared only for the numbers the count says were read; for a count of 1, last is
    // not checked.
    if (c.count >= 1) {
      EXPECT_EQ(first, c.first) << c.text;
    }
    if (c.count == 2) {
      EXPECT_EQ(last, c.last) << c.text;
    }
  }
}

// The order string is four letter pairs, each a key (t, n, s or d) followed by a direction, with
// the leading pair being the primary key. Naming the leading key flips its direction ("tdndddsd"
// with sort=type gives "tundddsd"). Naming another key moves it to the front with direction 'd'
// and keeps the rest in place ("tundddsd" with sort=size gives "sdtunddd"). A value that begins
// with a full key name counts ("names"), while an abbreviation, wrong case, unknown key, empty
// query or null query leaves the order unchanged.
TEST(SortQuery, ChangesTheOrderAsOneStep) {
  struct Case {
    const char* before;
    const char* query;
    const char* after;
  } cases[] = {
      {"tdndddsd", "sort=type", "tundddsd"},     {"tundddsd", "sort=size", "sdtunddd"},
      {"sdtunddd", "sort=size", "sutunddd"},     {"sutunddd", "sort=size", "sdtunddd"},
      {"tdndddsd", "sort=name", "ndtdddsd"},     {"ndtdddsd", "sort=names", "nutdddsd"},
      {"tdndddsd", "a=1&sort=date", "ddtdndsd"}, {"tdndddsd", "sort=bogus", "tdndddsd"},
      {"tdndddsd", "sort=Name", "tdndddsd"},     {"tdndddsd", "sort=na", "tdndddsd"},
      {"tdndddsd", "x=1", "tdndddsd"},           {"tdndddsd", "", "tdndddsd"},
      {"tdndddsd", nullptr, "tdndddsd"},
  };
  for (const Case& c : cases) {
    // Eight letters plus the terminator fit in ten bytes; snprintf cuts off anything longer.
    char order[10];
    std::snprintf(order, sizeof order, "%s", c.before);
    apply_sort_query(order, c.query);
    EXPECT_STREQ(order, c.after) << c.before << " ? " << (c.query ? c.query : "(none)");
  }
}

// order_dir_entries is a three-way comparator, so only the sign of its result is checked. Folders
// come before files under every order and are compared by name alone, with the name key's
// direction (for "tdnuddsd", "beta" precedes "Alpha"). Files are compared by the keys in the order
// string, each key falling through to the next on a tie.
TEST(SortOrder, FoldersFirstThenFilesByTheFourKeys) {
  struct Item {
    const char* name;
    bool folder;
    int64_t size;
    int64_t time;
  };
  struct Case {
    Item a;
    Item b;
    const char* order;
    int sign;  // -1 a first, 1 b first, 0 equal
  } cases[] = {
      // Folders before files whatever the order; folders only by name.
      {{"zeta", true, 0, 0}, {"a.txt", false, 0, 0}, "sdtunddd", -1},
      {{"a.txt", false, 0, 0}, {"zeta", true, 0, 0}, "tdndddsd", 1},
      {{"Alpha", true, 9, 9}, {"beta", true, 1, 1}, "sdddndtd", -1},
      {{"Alpha", true, 0, 0}, {"beta", true, 0, 0}, "tdnuddsd", 1},
      {{"Alpha", true, 0, 0}, {"ALPHA", true, 0, 0}, "ndtdddsd", 0},
      // Type: categories first, then the extension text, then the next key.
      {{"a.mp3", false, 0, 0}, {"b.html", false, 0, 0}, "tdndddsd", -1},
      {{"z.png", false, 0, 0}, {"a.txt", false, 0, 0}, "tdndddsd", -1},
      {{"a.png", false, 0, 0}, {"b.jpg", false, 0, 0}, "tdndddsd", 1},
      {{"b.JPG", false, 0, 0}, {"a.jpg", false, 0, 0}, "tdndddsd", 1},
      {{"y.md", false, 0, 0}, {"x.zip", false, 0, 0}, "tdndddsd", -1},
      {{"Makefile", false, 0, 0}, {"README", false, 0, 0}, "tdndddsd", -1},
      {{"Makefile", false, 0, 0}, {"a.txt", false, 0, 0}, "tdndddsd", 1},
      {{"a.verylongsuffix", false, 0, 0}, {"b.txt", false, 0, 0}, "tdndddsd", 1},
      {{"a.mp3", false, 0, 0}, {"b.html", false, 0, 0}, "tundddsd", 1},
      {{"a.png", false, 0, 0}, {"b.png", false, 0, 0}, "tundddsd", -1},
      // Name, size and date, each way round.
      {{"B.txt", false, 0, 0}, {"a.txt", false, 0, 0}, "ndtdddsd", 1},
      {{"B.txt", false, 0, 0}, {"a.txt", false, 0, 0}, "nutdddsd", -1},
      {{"a.txt", false, 10, 0}, {"b.txt", false, 20, 0}, "sdtdnddd", -1},
      {{"a.txt", false, 10, 0}, {"b.txt", false, 20, 0}, "sutdnddd", 1},
      {{"a.txt", false, 0, 200}, {"b.txt", false, 0, 100}, "ddtdndsd", 1},
      {{"a.txt", false, 0, 200}, {"b.txt", false, 0, 100}, "dutdndsd", -1},
      {{"abc.txt", false, 5, 5}, {"ABC.TXT", false, 5, 5}, "ndtdddsd", 0},
      // Case is ignored byte by byte: "_" lies between "Z" and "a", bytes above 127 come after
      // ASCII and are not folded, a prefix comes first; also where names or extensions first
      // differ after a long common start, and where they end exactly there.
      {{"a_b.txt", false, 0, 0}, {"AB.txt", false, 0, 0}, "ndtdddsd", -1},
      {{"Z.txt", false, 0, 0}, {"_.txt", false, 0, 0}, "ndtdddsd", 1},
      {{"\xc3\xa9.txt", false, 0, 0}, {"z.txt", false, 0, 0}, "ndtdddsd", 1},
      {{"\xc3\x89.txt", false, 0, 0}, {"\xc3\xa9.txt", false, 0, 0}, "ndtdddsd", -1},
      {{"ab", false, 0, 0}, {"AB.txt", false, 0, 0}, "ndtdddsd", -1},
      {{"sixteen-letters!", false, 0, 0}, {"SIXTEEN-LETTERS!", false, 0, 0}, "ndtdddsd", 0},
      {{"sixteen-letters!", false, 0, 0}, {"SIXTEEN-LETTERS!a", false, 0, 0}, "ndtdddsd", -1},
      {{"long-common-name-b.txt", false, 0, 0},
       {"LONG-COMMON-NAME-A.txt", false, 0, 0},
       "ndtdddsd",
       1},
      {{"Long-Common-Name-A", true, 0, 0}, {"long-common-name-b", true, 0, 0}, "nutdddsd", 1},
      {{"a.extension2", false, 0, 0}, {"b.EXTENSION1", false, 0, 0}, "tdndddsd", 1},
      {{"a.eightchr", false, 0, 0}, {"b.EIGHTCHR", false, 0, 0}, "tdndddsd", -1},
      {{"b.ext", false, 0, 0}, {"a.extension", false, 0, 0}, "tdndddsd", -1},
  };
  for (const Case& c : cases) {
    DirEntry a = {};
    DirEntry b = {};
    // The entries' name fields point into these strings, which live until the comparison is done.
    std::string name_a = c.a.name;
    std::string name_b = c.b.name;
    a.name = name_a.data();
    b.name = name_b.data();
    a.info.is_directory = c.a.folder;
    b.info.is_directory = c.b.folder;
    a.info.size = c.a.size;
    b.info.size = c.b.size;
    a.info.modification_time = c.a.time;
    b.info.modification_time = c.b.time;
    int result = order_dir_entries(&a, &b, c.order);
    // The result is reduced to -1, 0 or 1, because the comparator may return any magnitude.
    int sign = result < 0 ? -1 : (result > 0 ? 1 : 0);
    EXPECT_EQ(sign, c.sign) << c.a.name << " vs " << c.b.name << " under " << c.order;
  }
}
