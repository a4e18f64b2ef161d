// Test-side writer of the -lh4- to -lh7- block format, on top of BitWriter,
// for hand-assembled packed streams. It follows the block layout field by
// field and shares no code with the product's encoder. The position code has
// np symbols and a count field of pbit bits: 14 and 4 for -lh4-/-lh5-, 16
// and 5 for -lh6-, 17 and 5 for -lh7-.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/bitwriter.h"

namespace st1 {

// One coded item: c < 256 is a literal; c >= 256 a match of length c - 253
// whose distance less one is p.
struct Item {
  uint16_t c;
  uint16_t p;
};

inline Item lit(uint8_t b) { return Item{b, 0}; }
inline Item match(unsigned length, unsigned distance) {
  return Item{static_cast<uint16_t>(length + 253), static_cast<uint16_t>(distance - 1)};
}

// A code given either as one symbol (the single-symbol form) or as a list of
// lengths (sent with the count lens.size(); the list may end in zeros).
// An empty code with single == false is derived from the symbols used.
struct Code {
  bool single = false;
  unsigned value = 0;
  std::vector<uint8_t> lens;
  static Code one(unsigned v) { return Code{true, v, {}}; }
  static Code lengths(std::vector<uint8_t> l) { return Code{false, 0, std::move(l)}; }
};

struct Block {
  Block() = default;
  explicit Block(std::vector<Item> its) : items(std::move(its)) {}
  std::vector<Item> items;
  long size_field = -1;  // the 16-bit block-size field; -1: items.size()
  Code t;                // length-transmitting code (19 symbols)
  Code c;                // character/length code (510 symbols)
  Code p;                // position code (np symbols)
};

// Left-aligned canonical codes for the given lengths (0 = absent).
std::vector<uint16_t> canonical_codes(const std::vector<uint8_t> &lens);

// Lengths of a complete code over `used` (sorted, at least two symbols) in an
// alphabet of n symbols: the shortest lengths that fill the code space.
std::vector<uint8_t> complete_lengths(const std::vector<unsigned> &used, unsigned n);

// Lengths 1, 2, ..., k-1, k-1 for the k symbols of `used` in order: a complete
// code with one code of every length, to reach the overflow trees.
std::vector<uint8_t> skewed_lengths(const std::vector<unsigned> &used, unsigned n);

// A length entry of a length list: 3 bits, or 111, L - 7 one-bits and a zero.
void put_len_entry(BitWriter &bw, unsigned len);

// A length list (fields 2 and 4): count, entries, and after entry
// i_special - 1 the zero-run field z covering the zeros that follow (up to 3).
void put_pt_list(BitWriter &bw, const Code &code, unsigned nbit, int i_special);

// Position symbol of a distance less one: its number of significant bits.
unsigned pos_symbol(unsigned p);

// Appends one block. Codes left empty are derived from the items.
void put_block(BitWriter &bw, Block b, unsigned np = 14, unsigned pbit = 4);

// The packed bytes of the blocks, padded with zero bits.
std::vector<uint8_t> stream(const std::vector<Block> &blocks, unsigned np = 14, unsigned pbit = 4);

// The bytes the items stand for, decoded the plain way: a distance reaching
// before the first byte gives a blank, and distances wrap at dicsiz.
std::string expand(const std::vector<Block> &blocks, unsigned dicsiz, size_t original);

}  // namespace st1
