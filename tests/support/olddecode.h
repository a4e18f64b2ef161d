// Runs one member's packed data through the product's decoder in-process.
#pragma once

#include <cstdint>
#include <vector>

struct Decoded {
  std::vector<uint8_t> data;
  uint16_t crc;
};

// Decodes `packed` as a member of the given method number with `origsize`
// bytes of data. Bytes after the packed data in the input stream are given
// by `trailer` (a damaged member must not consume them).
Decoded decode_member(int method, const std::vector<uint8_t> &packed, uint32_t origsize,
                      const std::vector<uint8_t> &trailer = {}, long *consumed = nullptr);

// CRC-16 of the bytes, computed on the test side.
uint16_t crc16(const std::vector<uint8_t> &data);
