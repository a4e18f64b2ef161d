// Short-hands for the member specs that most end-to-end tests need: a stored
// Unix file or directory with a given mode and time stamp.
#pragma once

#include <cstdint>
#include <string>

#include "support/builder.h"

namespace members {

constexpr uint32_t DEFAULT_STAMP = 1000000000;  // 2001-09-09 01:46:40 UTC

// A "-lh0-" Unix member holding `content`, with a right CRC.
inline builder::MemberSpec stored_file(const std::string &name, const std::string &content, uint16_t mode = 0644,
                                       uint32_t stamp = DEFAULT_STAMP, int level = 2) {
  builder::MemberSpec m;
  m.level = level;
  m.method = "-lh0-";
  m.name = name;
  m.packed = builder::to_bytes(content);
  m.original_size = static_cast<uint32_t>(content.size());
  m.crc = builder::crc16(content);
  m.os = 'U';
  m.unix_mode = static_cast<uint16_t>(0100000 | mode);
  m.unix_stamp = stamp;
  if (level == 2) m.stamp = stamp;
  return m;
}

// A "-lhd-" Unix directory member; `name` ends with '/'.
inline builder::MemberSpec directory(const std::string &name, uint16_t mode = 0755, uint32_t stamp = DEFAULT_STAMP,
                                     int level = 2) {
  builder::MemberSpec m = stored_file(name, "", mode, stamp, level);
  m.method = "-lhd-";
  m.attribute = 0x10;
  m.unix_mode = static_cast<uint16_t>(040000 | mode);
  return m;
}

// The member with a CRC that its data do not have.
inline builder::MemberSpec with_bad_crc(builder::MemberSpec m) {
  m.crc ^= 0x5555;
  return m;
}

}  // namespace members
