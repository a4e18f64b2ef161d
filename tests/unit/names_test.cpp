// Member names: the Shift-JIS walk of the name conversions, the test that
// tells Shift-JIS from UTF-8, and the conversions of each setting.
#include "names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common.h"
#include "header.h"
#include "util.h"

namespace {

// A codeset name that is not UTF-8. With no encoding set, names pass through it unchanged, as the
// C_CODESET row of EachSettingConvertsItsHeaders checks.
const char *const C_CODESET = "ANSI_X3.4-1968";

// Header level, generic format and name encoding are process-wide, so a value left by one test
// would change the next. The first two are saved and put back; the encoding is reset to a fixed
// state instead.
class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level = header_level;
    saved_generic = generic_format;
  }
  void TearDown() override {
    header_level = saved_level;
    generic_format = saved_generic;
    set_name_encoding(nullptr, C_CODESET);  // converts nothing, as before main sets it
  }
  int saved_level = 1;
  boolean saved_generic = FALSE;
};

// The conversions rewrite the buffer in place and take its length without the terminating NUL.
// Inputs must stay under 64 bytes, or the copy is cut while the full length is still passed.
std::string converted(void (*f)(char *, int, bool), const std::string &in, bool sjis) {
  char buf[64];
  snprintf(buf, sizeof buf, "%s", in.c_str());
  f(buf, static_cast<int>(in.size()), sjis);
  return buf;
}

// The second byte of a Shift-JIS character can equal an ASCII letter or a backslash. In the first
// row 0x83 0x41 stays whole when walked as Shift-JIS, but byte by byte its 0x41 is lower-cased to
// 0x61, and the 0x5C after the next 0x83 becomes a slash.
TEST_F(NamesTest, ConversionsWalkShiftJisCharactersWhole) {
  struct Case {
    const char *label;
    void (*f)(char *, int, bool);
    std::string in, sjis, bytes;  // the result walked as Shift-JIS, and byte by byte
  } cases[] = {
      {"msdos: trail letters and backslashes", msdos_to_unix_filename, "\x83\x41\\\x83\x5C.TXT",
       "\x83\x41/\x83\x5C.txt", "\x83\x61/\x83/.txt"},
      {"generic: a trail letter is no lower-case letter", generic_to_unix_filename, "\x83\x61.TXT",
       "\x83\x61.txt", "\x83\x61.TXT"},
      {"generic: mixed case kept", generic_to_unix_filename, "\x83\x41.Txt", "\x83\x41.Txt", "\x83\x41.Txt"},
      {"to generic", unix_to_generic_filename, "\x83\x61/\x83\x5C.txt", "\x83\x61\\\x83\x5C.TXT",
       "\x83\x41\\\x83\x5C.TXT"},
      {"a lead byte before a non-trail byte stands alone", msdos_to_unix_filename, "\x83/A\\\x83", "\x83/a/\x83",
       "\x83/a/\x83"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(converted(c.f, c.in, true), c.sjis);
    EXPECT_EQ(converted(c.f, c.in, false), c.bytes);
  }
}

// Both a backslash and 0xFF count as delimiters, unless the backslash is a trail byte. The
// returned pointer is just past the last delimiter, or at the start if there is none: in the first
// row the lone backslash is at offset 4, giving 5.
TEST_F(NamesTest, DelimitersInsideCharactersStay) {
  struct Case {
    std::string in, out;
    size_t after;  // offset convdelim returns
  } cases[] = {
      {"\x83\x5C\x83\x74\\\x95\x5C", "\x83\x5C\x83\x74/\x95\x5C", 5},
      {"\x83\x5C\xff" "f", "\x83\x5C/f", 3},
      {"\x83\xff" "f", "\x83/f", 2},  // 0xFF is no trail byte
      {"\x97\x5C", "\x97\x5C", 0},
  };
  for (const Case &c : cases) {
    std::string buf = c.in;
    char *after = convdelim(buf.data(), '/', true);
    EXPECT_EQ(buf, c.out);
    EXPECT_EQ(static_cast<size_t>(after - buf.data()), c.after);
  }
}

// Malformed UTF-8 counts as Shift-JIS: an overlong form (C0 80), a surrogate (ED A0 80), a cut
// sequence (E3 82) and a value above U+10FFFF. A lone 0xFF does not, since it is a delimiter in
// stored names.
TEST_F(NamesTest, ShiftJisIsWhatIsNotUtf8) {
  struct Case {
    const char *name;
    bool sjis;
  } cases[] = {
      {"", false},          {"plain.txt", false},  {"アイウ.txt", false}, {"a\xff" "b", false},
      {"\x83\x41", true},   {"\xC0\x80", true},    {"\xED\xA0\x80", true}, {"\xE3\x82", true},
      {"\xF4\x90\x80\x80", true},
  };
  for (const Case &c : cases) EXPECT_EQ(looks_sjis(c.name), c.sjis) << c.name;
}

// Converts in place, so the buffer needs room for growth: the single byte 0xB1 becomes three bytes
// of UTF-8.
std::string to_local(const std::string &stored, uint8_t type) {
  char buf[LOCAL_NAME_CAPACITY];
  snprintf(buf, sizeof buf, "%s", stored.c_str());
  name_to_local(buf, type);
  return buf;
}

std::string to_archive(const std::string &local, uint8_t type) {
  char buf[LOCAL_NAME_CAPACITY];
  name_to_archive(local.c_str(), type, buf, sizeof buf);
  return buf;
}

// Unset, empty and "auto" convert the MS-DOS, generic and Macintosh types under a UTF-8 codeset
// and leave Unix names alone; a named encoding applies to Unix names too. The SHIFT_JIS row
// matters because that character set gives 0x5C and 0x7E to the yen sign and the overline.
TEST_F(NamesTest, EachSettingConvertsItsHeaders) {
  struct Case {
    const char *setting, *codeset;
    uint8_t type;
    std::string stored, local;  // the same name both ways
  } cases[] = {
      {nullptr, "UTF-8", EXTEND_MSDOS, "\x83\x41/\x97\x5C.txt", "ア/予.txt"},
      {"", "UTF-8", EXTEND_GENERIC, "\x83\x7C", "ポ"},
      {nullptr, "UTF-8", EXTEND_UNIX, "\x83\x41", "\x83\x41"},  // Unix-type names as they are
      {"auto", "utf8", EXTEND_MACOS, "\xB1", "ｱ"},
      {nullptr, C_CODESET, EXTEND_MSDOS, "\x83\x41", "\x83\x41"},
      {"raw", "UTF-8", EXTEND_MSDOS, "\x83\x41", "\x83\x41"},
      {"cp932", "UTF-8", EXTEND_UNIX, "\x83\x41", "ア"},
      {"EUC-JP", "UTF-8", EXTEND_MSDOS, "\xA5\xA2", "ア"},
      {"SHIFT_JIS", "UTF-8", EXTEND_GENERIC, "a\\b~", "a\\b~"},  // ASCII never changes
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "(unset)") + " " + c.codeset + " " + c.stored);
    ASSERT_TRUE(set_name_encoding(c.setting, c.codeset));
    EXPECT_EQ(to_local(c.stored, c.type), c.local);
    EXPECT_EQ(to_archive(c.local, c.type), c.stored);
  }
}

// Conversion is all or nothing. In "\x83\x41\xA0" the first character is valid, yet the whole name
// stays as stored; likewise é has no Shift-JIS form, so the ソ before it is not converted either.
TEST_F(NamesTest, NamesThatDoNotConvertStayAsGiven) {
  ASSERT_TRUE(set_name_encoding(nullptr, "UTF-8"));
  for (const char *stored : {"\x83", "a\xfd", "\x83\x41\xA0"}) EXPECT_EQ(to_local(stored, EXTEND_MSDOS), stored);
  for (const char *local : {"ソé.txt", "\x83\x41", "\xe3\x82"}) EXPECT_EQ(to_archive(local, EXTEND_GENERIC), local);

  EXPECT_FALSE(set_name_encoding("NO-SUCH-CODE", "UTF-8"));
  EXPECT_EQ(to_local("\x83\x41", EXTEND_MSDOS), "ア") << "the setting before stays";
}

// With no encoding set, an MS-DOS name is walked as Shift-JIS even if plain ASCII, while a Unix
// name is judged by its bytes. A named encoding overrides both: EUC-JP turns the walk off, SJIS
// turns it on for Unix names.
TEST_F(NamesTest, WalkFollowsTheNamedEncoding) {
  ASSERT_TRUE(set_name_encoding(nullptr, "UTF-8"));
  EXPECT_TRUE(names_walk_sjis(EXTEND_MSDOS, "plain"));
  EXPECT_FALSE(names_walk_sjis(EXTEND_UNIX, "アイウ"));
  EXPECT_TRUE(names_walk_sjis(EXTEND_UNIX, "\x83\x41"));
  ASSERT_TRUE(set_name_encoding("EUC-JP", "UTF-8"));
  EXPECT_FALSE(names_walk_sjis(EXTEND_MSDOS, "\xA5\xA2"));
  ASSERT_TRUE(set_name_encoding("SJIS", "UTF-8"));
  EXPECT_TRUE(names_walk_sjis(EXTEND_UNIX, "plain"));
}

// Lengths are those of the stored name: 100 kanji are 300 bytes in UTF-8
// but 200 in Shift-JIS.
TEST_F(NamesTest, StoredLengthDecidesWhetherANameFits) {
  std::string kanji;
  for (int i = 0; i < 100; i++) kanji += "漢";
  // The automatic setting leaves Unix-type names unconverted, so the header has to be generic for
  // the 200-byte form to be the one measured.
  generic_format = TRUE;
  header_level = 0;
  ASSERT_TRUE(set_name_encoding(nullptr, "UTF-8"));
  EXPECT_EQ(header_name_problem(kanji.c_str(), FALSE), nullptr);
  ASSERT_TRUE(set_name_encoding("raw", "UTF-8"));
  EXPECT_STREQ(header_name_problem(kanji.c_str(), FALSE), "name too long");
}

}  // namespace
