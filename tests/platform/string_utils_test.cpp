// The string and list routines: case-insensitive comparison, decimal parsing, the in-place
// tokenizer with its escape byte, header look-up and the comma-separated list iterator.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "server/http/http.h"

namespace {

// Reduces a comparison to -1, 0 or 1, since compare_ignore_case is checked only for its sign
// except in the one difference check below.
int sign(int value) {
  return (value > 0) - (value < 0);
}

TEST(CompareIgnoreCase, FoldsAsciiOnlyAndOrdersBytesUnsigned) {
  struct Case {
    const char* a;
    const char* b;
    int expected_sign;
  };
  // The signs show folding goes toward lower case: "[" is 0x5B, below "a" at 0x61 but above "A" at
  // 0x41, so the -1 for it rules out folding to upper case.
  const Case cases[] = {
      {"ABC", "abd", -1},
      {"Zebra", "apple", 1},
      {"Digest", "DIGEST", 0},
      {"", "", 0},
      {"a", "ab", -1},
      {"ab", "a", 1},
      {"\xe9t\xe9", "zeta", 1},  // a byte above 127
                                 // sorts after ASCII
      {"\xc9", "\xe9", -1},      // no folding outside ASCII
      {"[", "a", -1},            // "[" lies between "Z" and "a"; "a" stays "a"
      {"@", "A", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(compare_ignore_case(c.a, c.b)), c.expected_sign) << c.a << " vs " << c.b;
  }
  // The result is the difference of the folded bytes, not just its sign.
  EXPECT_EQ(compare_ignore_case("abc", "ABE"), 'c' - 'e');
}

// The copy is released with std::free, so the caller owns it, and changing the original afterwards
// must leave it untouched.
TEST(DuplicateString, MakesAnIndependentCopy) {
  char original[] = "text";
  char* copy = duplicate_string(original);
  ASSERT_NE(copy, nullptr);
  original[0] = 'n';
  EXPECT_STREQ(copy, "text");
  std::free(copy);
}

// Leading blanks and one sign are skipped, reading stops at the first non-digit, no digits gives
// 0, and values beyond the 64-bit range clamp to INT64_MAX or INT64_MIN; "- 5" gives 0 because the
// sign must be followed at once by a digit.
TEST(DecimalValue, ReadsLikeStrtollAndSaturates) {
  struct Case {
    const char* text;
    int64_t expected;
  };
  const Case cases[] = {
      {"42", 42},
      {"  \t-17x", -17},
      {"+8", 8},
      {"", 0},
      {"abc", 0},
      {"- 5", 0},
      {"0012", 12},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"123456789012345678901234567890", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-99999999999999999999", INT64_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(decimal_value(c.text), c.expected) << c.text;
}

TEST(NextToken, SplitsInPlaceWithSkipSetAndEscape) {
  struct Case {
    const char* text;
    const char* delimiters;
    const char* skip;
    char escape;
    const char* token;
    const char* rest;
  };
  // An escape before a non-delimiter stays in the token, as in a\b, and a lone escape at the end
  // is dropped; in "a::b" only the first colon is consumed, and the second stays at the head of
  // the rest because ":" is not in the skip set.
  const Case cases[] = {
      // The escape byte before a delimiter is removed and the delimiter joins the token.
      {"val\\\"ue\", x", "\"", " ", '\\', "val\"ue", ", x"},
      {"a\\\"b\\\"c\", y", "\"", " ", '\\', "a\"b\"c", ", y"},
      {"a\\\"b", "\"", " ", '\\', "a\"b", ""},
      {"a\\\"b\\", "\"", " ", '\\', "a\"b", ""},
      {"abc\\", "\"", " ", '\\', "abc", ""},
      {"a\\b\" c", "\"", " ", '\\', "a\\b", "c"},
      {"\\\"", "\"", " ", '\\', "\"", ""},
      // Exactly one delimiter is consumed, then only bytes of the skip set.
      {"Host:   a", ":", " ", '\0', "Host", "a"},
      {"a::b", ":", " ", '\0', "a", ":b"},
      {":x", ":", " ", '\0', "", "x"},
      {"GET  /x HTTP/1.1", " ", " ", '\0', "GET", "/x HTTP/1.1"},
      {"HTTP/1.1\r\n\r\nbody", "\r\n", "\r\n", '\0', "HTTP/1.1", "body"},
      {"nc=00000001, cnonce", ", ", " ", '\0', "nc=00000001", "cnonce"},
      {"", ",", " ", '\0', "", ""},
      {"tail", ",", " ", '\0', "tail", ""},
  };
  for (const Case& c : cases) {
    // next_token writes into the text, so each row is copied into a writable NUL-terminated
    // buffer.
    std::string storage(c.text);
    std::vector<char> buffer(storage.begin(), storage.end());
    buffer.push_back('\0');
    char* cursor = buffer.data();
    char* token = next_token(&cursor, c.delimiters, c.skip, c.escape);
    EXPECT_STREQ(token, c.token) << c.text;
    EXPECT_STREQ(cursor, c.rest) << c.text;
    // The cursor must stay inside the buffer, at most on its terminating NUL, even when the text
    // ends in an escape byte.
    EXPECT_GE(cursor, buffer.data());
    EXPECT_LE(cursor, buffer.data() + storage.size());
  }
}

TEST(NextToken, WalksARequestLine) {
  char line[] = "GET /index.html HTTP/1.1";
  char* cursor = line;
  EXPECT_STREQ(next_token(&cursor, " ", " ", '\0'), "GET");
  EXPECT_STREQ(next_token(&cursor, " ", " ", '\0'), "/index.html");
  EXPECT_STREQ(next_token(&cursor, "\r\n", "\r\n", '\0'), "HTTP/1.1");
  // With nothing left, an empty token comes back and the cursor stays on the terminating NUL
  // rather than moving past it.
  EXPECT_STREQ(next_token(&cursor, " ", " ", '\0'), "");
  EXPECT_EQ(cursor, line + sizeof line - 1);
}

TEST(FindHeader, FirstMatchIgnoringCase) {
  RequestInfo request = {};
  char names[3][16] = {"Host", "Authorization", "AUTHORIZATION"};
  char values[3][16] = {"h", "first", "second"};
  for (int i = 0; i < 3; ++i) request.headers[i] = {names[i], values[i]};
  request.header_count = 3;

  // Names match whole and ignoring case, and the first match wins, so the later AUTHORIZATION
  // value is never returned; header_count, not the array size, bounds the search.
  EXPECT_STREQ(find_header(&request, "authorization"), "first");
  EXPECT_STREQ(find_header(&request, "HOST"), "h");
  EXPECT_EQ(find_header(&request, "Hos"), nullptr);
  EXPECT_EQ(find_header(&request, "Hostx"), nullptr);
  request.header_count = 0;
  EXPECT_EQ(find_header(&request, "Host"), nullptr);
}

// Owning copy of one list item, since ListItem only points into the list text and carries lengths.
struct Item {
  std::string key;
  bool has_value;
  std::string value;
  bool operator==(const Item&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Item& item) {
  return out << "[" << item.key << (item.has_value ? "=" + item.value : "") << "]";
}

// next_list_item advances the list pointer itself; a null value pointer means the item had no "=",
// and its value length must then be 0.
std::vector<Item> walk(const char* list, bool split) {
  std::vector<Item> items;
  ListItem item;
  while (next_list_item(&list, &item, split)) {
    Item one{std::string(item.item, item.item_length), item.value != nullptr, ""};
    if (one.has_value) one.value.assign(item.value, item.value_length);
    if (!one.has_value) {
      EXPECT_EQ(item.value_length, 0);
    }
    items.push_back(one);
  }
  return items;
}

// Without splitting, "=" stays in the item; with splitting, only the first "=" splits and blanks
// are kept. An empty item before or between commas is returned, a trailing comma adds none, and an
// empty or null list gives no items.
TEST(NextListItem, WalksItemsAndSplitsKeys) {
  EXPECT_EQ(walk("8080,8443s", false),
            (std::vector<Item>{{"8080", false, ""}, {"8443s", false, ""}}));
  EXPECT_EQ(walk("/a=x,=y", true), (std::vector<Item>{{"/a", true, "x"}, {"", true, "y"}}));
  EXPECT_EQ(walk("/a=x,=y", false), (std::vector<Item>{{"/a=x", false, ""}, {"=y", false, ""}}));
  EXPECT_EQ(walk("a,,b", false),
            (std::vector<Item>{{"a", false, ""}, {"", false, ""}, {"b", false, ""}}));
  EXPECT_EQ(walk("a,", false), (std::vector<Item>{{"a", false, ""}}));
  EXPECT_EQ(walk(",a", false), (std::vector<Item>{{"", false, ""}, {"a", false, ""}}));
  EXPECT_EQ(walk(" a = b ,k", true), (std::vector<Item>{{" a ", true, " b "}, {"k", false, ""}}));
  EXPECT_EQ(walk("x=y=z,p=", true), (std::vector<Item>{{"x", true, "y=z"}, {"p", true, ""}}));
  EXPECT_TRUE(walk("", true).empty());
  EXPECT_TRUE(walk(nullptr, true).empty());
}

}  // namespace
