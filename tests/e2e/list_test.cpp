// The l and v commands end to end: headings, member lines, bars and totals,
// character for character, over archives built byte by byte.
#include <sys/time.h>

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/builder.h"
#include "support/e2e.h"

namespace {

using builder::Bytes;
using builder::MemberSpec;

// Stamps relative to the current date, so that both stamp forms appear: a
// recent one prints the time of day, an old one the year. The child runs
// in UTC.
const time_t NOW = time(nullptr);
// 97620 seconds back: well within the recent form, and at another time of day than NOW and
// ARCHIVE_TIME, so a mixed-up stamp shows. NOW is read once, so archives and expected text agree.
const time_t RECENT = NOW - 86400 - 3 * 3600 - 17 * 60;  // a day and a bit ago
const time_t ARCHIVE_TIME = NOW - 3600;

// Gives the recent form only, 12 characters wide, in UTC like the child. Old stamps are written
// out in the expected text, as in "Dec 25  1995".
std::string stamp(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%b %e %H:%M", &tm);
  return buf;
}

// Call this after each write of the file, since writing moves the modification time that the
// totals line prints. ASSERT_EQ requires the void return type.
void set_mtime(const e2e::Sandbox &sb, const std::string &rel, time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimes(sb.path(rel).c_str(), tv), 0);
}

// Packed data of a given length. The listing takes sizes from headers and doesn't decode, so the
// bytes needn't be valid for the method named.
Bytes filler(size_t n) { return Bytes(n, 0x77); }

// The four members of the reference listing.
std::vector<MemberSpec> reference_members() {
  // Ratios are cut, not rounded: 123 / 567 is 21.69 percent and is listed as 21.6%.
  MemberSpec unix_member;
  unix_member.level = 1;
  unix_member.name = "doc/guide.txt";
  unix_member.method = "-lh5-";
  unix_member.packed = filler(123);
  unix_member.original_size = 567;
  unix_member.crc = 0x1a2b;
  unix_member.unix_mode = 0100644;
  unix_member.unix_uid = 500;
  unix_member.unix_gid = 100;
  unix_member.unix_stamp = static_cast<uint32_t>(RECENT);

  MemberSpec os9;  // 'K': attribute characters from the mode's low byte
  os9.level = 0;
  os9.name = "ReadMe";
  os9.os = 'K';
  os9.level0_tail = Bytes{0};
  os9.packed = filler(300);
  os9.original_size = 300;
  os9.stamp = builder::dos_stamp(1995, 12, 25, 8, 0, 0);

  // An original size of 0 leaves no ratio to compute, so the column shows ******. The name is
  // stored in capitals but listed as notes.txt.
  MemberSpec dos;
  dos.level = 0;
  dos.name = "NOTES.TXT";
  dos.os = 'M';
  dos.level0_tail = Bytes{0};
  dos.original_size = 0;
  dos.stamp = builder::dos_stamp(1996, 1, 1, 0, 0, 0);

  // Each absent field has its own look in the listing: **** for the CRC, [generic] for the system,
  // and 12 blanks for the stamp.
  MemberSpec generic;  // no CRC, no OS byte, no stamp
  generic.level = 0;
  generic.name = "Data.BIN";
  generic.with_crc = false;
  generic.method = "-lh5-";
  generic.packed = filler(40);
  generic.original_size = 100;
  generic.stamp = 0;
  // The listing keeps archive order, so l_lines() and the verbose text must follow this order.
  return {unix_member, os9, dos, generic};
}

// The second line of the heading equals L_BAR, which closes the member lines again; change both
// together. The same holds for V_HEAD and V_BAR.
const std::string L_HEAD =
    " PERMSSN  UID GID    SIZE  RATIO     STAMP    NAME\n"
    "----------------- ------- ------ ------------ --------------------\n";
const std::string L_BAR = "----------------- ------- ------ ------------ --------------------\n";
const std::string V_HEAD =
    " PERMSSN  UID GID  PACKED    SIZE  RATIO        CRC        STAMP       NAME\n"
    "----------------- ------- ------- ------ ---------- ------------ -------------\n";
const std::string V_BAR = "----------------- ------- ------- ------ ---------- ------------ -------------\n";

// The member lines of reference_members() under l, shared by the full and the quiet listing. The
// last line has 14 blanks before its name: the empty stamp and a separator on either side.
std::string l_lines() {
  return "rw-r--r-- 500/100     567  21.6% " + stamp(RECENT) + " doc/guide.txt\n" +
         "d-ew-ew-    0/0       300 100.0% Dec 25  1995 ReadMe\n"
         "[MS-DOS]                0 ****** Jan  1  1996 notes.txt\n"
         "[generic]             100  40.0%              Data.BIN\n";
}

e2e::Result list(const e2e::Sandbox &sb, const std::vector<std::string> &args, const e2e::Options &opt = {}) {
  return sb.run(args, opt);
}

// Each test gets a fresh fixture, and so its own sandbox with the reference archive and a known
// archive time.
class ListE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.write("arc.lzh", builder::build_archive(reference_members()));
    set_mtime(sb, "arc.lzh", ARCHIVE_TIME);
  }
  e2e::Sandbox sb;
};

TEST_F(ListE2E, ShortListing) {
  e2e::Result r = list(sb, {"l", "arc.lzh"});
  // The total ratio comes from the sums, not from the mean of the lines: packed 123 + 300 + 0 + 40
  // = 463, original 967, so 47.88 percent, cut to 47.8%.
  EXPECT_EQ(r.out, L_HEAD + l_lines() + L_BAR + " Total    4 files     967  47.8% " + stamp(ARCHIVE_TIME) + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(ListE2E, VerboseListing) {
  e2e::Result r = list(sb, {"v", "arc.lzh"});
  // The CRC column tells a stored value of zero, 0000, from a header without a CRC, ****.
  EXPECT_EQ(r.out, V_HEAD + "rw-r--r-- 500/100     123     567  21.6% -lh5- 1a2b " + stamp(RECENT) +
                       " doc/guide.txt\n" +
                       "d-ew-ew-    0/0       300     300 100.0% -lh0- 0000 Dec 25  1995 ReadMe\n"
                       "[MS-DOS]                0       0 ****** -lh0- 0000 Jan  1  1996 notes.txt\n"
                       "[generic]              40     100  40.0% -lh5- ****              Data.BIN\n" +
                       V_BAR + " Total    4 files     463     967  47.8%            " + stamp(ARCHIVE_TIME) +
                       "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// A v after the command letter moves each name to a line above its data and drops the name column
// from heading and bars. The blank stamp of Data.BIN still takes its full width, so that line ends
// in blanks.
TEST_F(ListE2E, NamesOnTheirOwnLines) {
  e2e::Result r = list(sb, {"lv", "arc.lzh"});
  EXPECT_EQ(r.out,
            " PERMSSN  UID GID    SIZE  RATIO     STAMP\n"
            "----------------- ------- ------ ------------\n"
            "doc/guide.txt\n"
            "rw-r--r-- 500/100     567  21.6% " +
                stamp(RECENT) +
                "\n"
                "ReadMe\n"
                "d-ew-ew-    0/0       300 100.0% Dec 25  1995\n"
                "notes.txt\n"
                "[MS-DOS]                0 ****** Jan  1  1996\n"
                "Data.BIN\n"
                "[generic]             100  40.0%             \n"
                "----------------- ------- ------ ------------\n"
                " Total    4 files     967  47.8% " +
                stamp(ARCHIVE_TIME) + "\n");
  // The second v does the same to the verbose form. With one member the total says "1 file" and
  // pads it to the width of "files", keeping the columns in line.
  r = list(sb, {"vv", "arc.lzh", "ReadMe"});
  EXPECT_EQ(r.out,
            " PERMSSN  UID GID  PACKED    SIZE  RATIO        CRC        STAMP\n"
            "----------------- ------- ------- ------ ---------- ------------\n"
            "ReadMe\n"
            "d-ew-ew-    0/0       300     300 100.0% -lh0- 0000 Dec 25  1995\n"
            "----------------- ------- ------- ------ ---------- ------------\n"
            " Total    1 file      300     300 100.0%            " +
                stamp(ARCHIVE_TIME) + "\n");
}

TEST_F(ListE2E, QuietPrintsOnlyMemberLines) {
  e2e::Result r = list(sb, {"lq", "arc.lzh"});
  EXPECT_EQ(r.out, l_lines());
  EXPECT_EQ(r.status, 0);
}

TEST_F(ListE2E, PatternsSelectMembers) {
  // Totals cover the selected members only: 567 here, not the 967 of the whole archive.
  e2e::Result r = list(sb, {"l", "arc.lzh", "doc/*"});
  EXPECT_EQ(r.out, L_HEAD + "rw-r--r-- 500/100     567  21.6% " + stamp(RECENT) + " doc/guide.txt\n" + L_BAR +
                       " Total    1 file      567  21.6% " + stamp(ARCHIVE_TIME) + "\n");
  // The pattern is in lower case while the header holds NOTES.TXT, so selection goes by the listed
  // name. The second pattern matches nothing and adds no line.
  r = list(sb, {"l", "arc.lzh", "notes.txt", "nothing*"});
  EXPECT_EQ(r.out, L_HEAD + "[MS-DOS]                0 ****** Jan  1  1996 notes.txt\n" + L_BAR +
                       " Total    1 file        0 ****** " + stamp(ARCHIVE_TIME) + "\n");
  // With nothing selected, heading, bars and a zero total are still printed, and the ratio is
  // ****** as for an empty member.
  r = list(sb, {"l", "arc.lzh", "nothing"});
  EXPECT_EQ(r.out, L_HEAD + L_BAR + " Total    0 files       0 ****** " + stamp(ARCHIVE_TIME) + "\n");
}

// A lone zero byte is a complete archive without members, not a damaged one: the status is 0.
TEST(ListEmpty, OnlyTheEndByte) {
  e2e::Sandbox sb;
  sb.write("empty.lzh", Bytes{0});
  set_mtime(sb, "empty.lzh", ARCHIVE_TIME);
  e2e::Result r = sb.run({"l", "empty.lzh"});
  EXPECT_EQ(r.out, L_HEAD + L_BAR + " Total    0 files       0 ****** " + stamp(ARCHIVE_TIME) + "\n");
  EXPECT_EQ(r.status, 0);
  r = sb.run({"v", "empty.lzh"});
  EXPECT_EQ(r.out, V_HEAD + V_BAR + " Total    0 files       0       0 ******            " + stamp(ARCHIVE_TIME) + "\n");
}

// Unix members that every header level can carry in full.
std::vector<MemberSpec> unix_members(int level) {
  std::vector<MemberSpec> ms;
  struct Entry {
    const char *name;
    size_t packed, original;
    uint16_t mode;
    time_t t;
  } entries[] = {
      {"doc/guide.txt", 123, 567, 0100644, RECENT},
      {"src/Main.C", 3000, 2000, 0100755, 946684800},
      {"empty", 0, 0, 0100600, RECENT - 86400},
  };
  for (const Entry &s : entries) {
    MemberSpec m;
    m.level = level;
    m.name = s.name;
    m.method = "-lh5-";
    m.packed = filler(s.packed);
    m.original_size = static_cast<uint32_t>(s.original);
    m.unix_mode = s.mode;
    m.unix_uid = 1000;
    m.unix_gid = 1000;
    m.unix_stamp = static_cast<uint32_t>(s.t);
    // Level 2 headers hold a Unix time in this field, the lower levels a DOS stamp. The 1999 date
    // differs from every expected line, so it would show if the listing preferred it to the Unix
    // stamp.
    m.stamp = level == 2 ? static_cast<uint32_t>(s.t) : builder::dos_stamp(1999, 9, 9, 9, 9, 9);
    ms.push_back(m);
  }
  return ms;
}

TEST(ListSameMembers, EveryLevelBehindAPrefixAndFromStandardInput) {
  e2e::Sandbox sb;
  // One expected text serves all three levels. Four-digit ids fill their column, so no blank parts
  // them from the permissions.
  const std::string lines = "rw-r--r--1000/1000    567  21.6% " + stamp(RECENT) + " doc/guide.txt\n" +
                            "rwxr-xr-x1000/1000   2000 150.0% Jan  1  2000 src/Main.C\n" +
                            "rw-------1000/1000      0 ****** " + stamp(RECENT - 86400) + " empty\n";
  // Packed 3123 over original 2567 is 121.66 percent, cut to 121.6%.
  const std::string totals = " Total    3 files    2567 121.6% ";
  for (int level : {0, 1, 2}) {
    SCOPED_TRACE(level);
    Bytes archive = builder::build_archive(unix_members(level));
    sb.write("arc.lzh", archive);
    set_mtime(sb, "arc.lzh", ARCHIVE_TIME);
    e2e::Result r = sb.run({"l", "arc.lzh"});
    EXPECT_EQ(r.out, L_HEAD + lines + L_BAR + totals + stamp(ARCHIVE_TIME) + "\n");
    EXPECT_EQ(r.err, "");

    if (level != 2) {  // the prefix scan knows headers with a checksum
      // The archive starts 3000 bytes into the file, and the listing must come out the same as
      // without the prefix.
      Bytes sfx = builder::sfx_prefix(3000);
      sfx.insert(sfx.end(), archive.begin(), archive.end());
      sb.write("arc.exe", sfx);
      set_mtime(sb, "arc.exe", ARCHIVE_TIME);
      r = sb.run({"l", "arc.exe"});
      EXPECT_EQ(r.out, L_HEAD + lines + L_BAR + totals + stamp(ARCHIVE_TIME) + "\n");
      EXPECT_EQ(r.err, "");
    }

    for (e2e::Input input : {e2e::Input::Pipe, e2e::Input::File}) {
      e2e::Options opt;
      opt.input = input;
      opt.stdin_data = builder::to_string(archive);
      r = sb.run({"l", "-"}, opt);
      // An archive on standard input gets 12 blanks for its time, even when the input is a regular
      // file that has one.
      EXPECT_EQ(r.out, L_HEAD + lines + L_BAR + totals + "            \n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
    }
  }
}

TEST(ListDamage, LongLevel2HeaderIsListedWhole) {
  e2e::Sandbox sb;
  // 252 characters: enough to push the header past 255 bytes, yet within the 255 at which a name
  // is cut.
  std::string name = std::string(150, 'd') + "/" + std::string(90, 'e') + "/" + std::string(10, 'f');
  std::vector<MemberSpec> ms = unix_members(2);
  ms[0].name = name;
  // Guards the point of the test: the header size must need both bytes of its field. Reading only
  // the low byte would lose the members that follow.
  ASSERT_GT(builder::build_header(ms[0]).size(), 255u);
  sb.write("arc.lzh", builder::build_archive(ms));
  e2e::Result r = sb.run({"lq", "arc.lzh"});
  EXPECT_EQ(r.out, "rw-r--r--1000/1000    567  21.6% " + stamp(RECENT) + " " + name + "\n" +
                       "rwxr-xr-x1000/1000   2000 150.0% Jan  1  2000 src/Main.C\n" +
                       "rw-------1000/1000      0 ****** " + stamp(RECENT - 86400) + " empty\n");
  EXPECT_EQ(r.err, "");
}

TEST(ListDamage, HeaderCutShortIsReportedWithTotals) {
  e2e::Sandbox sb;
  std::vector<MemberSpec> ms = unix_members(1);
  Bytes archive = builder::build_member(ms[0]);
  Bytes second = builder::build_header(ms[1]);
  // Only 15 bytes of the second header follow the first member, so the file stops inside it. The
  // expected offset is therefore the full size of the first member, header and data.
  archive.insert(archive.end(), second.begin(), second.begin() + 15);
  sb.write("arc.lzh", archive);
  set_mtime(sb, "arc.lzh", ARCHIVE_TIME);
  e2e::Result r = sb.run({"l", "arc.lzh"});
  EXPECT_EQ(r.out, L_HEAD + "rw-r--r--1000/1000    567  21.6% " + stamp(RECENT) + " doc/guide.txt\n" + L_BAR +
                       " Total    1 file      567  21.6% " + stamp(ARCHIVE_TIME) + "\n");
  EXPECT_EQ(r.err, "Kesto: Warning: Archive ends inside the header of the member at offset " +
                       std::to_string(builder::build_member(ms[0]).size()) + "\n");
  EXPECT_EQ(r.status, 2);
}

TEST(ListDamage, WrongChecksumWarnsAndTheWalkGoesOn) {
  e2e::Sandbox sb;
  std::vector<MemberSpec> ms = unix_members(1);
  // Only the first header is damaged. Its member is still listed, but the warning turns the exit
  // status to 2.
  ms[0].bad_checksum = true;
  sb.write("arc.lzh", builder::build_archive(ms));
  e2e::Result r = sb.run({"lq", "arc.lzh"});
  EXPECT_EQ(r.out, "rw-r--r--1000/1000    567  21.6% " + stamp(RECENT) + " doc/guide.txt\n" +
                       "rwxr-xr-x1000/1000   2000 150.0% Jan  1  2000 src/Main.C\n" +
                       "rw-------1000/1000      0 ****** " + stamp(RECENT - 86400) + " empty\n");
  EXPECT_EQ(r.err, "Kesto: Warning: Checksum error (Obrik file?) \n");
  EXPECT_EQ(r.status, 2);
}

TEST(ListDamage, UnknownHeaderEndsTheWalkWithTotals) {
  e2e::Sandbox sb;
  std::vector<MemberSpec> ms = unix_members(0);
  Bytes archive = builder::build_member(ms[0]);
  // The next header's tail is one byte longer than a CRC: R = 23.
  MemberSpec odd = ms[1];
  // Without tail and system byte the header ends at its CRC; the zero appended below makes the odd
  // length.
  odd.level0_tail = Bytes{};
  odd.os = -1;
  Bytes odd_header = builder::build_header(odd);
  odd_header.push_back(0);
  // Size and checksum leave out the two bytes that hold them, and both must be redone after the
  // append. The 10-byte name plus 23 gives a size of 33. With a stale sum the checksum warning
  // could appear instead of the one expected here.
  odd_header[0] = static_cast<uint8_t>(odd_header.size() - 2);
  odd_header[1] = builder::sum8(odd_header.data() + 2, odd_header.size() - 2);
  archive.insert(archive.end(), odd_header.begin(), odd_header.end());
  sb.write("arc.lzh", archive);
  set_mtime(sb, "arc.lzh", ARCHIVE_TIME);
  e2e::Result r = sb.run({"l", "arc.lzh"});
  EXPECT_EQ(r.out, L_HEAD + "rw-r--r--1000/1000    567  21.6% " + stamp(RECENT) + " doc/guide.txt\n" + L_BAR +
                       " Total    1 file      567  21.6% " + stamp(ARCHIVE_TIME) + "\n");
  EXPECT_EQ(r.err, "Kesto: Warning: Unknown header (Obrik file ?) \n");
  EXPECT_EQ(r.status, 2);
}

TEST(ListDamage, OverlongNameIsCutAndTheNextMemberFound) {
  e2e::Sandbox sb;
  std::vector<MemberSpec> ms = unix_members(2);
  // The name is cut to 255 characters in both the listing and the warning. The next member is
  // found only if the walk steps over the header's full size, not over the shortened name.
  ms[0].name = std::string(300, 'n');
  sb.write("arc.lzh", builder::build_archive(ms));
  e2e::Result r = sb.run({"lq", "arc.lzh"});
  EXPECT_EQ(r.out, "rw-r--r--1000/1000    567  21.6% " + stamp(RECENT) + " " + std::string(255, 'n') + "\n" +
                       "rwxr-xr-x1000/1000   2000 150.0% Jan  1  2000 src/Main.C\n" +
                       "rw-------1000/1000      0 ****** " + stamp(RECENT - 86400) + " empty\n");
  EXPECT_EQ(r.err, "Kesto: Warning: Name too long, cut short: " + std::string(255, 'n') + "\n");
}

// An archive that can't be opened gives status 1, where damage gives 2, and no heading is printed
// first.
TEST(ListDamage, MissingArchiveIsFatal) {
  e2e::Sandbox sb;
  e2e::Result r = sb.run({"l", "nothing.lzh"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Kesto: Fatal error: nothing.lzh: No such file or directory\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
