// The input format of the whole-command fuzz target (see the header).
#include "support/fuzz_archive.h"

#include <algorithm>

namespace fuzz_archive {

// A position here is the number stored in an input, so reordering or adding entries changes what
// existing inputs and seeds mean.
const std::vector<std::string> &method_ids() {
  static const std::vector<std::string> ids = {"-lh0-", "-lh1-", "-lh2-", "-lh3-", "-lh4-", "-lh5-",
                                               "-lh6-", "-lh7-", "-lzs-", "-lz5-", "-lz4-", "-pm0-",
                                               "-pm2-", "-lhd-", "-lhx-"};
  return ids;
}

// The id must be in the list: an unlisted one gives 15, one past the last index.
uint8_t method_index(const std::string &id) {
  const auto &ids = method_ids();
  return static_cast<uint8_t>(std::find(ids.begin(), ids.end(), id) - ids.begin());
}

namespace {
// Reads never go past the end: byte() then yields 0 and bytes() returns what is left.
struct Reader {
  const uint8_t *p;
  size_t left;
  unsigned byte() {
    if (left == 0) return 0;
    left--;
    return *p++;
  }
  uint32_t le(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v |= static_cast<uint32_t>(byte()) << (8 * i);
    return v;
  }
  Bytes bytes(size_t n) {
    n = std::min(n, left);
    Bytes b(p, p + n);
    p += n;
    left -= n;
    return b;
  }
};

void put_le(Bytes &b, uint32_t v, int n) {
  for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
}  // namespace

// Every byte string parses, since out-of-range values are reduced by modulo or masks. Bytes after
// the fourth member are ignored.
Input parse(const uint8_t *data, size_t size) {
  Reader r{data, size};
  Input in;
  in.flags = static_cast<uint8_t>(r.byte());
  const size_t nmethods = method_ids().size();
  while (r.left > 0 && in.members.size() < MAX_MEMBERS) {
    Member m;
    // Value 16 gives level 16 % 3 = 1 and method 16 / 3 = 5, which is -lh5-.
    const unsigned lm = r.byte();
    m.level = static_cast<uint8_t>(lm % 3);
    m.method = static_cast<uint8_t>((lm / 3) % nmethods);
    const unsigned modes = r.byte();
    // Both enums have exactly four values, so two bits always name a valid one; the upper four
    // bits are ignored.
    m.original_mode = static_cast<OriginalMode>(modes & 3);
    m.packed_mode = static_cast<PackedMode>((modes >> 2) & 3);
    m.original_field = r.le(4);
    m.packed_field = static_cast<uint16_t>(r.le(2));
    m.crc = static_cast<uint16_t>(r.le(2));
    const Bytes name = r.bytes(r.byte() % 16);
    m.name.assign(name.begin(), name.end());
    m.data = r.bytes(r.le(2));
    in.members.push_back(std::move(m));
  }
  return in;
}

// Undoes parse only while the fields fit the format: level below 3, a name of at most 15 bytes,
// data of at most 65535 bytes and no more than MAX_MEMBERS members. Nothing here checks that.
Bytes serialize(const Input &in) {
  Bytes b{in.flags};
  for (const Member &m : in.members) {
    b.push_back(static_cast<uint8_t>(m.level + 3 * m.method));
    b.push_back(static_cast<uint8_t>(m.original_mode | (m.packed_mode << 2)));
    put_le(b, m.original_field, 4);
    put_le(b, m.packed_field, 2);
    put_le(b, m.crc, 2);
    b.push_back(static_cast<uint8_t>(m.name.size()));
    b.insert(b.end(), m.name.begin(), m.name.end());
    put_le(b, static_cast<uint32_t>(m.data.size()), 2);
    b.insert(b.end(), m.data.begin(), m.data.end());
  }
  return b;
}

builder::MemberSpec spec(const Member &m) {
  builder::MemberSpec s;
  s.level = m.level;
  s.method = method_ids()[m.method];
  // An empty name or one with a NUL byte would not survive the header.
  s.name = m.name.empty() || m.name.find('\0') != std::string::npos ? "f" : m.name;
  s.packed = m.data;
  s.crc = m.crc;
  s.os = 'U';
  s.unix_stamp = 1000000000;
  if (s.method == "-lhd-") {
    s.attribute = 0x10;
    s.unix_mode = 040755;
  }
  const uint64_t n = m.data.size();
  switch (m.original_mode) {
    case ORIGINAL_SMALL: s.original_size = m.original_field & 0xFFFF; break;
    case ORIGINAL_FULL: s.original_size = m.original_field; break;
    // Field 0 claims 4294967295 bytes and field 0xFFFF claims 4294901760.
    case ORIGINAL_HUGE: s.original_size = 0xFFFFFFFFu - (m.original_field & 0xFFFF); break;
    // The + 1 makes 8 * n itself reachable and avoids a modulo by zero for empty data: 10 packed
    // bytes allow 0 to 80.
    case ORIGINAL_RATIO: s.original_size = static_cast<uint32_t>(m.original_field % (8 * n + 1)); break;
  }
  if (m.packed_mode != PACKED_EXACT) {
    // The stored packed size of the true length (level 1 adds the extended
    // headers to it), read back from the header built without a lie.
    const Bytes h = builder::build_header(s);
    // The size sits low byte first at offsets 7 to 10. The top byte is widened before the shift
    // because a value of 0x80 or more would not fit a 32-bit int.
    const int64_t exact = h[7] | (h[8] << 8) | (h[9] << 16) | (int64_t{h[10]} << 24);
    switch (m.packed_mode) {
      // With an exact size of 20, a field of 5 stores 15 and a field of 30 stores 0.
      case PACKED_SHORTER: s.packed_size = std::max<int64_t>(0, exact - m.packed_field); break;
      case PACKED_LONGER: s.packed_size = exact + m.packed_field; break;
      default: s.packed_size = m.packed_field; break;
    }
  }
  return s;
}

Bytes archive(const Input &in) {
  std::vector<builder::MemberSpec> specs;
  for (const Member &m : in.members) specs.push_back(spec(m));
  // Members keep their input order; the end byte is written unless the NO_END_BYTE flag is set.
  return builder::build_archive(specs, (in.flags & NO_END_BYTE) == 0);
}

}  // namespace fuzz_archive
