// The original size that the decoding targets give a member.
#pragma once

#include <algorithm>
#include <cstddef>

// A damaged member decodes until its original size is reached, so a size
// taken straight from the input makes nearly every run decode tens of
// kilobytes of filler. The 16-bit size field of the input is therefore taken
// modulo a cap that grows with the packed data: a few bytes of output per
// byte of input, never more than 65535.
constexpr size_t OUTPUT_PER_PACKED_BYTE = 8;
constexpr size_t OUTPUT_SLACK = 64;

inline long capped_original(unsigned field, size_t packed) {
  const size_t cap = std::min<size_t>(0xFFFF, OUTPUT_PER_PACKED_BYTE * packed + OUTPUT_SLACK);
  return static_cast<long>(field % (cap + 1));
}
