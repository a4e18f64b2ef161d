// The input format of the whole-command fuzz target: a few member headers
// with fields chosen by the input, each followed by packed bytes taken from
// it, assembled into an archive with the test-side builder. The seed
// generator writes inputs in the same format, so both sides share it here.
//
// Layout: one flags byte (bit 0: leave out the end byte), then up to
// MAX_MEMBERS members, each:
//   byte    level (value % 3) and method (value / 3, an index into method_ids)
//   byte    size modes: bits 0-1 original size, bits 2-3 packed size
//   4 bytes original-size field (little-endian)
//   2 bytes packed-size field
//   2 bytes CRC
//   byte    name length (value % 16), then the name bytes
//   2 bytes length of the packed bytes, then the packed bytes
// Fields cut short by the end of the input read as zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/builder.h"

namespace fuzz_archive {

using Bytes = std::vector<uint8_t>;

constexpr size_t MAX_MEMBERS = 4;
constexpr uint8_t NO_END_BYTE = 1;

// Original size: the field as a 16-bit number, the whole 32-bit field, just
// below 4 GiB (4 GiB - 1 - the low 16 bits), or the field modulo eight
// times the packed bytes plus one.
enum OriginalMode : uint8_t { ORIGINAL_SMALL, ORIGINAL_FULL, ORIGINAL_HUGE, ORIGINAL_RATIO };
// Packed size: the true length, the field less than it (not below 0), the
// field more than it, or the field itself.
enum PackedMode : uint8_t { PACKED_EXACT, PACKED_SHORTER, PACKED_LONGER, PACKED_FIELD };

struct Member {
  uint8_t level = 1;
  uint8_t method = 5;  // index into method_ids()
  OriginalMode original_mode = ORIGINAL_SMALL;
  PackedMode packed_mode = PACKED_EXACT;
  uint32_t original_field = 0;
  uint16_t packed_field = 0;
  uint16_t crc = 0;
  std::string name = "a";
  Bytes data;
};

struct Input {
  uint8_t flags = 0;
  std::vector<Member> members;
};

// The method identifiers a member can name: every known one, the directory
// and one that is unknown.
const std::vector<std::string> &method_ids();
uint8_t method_index(const std::string &id);

Input parse(const uint8_t *data, size_t size);
Bytes serialize(const Input &in);

// The member's header fields as the builder takes them.
builder::MemberSpec spec(const Member &m);
// The archive the input stands for.
Bytes archive(const Input &in);

}  // namespace fuzz_archive
