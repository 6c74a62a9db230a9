// String and list routines shared by every part of the server: ASCII case-insensitive
// comparison, duplication, decimal parsing, the in-place tokenizer used by the request parser
// and the Digest parser, and the comma-separated list iterator used for option values. Only
// duplicate_string allocates; nothing keeps state between calls.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

// ASCII-only case folding; bytes are taken as unsigned so that 128..255 order above ASCII.
int fold(char c) {
  int byte = static_cast<unsigned char>(c);
  return (byte >= 'A' && byte <= 'Z') ? byte - 'A' + 'a' : byte;
}

// strchr() finds the terminating NUL of `set` too; this does not.
bool in_set(char c, const char* set) {
  return c != '\0' && std::strchr(set, c) != nullptr;
}

}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int compare_ignore_case(const char* a, const char* b) {
  for (;; ++a, ++b) {
    // Equal bytes need no folding: names that are sorted mostly share their beginnings.
    if (*a == *b) {
      if (*a == '\0') return 0;
      continue;
    }
    int difference = fold(*a) - fold(*b);
    if (difference != 0) return difference;
  }
}

size_t write_decimal(char* out, int64_t value) {
  char digits[24];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (size_t i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  return count;
}

char* duplicate_string(const char* text) {
  size_t length = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

bool scan_decimal(const char** cursor, int64_t* value) {
  const char* text = *cursor;
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  if (*text < '0' || *text > '9') return false;
  // Accumulate towards the negative side, which holds one more value than the positive one.
  int64_t result = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    int digit = *text - '0';
    result = result < (INT64_MIN + digit) / 10 ? INT64_MIN : result * 10 - digit;
  }
  *value = negative ? result : result == INT64_MIN ? INT64_MAX : -result;
  *cursor = text;
  return true;
}

int64_t decimal_value(const char* text) {
  int64_t value = 0;
  scan_decimal(&text, &value);
  return value;
}

// Splits off the token that starts at *cursor. The token ends at the first byte of
// `delimiters` (or the end of the text); that byte becomes a NUL, and so does every byte of
// `skip` right after it; *cursor then points past them.
//
// With an escape byte, a delimiter preceded by it belongs to the token: the escaped part is
// moved one byte to the left over the escape byte and the token goes on to the next delimiter.
// `last` always marks the byte that stands just before the token's current end in the
// compacted text; after the final move the bytes between it and the end become NULs. An
// escape byte at the very end of the text is simply dropped.
char* next_token(char** cursor, const char* delimiters, const char* skip, char escape) {
  char* begin = *cursor;
  char* end = begin + std::strcspn(begin, delimiters);

  if (escape != '\0' && end > begin) {
    char* last = end - 1;
    while (*last == escape) {
      if (*end == '\0') {
        *last = '\0';
        break;
      }
      size_t run = std::strcspn(end + 1, delimiters);  // escaped delimiter's trailing text
      std::memmove(last, end, run + 1);
      last += run;
      end += run + 1;
    }
    for (char* p = last + 1; p < end; ++p) *p = '\0';
  }

  if (*end == '\0') {
    *cursor = end;
  } else {
    *end++ = '\0';
    while (in_set(*end, skip)) *end++ = '\0';
    *cursor = end;
  }
  return begin;
}

bool next_list_item(const char** list, ListItem* out, bool split_value) {
  const char* text = *list;
  if (text == nullptr || *text == '\0') return false;

  const char* comma = std::strchr(text, ',');
  int length = comma != nullptr ? static_cast<int>(comma - text) : static_cast<int>(strlen(text));
  *list = comma != nullptr ? comma + 1 : text + length;

  out->item = text;
  out->item_length = length;
  out->value = nullptr;
  out->value_length = 0;
  if (split_value) {
    const char* equals = static_cast<const char*>(std::memchr(text, '=', length));
    if (equals != nullptr) {
      out->item_length = static_cast<int>(equals - text);
      out->value = equals + 1;
      out->value_length = length - out->item_length - 1;
    }
  }
  return true;
}
