// Test-side reader of whole archives: walks the member headers of levels 0,
// 1 and 2 straight from the byte layouts (independently of the product's
// header code) and tells where each member lies, so tests can compare names,
// order, methods, sizes and the exact bytes of members.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace archive_walk {

struct Member {
  std::string name;    // full path, '/'-delimited (directory part + base name)
  std::string stored_dir;   // the directory header's bytes as stored ("" without one)
  std::string stored_base;  // the name field's (level 2: the name header's) bytes as stored
  std::string method;  // the 5-byte identifier
  int level = 0;
  uint32_t packed = 0;    // bytes of packed data (extended headers not counted)
  uint32_t original = 0;  // uncompressed size
  uint16_t crc = 0;
  int os = 0;               // OS byte, -1 when the header has none
  uint16_t unix_mode = 0;   // 0 when the header carries none
  uint32_t unix_stamp = 0;  // seconds since 1970, 0 when the header carries none
  size_t offset = 0;        // first byte of the header in the archive
  size_t header_length = 0;
  size_t length = 0;  // header + packed data
};

struct Archive {
  std::vector<Member> members;
  bool end_byte = false;  // the walk ended at a zero byte (not at the end of the bytes)
  size_t end = 0;         // offset of the end byte, or of the end of the bytes
  bool damaged = false;   // a header could not be framed; `members` holds those before it
};

// Walks the members that begin at `start`.
Archive parse(const std::string &bytes, size_t start = 0);

std::vector<std::string> names(const Archive &a);
// The bytes of one member (header and packed data) as they stand in `bytes`.
std::string bytes_of(const std::string &bytes, const Member &m);
// The member of that name, or nullptr.
const Member *find(const Archive &a, const std::string &name);

// Byte-for-byte equality that reports the sizes and the first differing
// offset instead of printing both strings.
inline ::testing::AssertionResult same_bytes(const std::string &actual, const std::string &expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) i++;
  return ::testing::AssertionFailure() << "got " << actual.size() << " bytes, expected " << expected.size()
                                       << "; first difference at offset " << i;
}

}  // namespace archive_walk
