// The -pm2- decoder: history, trees and their re-reads, and damaged input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common.h"
#include "crcio.h"
#include "pm2hist.h"
#include "pm2tree.h"
#include "slidehuf.h"
#include "support/bitwriter.h"
#include "support/codec_streams.h"
#include "support/oldcheck.h"
#include "support/oldenc.h"
#include "support/sample_data.h"

namespace {

using oldenc::Item;
using namespace oldenc;

Bytes decoded(const Bytes &packed, size_t size) { return oldenc::decoded(PMARC2_METHOD_NUM, packed, size); }

void expect_decodes(const std::vector<Item> &items, const std::string &what, const Pm2Options &opt = {}) {
  EXPECT_TRUE(decodes_to(PMARC2_METHOD_NUM, encode_pm2(items, opt), expand(items, 13))) << what;
}

Bytes bits(const std::vector<std::pair<unsigned, uint32_t>> &fields) {
  BitWriter w;
  for (auto [n, v] : fields) w.put(n, v);
  return w.finish();
}

TEST(Pm2History, InitialRanksAndUpdates) {
  pm2_state p{};
  hist_init(p);
  const std::pair<int, int> ranks[] = {{0, ' '}, {8, '('}, {95, 127}, {96, 0}, {127, 31},
                                       {128, 160}, {192, 128}, {224, 224}, {255, 255}};
  for (auto [rank, byte] : ranks) EXPECT_EQ(hist_lookup(p, rank), byte) << "rank " << rank;
  hist_update(p, 255);  // the least recent byte moves to the front
  EXPECT_EQ(hist_lookup(p, 0), 255);
  EXPECT_EQ(hist_lookup(p, 1), ' ');
  EXPECT_EQ(hist_lookup(p, 255), 254);
  hist_update(p, 255);
  EXPECT_EQ(hist_lookup(p, 0), 255);
  hist_update(p, '(');
  EXPECT_EQ(hist_lookup(p, 0), '(');
  EXPECT_EQ(hist_lookup(p, 1), 255);
  EXPECT_EQ(hist_lookup(p, 9), '\'');
  EXPECT_EQ(hist_lookup(p, 10), ')');
}

TEST(Pm2, FirstLiterals) {
  // One ignored bit; tree1 of the single symbol t (5 bits t + 1, 3 bits 0),
  // no tree2; then 3 extra bits 000 for rank 0 or rank 8.
  EXPECT_EQ(decoded(bits({{1, 0}, {5, 1}, {3, 0}, {3, 0}}), 1), Bytes{' '});
  EXPECT_EQ(decoded(bits({{1, 0}, {5, 2}, {3, 0}, {3, 0}}), 1), Bytes{'('});
}

TEST(Pm2, RunOfTheLastByte) {
  // tree1 of the single symbol 28: the 256-byte run, no position bits, no
  // tree2 read; the literal before it comes through ... rank 0 is ' '.
  EXPECT_EQ(decoded(bits({{1, 0}, {5, 29}, {3, 0}}), 512), Bytes(512, ' '));
  const std::vector<Item> v = {lit('q'), match(256, 1), lit('r'), match(256, 1), match(256, 1), lit('q')};
  expect_decodes(v, "runs");
}

TEST(Pm2, LiteralsOfEveryHistoryClass) {
  std::vector<Item> v;
  for (int i = 0; i < 256; i++) v.push_back(lit(static_cast<uint8_t>(255 - i)));  // the deepest ranks first
  for (int i = 0; i < 256; i++) v.push_back(lit(static_cast<uint8_t>((i * 97) & 0xFF)));
  for (int i = 0; i < 2000; i++) v.push_back(lit(static_cast<uint8_t>((i * i) % 251)));
  expect_decodes(v, "literals only");  // tree1 has at most 8 symbols: no tree2
}

TEST(Pm2, MatchesAcrossTreeReReads) {
  // Long text: trees at 0, 1024, 2048, 4096, 8192 and every 4096 bytes after,
  // each with positions as far as the point allows.
  const Bytes text = sample_text(60000, 12);
  const auto items = parse_with_limit(text, 3, 256, pm2_max_dist);
  expect_decodes(items, "text, trees resent");
  Pm2Options keep;
  keep.resend_trees = false;
  expect_decodes(items, "text, trees kept", keep);

  // Every length class, short (length 2) matches, far matches and matches
  // reaching into the blanks before the start.
  std::vector<Item> v = {match(2, 64), match(100, 1000), lit('a'), match(2, 1)};
  uint32_t count = 103;
  for (int round = 0; count < 20000; round++) {
    for (int len : {2, 3, 16, 17, 24, 25, 32, 33, 64, 65, 128, 129, 255, 256}) {
      const int md = pm2_max_dist(count);
      const int dist = len == 2 ? 1 + (round * 7 + len) % 64 : (round % 3 == 0 ? md : 1 + (round * 131 + len) % md);
      v.push_back(match(static_cast<uint16_t>(len), static_cast<uint16_t>(dist)));
      v.push_back(lit(static_cast<uint8_t>(round + len)));
      count += static_cast<uint32_t>(len) + 1;
    }
  }
  expect_decodes(v, "every length class");
}

TEST(Pm2, OnlyTheAllowedPositionCodesAreRead) {
  // Before 1024 bytes tree2 has 5 depths: position codes 0..4. A tree2 of
  // two codes of depth 1 (0 and 4) and matches that use them.
  const Bytes packed = bits({
      {1, 0},
      {5, 10}, {3, 1}, {3, 1}, {10, 0x201},        // tree1: symbols 0 and 9, depth 1
      {3, 1}, {3, 0}, {3, 0}, {3, 0}, {3, 1},       // tree2: codes 0 and 4 at depth 1
      {1, 0}, {3, 0},                               // literal rank 0: ' '
      {1, 1}, {1, 1}, {9, 1000 - 512},              // length 3, code 4: distance 1001
      {1, 1}, {1, 0}, {6, 0},                       // length 3, code 0: distance 1
  });
  EXPECT_EQ(decoded(packed, 7), Bytes(7, ' '));
}

TEST(Pm2, DamagedTreesEnd) {
  struct Case {
    const char *what;
    std::vector<std::pair<unsigned, uint32_t>> fields;
    size_t size;
  } const cases[] = {
      // tree1 single symbol 9 with tree2 depths all 0: tree2 is not (re)built.
      {"tree2 all zero", {{1, 0}, {5, 10}, {3, 0}, {15, 0}}, 100},
      // tree1 single with bound 0: symbol 127, beyond the tables.
      {"symbol above 28", {{1, 0}, {5, 0}, {3, 0}}, 1000},
      // All depths 0, and a depth list that never completes the tree.
      {"no depths", {{1, 0}, {5, 20}, {3, 2}, {3, 0}}, 100},
      {"incomplete", {{1, 0}, {5, 3}, {3, 7}, {3, 3}, {3, 7}, {3, 7}, {3, 7}}, 100},
      {"one leaf", {{1, 0}, {5, 12}, {3, 1}, {3, 1}, {12, 1}, {15, 0x1FFF}}, 100},
  };
  for (const Case &c : cases)
    EXPECT_TRUE(ends_soundly(decode_member(PMARC2_METHOD_NUM, bits(c.fields), static_cast<long>(c.size)),
                             static_cast<long>(c.size)))
        << c.what;

  for (uint64_t seed = 1; seed <= 40; seed++) {
    const Bytes junk = sample_noise(static_cast<size_t>(10 + seed * 29), seed);
    EXPECT_TRUE(ends_soundly(decode_member(PMARC2_METHOD_NUM, junk, 9000), 9000)) << "seed " << seed;
  }
}

TEST(Pm2Tree, RebuildIsCanonical) {
  // Depths 2, 2, 3, 3, 2: codes 00, 01, 110, 111, 10.
  uint8_t table[8] = {2, 2, 3, 3, 2, 0, 0, 0};
  tree tree2{0, 8, {}, {}};
  tree_rebuild(&tree2, 8, 1, table);
  const std::pair<uint32_t, unsigned> codes[] = {{0b00, 2}, {0b01, 2}, {0b110, 3}, {0b111, 3}, {0b10, 2}};
  for (unsigned sym = 0; sym < 5; sym++) {
    // Walk the tree by hand along the code.
    unsigned v = tree2.root;
    for (unsigned i = codes[sym].second; i-- > 0;)
      v = ((codes[sym].first >> i) & 1) ? tree2.rightarr[v] : tree2.leftarr[v];
    EXPECT_EQ(v, 0x80u + sym) << "symbol " << sym;
  }
}

}  // namespace
