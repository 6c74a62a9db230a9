// The glob matcher behind cgi_pattern, hide_files_patterns, url_rewrite_patterns and the fixed
// "**.htpasswd$" rule that hides password files.
//
// Pattern bytes: "|" separates alternatives, "?" is any one byte, "*" a run of bytes without
// "/", "**" any run, "$" the end of the text; every other byte matches itself, case
// significant. The result is the length of the matched prefix of the text, or -1.
#include <cstring>

#include "platform/platform.h"

int match_pattern(const char* pattern, int pattern_length, const char* text) {
  // Alternatives are tried left to right; one that matches no bytes counts as failed.
  const void* bar = std::memchr(pattern, '|', pattern_length > 0 ? pattern_length : 0);
  if (bar != nullptr) {
    int head_length = static_cast<int>(static_cast<const char*>(bar) - pattern);
    int result = match_pattern(pattern, head_length, text);
    if (result > 0) return result;
    return match_pattern(pattern + head_length + 1, pattern_length - head_length - 1, text);
  }

  int position = 0;
  for (int i = 0; i < pattern_length; ++i) {
    char byte = pattern[i];
    if (byte == '?') {
      if (text[position] == '\0') return -1;
      ++position;
    } else if (byte == '$') {
      return text[position] == '\0' ? position : -1;
    } else if (byte == '*') {
      int run;
      if (i + 1 < pattern_length && pattern[i + 1] == '*') {
        ++i;
        run = static_cast<int>(std::strlen(text + position));
      } else {
        run = static_cast<int>(std::strcspn(text + position, "/"));
      }
      ++i;
      if (i == pattern_length) return position + run;
      // The longest run first, then shorter ones; the first rest that matches decides.
      for (; run >= 0; --run) {
        int rest = match_pattern(pattern + i, pattern_length - i, text + position + run);
        if (rest != -1) return position + run + rest;
      }
      return -1;
    } else {
      if (text[position] == '\0' || byte != text[position]) return -1;
      ++position;
    }
  }
  return position;
}
