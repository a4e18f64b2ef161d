// Fixed and transmitted tables: the fixed position code of -lh1- (both
// directions) and the -lh3- block decoder. A position is an upper part, which
// is Huffman coded, followed by 6 raw low bits.
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "shuf.h"

#include "common.h"
#include "crcio.h"

constexpr int LH3_CHAR_COUNT = 286;  // -lh3- character/length alphabet
constexpr int LH3_POS_COUNT = 128;
constexpr int LH3_ESCAPE = 285;      // followed by 8 extra bits

// Each row: the code length of position code 0, then the rising list of code
// indices at which the length grows by one.
static constexpr int32_t fixed[2][16] = {
    {3, 1, 4, 12, 24, 48, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {2, 1, 1, 3, 6, 13, 31, 78, 0, 0, 0, 0, 0, 0, 0, 0},
};

void ready_made(huffman_state &h, int method) {
  const int32_t *tbl = fixed[method];
  int len = *tbl++;
  uint32_t weight = 1u << (16 - len);
  uint32_t code = 0;
  for (uint32_t i = 0; i < h.np; i++) {
    while (*tbl == static_cast<int32_t>(i)) {
      len++;
      tbl++;
      weight >>= 1;
    }
    h.pt_len[i] = static_cast<uint8_t>(len);
    h.pt_code[i] = static_cast<uint16_t>(code);
    code += weight;
  }
}

void encode_start_fix(encode_stream &s) {
  s.dyn.n_max = 314;
  s.maxmatch = 60;
  s.huf.np = 64;
  init_putbits(s);
  start_c_dyn(s.dyn, s.maxmatch);
  ready_made(s.huf, 0);
}

void decode_start_fix(decode_stream &s) {
  s.dyn.n_max = 314;
  s.maxmatch = 60;
  init_getbits(s);
  s.huf.np = 64;
  start_c_dyn(s.dyn, s.maxmatch);
  ready_made(s.huf, 0);
  make_table(s.huf, 64, s.huf.pt_len, PT_TABLE_BITS, s.huf.pt_table);
}

void encode_p_st0(encode_stream &s, uint16_t j) {
  const unsigned u = j >> 6;
  putcode(s, s.huf.pt_len[u], s.huf.pt_code[u]);
  putbits(s, 6, j & 0x3F);
}

// Reads one code through a lookup table of `tablebits` bits; table hits
// that exceed the alphabet continue through the overflow tree, one bit per
// step. A walk that finds no symbol within 16 bits (only a damaged length
// list can build one) gives symbol 0.
static inline unsigned read_code(decode_stream &s, const uint16_t *table, int tablebits, unsigned nchar,
                                 const uint8_t *len) {
  unsigned j = table[s.bitbuf >> (16 - tablebits)];
  if (j < nchar) {
    fillbuf(s, len[j]);
    return j;
  }
  fillbuf(s, static_cast<unsigned char>(tablebits));
  uint16_t mask = 0x8000;
  do {
    j = (s.bitbuf & mask) ? s.huf.right[j] : s.huf.left[j];
    mask = static_cast<uint16_t>(mask >> 1);
  } while (j >= nchar && mask != 0);
  if (j >= nchar) return 0;
  if (len[j] > tablebits) fillbuf(s, static_cast<unsigned char>(len[j] - tablebits));
  return j;
}

uint16_t decode_p_st0(decode_stream &s) {
  const unsigned j = read_code(s, s.huf.pt_table, PT_TABLE_BITS, s.huf.np, s.huf.pt_len);
  return static_cast<uint16_t>((j << 6) + getbits(s, 6));
}

void decode_start_st0(decode_stream &s) {
  s.dyn.n_max = LH3_CHAR_COUNT;
  s.maxmatch = 256;
  init_getbits(s);
  s.huf.np = LH3_POS_COUNT;
  s.blocksize = 0;
}

static void read_tree_c(decode_stream &s) {
  huffman_state &h = s.huf;
  for (int i = 0; i < LH3_CHAR_COUNT; i++) {
    h.c_len[i] = getbits(s, 1) ? static_cast<uint8_t>(getbits(s, 4) + 1) : 0;
    if (i == 2 && h.c_len[0] == 1 && h.c_len[1] == 1 && h.c_len[2] == 1) {
      unsigned v = getbits(s, 9);
      // A single symbol outside the alphabet comes only from a damaged
      // member; it decodes as the byte 0.
      if (v >= LH3_CHAR_COUNT) v = 0;
      for (int k = 0; k < LH3_CHAR_COUNT; k++) h.c_len[k] = 0;
      for (auto &e : h.c_table) e = static_cast<uint16_t>(v);
      return;
    }
  }
  make_table(h, LH3_CHAR_COUNT, h.c_len, CHAR_TABLE_BITS, h.c_table);
}

// Reads the transmitted position code and builds its table. A single-symbol
// code fills the table itself and leaves all lengths 0, so that every
// position of the block costs no code bits.
static void read_tree_p(decode_stream &s) {
  huffman_state &h = s.huf;
  for (int i = 0; i < LH3_POS_COUNT; i++) {
    h.pt_len[i] = static_cast<uint8_t>(getbits(s, 4));
    if (i == 2 && h.pt_len[0] == 1 && h.pt_len[1] == 1 && h.pt_len[2] == 1) {
      const uint16_t v = getbits(s, 7);
      for (int k = 0; k < LH3_POS_COUNT; k++) h.pt_len[k] = 0;
      for (auto &e : h.pt_table) e = v;
      return;
    }
  }
  make_table(h, LH3_POS_COUNT, h.pt_len, PT_TABLE_BITS, h.pt_table);
}

uint16_t decode_c_st0(decode_stream &s) {
  if (s.blocksize == 0) {
    s.blocksize = getbits(s, 16);
    read_tree_c(s);
    if (getbits(s, 1)) {
      read_tree_p(s);
    } else {
      ready_made(s.huf, 1);
      make_table(s.huf, LH3_POS_COUNT, s.huf.pt_len, PT_TABLE_BITS, s.huf.pt_table);
    }
  }
  s.blocksize--;
  unsigned j = read_code(s, s.huf.c_table, CHAR_TABLE_BITS, LH3_CHAR_COUNT, s.huf.c_len);
  if (j == LH3_ESCAPE) j += getbits(s, 8);
  return static_cast<uint16_t>(j);
}
