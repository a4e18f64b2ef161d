// The static block coder of -lh4- to -lh7-: the item buffer and block writer,
// and the block decoder. All state is in the stream it is given.
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "huf.h"

#include <bit>

#include "common.h"
#include "crcio.h"

// ======================================================================
// Encoding
// ======================================================================

// Items are buffered in groups of up to eight behind one flag byte (bit 7 for
// the first item, a 1 bit marks a match): a literal takes its byte, a match
// the length minus 3 and the position, high byte first. A full buffer is
// coded as one block with codes built for exactly that block.

// Number of significant bits of a position (0 for 0).
static inline unsigned pos_bits(unsigned p) { return static_cast<unsigned>(std::bit_width(p)); }

unsigned char *alloc_buf(encode_stream &s, uint16_t size) {
  s.bufsiz = size;
  while ((s.buf = static_cast<unsigned char *>(s.allocate(s.bufsiz))) == nullptr) {
    s.bufsiz = static_cast<uint16_t>((s.bufsiz / 10) * 9);
    if (s.bufsiz < 4 * 1024) break;
  }
  return s.buf;
}

static void clear_block_freqs(encode_stream &s) {
  for (int i = 0; i < CHAR_CODE_COUNT; i++) s.c_freq[i] = 0;
  for (unsigned i = 0; i < s.np; i++) s.p_freq[i] = 0;
}

void encode_start_st1(encode_stream &s) {
  clear_block_freqs(s);
  s.output_pos = s.output_mask = 0;
  init_putbits(s);
  s.buf[0] = 0;
}

// Length of c_len without its trailing zero entries.
static int c_len_count(const huffman_state &h) {
  int nn = CHAR_CODE_COUNT;
  while (nn > 0 && h.c_len[nn - 1] == 0) nn--;
  return nn;
}

// Walks the first nn entries of c_len as length-transmitting symbols: a
// length k is symbol k + 2; a run of r zero lengths is r times symbol 0 for
// r <= 2, symbol 1 with r - 3 in 4 bits for 3..18, symbol 0 and then symbol 1
// with 15 for 19, symbol 2 with r - 20 in 9 bits from 20 up. emit (t, nbits,
// extra) receives each symbol with its extra bits (nbits 0 for none).
template <typename Emit>
static void scan_c_len(const huffman_state &h, int nn, Emit emit) {
  int i = 0;
  while (i < nn) {
    int k = h.c_len[i++];
    if (k != 0) {
      emit(k + 2, 0, 0);
      continue;
    }
    int run = 1;
    while (i < nn && h.c_len[i] == 0) {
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

static void count_t_freq(encode_stream &s) {
  for (int i = 0; i < LEN_CODE_COUNT; i++) s.t_freq[i] = 0;
  scan_c_len(s.huf, c_len_count(s.huf), [&s](int t, int, int) { s.t_freq[t]++; });
}

// Sends the lengths in pt_len: the count in nbit bits, then each length in
// 3 bits (7 and up as a unary tail); after entry i_special - 1 a 2-bit count
// of the zero entries that follow, up to entry 5.
static void write_pt_len(encode_stream &s, int nn, int nbit, int i_special) {
  const uint8_t *pt_len = s.huf.pt_len;
  while (nn > 0 && pt_len[nn - 1] == 0) nn--;
  putbits(s, static_cast<unsigned char>(nbit), static_cast<uint16_t>(nn));
  int i = 0;
  while (i < nn) {
    int k = pt_len[i++];
    if (k <= 6)
      putbits(s, 3, static_cast<uint16_t>(k));
    else
      putbits(s, static_cast<unsigned char>(k - 3), 0xFFFE);
    if (i == i_special) {
      while (i < 6 && pt_len[i] == 0) i++;
      putbits(s, 2, static_cast<uint16_t>(i - 3));
    }
  }
}

// Sends the lengths in c_len with the length-transmitting code in pt_len/pt_code.
static void write_c_len(encode_stream &s) {
  int nn = c_len_count(s.huf);
  putbits(s, 9, static_cast<uint16_t>(nn));
  scan_c_len(s.huf, nn, [&s](int t, int nbits, int extra) {
    putcode(s, s.huf.pt_len[t], s.huf.pt_code[t]);
    if (nbits) putbits(s, static_cast<unsigned char>(nbits), static_cast<uint16_t>(extra));
  });
}

static inline void encode_c(encode_stream &s, unsigned c) { putcode(s, s.huf.c_len[c], s.huf.c_code[c]); }

static inline void encode_p(encode_stream &s, unsigned p) {
  unsigned b = pos_bits(p);
  putcode(s, s.huf.pt_len[b], s.huf.pt_code[b]);
  // putbits, inline: this runs for every match.
  if (b > 1) putcode(s, static_cast<unsigned char>(b - 1), static_cast<uint16_t>(p << (17 - b)));
}

// Codes the buffered items as one block, with the position code of np
// symbols and a count field of pbit bits taken from the stream.
void send_block(encode_stream &s) {
  huffman_state &h = s.huf;
  const int np = static_cast<int>(s.np);
  const int pbit = static_cast<int>(s.pbit);
  int root = make_tree(h, CHAR_CODE_COUNT, s.c_freq, h.c_len, h.c_code);
  unsigned size = s.c_freq[root];
  putbits(s, 16, static_cast<uint16_t>(size));
  if (root >= CHAR_CODE_COUNT) {
    count_t_freq(s);
    root = make_tree(h, LEN_CODE_COUNT, s.t_freq, h.pt_len, h.pt_code);
    if (root >= LEN_CODE_COUNT) {
      write_pt_len(s, LEN_CODE_COUNT, 5, 3);
    } else {
      putbits(s, 5, 0);
      putbits(s, 5, static_cast<uint16_t>(root));
    }
    write_c_len(s);
  } else {
    putbits(s, 5, 0);
    putbits(s, 5, 0);
    putbits(s, 9, 0);
    putbits(s, 9, static_cast<uint16_t>(root));
  }
  root = make_tree(h, np, s.p_freq, h.pt_len, h.pt_code);
  if (root >= np) {
    write_pt_len(s, np, pbit, -1);
  } else {
    putbits(s, static_cast<unsigned char>(pbit), 0);
    putbits(s, static_cast<unsigned char>(pbit), static_cast<uint16_t>(root));
  }

  const unsigned char *buf = s.buf;
  unsigned pos = 0;
  unsigned flags = 0;
  for (unsigned i = 0; i < size; i++) {
    if (i % 8 == 0)
      flags = buf[pos++];
    else
      flags = (flags << 1) & 0xFF;
    if (flags & 0x80) {
      encode_c(s, buf[pos++] + 256u);
      unsigned p = static_cast<unsigned>(buf[pos] << 8) | buf[pos + 1];
      pos += 2;
      encode_p(s, p);
    } else {
      encode_c(s, buf[pos++]);
    }
    if (s.unpackable) return;
  }
  clear_block_freqs(s);
}

void output_st1(encode_stream &s, uint16_t c, uint16_t p) {
  if (st1_block_full(s)) {
    send_block(s);
    if (s.unpackable) return;
    s.output_pos = 0;
  }
  st1_add_item(s, c, p);
}

void end_block_st1(encode_stream &s) {
  if (s.output_pos == 0) return;
  send_block(s);
  s.output_pos = s.output_mask = 0;
}

void encode_end_st1(encode_stream &s) {
  if (!s.unpackable) {
    send_block(s);
    putbits(s, 7, 0);
  }
}

// ======================================================================
// Decoding
// ======================================================================

// Finishes a lookup that the table left at an overflow node: walks the bits
// after the first `tablebits` of bitbuf, starting at `mask`. A walk that runs
// out of bits (possible only in corrupt data) yields symbol 0.
static inline uint16_t walk_tree(const huffman_state &h, uint16_t bitbuf, uint16_t j, unsigned nchar,
                                 unsigned mask) {
  while (j >= nchar) {
    if (mask == 0) return 0;
    j = (bitbuf & mask) ? h.right[j] : h.left[j];
    mask >>= 1;
  }
  return j;
}

// One symbol of a code with lookup table `table` (index width `tablebits`),
// alphabet size `nchar` and lengths `len`.
static inline uint16_t decode_symbol(decode_stream &s, const uint16_t *table, unsigned tablebits, unsigned nchar,
                                     const uint8_t *len) {
  uint16_t j = table[s.bitbuf >> (16 - tablebits)];
  if (j >= nchar) j = walk_tree(s.huf, s.bitbuf, j, nchar, 1u << (15 - tablebits));
  fillbuf(s, len[j]);
  return j;
}

// Fills all of pt_table with one symbol; a value beyond the alphabet (corrupt
// data) is taken as symbol 0.
static void single_pt_code(huffman_state &h, int nn, unsigned v) {
  if (v >= static_cast<unsigned>(nn)) v = 0;
  for (int i = 0; i < nn; i++) h.pt_len[i] = 0;
  for (uint16_t &e : h.pt_table) e = static_cast<uint16_t>(v);
}

static void read_pt_len(decode_stream &s, int nn, int nbit, int i_special) {
  huffman_state &h = s.huf;
  int n = getbits(s, static_cast<unsigned char>(nbit));
  if (n == 0) {
    single_pt_code(h, nn, getbits(s, static_cast<unsigned char>(nbit)));
    return;
  }
  // Entries past the alphabet (corrupt counts) are read but not stored.
  int i = 0;
  while (i < n) {
    int c = s.bitbuf >> 13;
    if (c == 7) {
      for (unsigned mask = 1u << 12; s.bitbuf & mask; mask >>= 1) c++;
    }
    fillbuf(s, static_cast<unsigned char>(c < 7 ? 3 : c - 3));
    if (i < nn) h.pt_len[i] = static_cast<uint8_t>(c);
    i++;
    if (i == i_special) {
      for (int z = getbits(s, 2); z > 0; z--) {
        if (i < nn) h.pt_len[i] = 0;
        i++;
      }
    }
  }
  for (; i < nn; i++) h.pt_len[i] = 0;
  make_table(h, static_cast<int16_t>(nn), h.pt_len, PT_TABLE_BITS, h.pt_table);
}

static void read_c_len(decode_stream &s) {
  huffman_state &h = s.huf;
  int n = getbits(s, 9);
  if (n == 0) {
    unsigned v = getbits(s, 9);
    if (v >= CHAR_CODE_COUNT) v = 0;
    for (uint8_t &e : h.c_len) e = 0;
    for (uint16_t &e : h.c_table) e = static_cast<uint16_t>(v);
    return;
  }
  // Lengths and zero runs past the last symbol (corrupt data) are dropped.
  int i = 0;
  while (i < n) {
    const uint16_t t = decode_symbol(s, h.pt_table, PT_TABLE_BITS, LEN_CODE_COUNT, h.pt_len);
    if (t <= 2) {
      int zeros = t == 0 ? 1 : t == 1 ? getbits(s, 4) + 3 : getbits(s, 9) + 20;
      for (; zeros > 0; zeros--, i++)
        if (i < CHAR_CODE_COUNT) h.c_len[i] = 0;
    } else {
      if (i < CHAR_CODE_COUNT) h.c_len[i] = static_cast<uint8_t>(t - 2);
      i++;
    }
  }
  for (; i < CHAR_CODE_COUNT; i++) h.c_len[i] = 0;
  make_table(h, CHAR_CODE_COUNT, h.c_len, CHAR_TABLE_BITS, h.c_table);
}

void decode_start_st1(decode_stream &s) {
  init_getbits(s);
  s.blocksize = 0;
}

// Reads a block header: the block size, the three codes, and their tables.
static void read_block_header(decode_stream &s) {
  s.blocksize = getbits(s, 16);
  read_pt_len(s, LEN_CODE_COUNT, 5, 3);
  read_c_len(s);
  read_pt_len(s, s.method->np, s.method->pbit, -1);
}

uint16_t decode_c_st1(decode_stream &s) {
  if (s.blocksize == 0) read_block_header(s);
  s.blocksize--;
  return decode_symbol(s, s.huf.c_table, CHAR_TABLE_BITS, CHAR_CODE_COUNT, s.huf.c_len);
}

uint16_t decode_p_st1(decode_stream &s) {
  uint16_t j = decode_symbol(s, s.huf.pt_table, PT_TABLE_BITS, static_cast<unsigned>(s.method->np), s.huf.pt_len);
  if (j != 0) j = static_cast<uint16_t>((1u << (j - 1)) + getbits(s, static_cast<unsigned char>(j - 1)));
  return j;
}

// ---- the fast tables ----
//
// The fast decoding loop (slide.cpp) looks a code up in one step: an entry
// holds the symbol in its low 16 bits and the code length above them. A
// character/length code longer than the 12 bits of c_table continues in a
// 16-entry second level indexed by its next 4 bits (FAST_SUBTABLE set, the
// low bits the second level's start); a position code longer than 8 bits
// is walked through the overflow tree. The entries are derived from the
// tables make_table built, so that both loops read every stream, damaged
// ones too, the same way.

static inline uint32_t fast_entry(unsigned sym, unsigned len) { return sym | len << 16; }

static void build_fast_tables(decode_stream &s) {
  huffman_state &h = s.huf;
  unsigned subtables = 0;
  for (unsigned i = 0; i < (1u << CHAR_TABLE_BITS); i++) {
    const unsigned j = h.c_table[i];
    if (j < CHAR_CODE_COUNT) {
      s.c_fast[i] = fast_entry(j, h.c_len[j]);
      continue;
    }
    const unsigned base = (1u << CHAR_TABLE_BITS) + 16 * subtables++;
    s.c_fast[i] = FAST_SUBTABLE | base;
    for (unsigned k = 0; k < 16; k++) {
      const uint16_t bits = static_cast<uint16_t>(i << 4 | k);
      const uint16_t sym = walk_tree(h, bits, static_cast<uint16_t>(j), CHAR_CODE_COUNT, 1u << 3);
      s.c_fast[base + k] = fast_entry(sym, h.c_len[sym]);
    }
  }
  const unsigned np = static_cast<unsigned>(s.method->np);
  for (unsigned i = 0; i < (1u << PT_TABLE_BITS); i++) {
    const unsigned j = h.pt_table[i];
    s.p_fast[i] = j < np ? fast_entry(j, h.pt_len[j]) : FAST_SUBTABLE | j;
  }
}

void read_block_header_st1(decode_stream &s) {
  read_block_header(s);
  build_fast_tables(s);
}

uint16_t walk_position_code(decode_stream &s, unsigned node) {
  const uint16_t j = walk_tree(s.huf, s.bitbuf, static_cast<uint16_t>(node), static_cast<unsigned>(s.method->np),
                               1u << (15 - PT_TABLE_BITS));
  return j;
}
