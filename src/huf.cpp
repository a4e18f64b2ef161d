// The Huffman arrays, and the static block coder of -lh4-/-lh5-.
#include "huf.h"

#include <bit>

#include "common.h"
#include "crcio.h"

uint16_t left[TREE_NODE_COUNT];
uint16_t right[TREE_NODE_COUNT];
uint16_t c_freq[TREE_NODE_COUNT];
uint8_t c_len[CHAR_CODE_COUNT];
uint16_t c_code[CHAR_CODE_COUNT];
uint16_t c_table[1 << CHAR_TABLE_BITS];
uint16_t p_freq[2 * MAX_POS_CODE_COUNT - 1];
// Position codes of the current method and the width of their count field;
// the size of the item buffer.
int st1_np = POS_CODE_COUNT;
int st1_pbit = 4;
unsigned st1_bufsiz = 16 * 1024;
uint16_t t_freq[2 * LEN_CODE_COUNT - 1];
uint8_t pt_len[PT_CAPACITY];
uint16_t pt_code[PT_CAPACITY];
uint16_t pt_table[1 << PT_TABLE_BITS];

// ======================================================================
// Encoding
// ======================================================================

// Items are buffered in groups of up to eight behind one flag byte (bit 7 for
// the first item, a 1 bit marks a match): a literal takes its byte, a match
// the length minus 3 and the position, high byte first. A full buffer is
// coded as one block with codes built for exactly that block.
static unsigned char *buf;
static uint16_t bufsiz;
static uint16_t output_pos;
static uint16_t output_mask;
static uint16_t cpos;

// Number of significant bits of a position (0 for 0).
static inline unsigned pos_bits(unsigned p) { return static_cast<unsigned>(std::bit_width(p)); }

unsigned char *alloc_buf() {
  bufsiz = static_cast<uint16_t>(st1_bufsiz);
  while ((buf = static_cast<unsigned char *>(encoder_malloc(bufsiz))) == nullptr) {
    bufsiz = static_cast<uint16_t>((bufsiz / 10) * 9);
    if (bufsiz < 4 * 1024) break;
  }
  return buf;
}

static void clear_block_freqs() {
  for (int i = 0; i < CHAR_CODE_COUNT; i++) c_freq[i] = 0;
  for (int i = 0; i < st1_np; i++) p_freq[i] = 0;
}

void encode_start_st1() {
  clear_block_freqs();
  output_pos = output_mask = 0;
  init_putbits();
  buf[0] = 0;
}

// Length of c_len without its trailing zero entries.
static int c_len_count() {
  int nn = CHAR_CODE_COUNT;
  while (nn > 0 && c_len[nn - 1] == 0) nn--;
  return nn;
}

// Walks the first nn entries of c_len as length-transmitting symbols: a
// length k is symbol k + 2; a run of r zero lengths is r times symbol 0 for
// r <= 2, symbol 1 with r - 3 in 4 bits for 3..18, symbol 0 and then symbol 1
// with 15 for 19, symbol 2 with r - 20 in 9 bits from 20 up. emit (t, nbits,
// extra) receives each symbol with its extra bits (nbits 0 for none).
template <typename Emit>
static void scan_c_len(int nn, Emit emit) {
  int i = 0;
  while (i < nn) {
    int k = c_len[i++];
    if (k != 0) {
      emit(k + 2, 0, 0);
      continue;
    }
    int run = 1;
    while (i < nn && c_len[i] == 0) {
      i++;
      run++;
    }
    if (run <= 2) {
      for (int r = 0; r < run; r++) emit(0, 0, 0);
    } else if (run <= 18) {
      emit(1, 4, run - 3);
    } else if (run == 19) {
      emit(0, 0, 0);
      emit(1, 4, 15);
    } else {
      emit(2, 9, run - 20);
    }
  }
}

static void count_t_freq() {
  for (int i = 0; i < LEN_CODE_COUNT; i++) t_freq[i] = 0;
  scan_c_len(c_len_count(), [](int t, int, int) { t_freq[t]++; });
}

// Sends the lengths in pt_len: the count in nbit bits, then each length in
// 3 bits (7 and up as a unary tail); after entry i_special - 1 a 2-bit count
// of the zero entries that follow, up to entry 5.
static void write_pt_len(int nn, int nbit, int i_special) {
  while (nn > 0 && pt_len[nn - 1] == 0) nn--;
  putbits(static_cast<unsigned char>(nbit), static_cast<uint16_t>(nn));
  int i = 0;
  while (i < nn) {
    int k = pt_len[i++];
    if (k <= 6)
      putbits(3, static_cast<uint16_t>(k));
    else
      putbits(static_cast<unsigned char>(k - 3), 0xFFFE);
    if (i == i_special) {
      while (i < 6 && pt_len[i] == 0) i++;
      putbits(2, static_cast<uint16_t>(i - 3));
    }
  }
}

// Sends the lengths in c_len with the length-transmitting code in pt_len/pt_code.
static void write_c_len() {
  int nn = c_len_count();
  putbits(9, static_cast<uint16_t>(nn));
  scan_c_len(nn, [](int t, int nbits, int extra) {
    putcode(pt_len[t], pt_code[t]);
    if (nbits) putbits(static_cast<unsigned char>(nbits), static_cast<uint16_t>(extra));
  });
}

static inline void encode_c(unsigned c) { putcode(c_len[c], c_code[c]); }

static inline void encode_p(unsigned p) {
  unsigned b = pos_bits(p);
  putcode(pt_len[b], pt_code[b]);
  if (b > 1) putbits(static_cast<unsigned char>(b - 1), static_cast<uint16_t>(p));
}

static void send_block() {
  int root = make_tree(CHAR_CODE_COUNT, c_freq, c_len, c_code);
  unsigned size = c_freq[root];
  putbits(16, static_cast<uint16_t>(size));
  if (root >= CHAR_CODE_COUNT) {
    count_t_freq();
    root = make_tree(LEN_CODE_COUNT, t_freq, pt_len, pt_code);
    if (root >= LEN_CODE_COUNT) {
      write_pt_len(LEN_CODE_COUNT, 5, 3);
    } else {
      putbits(5, 0);
      putbits(5, static_cast<uint16_t>(root));
    }
    write_c_len();
  } else {
    putbits(5, 0);
    putbits(5, 0);
    putbits(9, 0);
    putbits(9, static_cast<uint16_t>(root));
  }
  root = make_tree(st1_np, p_freq, pt_len, pt_code);
  if (root >= st1_np) {
    write_pt_len(st1_np, st1_pbit, -1);
  } else {
    putbits(st1_pbit, 0);
    putbits(st1_pbit, static_cast<uint16_t>(root));
  }

  unsigned pos = 0;
  unsigned flags = 0;
  for (unsigned i = 0; i < size; i++) {
    if (i % 8 == 0)
      flags = buf[pos++];
    else
      flags = (flags << 1) & 0xFF;
    if (flags & 0x80) {
      encode_c(buf[pos++] + 256u);
      unsigned p = static_cast<unsigned>(buf[pos] << 8) | buf[pos + 1];
      pos += 2;
      encode_p(p);
    } else {
      encode_c(buf[pos++]);
    }
    if (unpackable) return;
  }
  clear_block_freqs();
}

void output_st1(uint16_t c, uint16_t p) {
  output_mask >>= 1;
  if (output_mask == 0) {
    output_mask = 0x80;
    if (output_pos >= bufsiz - 24) {
      send_block();
      if (unpackable) return;
      output_pos = 0;
    }
    cpos = output_pos++;
    buf[cpos] = 0;
  }
  buf[output_pos++] = static_cast<unsigned char>(c);
  c_freq[c]++;
  if (c >= 256) {
    buf[cpos] = static_cast<unsigned char>(buf[cpos] | output_mask);
    buf[output_pos++] = static_cast<unsigned char>(p >> 8);
    buf[output_pos++] = static_cast<unsigned char>(p);
    p_freq[pos_bits(p)]++;
  }
}

void end_block_st1() {
  if (output_pos == 0) return;
  send_block();
  output_pos = output_mask = 0;
}

void encode_end_st1() {
  if (!unpackable) {
    send_block();
    putbits(7, 0);
  }
}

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
