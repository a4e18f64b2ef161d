// Case-blind comparison, the self-extracting prefix, path delimiters, stored copy.
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "util.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "crcio.h"
#include "header.h"
#include "names.h"
#include "progress.h"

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

char *convdelim(char *path, char delim, bool sjis) {
  char *after = path;
  char *end = path + strlen(path);
  for (char *p = path; *p; p += name_char_bytes(p, end, sjis)) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\\' || c == '/' || c == 0xff) {
      *p = delim;
      after = p + 1;
    }
  }
  return after;
}

std::string printable_name(const char *name) {
  // Most names have nothing to show otherwise: one copy then.
  const char *q = name;
  while (static_cast<unsigned char>(*q) >= 0x20 && *q != 0x7F) q++;
  if (*q == '\0') return std::string(name, static_cast<size_t>(q - name));
  std::string shown(name, static_cast<size_t>(q - name));
  for (const char *p = q; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) {
      shown += '\\';
      shown += static_cast<char>('0' + (c >> 6));
      shown += static_cast<char>('0' + ((c >> 3) & 7));
      shown += static_cast<char>('0' + (c & 7));
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

void pass_member_data(FILE *fp, const LzHeader *hdr, long n, boolean seekable, archive_size *size) {
  boolean ended = feof(fp) != 0;
  if (!seekable) {
    while (n > 0 && getc(fp) != EOF) n--;
    ended = ended || n > 0;
  } else {
    if (n != 0) fseek(fp, n, SEEK_CUR);
    const long at = ftell(fp);
    // The size is looked up again only when the position is past the one
    // known: a file that grew is not taken for one that ended.
    if (size == nullptr || size->bytes < 0 || at > size->bytes) {
      struct stat st;
      const bool regular = fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode);
      if (size) size->bytes = regular ? static_cast<long>(st.st_size) : -1;
      if (regular && at > st.st_size) ended = TRUE;
    }
  }
  if (ended) warning("Archive ends inside the packed data of", printable_name(hdr->name).c_str());
}

// ---- stored copy ----

namespace {
// The copy buffer, freed however the copy ends.
struct CopyBuffer {
  unsigned char *p;
  ~CopyBuffer() { free(p); }
};
}  // namespace

constexpr int COPY_BUFFER_SIZE = 2048;

// crc_flg: 0 plain copy; 1 with CRC; 2 with CRC and text conversion on output;
// 3 with CRC and text conversion on input (then the copy runs to the end of f1).
// The CRC of the bytes copied goes to *crc_out when it is given.
long copyfile(FILE *f1, FILE *f2, long size, int crc_flg, uint16_t *crc_out) {
  CopyBuffer buf{static_cast<unsigned char *>(malloc(COPY_BUFFER_SIZE))};
  if (buf.p == nullptr) fatal_error("virtual memory exhausted.\n", errno);

  const bool text_in = crc_flg == 3 && text_mode;
  const bool text_out = crc_flg == 2 && text_mode;
  uint16_t crc = 0;
  int getc_euc_cache = -1;
  int putc_euc_cache = -1;

  long total = 0;
  while (size > 0) {
    int n;
    if (text_in) {
      n = fread_txt(getc_euc_cache, buf.p, COPY_BUFFER_SIZE, f1);
      // A read error ends the copy as a failure, also when it left nothing to copy.
      if (ferror(f1)) fatal_error("file read error\n", errno);
      if (n == 0) break;
    } else {
      n = size < COPY_BUFFER_SIZE ? static_cast<int>(size) : COPY_BUFFER_SIZE;
      size_t got = fread(buf.p, 1, static_cast<size_t>(n), f1);
      if (got < static_cast<size_t>(n)) {
        if (ferror(f1)) fatal_error("file read error\n", errno);
        // A stored member whose archive ends early keeps what was there;
        // the caller reports the damage. Anywhere else a copy that runs
        // short is fatal, but no system error.
        if (crc_flg != 2) fatal_error("file read error\n");
        n = static_cast<int>(got);
        size = n;
      }
    }
    if (f2 != nullptr) {
      if (text_out) {
        if (fwrite_txt(putc_euc_cache, buf.p, n, f2)) fatal_error("file write error\n", errno);
      } else if (fwrite(buf.p, 1, static_cast<size_t>(n), f2) < static_cast<size_t>(n)) {
        fatal_error("file write error\n", errno);
      }
    }
    if (crc_flg != 0) {
      crc = calccrc(crc, buf.p, static_cast<unsigned>(n));
      progress_add(static_cast<uint64_t>(n));
    }
    total += n;
    if (!text_in) size -= n;
  }
  if (crc_out) *crc_out = crc;
  return total;
}

int encode_stored_crc(FILE *ifp, FILE *ofp, long size, long *original_size_var, long *write_size_var) {
  uint16_t crc = 0;
  *original_size_var = *write_size_var = copyfile(ifp, ofp, size, 3, &crc);
  return crc;
}
