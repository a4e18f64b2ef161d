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

// One member as a decoding target reads it from its input: the method
// number, the sizes, and the packed data (all bytes from `offset` on; the
// packed size may be smaller).
struct DecodeInput {
  int method;
  long original;
  long packed;
  size_t offset;
};

// fuzz_decode (at least 4 bytes): byte 0 the method number (modulo the
// number of methods), bytes 1 and 2 the original size, byte 3 a packed-size
// cut (0: all the rest), the rest the packed data.
inline DecodeInput decode_input(const uint8_t *data, size_t size) {
  long packed = static_cast<long>(size - 4);
  if (data[3] != 0 && data[3] < packed) packed = data[3];
  return {data[0] % METHOD_COUNT, capped_original((unsigned{data[1]} << 8) | data[2], static_cast<size_t>(packed)),
          packed, 4};
}

// fuzz_decode_old (at least 4 bytes): byte 0 picks one of the older and
// foreign methods, bytes 1 and 2 the original size, the rest the packed data.
inline DecodeInput decode_old_input(const uint8_t *data, size_t size) {
  static constexpr int methods[] = {LZHUFF1_METHOD_NUM, LZHUFF2_METHOD_NUM, LZHUFF3_METHOD_NUM,
                                    LARC_METHOD_NUM,    LARC5_METHOD_NUM,   PMARC2_METHOD_NUM};
  return {methods[data[0] % 6], capped_original((unsigned{data[1]} << 8) | data[2], size - 3),
          static_cast<long>(size - 3), 3};
}

// Decoding stops where the packed data ends: no more output than the data
// can encode, no more input than the packed size.
inline void check_bounds(int method, long packed, long original, const codec_result &r, FILE *in) {
  const uint64_t read = std::max<uint64_t>(static_cast<uint64_t>(ftell(in)), r.packed);
  const std::string v = decode_bound::violation(method_table[method].id, static_cast<uint64_t>(packed),
                                                static_cast<uint64_t>(original), r.original, read);
  if (v.empty()) return;
  fprintf(stderr, "%s\n", v.c_str());
  __builtin_trap();
}
