// The command line as users see it: usage, options, the one-argument list
// form, names from standard input, archive names.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/builder.h"
#include "support/e2e.h"
#include "version.h"

namespace {

// Tests compare this with the program's output as a whole string, so any change to the printed
// help must be made here to the byte. KESTO_VERSION is a string literal that joins its neighbours,
// so a new version number needs no edit here.
const char usage[] =
    "kesto " KESTO_VERSION ": an archiver for the LZH archive format\n"
    "  makes, updates, lists, tests and unpacks LZH archives\n"
    "  packs with -lh5- (default), -lh6- or -lh7- (options o6, o7), -lh1- (option o),\n"
    "  or stores (option z)\n"
    "  unpacks -lh0- to -lh7-, -lzs-, -lz5-, -lz4-, -pm0- and -pm2-\n"
    "  writes headers of level 0, 1 or 2\n"
    "usage: kesto [-]{axelvudmcp}[qvnfodizg012][w=<dir>] archive_file [file...]\n"
    "commands:                           options:\n"
    " a   Add(or replace) to archive      q  quiet\n"
    " x,e EXtract from archive            v  verbose\n"
    " l,v List / Verbose List             n  not execute\n"
    " u   Update newer files to archive   f  force (over write at extract)\n"
    " d   Delete from archive             t  FILES are TEXT file\n"
    " m   Move to archive (means 'ad')    o  use Obrik compatible method (a/u)\n"
    " c   re-Construct new archive        w=<dir> specify extract directory (x/e)\n"
    " p   Print to STDOUT from archive    d  delete FILES after (a/u/c)\n"
    " t   Test file CRC in archive        i  ignore directory path (x/e)\n"
    "                                     z  files not compress (a/u)\n"
    "                                     g  [Generic] format (for compatibility)\n"
    "                                     0/1/2 header level (a/u)\n"
    "                                     o5/o6/o7 pack with -lh5-/-lh6-/-lh7- (a/u)\n"
    "                                     e  TEXT code convert from/to EUC\n";

// A stored member holding its own name as data.
builder::MemberSpec stored(const std::string &name, int level = 1) {
  // The fields not set here keep the MemberSpec defaults. The CRC covers the same bytes that go in
  // as packed data, so a test that extracts the member can tell by its content which one it got.
  builder::MemberSpec m;
  m.level = level;
  m.name = name;
  m.packed = builder::to_bytes(name);
  m.crc = builder::crc16(name);
  return m;
}

// Members go in with the order of names kept, all at one header level.
builder::Bytes archive_of(const std::vector<std::string> &names, int level = 1) {
  std::vector<builder::MemberSpec> members;
  for (const auto &n : names) members.push_back(stored(n, level));
  return builder::build_archive(members);
}

// Standard input comes from a regular file here. A test that needs a pipe with the same data
// changes the input field of the result afterwards.
e2e::Options stdin_file(const std::string &data) {
  e2e::Options o;
  o.input = e2e::Input::File;
  o.stdin_data = data;
  return o;
}

// The checks are EXPECT, not ASSERT, so one mismatch still lets the others report. Two runs that
// fail alike also pass, which is why callers check the status of the reference run first where
// success matters.
void expect_same(const e2e::Result &got, const e2e::Result &want) {
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.err, want.err);
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.signal, want.signal);
}

TEST(Cli, UsageOnStandardErrorWithStatusOne) {
  e2e::Sandbox box;
  box.write("arc.lzh", archive_of({"a.txt"}));
  // The archive exists, so a missing file cannot be what ends these runs. The cases are no
  // argument at all, an empty word, a dash with no letter, a second dash, a letter that is no
  // command, and upper-case forms of valid commands, since case counts.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"X", "arc.lzh"}, {"", "arc.lzh"}, {"-", "arc.lzh"}, {"--x", "arc.lzh"}, {"k", "arc.lzh", "a.txt"},
      {"L", "arc.lzh"}, {"-A", "arc.lzh"},
  };
  for (const auto &args : cases) {
    auto r = box.run(args);
    EXPECT_EQ(r.err, usage) << testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
}

TEST(Cli, HelpAndVersionAloneAnswerOnStandardOutput) {
  e2e::Sandbox box;
  // Archives of those names exist: alone, the words are requests all the same.
  for (const char *name : {"-h", "--help", "--version"}) box.write(name, archive_of({"a.txt"}));
  // Each case names both streams, so text sent to the wrong one fails twice: once where it is
  // missing and once where it turns up.
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  const Case cases[] = {
      {{"--help"}, usage, "", 0},
      {{"-h"}, usage, "", 0},
      {{"--version"}, "kesto " KESTO_VERSION "\n", "", 0},
      // Among other arguments they keep their old meaning: a bad command word.
      {{"--help", "arc.lzh"}, "", usage, 1},
      {{"--version", "arc.lzh"}, "", usage, 1},
      {{"-h", "arc.lzh"}, "", usage, 1},
  };
  for (const auto &c : cases) {
    auto r = box.run(c.args);
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
  }
  // The archive named -h is still listed through the l command.
  auto listed = box.run({"l", "-h"});
  // With a command word in front, -h is in the archive position and is opened as a file instead of
  // being taken as a request.
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find("a.txt"), std::string::npos);
}

// A listing or a progress report that cannot be written (a full disk behind
// standard output) is a failure, not a success with nothing shown.
TEST(Cli, StandardOutputThatCannotBeWrittenIsFatal) {
  e2e::Sandbox box;
  box.write("arc.lzh", archive_of({"a.txt"}));
  const std::string at_end = "Kesto: Fatal error: Cannot write to standard output: No space left on device\n";
  // The progress line is flushed as it begins: the failure is seen then, its cause is not.
  const std::string earlier = "Kesto: Fatal error: Cannot write to standard output\n";
  // l and v can still give the system's reason for the failed write when they report it at the
  // end. t and xf print a progress line first, so they expect the shorter message.
  const std::pair<const char *, std::string> cases[] = {{"l", at_end}, {"v", at_end}, {"t", earlier}, {"xf", earlier}};
  for (const auto &[word, err] : cases) {
    // The shell is there only to open /dev/full as standard output. The argument after the script
    // becomes $0, here the program, and the rest become $@. Because of exec the program replaces
    // the shell, so the status and error text are its own.
    auto r = e2e::run_program("/bin/sh", {"sh", "-c", "exec \"$0\" \"$@\" >/dev/full", KESTO_BINARY, word, "arc.lzh"},
                              box.root(), {});
    EXPECT_EQ(r.err, err) << word;
    EXPECT_EQ(r.status, 1) << word;
  }
}

TEST(Cli, UnknownOptionEndsBeforeAnythingIsOpened) {
  e2e::Sandbox box;
  box.write("a.txt", "text");
  // The bad letter is last in each word because the expected message is built from the last
  // character. The letters before it are valid: in aqK, q is accepted and K is reported. After o,
  // neither 8 nor 4 is a method digit or a header level.
  for (const char *word : {"ak", "aqK", "x2#", "ao8", "ao4"}) {
    auto r = box.run({word, "new.lzh", "a.txt"});
    EXPECT_EQ(r.err, std::string("Kesto: Unknown option '") + word[std::string(word).size() - 1] + "'.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    // Only the input file may be there: the word is rejected before new.lzh is created.
    EXPECT_EQ(box.list(), (std::vector<std::string>{"a.txt"}));
  }
}

TEST(Cli, ArchiveNameAloneListsIt) {
  e2e::Sandbox box;
  box.write("arc.lzh", archive_of({"a.txt", "dir/b.txt"}));
  // This archive has the name of a command letter and no extension, for the single-argument case
  // at the end of the test.
  box.write("x", archive_of({"only.txt"}));
  auto listed = box.run({"l", "arc.lzh"});
  // The comparisons below only show that two runs agree, so the reference listing must first be
  // known to have worked and to hold the members.
  ASSERT_EQ(listed.status, 0);
  ASSERT_NE(listed.out.find("dir/b.txt"), std::string::npos);
  expect_same(box.run({"arc.lzh"}), listed);
  expect_same(box.run({"arc"}), box.run({"l", "arc"}));  // extension added as for l
  // A single argument that looks like a command word is an archive name.
  auto x = box.run({"x"});
  EXPECT_EQ(x.status, 0);
  EXPECT_NE(x.out.find("only.txt"), std::string::npos);
  expect_same(x, box.run({"l", "x"}));
}

TEST(Cli, MissingArchiveIsFatalAndNamedAsTyped) {
  e2e::Sandbox box;
  auto r = box.run({"l", "nothing"});
  // The message gives the name without an extension, although one may be added when looking for
  // the archive.
  EXPECT_EQ(r.err, "Kesto: Fatal error: nothing: No such file or directory\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

TEST(Cli, NamesFromStandardInputSelectMembers) {
  e2e::Sandbox box;
  // The archive holds both b.txt and a name with blanks around it, so trimming an input line would
  // select the wrong member instead of merely failing.
  box.write("arc.lzh", archive_of({"a.txt", "b.txt", "c.txt", " b.txt ", "d/e.txt"}));
  struct Case {
    std::string input;
    std::vector<std::string> same_as;  // the same names on the command line
    int status;                         // 2 when a name selects no member
  };
  const Case cases[] = {
      {"c.txt\na.txt\n", {"a.txt", "c.txt"}, 0},
      {"\n\nb.txt\n\n", {"b.txt"}, 0},
      {" b.txt \n", {" b.txt "}, 0},  // blanks are part of the name
      {"d/*\n*.none\n", {"d/*", "*.none"}, 2},
      {"last-without-newline\nc.txt", {"c.txt", "last-without-newline"}, 2},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args{"l", "arc.lzh"};
    args.insert(args.end(), c.same_as.begin(), c.same_as.end());
    auto want = box.run(args);
    // This pins the reference run to the expected status, so the comparisons that follow cannot
    // pass on two equally wrong results.
    ASSERT_EQ(want.status, c.status);
    expect_same(box.run({"l", "arc.lzh"}, stdin_file(c.input)), want);
    e2e::Options pipe = stdin_file(c.input);
    pipe.input = e2e::Input::Pipe;
    expect_same(box.run({"l", "arc.lzh"}, pipe), want);
    expect_same(box.run({"arc.lzh"}, stdin_file(c.input)), want);  // the one-argument form too
  }
}

TEST(Cli, StandardInputIsIgnoredUnlessTheArchiveStandsAlone) {
  e2e::Sandbox box;
  box.write("arc.lzh", archive_of({"a.txt", "b.txt"}));
  auto all = box.run({"l", "arc.lzh"});
  auto only_a = box.run({"l", "arc.lzh", "a.txt"});
  // If both listings were equal, the checks below could not tell whether a name had been read from
  // the input.
  ASSERT_NE(all.out, only_a.out);
  // An empty input selects every member.
  expect_same(box.run({"l", "arc.lzh"}, stdin_file("")), all);
  // Names on the command line: the input is not read.
  expect_same(box.run({"l", "arc.lzh", "a.txt"}, stdin_file("b.txt\n")), only_a);
  // A terminal is never read for names.
  e2e::Options tty;
  // The terminal does offer a name. Were it read, only b.txt would be listed and the result would
  // differ from the full listing.
  tty.input = e2e::Input::Tty;
  tty.stdin_data = "b.txt\n";
  expect_same(box.run({"l", "arc.lzh"}, tty), all);
}

TEST(Cli, LongNameListsFromStandardInputAreReadWhole) {
  e2e::Sandbox box;
  std::vector<std::string> members;
  // The names run from m1000 to m1259, all of one length, so none is part of another and a plain
  // search finds exactly the member meant. There are 260 so that a member is left unselected even
  // at the largest count used.
  for (int i = 0; i < 260; i++) members.push_back("m" + std::to_string(1000 + i));
  box.write("arc.lzh", archive_of(members));
  // These counts lie at 256 and just above it, so a list that stopped growing there would lose its
  // last names.
  for (int n : {256, 257, 258}) {
    std::string input;
    std::vector<std::string> args{"l", "arc.lzh"};
    for (int i = 0; i < n; i++) {
      input += members[static_cast<size_t>(i)] + "\n";
      args.push_back(members[static_cast<size_t>(i)]);
    }
    auto want = box.run(args);
    ASSERT_EQ(want.status, 0);
    auto got = box.run({"l", "arc.lzh"}, stdin_file(input));
    expect_same(got, want);
    // For n = 256 the last name given is m1255, which must be listed, and m1256 is the first one
    // not given, which must be absent. This also shows that the names did select, since an empty
    // selection lists everything.
    EXPECT_NE(got.out.find(members[static_cast<size_t>(n - 1)]), std::string::npos) << n;
    EXPECT_EQ(got.out.find(members[static_cast<size_t>(n)]), std::string::npos) << n;
  }
}

TEST(Cli, LongInputLinesArriveWhole) {
  // Cut into pieces, the line would name victim.txt, which m would remove.
  e2e::Sandbox box;
  box.write("victim.txt", "keep me\n");
  // The line is 265 characters long. Split after 255, its second piece would be exactly
  // victim.txt, an existing file.
  const std::string name = std::string(255, 'y') + "victim.txt";
  auto r = box.run({"m", "s.lzh"}, stdin_file(name + "\n"));
  EXPECT_EQ(r.status, 2);  // the name was not archived
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Kesto: Cannot access \"" + name + "\", ignored.\n");
  // No s.lzh appears either: with nothing to add, no archive is left behind.
  EXPECT_EQ(box.list(), std::vector<std::string>{"victim.txt"});
  EXPECT_EQ(box.read("victim.txt"), "keep me\n");
}

TEST(Cli, ArchiveFromStandardInput) {
  e2e::Sandbox box;
  builder::Bytes arc = archive_of({"a.txt", "b.txt"});
  box.write("arc.lzh", arc);
  auto want = box.run({"l", "arc.lzh"});
  e2e::Options in;
  in.input = e2e::Input::Pipe;
  // Here standard input carries the archive's own bytes, because the archive name is a dash, so it
  // cannot also supply member names.
  in.stdin_data = builder::to_string(arc);
  auto got = box.run({"l", "-"}, in);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "");
  // The same members; only the totals line differs (it shows the archive
  // file's own time stamp, which a stream does not have).
  auto members = [](const std::string &out) { return out.substr(0, out.rfind(" Total")); };
  EXPECT_EQ(members(got.out), members(want.out));
  // Without this check, two empty listings would count as equal.
  EXPECT_NE(members(got.out).find("b.txt"), std::string::npos);
}

TEST(Cli, AddedExtensionsAndSelfExtractingArchives) {
  e2e::Sandbox box;
  // Each file tries one rule for finding an archive: an extension other than lzh is added to a
  // bare name, an archive is found behind 3000 bytes of other data, and an .EXE name may also hold
  // an archive that starts at its first byte.
  box.write("only.lzs", archive_of({"from-lzs"}));
  box.write("prog.exe", builder::build_archive({stored("behind-code")}, true, builder::sfx_prefix(3000)));
  box.write("plain.EXE", archive_of({"at-zero"}));
  // The dot in the directory name must not be taken as an extension of arc, or .lzh would not be
  // added.
  box.mkdir("dir.x");
  box.write("dir.x/arc.lzh", archive_of({"in-dir"}));
  struct Case {
    std::string name, member;
  };
  for (const Case &c : {Case{"only", "from-lzs"}, Case{"prog.exe", "behind-code"}, Case{"plain.EXE", "at-zero"},
                        Case{"dir.x/arc", "in-dir"}}) {
    auto r = box.run({"l", c.name});
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_NE(r.out.find(c.member), std::string::npos) << c.name;
  }
  // A known extension is never extended.
  auto r = box.run({"l", "only.LZH"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Kesto: Fatal error: only.LZH: No such file or directory\n");
}

// Compressible text of about n bytes.
std::string text(size_t n) {
  // The number in each line repeats every 17 lines, or 466 bytes, so 3000 bytes hold the same text
  // more than six times. The last line is cut so that the result is exactly n bytes.
  std::string s;
  for (int i = 0; s.size() < n; i++) s += "line " + std::to_string(i % 17) + " of some sample text\n";
  return s.substr(0, n);
}

// Level byte and method of the first member header of an archive.
struct FirstHeader {
  int level;
  std::string method;
};

// In an LZH header the method is the five characters from offset 2 and the level is the byte at
// offset 20. Input under 22 bytes gives level -1, which no case expects, so a missing or cut
// archive fails the comparison instead of being read out of range.
FirstHeader first_header(const std::string &arc) {
  if (arc.size() < 22) return {-1, ""};
  return {static_cast<uint8_t>(arc[20]), arc.substr(2, 5)};
}

TEST(Cli, LaterOptionLettersOverrideEarlierOnes) {
  struct Case {
    const char *word;
    int level;
    const char *method;
  };
  // Letters act from left to right. A plain o sets -lh1- and level 0, so a2o ends at level 0 and
  // ao2 at level 2. In ao72 the 7 belongs to o and the 2 is a level; in ao1 the 1 is a level, as
  // it is no method digit. z changes only the method, so aoz keeps the level 0 that o set. After
  // g, a later 2 leaves the level at 0.
  for (const Case &c : {Case{"a", 1, "-lh5-"}, Case{"a2o", 0, "-lh1-"}, Case{"ao2", 2, "-lh1-"},
                        Case{"a0", 0, "-lh5-"}, Case{"a2", 2, "-lh5-"}, Case{"a21", 1, "-lh5-"},
                        Case{"azo", 0, "-lh1-"}, Case{"aoz", 0, "-lh0-"}, Case{"a2z", 2, "-lh0-"},
                        // o with 5, 6 or 7 picks the method and leaves the level alone
                        Case{"ao7", 1, "-lh7-"}, Case{"ao6", 1, "-lh6-"}, Case{"a2o7", 2, "-lh7-"},
                        Case{"ao72", 2, "-lh7-"}, Case{"a0o6", 0, "-lh6-"}, Case{"ao5", 1, "-lh5-"},
                        Case{"ao7o", 0, "-lh1-"}, Case{"aoo7", 0, "-lh7-"}, Case{"ao7z", 1, "-lh0-"},
                        Case{"ao1", 1, "-lh1-"}, Case{"ag2o7", 0, "-lh7-"}}) {
    // A new sandbox for each word means the a command creates the archive and never updates one
    // from an earlier case.
    e2e::Sandbox box;
    box.write("notes.txt", text(3000));
    auto r = box.run({c.word, "arc.lzh", "notes.txt"});
    ASSERT_EQ(r.status, 0) << c.word << r.err;
    FirstHeader h = first_header(box.read("arc.lzh"));
    EXPECT_EQ(h.level, c.level) << c.word;
    EXPECT_EQ(h.method, c.method) << c.word;
  }
}

TEST(Cli, GenericFormatWithALaterLevelStaysGeneric) {
  std::string archives[2];
  const char *words[2] = {"ag", "ag2"};
  for (int i = 0; i < 2; i++) {
    e2e::Sandbox box;
    box.write("readme", text(500));
    // Both runs write their own copy of the file. The archive records its time, so the stamps are
    // fixed to make the two archives comparable byte by byte.
    const timespec stamp[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, box.path("readme").c_str(), stamp, 0), 0);
    ASSERT_EQ(box.run({words[i], "arc.lzh", "readme"}).status, 0);
    archives[i] = box.read("arc.lzh");
  }
  FirstHeader h = first_header(archives[1]);
  EXPECT_EQ(h.level, 0);
  // Offset 21 holds the name length, 6, followed by the name in upper case. The hex escape ends
  // before R because R is not a hex digit.
  EXPECT_EQ(archives[1].substr(21, 7), std::string("\x06README", 7));
  EXPECT_EQ(archives[1], archives[0]);  // the same file gives the same archive
}

// Member names in the order the list shows them.
std::vector<std::string> listed_names(const e2e::Sandbox &box, const std::string &arc,
                                      const std::vector<std::string> &candidates) {
  // A name is searched for with a space before it and a newline after it, so it matches only as
  // the end of a line and not inside a longer name. Sorting by position gives the listing order.
  // Candidates that are not found are left out.
  std::string out = box.run({"l", arc}).out;
  std::vector<std::pair<size_t, std::string>> found;
  for (const auto &n : candidates) {
    size_t at = out.find(" " + n + "\n");
    if (at != std::string::npos) found.emplace_back(at, n);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (const auto &f : found) names.push_back(f.second);
  return names;
}

TEST(Cli, NamesFromStandardInputAreSortedLikeArguments) {
  struct Case {
    const char *word;
    std::vector<std::string> order;
  };
  // Generic names are stored upper-case and listed lower-case.
  for (const Case &c : {Case{"a", {"C.txt", "a.txt", "b.txt"}}, Case{"ag", {"a.txt", "b.txt", "c.txt"}}}) {
    // The names are given as b, C, a, which is neither expected order. By byte value C comes
    // before a, so plain a puts C.txt first; with g the names are all upper case and sort as a, b,
    // c.
    e2e::Sandbox box;
    for (const char *n : {"b.txt", "a.txt", "C.txt"}) box.write(n, n);
    auto r = box.run({c.word, "arc.lzh"}, stdin_file("b.txt\nC.txt\na.txt\n"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listed_names(box, "arc.lzh", {"a.txt", "b.txt", "C.txt", "c.txt"}), c.order)
        << c.word;
    // Both archives are made from the same files in one sandbox, so their contents and times agree
    // and only the source of the names differs.
    ASSERT_EQ(box.run({c.word, "arg.lzh", "b.txt", "C.txt", "a.txt"}).status, 0);
    EXPECT_EQ(box.read("arg.lzh"), box.read("arc.lzh")) << c.word;
  }
}

TEST(Cli, CommandWordWithAndWithoutDash) {
  std::string out[2], err[2];
  std::vector<std::string> files[2];
  const char *words[2] = {"-xq", "xq"};
  for (int i = 0; i < 2; i++) {
    e2e::Sandbox box;
    box.write("arc.lzh", archive_of({"a.txt", "d/b.txt"}));
    auto r = box.run({words[i], "arc.lzh"});
    EXPECT_EQ(r.status, 0);
    out[i] = r.out;
    err[i] = r.err;
    files[i] = box.list();
  }
  EXPECT_EQ(out[0], "");  // quiet
  EXPECT_EQ(out[0], out[1]);
  EXPECT_EQ(err[0], err[1]);
  // The leading dash must not change what is extracted, so the file lists are compared as well as
  // the output.
  EXPECT_EQ(files[0], (std::vector<std::string>{"a.txt", "arc.lzh", "d/", "d/b.txt"}));
  EXPECT_EQ(files[0], files[1]);
}

TEST(Cli, ExtractDirectoryIsTheRestOfTheCommandWord) {
  struct Case {
    const char *word;
    const char *dir;  // where the members land, "" for the current directory
    bool quiet;
  };
  // Everything after w, less an optional =, is the directory. In xwq the q is therefore a
  // directory name and the run is not quiet, while in xqw=out the q comes before w and is an
  // option.
  for (const Case &c : {Case{"xw=out", "out/", false}, Case{"xwout", "out/", false}, Case{"xqw=out", "out/", true},
                        Case{"xwq", "q/", false}, Case{"xw", "", false}}) {
    e2e::Sandbox box;
    box.write("arc.lzh", archive_of({"a.txt"}));
    auto r = box.run({c.word, "arc.lzh"});
    EXPECT_EQ(r.status, 0) << c.word << r.err;
    // A stored member's data is its own name, so this read proves both the place and the content.
    EXPECT_EQ(box.read(std::string(c.dir) + "a.txt"), "a.txt") << c.word;
    EXPECT_EQ(r.out.empty(), c.quiet) << c.word;
  }
}

TEST(Cli, ExtractTakesMemberNamesFromStandardInput) {
  e2e::Sandbox box;
  box.write("arc.lzh", archive_of({"a.txt", "b.txt", "c.txt"}));
  ASSERT_EQ(box.run({"xq", "arc.lzh"}, stdin_file("c.txt\na.txt\n")).status, 0);
  // b.txt was not named on the input, so it must be absent after this run.
  EXPECT_EQ(box.list(), (std::vector<std::string>{"a.txt", "arc.lzh", "c.txt"}));
  ASSERT_EQ(box.run({"xq", "arc.lzh", "b.txt"}, stdin_file("c.txt\n")).status, 0);
  EXPECT_EQ(box.list(), (std::vector<std::string>{"a.txt", "arc.lzh", "b.txt", "c.txt"}));
}

TEST(Cli, AddToStandardOutputIsQuietUnlessItIsATerminal) {
  e2e::Sandbox box;
  box.write("f.txt", text(2000));
  ASSERT_EQ(box.run({"a", "arc.lzh", "f.txt"}).status, 0);
  // This archive, written to a file, is the reference for the bytes that must appear on standard
  // output.
  std::string arc = box.read("arc.lzh");

  auto piped = box.run({"a", "-", "f.txt"});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out, arc);  // the archive and nothing else
  // Writing to standard output leaves no new file in the directory, not even one named with a
  // dash.
  EXPECT_EQ(box.list(), (std::vector<std::string>{"arc.lzh", "f.txt"}));

  e2e::Options tty;
  tty.stdout_tty = true;
  auto shown = box.run({"a", "-", "f.txt"}, tty);
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.out.find("f.txt\t- "), std::string::npos);  // the progress line is shown
  // Only the first 20 bytes are looked for, since a terminal may change bytes such as newlines on
  // the way and the progress text shares the stream.
  EXPECT_NE(shown.out.find(arc.substr(0, 20)), std::string::npos);
}

}  // namespace
