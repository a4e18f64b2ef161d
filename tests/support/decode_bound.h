// The most bytes a member can decode from its packed data, by method: what
// the packed data can encode, plus one block (or one item) for what the
// decoder may produce from the bits it has already looked at when the data
// ends. Each figure below follows from the stream format of the method.
#pragma once

#include <cstdint>
#include <string>

namespace decode_bound {

// Bytes the bit reader may fetch past the member's packed data for its
// window before it finds that the data has ended.
constexpr uint64_t LOOKAHEAD_BYTES = 8;

// The bound for `packed` bytes of packed data of method `id` (a five-byte
// identifier); UINT64_MAX for methods that decode nothing.
uint64_t output_bound(const std::string &id, uint64_t packed);

}  // namespace decode_bound
