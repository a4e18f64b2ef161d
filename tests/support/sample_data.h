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

// The benchmark corpus beside the source tree (../shared/corpus, or two
// levels up for a work tree), or "" when it is not there.
std::string corpus_dir();
