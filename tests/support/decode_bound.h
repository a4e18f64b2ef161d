// The most bytes a member can decode from its packed data, by method: what
// the packed data can encode, plus one block (or one item) for what the
// decoder may produce from the bits it has already looked at when the data
// ends. Each figure below follows from the stream format of the method.
#pragma once

#include <cstdint>
#include <string>

namespace decode_bound {

// The bound for `packed` bytes of packed data of method `id` (a five-byte
// identifier); UINT64_MAX for methods that decode nothing.
uint64_t output_bound(const std::string &id, uint64_t packed);

// A member of `original` bytes and method `id` decoded from `packed` bytes:
// a description of what broke the bounds when it produced more than
// output_bound allows or read more than its packed data, or "".
std::string violation(const std::string &id, uint64_t packed, uint64_t original, uint64_t produced,
                      uint64_t read);

}  // namespace decode_bound
