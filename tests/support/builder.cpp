// Byte-level assembly of member headers and archives for tests.
#include "support/builder.h"

namespace builder {

// Assembles headers by appending little-endian fields to a growing byte vector, then going back to
// fill in the bytes that depend on the finished length. build_header picks the layout from the
// level; for levels 1 and 2, ext_chain first turns the member into a list of extended headers and
// put_chain lays them out. Overrides in the MemberSpec for a size, checksum or level byte change
// only the bytes written, not the layout around them. build_member adds the packed data, and
// build_archive joins members.
static void put8(Bytes &b, unsigned v) { b.push_back(static_cast<uint8_t>(v)); }
static void put16(Bytes &b, unsigned v) {
  put8(b, v & 0xFF);
  put8(b, (v >> 8) & 0xFF);
}
static void put32(Bytes &b, uint64_t v) {
  for (int i = 0; i < 4; i++) put8(b, static_cast<unsigned>((v >> (8 * i)) & 0xFF));
}
static void append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }
static void append(Bytes &b, const std::string &more) { b.insert(b.end(), more.begin(), more.end()); }

Bytes to_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }
std::string to_string(const Bytes &b) { return std::string(b.begin(), b.end()); }

ExtHeader ext_raw(uint8_t type, const Bytes &data) { return ExtHeader{type, data, std::nullopt}; }
ExtHeader ext_name(const std::string &name) { return ext_raw(0x01, to_bytes(name)); }
ExtHeader ext_dir(const std::string &dir) { return ext_raw(0x02, to_bytes(dir)); }
static ExtHeader ext16(uint8_t type, uint16_t v) {
  Bytes d;
  put16(d, v);
  return ext_raw(type, d);
}
ExtHeader ext_attribute(uint16_t attr) { return ext16(0x40, attr); }
ExtHeader ext_mode(uint16_t mode) { return ext16(0x50, mode); }
ExtHeader ext_owner(uint16_t gid, uint16_t uid) {
  Bytes d;
  put16(d, gid);
  put16(d, uid);
  return ext_raw(0x51, d);
}
ExtHeader ext_mtime(uint32_t t) {
  Bytes d;
  put32(d, t);
  return ext_raw(0x54, d);
}

uint8_t sum8(const uint8_t *p, size_t n) {
  unsigned s = 0;
  for (size_t i = 0; i < n; i++) s += p[i];
  return static_cast<uint8_t>(s & 0xFF);
}

// Works bit by bit from zero with the reflected polynomial, low bit first and no final inversion;
// empty data gives 0 and the single byte 0x01 gives 0xC0C1.
uint16_t crc16(const Bytes &data) {
  unsigned crc = 0;
  for (uint8_t byte : data) {
    crc ^= byte;
    for (int k = 0; k < 8; k++) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return static_cast<uint16_t>(crc);
}
uint16_t crc16(const std::string &data) { return crc16(to_bytes(data)); }

// Seconds are stored halved, so an odd second is lost. Fields are not masked, so an out-of-range
// one spills into its neighbour. The arguments 2002, 4, 10, 9, 33, 0 give 0x2C8A4C20.
uint32_t dos_stamp(int year, int month, int day, int hour, int minute, int second) {
  return (static_cast<uint32_t>(year - 1980) << 25) | (static_cast<uint32_t>(month) << 21) |
         (static_cast<uint32_t>(day) << 16) | (static_cast<uint32_t>(hour) << 11) |
         (static_cast<uint32_t>(minute) << 5) | static_cast<uint32_t>(second / 2);
}

// Directory part of a '/'-delimited path (up to and including the last '/'),
// and the base name after it.
static std::string dir_part(const std::string &name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}
static std::string base_part(const std::string &name) { return name.substr(dir_part(name).size()); }

// Offsets 2..20, common to all levels: method, sizes, stamp, attribute, level.
static void put_common(Bytes &h, const MemberSpec &m, uint64_t packed_size) {
  // h must hold just the two leading bytes here: the method then lands at offset 2 and the packed
  // size at 7, where build_header patches it for level 1.
  std::string method = m.method;
  method.resize(5, '\0');
  append(h, method);
  put32(h, packed_size);
  put32(h, m.original_size ? *m.original_size : m.packed.size());
  put32(h, m.stamp);
  put8(h, m.attribute);
  put8(h, m.level_byte ? *m.level_byte : static_cast<uint8_t>(m.level));
}

// The extended headers of a level-1/2 member, in the order they are written.
static std::vector<ExtHeader> ext_chain(const MemberSpec &m) {
  std::vector<ExtHeader> chain;
  if (m.auto_ext) {
    bool unix_os = m.os == 'U';
    if (unix_os) {
      chain.push_back(ext_mode(m.unix_mode));
      chain.push_back(ext_owner(m.unix_gid, m.unix_uid));
    }
    if (!m.name_field) {
      std::string dir = dir_part(m.name);
      for (char &c : dir)
        if (c == '/') c = '\xff';
      if (!dir.empty()) chain.push_back(ext_dir(dir));
    }
    if (m.level == 2) chain.push_back(ext_name(m.name_field ? *m.name_field : base_part(m.name)));
    if (unix_os && m.level == 1) chain.push_back(ext_mtime(m.unix_stamp));
  }
  chain.insert(chain.end(), m.ext.begin(), m.ext.end());
  return chain;
}

static uint16_t ext_size(const ExtHeader &e) {
  // The 3 is the type byte plus the 16-bit size field: a mode header with 2 data bytes has size 5.
  return e.size ? *e.size : static_cast<uint16_t>(e.data.size() + 3);
}

// Writes the chain after its first size field: each header's type and
// contents followed by the size of the next one (the last: ext_end).
static size_t put_chain(Bytes &h, const std::vector<ExtHeader> &chain, uint16_t ext_end) {
  size_t start = h.size();
  for (size_t i = 0; i < chain.size(); i++) {
    put8(h, chain[i].type);
    append(h, chain[i].data);
    // Each size is written at the tail of the header before it. For a mode and an owner header the
    // caller writes 5, this loop writes 7 and then ext_end, and 12 bytes are counted.
    put16(h, i + 1 < chain.size() ? ext_size(chain[i + 1]) : ext_end);
  }
  return h.size() - start;
}

static void finish_checksummed(Bytes &h, const MemberSpec &m, size_t base_len) {
  // The size and checksum bytes themselves are not counted. The sum covers the true length even
  // when header_size puts a different one in the first byte.
  size_t s = base_len - 2;
  h[0] = static_cast<uint8_t>(m.header_size ? *m.header_size : static_cast<int>(s));
  uint8_t sum = sum8(h.data() + 2, s);
  if (m.bad_checksum) sum = static_cast<uint8_t>(sum + 1);
  h[1] = m.checksum ? *m.checksum : sum;
}

Bytes build_header(const MemberSpec &m) {
  Bytes h = {0, 0};
  // A negative override keeps its low 32 bits once stored: -1 becomes FF FF FF FF.
  uint64_t packed_size = m.packed_size ? static_cast<uint64_t>(*m.packed_size) : m.packed.size();
  if (m.level == 0) {
    put_common(h, m, packed_size);
    std::string name = m.name;
    for (char &c : name)
      if (c == '/') c = m.level0_delim;
    put8(h, static_cast<unsigned>(name.size()));
    append(h, name);
    if (m.with_crc) {
      put16(h, m.crc);
      if (m.os >= 0) {
        put8(h, static_cast<unsigned>(m.os));
        if (m.level0_tail) {
          append(h, *m.level0_tail);
        } else if (m.os == 'U') {
          put8(h, m.minor_version);
          put32(h, m.unix_stamp);
          put16(h, m.unix_mode);
          put16(h, m.unix_uid);
          put16(h, m.unix_gid);
        }
      }
    }
    finish_checksummed(h, m, h.size());
    return h;
  }

  std::vector<ExtHeader> chain = ext_chain(m);
  uint16_t first_size = chain.empty() ? m.ext_end : ext_size(chain[0]);
  if (m.level == 1) {
    std::string field = m.name_field ? *m.name_field : base_part(m.name);
    // The packed size is 0 for now, because at level 1 it includes the extended headers, whose
    // length is known only after put_chain.
    put_common(h, m, 0);
    put8(h, static_cast<unsigned>(field.size()));
    append(h, field);
    put16(h, m.crc);
    put8(h, static_cast<unsigned>(m.os));
    append(h, m.level1_extra);
    put16(h, first_size);
    // Taken before the chain is written: the size byte and the checksum cover the header through
    // the first size field and no further.
    size_t base_len = h.size();
    size_t e = put_chain(h, chain, m.ext_end);
    uint64_t stored = m.packed_size ? packed_size : m.packed.size() + e;
    // Must precede finish_checksummed, as offsets 7 to 10 are part of the sum. With 100 packed
    // bytes and a 12-byte chain, 112 is stored.
    for (int i = 0; i < 4; i++) h[7 + i] = static_cast<uint8_t>((stored >> (8 * i)) & 0xFF);
    finish_checksummed(h, m, base_len);
    return h;
  }

  put_common(h, m, packed_size);
  put16(h, m.crc);
  put8(h, static_cast<unsigned>(m.os));
  put16(h, first_size);
  put_chain(h, chain, m.ext_end);
  append(h, m.level2_padding);
  // T counts the whole header, including its own two bytes, the chain and the padding. It fills
  // the two places that hold size and checksum at the lower levels.
  unsigned t = m.header_size ? static_cast<unsigned>(*m.header_size) : static_cast<unsigned>(h.size());
  h[0] = static_cast<uint8_t>(t & 0xFF);
  h[1] = static_cast<uint8_t>((t >> 8) & 0xFF);
  return h;
}

Bytes build_member(const MemberSpec &m) {
  Bytes b = build_header(m);
  append(b, m.packed);
  return b;
}

Bytes build_archive(const std::vector<MemberSpec> &members, bool end_byte, const Bytes &prefix) {
  Bytes b = prefix;
  for (const MemberSpec &m : members) append(b, build_member(m));
  if (end_byte) put8(b, 0);
  return b;
}

Bytes sfx_prefix(size_t n) {
  Bytes b;
  b.reserve(n);
  for (size_t i = 0; i < n; i++) {
    uint8_t c = static_cast<uint8_t>((i * 131 + 7) & 0xFF);
    // 131 is odd, so the sequence runs through all 256 byte values and would otherwise produce '-'
    // once in every 256 bytes.
    if (c == '-') c = '+';
    b.push_back(c);
  }
  if (n >= 2) {
    b[0] = 'M';
    b[1] = 'Z';
  }
  return b;
}

}  // namespace builder
