// CRC-16/ARC, MSB-first bit I/O over the codec streams, and text conversion
// (LF <-> CR LF, optionally EUC <-> Shift-JIS).
#include "crcio.h"

#include <cerrno>
#include <cstdlib>

#include "common.h"
#include "progress.h"
#include "slidehuf.h"

uint16_t crc;
uint16_t bitbuf;
uint64_t bit_window;
unsigned window_bits;
FILE *infile;
FILE *outfile;

// crctable, and in slice k the CRC of a byte followed by k zero bytes, so that
// calccrc can fold eight bytes at a time.
static uint16_t crcslices[8][256];
static uint16_t (&crctable)[256] = crcslices[0];
uint32_t put_window;
unsigned put_count;
static int putc_euc_cache = -1;
static int getc_euc_cache = -1;

constexpr uint16_t CRCPOLY = 0xA001;

void make_crctable() {
  for (unsigned i = 0; i < 256; i++) {
    unsigned r = i;
    for (int j = 0; j < 8; j++) r = (r & 1) ? (r >> 1) ^ CRCPOLY : r >> 1;
    crctable[i] = static_cast<uint16_t>(r);
  }
  for (int k = 1; k < 8; k++)
    for (unsigned i = 0; i < 256; i++) {
      const uint16_t r = crcslices[k - 1][i];
      crcslices[k][i] = static_cast<uint16_t>(crctable[r & 0xFF] ^ (r >> 8));
    }
}

uint16_t calccrc(const unsigned char *p, unsigned n) {
  uint16_t c = crc;
  for (; n >= 8; n -= 8, p += 8) {
    c = static_cast<uint16_t>(crcslices[7][(p[0] ^ c) & 0xFF] ^ crcslices[6][p[1] ^ (c >> 8)] ^
                              crcslices[5][p[2]] ^ crcslices[4][p[3]] ^ crcslices[3][p[4]] ^
                              crcslices[2][p[5]] ^ crcslices[1][p[6]] ^ crcslices[0][p[7]]);
  }
  while (n-- > 0) c = crctable[(c ^ *p++) & 0xFF] ^ (c >> 8);
  crc = c;
  return c;
}

void init_getbits() {
  bitbuf = 0;
  bit_window = 0;
  window_bits = 0;
  fillbuf(16);
  putc_euc_cache = -1;
}

void emit_packed_byte(uint8_t byte) {
  if (compsize < origsize) {
    if (putc_unlocked(byte, outfile) == EOF) kesto_exit(errno);
    compsize++;
  } else {
    unpackable = 1;
  }
}

void putbits(unsigned char n, uint16_t x) {
  putcode(n, static_cast<uint16_t>(x << (16 - n)));
}

void init_putbits() {
  put_window = 0;
  put_count = 0;
  getc_euc_cache = -1;
}

int fread_crc(unsigned char *p, int n, FILE *fp) {
  int got;
  if (text_mode)
    got = fread_txt(p, n, fp);
  else
    got = static_cast<int>(fread(p, 1, static_cast<size_t>(n), fp));
  calccrc(p, static_cast<unsigned>(got));
  progress_add(static_cast<uint64_t>(got));
  return got;
}

void fwrite_crc(unsigned char *p, int n, FILE *fp) {
  calccrc(p, static_cast<unsigned>(n));
  progress_add(static_cast<uint64_t>(n));
  if (verify_mode || fp == nullptr) return;
  if (text_mode) {
    if (fwrite_txt(p, n, fp)) fatal_error("File write error\n");
  } else {
    if (fwrite(p, 1, static_cast<size_t>(n), fp) < static_cast<size_t>(n)) fatal_error("File write error\n");
  }
}

void init_code_cache() {
  putc_euc_cache = -1;
  getc_euc_cache = -1;
}

static inline bool in_range(int c, int lo, int hi) { return c >= lo && c <= hi; }

int fread_txt(unsigned char *p, int n, FILE *fp) {
  int cnt = 0;
  while (cnt < n) {
    if (getc_euc_cache != -1) {
      p[cnt++] = static_cast<unsigned char>(getc_euc_cache);
      getc_euc_cache = -1;
      continue;
    }
    int c = getc_unlocked(fp);
    if (c == EOF) break;
    if (c == '\n') {
      getc_euc_cache = c;
      p[cnt++] = '\r';
      continue;
    }
    if (euc_mode && (c == 0x8E || in_range(c, 0xA1, 0xFE))) {
      int d = getc_unlocked(fp);
      if (d == EOF) {
        p[cnt++] = static_cast<unsigned char>(c);
        break;
      }
      if (c == 0x8E) {
        if (in_range(d, 0x21, 0x7E) || in_range(d, 0xA1, 0xFE)) {
          p[cnt++] = static_cast<unsigned char>(d | 0x80);
        } else {
          p[cnt++] = 0x8E;
          getc_euc_cache = d;
        }
        continue;
      }
      if (in_range(d, 0xA1, 0xFE)) {
        c &= 0x7F;
        d &= 0x7F;
        if (!(c & 1)) {
          c -= 1;
          d += 0x5E;
        }
        d += 0x1F;
        if (d >= 0x7F) d += 1;
        c = (c >> 1) + 0x71;
        if (c >= 0xA0) c += 0x40;
      }
      p[cnt++] = static_cast<unsigned char>(c);
      getc_euc_cache = d;
      continue;
    }
    p[cnt++] = static_cast<unsigned char>(c);
  }
  return cnt;
}

void putc_euc(int c, FILE *fd) {
  if (putc_euc_cache != -1) {
    int d = putc_euc_cache;
    putc_euc_cache = -1;
    if (d >= 0xA0) d -= 0x40;
    if (c > 0x9E) {
      c -= 0x7E;
      d = (d - 0x81) * 2 + 0x22;
    } else {
      if (c >= 0x7F) c -= 1;
      c -= 0x1F;
      d = (d - 0x81) * 2 + 0x21;
    }
    putc_unlocked((d | 0x80) & 0xFF, fd);
    putc_unlocked((c | 0x80) & 0xFF, fd);
    return;
  }
  if (euc_mode && in_range(c, 0x81, 0xFC)) {
    if (in_range(c, 0xA0, 0xDF)) {
      putc_unlocked(0x8E, fd);
      putc_unlocked(c, fd);
    } else {
      putc_euc_cache = c;
    }
    return;
  }
  putc_unlocked(c, fd);
}

int fwrite_txt(unsigned char *p, int n, FILE *fp) {
  for (int i = 0; i < n; i++) {
    int c = p[i];
    if (c == '\r' || c == 0x1A) continue;
    putc_euc(c, fp);
  }
  return ferror(fp);
}
