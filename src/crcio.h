// CRC-16, the bit reader and writer over a codec stream, member-data I/O with
// CRC, and text conversion.
#pragma once

#include <cstdint>
#include <cstdio>

#include "slidehuf.h"

// crc_slices[0] is the CRC-16 table; slice k holds the CRC of a byte followed
// by k zero bytes, so that calccrc can fold eight bytes at a time. Built at
// compile time.
struct crc_tables {
  uint16_t slice[8][256];
};
extern const crc_tables crc_slices;

// Runs the CRC register `crc` over the n bytes at p and returns the new value.
uint16_t calccrc(uint16_t crc, const unsigned char *p, unsigned n);

// ---- bit reader ----
// A byte is read only when a request needs more bits than remain, so the
// reader never takes more of the archive than it has consumed.

// Drops the top n bits of bitbuf (n <= 16) and shifts in the next n bits;
// past compsize packed bytes the input supplies zero bits, and at the end of
// the stream 0xFF bytes.
inline void fillbuf(decode_stream &s, unsigned char n) {
  uint64_t window = s.bit_window;
  unsigned bits = s.window_bits;
  while (bits < n) {
    uint64_t byte = 0;
    if (s.compsize != 0) {
      s.compsize--;
      byte = static_cast<uint8_t>(getc_unlocked(s.infile));
    }
    window |= byte << (40 - bits);
    bits += 8;
  }
  window <<= n;
  s.bit_window = window;
  s.window_bits = bits - n;
  s.bitbuf = static_cast<uint16_t>(window >> 48);
}

// The next n bits (n <= 16) as a number, then consumes them.
inline uint16_t getbits(decode_stream &s, unsigned char n) {
  if (n == 0) return 0;
  uint16_t x = static_cast<uint16_t>(s.bitbuf >> (16 - n));
  fillbuf(s, n);
  return x;
}

void init_getbits(decode_stream &s);

// ---- bit writer ----

// Writes one packed byte while the packed data stays below origsize, and
// otherwise drops it and marks the member unpackable.
void emit_packed_byte(encode_stream &s, uint8_t byte);

// Writes the top n bits of x (n <= 16; the bits below them must be zero),
// each whole byte as soon as it is complete.
inline void putcode(encode_stream &s, unsigned char n, uint16_t x) {
  s.put_window |= static_cast<uint32_t>(x) << (16 - s.put_count);
  s.put_count += n;
  while (s.put_count >= 8) {
    emit_packed_byte(s, static_cast<uint8_t>(s.put_window >> 24));
    s.put_window <<= 8;
    s.put_count -= 8;
  }
}

// Writes the low n bits of x, most significant first.
void putbits(encode_stream &s, unsigned char n, uint16_t x);
void init_putbits(encode_stream &s);

// ---- member data ----
// Reads up to n bytes of the member's data (with text conversion in text
// mode) and runs the CRC over them; 0 at the end.
int fread_crc(encode_stream &s, unsigned char *p, int n);
// Runs the CRC over n decoded bytes and writes them to the output (with text
// conversion in text mode), unless verify_mode is set or there is no output.
void fwrite_crc(decode_stream &s, unsigned char *p, int n);

// Text conversion. The caches carry a byte from one call to the next; they
// start as -1 for every member.
int fread_txt(int &getc_euc_cache, unsigned char *p, int n, FILE *fp);
int fwrite_txt(int &putc_euc_cache, unsigned char *p, int n, FILE *fp);
void putc_euc(int &putc_euc_cache, int c, FILE *fd);
