// Deterministic sample data for codec tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Text-like bytes: words from a small vocabulary with spaces, punctuation and
// line feeds, so that coding sees both literals and matches of many lengths
// and distances. The same seed gives the same bytes.
std::vector<uint8_t> sample_text(size_t size, uint64_t seed = 1);
// Bytes from a xorshift generator: incompressible.
std::vector<uint8_t> sample_noise(size_t size, uint64_t seed = 1);
// `period` noise bytes repeated up to `total` bytes: the only matches that pay
// are at distance `period` (or a multiple of it).
std::vector<uint8_t> sample_periodic(size_t period, size_t total, uint64_t seed = 1);

// Where the benchmark corpus is looked for: $KESTO_CORPUS when set, else
// ../shared/corpus beside the source tree.
std::string corpus_location();
// corpus_location() when it holds the corpus (its text.tar), else "".
std::string corpus_dir();
// The reason to give when a test skips for want of the corpus.
std::string corpus_missing();
