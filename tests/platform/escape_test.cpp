// The escaper's modes, and its bounds: it never writes past its buffer, never cuts an escape in
// two, and counts what the whole text needs when given no buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

TEST(EscapeText, EveryMode) {
  struct Case {
    EscapeMode mode;
    std::string text;
    std::string escaped;
  } cases[] = {
      {EscapeMode::link, "plain-name_1.txt", "plain-name_1.txt"},
      {EscapeMode::link, "$,;~()", "$,;~()"},
      {EscapeMode::link, "a b", "a%20b"},
      {EscapeMode::link, "\xc3\xa4", "%c3%a4"},
      {EscapeMode::link, "&#%+'\"<>/?", "%26%23%25%2b%27%22%3c%3e%2f%3f"},
      {EscapeMode::link_path, "/docs/h#sh/a b", "/docs/h%23sh/a%20b"},
      {EscapeMode::link_path, "/\r\n/", "/%0d%0a/"},
      {EscapeMode::markup, "<a href='x'>&\"</a>",
       "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;"},
      {EscapeMode::markup, "caf\xc3\xa9 %20 /", "caf\xc3\xa9 %20 /"},
      {EscapeMode::header, "host\r\nSet-Cookie: x", "host%0d%0aSet-Cookie: x"},
      {EscapeMode::header,
       "a\x7f"
       "b\tc",
       "a%7fb%09c"},
      {EscapeMode::log, "GET /\n\x1b[31m", "GET /\\x0A\\x1B[31m"},
      {EscapeMode::log, "caf\xc3\xa9 \"q\"", "caf\xc3\xa9 \"q\""},
  };
  // Each case is checked twice: as text, and by the count that a null buffer of size 0 returns,
  // which must equal the escaped text's length. The link modes write lowercase %xx and the log
  // mode uppercase \x escapes. Markup and log leave multibyte UTF-8 as it is.
  for (const Case& c : cases) {
    EXPECT_EQ(escaped(c.text.c_str(), c.mode), c.escaped) << c.text;
    EXPECT_EQ(escape_text(nullptr, 0, c.text.c_str(), c.mode), c.escaped.size()) << c.text;
  }
}

TEST(EscapeText, StaysInItsBufferAndNeverCutsAnEscape) {
  // A 300-byte name comes back as 259 bytes, so a buffer of kPathSize holds 259 characters and the
  // terminator. In the last case, 257 plus 3 bytes would make 260, so the escape is dropped
  // together with everything after it.
  struct Case {
    std::string name;
    std::string encoded;
  } cases[] = {
      {std::string(300, 'a'), std::string(259, 'a')},
      {std::string(256, 'a') + " ", std::string(256, 'a') + "%20"},
      {std::string(257, 'a') + " b", std::string(257, 'a')},  // "%20" would not fit whole
  };
  for (const Case& c : cases) {
    char output[kPathSize + 8];
    // Filling the buffer with 'X' makes any write past kPathSize show up at output[kPathSize].
    std::memset(output, 'X', sizeof output);
    size_t written = escape_text(output, kPathSize, c.name.c_str(), EscapeMode::link);
    EXPECT_EQ(std::string(output), c.encoded) << c.name;
    EXPECT_EQ(written, c.encoded.size()) << c.name;
    EXPECT_EQ(output[kPathSize], 'X') << "wrote past the buffer for " << c.name;
  }
  // A one-byte buffer holds only the terminator, so nothing is counted.
  char tiny[1] = {'X'};
  EXPECT_EQ(escape_text(tiny, sizeof tiny, "abc", EscapeMode::link), 0u);
  EXPECT_EQ(tiny[0], '\0');
  // A real buffer of size 0 also gives 0, unlike a null buffer, which counts the whole text.
  EXPECT_EQ(escape_text(tiny, 0, "abc", EscapeMode::link), 0u);
}

}  // namespace
