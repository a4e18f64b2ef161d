// CRC-16, the bit reader and writer, member-data I/O with CRC, text conversion.
#pragma once

#include <cstdint>
#include <cstdio>

#include "slidehuf.h"  // compsize, origsize, unpackable

extern uint16_t crc;
extern uint16_t bitbuf;
extern FILE *infile;
extern FILE *outfile;

// Bit reader state, kept here so the decoders' hot loops can inline it.
// bit_window holds, from its top bit down, the 16 bits of bitbuf followed by
// window_bits not yet consumed bits of the last byte read; the bits below are
// zero. A byte is read only when a request needs more bits than remain, so
// the reader never takes more of the archive than it has consumed.
extern uint64_t bit_window;
extern unsigned window_bits;

// Drops the top n bits of bitbuf (n <= 16) and shifts in the next n bits;
// past compsize packed bytes the input supplies zero bits, and at the end of
// the stream 0xFF bytes.
inline void fillbuf(unsigned char n) {
  while (window_bits < n) {
    uint64_t byte = 0;
    if (compsize != 0) {
      compsize--;
      byte = static_cast<uint8_t>(getc_unlocked(infile));
    }
    bit_window |= byte << (40 - window_bits);
    window_bits += 8;
  }
  bit_window <<= n;
  window_bits -= n;
  bitbuf = static_cast<uint16_t>(bit_window >> 48);
}

// The next n bits (n <= 16) as a number, then consumes them.
inline uint16_t getbits(unsigned char n) {
  if (n == 0) return 0;
  uint16_t x = static_cast<uint16_t>(bitbuf >> (16 - n));
  fillbuf(n);
  return x;
}

void make_crctable();
uint16_t calccrc(const unsigned char *p, unsigned n);
void init_getbits();
// Bit writer state, kept here so that the coders can inline putcode:
// put_count bits (fewer than 8 between calls) wait from the top of put_window,
// the bits below them are zero.
extern uint32_t put_window;
extern unsigned put_count;

// Writes one packed byte while the packed data stays below origsize, and
// otherwise drops it and marks the member unpackable.
void emit_packed_byte(uint8_t byte);

// Writes the top n bits of x (n <= 16; the bits below them must be zero),
// each whole byte as soon as it is complete.
inline void putcode(unsigned char n, uint16_t x) {
  put_window |= static_cast<uint32_t>(x) << (16 - put_count);
  put_count += n;
  while (put_count >= 8) {
    emit_packed_byte(static_cast<uint8_t>(put_window >> 24));
    put_window <<= 8;
    put_count -= 8;
  }
}

void putbits(unsigned char n, uint16_t x);
void init_putbits();
int fread_crc(unsigned char *p, int n, FILE *fp);
void fwrite_crc(unsigned char *p, int n, FILE *fp);
int fread_txt(unsigned char *p, int n, FILE *fp);
int fwrite_txt(unsigned char *p, int n, FILE *fp);
void putc_euc(int c, FILE *fd);
void init_code_cache();
