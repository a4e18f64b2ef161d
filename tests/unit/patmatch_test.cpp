// Wildcard matching of member names.
#include <gtest/gtest.h>

#include "patmatch.h"

namespace {

// The result is compared with exactly 1 or 0, so another nonzero value for a match would fail.
struct Case {
  const char *pattern;
  const char *name;
  int expect;
};

template <size_t N>
void expect_matches(const Case (&cases)[N], int fold) {
  // The loop reports from one source line for all cases, so the message carries the pattern and
  // the name to tell which one failed.
  for (const auto &c : cases) {
    EXPECT_EQ(patmatch(c.pattern, c.name, fold), c.expect) << '"' << c.pattern << "\" vs \"" << c.name << '"';
  }
}

// The pattern has to cover the whole name, and a slash is an ordinary character to both wildcards.
// Brackets and backslashes stand for themselves, so "a[1].txt" does not match "a1.txt".
TEST(Patmatch, CaseSensitiveMatching) {
  const Case cases[] = {
      {"", "", 1},
      {"", "a", 0},
      {"*", "", 1},
      {"*", "dir/sub/a.txt", 1},
      {"**", "", 1},
      {"**", "anything at all", 1},
      {"*.txt", "a.txt", 1},
      {"*.txt", "dir/a.txt", 1},
      {"*.txt", "a.TXT", 0},
      {"*.txt", "a.txt.gz", 0},
      {"?.txt", "a.txt", 1},
      {"?.txt", "ab.txt", 0},
      {"?.txt", ".txt", 0},
      {"?", "/", 1},
      {"a?c", "a/c", 1},
      {"a[1].txt", "a[1].txt", 1},
      {"a[1].txt", "a1.txt", 0},
      {"a\\b", "a\\b", 1},
      {"a.txt", "a.txt", 1},
      {"a.txt", "A.txt", 0},
      {"a", "a.txt", 0},
      {"a.txt", "a", 0},
      {"dir", "dir/a.txt", 0},
      {"dir/*", "dir/a.txt", 1},
      {"dir/*", "dir/sub/b.txt", 1},
      {"dir/*", "dir", 0},
      {"*a*b*c", "xaybzc", 1},
      {"*a*b*c", "xaybzcd", 0},
      {"a*", "a", 1},
      {"*?", "", 0},
      {"*?", "x", 1},
  };
  expect_matches(cases, 0);
}

// '?' takes a whole character: a UTF-8 sequence of a UTF-8 name, a
// Shift-JIS character of a name that is not UTF-8.
TEST(Patmatch, QuestionMarkMatchesOneCharacter) {
  // 0x2F is no trail byte, so in "\x83/" the 0x83 is a character by itself and the slash is left
  // for the rest of the pattern.
  const Case cases[] = {
      {"?.txt", "予.txt", 1},
      {"??.txt", "予.txt", 0},
      {"?/?", "ソ/\xf0\x9f\x98\x80", 1},
      {"?.txt", "\x97\x5C.txt", 1},
      {"??", "\x83\x41\x83\x43", 1},
      {"???", "\x83\x41\x83\x43", 0},
      {"?*", "\x83/", 1},
      {"?/", "\x83/", 1},
  };
  expect_matches(cases, 0);
}

// Folding works on pattern and name alike. 0xE4 and 0xC4 differ by 0x20, just as ASCII cases do,
// but must stay distinct.
TEST(Patmatch, FoldedMatching) {
  const Case cases[] = {
      {"*.txt", "A.TXT", 1},
      {"a?C", "AbC", 1},
      {"abc", "ABD", 0},
      {"\xe4", "\xc4", 0},  // only ASCII letters fold
  };
  expect_matches(cases, 1);
}

// The second pattern can only fail, as the name has no b. Trying each placement of its two letters
// a would mean 19900 pairs for 200 characters.
TEST(Patmatch, ManyStarsOnALongNameStillEnd) {
  std::string name(200, 'a');
  EXPECT_EQ(patmatch("*a*a*a*", name.c_str(), 0), 1);
  EXPECT_EQ(patmatch("*a*a*b", name.c_str(), 0), 0);
}

}  // namespace
