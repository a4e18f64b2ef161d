// Packing and unpacking (with the product decoder) give back the data, across block and window
// boundaries, for every method the encoder writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common.h"
#include "crcio.h"
#include "slidehuf.h"
#include "support/encode_io.h"
#include "support/sample_data.h"

// Sanitizer builds are unoptimised and several times slower: there the corpus
// files are coded in part only, and their pins are not checked.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool slow_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool slow_build = true;
#else
constexpr bool slow_build = false;
#endif
#else
constexpr bool slow_build = false;
#endif

namespace {

uint16_t crc16_of(const Bytes &data) { return calccrc(0, data.data(), static_cast<unsigned>(data.size())); }

// Packs data with -lh5- and checks that it unpacks to the same bytes.
Packed expect_round_trip(const Bytes &data, const std::string &what) {
  Packed r = pack(data);
  EXPECT_EQ(r.method, LZHUFF5_METHOD_NUM) << what;
  EXPECT_EQ(r.original, data.size()) << what;
  EXPECT_EQ(r.crc, crc16_of(data)) << what;
  if (r.unpackable) {
    // Incompressible: the member will be stored, so the sizes must say so.
    EXPECT_GE(r.packed, r.original) << what;
    return r;
  }
  EXPECT_EQ(r.packed, r.data.size()) << what;
  EXPECT_LT(r.packed, data.size()) << what;
  Decoded back = decode_member(r.method, r.data, r.original);
  EXPECT_EQ(back.crc, r.crc) << what;
  EXPECT_TRUE(back.out == std::string(data.begin(), data.end()))
      << what << ": " << data.size() << " bytes differ after the round trip";
  return r;
}

TEST(EncodeRoundTrip, SizesAroundBoundaries) {
  std::vector<size_t> sizes = {1, 2, 3, 7935, 7936, 7937, 8191, 8192, 8193};
  for (size_t k = 1; k <= 4; k++)
    for (size_t d : {16384 * k - 1, 16384 * k, 16384 * k + 1}) sizes.push_back(d);
  sizes.push_back(3u << 20);
  for (size_t n : sizes) expect_round_trip(sample_text(n, n), "text of " + std::to_string(n) + " bytes");
  for (size_t n : {1, 2, 3, 8192, 40000}) expect_round_trip(Bytes(n, 0), "zeros " + std::to_string(n));
  expect_round_trip(sample_noise(100000), "noise");

  // No data (a file that became empty after it was listed): one empty block.
  Packed empty = pack({}, LZHUFF5_METHOD_NUM, 100);
  EXPECT_EQ(empty.original, 0u);
  EXPECT_EQ(empty.unpackable, 0);
  EXPECT_EQ(decode_member(empty.method, empty.data, 0).out, "");
}

TEST(EncodeRoundTrip, Corpus) {
  const std::string dir = corpus_dir();
  if (dir.empty()) GTEST_SKIP() << corpus_missing();
  // Packed size and hash of each file's packed bytes, so that speed work
  // cannot change the output unnoticed.
  struct Pin {
    const char *file;
    size_t size;
    uint64_t hash;
  };
  const Pin pins[] = {
      {"text.tar", 2903946, 0x5113c246e0f543f0ull}, {"docs.tar", 3134174, 0xd935573ce758ef85ull},
      {"binary", 4229204, 0xa8b7b312140b7149ull},   {"random.bin", 4194304, 0x3f78814cf8038cfdull},
      {"runs.bin", 1224879, 0x90ebc900842261e7ull},
  };
  for (const Pin &p : pins) {
    Bytes data = read_file(dir + "/" + p.file);
    ASSERT_FALSE(data.empty()) << p.file;
    if (slow_build) {
      data.resize(std::min<size_t>(data.size(), 1u << 20));
      expect_round_trip(data, p.file);
      continue;
    }
    Packed r = expect_round_trip(data, p.file);
    EXPECT_EQ(r.data.size(), p.size) << p.file;
    EXPECT_EQ(fnv1a(r.data), p.hash) << p.file << std::hex << " 0x" << fnv1a(r.data);
  }
}

}  // namespace
