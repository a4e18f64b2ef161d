// Inputs that once made a decoding fuzz target fail (tests/fuzz/regressions),
// decoded again the way the target reads them.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fuzz/decode_target.h"
#include "support/codec_streams.h"
#include "support/encode_io.h"
#include "support/fs_tree.h"

namespace {

struct Case {
  const char *target;
  const char *input;
  uint32_t produced;  // bytes decoded
  uint32_t packed;    // packed bytes taken
  bool ended_early;
};

// A stored member whose data ends before its size: the copy stops at the
// packed size (it once read on into what follows).
const Case cases[] = {
    {"fuzz_decode", "lh0-past-packed", 0, 0, true},
};

TEST(FuzzRegressions, DecodingInputsStopAtTheEndOfTheirData) {
  const std::string root = std::string(KESTO_SOURCE_DIR) + "/tests/fuzz/regressions/";
  std::set<std::string> listed;
  for (const Case &c : cases) {
    listed.insert(std::string(c.target) + "/" + c.input);
    const Bytes in = read_file(root + c.target + "/" + c.input);
    ASSERT_GE(in.size(), 4u) << c.input;
    const DecodeInput m = std::string(c.target) == "fuzz_decode" ? decode_input(in.data(), in.size())
                                                                  : decode_old_input(in.data(), in.size());
    const Decoded d = decode_member(m.method, Bytes(in.begin() + static_cast<long>(m.offset), in.end()),
                                    m.original, m.packed);
    EXPECT_EQ(d.result.original, c.produced) << c.input;
    EXPECT_EQ(d.out.size(), c.produced) << c.input;
    EXPECT_EQ(d.result.packed, c.packed) << c.input;
    EXPECT_EQ(d.result.ended_early, c.ended_early) << c.input;
  }
  // Every checked-in input of the decoding targets has a row above.
  std::set<std::string> present;
  for (const char *target : {"fuzz_decode", "fuzz_decode_old"})
    for (const std::string &f : fs_tree::names_in(root + target)) present.insert(std::string(target) + "/" + f);
  EXPECT_EQ(present, listed);
}

}  // namespace
