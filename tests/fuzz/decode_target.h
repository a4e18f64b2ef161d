// What the decoding targets share: the original size they give a member,
// and the check of the bounds after decoding it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "intrface.h"
#include "slidehuf.h"
#include "support/decode_bound.h"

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

// Decoding stops where the packed data ends: no more output than the data
// can encode, no more input than the packed size.
inline void check_bounds(int method, long packed, long original, const codec_result &r, FILE *in) {
  if (!decode_bound::DECODING_IS_BOUNDED) return;
  const uint64_t read = std::max<uint64_t>(static_cast<uint64_t>(ftell(in)), r.packed);
  const std::string v = decode_bound::violation(method_table[method].id, static_cast<uint64_t>(packed),
                                                static_cast<uint64_t>(original), r.original, read);
  if (v.empty()) return;
  fprintf(stderr, "%s\n", v.c_str());
  __builtin_trap();
}
