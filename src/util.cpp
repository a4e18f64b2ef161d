// Case-blind comparison, the self-extracting prefix, path delimiters, stored copy.
#include "util.h"

#include <cstring>

#include "header.h"

int my_toupper(int n) { return (n >= 'a' && n <= 'z') ? n - 'a' + 'A' : n; }

int strucmp(const char *s, const char *t) {
  for (; my_toupper(static_cast<unsigned char>(*s)) == my_toupper(static_cast<unsigned char>(*t)); s++, t++) {
    if (*s == '\0') return 0;
  }
  return 1;
}

// Whether name ends in suffix, ignoring the case of ASCII letters.
static boolean ends_with_ignoring_case(const char *name, size_t len, const char *suffix) {
  size_t n = strlen(suffix);
  return len >= n && strucmp(name + len - n, suffix) == 0;
}

boolean archive_is_msdos_sfx1(const char *name) {
  size_t len = strlen(name);
  return ends_with_ignoring_case(name, len, ".COM") || ends_with_ignoring_case(name, len, ".EXE") ||
         ends_with_ignoring_case(name, len, ".x");
}

// The first header of a self-extracting archive lies within this many bytes.
static constexpr int sfx_scan_size = 4096;

boolean skip_msdos_sfx1_code(FILE *fp) {
  static unsigned char buffer[sfx_scan_size];
  int n = static_cast<int>(fread(buffer, 1, sizeof buffer, fp));
  for (int h = 0; h + 8 <= n; h++) {
    const unsigned char *p = buffer + h;
    if (p[2] != '-' || p[3] != 'l' || p[6] != '-') continue;
    int size = p[0];
    if (size <= 20 || h + 2 + size > n) continue;
    if (p[1] == calc_sum(reinterpret_cast<const char *>(p + 2), size)) {
      fseek(fp, static_cast<long>(h - n), SEEK_CUR);
      return TRUE;
    }
  }
  fseek(fp, -static_cast<long>(n), SEEK_CUR);
  return FALSE;
}

char *convdelim(char *path, char delim) {
  char *after = path;
  for (char *p = path; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\\' || c == '/' || c == 0xff) {
      *p = delim;
      after = p + 1;
    }
  }
  return after;
}

// ---- stored copy (not built yet) ----
long copyfile(FILE *, FILE *, long, int) { fatal_error("copyfile: not built yet"); }
int encode_stored_crc(FILE *, FILE *, long, long *, long *) { fatal_error("encode_stored_crc: not built yet"); }
