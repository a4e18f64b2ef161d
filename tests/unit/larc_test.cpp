// The -lzs- and -lz5- decoders.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common.h"
#include "crcio.h"
#include "extract.h"
#include "slidehuf.h"
#include "support/bitwriter.h"
#include "support/codec_streams.h"
#include "support/oldcheck.h"
#include "support/oldenc.h"
#include "support/sample_data.h"

namespace {

using oldenc::Item;
using namespace oldenc;

void expect_decodes(int method, const Bytes &packed, const Bytes &expected, const std::string &what) {
  EXPECT_TRUE(decodes_to(method, packed, expected)) << what;
}

Bytes concat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Lzs, WorkedCases) {
  struct Case {
    const char *what;
    std::vector<std::pair<unsigned, uint32_t>> fields;  // (width, value)
    Bytes want;
  } const cases[] = {
      // Literal 'a' at ring position 2031, then a match of the 4 length
      // bits 0000 (2 bytes) from that position.
      {"length 2", {{1, 1}, {8, 'a'}, {1, 0}, {11, 2031}, {4, 0}}, Bytes(3, 'a')},
      // At the start the whole ring still holds blanks, whatever the position.
      {"start, position 0", {{1, 0}, {11, 0}, {4, 15}}, Bytes(17, ' ')},
      {"start, position 2047", {{1, 0}, {11, 2047}, {4, 3}}, Bytes(5, ' ')},
      {"start, position 2031", {{1, 0}, {11, 2031}, {4, 1}}, Bytes(3, ' ')},
  };
  for (const Case &c : cases) {
    BitWriter w;
    for (auto [n, v] : c.fields) w.put(n, v);
    EXPECT_EQ(decoded(LARC_METHOD_NUM, w.finish(), c.want.size()), c.want) << c.what;
  }
}

TEST(Lzs, RoundTrips) {
  std::vector<Item> v = {match(17, 1), lit('x'), match(2, 1), match(2, 2048)};
  for (int len = 2; len <= 17; len++) {
    v.push_back(lit(static_cast<uint8_t>('A' + len)));
    v.push_back(match(static_cast<uint16_t>(len), 1));
    v.push_back(match(static_cast<uint16_t>(len), static_cast<uint16_t>(len + 3)));
    v.push_back(match(static_cast<uint16_t>(len), 2048));
  }
  const std::vector<Item> parsed = parse(sample_text(40000, 2), 2, 17, 2048);
  v.insert(v.end(), parsed.begin(), parsed.end());
  expect_decodes(LARC_METHOD_NUM, encode_lzs(v), expand(v, 11), "-lzs- items");
}

TEST(Lz5, WorkedCases) {
  const Bytes zeros13_ones5 = concat(Bytes(13, 0), Bytes(5, 1));
  struct Case {
    const char *what;
    Bytes packed;
    Bytes want;
  } const cases[] = {
      // Match at ring position 0, length 18: dictionary index 18 onwards.
      {"first match at position 0", {0xFE, 0x00, 0x0F}, zeros13_ones5},
      {"flag 0xFF: eight literals", {0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}},
      // Position 0xD00 (b1 0x00, b2 0xD0): the rising run 0, 1, 2 ...
      {"rising run", {0x00, 0x00, 0xD2}, Bytes{0, 1, 2, 3, 4}},
      // Position 0xE00 + 3: the falling run from 252.
      {"falling run", {0x00, 0x03, 0xE0}, Bytes{252, 251, 250}},
      // Position 0xF00: 128 zero bytes, then blanks from 0xF80.
      {"zeros", {0x00, 0x00, 0xF3}, Bytes(6, 0)},
      {"blanks", {0x00, 0x7E, 0xF3}, Bytes{0, 0, ' ', ' ', ' ', ' '}},
  };
  for (const Case &c : cases) EXPECT_EQ(decoded(LARC5_METHOD_NUM, c.packed, c.want.size()), c.want) << c.what;
}

TEST(Lz5, RoundTrips) {
  // Matches into every part of the starting dictionary, then text.
  std::vector<Item> v;
  const Bytes init = lz5_initial_dictionary();
  for (int i = 0; i < 4096; i += 97) v.push_back(match(static_cast<uint16_t>(3 + i % 16), static_cast<uint16_t>(4096 - i)));
  for (int len = 3; len <= 18; len++) {
    v.push_back(lit(static_cast<uint8_t>(len * 11)));
    v.push_back(match(static_cast<uint16_t>(len), 1));
    v.push_back(match(static_cast<uint16_t>(len), 4096));
  }
  const std::vector<Item> parsed = parse(sample_text(30000, 6), 3, 18, 4096);
  v.insert(v.end(), parsed.begin(), parsed.end());
  expect_decodes(LARC5_METHOD_NUM, encode_lz5(v), expand(v, 12, init), "-lz5- items");
}

TEST(Lz5, DamagedMemberStaysInsideItsPackedData) {
  // A member that promises more data than its packed bytes give must not
  // read on into what follows it (the next member's header on a pipe).
  const std::vector<Item> v = parse(sample_text(5000, 3), 3, 18, 4096);
  const Bytes packed = encode_lz5(v);
  const Bytes cut(packed.begin(), packed.begin() + 300);
  const Bytes trailer(64, 0xAA);
  FILE *in = stream_of(concat(cut, trailer));
  FILE *out = tmpfile();
  quiet = TRUE;
  const codec_result r = decode_lzhuf(in, out, 5000, static_cast<long>(cut.size()), "m", LARC5_METHOD_NUM);
  quiet = FALSE;
  EXPECT_EQ(ftell(in), static_cast<long>(cut.size()));
  EXPECT_TRUE(r.ended_early);
  EXPECT_EQ(r.packed, cut.size());
  const std::string got = contents_of(out);
  EXPECT_LT(got.size(), 5000u);
  fclose(in);
  fclose(out);

  for (uint64_t seed = 1; seed <= 10; seed++)
    EXPECT_TRUE(ends_soundly(decode_member(LARC5_METHOD_NUM, sample_noise(200, seed), 3000), 3000));
}

}  // namespace
