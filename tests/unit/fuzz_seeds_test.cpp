// The checked-in seeds of the fuzz targets are the ones the generator gives
// (make fuzz-seeds writes them anew).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/encode_io.h"
#include "support/fs_tree.h"
#include "support/fuzz_archive.h"
#include "support/fuzz_seeds.h"

namespace {

TEST(FuzzSeeds, CheckedInSeedsAreCurrent) {
  const std::string root = std::string(KESTO_SOURCE_DIR) + "/tests/fuzz/seeds/";
  for (const std::string &target : fuzz_seeds::targets()) {
    std::set<std::string> want;
    for (const fuzz_seeds::Seed &s : fuzz_seeds::seeds_for(target)) {
      want.insert(s.name);
      EXPECT_EQ(read_file(root + target + "/" + s.name), s.bytes) << target << "/" << s.name;
    }
    EXPECT_EQ(fs_tree::names_in(root + target), want) << target;
  }
}

// The whole-command target reads back what the seed generator wrote.
TEST(FuzzSeeds, CommandInputRoundTrips) {
  for (const fuzz_seeds::Seed &s : fuzz_seeds::seeds_for("fuzz_command")) {
    const fuzz_archive::Input in = fuzz_archive::parse(s.bytes.data(), s.bytes.size());
    EXPECT_EQ(fuzz_archive::serialize(in), s.bytes) << s.name;
  }
}

}  // namespace
