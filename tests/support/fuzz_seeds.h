// The seed inputs of the fuzz targets, built with the test-side builders.
// make fuzz-seeds writes them to tests/fuzz/seeds/<target>/; a unit test
// checks that the files there are the ones these functions give.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fuzz_seeds {

using Bytes = std::vector<uint8_t>;

struct Seed {
  std::string name;  // file name
  Bytes bytes;
};

// The targets that have seeds, and the seeds of one of them.
std::vector<std::string> targets();
std::vector<Seed> seeds_for(const std::string &target);

// Writes the seeds of every target below `dir` (one directory per target,
// made when missing; stale files of a target are removed). False on a
// failure to write.
bool write_all(const std::string &dir);

}  // namespace fuzz_seeds
