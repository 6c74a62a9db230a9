// The request target on its way to a file: percent_decode, collapse_dots_and_slashes,
// map_uri_to_path (rewrite patterns, the extra-path split, stat_path), is_hidden_path and
// find_index_file under a small temporary folder, and the path rules of the file-system layer
// (normalize_separators, to_native_path with its strict UTF-8 check).
//
// The input is the target as it stands in the request line (before the query is split off).
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz/fuzz_common.h"
#include "server/content/content.h"
#include "platform/platform.h"
#include "server/http/http.h"

namespace {

std::string root;
ServerContext* server = nullptr;

void write_file(const std::string& relative, const char* content) {
  FILE* file = std::fopen((root + relative).c_str(), "wb");
  if (file == nullptr) return;
  std::fputs(content, file);
  std::fclose(file);
}

void make_tree() {
  char pattern[] = "/tmp/vx-fuzz-uri-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) std::abort();
  root = made;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  });
  for (const char* folder : {"/dir", "/dir/sub", "/d\xc3\xa9j\xc3\xa0", "/cgi", "/.hidden"}) {
    mkdir((root + folder).c_str(), 0755);
  }
  for (const char* file :
       {"/index.html", "/dir/index.htm", "/dir/.htpasswd", "/a b.txt", "/cgi/run.cgi",
        "/d\xc3\xa9j\xc3\xa0/x.txt", "/dir/sub/file-1", "/hidden.tmp", "/.hidden/f"}) {
    write_file(file, "content\n");
  }
  std::string rewrites = "/alias=" + root + "/dir,/c**.x$=" + root + "/cgi/run.cgi";
  server = options_only_context({{Opt::document_root, root.c_str()},
                                 {Opt::url_rewrite_patterns, rewrites.c_str()},
                                 {Opt::cgi_pattern, "**.cgi$"},
                                 {Opt::hide_files_patterns, "**.tmp$|**/.hidden"},
                                 {Opt::index_files, "index.html,index.htm,,x"}});
}

// Strict UTF-8 by decoding: every sequence must decode to a code point its length is the
// shortest form for, outside the surrogates and at most U+10FFFF.
bool reference_utf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    int more = lead < 0x80         ? 0
               : (lead >> 5) == 6  ? 1
               : (lead >> 4) == 14 ? 2
               : (lead >> 3) == 30 ? 3
                                   : -1;
    if (more < 0) return false;
    uint32_t code = more == 0   ? lead
                    : more == 1 ? lead & 0x1F
                    : more == 2 ? lead & 0x0F
                                : lead & 0x07;
    if (more > 0 && i + static_cast<size_t>(more) >= text.size()) return false;  // cut short
    for (int k = 1; k <= more; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    static const uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[more] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += static_cast<size_t>(more) + 1;
  }
  return true;
}

std::string reference_decode(const std::string& text) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2])) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// No "." or ".." segment, no run of separators and no "\" in a collapsed path.
void check_collapsed(const char* text) {
  FUZZ_CHECK(std::strchr(text, '\\') == nullptr);
  for (const char* p = std::strchr(text, '/'); p != nullptr; p = std::strchr(p + 1, '/')) {
    FUZZ_CHECK(p[1] != '/');
    FUZZ_CHECK(!(p[1] == '.' && p[2] == '.'));
    FUZZ_CHECK(!(p[1] == '.' && (p[2] == '/' || p[2] == '\0')));
  }
}

// No ".." segment anywhere in a path the system would see.
void check_no_parent_segment(const char* path) {
  const char* segment = path;
  for (;;) {
    const char* end = std::strchr(segment, '/');
    size_t length = end != nullptr ? static_cast<size_t>(end - segment) : std::strlen(segment);
    FUZZ_CHECK(!(length == 2 && segment[0] == '.' && segment[1] == '.'));
    if (end == nullptr) break;
    segment = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(kRequestBufferSize)) return 0;
  if (server == nullptr) make_tree();
  std::string target(reinterpret_cast<const char*>(data), size);
  target = target.substr(0, target.find('\0'));

  // The file-system layer's rules on the raw text.
  {
    char native[kPathSize];
    to_native_path(target.c_str(), native);
    FUZZ_CHECK(std::strlen(native) < kPathSize);
    std::string bounded = target.substr(0, kPathSize - 1);
    bool valid = reference_utf8(bounded);
    FUZZ_CHECK(valid == (native[0] != '\0') || bounded.empty());
    FUZZ_CHECK(std::strchr(native, '\\') == nullptr);
    std::unique_ptr<char[]> copy(new char[target.size() + 1]);
    std::memcpy(copy.get(), target.c_str(), target.size() + 1);
    normalize_separators(copy.get());
    FUZZ_CHECK(std::strchr(copy.get(), '\\') == nullptr);
    const char* doubled = std::strstr(copy.get(), "//");
    FUZZ_CHECK(doubled == nullptr || doubled == copy.get());
    ends_in_name_character(target.c_str());
  }

  // Decoding into a destination of every size up to the one dispatch gives it.
  int length = static_cast<int>(target.size());
  int small = size > 0 ? data[0] % (length + 2) : 0;
  std::unique_ptr<char[]> destination(new char[small > 0 ? small : 1]);
  int decoded = percent_decode(target.c_str(), length, destination.get(), small);
  FUZZ_CHECK(decoded >= -1 && decoded < (small > 0 ? small : 1));
  if (small > 0 && decoded >= 0) FUZZ_CHECK(destination[decoded] == '\0');

  // As dispatch does it: the query split off, decoded in place, collapsed.
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  std::unique_ptr<char[]> uri(new char[target.size() + 1]);
  std::memcpy(uri.get(), target.c_str(), target.size() + 1);
  char* question = std::strchr(uri.get(), '?');
  if (question != nullptr) *question = '\0';
  int uri_length = static_cast<int>(std::strlen(uri.get()));
  std::string expected = reference_decode(std::string(uri.get(), uri_length));
  FUZZ_CHECK(percent_decode(uri.get(), uri_length, uri.get(), uri_length + 1) ==
             static_cast<int>(expected.size()));
  FUZZ_CHECK(std::memcmp(uri.get(), expected.data(), expected.size()) == 0);
  collapse_dots_and_slashes(uri.get());
  check_collapsed(uri.get());
  std::string once = uri.get();
  collapse_dots_and_slashes(uri.get());
  FUZZ_CHECK(once == uri.get());

  Connection connection = {};
  connection.server = server;
  connection.request.uri = uri.get();
  connection.request.method = const_cast<char*>("GET");
  char path[kPathSize];
  FileInfo info = {};
  map_uri_to_path(&connection, path, &info);
  FUZZ_CHECK(std::strlen(path) < kPathSize - 1);
  // Only a regular file that was found is kept open, and it is closed again.
  FUZZ_CHECK(info.kept_fd < 0 || (info.modification_time != 0 && !info.is_directory));
  release_kept_file(&info);
  if (connection.extra_path != nullptr) {
    FUZZ_CHECK(connection.extra_path >= uri.get() &&
               connection.extra_path <= uri.get() + std::strlen(uri.get()));
    // The extra path is the text after the script in the URI.
    FUZZ_CHECK(connection.extra_path[0] == '/');
  }
  char native[kPathSize];
  to_native_path(path, native);
  check_no_parent_segment(native);
  if (native[0] != '\0') FUZZ_CHECK(std::strncmp(native, root.c_str(), root.size()) == 0);
  is_hidden_path(&connection, path);
  if (info.is_directory) {
    find_index_file(&connection, path, &info);
    FUZZ_CHECK(std::strlen(path) < kPathSize);
  }
  if (info.stream != nullptr) std::fclose(info.stream);
  return 0;
}
