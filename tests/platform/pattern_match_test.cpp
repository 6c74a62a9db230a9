// The glob matcher: alternatives, "?", "*" within a folder, "**" across folders, "$", and the
// prefix result that callers take as a match only when it is greater than 0.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

TEST(MatchPattern, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    int expected;
  };
  const Case cases[] = {
      // The hidden password files: case significant, anchored at the end.
      {"**.htpasswd$", "/dir/.htpasswd", 14},
      {"**.htpasswd$", "/dir/.HTPASSWD", -1},
      {"**.htpasswd$", "/dir/.htpasswd.bak", -1},
      {"**.htpasswd$", "/dir/a.htpasswd", 15},
      {"**.htpasswd$", "/a/b\\.htpasswd", 14},
      // Alternatives, left to right.
      {"**.cgi$|**.pl$|**.php$", "/x.php", 6},
      {"**.cgi$|**.pl$|**.php$", "/x.phps", -1},
      {"**.cgi$|**.pl$|**.php$", "/a/b.cgi", 8},
      {"x|/img", "/img/a", 4},
      {"|/img", "/img/a", 4},  // the empty alternative matches 0 bytes: failed
      {"/img|", "/x", 0},      // the last alternative's result stands, even 0
      {"a|b|c", "c", 1},
      // One star stops at "/", two cross it; the longest run is tried first.
      {"*.js", "b.js", 4},
      {"*.js", "a/b.js", -1},
      {"**.js", "a/b.js", 6},
      {"*", "abc/def", 3},
      {"**", "abc/def", 7},
      {"a*", "a", 1},
      {"*/", "ab/cd/", 3},
      {"**/", "ab/cd/", 6},
      {"/*/x", "/dir/x/y", 6},
      {"*b", "abab", 4},
      {"/**/*.png$", "/a/b/c.png", 10},
      {"/**/*.png$", "/c.png", -1},
      // A pattern without "$" is a prefix match.
      {"/img", "/img/a.png", 4},
      {"/img", "/im", -1},
      {"/img", "/IMG", -1},
      // "$" ends the match when the text is at its end; later pattern bytes are not read.
      {"abc$def", "abc", 3},
      {"abc$def", "abcdef", -1},
      {"$", "", 0},
      {"$", "x", -1},
      // "?" needs a byte.
      {"?", "", -1},
      {"?", "x", 1},
      {"a?c", "abc", 3},
      {"a?c", "ac", -1},
      {"???", "\xc3\xa9x", 3},
      // The empty pattern matches nothing useful.
      {"", "anything", 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_pattern(c.pattern, static_cast<int>(std::strlen(c.pattern)), c.text),
              c.expected)
        << "pattern [" << c.pattern << "] text [" << c.text << "]";
  }
}

TEST(MatchPattern, UsesOnlyTheGivenLength) {
  // url_rewrite_patterns hands over list keys that are not NUL-terminated.
  const char* list = "/img=/srv/pictures,/doc=/srv/docs";
  EXPECT_EQ(match_pattern(list, 4, "/img/a.png"), 4);
  EXPECT_EQ(match_pattern(list, 4, "/im"), -1);
  // A "|" past the given length is not an alternative.
  EXPECT_EQ(match_pattern("/a|/b", 2, "/b"), -1);
  EXPECT_EQ(match_pattern("**.x$tail", 5, "q/w.x"), 5);
}

TEST(MatchPattern, ManyStarsAgainstALongPathGiveTheSameAnswers) {
  // Tried run by run, each of these would take longer than any client waits: every star
  // retries every run length for every choice of the stars before it.
  std::string path(1000, 'a');
  struct Case {
    const char* pattern;
    std::string text;
    int expected;
  };
  const Case cases[] = {
      {"*a*a*a*a*a*a*b", path, -1},
      {"*a*a*a*a*a*a*b", path + "b", 1001},
      {"**a**a**a**a**b$|**a**c", path + "/x/" + path, -1},
      {"**a**a**a**a**b$|**a**c", path + "/x/" + path + "c", 2004},
      {"**/*a*a*a*/?**.jpg", "/" + path + "/" + path + "/" + path, -1},
      {"**/*a*a*a*/?**.jpg", "/" + path + "/" + path + "/x.jpg", 2008},
      {"**/*a*a*a*/?*.jpg$", "/" + path + "/" + path + "b/x.jpg", 2009},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_pattern(c.pattern, static_cast<int>(std::strlen(c.pattern)), c.text.c_str()),
              c.expected)
        << "pattern [" << c.pattern << "]";
  }
}

}  // namespace
