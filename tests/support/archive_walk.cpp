/*
 * Walks an archive held in a string, one member at a time, and records where each lies and what
 * its header says. parse frames each header by its level, hands the extended headers of levels 1
 * and 2 to read_extended, then steps over header and packed data to the next member. The
 * little-endian readers at the bottom check no bounds, so each size test has to come before the
 * reads it covers.
 */
#include "support/archive_walk.h"

namespace archive_walk {

namespace {

// The cast keeps bytes from 0x80 up from turning negative where char is signed.
unsigned byte_at(const std::string &b, size_t i) { return static_cast<uint8_t>(b[i]); }
unsigned word_at(const std::string &b, size_t i) { return byte_at(b, i) | (byte_at(b, i + 1) << 8); }
uint32_t long_at(const std::string &b, size_t i) {
  return static_cast<uint32_t>(word_at(b, i)) | (static_cast<uint32_t>(word_at(b, i + 2)) << 16);
}

std::string with_slashes(std::string s) {
  for (char &c : s)
    if (c == '\xff' || c == '\\') c = '/';
  return s;
}

// Reads the chain of extended headers whose first size stands at `size_at`;
// returns the total of their sizes, or -1 when the chain runs past `limit`.
long read_extended(const std::string &b, size_t size_at, size_t limit, Member &m, std::string &dir, std::string &base) {
  long total = 0;
  size_t pos = size_at;
  for (;;) {
    if (pos + 2 > limit) return -1;
    unsigned h = word_at(b, pos);
    if (h == 0) return total;
    size_t type_at = pos + 2;
    // h counts the type byte, the content and the next two-byte size field, hence the minimum of
    // 3. With h = 8 at offset 24, the type is at 26, the content at 27 to 31 and the next size at
    // 32.
    if (h < 3 || type_at + h > limit) return -1;  // the next size must fit too
    std::string content = b.substr(type_at + 1, h - 3);
    switch (byte_at(b, type_at)) {
      case 0x01:
        base = content;
        break;
      case 0x02:
        m.stored_dir = content;
        dir = with_slashes(content);
        break;
      case 0x50:
        if (content.size() >= 2) m.unix_mode = static_cast<uint16_t>(word_at(content, 0));
        break;
      case 0x54:
        if (content.size() >= 4) m.unix_stamp = long_at(content, 0);
        break;
      default:
        break;
    }
    total += h;
    pos = type_at + h - 2;  // the next size field
  }
}

}  // namespace

Archive parse(const std::string &b, size_t start) {
  Archive a;
  size_t pos = start;
  for (;;) {
    if (pos >= b.size()) {
      a.end = b.size();
      return a;
    }
    if (b[pos] == 0) {
      a.end_byte = true;
      a.end = pos;
      return a;
    }
    // The reads below reach offset 21 before the level's own size is checked.
    if (pos + 22 > b.size()) break;
    Member m;
    m.offset = pos;
    m.method = b.substr(pos + 2, 5);
    m.level = static_cast<int>(byte_at(b, pos + 20));
    uint32_t stored = long_at(b, pos + 7);
    m.original = long_at(b, pos + 11);
    std::string dir, base;
    if (m.level == 0 || m.level == 1) {
      size_t s = byte_at(b, pos);
      size_t n = byte_at(b, pos + 21);
      // The size byte leaves out the first two bytes of the header, so 20 fixed bytes and the name
      // must fit in s.
      if (pos + s + 2 > b.size() || s < 20 + n) break;
      base = b.substr(pos + 22, n);
      size_t r = s - n;
      m.os = -1;
      if (r >= 22) m.crc = static_cast<uint16_t>(word_at(b, pos + 22 + n));
      if (r >= 24) m.os = static_cast<int>(byte_at(b, pos + 24 + n));
      m.header_length = s + 2;
      m.packed = stored;
      if (m.level == 0) {
        if (m.os == 'U' && r >= 34) {
          m.unix_stamp = long_at(b, pos + 26 + n);
          m.unix_mode = static_cast<uint16_t>(word_at(b, pos + 30 + n));
        }
      } else {
        long e = read_extended(b, pos + s, b.size(), m, dir, base);
        // At level 1 the stored size includes the extended headers: 100 stored with 20 of them
        // leaves 80 packed.
        if (e < 0 || static_cast<uint32_t>(e) > stored) break;
        m.header_length += static_cast<size_t>(e);
        m.packed = stored - static_cast<uint32_t>(e);
      }
    } else if (m.level == 2) {
      size_t t = word_at(b, pos);
      // 26 is the 24 fixed bytes plus the first extended size field.
      if (t < 26 || pos + t > b.size()) break;
      m.crc = static_cast<uint16_t>(word_at(b, pos + 21));
      m.os = static_cast<int>(byte_at(b, pos + 23));
      m.unix_stamp = long_at(b, pos + 15);
      if (read_extended(b, pos + 24, pos + t, m, dir, base) < 0) break;
      m.header_length = t;
      m.packed = stored;
    } else {
      break;
    }
    m.stored_base = base;
    m.name = dir + with_slashes(base);
    m.length = m.header_length + m.packed;
    if (pos + m.length > b.size()) break;
    a.members.push_back(m);
    pos += m.length;
  }
  // Every break out of the loop lands here with the failing member left out and pos still at its
  // first byte.
  a.damaged = true;
  a.end = pos;
  return a;
}

std::vector<std::string> names(const Archive &a) {
  std::vector<std::string> v;
  for (const Member &m : a.members) v.push_back(m.name);
  return v;
}

std::string bytes_of(const std::string &bytes, const Member &m) { return bytes.substr(m.offset, m.length); }

// With duplicate names the first member wins; the pointer is into a.members and lasts no longer
// than that vector's storage.
const Member *find(const Archive &a, const std::string &name) {
  for (const Member &m : a.members)
    if (m.name == name) return &m;
  return nullptr;
}

}  // namespace archive_walk
