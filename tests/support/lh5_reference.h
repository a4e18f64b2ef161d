// A deliberately plain, bit-at-a-time reader of the -lh4-/-lh5- block format,
// written apart from the product's table-driven decoder: encoder tests use it
// to see the blocks and items of a packed stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ReferenceItem {
  unsigned c;  // 0..255 literal, 256..509 match of length c - 253
  unsigned p;  // position (distance - 1) of a match
};

struct ReferenceBlock {
  unsigned size;                     // items in the block
  std::vector<ReferenceItem> items;  // decoded items
};

// Decodes items until original bytes are produced (or the stream is
// exhausted); sets error to a description when the stream is malformed.
// pos_codes and pos_bits give the position code: 14 codes with a 4-bit count
// for -lh4-/-lh5-, 16 or 17 with a 5-bit count for the wider windows.
std::vector<ReferenceBlock> reference_blocks(const std::vector<uint8_t> &packed, uint32_t original,
                                             std::string *error, unsigned pos_codes = 14,
                                             unsigned pos_bits = 4);

// The bytes that the items of blocks stand for, with a dictionary of
// 1 << dicbit bytes that starts filled with blanks.
std::vector<uint8_t> reference_expand(const std::vector<ReferenceBlock> &blocks, unsigned dicbit);

