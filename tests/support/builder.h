// Test-side archive builder: assembles member headers of levels 0, 1 and 2
// byte by byte from the on-disk layouts (independently of the product's own
// header code), with any extended headers, right or wrong checksums, any OS
// byte, arbitrary packed bytes and sizes that may lie; and whole archives.
//
// Typical use:
//   builder::MemberSpec m;
//   m.method = "-lh5-";
//   m.name = "dir/a.txt";
//   m.packed = packed_bytes;
//   m.original_size = 1234;
//   m.crc = builder::crc16(original_bytes);
//   auto archive = builder::build_archive({m});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace builder {

using Bytes = std::vector<uint8_t>;

// One extended header (levels 1 and 2). On disk it is its 16-bit size h,
// then the type byte, then the contents; h counts all three.
struct ExtHeader {
  uint8_t type = 0;
  Bytes data;
  std::optional<uint16_t> size;  // the size written; default data.size() + 3
};

ExtHeader ext_raw(uint8_t type, const Bytes &data);
ExtHeader ext_name(const std::string &name);        // 0x01
ExtHeader ext_dir(const std::string &dir);          // 0x02, bytes as given (use '\xff' delimiters)
ExtHeader ext_attribute(uint16_t attr);             // 0x40
ExtHeader ext_mode(uint16_t mode);                  // 0x50
ExtHeader ext_owner(uint16_t gid, uint16_t uid);    // 0x51: group first, then user
ExtHeader ext_mtime(uint32_t t);                    // 0x54

struct MemberSpec {
  int level = 1;                      // layout to build: 0, 1 or 2
  std::optional<uint8_t> level_byte;  // byte written at offset 20; default `level`
  std::string method = "-lh0-";       // written as 5 bytes (cut or zero-padded)

  // The member path, '/'-delimited. Level 0: stored whole in the name field,
  // with '/' replaced by `level0_delim`. Levels 1 and 2 (with auto_ext): the
  // part after the last '/' goes to the name field (level 1) or to a 0x01
  // extended header (level 2), the directory part with a trailing delimiter
  // goes to a 0x02 header with 0xFF delimiters. A name that ends with '/' is
  // a directory entry with an empty base name.
  std::string name = "a.txt";
  char level0_delim = '/';
  // Level 1/2: the bytes of the name field (level 1) or of the 0x01 header
  // (level 2) when set, instead of the base name of `name`; no split.
  std::optional<std::string> name_field;

  Bytes packed;                           // the packed data that follows the header
  std::optional<int64_t> packed_size;     // stored packed size; default packed.size() (+ E at level 1)
  std::optional<uint32_t> original_size;  // default packed.size()
  uint32_t stamp = 0x2C8A4C20;            // time field as stored: MS-DOS (levels 0, 1), seconds (level 2)
  uint8_t attribute = 0x20;

  uint16_t crc = 0;
  bool with_crc = true;  // level 0 only: false gives the bare tail R = 20 (no CRC, no OS)
  int os = 'U';          // OS byte; level 0 only: -1 leaves it out (R = 22)

  // Level-0 bytes after the OS byte. Default: the 11-byte Unix extension
  // (minor_version, unix_stamp, unix_mode, unix_uid, unix_gid) when os is 'U',
  // nothing otherwise.
  std::optional<Bytes> level0_tail;
  uint8_t minor_version = 0;
  uint32_t unix_stamp = 0;  // level-0 Unix extension and the 0x54 header
  uint16_t unix_mode = 0100644;
  uint16_t unix_uid = 0;
  uint16_t unix_gid = 0;

  // Level 1: bytes inserted after the OS byte, before the first extended-header
  // size (they are counted by S and checksummed).
  Bytes level1_extra;

  // Extended headers (levels 1 and 2). With auto_ext the builder first writes,
  // in this order: when os is 'U', 0x50 (unix_mode) and 0x51 (unix_gid,
  // unix_uid); the directory header 0x02 taken from `name` (when it has a
  // directory part); at level 2 the name header 0x01; when os is 'U' and at
  // level 1, 0x54 (unix_stamp). `ext` follows them, in order. Without
  // auto_ext only `ext` is written.
  bool auto_ext = true;
  std::vector<ExtHeader> ext;
  uint16_t ext_end = 0;       // the size that ends the chain
  Bytes level2_padding;       // level 2: bytes after the final size, counted in T

  // Lies and damage.
  std::optional<int> header_size;  // byte S (levels 0, 1) or 16-bit T (level 2) to write instead
  std::optional<uint8_t> checksum;  // checksum byte to write (levels 0, 1); default the right sum
  bool bad_checksum = false;        // write the right sum + 1
};

// The header bytes alone, and the header followed by the packed bytes.
Bytes build_header(const MemberSpec &m);
Bytes build_member(const MemberSpec &m);

// Members back to back, optionally behind a prefix (self-extracting program
// code) and closed by the zero end byte.
Bytes build_archive(const std::vector<MemberSpec> &members, bool end_byte = true, const Bytes &prefix = {});

// n bytes of stand-in program code that hold no byte pattern a header scan
// could take for a level-0/1 header.
Bytes sfx_prefix(size_t n);

// Additive checksum of levels 0 and 1: the sum of the bytes modulo 256.
uint8_t sum8(const uint8_t *p, size_t n);
// CRC-16/ARC of member data.
uint16_t crc16(const Bytes &data);
uint16_t crc16(const std::string &data);
// MS-DOS packed date and time (year 1980..2107).
uint32_t dos_stamp(int year, int month, int day, int hour, int minute, int second);

Bytes to_bytes(const std::string &s);
std::string to_string(const Bytes &b);

}  // namespace builder
