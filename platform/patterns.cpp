// The glob matcher behind cgi_pattern, hide_files_patterns, url_rewrite_patterns and the fixed
// "**.htpasswd$" rule that hides password files.
//
// Pattern bytes: "|" separates alternatives, "?" is any one byte, "*" a run of bytes without
// "/", "**" any run, "$" the end of the text; every other byte matches itself, case
// significant. The result is the length of the matched prefix of the text, or -1.
//
// A star tries the longest run first, then shorter ones, and the first rest of the pattern that
// matches decides. Tried plainly, that is exponential in the number of stars: a pattern with a
// few stars against a long request path could hold a worker for hours. So the plain search has
// a budget of rest look-ups; past it, the alternative is searched again with the answer for
// each (rest of the pattern, text position) pair kept, which gives the same result with each
// pair searched once.
#include <cstring>
#include <memory>
#include <new>

#include "platform/platform.h"

namespace {

constexpr long kPlainRestLookups = 4096;
constexpr int kNoMatch = -1;
constexpr int kGaveUp = -2;
constexpr int kUnknown = -3;

// One alternative (no "|") against the text.
struct Search {
  const char* pattern;
  int length;
  const char* text;
  long lookups = 0;
  bool budgeted = true;
  // When answers are kept: the row of each rest that follows a star (-1: none), and per row
  // one answer for each text position.
  std::unique_ptr<int[]> rest_rows;
  std::unique_ptr<int[]> answers;
  int text_length = 0;
};

int match_rest(Search& search, int start, int at);

// The length the pattern from `start` matches of the text from `at`, or kNoMatch; kGaveUp when
// the budget ran out.
int match_from(Search& search, int start, int at) {
  const char* pattern = search.pattern;
  const char* text = search.text;
  int position = at;
  for (int i = start; i < search.length; ++i) {
    char byte = pattern[i];
    if (byte == '?') {
      if (text[position] == '\0') return kNoMatch;
      ++position;
    } else if (byte == '$') {
      return text[position] == '\0' ? position - at : kNoMatch;
    } else if (byte == '*') {
      int run;
      if (i + 1 < search.length && pattern[i + 1] == '*') {
        ++i;
        run = static_cast<int>(std::strlen(text + position));
      } else {
        run = static_cast<int>(std::strcspn(text + position, "/"));
      }
      ++i;
      if (i == search.length) return position + run - at;
      // The longest run first, then shorter ones; the first rest that matches decides.
      for (; run >= 0; --run) {
        int rest = match_rest(search, i, position + run);
        if (rest == kGaveUp) return kGaveUp;
        if (rest != kNoMatch) return position + run + rest - at;
      }
      return kNoMatch;
    } else {
      if (text[position] == '\0' || byte != text[position]) return kNoMatch;
      ++position;
    }
  }
  return position - at;
}

int match_rest(Search& search, int start, int at) {
  if (search.budgeted) {
    if (++search.lookups > kPlainRestLookups) return kGaveUp;
    return match_from(search, start, at);
  }
  int* answer =
      &search.answers[static_cast<size_t>(search.rest_rows[start]) * (search.text_length + 1) + at];
  if (*answer == kUnknown) *answer = match_from(search, start, at);
  return *answer;
}

int match_alternative(const char* pattern, int length, const char* text) {
  Search search;
  search.pattern = pattern;
  search.length = length;
  search.text = text;
  int result = match_from(search, 0, 0);
  if (result != kGaveUp) return result;

  // Each rest that follows a star gets a row, found as the search finds them.
  int rows = 0;
  search.rest_rows.reset(new (std::nothrow) int[static_cast<size_t>(length) + 1]);
  if (search.rest_rows == nullptr) return kNoMatch;
  for (int i = 0; i <= length; ++i) search.rest_rows[i] = -1;
  for (int i = 0; i < length; ++i) {
    if (pattern[i] != '*') continue;
    if (i + 1 < length && pattern[i + 1] == '*') ++i;
    if (i + 1 < length) search.rest_rows[i + 1] = rows++;
  }
  search.text_length = static_cast<int>(std::strlen(text));
  size_t cells = static_cast<size_t>(rows) * (static_cast<size_t>(search.text_length) + 1);
  search.answers.reset(new (std::nothrow) int[cells > 0 ? cells : 1]);
  if (search.answers == nullptr) return kNoMatch;
  for (size_t cell = 0; cell < cells; ++cell) search.answers[cell] = kUnknown;
  search.budgeted = false;
  return match_from(search, 0, 0);
}

}  // namespace

int match_pattern(const char* pattern, int pattern_length, const char* text) {
  // Alternatives are tried left to right; one that matches no bytes counts as failed.
  const void* bar = std::memchr(pattern, '|', pattern_length > 0 ? pattern_length : 0);
  if (bar != nullptr) {
    int head_length = static_cast<int>(static_cast<const char*>(bar) - pattern);
    int result = match_alternative(pattern, head_length, text);
    if (result > 0) return result;
    return match_pattern(pattern + head_length + 1, pattern_length - head_length - 1, text);
  }
  return match_alternative(pattern, pattern_length, text);
}
