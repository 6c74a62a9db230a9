// The file-system layer on real files: the path rules (259-byte cut, "\" and doubled
// separators, strict UTF-8, the last-character rule for files), dot-files as hidden, the
// file_provider hook asked first, and folder creation, deletion and enumeration.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "platform/platform.h"
#include "tests/support/test_support.h"

namespace {

std::string native(const std::string& path) {
  char out[kPathSize];
  // The buffer is filled beforehand so the result depends only on what to_native_path wrote. Each
  // rejected path must come back as an empty string.
  std::memset(out, 'x', sizeof out);
  to_native_path(path.c_str(), out);
  return out;
}

TEST(NormalizeSeparators, Table) {
  struct Case {
    const char* path;
    const char* expected;
  };
  // Backslashes become '/' and runs of separators shrink to one, except at the start, where two
  // are kept: "///x" gives "//x". A trailing separator stays.
  const Case cases[] = {
      {"a//b/", "a/b/"},
      {"//host/share", "//host/share"},
      {"\\\\host\\share", "//host/share"},
      {"///x", "//x"},
      {"/\\/x", "//x"},
      {"docs//img\\a.png", "docs/img/a.png"},
      {"docs\\/\\img", "docs/img"},
      {"a\\", "a/"},
      {"", ""},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    std::string text = c.path;
    normalize_separators(text.data());
    EXPECT_STREQ(text.c_str(), c.expected) << c.path;
  }
}

TEST(ToNativePath, StrictUtf8AndTheLengthCut) {
  struct Case {
    std::string path;
    std::string expected;
  };
  // a257 plus a two-byte character is exactly 259 bytes and survives. a258 plus one is 260 bytes,
  // and the cut at 259 splits the character, so the whole path is rejected instead of shortened.
  const std::string a257(257, 'a'), a258(258, 'a');
  const Case cases[] = {
      {"plain/ascii.txt", "plain/ascii.txt"},
      {"caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80", "caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80"},
      {"max\xf4\x8f\xbf\xbf", "max\xf4\x8f\xbf\xbf"},  // U+10FFFF
      {"last\xed\x9f\xbf", "last\xed\x9f\xbf"},        // U+D7FF
      {"bad\xff", ""},                                 // never a UTF-8 byte
      {"bad\x80", ""},                                 // stray continuation
      {"over\xc0\xaf", ""},                            // overlong "/"
      {"over\xe0\x80\xaf", ""},                        // overlong, three bytes
      {"over\xf0\x80\x80\xaf", ""},                    // overlong, four bytes
      {"surrogate\xed\xa0\x80", ""},                   // U+D800
      {"big\xf4\x90\x80\x80", ""},                     // above U+10FFFF
      {"cut\xe2\x82", ""},                             // character cut short
      {"windows\\style\\\\path", "windows/style/path"},
      {a257 + "\xc3\xa9", a257 + "\xc3\xa9"},          // 259 bytes: kept whole
      {a258 + "\xc3\xa9", ""},                         // the cut splits the character
      {std::string(300, 'b'), std::string(259, 'b')},  // cut to 259 bytes
      {a258 + "//x", a258 + "/"},                      // cut first, then normalized
  };
  for (const Case& c : cases) EXPECT_EQ(native(c.path), c.expected) << c.path;
}

TEST(EndsInNameCharacter, Table) {
  struct Case {
    const char* path;
    int expected;
  };
  // ASCII letters and digits end a name. A trailing '.', blank, '~', ')', '/', '\\', '+' or '$'
  // does not. A trailing non-ASCII character counts only if it is a complete, valid UTF-8
  // sequence: cut short, stray continuation, overlong, surrogate and an extra continuation byte
  // all give 0.
  const Case cases[] = {
      {"README", 1},
      {"build-1_0", 1},
      {"a.txt", 1},
      {"x9", 1},
      {"Z", 1},
      {"a.txt.", 0},
      {"a.txt ", 0},
      {"list.bak~", 0},
      {"page(1)", 0},
      {"dir/", 0},
      {"", 0},
      {"a\\", 0},
      {"a+", 0},
      {"a$", 0},
      // A whole non-ASCII character counts as a name character; a broken one does not.
      {"r\xc3\xa9sum\xc3\xa9", 1},
      {"x-\xe6\x97\xa5\xe6\x9c\xac", 1},
      {"\xf0\x9f\x98\x80", 1},
      {"caf\xc3", 0},
      {"caf\xa9", 0},
      {"x\xe6\x97", 0},
      {"\xc0\xaf", 0},
      {"\xed\xa0\x80", 0},
      {"x\xf0\x9f\x98\x80\x80", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ends_in_name_character(c.path), c.expected) << c.path;
}

TEST(IsHiddenName, DotFilesOnly) {
  // Any name starting with a dot is hidden, "..." included. "." and ".." are not.
  EXPECT_TRUE(is_hidden_name(".htpasswd"));
  EXPECT_TRUE(is_hidden_name(".git"));
  EXPECT_TRUE(is_hidden_name("..."));
  EXPECT_FALSE(is_hidden_name("."));
  EXPECT_FALSE(is_hidden_name(".."));
  EXPECT_FALSE(is_hidden_name("a.hidden"));
  EXPECT_FALSE(is_hidden_name(""));
}

// Each test gets its own temporary folder. stat_of uses an empty FileProvider, so only the disk is
// asked, and it uses a local record when the caller does not want one.
class FileSystemTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string at(const std::string& relative) const { return dir.path + "/" + relative; }
  int stat_of(const std::string& path, FileInfo* info = nullptr) const {
    FileInfo local = {};
    return stat_path(FileProvider{}, path.c_str(), info != nullptr ? info : &local);
  }
};

TEST_F(FileSystemTest, StatAppliesTheLastCharacterRuleToFilesOnly) {
  dir.write("README", "r");
  dir.write("build-1_0", "b");
  dir.write("list.bak~", "l");
  dir.write("a.txt.", "dot");
  dir.write("a.txt ", "blank");
  dir.write("page(1)", "p");
  dir.mkdir("folder.");
  dir.mkdir("folder~");

  struct Case {
    const char* name;
    int exists;
  };
  const Case cases[] = {
      {"README", 1},  {"build-1_0", 1}, {"list.bak~", 0}, {"a.txt.", 0},    {"a.txt ", 0},
      {"page(1)", 0}, {"folder.", 1},   {"folder~", 1},   {"folder.//", 1}, {"missing", 0},
  };
  // Existing files whose last character fails the rule are reported missing. Folders with the same
  // endings are found, even with doubled separators after them.
  for (const Case& c : cases) EXPECT_EQ(stat_of(at(c.name)), c.exists) << c.name;
}

TEST_F(FileSystemTest, StatFillsTheRecord) {
  dir.write("docs/img/a.png", "12345");
  FileInfo info = {};
  ASSERT_EQ(stat_of(at("docs/img/a.png"), &info), 1);
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(info.is_directory, 0);
  EXPECT_EQ(info.is_hidden, 0);
  EXPECT_GT(info.modification_time, 1500000000);
  EXPECT_EQ(info.stream, nullptr);
  EXPECT_EQ(info.memory_data, nullptr);

  // For a folder the record takes size and time straight from the system's stat.
  struct stat system = {};
  ASSERT_EQ(::stat(at("docs").c_str(), &system), 0);
  FileInfo folder = {};
  ASSERT_EQ(stat_of(at("docs"), &folder), 1);
  EXPECT_NE(folder.is_directory, 0);
  EXPECT_EQ(folder.size, static_cast<int64_t>(system.st_size));
  EXPECT_EQ(folder.modification_time, static_cast<int64_t>(system.st_mtime));
}

TEST_F(FileSystemTest, SeparatorSpellingsNameTheSameFile) {
  dir.write("docs/img/a.png", "x");
  for (const char* spelling : {"docs/img/a.png", "docs//img\\a.png", "docs\\img\\a.png",
                               "docs\\\\img//a.png", "docs/./img/a.png"}) {
    // Doubled separators, backslashes and a "." segment all reach the same file, for both stat and
    // open.
    EXPECT_EQ(stat_of(at(spelling)), 1) << spelling;
    FileInfo info = {};
    EXPECT_EQ(open_path(FileProvider{}, at(spelling).c_str(), "rb", &info), 1) << spelling;
    if (info.stream != nullptr) std::fclose(info.stream);
  }
}

TEST_F(FileSystemTest, DotFilesAreHidden) {
  dir.write(".hidden", "h");
  dir.write(".git/config", "c");
  dir.write("shown", "s");
  FileInfo info = {};
  ASSERT_EQ(stat_of(at(".hidden"), &info), 1);
  EXPECT_EQ(info.is_hidden, 1);
  ASSERT_EQ(stat_of(at(".git"), &info), 1);
  EXPECT_EQ(info.is_hidden, 1);
  ASSERT_EQ(stat_of(at(".git/"), &info), 1);
  EXPECT_EQ(info.is_hidden, 1);
  ASSERT_EQ(stat_of(at(".git/config"), &info), 1);
  EXPECT_EQ(info.is_hidden, 0);  // only the entry's own name counts
  ASSERT_EQ(stat_of(at("shown"), &info), 1);
  EXPECT_EQ(info.is_hidden, 0);
  // "." starts with a dot but is not hidden.
  ASSERT_EQ(stat_of(at("."), &info), 1);
  EXPECT_EQ(info.is_hidden, 0);
}

TEST_F(FileSystemTest, InvalidUtf8NamesDoNotExist) {
  // The system takes any bytes as a name; this layer refuses names that are not UTF-8.
  const std::string bad = at("bad\xff-name");
  FILE* file = std::fopen(bad.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  const std::string good = dir.write("caf\xc3\xa9-ok", "fine");

  EXPECT_EQ(stat_of(bad), 0);
  FileInfo info = {};
  EXPECT_EQ(open_path(FileProvider{}, bad.c_str(), "r", &info), 0);
  EXPECT_EQ(info.stream, nullptr);
  // delete_file returns the error code itself. Here it is ENOENT although the file exists on disk.
  EXPECT_EQ(delete_file(bad.c_str()), ENOENT);
  int error = 0;
  EXPECT_EQ(open_directory(at("bad\xff").c_str(), &error), nullptr);
  EXPECT_EQ(error, ENOENT);
  // An overlong sequence in a new folder's name is refused in the same way.
  EXPECT_EQ(make_directory(at("new\xc0\xaf").c_str()), ENOENT);

  EXPECT_EQ(stat_of(good), 1);
}

TEST_F(FileSystemTest, LongPathsAreCutTo259Bytes) {
  // A file whose path is exactly 259 bytes; a longer path is cut down to it.
  const std::string prefix = dir.path + "/";
  // A short prefix leaves room for a name long enough to bring the full path to 259 bytes.
  ASSERT_LT(prefix.size(), 100u);
  const std::string name(259 - prefix.size(), 'n');
  const std::string exact = dir.write(name, "long");
  ASSERT_EQ(exact.size(), 259u);

  EXPECT_EQ(stat_of(exact), 1);
  // Bytes past 259 are dropped, so the longer path still names the same file.
  EXPECT_EQ(stat_of(exact + "tail-that-is-cut-off"), 1);
  FileInfo info = {};
  ASSERT_EQ(open_path(FileProvider{}, (exact + "zzz").c_str(), "r", &info), 1);
  std::fclose(info.stream);

  // The cut splits a two-byte character: the path is unusable although its first 258 bytes
  // name an existing file.
  const std::string shorter = dir.write(std::string(258 - prefix.size(), 'm'), "m");
  // 258 bytes plus a two-byte character make 260. The cut at 259 splits the character, so the path
  // is rejected.
  ASSERT_EQ(shorter.size(), 258u);
  EXPECT_EQ(stat_of(shorter), 1);
  EXPECT_EQ(stat_of(shorter + "\xc3\xa9"), 0);
}

TEST_F(FileSystemTest, FailureClearsARecordAndTimeZeroDoesNotExist) {
  dir.write("real", "1234");
  FileInfo info = {};
  // A record first filled by a successful stat shows that a failed one clears size, time and the
  // folder flag.
  ASSERT_EQ(stat_of(at("real"), &info), 1);
  EXPECT_EQ(stat_of(at("missing"), &info), 0);
  EXPECT_EQ(info.size, 0);
  EXPECT_EQ(info.modification_time, 0);
  EXPECT_EQ(info.is_directory, 0);

  const std::string epoch = dir.write("epoch", "e");
  // The first entry sets the access time and the second the modification time.
  const timespec times[2] = {{0, 0}, {0, 500000000}};  // within the first second of 1970
  ASSERT_EQ(utimensat(AT_FDCWD, epoch.c_str(), times, 0), 0);
  EXPECT_EQ(stat_of(epoch), 0);
}

const char kStylesheet[] = "body{}";

// Hands its context back in place of the content, so the test sees that it was passed.
const char* provide_stylesheet(const void* context, const char* path, int* length) {
  // Paths other than the one it serves are declined with nullptr. The length leaves out the
  // array's terminator, which gives 6.
  if (std::strcmp(path, "/virtual/style.css") != 0) return nullptr;
  *length = static_cast<int>(sizeof kStylesheet - 1);
  return static_cast<const char*>(context);
}

TEST_F(FileSystemTest, TheFileProviderIsAskedFirst) {
  FileProvider files;
  files.provide = provide_stylesheet;
  files.context = kStylesheet;

  FileInfo info = {};
  info.modification_time = 77;  // left alone when the hook answers
  ASSERT_EQ(stat_path(files, "/virtual/style.css", &info), 1);
  // memory_data is the pointer the hook returned, which is its context.
  EXPECT_EQ(info.memory_data, kStylesheet);
  EXPECT_EQ(info.size, 6);
  EXPECT_EQ(info.modification_time, 77);

  FileInfo opened = {};
  ASSERT_EQ(open_path(files, "/virtual/style.css", "rb", &opened), 1);
  EXPECT_EQ(opened.memory_data, kStylesheet);
  // Content from the hook opens no stream.
  EXPECT_EQ(opened.stream, nullptr);

  // Declined paths go to the file system, with memory_data cleared.
  dir.write("disk.txt", "on disk");
  FileInfo disk = {};
  // memory_data is set beforehand so the test can see it being cleared.
  disk.memory_data = kStylesheet;
  ASSERT_EQ(open_path(files, at("disk.txt").c_str(), "r", &disk), 1);
  EXPECT_EQ(disk.memory_data, nullptr);
  ASSERT_NE(disk.stream, nullptr);
  char text[16] = {};
  EXPECT_EQ(std::fread(text, 1, sizeof text - 1, disk.stream), 7u);
  EXPECT_STREQ(text, "on disk");
  std::fclose(disk.stream);
}

TEST_F(FileSystemTest, OpenPathOpensFilesOnly) {
  dir.write("f.txt", "x");
  dir.mkdir("sub");
  FileInfo info = {};
  EXPECT_EQ(open_path(FileProvider{}, at("sub").c_str(), "r", &info), 0);
  EXPECT_EQ(info.stream, nullptr);
  EXPECT_EQ(open_path(FileProvider{}, at("missing.txt").c_str(), "r", &info), 0);
  // A failed open leaves ENOENT in errno for a missing file.
  EXPECT_EQ(errno, ENOENT);
  // Opening does not apply the last-character rule; writing creates the file.
  ASSERT_EQ(open_path(FileProvider{}, at("new~").c_str(), "wb+", &info), 1);
  std::fclose(info.stream);
  EXPECT_TRUE(dir.exists("new~"));
}

// make_directory returns 0 or an error code. It accepts a backslash separator and does not create
// missing parents.
TEST_F(FileSystemTest, MakeAndDelete) {
  EXPECT_EQ(make_directory(at("made").c_str()), 0);
  EXPECT_EQ(make_directory(at("made").c_str()), EEXIST);
  EXPECT_EQ(make_directory(at("made\\inner").c_str()), 0);
  EXPECT_TRUE(dir.exists("made/inner"));
  EXPECT_EQ(make_directory(at("no/parent").c_str()), ENOENT);

  dir.write("made/file.txt", "x");
  EXPECT_EQ(delete_file(at("made\\file.txt").c_str()), 0);
  EXPECT_FALSE(dir.exists("made/file.txt"));
  EXPECT_EQ(delete_file(at("made/file.txt").c_str()), ENOENT);
  EXPECT_EQ(errno, ENOENT);
  // delete_file does not remove folders; it returns nonzero and the folder stays.
  EXPECT_NE(delete_file(at("made/inner").c_str()), 0);  // folders stay
  EXPECT_TRUE(dir.exists("made/inner"));
}

TEST_F(FileSystemTest, EnumeratesAFolder) {
  dir.write("list/a.txt", "a");
  dir.write("list/.hidden", "h");
  dir.mkdir("list/sub");
  int error = 0;
  DirectoryHandle* handle = open_directory(at("list").c_str(), &error);
  ASSERT_NE(handle, nullptr);
  std::set<std::string> names;
  while (const char* name = read_directory(handle)) names.insert(name);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(read_directory(handle), nullptr);  // stays at the end
  close_directory(handle);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "a.txt", ".hidden", "sub"}));

  handle = open_directory(at("list\\\\sub").c_str(), &error);
  ASSERT_NE(handle, nullptr);
  close_directory(handle);  // closing before the end releases the search

  // Opening a file as a folder fails with ENOTDIR, and a missing folder with ENOENT.
  EXPECT_EQ(open_directory(at("list/a.txt").c_str(), &error), nullptr);
  EXPECT_EQ(error, ENOTDIR);
  EXPECT_EQ(open_directory(at("missing").c_str(), &error), nullptr);
  EXPECT_EQ(error, ENOENT);
  // A null path gives no handle; the error code is not checked here.
  EXPECT_EQ(open_directory(nullptr, &error), nullptr);
}

}  // namespace
