// The Huffman arrays, and the static block coder of -lh4-/-lh5-.
#include "huf.h"

#include "common.h"
#include "crcio.h"

uint16_t left[TREE_NODE_COUNT];
uint16_t right[TREE_NODE_COUNT];
uint16_t c_freq[TREE_NODE_COUNT];
uint8_t c_len[CHAR_CODE_COUNT];
uint16_t c_code[CHAR_CODE_COUNT];
uint16_t c_table[1 << CHAR_TABLE_BITS];
uint16_t p_freq[2 * POS_CODE_COUNT - 1];
uint16_t t_freq[2 * LEN_CODE_COUNT - 1];
uint8_t pt_len[PT_CAPACITY];
uint16_t pt_code[PT_CAPACITY];
uint16_t pt_table[1 << PT_TABLE_BITS];

// ======================================================================
// Encoding
// ======================================================================

unsigned char *alloc_buf() { fatal_error("alloc_buf: not built yet"); }
void encode_start_st1() { fatal_error("-lh5- packing is not built yet"); }
void output_st1(uint16_t, uint16_t) { fatal_error("-lh5- packing is not built yet"); }
void encode_end_st1() { fatal_error("-lh5- packing is not built yet"); }

// ======================================================================
// Decoding
// ======================================================================

// Codes left in the current block; a new block header is read at 0.
static uint16_t blocksize;

// Finishes a lookup that the table left at an overflow node: walks the bits
// after the first `tablebits` of bitbuf, starting at `mask`. A walk that runs
// out of bits (possible only in corrupt data) yields symbol 0.
static inline uint16_t walk_tree(uint16_t j, unsigned nchar, unsigned mask) {
  while (j >= nchar) {
    if (mask == 0) return 0;
    j = (bitbuf & mask) ? right[j] : left[j];
    mask >>= 1;
  }
  return j;
}

// One symbol of a code with lookup table `table` (index width `tablebits`),
// alphabet size `nchar` and lengths `len`.
static inline uint16_t decode_symbol(const uint16_t *table, unsigned tablebits, unsigned nchar,
                                     const uint8_t *len) {
  uint16_t j = table[bitbuf >> (16 - tablebits)];
  if (j >= nchar) j = walk_tree(j, nchar, 1u << (15 - tablebits));
  fillbuf(len[j]);
  return j;
}

// Fills all of pt_table with one symbol; a value beyond the alphabet (corrupt
// data) is taken as symbol 0.
static void single_pt_code(int nn, unsigned v) {
  if (v >= static_cast<unsigned>(nn)) v = 0;
  for (int i = 0; i < nn; i++) pt_len[i] = 0;
  for (uint16_t &e : pt_table) e = static_cast<uint16_t>(v);
}

static void read_pt_len(int nn, int nbit, int i_special) {
  int n = getbits(static_cast<unsigned char>(nbit));
  if (n == 0) {
    single_pt_code(nn, getbits(static_cast<unsigned char>(nbit)));
    return;
  }
  // Entries past the alphabet (corrupt counts) are read but not stored.
  int i = 0;
  while (i < n) {
    int c = bitbuf >> 13;
    if (c == 7) {
      for (unsigned mask = 1u << 12; bitbuf & mask; mask >>= 1) c++;
    }
    fillbuf(static_cast<unsigned char>(c < 7 ? 3 : c - 3));
    if (i < nn) pt_len[i] = static_cast<uint8_t>(c);
    i++;
    if (i == i_special) {
      for (int z = getbits(2); z > 0; z--) {
        if (i < nn) pt_len[i] = 0;
        i++;
      }
    }
  }
  for (; i < nn; i++) pt_len[i] = 0;
  make_table(nn, pt_len, PT_TABLE_BITS, pt_table);
}

static void read_c_len() {
  int n = getbits(9);
  if (n == 0) {
    unsigned v = getbits(9);
    if (v >= CHAR_CODE_COUNT) v = 0;
    for (uint8_t &e : c_len) e = 0;
    for (uint16_t &e : c_table) e = static_cast<uint16_t>(v);
    return;
  }
  // Lengths and zero runs past the last symbol (corrupt data) are dropped.
  int i = 0;
  while (i < n) {
    const uint16_t t = decode_symbol(pt_table, PT_TABLE_BITS, LEN_CODE_COUNT, pt_len);
    if (t <= 2) {
      int zeros = t == 0 ? 1 : t == 1 ? getbits(4) + 3 : getbits(9) + 20;
      for (; zeros > 0; zeros--, i++)
        if (i < CHAR_CODE_COUNT) c_len[i] = 0;
    } else {
      if (i < CHAR_CODE_COUNT) c_len[i] = static_cast<uint8_t>(t - 2);
      i++;
    }
  }
  for (; i < CHAR_CODE_COUNT; i++) c_len[i] = 0;
  make_table(CHAR_CODE_COUNT, c_len, CHAR_TABLE_BITS, c_table);
}

void decode_start_st1() {
  init_getbits();
  blocksize = 0;
}

uint16_t decode_c_st1() {
  if (blocksize == 0) {
    blocksize = getbits(16);
    read_pt_len(LEN_CODE_COUNT, 5, 3);
    read_c_len();
    read_pt_len(POS_CODE_COUNT, 4, -1);
  }
  blocksize--;
  return decode_symbol(c_table, CHAR_TABLE_BITS, CHAR_CODE_COUNT, c_len);
}

uint16_t decode_p_st1() {
  uint16_t j = decode_symbol(pt_table, PT_TABLE_BITS, POS_CODE_COUNT, pt_len);
  if (j != 0) j = static_cast<uint16_t>((1u << (j - 1)) + getbits(static_cast<unsigned char>(j - 1)));
  return j;
}
