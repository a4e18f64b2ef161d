// Case-blind comparison, the self-extracting prefix and path delimiters.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "header.h"
#include "util.h"

namespace {

// The backquote and the brace sit just outside 'a' to 'z' in ASCII. 0xe4 is a lower-case letter in
// Latin-1, and it passes unchanged, as do 0 and -1.
TEST(Util, MyToupperFoldsOnlyAsciiLowerCase) {
  EXPECT_EQ(my_toupper('a'), 'A');
  EXPECT_EQ(my_toupper('z'), 'Z');
  EXPECT_EQ(my_toupper('A'), 'A');
  EXPECT_EQ(my_toupper('`'), '`');
  EXPECT_EQ(my_toupper('{'), '{');
  EXPECT_EQ(my_toupper(0xe4), 0xe4);
  EXPECT_EQ(my_toupper(0), 0);
  EXPECT_EQ(my_toupper(-1), -1);
}

// The result is 0 for equal and 1 for different, with no ordering: "a" against "b" gives 1 both
// ways round. The last two pairs differ only in bit 0x20, so folding by masking that bit would
// wrongly match them.
TEST(Util, Strucmp) {
  struct Case {
    const char *s, *t;
    int expect;
  };
  const Case cases[] = {
      {"", "", 0},         {".lzh", ".LZH", 0}, {".LzH", ".lZh", 0}, {".lzh", ".lz", 1},
      {".lz", ".lzh", 1},  {"a", "b", 1},       {"b", "a", 1},       {"", "a", 1},
      {"abc", "abd", 1},   {"[", "{", 1},       {"@", "`", 1},
  };
  for (const auto &c : cases) EXPECT_EQ(strucmp(c.s, c.t), c.expect) << c.s << " / " << c.t;
}

// The name must end in .exe, .com or .x in either case. The dot is required, so "EXE" fails, and
// only the last suffix counts, so "a.exe.lzh" fails too.
TEST(Util, ArchiveIsMsdosSfx1) {
  for (const char *yes : {"A.EXE", "a.exe", "b.Com", "c.x", "C.X", ".x", "dir/a.eXe"}) {
    EXPECT_TRUE(archive_is_msdos_sfx1(yes)) << yes;
  }
  for (const char *no : {"a.ex", "a.exe.lzh", "a.c", "x", "-", "", "EXE", "a.lzh", "a.lzs", "COM", "ax"}) {
    EXPECT_FALSE(archive_is_msdos_sfx1(no)) << no;
  }
}

TEST(Util, ConvdelimReplacesEveryDelimiterAndPointsPastTheLast) {
  struct Case {
    std::string in;
    char delim;
    std::string out;
    size_t after;  // offset of the returned pointer
  };
  // Slash, backslash and 0xff all count as delimiters. In the first row they stand at offsets 1, 3
  // and 5, so the pointer lands at 6; without a delimiter it stays at the start.
  const Case cases[] = {
      {"a/b\\c\xff" "d", '/', "a/b/c/d", 6},
      {"a/b\\c\xff" "d", '\xff', "a\xff" "b\xff" "c\xff" "d", 6},
      {"plain", '/', "plain", 0},
      {"", '/', "", 0},
      {"dir/", '\xff', "dir\xff", 4},
  };
  for (const auto &c : cases) {
    // The replacement is done in place, so it needs a writable, terminated copy.
    std::vector<char> buf(c.in.begin(), c.in.end());
    buf.push_back('\0');
    char *after = convdelim(buf.data(), c.delim, false);
    EXPECT_EQ(std::string(buf.data()), c.out);
    EXPECT_EQ(static_cast<size_t>(after - buf.data()), c.after);
  }
}

// A level-1 style header start at the front of bytes: size byte, checksum
// over the size bytes that follow, method at offset 2.
std::string header_bytes(const std::string &method, int size, bool good_sum) {
  // The size byte does not count itself or the checksum, hence the 2 extra bytes. The size must be
  // at least 5 to hold the method.
  std::string h(2 + static_cast<size_t>(size), '\0');
  h[0] = static_cast<char>(size);
  for (size_t i = 0; i < 5; i++) h[2 + i] = method[i];
  for (int i = 7; i < 2 + size; i++) h[static_cast<size_t>(i)] = static_cast<char>('A' + i % 26);
  unsigned sum = 0;
  for (int i = 2; i < 2 + size; i++) sum += static_cast<unsigned char>(h[static_cast<size_t>(i)]);
  // The checksum is the sum modulo 256; a bad one is off by exactly 1.
  h[1] = static_cast<char>((sum + (good_sum ? 0 : 1)) & 0xff);
  return h;
}

// Runs the scan over bytes and reports the stream position afterwards (-1
// when no header was found and the stream went back to 0).
long scan(const std::string &bytes, long start = 0) {
  FILE *fp = tmpfile();
  fwrite(bytes.data(), 1, bytes.size(), fp);
  fseek(fp, start, SEEK_SET);
  boolean found = skip_msdos_sfx1_code(fp);
  long pos = ftell(fp);
  fclose(fp);
  // No row expects -2, so a failed scan that leaves the stream away from its start always fails
  // the test.
  if (!found) return pos == start ? -1 : -2;
  return pos;
}

TEST(Util, SkipMsdosSfx1Code) {
  std::string hdr = header_bytes("-lh5-", 30, true);
  std::string code(3000, '\x90');
  std::string fake = header_bytes("-lh5-", 30, false);
  struct Case {
    const char *what;
    std::string bytes;
    long expect;
  };
  // The bare method text is skipped, so the header is found at 100 + 5 + 100 = 205. With 4076
  // bytes in front, the 32-byte header begins inside the 4096-byte block but ends at 4108, and is
  // not accepted.
  const Case cases[] = {
      {"header at offset 0", hdr + "rest", 0},
      {"after 3000 bytes of code", code + hdr + "rest", 3000},
      {"method text without size and checksum", std::string(100, 'x') + "-lh5-" + std::string(100, 'x') + hdr,
       205},
      {"wrong checksum passed over", fake + code + hdr, static_cast<long>(fake.size() + 3000)},
      {"size byte of 20 is too small", header_bytes("-lh5-", 20, true) + std::string(50, 'x'), -1},
      {"method not starting -l", header_bytes("-pm2-", 30, true), -1},
      {"checksummed bytes past the scanned block", std::string(4096 - 20, 'x') + hdr, -1},
      {"header beyond 4096 bytes", std::string(5000, 'x') + hdr, -1},
      {"short file", "-l", -1},
      {"empty file", "", -1},
  };
  for (const auto &c : cases) EXPECT_EQ(scan(c.bytes), c.expect) << c.what;
}

// The scan begins at offset 10, yet the result is an absolute file position: 10 + 500 = 510. On
// failure the stream returns to 10, not to 0.
TEST(Util, SkipMsdosSfx1CodeCountsFromTheCurrentPosition) {
  std::string hdr = header_bytes("-lh1-", 40, true);
  EXPECT_EQ(scan(std::string(10, 'x') + std::string(500, 'y') + hdr, 10), 510);
  EXPECT_EQ(scan(std::string(10, 'x') + std::string(500, 'y'), 10), -1);
}

}  // namespace
