// Decode checks of the codec tests: in-process decoding of test-built streams.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/codec_streams.h"
#include "support/oldenc.h"

namespace oldenc {

// Decodes `packed` in-process as a member of the method number and of
// `size` bytes; the bytes produced.
inline Bytes decoded(int method, const Bytes &packed, size_t size) {
  const Decoded d = decode_member(method, packed, static_cast<long>(size));
  return Bytes(d.out.begin(), d.out.end());
}

// Success when `packed` decodes to `expected` with the CRC of `expected`.
inline ::testing::AssertionResult decodes_to(int method, const Bytes &packed, const Bytes &expected) {
  const std::string want(expected.begin(), expected.end());
  const Decoded d = decode_member(method, packed, static_cast<long>(expected.size()));
  if (d.out.size() != want.size())
    return ::testing::AssertionFailure() << d.out.size() << " bytes decoded, " << want.size() << " expected";
  if (d.out != want) {
    size_t i = 0;
    while (d.out[i] == want[i]) i++;
    return ::testing::AssertionFailure() << "decoded bytes differ from byte " << i << " on";
  }
  if (d.crc != crc_of(want)) return ::testing::AssertionFailure() << "CRC " << d.crc << " differs";
  return ::testing::AssertionSuccess();
}

}  // namespace oldenc
