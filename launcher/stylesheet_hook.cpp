// The file_provider hook that serves the directory listing's stylesheet from memory. Newer
// Firefox versions get a copy in which every "-moz-" prefix is blanked out, built on first need.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "launcher/launcher.h"

namespace {

constexpr int kUserAgentHeaderLimit = 8;
constexpr int kLastPrefixedFirefox = 20;

std::once_flag firefox_variant_once;
const char* firefox_variant = nullptr;  // never released

void build_firefox_variant() {
  char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(builtin_stylesheet_length) + 1));
  if (copy == nullptr) return;  // the stored text is served instead
  std::memcpy(copy, builtin_stylesheet, static_cast<size_t>(builtin_stylesheet_length));
  copy[builtin_stylesheet_length] = '\0';
  // Blanking keeps the length: "-moz-border-radius:2px" repeats the unprefixed declaration.
  for (char* found = std::strstr(copy, "-moz-"); found != nullptr;
       found = std::strstr(copy, "-moz-")) {
    std::memset(found, ' ', 5);
  }
  firefox_variant = copy;
}

// The version number after "Firefox/": blanks skipped, digits up to the first non-digit.
int firefox_version(const char* user_agent) {
  const char* at = std::strstr(user_agent, "Firefox/");
  if (at == nullptr) return 0;
  at += std::strlen("Firefox/");
  while (*at == ' ' || *at == '\t') at++;
  int version = 0;
  for (; *at >= '0' && *at <= '9'; at++) {
    if (version > 100000) break;  // far past the threshold; stop before overflowing
    version = version * 10 + (*at - '0');
  }
  return version;
}

}  // namespace

const char* find_user_agent(const RequestInfo* request) {
  int count =
      request->header_count < kUserAgentHeaderLimit ? request->header_count : kUserAgentHeaderLimit;
  for (int i = 0; i < count; i++) {
    const HeaderField& header = request->headers[i];
    if (header.name != nullptr && std::strcmp(header.name, "User-Agent") == 0) {
      return header.value;
    }
  }
  return nullptr;
}

const char* serve_builtin_stylesheet(const Connection* connection, const char* path, int* length) {
  if (connection == nullptr || connection->request.uri == nullptr || path == nullptr) {
    return nullptr;
  }
  // Only the file at the top of the served folder, asked for by exactly that path.
  size_t name_length = std::strlen(kStylesheetName);
  size_t path_length = std::strlen(path);
  if (path_length <= name_length) return nullptr;
  if (std::memcmp(path + path_length - name_length, kStylesheetName, name_length) != 0) {
    return nullptr;
  }
  if (std::strcmp(connection->request.uri, kStylesheetUri) != 0) return nullptr;

  const char* content = builtin_stylesheet;
  const char* user_agent = find_user_agent(&connection->request);
  if (user_agent != nullptr && firefox_version(user_agent) > kLastPrefixedFirefox) {
    std::call_once(firefox_variant_once, build_firefox_variant);
    if (firefox_variant != nullptr) content = firefox_variant;
  }
  if (length != nullptr) *length = builtin_stylesheet_length;
  return content;
}
