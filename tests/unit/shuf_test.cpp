// Fixed position codes and the -lh3- block decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common.h"
#include "shuf.h"
#include "slidehuf.h"
#include "support/bitwriter.h"
#include "support/codec_streams.h"
#include "support/oldcheck.h"
#include "support/oldenc.h"
#include "support/sample_data.h"

namespace {

using oldenc::Item;
using namespace oldenc;

void expect_decodes(const Bytes &packed, const Bytes &expected, const std::string &what) {
  EXPECT_TRUE(decodes_to(LZHUFF3_METHOD_NUM, packed, expected)) << what;
}

Bytes decode_lh3(const Bytes &packed, size_t size) { return decoded(LZHUFF3_METHOD_NUM, packed, size); }

TEST(ReadyMade, FixedRows) {
  struct Case {
    int row;
    uint32_t np;
    std::vector<std::pair<int, int>> runs;  // (length, number of codes)
  } const cases[] = {
      {0, 64, {{3, 1}, {4, 3}, {5, 8}, {6, 12}, {7, 24}, {8, 16}}},
      {1, 128, {{2, 1}, {4, 2}, {5, 3}, {6, 7}, {7, 18}, {8, 47}, {9, 50}}},
  };
  for (const Case &c : cases) {
    huffman_state h{};
    h.np = c.np;
    ready_made(h, c.row);
    std::vector<uint8_t> want;
    for (auto [len, n] : c.runs) want.insert(want.end(), static_cast<size_t>(n), static_cast<uint8_t>(len));
    ASSERT_EQ(want.size(), c.np);
    EXPECT_EQ(std::vector<uint8_t>(h.pt_len, h.pt_len + c.np), want) << "row " << c.row;
    EXPECT_EQ(std::vector<uint16_t>(h.pt_code, h.pt_code + c.np), canonical_codes(want)) << "row " << c.row;
  }
}

// Skewed symbol counts give codes longer than the 12-bit (characters) and
// 8-bit (positions) lookup tables.
std::vector<Item> skewed_items(size_t n, uint32_t seed) {
  std::vector<Item> v;
  uint32_t x = seed;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    const unsigned r = x % 1000;
    if (r < 600) {
      // Literal counts fall off geometrically with the byte value.
      unsigned c = 0;
      while (c < 255 && ((x >> (c % 24)) & 1)) c++;
      v.push_back(lit(static_cast<uint8_t>(c ^ (x >> 28))));
    } else {
      const uint16_t len = static_cast<uint16_t>(r < 900 ? 3 + (x >> 8) % 4 : 3 + (x >> 8) % 285);
      unsigned up = 0;
      while (up < 127 && ((x >> (up % 20)) & 1)) up++;
      v.push_back(match(len, static_cast<uint16_t>((up << 6) + ((x >> 20) & 63) + 1)));
    }
  }
  return v;
}

TEST(Lh3, BlocksOfEveryKind) {
  std::vector<Lh3Block> blocks;
  Lh3Block b;
  b.items = skewed_items(5000, 1);
  blocks.push_back(b);  // transmitted codes, long ones among them
  b.items = skewed_items(3000, 2);
  b.pos = Lh3Block::FIXED;
  blocks.push_back(b);
  b.items = {match(3, 300), match(287, 290), match(40, 257)};  // all upper part 4
  b.pos = Lh3Block::SINGLE;
  blocks.push_back(b);
  b.items = Lh3Block{}.items;
  for (int i = 0; i < 50; i++) b.items.push_back(match(287, static_cast<uint16_t>(1 + i * 150)));
  b.single_char = true;  // every code is symbol 285 with e = 255
  b.pos = Lh3Block::TRANSMITTED;
  blocks.push_back(b);
  b.items = parse(sample_text(20000, 4), 3, 287, 8192);
  b.single_char = false;
  blocks.push_back(b);

  std::vector<Item> all;
  for (const auto &blk : blocks) all.insert(all.end(), blk.items.begin(), blk.items.end());
  expect_decodes(encode_lh3(blocks), expand(all, 13), "five blocks");
}

TEST(Lh3, SingleSymbolCodes) {
  // A block whose character code is the single symbol 'q': 16 bits of size,
  // 3 x 5 bits of marker and 9 bits of value, the position flag, and then
  // no bits at all for its 1000 codes.
  BitWriter w;
  w.put(16, 1000);
  for (int i = 0; i < 3; i++) w.put(5, 0x10);
  w.put(9, 'q');
  w.put(1, 0);
  EXPECT_EQ(decode_lh3(w.finish(), 1000), Bytes(1000, 'q'));

  // Single position code 2: every position is (2 << 6) + 6 raw bits.
  Lh3Block b;
  b.items = {lit('a'), lit('b'), match(5, 129), match(3, 192), lit('c'), match(10, 150)};
  b.pos = Lh3Block::SINGLE;
  expect_decodes(encode_lh3({b}), expand(b.items, 13), "single position code");

  // A single-symbol value above 285 lies outside the alphabet: the block
  // decodes as zero bytes and the member ends.
  BitWriter bad;
  bad.put(16, 30);
  for (int i = 0; i < 3; i++) bad.put(5, 0x10);
  bad.put(9, 300);
  bad.put(1, 0);
  EXPECT_EQ(decode_lh3(bad.finish(), 30), Bytes(30, 0));
}

TEST(Lh3, FixedPositionCode) {
  // Flag 0: positions use the fixed lengths, upper part 0 in 2 bits.
  BitWriter w;
  w.put(16, 2);
  for (int s = 0; s < 286; s++) w.put(s == 'z' || s == 256 ? 5 : 1, s == 'z' || s == 256 ? 0x10 : 0);
  w.put(1, 0);
  w.put(1, 0);  // 'z'
  w.put(1, 1);  // symbol 256: length 3
  w.put(2, 0);  // upper part 0
  w.put(6, 0);  // distance 1
  EXPECT_EQ(decode_lh3(w.finish(), 4), Bytes(4, 'z'));
}

TEST(Lh3, DamagedMemberLeavesNoStateBehind) {
  // A member that ends inside a block must not make the next one skip its
  // block header.
  Lh3Block b;
  b.items = parse(sample_text(3000, 8), 3, 287, 8192);
  const Bytes good = encode_lh3({b});
  const Bytes data = expand(b.items, 13);
  decode_lh3(good, 100);
  expect_decodes(good, data, "after a member cut short");

  for (uint64_t seed = 1; seed <= 30; seed++) {
    const Bytes junk = sample_noise(static_cast<size_t>(20 + seed * 41), seed);
    EXPECT_TRUE(ends_soundly(decode_member(LZHUFF3_METHOD_NUM, junk, 3000), 3000)) << "seed " << seed;
  }
  expect_decodes(good, data, "after damaged members");
}

}  // namespace
