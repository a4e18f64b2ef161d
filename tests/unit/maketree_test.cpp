// Huffman code construction: lengths, the 16-bit limit, canonical codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "slidehuf.h"

namespace {

struct Built {
  int root;
  std::vector<uint8_t> len;
  std::vector<uint16_t> code;
  std::vector<uint16_t> freq;  // with the internal nodes' sums
  std::string diagnostic;      // what went to standard error
};

Built build(const std::vector<uint16_t> &freqs) {
  const size_t n = freqs.size();
  Built b;
  b.freq = freqs;
  b.freq.resize(2 * n - 1);
  b.len.assign(n, 0xEE);
  b.code.assign(n, 0xEEEE);
  huffman_state h{};
  testing::internal::CaptureStderr();
  b.root = make_tree(h, static_cast<int>(n), b.freq.data(), b.len.data(), b.code.data());
  b.diagnostic = testing::internal::GetCapturedStderr();
  return b;
}

// Sum of 2^(16 - L) over the lengths: 65536 for a complete code.
unsigned long kraft(const std::vector<uint8_t> &len) {
  unsigned long s = 0;
  for (uint8_t l : len)
    if (l) s += 1ul << (16 - l);
  return s;
}

TEST(MakeTree, FewSymbols) {
  {
    Built b = build({0, 0, 7, 0, 3});
    EXPECT_EQ(b.root, 5);  // internal nodes are numbered from the alphabet size
    EXPECT_EQ(b.len, (std::vector<uint8_t>{0, 0, 1, 0, 1}));
    EXPECT_EQ(b.code[2], 0x0000);
    EXPECT_EQ(b.code[4], 0x8000);
    EXPECT_EQ(b.freq[5], 10);
  }
  {
    // One symbol: the result is the symbol itself, no lengths, code 0.
    Built b = build({0, 0, 0, 9, 0, 0});
    EXPECT_EQ(b.root, 3);
    EXPECT_EQ(b.len, std::vector<uint8_t>(6, 0));
    EXPECT_EQ(b.code[3], 0);
  }
  {
    Built b = build(std::vector<uint16_t>(14, 0));
    EXPECT_EQ(b.root, 0);
    EXPECT_EQ(b.len, std::vector<uint8_t>(14, 0));
    EXPECT_EQ(b.code[0], 0);
  }
}

TEST(MakeTree, HeapOrderSettlesTies) {
  struct Case {
    std::vector<uint16_t> freq;
    std::vector<uint8_t> len;
  };
  const Case cases[] = {
      {{1, 1, 1}, {2, 1, 2}},
      {{5, 5, 5, 5, 5}, {3, 2, 2, 2, 3}},
      {{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5}, {4, 6, 4, 6, 3, 2, 5, 3, 3, 4, 3}},
  };
  for (const Case &c : cases) {
    Built b = build(c.freq);
    EXPECT_EQ(b.len, c.len);
    EXPECT_EQ(kraft(b.len), 65536u);
    EXPECT_EQ(b.diagnostic, "");
  }
  // Canonical codes: consecutive within a length in symbol order, shorter first.
  Built b = build({1, 1, 1});
  EXPECT_EQ(b.code, (std::vector<uint16_t>{0x8000, 0x0000, 0xC000}));
}

TEST(MakeTree, LengthLimit) {
  // 22 symbols with Fibonacci frequencies make a tree 21 deep.
  std::vector<uint16_t> freq(510, 0);
  uint16_t a = 1, b = 1;
  for (int i = 0; i < 22; i++) {
    freq[100 + 3 * i] = a;
    uint16_t t = static_cast<uint16_t>(a + b);
    a = b;
    b = t;
  }
  Built t = build(freq);
  EXPECT_EQ(t.diagnostic, "17");
  EXPECT_EQ(kraft(t.len), 65536u);
  const uint8_t want[22] = {16, 16, 16, 16, 16, 16, 16, 16, 14, 14, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  for (int i = 0; i < 22; i++) EXPECT_EQ(t.len[100 + 3 * i], want[i]) << "symbol " << 100 + 3 * i;
  // The codes are the canonical ones for these lengths, hence prefix-free.
  for (int i = 0; i < 22; i++)
    for (int j = 0; j < 22; j++) {
      if (i == j) continue;
      int si = 100 + 3 * i, sj = 100 + 3 * j;
      unsigned l = t.len[si];
      if (t.len[sj] < l) continue;
      uint16_t mask = static_cast<uint16_t>(0xFFFF << (16 - l));
      EXPECT_NE(t.code[si] & mask, t.code[sj] & mask) << si << " is a prefix of " << sj;
    }
}

}  // namespace
