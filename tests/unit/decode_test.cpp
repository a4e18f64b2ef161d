// The sliding-dictionary decoder with the -lh4-/-lh5- block decoder, driven
// through decode_lzhuf on hand-assembled packed streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common.h"
#include "slidehuf.h"
#include "support/codec_streams.h"
#include "support/st1_writer.h"

namespace {

using st1::Block;
using st1::Code;
using st1::Item;
using st1::lit;
using st1::match;

std::vector<Item> literals(const std::string &s) {
  std::vector<Item> v;
  for (unsigned char ch : s) v.push_back(lit(ch));
  return v;
}

// Deterministic bytes that contain no long repeats.
std::string noise(size_t n, uint32_t seed) {
  std::string s;
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    s.push_back(static_cast<char>(seed >> 23));
  }
  return s;
}

template <typename... Parts>
std::vector<Item> items(Parts... parts) {
  std::vector<Item> v;
  (v.insert(v.end(), parts.begin(), parts.end()), ...);
  return v;
}

struct Case {
  const char *name;
  int method;
  std::vector<Block> blocks;
  long original;
  std::string want;  // empty: the plain expansion of the items
};

unsigned dicsiz_of(int method) { return method == LZHUFF4_METHOD_NUM ? 4096 : 8192; }

std::vector<Case> cases() {
  std::vector<Case> v;

  v.push_back({"single-symbol character code", 5, {Block{literals("AAAAAAAAAA")}}, 10, "AAAAAAAAAA"});

  v.push_back({"single-symbol position code 1 costs no bits",
               5,
               {Block{items(literals("ab"), std::vector<Item>{match(3, 2), match(4, 2)})}},
               9,
               "ababababa"});
  v.push_back({"single-symbol position code 3 costs its two extra bits",
               5,
               {Block{items(literals("abcdefgh"), std::vector<Item>{match(3, 5), match(3, 8)})}},
               14,
               "abcdefghdefdef"});

  // Entries 3, 4 and 5 of the length-transmitting code are sent as z = 3.
  {
    std::vector<unsigned> syms{'a', 'c'};
    for (unsigned s = 'h'; s <= 'u'; s++) syms.push_back(s);
    std::vector<uint8_t> c_len(CHAR_CODE_COUNT, 0);
    for (unsigned s : syms) c_len[s] = 4;  // 16 codes of 4 bits: length symbol 6
    Block b{literals("achijklmnopqrstuuach")};
    b.c = Code::lengths(c_len);
    b.t = Code::lengths({2, 2, 2, 0, 0, 0, 2});  // symbols 0, 1, 2 and 6
    v.push_back({"zero-run field z = 3", 5, {b}, 20, "achijklmnopqrstuuach"});
  }

  // Counts 1 and 2 stop before the third entry, so no zero-run field is read.
  {
    Block one{literals("qqqqq")};
    one.t = Code::lengths({0});
    Block two{literals("rrr")};
    two.t = Code::lengths({1, 1});
    v.push_back({"length-transmitting counts 1 and 2", 5, {one, two}, 8, "qqqqqrrr"});
  }

  {
    Block big{std::vector<Item>(65536, lit('x'))};
    big.size_field = 0;
    v.push_back({"block-size field 0 holds 65536 codes",
                 5,
                 {big, Block{literals("yz")}},
                 65538,
                 std::string(65536, 'x') + "yz"});
  }

  {
    const std::string h = noise(8192, 7);
    v.push_back({"position symbols 1 and 13, up to the farthest position",
                 5,
                 {Block{literals(h.substr(0, 5000))},
                  Block{items(literals(h.substr(5000)),
                              std::vector<Item>{match(5, 2), match(7, 4097), match(4, 5000), lit('!'),
                                                match(9, 8192), match(3, 8191)})}},
                 8192 + 5 + 7 + 4 + 1 + 9 + 3,
                 ""});
  }

  {
    const std::string h = noise(5000, 11);
    v.push_back({"-lh4- positions beyond the dictionary wrap inside it",
                 4,
                 {Block{items(literals(h), std::vector<Item>{match(6, 4097 + 100), match(8, 8192), match(3, 4096)})}},
                 5000 + 6 + 8 + 3,
                 ""});
  }

  for (int method : {4, 5}) {
    const unsigned d = dicsiz_of(method);
    const std::string h = noise(d - 2, 3);
    v.push_back({method == 4 ? "-lh4- matches across the dictionary end" : "-lh5- matches across the dictionary end",
                 method,
                 {Block{items(literals(h), std::vector<Item>{match(10, 3), match(20, 15), lit('#'), match(256, d)})}},
                 static_cast<long>(d - 2 + 10 + 20 + 1 + 256),
                 ""});
  }

  v.push_back({"matches reaching before the first byte give blanks",
               5,
               {Block{items(std::vector<Item>{match(4, 6)}, literals("a"), std::vector<Item>{match(3, 5)})}},
               8,
               "    a   "});
  v.push_back({"a first match of distance 1 repeats a blank",
               5,
               {Block{items(std::vector<Item>{match(5, 1)}, literals("b"), std::vector<Item>{match(3, 1)})}},
               9,
               "     bbbb"});

  for (int method : {4, 5}) {
    const unsigned d = dicsiz_of(method);
    const std::string h = noise(d - 256 - 100, 5);
    v.push_back({method == 4 ? "-lh4- member of exactly dicsiz bytes" : "-lh5- member of exactly dicsiz bytes",
                 method,
                 {Block{items(literals(h), std::vector<Item>{match(256, 1000), match(100, 7)})}},
                 static_cast<long>(d),
                 ""});
  }

  v.push_back({"a last match past the original size is cut",
               5,
               {Block{items(literals("ab"), std::vector<Item>{match(10, 2)})}},
               5,
               "ababa"});

  // Codes of every length from 1 to 16 (character/length and length-transmitting)
  // and 1 to 13 (position) go through the overflow trees.
  {
    std::vector<unsigned> c_syms;
    for (unsigned s = 'a'; s <= 'm'; s++) c_syms.push_back(s);
    for (unsigned s = 256; s <= 259; s++) c_syms.push_back(s);
    std::vector<unsigned> p_syms;
    for (unsigned j = 0; j < 14; j++) p_syms.push_back(j);
    std::vector<Item> its;
    for (unsigned i = 0; i < 8300; i++) its.push_back(lit(static_cast<uint8_t>('a' + (i * 7 + i / 13) % 13)));
    for (unsigned i = 0; i < 400; i++) {
      const unsigned c = c_syms[(i * 5) % c_syms.size()];
      if (c < 256) {
        its.push_back(lit(static_cast<uint8_t>(c)));
      } else {
        const unsigned j = p_syms[i % 14];
        const unsigned p = j == 0 ? 0 : (1u << (j - 1)) + (i * 37) % (1u << (j - 1));
        its.push_back(Item{static_cast<uint16_t>(c), static_cast<uint16_t>(p)});
      }
    }
    Block b{its};
    b.c = Code::lengths(st1::skewed_lengths(c_syms, CHAR_CODE_COUNT));
    b.p = Code::lengths(st1::skewed_lengths(p_syms, POS_CODE_COUNT));
    // Length symbols used: 2 (the long zero runs) and 3..18 (lengths 1..16).
    std::vector<unsigned> t_syms{2};
    for (unsigned t = 3; t <= 18; t++) t_syms.push_back(t);
    b.t = Code::lengths(st1::skewed_lengths(t_syms, LEN_CODE_COUNT));
    Block again = b;  // a second block with the same codes: tables rebuilt alike
    long total = 0;
    for (const Block &x : {b, again})
      for (const Item &it : x.items) total += it.c < 256 ? 1 : it.c - 253;
    v.push_back({"codes of up to 16 bits through the overflow trees", 5, {b, again}, total, ""});
  }

  return v;
}

TEST(Decode, HandAssembledStreams) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> packed = st1::stream(c.blocks);
    const std::string want =
        c.want.empty() ? st1::expand(c.blocks, dicsiz_of(c.method), static_cast<size_t>(c.original)) : c.want;
    ASSERT_EQ(want.size(), static_cast<size_t>(c.original));
    const Decoded d = decode_member(c.method, packed, c.original);
    EXPECT_EQ(d.out.size(), want.size());
    EXPECT_TRUE(d.out == want);
    EXPECT_EQ(d.crc, crc_of(want));
  }
}

TEST(Decode, EmptyMemberWritesNothing) {
  const Decoded d = decode_member(5, {0xFF, 0xFF, 0xFF}, 0);
  EXPECT_EQ(d.out, "");
  EXPECT_EQ(d.crc, 0);
}

}  // namespace
