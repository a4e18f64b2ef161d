// Test-side encoders for the older and foreign methods (-lh1-, -lh2-, -lh3-,
// -lzs-, -lz5-, -pm2-), written from the stream formats alone. They do not
// try to compress well; they turn a list of items chosen by the test into
// the packed bits that the product's decoders must read back.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace oldenc {

using Bytes = std::vector<uint8_t>;

// One item of a dictionary stream: a literal byte (len 0) or a match of
// `len` bytes copied from `dist` bytes back (dist 1 = the byte just made).
struct Item {
  uint16_t len;
  uint16_t dist;
  uint8_t lit;
};

inline Item lit(uint8_t c) { return Item{0, 0, c}; }
inline Item match(uint16_t len, uint16_t dist) { return Item{len, dist, 0}; }
std::vector<Item> literals(const Bytes &data);

// Plays the items over a dictionary of 2^dicbit bytes that starts as
// `initial` (blanks when empty), the way the writer saw its data.
Bytes expand(const std::vector<Item> &items, int dicbit, const Bytes &initial = {});

// Greedy parse of `data` into items with lengths minlen..maxlen and
// distances 1..maxdist, matching only within the data itself.
std::vector<Item> parse(const Bytes &data, int minlen, int maxlen, int maxdist);
// The same with a distance limit that depends on the output count.
std::vector<Item> parse_with_limit(const Bytes &data, int minlen, int maxlen, int (*maxdist)(uint32_t));

// Canonical code values (left-aligned in 16 bits) for the given lengths.
std::vector<uint16_t> canonical_codes(const std::vector<uint8_t> &len);
// Huffman code lengths for the frequencies, at most maxlen bits; symbols of
// frequency 0 get length 0. Needs at least two used symbols.
std::vector<uint8_t> code_lengths(const std::vector<uint32_t> &freq, int maxlen);

// -lh1-: lengths 3..60, distances 1..4096.
Bytes encode_lh1(const std::vector<Item> &items);
// -lh2-: lengths 3..287, distances 1..8192 (a match's distance must be one
// the position tree can code at that point of the output).
Bytes encode_lh2(const std::vector<Item> &items);

// -lh3-: one block of items with its codes. Lengths 3..287, distances 1..8192.
struct Lh3Block {
  std::vector<Item> items;
  bool single_char = false;  // send the character code as the one symbol used
  enum PosCode { TRANSMITTED, FIXED, SINGLE } pos = TRANSMITTED;
};
Bytes encode_lh3(const std::vector<Lh3Block> &blocks);
// Two -lh3- blocks: `first` parsed with a transmitted position code, then
// `second` (matches up to 100 bytes) with the fixed one. Gives the packed
// bytes and the data they decode to.
std::pair<Bytes, Bytes> lh3_sent_and_fixed(const Bytes &first, const Bytes &second);

// -lzs-: lengths 2..17, distances 1..2048.
Bytes encode_lzs(const std::vector<Item> &items);
// -lz5-: lengths 3..18, distances 1..4096.
Bytes encode_lz5(const std::vector<Item> &items);
// The dictionary that -lz5- members start from, by dictionary index.
Bytes lz5_initial_dictionary();

// -pm2-: lengths 2..256, distances within what the output count allows
// (below 1024, 2048, 4096 before 1024, 2048, 4096 bytes; then 8192; length 2
// only up to 64). At the optional tree re-reads (every 4096 bytes from 8192
// on) tree1 is sent again when `resend_every` says so.
struct Pm2Options {
  bool resend_trees = true;  // at 4096 and the later optional points
};
Bytes encode_pm2(const std::vector<Item> &items, const Pm2Options &opt = {});
// Largest distance that -pm2- can code for a match starting at output count c.
int pm2_max_dist(uint32_t c);

}  // namespace oldenc
