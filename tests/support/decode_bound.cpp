// Bounds of the output per method. C is the number of bits of packed data,
// 8 * packed: an item that needs bits past the end is not produced.
#include "support/decode_bound.h"

#include <algorithm>
#include <cstdint>

namespace decode_bound {

namespace {

constexpr uint64_t MiB16 = 65536ull * 256;  // most items of a block times the longest match

// -lh4- to -lh7-. A block holds at most 65536 items (a size field of 0 means
// 65536), each at most 256 bytes, and its items may cost no bits at all (a
// single-symbol character code and position code). Its header costs at least
// the 16-bit size and the three count fields: 16 + 5 + 9 + pbit bits (34 for
// -lh4-/-lh5-, 35 for -lh6-/-lh7-). So C bits hold at most C / 34 blocks.
uint64_t block_coder(uint64_t c, uint64_t header_bits) { return (c / header_bits + 1) * MiB16; }

}  // namespace

uint64_t output_bound(const std::string &id, uint64_t packed) {
  const uint64_t c = 8 * packed;
  // Stored: a copy gives out what it reads, and reads no further than the data.
  if (id == "-lh0-" || id == "-pm0-" || id == "-lz4-") return packed;
  if (id == "-lh4-" || id == "-lh5-") return block_coder(c, 34);
  if (id == "-lh6-" || id == "-lh7-") return block_coder(c, 35);
  // -lh1-: every character/length code costs at least one bit (the adaptive
  // tree has 314 leaves); a match is at most 60 bytes and its position costs
  // at least 3 + 6 bits (the shortest fixed code and the low bits): at most
  // 60 bytes per 10 bits, 6 bytes per bit.
  if (id == "-lh1-") return 6 * c + 60;
  // -lh2-: a code costs at least one bit (286 leaves); the longest match, 287
  // bytes, takes the escape code, its 8 extra bits and at least the 6 low
  // bits of its position (the position tree may be a single leaf): 287 bytes
  // per 15 bits at most, more than any other item gives per bit.
  if (id == "-lh2-") return 287 * c / 15 + 287;
  // -lh3-: blocks of at most 65536 items, with a header of at least 16 + 24 + 1
  // bits (size, the shortest character code list, the position-code flag). An
  // item that costs no bits is a literal of a single-symbol character code: at
  // most 65536 bytes per block. Any match costs its 6 low position bits, the
  // longest (287 bytes) also the 8 escape bits: at most 287 bytes per 14 bits.
  // One block more: 65536 items of 287 bytes.
  if (id == "-lh3-") return (c / 41) * 65536 + 287 * c / 14 + 65536ull * 287;
  // -lzs-: a literal costs 1 + 8 bits, a match (at most 17 bytes) 1 + 11 + 4.
  if (id == "-lzs-") return 17 * c / 16 + 17;
  // -lz5-: a literal costs a flag bit and a byte, a match (at most 18 bytes) a
  // flag bit and two bytes.
  if (id == "-lz5-") return 18 * c / 17 + 18;
  // -pm2-: a match of 256 bytes may cost no bits (a single-symbol tree1
  // giving symbol 28), but the trees are due again at the output counts 0,
  // 1024, 2048, 4096 and every 4096 bytes after, and each time at least one
  // bit is read. C bits therefore reach no count beyond 4096 * C; the item
  // that crosses the last one adds at most 256 bytes, and one interval more.
  if (id == "-pm2-") return 4096 * (c + 1) + 256;
  return UINT64_MAX;
}

std::string violation(const std::string &id, uint64_t packed, uint64_t original, uint64_t produced,
                      uint64_t read) {
  const uint64_t bound = std::min(original, output_bound(id, packed));
  std::string what;
  if (produced > bound) what = std::to_string(produced) + " bytes produced, at most " + std::to_string(bound);
  if (read > packed) what = std::to_string(read) + " bytes read, at most " + std::to_string(packed);
  if (what.empty()) return what;
  return id + " member of " + std::to_string(original) + " bytes from " + std::to_string(packed) +
         " packed: " + what;
}

}  // namespace decode_bound
