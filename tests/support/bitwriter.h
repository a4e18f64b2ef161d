// Test-side MSB-first bit writer for hand-assembled packed streams.
#pragma once

#include <cstdint>
#include <vector>

struct BitWriter {
  std::vector<uint8_t> bytes;
  unsigned nbits = 0;  // bits in the last, partial byte

  // Appends the low n bits of v, most significant first.
  void put(unsigned n, uint32_t v) {
    for (unsigned i = n; i-- > 0;) {
      if (nbits == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() = static_cast<uint8_t>(bytes.back() | (0x80 >> nbits));
      nbits = (nbits + 1) & 7;
    }
  }
  // Pads the last byte with zero bits.
  std::vector<uint8_t> finish() const { return bytes; }
};
