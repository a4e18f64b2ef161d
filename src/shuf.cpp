// Fixed and transmitted tables: the fixed position code of -lh1- (both
// directions) and the -lh3- block decoder. A position is an upper part, which
// is Huffman coded, followed by 6 raw low bits.
#include "shuf.h"

#include "common.h"
#include "crcio.h"
#include "dhuf.h"

uint32_t np;

constexpr int LH3_CHAR_COUNT = 286;  // -lh3- character/length alphabet
constexpr int LH3_POS_COUNT = 128;
constexpr int LH3_ESCAPE = 285;      // followed by 8 extra bits

// Each row: the code length of position code 0, then the rising list of code
// indices at which the length grows by one.
static constexpr int32_t fixed[2][16] = {
    {3, 1, 4, 12, 24, 48, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {2, 1, 1, 3, 6, 13, 31, 78, 0, 0, 0, 0, 0, 0, 0, 0},
};

static uint16_t blocksize;  // codes left in the current -lh3- block

void ready_made(int method) {
  const int32_t *tbl = fixed[method];
  int len = *tbl++;
  uint32_t weight = 1u << (16 - len);
  uint32_t code = 0;
  for (uint32_t i = 0; i < np; i++) {
    while (*tbl == static_cast<int32_t>(i)) {
      len++;
      tbl++;
      weight >>= 1;
    }
    pt_len[i] = static_cast<uint8_t>(len);
    pt_code[i] = static_cast<uint16_t>(code);
    code += weight;
  }
}

void encode_start_fix() {
  n_max = 314;
  maxmatch = 60;
  np = 64;
  init_putbits();
  start_c_dyn();
  ready_made(0);
}

void decode_start_fix() {
  n_max = 314;
  maxmatch = 60;
  init_getbits();
  np = 64;
  start_c_dyn();
  ready_made(0);
  make_table(64, pt_len, PT_TABLE_BITS, pt_table);
}

void encode_p_st0(uint16_t j) {
  const unsigned u = j >> 6;
  putcode(pt_len[u], pt_code[u]);
  putbits(6, j & 0x3F);
}

// Reads one code through a lookup table of `tablebits` bits; table hits
// that exceed the alphabet continue through the overflow tree, one bit per
// step. A walk that finds no symbol within 16 bits (only a damaged length
// list can build one) gives symbol 0.
static inline unsigned read_code(const uint16_t *table, int tablebits, unsigned nchar, const uint8_t *len) {
  unsigned j = table[bitbuf >> (16 - tablebits)];
  if (j < nchar) {
    fillbuf(len[j]);
    return j;
  }
  fillbuf(static_cast<unsigned char>(tablebits));
  uint16_t mask = 0x8000;
  do {
    j = (bitbuf & mask) ? right[j] : left[j];
    mask = static_cast<uint16_t>(mask >> 1);
  } while (j >= nchar && mask != 0);
  if (j >= nchar) return 0;
  if (len[j] > tablebits) fillbuf(static_cast<unsigned char>(len[j] - tablebits));
  return j;
}

uint16_t decode_p_st0() {
  const unsigned j = read_code(pt_table, PT_TABLE_BITS, np, pt_len);
  return static_cast<uint16_t>((j << 6) + getbits(6));
}

void decode_start_st0() {
  n_max = LH3_CHAR_COUNT;
  maxmatch = 256;
  init_getbits();
  np = LH3_POS_COUNT;
  // A damaged member may have ended inside a block; every member starts with
  // a block header.
  blocksize = 0;
}

static void read_tree_c() {
  for (int i = 0; i < LH3_CHAR_COUNT; i++) {
    c_len[i] = getbits(1) ? static_cast<uint8_t>(getbits(4) + 1) : 0;
    if (i == 2 && c_len[0] == 1 && c_len[1] == 1 && c_len[2] == 1) {
      unsigned v = getbits(9);
      // A single symbol outside the alphabet comes only from a damaged
      // member; it decodes as the byte 0.
      if (v >= LH3_CHAR_COUNT) v = 0;
      for (int k = 0; k < LH3_CHAR_COUNT; k++) c_len[k] = 0;
      for (auto &e : c_table) e = static_cast<uint16_t>(v);
      return;
    }
  }
  make_table(LH3_CHAR_COUNT, c_len, CHAR_TABLE_BITS, c_table);
}

// Reads the transmitted position code and builds its table. A single-symbol
// code fills the table itself and leaves all lengths 0, so that every
// position of the block costs no code bits.
static void read_tree_p() {
  for (int i = 0; i < LH3_POS_COUNT; i++) {
    pt_len[i] = static_cast<uint8_t>(getbits(4));
    if (i == 2 && pt_len[0] == 1 && pt_len[1] == 1 && pt_len[2] == 1) {
      const uint16_t v = getbits(7);
      for (int k = 0; k < LH3_POS_COUNT; k++) pt_len[k] = 0;
      for (auto &e : pt_table) e = v;
      return;
    }
  }
  make_table(LH3_POS_COUNT, pt_len, PT_TABLE_BITS, pt_table);
}

uint16_t decode_c_st0() {
  if (blocksize == 0) {
    blocksize = getbits(16);
    read_tree_c();
    if (getbits(1)) {
      read_tree_p();
    } else {
      ready_made(1);
      make_table(LH3_POS_COUNT, pt_len, PT_TABLE_BITS, pt_table);
    }
  }
  blocksize--;
  unsigned j = read_code(c_table, CHAR_TABLE_BITS, LH3_CHAR_COUNT, c_len);
  if (j == LH3_ESCAPE) j += getbits(8);
  return static_cast<uint16_t>(j);
}
