// Japanese member names end to end: Shift-JIS names of every header shape
// listed and extracted in UTF-8 or as their bytes, names written as
// Shift-JIS by the generic format, member selection and replacement by the
// converted names, and the name-encoding setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <string>
#include <vector>

#include "support/archive_walk.h"
#include "support/builder.h"
#include "support/e2e.h"
#include "support/fs_tree.h"

namespace {

using builder::MemberSpec;
using Names = std::vector<std::string>;

constexpr time_t ARCHIVE_TIME = 1600000000;  // Sep 13 2020, in UTC
const std::string MEMBER_STAMP = "Sep  9  2001";
const std::string CONTENT = "hello\n";

const std::string L_HEAD =
    " PERMSSN  UID GID    SIZE  RATIO     STAMP    NAME\n"
    "----------------- ------- ------ ------------ --------------------\n";
const std::string L_BAR = "----------------- ------- ------ ------------ --------------------\n";

const std::vector<std::string> UTF8_LOCALE = {"LC_ALL=C.UTF-8"};

e2e::Options with_env(const std::vector<std::string> &env) {
  e2e::Options opt;
  opt.env = env;
  return opt;
}

bool have_utf8_locale() {
  static const bool have = [] {
    const char *old = setlocale(LC_CTYPE, nullptr);
    std::string saved = old ? old : "C";
    bool ok = setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    setlocale(LC_CTYPE, saved.c_str());
    return ok;
  }();
  return have;
}

#define REQUIRE_UTF8_LOCALE() \
  if (!have_utf8_locale()) GTEST_SKIP() << "no C.UTF-8 locale"

// Names in Shift-JIS whose second bytes are a backslash (0x5C) or a letter
// (0x41-0x5A, 0x61-0x7A), and what they read as. The first has a directory
// part: in a level-0 name field it is delimited by a backslash, at levels 1
// and 2 it goes to the directory header.
struct SjisName {
  std::string dir, base;  // stored bytes
  std::string utf8;       // read in a UTF-8 locale
  std::string raw;        // read without conversion
};
const std::vector<SjisName> SJIS_NAMES = {
    {"\x83\x5C\x83\x74\x83\x67", "\x95\x5C\x8E\xA6.TXT", "ソフト/表示.txt",
     "\x83\x5C\x83\x74\x83\x67/\x95\x5C\x8E\xA6.txt"},                                       // ソフト\表示.TXT
    {"", "\x83\x41\x83\x43\x83\x45.TXT", "アイウ.txt", "\x83\x41\x83\x43\x83\x45.txt"},  // アイウ.TXT
    {"", "\x83\x7C", "ポ", "\x83\x7C"},
    {"", "\x97\x5C", "予", "\x97\x5C"},
};

struct Layout {
  const char *label;
  int level;
  int os;  // -1: the generic shape (level 0 without OS byte)
  const char *system;
};
const Layout LAYOUTS[] = {
    {"level 0", 0, 'M', "[MS-DOS]          "},
    {"level 1", 1, 'M', "[MS-DOS]          "},
    {"level 2", 2, 'M', "[MS-DOS]          "},
    {"generic", 0, -1, "[generic]         "},
};

MemberSpec sjis_member(const Layout &l, const SjisName &n) {
  MemberSpec m;
  m.level = l.level;
  m.os = l.os;
  m.method = "-lh0-";
  if (n.dir.empty())
    m.name = n.base;
  else
    m.name = n.dir + (l.level == 0 ? "\\" : "/") + n.base;
  if (l.level == 0 && l.os >= 0) m.level0_tail = builder::Bytes{0};  // a tail of R = 24
  m.packed = builder::to_bytes(CONTENT);
  m.original_size = static_cast<uint32_t>(CONTENT.size());
  m.crc = builder::crc16(CONTENT);
  m.stamp = l.level == 2 ? 1000000000 : builder::dos_stamp(2001, 9, 9, 1, 46, 40);
  return m;
}

std::string list_line(const std::string &system, const std::string &name) {
  return system + "      6 100.0% " + MEMBER_STAMP + " " + name + "\n";
}

// The files an extraction of the names leaves beside arc.lzh.
Names extracted(const std::vector<std::string> &names) {
  Names files = {"arc.lzh"};
  for (const std::string &n : names) {
    size_t slash = n.find('/');
    if (slash != std::string::npos) files.push_back(n.substr(0, slash + 1));
    files.push_back(n);
  }
  std::sort(files.begin(), files.end());
  return files;
}

void expect_ok(const e2e::Result &r) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST(Names, ShiftJisNamesListAndExtractByTheSetting) {
  REQUIRE_UTF8_LOCALE();
  struct Setting {
    const char *label;
    std::vector<std::string> env;
    bool utf8;  // names come out in UTF-8, else as their bytes
  } settings[] = {
      {"UTF-8 locale", UTF8_LOCALE, true},
      {"UTF-8 locale, named CP932", {"LC_ALL=C.UTF-8", "KESTO_NAME_ENCODING=CP932"}, true},
      {"UTF-8 locale, raw", {"LC_ALL=C.UTF-8", "KESTO_NAME_ENCODING=raw"}, false},
      {"C locale", {}, false},
      {"C locale, named cp932", {"KESTO_NAME_ENCODING=cp932"}, false},
  };
  for (const Layout &layout : LAYOUTS) {
    for (const Setting &setting : settings) {
      SCOPED_TRACE(std::string(layout.label) + ", " + setting.label);
      e2e::Sandbox sb;
      std::vector<MemberSpec> members;
      Names names;
      std::string lines, progress;
      for (const SjisName &n : SJIS_NAMES) {
        members.push_back(sjis_member(layout, n));
        names.push_back(setting.utf8 ? n.utf8 : n.raw);
        lines += list_line(layout.system, names.back());
        progress += names.back() + "\t- Melted  \n";
      }
      sb.write("arc.lzh", builder::build_archive(members));
      fs_tree::set_mtime(sb.path("arc.lzh"), ARCHIVE_TIME);
      e2e::Options opt = with_env(setting.env);

      e2e::Result l = sb.run({"l", "arc.lzh"}, opt);
      expect_ok(l);
      EXPECT_EQ(l.out, L_HEAD + lines + L_BAR + " Total    4 files      24 100.0% Sep 13  2020\n");

      e2e::Result x = sb.run({"x", "arc.lzh"}, opt);
      expect_ok(x);
      EXPECT_EQ(x.out, progress);
      EXPECT_EQ(sb.list(), extracted(names));
      EXPECT_EQ(sb.read(names[0]), CONTENT);
    }
  }
}

// A UTF-8 pattern selects the member whose name converts to it; deleting
// one member copies the others byte for byte.
TEST(Names, PatternsMatchTheConvertedNames) {
  REQUIRE_UTF8_LOCALE();
  e2e::Sandbox sb;
  std::vector<MemberSpec> members;
  for (const SjisName &n : SJIS_NAMES) members.push_back(sjis_member(LAYOUTS[1], n));
  const std::string original = builder::to_string(builder::build_archive(members));
  sb.write("arc.lzh", original);
  e2e::Options opt = with_env(UTF8_LOCALE);

  e2e::Result x = sb.run({"xq", "arc.lzh", "ソフト/*", "予"}, opt);
  expect_ok(x);
  EXPECT_EQ(sb.list(), extracted({"ソフト/表示.txt", "予"}));

  expect_ok(sb.run({"dq", "arc.lzh", "アイウ.txt"}, opt));
  archive_walk::Archive before = archive_walk::parse(original);
  std::string after = sb.read("arc.lzh");
  std::string kept;
  for (size_t i : {0, 2, 3}) kept += archive_walk::bytes_of(original, before.members[i]);
  EXPECT_TRUE(archive_walk::same_bytes(after, kept + std::string(1, '\0')));
}

// What `a` stores for each name, and that extraction gives the name back.
struct Written {
  std::string file;  // the file's name on disk
  std::string dir;   // expected directory header bytes ("" for none)
  std::string base;  // expected name field bytes
};

void expect_round_trip(const std::string &word, const std::vector<Written> &files,
                       const std::vector<std::string> &env) {
  SCOPED_TRACE(word);
  e2e::Sandbox sb;
  Names names;
  for (const Written &w : files) {
    sb.write(w.file, CONTENT);
    names.push_back(w.file);
  }
  e2e::Options opt = with_env(env);
  std::vector<std::string> args = {word, "arc.lzh"};
  args.insert(args.end(), names.begin(), names.end());
  expect_ok(sb.run(args, opt));

  std::string archive = sb.read("arc.lzh");
  archive_walk::Archive a = archive_walk::parse(archive);
  ASSERT_EQ(a.members.size(), files.size());
  for (const Written &w : files) {
    bool found = false;
    for (const archive_walk::Member &m : a.members)
      if (m.stored_base == w.base && m.stored_dir == w.dir) found = true;
    EXPECT_TRUE(found) << "no member stores the name of " << w.file;
  }

  e2e::Sandbox out;
  out.write("arc.lzh", archive);
  expect_ok(out.run({"xq", "arc.lzh"}, opt));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(out.list(), extracted(names));
  for (const std::string &n : names) EXPECT_EQ(out.read(n), CONTENT) << n;
}

TEST(Names, GenericFormatWritesShiftJisAndReadsItBack) {
  REQUIRE_UTF8_LOCALE();
  expect_round_trip("agq",
                    {{"アイウ.txt", "", "\x83\x41\x83\x43\x83\x45.TXT"},
                     {"ソフト.txt", "", "\x83\x5C\x83\x74\x83\x67.TXT"},
                     {"ポ", "", "\x83\x7C"},
                     {"予", "", "\x97\x5C"},
                     {"readme", "", "README"}},
                    UTF8_LOCALE);
  // Unix-type headers keep the names as they are.
  expect_round_trip("aq", {{"ソフト/表示.txt", "ソフト\xff", "表示.txt"}, {"予", "", "予"}}, UTF8_LOCALE);
  expect_round_trip("a2q", {{"ソフト/表示.txt", "ソフト\xff", "表示.txt"}}, UTF8_LOCALE);
  // A named encoding writes every header's names in it, level 0 for MS-DOS readers too.
  const std::vector<std::string> cp932 = {"LC_ALL=C.UTF-8", "KESTO_NAME_ENCODING=cp932"};
  expect_round_trip("a0q", {{"アイウ.txt", "", "\x83\x41\x83\x43\x83\x45.txt"}}, cp932);
  expect_round_trip("aq", {{"ソフト/表示.txt", "\x83\x5C\x83\x74\x83\x67\xff", "\x95\x5C\x8E\xA6.txt"}}, cp932);
}

// Files whose names are Shift-JIS bytes (kept so by a raw extraction) are
// not split or case-folded inside a character when they are added back.
TEST(Names, ShiftJisFileNamesAreAddedWhole) {
  const std::string so = "\x83\x5C", dji = "\x83\x61";  // ソ, ヂ
  const std::vector<std::string> c_locale;
  for (const std::vector<std::string> &env : {c_locale, UTF8_LOCALE}) {
    expect_round_trip("aq", {{so + ".txt", "", so + ".txt"}, {so + "/f", so + "\xff", "f"}}, env);
    expect_round_trip("a2q", {{so + ".txt", "", so + ".txt"}, {so + "/f", so + "\xff", "f"}}, env);
  }
  // In a UTF-8 locale such generic members would come out in UTF-8.
  expect_round_trip("agq", {{so + ".txt", "", so + ".TXT"}, {dji + ".txt", "", dji + ".TXT"}}, c_locale);
}

TEST(Names, ProgressLinesShowTheUserEncoding) {
  REQUIRE_UTF8_LOCALE();
  e2e::Sandbox sb;
  sb.write("アイウ.txt", CONTENT);
  e2e::Options opt = with_env(UTF8_LOCALE);
  e2e::Result a = sb.run({"ag", "arc.lzh", "アイウ.txt"}, opt);
  expect_ok(a);
  EXPECT_EQ(a.out, "アイウ.TXT\t- Frozen\nNew archive file is \"arc.lzh\"\n");
  e2e::Result d = sb.run({"dv", "arc.lzh", "アイウ.txt"}, opt);
  expect_ok(d);
  EXPECT_EQ(d.out, "Delete アイウ.txt\n");
}

TEST(Names, NameWithoutShiftJisFormIsWrittenAsGiven) {
  REQUIRE_UTF8_LOCALE();
  e2e::Sandbox sb;
  sb.write("ソé.txt", CONTENT);
  expect_ok(sb.run({"agq", "arc.lzh", "ソé.txt"}, with_env(UTF8_LOCALE)));
  archive_walk::Archive a = archive_walk::parse(sb.read("arc.lzh"));
  ASSERT_EQ(a.members.size(), 1u);
  EXPECT_EQ(a.members[0].stored_base, "ソé.TXT");
}

// Adding again, with or without the generic format, or updating, replaces
// the member whose name reads back like the file's.
TEST(Names, AddingAgainReplacesTheSameMember) {
  REQUIRE_UTF8_LOCALE();
  for (const std::string &file : {std::string("アイウ.txt"), std::string("readme.txt")}) {
    SCOPED_TRACE(file);
    e2e::Sandbox sb;
    sb.write(file, CONTENT);
    sb.write("other", CONTENT);
    e2e::Options opt = with_env(UTF8_LOCALE);
    fs_tree::set_mtime(sb.path(file), ARCHIVE_TIME);
    fs_tree::set_mtime(sb.path("other"), ARCHIVE_TIME);
    expect_ok(sb.run({"agq", "arc.lzh", file, "other"}, opt));
    expect_ok(sb.run({"agq", "arc.lzh", file}, opt));
    EXPECT_EQ(archive_walk::parse(sb.read("arc.lzh")).members.size(), 2u) << "a g again";

    fs_tree::set_mtime(sb.path(file), ARCHIVE_TIME + 100);
    expect_ok(sb.run({"uq", "arc.lzh"}, opt));
    archive_walk::Archive a = archive_walk::parse(sb.read("arc.lzh"));
    ASSERT_EQ(a.members.size(), 2u) << "u";
    EXPECT_EQ(a.members[0].os, -1) << "other is kept";
    EXPECT_EQ(a.members[1].os, 'U') << "the newer file replaced the generic member";

    expect_ok(sb.run({"aq", "arc.lzh", file}, opt));
    EXPECT_EQ(archive_walk::parse(sb.read("arc.lzh")).members.size(), 2u) << "a";
    e2e::Result l = sb.run({"lq", "arc.lzh"}, opt);
    EXPECT_NE(l.out.find(" " + file + "\n"), std::string::npos) << l.out;
  }
}

TEST(Names, NamedEncodingAppliesToEveryHeader) {
  REQUIRE_UTF8_LOCALE();
  MemberSpec unix_member = sjis_member(LAYOUTS[1], SJIS_NAMES[1]);
  unix_member.os = 'U';
  unix_member.name = "\x8A\xBF.txt";  // 漢.txt in Shift-JIS, not valid EUC-JP
  MemberSpec euc = sjis_member(LAYOUTS[3], SJIS_NAMES[1]);
  euc.name = "\xA5\xA2\xA5\xA4\xA5\xA6.TXT";  // アイウ.TXT in EUC-JP
  struct Case {
    std::string setting;
    std::string unix_name, euc_name;
  } cases[] = {
      // Unix-type names as they are; the EUC-JP bytes are valid CP932 too.
      {"", "\x8A\xBF.txt", "･｢･､･ｦ.txt"},
      {"KESTO_NAME_ENCODING=cp932", "漢.txt", "･｢･､･ｦ.txt"},
      {"KESTO_NAME_ENCODING=EUC-JP", "\x8A\xBF.txt", "アイウ.txt"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setting);
    e2e::Sandbox sb;
    sb.write("arc.lzh", builder::build_archive({unix_member, euc}));
    std::vector<std::string> env = UTF8_LOCALE;
    if (!c.setting.empty()) env.push_back(c.setting);
    expect_ok(sb.run({"xq", "arc.lzh"}, with_env(env)));
    EXPECT_EQ(sb.list(), extracted({c.unix_name, c.euc_name}));
  }
}

// Pure ASCII names come out the same under every setting and locale, also
// those with a backslash or a tilde, which some Shift-JIS tables map apart.
TEST(Names, AsciiNamesAreTheSameUnderEverySetting) {
  MemberSpec generic = sjis_member(LAYOUTS[3], SJIS_NAMES[2]);
  generic.name = "DIR\\READ~ME.TXT";
  MemberSpec dos = sjis_member(LAYOUTS[0], SJIS_NAMES[2]);
  dos.name = "Mixed\\Case.Txt";
  MemberSpec unix_member = sjis_member(LAYOUTS[2], SJIS_NAMES[2]);
  unix_member.os = 'U';
  unix_member.name = "a\\b~c.txt";
  e2e::Sandbox sb;
  sb.write("arc.lzh", builder::build_archive({generic, dos, unix_member}));
  fs_tree::set_mtime(sb.path("arc.lzh"), ARCHIVE_TIME);
  const e2e::Result plain = sb.run({"v", "arc.lzh"});
  expect_ok(plain);
  EXPECT_NE(plain.out.find(" dir/read~me.txt\n"), std::string::npos) << plain.out;
  for (const char *setting : {"", "raw", "cp932", "SHIFT_JIS", "EUC-JP"}) {
    for (const char *locale : {"C", "C.UTF-8"}) {
      SCOPED_TRACE(std::string(setting) + " in " + locale);
      e2e::Options opt = with_env({std::string("LC_ALL=") + locale, std::string("KESTO_NAME_ENCODING=") + setting});
      e2e::Result r = sb.run({"v", "arc.lzh"}, opt);
      EXPECT_EQ(r.out, plain.out);
      EXPECT_EQ(r.err, plain.err);
      EXPECT_EQ(r.status, plain.status);
    }
  }
}

TEST(Names, UnknownEncodingIsAFatalError) {
  e2e::Sandbox sb;
  sb.write("arc.lzh", builder::build_archive({sjis_member(LAYOUTS[0], SJIS_NAMES[2])}));
  e2e::Result r = sb.run({"l", "arc.lzh"}, with_env({"KESTO_NAME_ENCODING=NO-SUCH-CODE"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Kesto: Fatal error: Unknown name encoding (KESTO_NAME_ENCODING): NO-SUCH-CODE\n");
}

}  // namespace
