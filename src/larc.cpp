// The -lzs- and -lz5- decoders: LZSS without entropy coding. Both store a
// match as an absolute position in the writer's ring buffer, which is turned
// into the distance form of the dictionary decoder relative to `loc`.
#include "larc.h"

#include <cstring>

#include "common.h"
#include "crcio.h"

static int32_t flag;      // current -lz5- flag byte, one bit per item
static int32_t flagcnt;   // items left in it
static int32_t matchpos;  // ring-buffer position of the current match

void decode_start_lzs() { init_getbits(); }

uint16_t decode_c_lzs() {
  if (getbits(1)) return getbits(8);
  matchpos = getbits(11);
  return static_cast<uint16_t>(getbits(4) + 0x100);
}

uint16_t decode_p_lzs() { return static_cast<uint16_t>((loc - matchpos - 18) & 0x7FF); }

// Next byte of -lz5- packed data. The bytes are counted against the member's
// packed size like those of the bit reader, so that a damaged member cannot
// read into the next member (which a pipe could not give back); past the end
// the end-of-file value stands in.
static inline int next_lz5_byte() {
  if (compsize == 0) return EOF;
  compsize--;
  return getc(infile);
}

void decode_start_lz5() {
  flagcnt = 0;
  for (int i = 0; i < 256; i++) std::memset(&text[18 + 13 * i], i, 13);
  for (int i = 0; i < 256; i++) text[3346 + i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 256; i++) text[3602 + i] = static_cast<uint8_t>(255 - i);
  std::memset(&text[3858], 0, 128);
  std::memset(&text[3986], ' ', 110);
}

uint16_t decode_c_lz5() {
  if (flagcnt == 0) {
    flagcnt = 8;
    flag = next_lz5_byte();
  }
  flagcnt--;
  int c = next_lz5_byte();
  if ((flag & 1) == 0) {
    matchpos = c;
    c = next_lz5_byte();
    matchpos += (c & 0xF0) << 4;
    c = (c & 0x0F) + 0x100;
  }
  flag >>= 1;
  return static_cast<uint16_t>(c);
}

uint16_t decode_p_lz5() { return static_cast<uint16_t>((loc - matchpos - 19) & 0xFFF); }
