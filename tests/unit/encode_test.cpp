// The dictionary encoder's item stream and the -lh5- block format.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common.h"
#include "crcio.h"
#include "slidehuf.h"
#include "support/bitwriter.h"
#include "support/encode_io.h"
#include "support/lh5_reference.h"

namespace {

std::vector<Item> items_of(const Bytes &data, int method = LZHUFF5_METHOD_NUM) {
  RecordItems rec;
  if (method == LZHUFF1_METHOD_NUM) {
    // -lh1- uses the other row; record through it the same way.
    encode_option saved = encode_define[0];
    encode_define[0] = encode_define[1];
    pack(data, method);
    encode_define[0] = saved;
  } else {
    pack(data, method);
  }
  return RecordItems::items;
}

std::vector<Item> literals(const std::string &s) {
  std::vector<Item> v;
  for (unsigned char ch : s) v.push_back({ch, 0});
  return v;
}

Item match(unsigned length, unsigned distance) {
  return {static_cast<uint16_t>(length + 253), static_cast<uint16_t>(distance - 1)};
}

std::vector<Item> cat(std::vector<Item> a, const std::vector<Item> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(EncodeItems, KnownSequences) {
  struct Case {
    const char *name;
    Bytes data;
    std::vector<Item> want;
  };
  const Case cases[] = {
      {"one byte", to_bytes("x"), literals("x")},
      {"abab", to_bytes("abab"), literals("abab")},
      {"abcabcabcabc", to_bytes("abcabcabcabc"), cat(literals("abc"), {match(9, 3)})},
      {"300 equal bytes", Bytes(300, 'z'), cat(literals("z"), {match(256, 1), match(43, 1)})},
      {"late choice", to_bytes("abcdXbcdefYabcdef"),
       cat(cat(cat(literals("abcdX"), {match(3, 4)}), literals("efYa")), {match(5, 7)})},
  };
  for (const Case &c : cases) {
    std::vector<Item> got = items_of(c.data);
    EXPECT_EQ(got, c.want) << c.name << ": got " << describe(got) << "\nwant " << describe(c.want);
  }
}

// ---- block format, bit for bit ----

// Bits written as a string of '0'/'1' (blanks ignored) and then 7 zero bits
// to complete the last byte, as the coder ends a member.
Bytes bits(const std::string &s) {
  BitWriter w;
  for (char ch : s)
    if (ch == '0' || ch == '1') w.put(1, ch == '1');
  w.put(7, 0);
  Bytes b = w.finish();
  if (w.nbits != 0) b.pop_back();  // a partial byte is never written
  return b;
}

std::string bin(unsigned width, unsigned v) {
  std::string s;
  for (unsigned i = width; i-- > 0;) s += ((v >> i) & 1) ? '1' : '0';
  return s + ' ';
}

TEST(BlockFormat, ExactBits) {
  struct Case {
    const char *name;
    std::vector<Item> items;
    std::string want;
  };
  std::vector<Item> one_byte(5, Item{'A', 0});
  std::vector<Item> sixteen;
  for (uint16_t c = 'A'; c <= 'P'; c++) sixteen.push_back({c, 0});
  const Case cases[] = {
      // Every item the same byte: single-symbol forms, no bits per item.
      {"one repeated byte", one_byte, bin(16, 5) + bin(5, 0) + bin(5, 0) + bin(9, 0) + bin(9, 'A') + bin(4, 0) + bin(4, 0)},
      // No matches: the position code is the single symbol 0. c_len holds 97
      // zeros (symbol 2, 77), then lengths 1, 1 (symbol 3 twice).
      {"no matches", literals("aab"),
       bin(16, 3) + bin(5, 4) + "000 000 001 00 001 " + bin(9, 99) + "0" + bin(9, 77) + "1 1 " + bin(4, 0) + bin(4, 0) +
           "0 0 1"},
      // 19 zeros between 'a' and 'u': symbol 0, then symbol 1 with 15. The
      // length code gets lengths 3, 3, 2, 1 for symbols 0..3.
      {"19 zero lengths", literals("au"),
       bin(16, 2) + bin(5, 4) + "011 011 010 00 001 " + bin(9, 118) + "10" + bin(9, 77) + "0 " + "110 111 1111 " + "0 " +
           bin(4, 0) + bin(4, 0) + "0 1"},
      // Length-transmitting entries 3..5 zero: z is 3 and entry 6 follows.
      {"zero-run field 3", sixteen,
       bin(16, 16) + bin(5, 7) + "000 000 001 11 001 " + bin(9, 81) + "0" + bin(9, 45) + std::string(16, '1') + " " +
           bin(4, 0) + bin(4, 0) +
           "0000 0001 0010 0011 0100 0101 0110 0111 1000 1001 1010 1011 1100 1101 1110 1111"},
      // Positions 0, 1 and 8191: symbols 0 (no extra bits), 1 (none) and 13
      // (12 extra bits, all 1). Position lengths: 2, 1, 0 x 11, 2.
      {"positions", {{'a', 0}, {256, 0}, {256, 1}, {256, 8191}},
       bin(16, 4) + bin(5, 4) + "000 000 001 00 001 " + bin(9, 257) + "0" + bin(9, 77) + "1 " + "0" + bin(9, 138) + "1 " +
           bin(4, 14) + "010 001 " + std::string(33, '0') + " 010 " + "0 " + "1 10 " + "1 0 " + "1 11 111111111111"},
  };
  for (const Case &c : cases) EXPECT_EQ(code_items(c.items), bits(c.want)) << c.name;
}

TEST(BlockFormat, BlocksHoldWholeGroups) {
  // A block is sent when a new group starts with fewer than 25 bytes free in
  // the 16384-byte buffer: after 1818 groups of 9 bytes (literals) or 655
  // groups of 25 bytes (matches).
  struct Case {
    const char *name;
    Item item;
    unsigned count;
    unsigned first_block;
  };
  const Case cases[] = {{"literals", {'q', 0}, 20000, 1818 * 8}, {"matches", {300, 77}, 8000, 655 * 8}};
  for (const Case &c : cases) {
    std::vector<Item> items(c.count, c.item);
    items[1] = {'r', 0};  // two symbols, so the codes are not empty
    Bytes packed = code_items(items);
    std::string err;
    uint32_t produced = 0;
    for (const Item &it : items) produced += it.c < 256 ? 1 : it.c - 253u;
    auto blocks = reference_blocks(packed, produced, &err);
    EXPECT_EQ(err, "") << c.name;
    ASSERT_EQ(blocks.size(), 2u) << c.name;
    EXPECT_EQ(blocks[0].size, c.first_block) << c.name;
    EXPECT_EQ(blocks[1].size, c.count - c.first_block) << c.name;
  }
}

TEST(BlockFormat, StopsAtThePackedLimit) {
  std::vector<Item> items;
  for (unsigned i = 0; i < 5000; i++) items.push_back({static_cast<uint16_t>((i * 7919u) & 0xFF), 0});
  Bytes full = code_items(items);
  Bytes cut = code_items(items, 1000);
  EXPECT_EQ(unpackable, 1);
  ASSERT_EQ(cut.size(), 1000u);
  EXPECT_TRUE(std::equal(cut.begin(), cut.end(), full.begin()));
}

}  // namespace
