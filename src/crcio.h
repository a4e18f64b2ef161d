// CRC-16, the bit reader and writer over a codec stream, member-data I/O with
// CRC, and text conversion.
#pragma once

#include <cstdint>
#include <cstdio>

#include "slidehuf.h"

// crc_slices[0] is the CRC-16 table; slice k holds the CRC of a byte followed
// by k zero bytes, so that calccrc can fold sixteen bytes at a time. Built at
// compile time.
struct crc_tables {
  uint16_t slice[16][256];
};
extern const crc_tables crc_slices;

// Runs the CRC register `crc` over the n bytes at p and returns the new value.
uint16_t calccrc(uint16_t crc, const unsigned char *p, unsigned n);

// ---- bit reader ----
// The reader never takes more of the archive than the packed size, so the
// archive is left at most at the end of the member's packed data.

// Fills the window to at least 56 bits from the buffer, reading the next
// block of packed data when the buffer is used up, and zero bytes past the
// end of the packed data.
void refill_bits(decode_stream &s);

// With at least 8 bytes in the buffer and fewer than 56 bits in the window:
// ORs the next 8 bytes in behind the window's bits and takes the whole bytes
// among them that fit (a partly taken byte is ORed in again, to the same
// place, by the next load).
inline void load_eight(decode_stream &s) {
  uint64_t v;
  __builtin_memcpy(&v, s.in_pos, 8);
  s.bit_window |= __builtin_bswap64(v) >> s.window_bits;
  const unsigned take = (63 - s.window_bits) >> 3;
  s.in_pos += take;
  s.window_bits += take * 8;
}

// Drops the top n bits of bitbuf (n <= 32; lengths from damaged length lists
// reach 20) and shifts in the next n bits. The window is kept at 32 bits or
// more.
inline void fillbuf(decode_stream &s, unsigned char n) {
  s.bit_window <<= n;
  s.window_bits -= n;
  if (s.window_bits < 32) {
    if (s.in_end - s.in_pos >= 8) {
      load_eight(s);
    } else {
      refill_bits(s);
    }
  }
  s.bitbuf = static_cast<uint16_t>(s.bit_window >> 48);
}

// The next n bits (n <= 16) as a number, then consumes them.
inline uint16_t getbits(decode_stream &s, unsigned char n) {
  if (n == 0) return 0;
  uint16_t x = static_cast<uint16_t>(s.bitbuf >> (16 - n));
  fillbuf(s, n);
  return x;
}

void init_getbits(decode_stream &s);

// Refills the buffer for get_packed_byte; 0 and the data has ended when
// there is nothing more.
int next_packed_block_byte(decode_stream &s);

// The next raw byte of packed data (for coders without a bit stream); when
// there is none, 0 and the data has ended.
inline int get_packed_byte(decode_stream &s) {
  if (s.in_pos != s.in_end) return *s.in_pos++;
  return next_packed_block_byte(s);
}

// Whether the coder has consumed more than the packed data holds.
inline bool data_ended_early(const decode_stream &s) {
  return s.data_ended || s.padding * 8ull > s.window_bits;
}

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

// Writes n bytes of a bit string coded on its own, then its last tail_bits
// bits (fewer than 8, from the top of tail), as if each had gone through
// putcode: joined at any bit offset, stopped at origsize.
void put_bit_string(encode_stream &s, const uint8_t *p, size_t n, uint32_t tail, unsigned tail_bits);

// Writes the low n bits of x, most significant first.
void putbits(encode_stream &s, unsigned char n, uint16_t x);
void init_putbits(encode_stream &s);

// ---- member data ----
// Reads up to n bytes of the member's data (with text conversion in text
// mode) and runs the CRC over them; 0 at the end.
int fread_crc(encode_stream &s, unsigned char *p, int n);
// The same without the CRC, for a caller that runs it later, in order.
int fread_data(encode_stream &s, unsigned char *p, int n);
// Runs the CRC over n decoded bytes and writes them to the output (with text
// conversion in text mode), unless verify_mode is set or there is no output.
void fwrite_crc(decode_stream &s, unsigned char *p, int n);

// Text conversion. The caches carry a byte from one call to the next; they
// start as -1 for every member.
int fread_txt(int &getc_euc_cache, unsigned char *p, int n, FILE *fp);
int fwrite_txt(int &putc_euc_cache, unsigned char *p, int n, FILE *fp);
void putc_euc(int &putc_euc_cache, int c, FILE *fd);
