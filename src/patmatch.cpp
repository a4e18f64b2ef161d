// Wildcard matching of member names: '*' any run, '?' one character.
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "patmatch.h"

#include "util.h"

static inline int fold(int c, int f) { return f ? my_toupper(c) : c; }

int patmatch(const char *p, const char *s, int f) {
  for (;;) {
    int pc = fold(static_cast<unsigned char>(*p++), f);
    if (pc == '\0') return *s == '\0';
    if (pc == '*') {
      for (;; s++) {
        if (patmatch(p, s, f)) return 1;
        if (*s == '\0') return 0;
      }
    }
    if (*s == '\0') return 0;
    if (pc != '?' && pc != fold(static_cast<unsigned char>(*s), f)) return 0;
    s++;
  }
}
