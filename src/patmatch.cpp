// Wildcard matching of member names: '*' any run, '?' one character.
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "patmatch.h"

#include <cstring>

#include "names.h"
#include "util.h"

static inline int fold(int c, int f) { return f ? my_toupper(c) : c; }

// Bytes of the character at s that '?' matches: a whole UTF-8 sequence in a
// UTF-8 name, a whole Shift-JIS character in a name that is not UTF-8.
static int char_bytes(const char *s, const char *end, bool sjis) {
  if (sjis) return name_char_bytes(s, end, true);
  int n = 1;
  if (static_cast<unsigned char>(*s) >= 0xC0)
    while ((static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n++;
  return n;
}

static int match(const char *p, const char *s, int f, const char *end, bool sjis) {
  for (;;) {
    int pc = fold(static_cast<unsigned char>(*p++), f);
    if (pc == '\0') return *s == '\0';
    if (pc == '*') {
      for (;; s++) {
        if (match(p, s, f, end, sjis)) return 1;
        if (*s == '\0') return 0;
      }
    }
    if (*s == '\0') return 0;
    if (pc == '?') {
      s += char_bytes(s, end, sjis);
      continue;
    }
    if (pc != fold(static_cast<unsigned char>(*s), f)) return 0;
    s++;
  }
}

int patmatch(const char *p, const char *s, int f) { return match(p, s, f, s + strlen(s), looks_sjis(s)); }
