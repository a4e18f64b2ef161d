// The checked-in seeds of the fuzz targets are the ones the generator gives
// (make fuzz-seeds writes them anew).
#include <gtest/gtest.h>

#include <dirent.h>

#include <set>
#include <string>

#include "support/encode_io.h"
#include "support/fuzz_archive.h"
#include "support/fuzz_seeds.h"

namespace {

std::set<std::string> files_in(const std::string &dir) {
  std::set<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

TEST(FuzzSeeds, CheckedInSeedsAreCurrent) {
  const std::string root = std::string(KESTO_SOURCE_DIR) + "/tests/fuzz/seeds/";
  for (const std::string &target : fuzz_seeds::targets()) {
    std::set<std::string> want;
    for (const fuzz_seeds::Seed &s : fuzz_seeds::seeds_for(target)) {
      want.insert(s.name);
      EXPECT_EQ(read_file(root + target + "/" + s.name), s.bytes) << target << "/" << s.name;
    }
    EXPECT_EQ(files_in(root + target), want) << target;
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
