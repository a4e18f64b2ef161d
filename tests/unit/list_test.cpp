// Listing lines, character for character, from hand-made header records.
#include "list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common.h"

namespace {

// The listing code reads the globals verbose and verbose_listing, and the tests overwrite them at
// will. SetUp saves both and TearDown puts them back even after a failed check, so one test's
// settings do not leak into the next. The time zone is set but not restored.
class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_verbose = verbose;
    saved_listing = verbose_listing;
    // Local time becomes UTC, so stamps printed through local time agree with the texts
    // strftime_of builds with gmtime_r. tzset makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    verbose = saved_verbose;
    verbose_listing = saved_listing;
  }
  boolean saved_verbose = 0;
  boolean saved_listing = 0;
};

// Runs f, which takes no arguments, and returns what it wrote to stdout. The flush must come
// before the capture is read, or text still in the stdio buffer would be missing.
template <typename F>
std::string printed(F f) {
  ::testing::internal::CaptureStdout();
  f();
  fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// Both formats used here give 12 characters, such as "Dec 25 09:05" and "Dec 25  1995", so the
// 64-byte buffer has ample room.
std::string strftime_of(time_t t, const char *format) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Fields not set here stay zero through the value initialisation, so a record without its own crc
// lists as 0000. The name must fit h.name with its terminator, and method must have at least five
// characters, which are copied without one.
LzHeader record(uint8_t os, const char *name, int32_t packed, int32_t original, const char *method,
                time_t stamp) {
  LzHeader h{};
  h.extend_type = os;
  strcpy(h.name, name);
  h.packed_size = packed;
  h.original_size = original;
  memcpy(h.method, method, 5);
  h.unix_last_modified_stamp = stamp;
  h.has_crc = TRUE;
  return h;
}

// A moment `months` calendar months before the current one, on day `day`.
time_t months_back(int months, int day, int hour = 9, int minute = 5) {
  time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  // The month may become negative; timegm normalises it. In February (tm_mon 1), five months back
  // gives -4, which is September of the year before. Days up to 28 exist in every month; a later
  // one could roll into the following month.
  tm.tm_mon -= months;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 0;
  return timegm(&tm);
}

TEST_F(ListTest, ExampleLines) {
  time_t recent = months_back(0, 1);
  std::string recent_text = strftime_of(recent, "%b %e %H:%M");
  LzHeader unix_member = record('U', "doc/guide.txt", 123, 567, "-lh5-", recent);
  unix_member.unix_mode = 0100644;
  unix_member.unix_uid = 500;
  unix_member.unix_gid = 100;
  unix_member.crc = 0x1a2b;
  LzHeader os9 = record('K', "README", 300, 300, "-lh0-", 819849600);  // 1995-12-25
  // 0x3f sets the low six of the eight attribute bits, so the first two columns stay dashes:
  // "--ewrewr".
  os9.unix_mode = 0x3f;
  // Without a CRC the long listing must show "****" rather than the zero in the field.
  os9.has_crc = FALSE;
  LzHeader dos = record('M', "NOTES.TXT", 0, 0, "-lh0-", 820454400);  // 1996-01-01
  LzHeader generic = record(0, "DATA.BIN", 40, 100, "-lh5-", 0);
  generic.crc = 0x0f00;

  verbose = FALSE;
  verbose_listing = FALSE;
  std::string l = printed([&] {
    for (LzHeader *h : {&unix_member, &os9, &dos, &generic}) list_one(h);
  });
  EXPECT_EQ(l, "rw-r--r-- 500/100     567  21.6% " + recent_text + " doc/guide.txt\n" +
                   "--ewrewr    0/0       300 100.0% Dec 25  1995 README\n"
                   "[MS-DOS]                0 ****** Jan  1  1996 NOTES.TXT\n"
                   "[generic]             100  40.0%              DATA.BIN\n");

  verbose_listing = TRUE;
  std::string v = printed([&] {
    for (LzHeader *h : {&unix_member, &os9, &dos, &generic}) list_one(h);
  });
  EXPECT_EQ(v, "rw-r--r-- 500/100     123     567  21.6% -lh5- 1a2b " + recent_text + " doc/guide.txt\n" +
                   "--ewrewr    0/0       300     300 100.0% -lh0- **** Dec 25  1995 README\n"
                   "[MS-DOS]                0       0 ****** -lh0- 0000 Jan  1  1996 NOTES.TXT\n"
                   "[generic]              40     100  40.0% -lh5- 0f00              DATA.BIN\n");

  // With verbose set, the name moves to a line of its own ahead of the entry, and the entry ends
  // after the stamp.
  verbose = TRUE;
  verbose_listing = FALSE;
  EXPECT_EQ(printed([&] { list_one(&unix_member); }),
            "doc/guide.txt\nrw-r--r-- 500/100     567  21.6% " + recent_text + "\n");
}

TEST_F(ListTest, HeadingsAndBars) {
  struct Case {
    boolean listing, verbose;
    const char *text;
  } cases[] = {
      {0, 0,
       " PERMSSN  UID GID    SIZE  RATIO     STAMP    NAME\n"
       "----------------- ------- ------ ------------ --------------------\n"},
      {1, 0,
       " PERMSSN  UID GID  PACKED    SIZE  RATIO        CRC        STAMP       NAME\n"
       "----------------- ------- ------- ------ ---------- ------------ -------------\n"},
      {0, 1,
       " PERMSSN  UID GID    SIZE  RATIO     STAMP\n"
       "----------------- ------- ------ ------------\n"},
      {1, 1,
       " PERMSSN  UID GID  PACKED    SIZE  RATIO        CRC        STAMP\n"
       "----------------- ------- ------- ------ ---------- ------------\n"},
  };
  for (const Case &c : cases) {
    verbose_listing = c.listing;
    verbose = c.verbose;
    EXPECT_EQ(printed(list_header), c.text);
  }
}

// The owner is set to 7/8 for each system, yet it shows only for 'X' and 'U'; the others give a
// bracketed name across the same 18 characters.
TEST_F(ListTest, FirstColumnBySystem) {
  struct Case {
    uint8_t os;
    const char *column;
  } cases[] = {
      {'C', "[CP/M]            "}, {'F', "[FLEX]            "}, {'9', "[OS-9]            "},
      {'m', "[Mac OS]          "}, {'2', "[OS/2]            "}, {'H', "[Human68K]        "},
      {'3', "[OS-386]          "}, {'R', "[Runser]          "}, {'T', "[TownsOS]         "},
      {'Z', "[unknown]         "}, {'X', "d-ew-ew-    7/8   "}, {'U', "rwxr-x--x   7/8   "},
  };
  verbose = FALSE;
  verbose_listing = FALSE;
  for (const Case &c : cases) {
    LzHeader h = record(c.os, "n", 1, 2, "-lh5-", 0);
    // Only the low byte of 0x81B6 shows: 0xB6 is 10110110, read from the top bit as "d-ew-ew-".
    // For 'U', 0751 gives "rwxr-x--x".
    h.unix_mode = c.os == 'U' ? 0100751 : 0x81B6;
    h.unix_uid = 7;
    h.unix_gid = 8;
    EXPECT_EQ(printed([&] { list_one(&h); }), std::string(c.column) + "      2  50.0%              n\n")
        << c.os;
  }
  // Five-digit owners widen the column.
  LzHeader h = record('U', "n", 1, 2, "-lh5-", 0);
  h.unix_mode = 0644;
  h.unix_uid = 65535;
  // Here the column grows from 18 to 20 characters, and the size field moves right with it.
  h.unix_gid = 12345;
  EXPECT_EQ(printed([&] { list_one(&h); }), "rw-r--r--65535/12345      2  50.0%              n\n");
}

// Ratios are cut, not rounded: 123 of 567 is 21.69 percent and prints as 21.6%. An original size
// of 0 prints stars instead of dividing. Numbers too wide for their field widen it and keep all
// their digits, also beyond 32 bits.
TEST_F(ListTest, SizesAndRatios) {
  struct Case {
    int64_t packed, original;
    const char *text;
  } cases[] = {
      {0, 0, "      0       0 ******"},
      {123, 567, "    123     567  21.6%"},
      {1053, 1000, "   1053    1000 105.3%"},
      {999, 1000, "    999    1000  99.9%"},
      {2147483647, 2147483647, "2147483647 2147483647 100.0%"},
      {2147483647, 1, "2147483647       1 214748364700.0%"},
      {5000000000LL, 10000000000LL, "5000000000 10000000000  50.0%"},
  };
  verbose_listing = TRUE;
  for (const Case &c : cases) EXPECT_EQ(printed([&] { print_size(c.packed, c.original); }), c.text);
  // The short form drops the packed size but still uses it for the ratio.
  verbose_listing = FALSE;
  EXPECT_EQ(printed([] { print_size(1, 3); }), "      3  33.3%");
}

TEST_F(ListTest, StampForms) {
  // Time form for the current month and five months back, also in the future;
  // year form from six months back, whatever the day.
  struct Case {
    int months;
    int day;
    bool time_form;
  } cases[] = {{0, 1, true}, {5, 1, true}, {5, 28, true}, {6, 28, false}, {6, 1, false}, {30, 15, false},
               {-3, 10, true}};
  // Stamps are built from the current date at run time, since the choice of form depends on it. A
  // negative month count gives a future date.
  for (const Case &c : cases) {
    time_t t = months_back(c.months, c.day);
    std::string expect = strftime_of(t, c.time_form ? "%b %e %H:%M" : "%b %e  %Y");
    EXPECT_EQ(printed([&] { print_stamp(t); }), expect) << c.months << " " << c.day;
  }
  // A stamp of 0 means no date and prints 12 blanks, which keeps the name column in line.
  EXPECT_EQ(printed([] { print_stamp(0); }), "            ");
}

}  // namespace
