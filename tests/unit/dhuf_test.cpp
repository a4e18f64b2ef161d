// Adaptive Huffman coding of -lh1- and -lh2-: initial codes, packing with
// the product's coder, unpacking of test-built streams (tree rebuilds, the
// -lh2- escape and growing position tree), and damaged input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common.h"
#include "crcio.h"
#include "dhuf.h"
#include "shuf.h"
#include "slidehuf.h"
#include "support/bitwriter.h"
#include "support/codec_streams.h"
#include "support/encode_io.h"
#include "support/oldcheck.h"
#include "support/oldenc.h"
#include "support/sample_data.h"

namespace {

using oldenc::Item;
using namespace oldenc;

std::string str(const Bytes &b) { return std::string(b.begin(), b.end()); }

void expect_decodes(int method, const Bytes &packed, const Bytes &expected, const std::string &what) {
  EXPECT_TRUE(decodes_to(method, packed, expected)) << what;
}

// Runs the items through the product's -lh1- coder operations.
Bytes product_lh1(const std::vector<Item> &items) {
  FILE *fp = tmpfile();
  encode_stream s;
  s.outfile = fp;
  s.origsize = 1u << 30;
  encode_start_fix(s);
  for (const Item &it : items) {
    if (it.len == 0)
      output_dyn(s, it.lit, 0);
    else
      output_dyn(s, static_cast<uint16_t>(253 + it.len), static_cast<uint16_t>(it.dist - 1));
  }
  encode_end_dyn(s);
  const std::string out = contents_of(fp);
  fclose(fp);
  return Bytes(out.begin(), out.end());
}

Bytes bits_of(const std::string &bits) {
  BitWriter w;
  for (char b : bits) w.put(1, b == '1');
  return w.finish();
}

// Items of every match length 3..maxlen at short and long distances, with
// overlapping copies and matches into the blank dictionary at the start.
std::vector<Item> length_sweep(int maxlen, int maxdist) {
  std::vector<Item> v = {match(3, 1), match(10, 200)};  // blanks
  for (uint8_t c : sample_text(maxdist + 100, 7)) v.push_back(lit(c));
  for (int len = 3; len <= maxlen; len++) {
    v.push_back(match(static_cast<uint16_t>(len), 1));
    v.push_back(match(static_cast<uint16_t>(len), static_cast<uint16_t>(len > 4 ? len / 2 : 2)));
    v.push_back(match(static_cast<uint16_t>(len), static_cast<uint16_t>(maxdist)));
    v.push_back(match(static_cast<uint16_t>(len), static_cast<uint16_t>(maxdist - 1 - len)));
    v.push_back(lit(static_cast<uint8_t>(len)));
  }
  return v;
}

// Enough items to push the character tree past 0x8000 symbols twice, with
// a skewed mix so that the halved counts reorder the tree.
std::vector<Item> many_items(int maxlen, int maxdist, size_t n) {
  std::vector<Item> v;
  uint32_t x = 12345;
  size_t produced = 0;
  while (v.size() < n) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    if (produced > 8 && x % 5 == 0) {
      const uint16_t len = static_cast<uint16_t>(3 + (x >> 8) % (x % 3 == 0 ? maxlen - 2 : 5));
      const uint16_t dist = static_cast<uint16_t>(1 + (x >> 16) % std::min<size_t>(maxdist, produced));
      v.push_back(match(len, dist));
      produced += len;
    } else {
      v.push_back(lit(static_cast<uint8_t>(x % 7 == 0 ? (x >> 8) & 0xFF : 'a' + (x >> 8) % 6)));
      produced++;
    }
  }
  return v;
}

TEST(Lh1, InitialCodes) {
  // Symbol i starts in slot 626 - i; the children of slot j are 2j + 1 (bit
  // 1) and 2j + 2 (bit 0), so symbols 0..115 have 9 bits, 116..313 8 bits.
  struct Case {
    int symbol;
    const char *bits;
  } const cases[] = {
      {0, "110001100"}, {115, "111111111"}, {116, "00000000"}, {255, "10001011"},
      {256, "10001100"}, {313, "11000101"},
  };
  for (const Case &c : cases) {
    const std::string bits = c.bits;
    std::vector<Item> one = {c.symbol < 256 ? lit(static_cast<uint8_t>(c.symbol))
                                            : match(static_cast<uint16_t>(c.symbol - 253), 1)};
    // Then, for a match, position 0 in 3 + 6 bits. The closing 7 zero bits
    // only complete the last partly filled byte.
    const std::string all = bits + (c.symbol < 256 ? "" : "000" "000000");
    EXPECT_EQ(product_lh1(one), bits_of(all)) << "symbol " << c.symbol;
    EXPECT_EQ(encode_lh1(one), bits_of(all)) << "symbol " << c.symbol;
    if (c.symbol < 256) expect_decodes(1, bits_of(bits), Bytes{static_cast<uint8_t>(c.symbol)}, bits);
  }
}

TEST(Lh1, Position4095) {
  // Upper part 63 has the last 8-bit code, 11111111; then six 1 bits.
  FILE *fp = tmpfile();
  encode_stream s;
  s.huf.np = 64;
  ready_made(s.huf, 0);
  s.outfile = fp;
  s.origsize = 100;
  init_putbits(s);
  encode_p_st0(s, 4095);
  encode_end_dyn(s);
  EXPECT_EQ(contents_of(fp), str(bits_of("11111111" "111111")));
  fclose(fp);

  const std::vector<Item> items = {lit('a'), lit('b'), match(3, 4096)};
  expect_decodes(1, encode_lh1(items), expand(items, 12), "distance 4096");
}

TEST(Lh1, ProductCoderMatchesTestEncoder) {
  const std::vector<std::vector<Item>> inputs = {
      length_sweep(60, 4096),
      parse(sample_text(30000, 3), 3, 60, 4096),
      many_items(60, 4096, 70000),  // the tree is rebuilt twice
  };
  for (const auto &items : inputs) {
    const Bytes packed = product_lh1(items);
    EXPECT_EQ(packed, encode_lh1(items));
    expect_decodes(1, packed, expand(items, 12), "-lh1- items");
  }
}

TEST(Lh1, PackingRoundTrips) {
  const std::vector<Bytes> inputs = {
      Bytes{'x'}, sample_text(1, 2), Bytes(5000, 0), sample_text(100000, 9), sample_noise(20000, 3),
  };
  for (const Bytes &data : inputs) {
    const Packed p = pack(data, LZHUFF1_METHOD_NUM, 1u << 30);
    ASSERT_EQ(p.method, LZHUFF1_METHOD_NUM);
    EXPECT_EQ(p.crc, crc_of(str(data)));
    expect_decodes(1, p.data, data, "packed " + std::to_string(data.size()) + " bytes");
  }
}

TEST(Lh1, PackingCorpus) {
  const std::string dir = corpus_dir();
  if (dir.empty()) GTEST_SKIP() << corpus_missing();
#ifdef NDEBUG
  constexpr size_t every = 1, limit = SIZE_MAX;
#else
  // Unoptimised (sanitizer) builds take a sample of the corpus.
  constexpr size_t every = 25, limit = 256 * 1024;
#endif
  std::vector<std::string> files;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  size_t packed = 0, original = 0;
  for (size_t i = 0; i < files.size(); i++) {
    const std::string &f = files[i];
    Bytes data = read_file(f);
    if (i % every != 0 && data.size() < limit) continue;
    if (data.size() > limit) data.resize(limit);
    if (data.empty()) continue;
    const Packed p = pack(data, LZHUFF1_METHOD_NUM, 0);
    ASSERT_EQ(p.crc, crc_of(str(data))) << f;
    original += data.size();
    if (p.unpackable) {  // stored instead
      packed += data.size();
      continue;
    }
    packed += p.data.size();
    ASSERT_LT(p.packed, data.size()) << f;
    ASSERT_TRUE(decodes_to(1, p.data, data)) << f;
  }
  EXPECT_LT(packed, original / 2);
}

// -lh2- matches may only use the position codes that exist at that point.
int lh2_max_dist(uint32_t count) {
  const uint32_t codes = count == 0 ? 1 : std::min<uint32_t>((count - 1) / 64, 127) + 1;
  return static_cast<int>(64 * codes);
}

TEST(Lh2, EarlyMatchCostsNoPositionBits) {
  // Symbol 256 starts in slot 314 (code 11000100); the position tree is the
  // lone leaf of code 0, so only the 6 low bits follow.
  expect_decodes(2, bits_of("11000100" "000100"), Bytes(3, ' '), "match at the start");
  const std::vector<Item> items = {lit('a'), match(3, 1), match(20, 64), lit('b'), match(5, 2)};
  expect_decodes(2, encode_lh2(items), expand(items, 13), "early matches");
}

TEST(Lh2, EscapeAndGrowingPositionTree) {
  std::vector<Item> v;
  for (uint8_t c : sample_text(9000, 5)) v.push_back(lit(c));
  // Lengths 32..287 travel as symbol 285 and 8 bits.
  for (int len : {31, 32, 33, 100, 255, 256, 286, 287}) {
    v.push_back(match(static_cast<uint16_t>(len), 8192));
    v.push_back(match(static_cast<uint16_t>(len), 1));
    v.push_back(match(static_cast<uint16_t>(len), 5000));
  }
  expect_decodes(2, encode_lh2(v), expand(v, 13), "long matches");

  // Every position code joins the tree; distances up to each new limit.
  std::vector<Item> w;
  uint32_t count = 0;
  for (int i = 0; count < 12000; i++) {
    if (i % 3 == 0) {
      w.push_back(lit(static_cast<uint8_t>(i * 7)));
      count++;
    } else {
      const int md = lh2_max_dist(count);
      const uint16_t dist = static_cast<uint16_t>(i % 2 ? md : 1 + (i * 37) % md);
      const uint16_t len = static_cast<uint16_t>(3 + i % 40);
      w.push_back(match(len, dist));
      count += len;
    }
  }
  expect_decodes(2, encode_lh2(w), expand(w, 13), "growing position tree");
  expect_decodes(2, encode_lh2(parse_with_limit(sample_text(50000, 11), 3, 287, lh2_max_dist)),
                 sample_text(50000, 11), "parsed text");
}

TEST(Lh2, TreeRebuilds) {
  // More than 0x8000 characters and more than 0x8000 positions.
  std::vector<Item> v;
  uint32_t count = 0, x = 99;
  for (int i = 0; i < 100; i++, count++) v.push_back(lit(static_cast<uint8_t>('a' + i % 26)));
  for (int i = 0; i < 70000; i++) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    if (x % 4 == 0) {
      v.push_back(lit(static_cast<uint8_t>(x >> 24)));
      count++;
      continue;
    }
    const uint16_t len = static_cast<uint16_t>(3 + (x >> 4) % 4);
    const int md = lh2_max_dist(count);
    // Mostly near, sometimes far: the position counts end up skewed.
    const uint16_t dist = static_cast<uint16_t>(1 + (x % 3 ? (x >> 9) % 64 : (x >> 9) % md));
    v.push_back(match(len, dist));
    count += len;
  }
  expect_decodes(2, encode_lh2(v), expand(v, 13), "rebuilds");
}

TEST(AdaptiveDecoders, DamagedInputEnds) {
  // Any bits walk a valid tree; a damaged member ends with the wrong bytes,
  // or where its packed data runs out.
  for (int method : {1, 2}) {
    for (uint64_t seed = 1; seed <= 20; seed++) {
      const Bytes junk = sample_noise(static_cast<size_t>(50 + seed * 37), seed);
      const Decoded d = decode_member(method, junk, 5000);
      EXPECT_TRUE(ends_soundly(d, 5000));
    }
    // Packed data cut short: the data ends early.
    const Bytes good = method == 1 ? encode_lh1(parse(sample_text(4000, 1), 3, 60, 4096))
                                   : encode_lh2(parse(sample_text(4000, 1), 3, 60, 64));
    const Decoded d = decode_member(method, Bytes(good.begin(), good.begin() + 100), 4000);
    EXPECT_TRUE(d.result.ended_early);
    EXPECT_LT(d.out.size(), 4000u);
  }
}

}  // namespace
