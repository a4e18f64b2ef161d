// Member headers: reading every level against hand-built bytes, writing
// exact bytes, and reading back what was written.
#include "header.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "support/builder.h"
#include "support/exit_hook.h"

namespace {

using builder::Bytes;
using builder::MemberSpec;

// Saves and restores the option flags the header code reads, and fixes TZ.
class HeaderTest : public ::testing::Test {
 protected:
  // MS-DOS stamps hold local time, so the Unix seconds expected below are right only in a fixed
  // zone. Setting it before each test also undoes the zone change made by StampConversions.
  void SetUp() override {
    saved_level = header_level;
    saved_generic = generic_format;
    saved_method = compress_method;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    header_level = saved_level;
    generic_format = saved_generic;
    compress_method = saved_method;
  }
  int saved_level = 1;
  boolean saved_generic = 0;
  int saved_method = 5;
};

// What one get_header call left behind. The defaults mark what was not reached: next starts at -2
// because -1 already means EOF, and exit_status stays -1 unless a fatal error was thrown.
struct Read {
  boolean ok = FALSE;
  header_read status = header_read::end;
  std::string problem;  // the text given for a cut or damaged header
  LzHeader hdr{};
  long pos = -1;    // stream position after get_header
  int next = -2;    // the byte after skipping packed_size (EOF = -1)
  std::string err;  // standard error
  int exit_status = -1;
};

// The stream is rewound so that get_header starts at offset 0, and the caller must close it. Empty
// input skips fwrite, as data() of an empty vector may be null.
FILE *stream_of(const Bytes &bytes) {
  FILE *fp = tmpfile();
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), fp);
  rewind(fp);
  return fp;
}

// Runs get_header on `bytes`; a fatal error is caught and its status kept.
Read read_bytes(const Bytes &bytes) {
  Read r;
  // While the hook is in place a fatal exit arrives as a ProcessExit exception, so the test
  // process survives and the catch below can record the status.
  ScopedExitHook hook;
  FILE *fp = stream_of(bytes);
  ::testing::internal::CaptureStderr();
  errno = 0;
  try {
    const char *problem = "";
    r.status = get_header(fp, &r.hdr, &problem);
    r.ok = r.status == header_read::member;
    r.problem = problem;
    r.pos = ftell(fp);
    if (r.ok) {
      // Skipping the packed data lands on the byte after the member. A wrong packed_size or a
      // wrong stop position of the header reader therefore shows up as a wrong byte here.
      fseek(fp, r.hdr.packed_size, SEEK_CUR);
      r.next = getc(fp);
    }
  } catch (const ProcessExit &e) {
    r.exit_status = e.status;
  }
  // Fetched after the catch, so that the capture is ended on both paths; a capture left open would
  // break the next one.
  r.err = ::testing::internal::GetCapturedStderr();
  fclose(fp);
  return r;
}

// A member followed by a marker byte, so that framing can be checked.
constexpr uint8_t MARK = 0x5A;
// Expecting next == MARK in a test means that the header length and the packed size together led
// exactly to the end of the member.
Read read_member(const MemberSpec &m) {
  Bytes b = builder::build_member(m);
  b.push_back(MARK);
  return read_bytes(b);
}

const std::string CHECKSUM_WARNING = "Kesto: Warning: Checksum error (Obrik file?) \n";
const std::string UNKNOWN_WARNING = "Kesto: Warning: Unknown header (Obrik file ?) \n";

// Base member that the tests then alter field by field. It has 7 packed bytes, which is the 7 seen
// in later packed_size checks; an os of -1 leaves out the OS byte at level 0.
MemberSpec member(int level, const std::string &name, int os = 'U') {
  MemberSpec m;
  m.level = level;
  m.name = name;
  m.os = os;
  m.method = "-lh5-";
  m.packed = builder::to_bytes("packed!");
  m.original_size = 1000;
  m.crc = 0xBEEF;
  return m;
}

// ---------------------------------------------------------------- reading

TEST_F(HeaderTest, EndOfArchive) {
  // A first byte of zero ends the archive whatever follows it, just as an empty stream does. Both
  // are normal ends, so nothing may be printed.
  for (const Bytes &b : {Bytes{}, Bytes{0}, Bytes{0, 1, 2}}) {
    Read r = read_bytes(b);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "");
  }
}

// With no OS byte the case of the name decides: one small letter anywhere, as in dir\File, keeps
// the letters as they are. Backslashes become slashes either way.
TEST_F(HeaderTest, Level0GenericNamesFoldOnlyWhenAllCapitals) {
  struct Case {
    const char *stored;
    const char *read;
  } cases[] = {
      {"README.TXT", "readme.txt"},
      {"ReadMe.TXT", "ReadMe.TXT"},
      {"DIR\\FILE", "dir/file"},
      {"dir\\File", "dir/File"},
  };
  for (const Case &c : cases) {
    MemberSpec m = member(0, c.stored);
    m.with_crc = false;  // R = 20
    m.stamp = builder::dos_stamp(1996, 1, 1, 12, 30, 10);
    Read r = read_member(m);
    ASSERT_TRUE(r.ok) << c.stored;
    EXPECT_STREQ(r.hdr.name, c.read);
    EXPECT_FALSE(r.hdr.has_crc);
    EXPECT_EQ(r.hdr.extend_type, 0);
    // header_size leaves out the first two bytes, the size and the checksum. README.TXT has 10
    // characters, giving 20 + 10 = 30, and the stream then stands at 32.
    EXPECT_EQ(r.hdr.header_size, 20 + static_cast<int>(strlen(c.stored)));
    EXPECT_EQ(r.pos, r.hdr.header_size + 2);
    EXPECT_EQ(r.next, MARK);
    EXPECT_EQ(r.hdr.unix_last_modified_stamp, 820499410);  // 1996-01-01 12:30:10 UTC
    // 0x81B6 is octal 0100666, a regular file that all may read and write. It is the default when
    // the header brings no Unix mode.
    EXPECT_EQ(r.hdr.unix_mode, 0x81B6);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(HeaderTest, Level0TailShapes) {
  // R = 22: CRC, OS 0.
  MemberSpec m = member(0, "A.TXT", -1);
  Read r = read_member(m);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.hdr.has_crc);
  EXPECT_EQ(r.hdr.crc, 0xBEEF);
  EXPECT_EQ(r.hdr.extend_type, 0);
  EXPECT_STREQ(r.hdr.name, "a.txt");
  EXPECT_EQ(r.next, MARK);

  // MS-DOS folds unconditionally.
  m = member(0, "Dir\\ReadMe", 'M');
  // Three bytes after the OS byte that mean nothing to the MS-DOS case. They belong to the header
  // length, so the reader has to step over them before the packed data.
  m.level0_tail = Bytes{1, 2, 3};
  r = read_member(m);
  ASSERT_TRUE(r.ok);
  EXPECT_STREQ(r.hdr.name, "dir/readme");
  EXPECT_EQ(r.hdr.extend_type, 'M');
  EXPECT_EQ(r.next, MARK);
}

// Under 'U' at level 0 the name is neither folded nor given slashes, unlike the generic and MS-DOS
// names above.
TEST_F(HeaderTest, Level0UnixExtension) {
  MemberSpec m = member(0, "Dir\\ReadMe");
  m.minor_version = 7;
  m.unix_stamp = 1234567890;
  m.unix_mode = 0100751;
  m.unix_uid = 501;
  m.unix_gid = 20;
  Read r = read_member(m);
  ASSERT_TRUE(r.ok);
  EXPECT_STREQ(r.hdr.name, "Dir\\ReadMe");  // byte for byte
  EXPECT_EQ(r.hdr.minor_version, 7);
  EXPECT_EQ(r.hdr.unix_last_modified_stamp, 1234567890);
  EXPECT_EQ(r.hdr.unix_mode, 0100751);
  EXPECT_EQ(r.hdr.unix_uid, 501);
  EXPECT_EQ(r.hdr.unix_gid, 20);
  // 34 is the 20 fixed bytes, 2 for the CRC, 1 for the OS and 11 for the extension; the name adds
  // its 10 characters.
  EXPECT_EQ(r.hdr.header_size, 34 + 10);
  EXPECT_EQ(r.next, MARK);
}

TEST_F(HeaderTest, Level0UnixExtensionCutShortReadsOnlyWhatIsInside) {
  // The fields that lie inside the header are taken; the others keep the
  // values of a header without the extension (time from the MS-DOS stamp).
  uint32_t dos = builder::dos_stamp(2001, 2, 3, 4, 5, 6);
  time_t dos_time = 981173106;  // 2001-02-03 04:05:06 UTC
  // The extension is laid out as version (1 byte), time (4), mode (2), uid (2) and gid (2), so the
  // fields are complete at 1, 5, 7, 9 and 11 bytes. A field that is only partly inside is not
  // taken: with 8 bytes the uid has one of its two and stays 0.
  struct Case {
    size_t avail;
    int minor;
    time_t stamp;
    unsigned mode, uid, gid;
  } cases[] = {
      {1, 9, dos_time, 0x81B6, 0, 0},         {4, 9, dos_time, 0x81B6, 0, 0},
      {5, 9, 777, 0x81B6, 0, 0},              {7, 9, 777, 0100700, 0, 0},
      {8, 9, 777, 0100700, 0, 0},             {9, 9, 777, 0100700, 42, 0},
      {10, 9, 777, 0100700, 42, 0},           {11, 9, 777, 0100700, 42, 43},
      {14, 9, 777, 0100700, 42, 43},
  };
  // A full extension followed by garbage, of which the header holds `avail` bytes.
  Bytes full = {9, 0x09, 0x03, 0, 0, 0xC0, 0x81, 42, 0, 43, 0, 0xEE, 0xEE, 0xEE};
  for (const Case &c : cases) {
    MemberSpec m = member(0, "n");
    m.stamp = dos;
    m.level0_tail = Bytes(full.begin(), full.begin() + static_cast<long>(c.avail));
    // Bytes after the header look like a Unix extension; they must not be read.
    m.packed = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB};
    Read r = read_member(m);
    ASSERT_TRUE(r.ok) << c.avail;
    EXPECT_EQ(r.hdr.minor_version, c.minor) << c.avail;
    EXPECT_EQ(r.hdr.unix_last_modified_stamp, c.stamp) << c.avail;
    EXPECT_EQ(r.hdr.unix_mode, c.mode) << c.avail;
    EXPECT_EQ(r.hdr.unix_uid, c.uid) << c.avail;
    EXPECT_EQ(r.hdr.unix_gid, c.gid) << c.avail;
    // 22 fixed bytes, 1 for the name "n", 3 for CRC and OS, then the part of the extension that is
    // present.
    EXPECT_EQ(r.pos, static_cast<long>(22 + 1 + 3 + c.avail)) << c.avail;
    EXPECT_EQ(r.next, MARK) << c.avail;
  }
}

TEST_F(HeaderTest, ChecksumMismatchWarnsAndReadingGoesOn) {
  for (int level : {0, 1}) {
    MemberSpec m = member(level, "a.txt");
    // Only the checksum byte is wrong. The fields are still used and the framing still holds, so
    // the member counts as read in spite of the warning.
    m.bad_checksum = true;
    Read r = read_member(m);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.err, CHECKSUM_WARNING);
    EXPECT_STREQ(r.hdr.name, "a.txt");
    EXPECT_EQ(r.next, MARK);
  }
}

TEST_F(HeaderTest, UnknownTailLengthEndsTheWalk) {
  // R = 21 and 23: an odd byte after the name or after the CRC.
  for (size_t extra : {1u, 3u}) {
    MemberSpec m = member(0, "a", -1);
    m.with_crc = false;
    m.level0_tail = Bytes{};
    Bytes h = builder::build_header(m);  // R = 20
    h.insert(h.end(), extra, 0x20);
    // Size and checksum are worked out again after the insertion, so that the odd length is the
    // one thing wrong and the checksum warning cannot appear in its place.
    h[0] = static_cast<uint8_t>(h.size() - 2);
    h[1] = builder::sum8(h.data() + 2, h.size() - 2);
    Read r = read_bytes(h);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, UNKNOWN_WARNING);
  }
  // S below 20, and a name length larger than S allows (checksums right).
  for (int s : {19, 24}) {
    Bytes h = builder::build_header(member(0, "abc", -1));
    h[0] = static_cast<uint8_t>(s);
    // The sum covers just the s bytes that the new size claims; a sum over the old length would
    // bring a checksum warning into the expected text.
    h[1] = builder::sum8(h.data() + 2, static_cast<size_t>(s));
    Read r = read_bytes(h);
    EXPECT_FALSE(r.ok) << s;
    EXPECT_EQ(r.err, UNKNOWN_WARNING) << s;
  }
}

TEST_F(HeaderTest, StreamEndingInsideTheHeaderIsReportedAsCut) {
  for (int level : {0, 1, 2}) {
    Bytes full = builder::build_header(member(level, "dir/name"));
    // Number of bytes before the extended headers, or the whole header at level 0. Level 1 has 22
    // fixed bytes, 4 for "name", and 5 for CRC, OS and the first extended size; cutting at base -
    // 1 = 30 loses the last of these.
    size_t base = level == 0 ? full.size() : level == 1 ? 22 + 4 + 5 : 26;
    for (size_t cut : {size_t{1}, size_t{10}, size_t{21}, base - 1}) {
      Read r = read_bytes(Bytes(full.begin(), full.begin() + static_cast<long>(cut)));
      EXPECT_EQ(r.status, header_read::cut) << level << " " << cut;
      EXPECT_EQ(r.problem, "Invalid header (Obrik file ?)") << level << " " << cut;
      EXPECT_EQ(r.err, "") << level << " " << cut;
      // Once its bytes are in, the name is kept for the report.
      size_t name_end = 22 + (level == 0 ? 8 : 4);
      EXPECT_STREQ(r.hdr.name, level != 2 && cut >= name_end ? (level == 0 ? "dir/name" : "name") : "")
          << level << " " << cut;
    }
    // The cut now falls among the extended headers, past the fixed 26 bytes, and has to be
    // reported in the same way.
    if (level == 2) {  // anywhere inside a level-2 header
      Read r = read_bytes(Bytes(full.begin(), full.end() - 1));
      EXPECT_EQ(r.status, header_read::cut);
      EXPECT_EQ(r.problem, "Invalid header (Obrik file ?)");
    }
  }
}

// At level 1 the stored size counts the extended headers as well as the data, and the reader must
// take them off again. Otherwise the seek to the next member would go too far.
TEST_F(HeaderTest, Level1PackedSizeExcludesExtendedHeaders) {
  MemberSpec a = member(1, "src/a.c");
  MemberSpec b = member(1, "b.c");
  b.packed = builder::to_bytes("second");
  Bytes archive = builder::build_archive({a, b});
  ScopedExitHook hook;
  FILE *fp = stream_of(archive);
  // One header serves all three calls, so the second check also shows that the directory src of
  // the first member does not leak into b.c.
  LzHeader hdr;
  ASSERT_EQ(get_header(fp, &hdr), header_read::member);
  EXPECT_STREQ(hdr.name, "src/a.c");
  EXPECT_EQ(hdr.packed_size, 7);  // stored 7 + 26
  // 28 is 25 fixed bytes plus the 3 of "a.c". The 26 are mode (5), owner (7), time (7) and
  // directory (3 + 4 for src and its delimiter). The second member has no directory and so 19.
  EXPECT_EQ(hdr.header_size, 28 + 26);
  EXPECT_EQ(ftell(fp), 56);
  fseek(fp, hdr.packed_size, SEEK_CUR);
  ASSERT_EQ(get_header(fp, &hdr), header_read::member);
  EXPECT_STREQ(hdr.name, "b.c");
  EXPECT_EQ(hdr.packed_size, 6);
  EXPECT_EQ(hdr.header_size, 28 + 19);
  fseek(fp, hdr.packed_size, SEEK_CUR);
  EXPECT_EQ(get_header(fp, &hdr), header_read::end);
  fclose(fp);
}

TEST_F(HeaderTest, Level1UnixFieldsComeFromExtendedHeaders) {
  MemberSpec m = member(1, "x");
  // Keeps the builder from adding its own Unix headers, so that the list below is the full set and
  // the missing time header really is missing.
  m.auto_ext = false;
  // The owner header takes the group first: 100 is the gid and 500 the uid, as the checks below
  // show.
  m.ext = {builder::ext_owner(100, 500), builder::ext_mode(040755)};
  m.stamp = builder::dos_stamp(2000, 1, 1, 0, 0, 0);
  Read r = read_member(m);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.hdr.unix_mode, 040755);
  EXPECT_EQ(r.hdr.unix_uid, 500);
  EXPECT_EQ(r.hdr.unix_gid, 100);
  // For a Unix member the MS-DOS stamp is not used as a fallback at this level, although it holds
  // a valid date here.
  EXPECT_EQ(r.hdr.unix_last_modified_stamp, 0);  // 'U' without 0x54
  EXPECT_EQ(r.next, MARK);

  m.ext.push_back(builder::ext_mtime(1600000000));
  r = read_member(m);
  EXPECT_EQ(r.hdr.unix_last_modified_stamp, 1600000000);

  // The same headers under another OS change nothing; the time is the MS-DOS one.
  m.os = 'M';
  r = read_member(m);
  EXPECT_EQ(r.hdr.unix_mode, 0x81B6);
  EXPECT_EQ(r.hdr.unix_uid, 0);
  EXPECT_EQ(r.hdr.unix_last_modified_stamp, 946684800);
  EXPECT_EQ(r.next, MARK);
}

// The directory header separates components with 0xFF, which becomes a slash; the file name is
// then appended. Letter case follows the OS: 'M' always folds, 0 folds because the names are all
// capitals, and 'H' leaves them alone.
TEST_F(HeaderTest, DirectoryAndNameHeaders) {
  struct Case {
    int level;
    int os;
    std::string dir, file, expect;
  } cases[] = {
      {1, 'U', "a\xff"
               "b\xff",
       "f", "a/b/f"},
      {2, 'U', "a\xff"
               "b\xff",
       "f", "a/b/f"},
      {2, 'U', "a\xff"
               "b\xff",
       "", "a/b/"},
      {1, 'U', "a\\b/", "F", "a/b/F"},
      {2, 'M', "Dir\xff", "ReadMe", "dir/readme"},
      {2, 0, "DIR\xff", "FILE", "dir/file"},
      {2, 'H', "DIR\xff", "FILE", "DIR/FILE"},
  };
  for (const Case &c : cases) {
    MemberSpec m = member(c.level, "", c.os);
    m.auto_ext = false;
    m.name_field = "";
    m.ext = {builder::ext_dir(c.dir)};
    // At level 2 the file name travels in an extended header of its own, while level 1 has a name
    // field in the fixed part. Both have to give the same joined path.
    if (c.level == 2)
      m.ext.push_back(builder::ext_name(c.file));
    else
      m.name_field = c.file;
    Read r = read_member(m);
    ASSERT_TRUE(r.ok) << c.expect;
    EXPECT_EQ(std::string(r.hdr.name), c.expect);
    EXPECT_EQ(r.next, MARK);
  }
}

// Colon is the separator here and a slash may be part of a name, so the two change places. Turning
// only colons into slashes would split a/b into two components.
TEST_F(HeaderTest, MacNamesSwapColonAndSlash) {
  MemberSpec m = member(2, "", 'm');
  m.name_field = "Disk:Folder:a/b";
  Read r = read_member(m);
  ASSERT_TRUE(r.ok);
  EXPECT_STREQ(r.hdr.name, "Disk/Folder/a:b");
}

TEST_F(HeaderTest, UnknownAndForeignExtendedHeadersAreSkipped) {
  for (int level : {1, 2}) {
    MemberSpec m = member(level, "", 'M');
    m.auto_ext = false;
    m.name_field = level == 1 ? "kept" : "";
    // The headers to be skipped come before those that matter, so one wrong step in the chain
    // would lose the directory d or the file name. The mode header is well formed but is ignored
    // under 'M'.
    m.ext = {builder::ext_raw(0x00, {1, 2}), builder::ext_raw(0x7F, Bytes(40, 0xAB)),
             builder::ext_mode(0777), builder::ext_raw(0x50, {}),  // too short to hold a mode
             builder::ext_dir("d\xff")};
    if (level == 2) m.ext.push_back(builder::ext_name("kept"));
    Read r = read_member(m);
    ASSERT_TRUE(r.ok);
    EXPECT_STREQ(r.hdr.name, "d/kept");
    EXPECT_EQ(r.hdr.unix_mode, 0x81B6);
    EXPECT_EQ(r.next, MARK);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(HeaderTest, AttributeHeaderOnlyForDosLikeSystems) {
  for (int os : {int{'M'}, int{'H'}, 0, int{'U'}, int{'K'}}) {
    MemberSpec m = member(2, "a", os);
    m.ext = {builder::ext_attribute(0x0121)};
    Read r = read_member(m);
    ASSERT_TRUE(r.ok);
    bool applies = os == 'M' || os == 'H' || os == 0;
    // The header carries 0x0121 and only its low byte, 0x21, is kept. Systems that do not use this
    // header keep 0x20 from the fixed part.
    EXPECT_EQ(r.hdr.attribute, applies ? 0x21 : 0x20) << os;
  }
}

TEST_F(HeaderTest, Level2LongHeaderIsReadWhole) {
  // The name comes to 121 + 101 + 30 = 252 characters, still inside the 255 limit, but it pushes
  // the header past 255 bytes so that both bytes of the level-2 length matter.
  std::string dir = std::string(120, 'd') + "/" + std::string(100, 'e') + "/";
  MemberSpec m = member(2, dir + std::string(30, 'f'));
  m.stamp = 1700000000;
  Bytes h = builder::build_header(m);
  ASSERT_GT(h.size(), 255u);
  Read r = read_member(m);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(std::string(r.hdr.name), m.name);
  // As at the other levels, header_size leaves out two bytes of the header, while the stream
  // position counts them all.
  EXPECT_EQ(r.hdr.header_size, static_cast<int>(h.size()) - 2);
  EXPECT_EQ(r.pos, static_cast<long>(h.size()));
  EXPECT_EQ(r.hdr.unix_last_modified_stamp, 1700000000);
  EXPECT_EQ(r.hdr.packed_size, 7);
  EXPECT_EQ(r.next, MARK);
}

TEST_F(HeaderTest, Level2PaddingAfterTheFinalSizeIsSkipped) {
  MemberSpec m = member(2, "a");
  // The padding is counted in the header length, so the data starts where that length says and not
  // where the chain of extended headers ends. Starting three bytes early would leave next on the
  // 'e' of "packed!".
  m.level2_padding = {0, 0, 0};
  Read r = read_member(m);
  ASSERT_TRUE(r.ok);
  EXPECT_STREQ(r.hdr.name, "a");
  EXPECT_EQ(r.next, MARK);
}

TEST_F(HeaderTest, UnframeableExtendedHeadersAreFatal) {
  struct Case {
    const char *what;
    MemberSpec m;
  };
  std::vector<Case> cases;
  for (int level : {1, 2}) {
    // An extended size counts its own two bytes and the type byte, so 3 is the least that can be
    // framed. Zero is not tried because it ends the chain.
    for (uint16_t size : {1, 2}) {
      MemberSpec m = member(level, "a");
      m.ext = {builder::ext_raw(0x7F, {})};
      m.ext[0].size = size;
      cases.push_back({"size below 3", m});
    }
  }
  {  // level 2: an extended header running past T
    MemberSpec m = member(2, "a");
    m.ext = {builder::ext_raw(0x7F, {1, 2, 3})};
    // Only the size field is changed and the content stays at 3 bytes, so the claimed 60 bytes run
    // past the end of the header.
    m.ext[0].size = 60;
    cases.push_back({"past the end", m});
    m = member(2, "a");  // T too small for the base header
    m.header_size = 25;
    cases.push_back({"T below 26", m});
    m = member(2, "a");
    m.header_size = 4097;
    cases.push_back({"T above the buffer", m});
  }
  {  // level 1: an extended header longer than the buffer, and one cut short
    MemberSpec m = member(1, "a");
    m.ext = {builder::ext_raw(0x7F, Bytes(10, 1))};
    m.ext[0].size = 4090;
    cases.push_back({"larger than the buffer", m});
    // 3000 bytes would fit the buffer, but the stream ends first. That is a cut and not damage,
    // which is why the status check below treats this row apart.
    m.ext[0].size = 3000;
    cases.push_back({"cut short by the end", m});
  }
  for (const Case &c : cases) {
    Read r = read_bytes(builder::build_member(c.m));
    // Turning the text into a std::string makes this compare characters; two char pointers would
    // compare addresses.
    EXPECT_EQ(r.status, c.what == std::string("cut short by the end") ? header_read::cut : header_read::damaged)
        << c.what;
    EXPECT_EQ(r.problem, "Invalid header (Kesto file ?)") << c.what;
    EXPECT_EQ(r.err, "") << c.what;
  }
}

TEST_F(HeaderTest, OverlongNamesAreCutShortAndFramingHolds) {
  std::string long_name(300, 'n');
  std::string long_dir = std::string(1100, 'd') + "\xff";
  // At most 255 characters are kept, counted over the joined path. In the last row the directory
  // and its slash take 201, which leaves 54 for the file name; the long directories leave no room
  // even for "f".
  struct Case {
    int level;
    std::string dir, file, expect;
  } cases[] = {
      {2, "", long_name, std::string(255, 'n')},
      {2, long_dir, "f", std::string(255, 'd')},
      {1, long_dir, "f", std::string(255, 'd')},
      {2, std::string(200, 'd') + "\xff", std::string(100, 'f'),
       std::string(200, 'd') + "/" + std::string(54, 'f')},
  };
  for (const Case &c : cases) {
    MemberSpec m = member(c.level, "");
    m.auto_ext = false;
    m.name_field = "";
    if (!c.dir.empty()) m.ext.push_back(builder::ext_dir(c.dir));
    if (c.level == 2)
      m.ext.push_back(builder::ext_name(c.file));
    else
      m.name_field = c.file;
    // The second member proves the framing: cutting the name must not change how many bytes of the
    // header are consumed.
    Bytes archive = builder::build_archive({m, member(c.level, "next")});
    ScopedExitHook hook;
    FILE *fp = stream_of(archive);
    LzHeader hdr;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(get_header(fp, &hdr), header_read::member);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(hdr.name), c.expect);
    EXPECT_EQ(err, "Kesto: Warning: Name too long, cut short: " + c.expect + "\n");
    fseek(fp, hdr.packed_size, SEEK_CUR);
    ASSERT_EQ(get_header(fp, &hdr), header_read::member);
    EXPECT_STREQ(hdr.name, "next");
    fclose(fp);
  }
}

// Zero stands for no date and stays zero in place of being worked out as a calendar date. The
// round trip uses 58 seconds, an even number, since the stamp cannot hold odd ones.
TEST_F(HeaderTest, StampConversions) {
  EXPECT_EQ(generic_to_unix_stamp(0), 0);
  int32_t jan1980 = static_cast<int32_t>(builder::dos_stamp(1980, 1, 1, 0, 0, 0));
  // The year counts from 1980 and is 0 here, so just the month bit at 21 and the day bit at 16 are
  // set.
  EXPECT_EQ(jan1980, (1 << 21) | (1 << 16));
  EXPECT_EQ(generic_to_unix_stamp(jan1980), 315532800);
  int32_t jul1990 = static_cast<int32_t>(builder::dos_stamp(1990, 7, 4, 13, 14, 58));
  EXPECT_EQ(unix_to_generic_stamp(generic_to_unix_stamp(jul1990)), jul1990);

  // Local time: standard time in winter, summer time in summer.
  setenv("TZ", "EST5EDT", 1);
  // Makes the C library take up the new TZ value. Local midnight is then 05:00 UTC in January and
  // 04:00 UTC in July, which is where the 5 and 4 hours added below come from.
  tzset();
  EXPECT_EQ(generic_to_unix_stamp(jan1980), 315532800 + 5 * 3600);
  EXPECT_EQ(generic_to_unix_stamp(static_cast<int32_t>(builder::dos_stamp(1990, 7, 4, 0, 0, 0))),
            647049600 + 4 * 3600);
  EXPECT_EQ(unix_to_generic_stamp(315532800 + 5 * 3600), jan1980);
  setenv("TZ", "UTC", 1);
  tzset();
  // Odd seconds round down to the two-second field.
  EXPECT_EQ(unix_to_generic_stamp(315532801), jan1980);
}

// The conversions work in place, so each input is a writable array and not a pointer to a literal.
TEST_F(HeaderTest, NameConversions) {
  char a[] = "Dir\\Sub/File.TXT";
  unix_to_generic_filename(a, static_cast<int>(strlen(a)), false);
  EXPECT_STREQ(a, "DIR\\SUB\\FILE.TXT");
  char b[] = "A\\B:C/d";
  // Colon and slash are swapped while the backslash and the letter case stay, unlike in the other
  // conversions.
  macos_to_unix_filename(b, static_cast<int>(strlen(b)), false);
  EXPECT_STREQ(b, "A\\B/C:d");
  char c[] = "ABC\\DEF";
  generic_to_unix_filename(c, 3, false);  // only the first len bytes
  EXPECT_STREQ(c, "abc\\DEF");
  // The first two bytes lie above the ASCII range and have to pass unchanged; folding them would
  // damage a multi-byte character.
  char d[] = "\xc4\x80Z\\";
  msdos_to_unix_filename(d, static_cast<int>(strlen(d)), false);
  EXPECT_STREQ(d, "\xc4\x80z/");  // only ASCII letters fold
}

TEST_F(HeaderTest, CalcSum) {
  const char bytes[] = "\xff\xff\x03";
  // The sum is kept in one byte: 513 leaves 1. A length of zero reads nothing and gives 0.
  EXPECT_EQ(calc_sum(bytes, 3), (255 + 255 + 3) % 256);
  EXPECT_EQ(calc_sum(bytes, 0), 0);
}

// ---------------------------------------------------------------- writing

struct stat file_stat(mode_t mode, off_t size, time_t mtime, uid_t uid = 500, gid_t gid = 100) {
  // The fields not set below stay zero, so nothing in a header under test depends on a real file.
  struct stat st {};
  st.st_mode = mode;
  st.st_size = size;
  st.st_mtime = mtime;
  st.st_uid = uid;
  st.st_gid = gid;
  return st;
}

// Runs write_header on a fresh stream; returns the bytes written.
Bytes write_bytes(LzHeader *hdr, std::string *err = nullptr) {
  ScopedExitHook hook;
  FILE *fp = tmpfile();
  Bytes out;
  ::testing::internal::CaptureStderr();
  // An empty result means that write_header gave up: bytes already written before the exit are not
  // returned. The error text goes out through err only when the caller asks for it.
  try {
    write_header(fp, hdr);
    // The header starts at offset 0, so the position after the call is its length. It has to be
    // taken before the rewind.
    out.resize(static_cast<size_t>(ftell(fp)));
    rewind(fp);
    if (!out.empty() && fread(out.data(), 1, out.size(), fp) != out.size()) out.clear();
  } catch (const ProcessExit &) {
    out.clear();
  }
  std::string e = ::testing::internal::GetCapturedStderr();
  if (err) *err = e;
  fclose(fp);
  return out;
}

// The seconds are even on purpose of the checks: the value passes through the two-second MS-DOS
// field unchanged and can be compared exactly after reading back.
constexpr time_t MTIME = 1262347384;  // 2010-01-01 12:03:04 UTC

TEST_F(HeaderTest, WrittenHeadersHaveTheExactLayout) {
  // The lengths follow from the parts. For src/a.c at level 1 they are 22 + 3 + 5 + 26 = 56, and
  // the stored size is 100 + 26 = 126. At level 2 the size field holds the data alone, so it stays
  // 100.
  struct Case {
    const char *what;
    int level;
    boolean generic;
    const char *name;
    bool directory;
    size_t length;        // bytes written
    int32_t stored_size;  // packed size field, with 100 bytes of packed data
  } cases[] = {
      {"level 1 with directory part", 1, 0, "src/a.c", false, 56, 126},
      {"level 1 directory", 1, 0, "src", true, 49 + 0 + 4, 126},
      {"level 1 plain", 1, 0, "a.c", false, 49, 119},
      {"level 2 with directory part", 2, 0, "src/a.c", false, 51, 100},
      {"level 2 directory", 2, 0, "src", true, 48, 100},
      {"level 0 keeps only the base name", 0, 0, "src/a.c", false, 39, 100},
      {"generic", 0, 1, "readme", false, 30, 100},
      {"generic with directory part", 0, 1, "src/a.c", false, 27, 100},
      {"generic asked at level 2 is still the generic shape", 2, 1, "readme", false, 30, 100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    header_level = c.level;
    generic_format = c.generic;
    compress_method = 5;
    struct stat st = file_stat(c.directory ? S_IFDIR | 0755 : S_IFREG | 0644, 1000, MTIME);
    LzHeader hdr;
    init_header(c.name, &st, &hdr);
    hdr.packed_size = 100;
    hdr.crc = 0x1234;
    Bytes out = write_bytes(&hdr);
    ASSERT_EQ(out.size(), c.length);
    // write_header leaves the stored size in the header struct, so at level 1 packed_size grows by
    // the extended headers. A caller that still needs the plain data size must keep it elsewhere.
    EXPECT_EQ(hdr.packed_size, c.stored_size);

    // The same member from the independent builder.
    MemberSpec m;
    m.level = c.generic ? 0 : c.level;
    m.method = c.directory ? "-lhd-" : "-lh5-";
    m.crc = 0x1234;
    m.packed_size = c.stored_size;
    m.original_size = c.directory ? 0 : 1000;
    // Level 2 stores Unix seconds; the other levels and the generic shape store the MS-DOS stamp
    // in the same four bytes.
    m.stamp = c.level == 2 && !c.generic ? static_cast<uint32_t>(MTIME)
                                         : builder::dos_stamp(2010, 1, 1, 12, 3, 4);
    // The directory bit is written at level 0 only. The other levels write 0x20 even for
    // directories.
    m.attribute = m.level == 0 && c.directory ? 0x10 : 0x20;
    m.unix_stamp = static_cast<uint32_t>(MTIME);
    m.unix_mode = static_cast<uint16_t>(st.st_mode);
    m.unix_uid = 500;
    m.unix_gid = 100;
    std::string name = std::string(c.name) + (c.directory ? "/" : "");
    if (c.generic) {
      for (char &ch : name) ch = static_cast<char>(toupper(ch));
    }
    // Level 0 stores what follows the last slash, which is nothing for a directory. Without a
    // slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    m.name = m.level == 0 ? name.substr(name.rfind('/') + 1) : name;
    if (c.generic) {
      // The generic shape ends after the CRC: it has no OS byte and no Unix extension.
      m.os = -1;
      m.with_crc = true;
    }
    EXPECT_EQ(out, builder::build_header(m));
  }
}

TEST_F(HeaderTest, SpecimenBytes) {
  // 'src/a.c' at level 1, spelled out.
  header_level = 1;
  generic_format = 0;
  struct stat st = file_stat(S_IFREG | 0644, 5, MTIME, 1, 2);
  LzHeader hdr;
  init_header("src/a.c", &st, &hdr);
  hdr.packed_size = 4;
  hdr.crc = 0xABCD;
  memcpy(hdr.method, "-lh0-", 5);
  Bytes out = write_bytes(&hdr);
  // The size byte is 25 + 3 = 28. The packed size is 4 + 26 = 30, the owner header has group 2
  // before user 1, and the directory src ends in 0xFF. The checksum place holds 0 until the next
  // statement.
  Bytes expect = {28,   0,    '-',  'l',  'h',  '0',  '-',  30,   0,    0,    0,    5,    0,    0,
                  0,    0x62, 0x60, 0x21, 0x3C, 0x20, 1,    3,    'a',  '.',  'c',  0xCD, 0xAB, 'U',
                  5,    0,    0x50, 0xA4, 0x81, 7,    0,    0x51, 2,    0,    1,    0,    7,    0,
                  0x02, 's',  'r',  'c',  0xFF, 7,    0,    0x54, 0x78, 0xE4, 0x3D, 0x4B, 0,    0};
  // The checksum covers the 28 bytes after the first two, so it can be set last without changing
  // its own input.
  expect[1] = builder::sum8(expect.data() + 2, 28);
  EXPECT_EQ(out, expect);
  EXPECT_STREQ(hdr.name, "src/a.c");  // delimiters back to '/'
}

TEST_F(HeaderTest, GenericNamesAreUpperCaseWithBackslashes) {
  generic_format = 1;
  header_level = 0;
  struct stat st = file_stat(S_IFDIR | 0755, 0, MTIME);
  LzHeader hdr;
  init_header("src/sub", &st, &hdr);
  // init_header already turns the name into its stored form. Writing puts slashes back but leaves
  // the capitals, so the original spelling is gone from the header.
  EXPECT_STREQ(hdr.name, "SRC\\SUB\\");
  EXPECT_EQ(hdr.header_level, 0);
  write_bytes(&hdr);
  EXPECT_STREQ(hdr.name, "SRC/SUB/");

  // The generic option wins over the level asked for.
  header_level = 2;  // ag2
  init_header("readme", &st, &hdr);
  EXPECT_EQ(hdr.header_level, 0);
}

TEST_F(HeaderTest, InitHeaderFields) {
  header_level = 1;
  generic_format = 0;
  struct Case {
    int method;
    const char *expect;
  } cases[] = {{5, "-lh5-"}, {1, "-lh1-"}, {0, "-lh0-"}};
  for (const Case &c : cases) {
    compress_method = c.method;
    struct stat st = file_stat(S_IFREG | 0640, 777, MTIME, 70000, 3);
    LzHeader hdr;
    init_header("dir/f", &st, &hdr);
    EXPECT_EQ(std::string(hdr.method, 5), c.expect);
    EXPECT_EQ(hdr.original_size, 777);
    // The packed size is not known yet and starts at 0; the caller fills it in, with the CRC,
    // before the final write.
    EXPECT_EQ(hdr.packed_size, 0);
    EXPECT_EQ(hdr.attribute, 0x20);
    EXPECT_EQ(hdr.header_level, 1);
    EXPECT_STREQ(hdr.name, "dir/f");
    EXPECT_EQ(hdr.extend_type, 'U');
    EXPECT_EQ(hdr.unix_last_modified_stamp, MTIME);
    EXPECT_EQ(hdr.last_modified_stamp, static_cast<int32_t>(builder::dos_stamp(2010, 1, 1, 12, 3, 4)));
    EXPECT_EQ(hdr.unix_mode, S_IFREG | 0640);
    // Owner ids are kept in 16 bits, so 70000 becomes 70000 - 65536 = 4464.
    EXPECT_EQ(hdr.unix_uid, 70000 & 0xFFFF);
    EXPECT_EQ(hdr.unix_gid, 3);
  }
  struct stat dir = file_stat(S_IFDIR | 0755, 4096, MTIME);
  LzHeader hdr;
  // A directory name ends in exactly one slash, whether or not the caller gave one. An empty name
  // gets none, as it would turn into the root.
  for (const char *name : {"d", "d/"}) {
    init_header(name, &dir, &hdr);
    EXPECT_EQ(std::string(hdr.method, 5), "-lhd-");
    EXPECT_EQ(hdr.attribute, 0x10);
    EXPECT_EQ(hdr.original_size, 0);
    EXPECT_STREQ(hdr.name, "d/");
  }
  init_header("", &dir, &hdr);
  EXPECT_STREQ(hdr.name, "");
}

// The low byte of the length comes first in the header, and a first byte of zero means end of
// archive. A length of 256 would thus hide the member, so the writer adds one byte.
TEST_F(HeaderTest, Level2LengthNeverHasAZeroLowByte) {
  header_level = 2;
  generic_format = 0;
  struct stat st = file_stat(S_IFREG | 0644, 10, MTIME);
  // T = 44 + d + m; d + m = 212 makes 256.
  std::string dir = std::string(100, 'd') + "/";
  // The natural length runs from 253 to 259. It is 256 at m = 111, where the writer must give 257;
  // the neighbours must stay as they are.
  for (int m = 108; m <= 114; m++) {
    std::string name = dir + std::string(static_cast<size_t>(m), 'f');
    LzHeader hdr;
    init_header(name.c_str(), &st, &hdr);
    hdr.packed_size = 3;
    Bytes out = write_bytes(&hdr);
    size_t natural = 44 + 101 + static_cast<size_t>(m);
    ASSERT_EQ(out.size(), natural % 256 == 0 ? natural + 1 : natural) << m;
    EXPECT_NE(out[0], 0);
    // The level-2 length counts the whole header including its own two bytes and the added one, so
    // the reader can step over the padding.
    EXPECT_EQ(out[0] + 256u * out[1], out.size());
    out.insert(out.end(), {1, 2, 3, MARK});
    Read r = read_bytes(out);
    ASSERT_TRUE(r.ok) << m;
    EXPECT_EQ(std::string(r.hdr.name), name);
    EXPECT_EQ(r.next, MARK);
  }
}

TEST_F(HeaderTest, WrittenHeadersReadBack) {
  struct Case {
    int level;
    boolean generic;
    std::string name;
    bool directory;
    std::string read_name;  // "" when the name reads back unchanged
  } cases[] = {
      {0, 0, "a.txt", false, ""},
      {0, 0, "dir/Mixed.C", false, "Mixed.C"},
      {1, 0, "dir/sub/Mixed.C", false, "dir/sub/Mixed.C"},
      {1, 0, "dir/sub", true, "dir/sub/"},
      {2, 0, "dir/sub/Mixed.C", false, "dir/sub/Mixed.C"},
      {2, 0, "dir", true, "dir/"},
      {0, 1, "dir/Mixed.C", false, "mixed.c"},
      {2, 1, "Mixed.C", false, "mixed.c"},
      {2, 0, std::string(200, 'd') + "/" + std::string(54, 'f'), false, ""},
      {1, 0, std::string(200, 'd') + "/" + std::string(54, 'f'), false, ""},
      {0, 0, std::string(200, 'd') + "/" + std::string(54, 'f'), false, std::string(54, 'f')},
      {1, 0, std::string(230, 'f'), false, ""},
      {0, 0, std::string(221, 'f'), false, ""},
  };
  for (const Case &c : cases) {
    const std::string &name = c.name;
    std::string read_name = c.read_name.empty() ? name : c.read_name;
    SCOPED_TRACE(name);
    header_level = c.level;
    generic_format = c.generic;
    struct stat st = file_stat(c.directory ? S_IFDIR | 0750 : S_IFREG | 0604, 4321, MTIME, 1001, 1002);
    LzHeader hdr;
    init_header(name.c_str(), &st, &hdr);
    EXPECT_EQ(header_name_problem(name.c_str(), c.directory), nullptr);
    hdr.packed_size = 5;
    hdr.crc = 0x5678;
    Bytes out = write_bytes(&hdr);
    ASSERT_FALSE(out.empty());
    // Five bytes match the packed size set above, and the marker follows; these are the 6 taken
    // off in the header length check.
    out.insert(out.end(), {1, 2, 3, 4, 5, MARK});
    Read r = read_bytes(out);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(std::string(r.hdr.name), read_name);
    EXPECT_EQ(std::string(r.hdr.method, 5), c.directory ? "-lhd-" : "-lh5-");
    // At level 1 the written field was larger by the extended headers, so getting 5 back shows
    // that writer and reader agree on what to add and take off.
    EXPECT_EQ(r.hdr.packed_size, 5);
    EXPECT_EQ(r.hdr.original_size, c.directory ? 0 : 4321);
    EXPECT_EQ(r.hdr.crc, 0x5678);
    EXPECT_TRUE(r.hdr.has_crc);
    EXPECT_EQ(r.hdr.header_size + 2, static_cast<int>(out.size()) - 6);
    EXPECT_EQ(r.hdr.unix_last_modified_stamp, MTIME);
    if (!c.generic) {
      EXPECT_EQ(r.hdr.extend_type, 'U');
      EXPECT_EQ(r.hdr.unix_mode, st.st_mode);
      EXPECT_EQ(r.hdr.unix_uid, 1001);
      EXPECT_EQ(r.hdr.unix_gid, 1002);
    } else {
      EXPECT_EQ(r.hdr.extend_type, 0);
      EXPECT_EQ(r.hdr.header_level, 0);
    }
    EXPECT_EQ(r.next, MARK);
  }
}

// A header can be written first and again over the same place once size, CRC and method are known.
// The second one must have the same length, or it would run into the data or leave a gap before
// it.
TEST_F(HeaderTest, SecondWriteHasTheSameLength) {
  for (int level : {0, 1, 2}) {
    header_level = level;
    generic_format = 0;
    struct stat st = file_stat(S_IFREG | 0644, 100000, MTIME);
    LzHeader hdr;
    init_header("d/file", &st, &hdr);
    ScopedExitHook hook;
    FILE *fp = tmpfile();
    write_header(fp, &hdr);
    long first = ftell(fp);
    // packed_size was 0 before the first write, so what it holds now is just what write_header
    // added.
    int32_t e = hdr.packed_size;  // the extended headers' length at level 1, else 0
    fwrite("0123456789", 1, 10, fp);
    memcpy(hdr.method, "-lh0-", 5);
    hdr.packed_size = 123456789;
    hdr.crc = 0xFFFF;
    fseek(fp, 0, SEEK_SET);
    write_header(fp, &hdr);
    EXPECT_EQ(ftell(fp), first) << level;
    EXPECT_EQ(hdr.packed_size, 123456789 + e) << level;
    // Mode, owner and time take 19 bytes; the directory header takes 5, being 3 plus "d" and its
    // delimiter.
    EXPECT_EQ(e, level == 1 ? 19 + 5 : 0) << level;
    fclose(fp);
  }
}

TEST_F(HeaderTest, NameProblemsAreTold) {
  // The limit comes from the one-byte header size, as 34 + 221, 25 + 230 or 22 + 233 = 255, and
  // from the 255 characters of a name. The directory part does not count towards the size byte,
  // and a directory gains a slash, so 254 fits and 255 does not.
  struct Case {
    int level;
    boolean generic;
    size_t dir_len, base_len;
    bool directory;
    bool fits;
  } cases[] = {
      {0, 0, 0, 221, false, true},   {0, 0, 0, 222, false, false}, {0, 0, 20, 221, false, true},
      {1, 0, 0, 230, false, true},   {1, 0, 0, 231, false, false}, {1, 0, 24, 230, false, true},
      {2, 0, 0, 255, false, true},   {2, 0, 0, 256, false, false}, {2, 0, 200, 55, false, true},
      {2, 0, 200, 56, false, false}, {0, 1, 0, 233, false, true},  {0, 1, 0, 234, false, false},
      {2, 1, 0, 234, false, false},  {1, 0, 0, 254, true, true},   {1, 0, 0, 255, true, false},
      {0, 0, 100, 153, true, true},
  };
  for (const Case &c : cases) {
    header_level = c.level;
    generic_format = c.generic;
    // dir_len includes the slash, so dir_len + base_len is the full length of the name.
    std::string name = c.dir_len ? std::string(c.dir_len - 1, 'd') + "/" : "";
    name += std::string(c.base_len, 'f');
    const char *problem = header_name_problem(name.c_str(), c.directory);
    EXPECT_EQ(problem == nullptr, c.fits) << c.level << " " << c.dir_len << "+" << c.base_len;
  }
}

TEST_F(HeaderTest, WriterRefusesAWrappedSize) {
  struct Case {
    int level;
    boolean generic;
    size_t base_len;
  } cases[] = {{0, 0, 222}, {1, 0, 231}, {0, 1, 234}};
  // Each name is one character over its limit, making the size 256. Kept in one byte that is 0,
  // which a reader would take for the end of the archive.
  for (const Case &c : cases) {
    header_level = c.level;
    generic_format = c.generic;
    std::string name(c.base_len, 'f');
    struct stat st = file_stat(S_IFREG | 0644, 1, MTIME);
    LzHeader hdr;
    init_header(name.c_str(), &st, &hdr);
    std::string err;
    Bytes out = write_bytes(&hdr, &err);
    EXPECT_TRUE(out.empty());
    std::string lower = name;
    if (c.generic)
      for (char &ch : lower) ch = 'F';
    EXPECT_EQ(err, "Kesto: Fatal error: file name too long for this header level: " + lower + "\n");
  }
}

TEST_F(HeaderTest, FailedWriteIsFatal) {
  header_level = 1;
  generic_format = 0;
  // Writing to this Linux device fails with ENOSPC, as on a full disk.
  FILE *full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // Without a buffer the failure reaches write_header itself. With one, the few bytes of a header
  // could wait in memory and fail only at fclose, after the check.
  setvbuf(full, nullptr, _IONBF, 0);
  struct stat st = file_stat(S_IFREG | 0644, 1, MTIME);
  LzHeader hdr;
  init_header("a", &st, &hdr);
  ScopedExitHook hook;
  ::testing::internal::CaptureStderr();
  int status = -1;
  try {
    write_header(full, &hdr);
  } catch (const ProcessExit &e) {
    status = e.status;
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  fclose(full);
  // A status still at -1 would mean that write_header returned as if the write had succeeded.
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "Kesto: Fatal error: Cannot write to temporary file: " + std::string(strerror(ENOSPC)) + "\n");
}

}  // namespace
