// The -lzs- and -lz5- decoders: LZSS without entropy coding. Both store a
// match as an absolute position in the writer's ring buffer, which is turned
// into the distance form of the dictionary decoder relative to `loc`.
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "larc.h"

#include <cstring>

#include "common.h"
#include "crcio.h"

void decode_start_lzs(decode_stream &s) { init_getbits(s); }

uint16_t decode_c_lzs(decode_stream &s) {
  if (getbits(s, 1)) return getbits(s, 8);
  s.matchpos = getbits(s, 11);
  return static_cast<uint16_t>(getbits(s, 4) + 0x100);
}

uint16_t decode_p_lzs(decode_stream &s) { return static_cast<uint16_t>((s.loc - s.matchpos - 18) & 0x7FF); }

// -lz5- reads raw bytes through the packed-data buffer, so that they count
// against the member's packed size like the bits of the other methods: a
// damaged member cannot read into the next member (which a pipe could not
// give back), and wanting a byte past the end ends the data.
static inline int next_lz5_byte(decode_stream &s) { return get_packed_byte(s); }

void decode_start_lz5(decode_stream &s) {
  uint8_t *const text = s.text;
  s.in_pos = s.in_end = s.inbuf;
  s.flagcnt = 0;
  for (int i = 0; i < 256; i++) std::memset(&text[18 + 13 * i], i, 13);
  for (int i = 0; i < 256; i++) text[3346 + i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 256; i++) text[3602 + i] = static_cast<uint8_t>(255 - i);
  std::memset(&text[3858], 0, 128);
  std::memset(&text[3986], ' ', 110);
}

uint16_t decode_c_lz5(decode_stream &s) {
  if (s.flagcnt == 0) {
    s.flagcnt = 8;
    s.flag = next_lz5_byte(s);
  }
  s.flagcnt--;
  int c = next_lz5_byte(s);
  if ((s.flag & 1) == 0) {
    s.matchpos = c;
    c = next_lz5_byte(s);
    s.matchpos += (c & 0xF0) << 4;
    c = (c & 0x0F) + 0x100;
  }
  s.flag >>= 1;
  return static_cast<uint16_t>(c);
}

uint16_t decode_p_lz5(decode_stream &s) { return static_cast<uint16_t>((s.loc - s.matchpos - 19) & 0xFFF); }
