// The Windows side of the platform layer, run under wine: UTF-8 paths through to_wide_path and
// the wide-character calls (names with é and 日本, the round-trip check, the 259-byte cut), the
// hidden attribute, the hidden upload file moved over its target, the OpenSSL DLL names, the
// UTC calendar past the runtime's year 3000, the executable's own path, and the console text.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "platform/file_system_native.h"
#include "platform/library.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace {

// Converts with length -1 so the terminator is included and the result can be read as a C string;
// when MultiByteToWideChar returns 0, for example for text longer than the 4096-character buffer,
// an empty wstring comes back.
std::wstring wide(const std::string& text) {
  wchar_t out[4096];
  int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out, 4096);
  return n > 0 ? std::wstring(out) : std::wstring();
}

// A fresh folder under the temporary folder, as a UTF-8 path with "/" separators.
struct WideTempDir {
  std::string path;
  // The name joins the process id and the millisecond tick count, so parallel test processes and
  // successive tests in one process get different folders.
  WideTempDir() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    char utf8[4 * MAX_PATH];
    WideCharToMultiByte(CP_UTF8, 0, base, -1, utf8, sizeof utf8, nullptr, nullptr);
    // GetTempPathW returns a folder ending in a separator, so the new name is appended directly.
    path = std::string(utf8) + "vexora-win-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(GetTickCount64());
    // Turning every backslash into "/" lets tests build paths with "/" and check prefixes such as
    // dir.path + "/." against what the platform layer returns.
    for (char& c : path) c = c == '\\' ? '/' : c;
    CreateDirectoryW(wide(path).c_str(), nullptr);
  }
  ~WideTempDir() { remove_tree(wide(path)); }
  std::string write(const std::string& name, const std::string& content) const {
    std::string full = path + "/" + name;
    FILE* file = _wfopen(wide(full).c_str(), L"wb");
    if (file != nullptr) {
      std::fwrite(content.data(), 1, content.size(), file);
      std::fclose(file);
    }
    return full;
  }
  // Removes depth first: the files and subfolders go before the folder itself, since
  // RemoveDirectoryW only removes an empty folder.
  static void remove_tree(const std::wstring& folder) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = found.cFileName;
        // The listing includes "." and ".."; following them would recurse into the same folder or
        // its parent.
        if (name == L"." || name == L"..") continue;
        std::wstring full = folder + L"\\" + name;
        // Clearing the attributes first lets DeleteFileW remove files that were marked read-only
        // or hidden by a test.
        SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          remove_tree(full);
        } else {
          DeleteFileW(full.c_str());
        }
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
  }
};

std::string read_all(FILE* file) {
  std::string text;
  char block[256];
  // Reads until fread returns 0, which is either the end of the file or an error; the text read so
  // far is returned in both cases.
  for (size_t n; (n = std::fread(block, 1, sizeof block, file)) > 0;) text.append(block, n);
  return text;
}

// In C source the first path holds two backslashes and then two slashes, and both runs collapse to
// a single "/" in the result.
TEST(ToWidePath, ConvertsUtf8AndRefusesWhatDoesNotComeBack) {
  wchar_t out[kPathSize];
  to_wide_path("docs\\\\img//r\xC3\xA9sum\xC3\xA9_\xE6\x97\xA5\xE6\x9C\xAC.txt", out);
  EXPECT_EQ(std::wstring(out), L"docs/img/r\u00e9sum\u00e9_\u65e5\u672c.txt");
  struct Case {
    const char* what;
    std::string path;
  };
  const Case unusable[] = {
      {"a stray continuation byte", "a/\x80.txt"},
      {"an overlong slash", "a\xC0\xAF.txt"},
      {"a UTF-16 surrogate", "a\xED\xA0\x80.txt"},
      {"a character cut by the 259-byte limit", std::string(258, 'a') + "\xC3\xA9"},
  };
  // A path that cannot be converted leaves an empty string rather than a partial one, so callers
  // only need to test the first character.
  for (const Case& c : unusable) {
    to_wide_path(c.path.c_str(), out);
    EXPECT_EQ(out[0], L'\0') << c.what;
  }
  // Cut at 259 bytes between whole characters, the path stays usable.
  to_wide_path(std::string(300, 'b').c_str(), out);
  // 300 ASCII bytes cut at 259 split no character; compare 258 bytes plus a two-byte character,
  // which would be cut in half and is refused above.
  EXPECT_EQ(std::wstring(out), std::wstring(259, L'b'));
}

TEST(WindowsFiles, NamesWithAccentsAndKanjiAreFoundOpenedListedAndDeleted) {
  WideTempDir dir;
  const std::string name = "caf\xC3\xA9_\xE6\x97\xA5\xE6\x9C\xAC.txt";
  dir.write(name, "bonjour");
  // The same file is named with "/", with a backslash and with a doubled slash, and each spelling
  // must reach it.
  for (const std::string& spelling :
       {dir.path + "/" + name, dir.path + "\\" + name, dir.path + "//" + name}) {
    FileInfo info = {};
    ASSERT_EQ(stat_path(FileProvider{}, spelling.c_str(), &info), 1) << spelling;
    EXPECT_EQ(info.size, 7);
    EXPECT_EQ(info.is_directory, 0);
    // The file was just written, so its time stamp should be within 300 seconds of now; the margin
    // allows for clock differences under wine.
    EXPECT_NEAR(static_cast<double>(info.modification_time), static_cast<double>(time(nullptr)),
                300.0);
    ASSERT_EQ(open_path(FileProvider{}, spelling.c_str(), "rb", &info), 1);
    EXPECT_EQ(read_all(info.stream), "bonjour");
    std::fclose(info.stream);
  }
  ReadableFile readable;
  ASSERT_EQ(open_readable_file((dir.path + "/" + name).c_str(), &readable), 0);
  char middle[4] = "";
  // Reads 3 bytes from offset 2 of "bonjour", giving "njo"; offset 7 is the end of the file, so 0
  // bytes come back.
  EXPECT_EQ(read_file_at(readable.fd, middle, 3, 2), 3);
  EXPECT_EQ(std::string(middle, 3), "njo");
  EXPECT_EQ(read_file_at(readable.fd, middle, 3, 7), 0);
  close_readable_file(&readable);

  int error = 0;
  DirectoryHandle* folder = open_directory(dir.path.c_str(), &error);
  ASSERT_NE(folder, nullptr) << error;
  std::set<std::string> names;
  for (const char* entry; (entry = read_directory(folder)) != nullptr;) {
    names.insert(entry);
    if (name == entry) {
      FileInfo info = {};
      std::string full = dir.path + "/" + entry;
      EXPECT_EQ(stat_directory_entry(folder, FileProvider{}, full.c_str(), entry, &info), 1);
      EXPECT_EQ(info.size, 7);
    }
  }
  // The test expects the end of the listing to leave ERROR_FILE_NOT_FOUND as the thread's last
  // error.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  close_directory(folder);
  // Unlike remove_tree, the platform listing passes "." and ".." through to its caller.
  EXPECT_EQ(names, (std::set<std::string>{".", "..", name}));

  EXPECT_EQ(delete_file((dir.path + "/" + name).c_str()), 0);
  FileInfo gone = {};
  EXPECT_EQ(stat_path(FileProvider{}, (dir.path + "/" + name).c_str(), &gone), 0);
  // A missing file gives 0 from stat_path, with the reason in info.error.
  EXPECT_EQ(gone.error, ENOENT);
}

TEST(WindowsFiles, FoldersAreMadeOnceAndNeverOpenedAsFiles) {
  WideTempDir dir;
  std::string folder = dir.path + "/\xE6\x97\xA5";
  EXPECT_EQ(make_directory(folder.c_str()), 0);
  // A second make_directory on a folder that already exists must report an error.
  EXPECT_NE(make_directory(folder.c_str()), 0);
  FileInfo info = {};
  ASSERT_EQ(stat_path(FileProvider{}, folder.c_str(), &info), 1);
  EXPECT_NE(info.is_directory, 0);
  EXPECT_EQ(open_path(FileProvider{}, folder.c_str(), "rb", &info), 0);
  ReadableFile readable;
  EXPECT_EQ(open_readable_file(folder.c_str(), &readable), EISDIR);
  EXPECT_EQ(delete_file(folder.c_str()), EACCES);  // a folder is not deleted
}

TEST(WindowsFiles, TheHiddenAttributeHidesAsALeadingDotDoes) {
  WideTempDir dir;
  std::string marked = dir.write("marked.txt", "x");
  std::string dotted = dir.write(".dotted.txt", "x");
  std::string plain = dir.write("plain.txt", "x");
  ASSERT_TRUE(SetFileAttributesW(wide(marked).c_str(), FILE_ATTRIBUTE_HIDDEN));
  // One file is hidden only by the attribute and one only by its leading dot; the plain file shows
  // that neither mark is set by default.
  for (const auto& [path, hidden] : {std::pair{marked, 1}, {dotted, 1}, {plain, 0}}) {
    FileInfo info = {};
    ASSERT_EQ(stat_path(FileProvider{}, path.c_str(), &info), 1) << path;
    EXPECT_EQ(info.is_hidden, hidden) << path;
  }
}

TEST(WindowsFiles, TheHiddenUploadFileReplacesItsTargetInOneStep) {
  WideTempDir dir;
  std::string target = dir.write("page.html", "old");
  char temporary[kLongPathSize];
  FILE* stream = nullptr;
  ASSERT_EQ(create_hidden_sibling(target.c_str(), temporary, sizeof temporary, &stream), 0);
  // A prefix check with rfind at position 0: the sibling sits in the target's own folder and its
  // name starts with a dot.
  EXPECT_EQ(std::string(temporary).rfind(dir.path + "/.", 0), 0u) << temporary;
  DWORD attributes = GetFileAttributesW(wide(temporary).c_str());
  EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
  std::fputs("new content", stream);
  ASSERT_EQ(std::fclose(stream), 0);
  // While it fills, the target is untouched.
  FILE* before = open_native_stream(target.c_str(), "rb");
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(read_all(before), "old");
  std::fclose(before);

  ASSERT_EQ(replace_file(temporary, target.c_str()), 0);
  FILE* after = open_native_stream(target.c_str(), "rb");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(read_all(after), "new content");
  std::fclose(after);
  // After the move, the target must not keep the hidden attribute of the temporary file, and the
  // temporary name must no longer exist.
  EXPECT_EQ(GetFileAttributesW(wide(target).c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_EQ(GetFileAttributesW(wide(temporary).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(remove_native_file(temporary), ENOENT);
}

TEST(WindowsLibraries, OpenSslDllsAreTriedByNameNewestFirst) {
  // Checking the count first keeps the loop's three indexes inside kTlsLibraryFiles.
  ASSERT_EQ(kTlsLibraryFileCount, 3);
  const char* expected[3][2] = {{"libssl-3-x64.dll", "libcrypto-3-x64.dll"},
                                {"libssl-1_1-x64.dll", "libcrypto-1_1-x64.dll"},
                                {"ssleay32.dll", "libeay32.dll"}};
  for (int i = 0; i < 3; i++) {
    EXPECT_STREQ(kTlsLibraryFiles[i].tls, expected[i][0]);
    EXPECT_STREQ(kTlsLibraryFiles[i].crypto, expected[i][1]);
  }
  EXPECT_EQ(load_library("libssl-3-x64.dll"), nullptr);  // none are installed here
  void* kernel = load_library("kernel32.dll");
  ASSERT_NE(kernel, nullptr);
  // A name the library exports resolves; a name it lacks gives null rather than failing some other
  // way.
  EXPECT_NE(library_function(kernel, "GetTickCount64"), nullptr);
  EXPECT_EQ(library_function(kernel, "SSL_library_init"), nullptr);
}

TEST(WindowsCalendar, UtcFieldsReachPastTheRuntimesLastYear) {
  struct Case {
    time_t seconds;
    int year, month, day, hour, minute, second, weekday;
  };
  // tm_mon counts from 0 and tm_wday from Sunday = 0. For example, second 0 is Thursday 1 January
  // 1970, and 951782400 is Tuesday 29 February 2000. The last case is the final second of 9999.
  const Case cases[] = {
      {0, 1970, 0, 1, 0, 0, 0, 4},
      {951782400, 2000, 1, 29, 0, 0, 0, 2},
      {4102444799, 2099, 11, 31, 23, 59, 59, 4},
      {253402300799, 9999, 11, 31, 23, 59, 59, 5},
  };
  for (const Case& c : cases) {
    tm fields = {};
    ASSERT_NE(utc_calendar(&c.seconds, &fields), nullptr) << c.seconds;
    EXPECT_EQ(fields.tm_year + 1900, c.year) << c.seconds;
    EXPECT_EQ(fields.tm_mon, c.month) << c.seconds;
    EXPECT_EQ(fields.tm_mday, c.day) << c.seconds;
    // Compares the time of day as seconds since midnight, so 23:59:59 becomes 86399.
    EXPECT_EQ(fields.tm_hour * 3600 + fields.tm_min * 60 + fields.tm_sec,
              c.hour * 3600 + c.minute * 60 + c.second)
        << c.seconds;
    EXPECT_EQ(fields.tm_wday, c.weekday) << c.seconds;
  }
}

TEST(WindowsCalendar, TheAccessLogsZoneIsANumericOffset) {
  time_t now = time(nullptr);
  tm local = {};
  ASSERT_NE(local_calendar(&now, &local), nullptr);
  char text[64];
  // "%Y %z %%z" should give four year digits and a space, then a sign at index 5, four offset
  // digits at 6 to 9, and the literal " %z" at 10: 13 characters in all.
  ASSERT_GT(format_calendar(text, sizeof text, "%Y %z %%z", &local), 0u);
  std::string written = text;
  ASSERT_EQ(written.size(), 13u) << written;
  EXPECT_TRUE(written[5] == '+' || written[5] == '-') << written;
  EXPECT_EQ(written.find_first_not_of("0123456789", 6), 10u) << written;
  EXPECT_EQ(written.substr(10), " %z") << written;
}

TEST(WindowsProcess, TheExecutablePathIsItsOwnInUtf8) {
  char path[4096];
  ASSERT_TRUE(executable_path(path, sizeof path));
  std::string text = path;
  EXPECT_NE(text.find("platform_windows_test.exe"), std::string::npos) << text;
  char tiny[8];
  // An 8-byte buffer cannot hold the path, so executable_path must report failure.
  EXPECT_FALSE(executable_path(tiny, sizeof tiny));
}

TEST(WindowsConsole, TheRootFolderIsShownInTheConsoleCodePage) {
  // Runs where the test has a console of its own (not under wine with its output in a pipe).
  UINT before = GetConsoleOutputCP();
  if (!SetConsoleOutputCP(850)) GTEST_SKIP() << "no console whose code page can be set";
  char shown[64];
  console_text("C:/caf\xC3\xA9/\xE6\x97\xA5", shown, sizeof shown);
  // The previous code page is restored before the checks, so the console's setting does not depend
  // on the test's outcome.
  SetConsoleOutputCP(before);
  // é is 0x82 in code page 850; a character the page lacks becomes "?".
  EXPECT_STREQ(shown, "C:/caf\x82/?");
}

}  // namespace
