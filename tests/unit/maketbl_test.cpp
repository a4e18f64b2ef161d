// make_table: lookup tables and overflow trees from code lengths, for valid
// and for corrupt length lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "slidehuf.h"
#include "support/st1_writer.h"

namespace {

// The tables and overflow nodes the builds below go to.
huffman_state H;

struct Alphabet {
  int nchar;
  int tablebits;
  uint16_t *table;
};

const Alphabet ALPHABETS[] = {
    {LEN_CODE_COUNT, PT_TABLE_BITS, H.pt_table}, {CHAR_CODE_COUNT, CHAR_TABLE_BITS, H.c_table},
    {POS_CODE_COUNT, PT_TABLE_BITS, H.pt_table}, {286, CHAR_TABLE_BITS, H.c_table},
    {64, PT_TABLE_BITS, H.pt_table},             {128, PT_TABLE_BITS, H.pt_table},
    {16, PT_TABLE_BITS, H.pt_table},             {17, PT_TABLE_BITS, H.pt_table},
};

// Looks a left-aligned 16-bit code word up the way the decoders do: the table
// by the top bits, then the overflow tree bit by bit. -1 when the walk does
// not end in a symbol within 16 bits.
int lookup(const Alphabet &a, uint16_t word) {
  unsigned j = a.table[word >> (16 - a.tablebits)];
  for (unsigned mask = 1u << (15 - a.tablebits); j >= static_cast<unsigned>(a.nchar); mask >>= 1) {
    if (mask == 0 || j >= TREE_NODE_COUNT) return -1;
    j = (word & mask) ? H.right[j] : H.left[j];
  }
  return static_cast<int>(j);
}

// Runs make_table and returns what it printed on standard error.
std::string build(const Alphabet &a, std::vector<uint8_t> &lens) {
  testing::internal::CaptureStderr();
  make_table(H, static_cast<int16_t>(a.nchar), lens.data(), static_cast<int16_t>(a.tablebits), a.table);
  return testing::internal::GetCapturedStderr();
}

const std::string BAD_TABLE = "Kesto: Error: Bad table (5)\n \n";

TEST(MakeTable, EveryCodeOfACompleteCodeLooksUpToItsSymbol) {
  for (const Alphabet &a : ALPHABETS) {
    std::vector<unsigned> all(static_cast<size_t>(a.nchar));
    for (int s = 0; s < a.nchar; s++) all[static_cast<size_t>(s)] = static_cast<unsigned>(s);
    std::vector<unsigned> few{1, 3, static_cast<unsigned>(a.nchar - 1)};
    std::vector<unsigned> seventeen;
    for (unsigned s = 0; s < 17 && s < static_cast<unsigned>(a.nchar); s++) seventeen.push_back(s * 3 % a.nchar);
    std::sort(seventeen.begin(), seventeen.end());
    seventeen.erase(std::unique(seventeen.begin(), seventeen.end()), seventeen.end());

    const std::vector<std::vector<uint8_t>> lists = {
        st1::complete_lengths(all, static_cast<unsigned>(a.nchar)),
        st1::complete_lengths(few, static_cast<unsigned>(a.nchar)),
        st1::skewed_lengths(seventeen, static_cast<unsigned>(a.nchar)),  // lengths up to 16
        st1::complete_lengths({0, 1}, static_cast<unsigned>(a.nchar)),
    };
    for (std::vector<uint8_t> lens : lists) {
      SCOPED_TRACE(testing::Message() << "nchar " << a.nchar);
      EXPECT_EQ(build(a, lens), "");
      const std::vector<uint16_t> codes = st1::canonical_codes(lens);
      for (int s = 0; s < a.nchar; s++) {
        const unsigned len = lens[static_cast<size_t>(s)];
        if (len == 0) continue;
        const uint16_t code = codes[static_cast<size_t>(s)];
        // Every word that begins with the code finds the symbol.
        const uint16_t tail = static_cast<uint16_t>(len < 16 ? 0xFFFFu >> len : 0);
        ASSERT_EQ(lookup(a, code), s) << "length " << len;
        ASSERT_EQ(lookup(a, static_cast<uint16_t>(code | tail)), s) << "length " << len;
      }
    }
  }
}

TEST(MakeTable, DegenerateLengthLists) {
  const Alphabet &pos = ALPHABETS[2];  // 14 symbols, 8-bit table

  std::vector<uint8_t> none(POS_CODE_COUNT, 0);
  std::fill(H.pt_table, H.pt_table + 256, 7);
  EXPECT_EQ(build(pos, none), "");
  // An empty code leaves no entry of an earlier table behind.
  EXPECT_TRUE(std::all_of(H.pt_table, H.pt_table + 256, [](uint16_t e) { return e == 0; }));

  std::vector<uint8_t> one(POS_CODE_COUNT, 0);
  one[5] = 1;
  EXPECT_EQ(build(pos, one), BAD_TABLE);
  EXPECT_TRUE(std::all_of(H.pt_table, H.pt_table + 128, [](uint16_t e) { return e == 5; }));
  EXPECT_TRUE(std::all_of(H.pt_table + 128, H.pt_table + 256, [](uint16_t e) { return e == 0; }));

  // A code whose lengths are all within the table fills every entry itself.
  std::vector<uint8_t> flat(POS_CODE_COUNT, 0);
  for (int s = 0; s < 8; s++) flat[static_cast<size_t>(s)] = 3;
  std::fill(H.pt_table, H.pt_table + 256, 0xFFFF);
  EXPECT_EQ(build(pos, flat), "");
  for (int e = 0; e < 256; e++) ASSERT_EQ(H.pt_table[e], e / 32);
}

// Corrupt lists: the table and trees stay inside their arrays, nodes below the
// alphabet are never touched, every walk ends, and "Bad table" is reported
// exactly when the weights do not sum to 0 modulo 65536.
TEST(MakeTable, CorruptLengthListsStayInBounds) {
  std::mt19937 rng(12345);
  for (const Alphabet &a : ALPHABETS) {
    const unsigned tsize = 1u << a.tablebits;
    const unsigned node_end = std::min<unsigned>(2u * static_cast<unsigned>(a.nchar) - 1, TREE_NODE_COUNT);
    for (int round = 0; round < 300; round++) {
      SCOPED_TRACE(testing::Message() << "nchar " << a.nchar << " round " << round);
      std::vector<uint8_t> lens(static_cast<size_t>(a.nchar), 0);
      const int style = round % 4;
      for (uint8_t &l : lens) {
        const unsigned r = rng();
        if (style == 0) l = static_cast<uint8_t>(r % 21);                     // anything up to 20
        if (style == 1) l = static_cast<uint8_t>(r % 4 == 0 ? 1 + r % 16 : 0);  // sparse
        if (style == 2) l = static_cast<uint8_t>(a.tablebits + 1 + r % (17 - a.tablebits));  // all long
        if (style == 3) l = static_cast<uint8_t>(r % 3 == 0 ? 1 + (r >> 8) % 3 : 0);  // over-full, short
      }
      for (int s = 0; s < a.nchar; s++) H.left[s] = H.right[s] = static_cast<uint16_t>(0xBEEF);

      bool too_long = false;
      uint64_t sum = 0;
      for (uint8_t l : lens) {
        if (l > 16) too_long = true;
        else if (l > 0) sum += 1u << (16 - l);
      }
      const std::string err = build(a, lens);
      EXPECT_EQ(err, (too_long || sum % 65536 != 0) ? BAD_TABLE : "");

      for (int s = 0; s < a.nchar; s++) {
        ASSERT_EQ(H.left[s], 0xBEEF);
        ASSERT_EQ(H.right[s], 0xBEEF);
      }
      // Every entry is a symbol or a node built here, and the links of those
      // nodes lead to symbols or to later nodes, so every walk ends.
      std::vector<unsigned> todo;
      for (unsigned e = 0; e < tsize; e++) todo.push_back(a.table[e]);
      std::vector<bool> seen(TREE_NODE_COUNT, false);
      while (!todo.empty()) {
        const unsigned v = todo.back();
        todo.pop_back();
        if (v < static_cast<unsigned>(a.nchar)) continue;
        ASSERT_LT(v, node_end);
        if (seen[v]) continue;
        seen[v] = true;
        for (unsigned child : {unsigned{H.left[v]}, unsigned{H.right[v]}}) {
          ASSERT_TRUE(child < static_cast<unsigned>(a.nchar) || child > v) << "node " << v << " -> " << child;
          todo.push_back(child);
        }
      }
    }
  }
}

}  // namespace
