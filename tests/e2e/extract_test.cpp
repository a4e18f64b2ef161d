// Extracting (x, e), printing (p) and testing (t) archives built by the test-side builder.
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "support/builder.h"
#include "support/e2e.h"
#include "support/members.h"
#include "support/shim.h"
#include "support/st1_writer.h"

namespace {

using builder::MemberSpec;
using members::directory;
using members::stored_file;

// The time and mode start at -1, which no test expects, so a missing file fails those comparisons.
// The IDs start at 0, which is also root's, so they cannot tell a missing file from one owned by
// root.
struct FileInfo {
  time_t mtime = -1;
  int mode = -1;  // permission bits
  uid_t uid = 0;
  gid_t gid = 0;
};

FileInfo info(const e2e::Sandbox &sb, const std::string &rel) {
  struct stat st;
  FileInfo fi;
  if (stat(sb.path(rel).c_str(), &st) == 0) {
    fi.mtime = st.st_mtime;
    // The mask drops the file type and keeps the set-ID and sticky bits beside the nine permission
    // bits.
    fi.mode = static_cast<int>(st.st_mode & 07777);
    fi.uid = st.st_uid;
    fi.gid = st.st_gid;
  }
  return fi;
}

void write_archive(e2e::Sandbox &sb, const std::vector<MemberSpec> &ms, const std::string &name = "arc.lzh") {
  sb.write(name, builder::build_archive(ms));
}

MemberSpec with_bad_crc(MemberSpec m) {
  // An exclusive or with a nonzero constant gives a different value whatever the CRC was, so the
  // member cannot match by chance. The parameter is a copy, and the caller's member stays good.
  m.crc ^= 0x5555;
  return m;
}

class UmaskGuard {  // children inherit the mask; fix it for tests that look at created modes
 public:
  // umask returns the mask it replaces, which the destructor puts back, also when a failed ASSERT
  // leaves the test early.
  explicit UmaskGuard(mode_t m) : old_(umask(m)) {}
  ~UmaskGuard() { umask(old_); }

 private:
  mode_t old_;
};

// The same tree is extracted from headers of level 0, 1 and 2, and the expected results do not
// depend on the level.
TEST(Extract, RestoresTreeWithTimesAndModesAtEveryLevel) {
  for (int level : {0, 1, 2}) {
    SCOPED_TRACE("level " + std::to_string(level));
    e2e::Sandbox sb;
    write_archive(sb, {
                          directory("d/", 0750, 900000000, level),
                          stored_file("d/a.txt", "alpha\n", 0640, 900000100, level),
                          directory("d/sub/", 0700, 900000200, level),
                          stored_file("d/sub/b.txt", "beta", 0600, 900000300, level),
                          stored_file("top.sh", "#!/bin/sh\n", 0755, 900000400, level),
                      });
    auto r = sb.run({"x", "arc.lzh"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Directory members are made without a progress line; only the three files show one.
    EXPECT_EQ(r.out, "d/a.txt\t- Melted  \nd/sub/b.txt\t- Melted  \ntop.sh\t- Melted  \n");
    EXPECT_EQ(sb.list(),
              (std::vector<std::string>{"arc.lzh", "d/", "d/a.txt", "d/sub/", "d/sub/b.txt", "top.sh"}));
    EXPECT_EQ(sb.read("d/a.txt"), "alpha\n");
    EXPECT_EQ(sb.read("d/sub/b.txt"), "beta");
    EXPECT_EQ(sb.read("top.sh"), "#!/bin/sh\n");
    struct Want {
      const char *path;
      time_t mtime;
      int mode;
    };
    for (const Want &w : {Want{"d", 900000000, 0750}, Want{"d/a.txt", 900000100, 0640},
                          Want{"d/sub", 900000200, 0700}, Want{"d/sub/b.txt", 900000300, 0600},
                          Want{"top.sh", 900000400, 0755}}) {
      // Making a.txt and sub inside d changes the time of d. Its 900000000 can be found here only
      // if directory times are set after the contents have been written.
      FileInfo fi = info(sb, w.path);
      EXPECT_EQ(fi.mtime, w.mtime) << w.path;
      EXPECT_EQ(fi.mode, w.mode) << w.path;
    }
  }
}

TEST(Extract, CommandEIsX) {
  e2e::Sandbox sb;
  write_archive(sb, {stored_file("a.txt", "A")});
  auto r = sb.run({"e", "arc.lzh"});
  EXPECT_EQ(r.out, "a.txt\t- Melted  \n");
  EXPECT_EQ(sb.read("a.txt"), "A");
}

TEST(Extract, ForeignMembersKeepCreatedModeAndGetDosTime) {
  // With mask 022 a file created with 0666 ends up as 0644. That differs from the 0600 given to
  // the member, so the test can tell that the member's mode was not used.
  UmaskGuard mask(022);
  e2e::Sandbox sb;
  MemberSpec m = stored_file("dos.txt", "dos", 0600, 0, 1);
  m.os = 'M';
  // 2001-09-09 01:46:40 is 1000000000 seconds after the epoch when read as UTC. DOS times count in
  // steps of two seconds, so the even 40 survives unrounded.
  m.stamp = builder::dos_stamp(2001, 9, 9, 1, 46, 40);
  write_archive(sb, {m});
  auto r = sb.run({"x", "arc.lzh"});
  EXPECT_EQ(r.err, "");
  FileInfo fi = info(sb, "dos.txt");
  EXPECT_EQ(fi.mtime, 1000000000);
  EXPECT_EQ(fi.mode, 0644);
}

TEST(Extract, OwnerAndGroupRestoredForRoot) {
  if (getuid() != 0) GTEST_SKIP() << "needs the superuser";
  e2e::Sandbox sb;
  // The four IDs all differ, so a swap of user and group, or of directory and file, would show.
  MemberSpec d = directory("d/");
  d.unix_uid = 1234;
  d.unix_gid = 2345;
  MemberSpec f = stored_file("d/f", "f");
  f.unix_uid = 4321;
  f.unix_gid = 5432;
  write_archive(sb, {d, f});
  auto r = sb.run({"x", "arc.lzh"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(info(sb, "d").uid, 1234u);
  EXPECT_EQ(info(sb, "d").gid, 2345u);
  EXPECT_EQ(info(sb, "d/f").uid, 4321u);
  EXPECT_EQ(info(sb, "d/f").gid, 5432u);
}

// Set-user-ID and set-group-ID bits come back only when the superuser
// extracts (after the owner is set, which would clear them); anyone else gets
// the file without them. The other user is nobody, switched to in the child.
TEST(Extract, SetIdBitsOnlyForTheSuperuser) {
  if (getuid() != 0) GTEST_SKIP() << "needs the superuser (and to become nobody)";
  struct Case {
    bool as_root;
    int dir_mode, suid_mode, sgid_mode;
  };
  // The second row is the first without its set-ID bits: 02775 becomes 0775, 04755 becomes 0755
  // and 02711 becomes 0711. The remaining permission bits must come back for either user.
  for (const Case &c : {Case{true, 02775, 04755, 02711}, Case{false, 0775, 0755, 0711}}) {
    SCOPED_TRACE(c.as_root ? "root" : "nobody");
    e2e::Sandbox sb;
    // The sandbox belongs to root, so nobody needs write permission for others to create anything
    // in it.
    chmod(sb.root().c_str(), 0777);
    MemberSpec d = directory("d/", 02775);
    MemberSpec u = stored_file("d/suid", "u", 04755);
    MemberSpec g = stored_file("d/sgid", "g", 02711);
    // The loop goes over pointers so that the members themselves are changed and not copies of
    // them.
    for (MemberSpec *m : {&d, &u, &g}) {
      m->unix_uid = 1234;
      m->unix_gid = 2345;
    }
    write_archive(sb, {d, u, g});
    e2e::Result r;
    if (c.as_root) {
      r = sb.run({"xq", "arc.lzh"});
    } else {
      // setpriv changes the user and then executes the program, so the status and output collected
      // are those of the extraction. Clearing the groups keeps root's supplementary groups from
      // giving nobody extra rights.
      r = e2e::run_program("/usr/bin/setpriv",
                           {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KESTO_BINARY, "xq", "arc.lzh"},
                           sb.root(), {});
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(info(sb, "d").mode, c.dir_mode);
    EXPECT_EQ(info(sb, "d/suid").mode, c.suid_mode);
    EXPECT_EQ(info(sb, "d/sgid").mode, c.sgid_mode);
    // An ordinary user cannot give files away, so the owner stays 65534 and the stored 1234 is
    // passed over without an error.
    EXPECT_EQ(info(sb, "d/suid").uid, c.as_root ? 1234u : 65534u);
  }
}

TEST(Extract, VerboseNamesMissingDirectoriesDeepestFirst) {
  e2e::Sandbox sb;
  write_archive(sb, {stored_file("a/b/c/f", "x")});
  auto r = sb.run({"xv", "arc.lzh"});
  EXPECT_EQ(r.err, "");
  // The innermost directory is tried first, and each failure for want of a parent moves one level
  // up: a/b/c, then a/b, then a. Each directory is named once, although the deeper ones have to be
  // tried again, and the messages run together because they end without a newline.
  EXPECT_EQ(r.out,
            "Making directory \"a/b/c\".Making directory \"a/b\".Making directory \"a\"."
            "a/b/c/f\t- Melted  \n");
  EXPECT_EQ(sb.read("a/b/c/f"), "x");
}

// No bad.txt exists beforehand, so there is nothing to protect and the decoded data is kept under
// the member's name. With an existing file the damaged data would be dropped instead.
TEST(Extract, CrcErrorKeepsFileAndItsTimeStamp) {
  e2e::Sandbox sb;
  write_archive(sb, {with_bad_crc(stored_file("bad.txt", "data", 0600, 900000000)), stored_file("ok.txt", "ok")});
  auto r = sb.run({"x", "arc.lzh"});
  // Status 2 stands for a run that had errors or warnings but went on to the end; fatal errors
  // give 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Kesto: Error: CRC error bad.txt\nKesto: Warning: Damaged member, decoded part kept bad.txt\n");
  // The damaged member still gets its "Melted" line: progress goes to standard output and the
  // verdict on the CRC to standard error.
  EXPECT_EQ(r.out, "bad.txt\t- Melted  \nok.txt\t- Melted  \n");
  EXPECT_EQ(sb.read("bad.txt"), "data");
  EXPECT_EQ(info(sb, "bad.txt").mtime, 900000000);
  EXPECT_EQ(sb.read("ok.txt"), "ok");
}

TEST(Extract, PatternsSelectMembers) {
  e2e::Sandbox sb;
  write_archive(sb, {stored_file("a.txt", "A"), stored_file("b.bin", "B"), stored_file("d/c.txt", "C")});
  auto r = sb.run({"x", "arc.lzh", "*.txt"});
  // The star also matches across a slash, so "*.txt" selects d/c.txt. The directory d is made for
  // it although the archive has no member for d.
  EXPECT_EQ(r.out, "a.txt\t- Melted  \nd/c.txt\t- Melted  \n");
  EXPECT_EQ(sb.list(), (std::vector<std::string>{"a.txt", "arc.lzh", "d/", "d/c.txt"}));
}

// This mix serves both printing and testing: data with and without a final newline, a directory,
// which has no data to show, and a damaged member at the end.
std::vector<MemberSpec> print_archive() {
  return {stored_file("a.txt", "A\n"), directory("d/"), stored_file("d/b.txt", "B"),
          with_bad_crc(stored_file("c.txt", "C"))};
}

TEST(Print, FramesEachMemberWithItsName) {
  e2e::Sandbox sb;
  write_archive(sb, print_archive());
  auto r = sb.run({"p", "arc.lzh"});
  EXPECT_EQ(r.status, 2);
  // Data is passed on byte for byte, so the frame of c.txt follows "B" on the same line. The "C"
  // appears despite its bad CRC, because the sum is known only after the data has been decoded.
  EXPECT_EQ(r.out, "::::::::\na.txt\n::::::::\nA\n::::::::\nd/b.txt\n::::::::\nB::::::::\nc.txt\n::::::::\nC");
  EXPECT_EQ(r.err, "Kesto: Error: CRC error c.txt\n");
  EXPECT_EQ(sb.list(), std::vector<std::string>{"arc.lzh"});
}

TEST(Print, QuietGivesBareData) {
  e2e::Sandbox sb;
  write_archive(sb, print_archive());
  // The damaged c.txt is not selected, so its CRC error must not appear.
  auto r = sb.run({"pq", "arc.lzh", "a.txt", "d/b.txt"});
  EXPECT_EQ(r.out, "A\nB");
  EXPECT_EQ(r.err, "");
}

TEST(Print, WriteFailureOfStandardOutputIsFatal) {
  e2e::Sandbox sb;
  write_archive(sb, {stored_file("a.txt", "A")});
  e2e::Options opt;
  // Standard output is a pipe here. A single byte fits into the stdio buffer, so a full device may
  // show up only at the flush, and a run that ignored its result would lose the data and report
  // success.
  opt.env = shim::env(shim::Trigger("fflush").match("pipe:").fail(ENOSPC));
  auto r = sb.run({"pq", "arc.lzh"}, opt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Kesto: Fatal error: File write error: No space left on device\n");
}

TEST(Test, ReportsCrcErrorsAndAlwaysShowsProgress) {
  // The q option silences the progress of x but not that of t, so both commands have the same
  // expected output.
  for (const char *cmd : {"t", "tq"}) {
    SCOPED_TRACE(cmd);
    e2e::Sandbox sb;
    write_archive(sb, print_archive());
    auto r = sb.run({cmd, "arc.lzh"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "a.txt\t- Tested  \nd/b.txt\t- Tested  \nc.txt\t- Tested  \n");
    EXPECT_EQ(r.err, "Kesto: Error: CRC error c.txt\n");
    EXPECT_EQ(sb.list(), std::vector<std::string>{"arc.lzh"});
  }
}

TEST(NoExec, SaysWhatWouldBeDoneAndChangesNothing) {
  struct Case {
    const char *cmd;
    const char *out;
  };
  // old.txt exists in the sandbox and new.txt does not. Only x mentions the existing file, and f
  // makes no difference to that line. p does not compare names with the disk, and t leaves out the
  // directory.
  const Case cases[] = {
      {"xn", "EXTRACT old.txt but file is exist.\nEXTRACT new.txt\nEXTRACT d/ (directory)\n"},
      {"xnf", "EXTRACT old.txt but file is exist.\nEXTRACT new.txt\nEXTRACT d/ (directory)\n"},
      {"pn", "EXTRACT old.txt\nEXTRACT new.txt\nEXTRACT d/ (directory)\n"},
      {"tn", "VERIFY old.txt\nVERIFY new.txt\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cmd);
    e2e::Sandbox sb;
    write_archive(sb, {stored_file("old.txt", "new content"), stored_file("new.txt", "N"), directory("d/")});
    sb.write("old.txt", "old content");
    auto r = sb.run({c.cmd, "arc.lzh"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    // Neither new.txt nor d/ may appear, and old.txt must keep its content even under xnf, where a
    // real run would replace it.
    EXPECT_EQ(sb.list(), (std::vector<std::string>{"arc.lzh", "old.txt"}));
    EXPECT_EQ(sb.read("old.txt"), "old content");
  }
}

TEST(Overwrite, WithoutTerminalExistingFileIsSkippedWithAWarning) {
  for (auto input : {e2e::Input::Null, e2e::Input::File, e2e::Input::Pipe}) {
    e2e::Sandbox sb;
    write_archive(sb, {stored_file("a.txt", "new"), stored_file("b.txt", "B")});
    sb.write("a.txt", "old");
    e2e::Options opt;
    opt.input = input;
    // A "y" waiting in a file or pipe must not count as consent: only a terminal is asked, so
    // a.txt stays as it is for every kind of input.
    opt.stdin_data = "y\n";
    auto r = sb.run({"x", "arc.lzh", "a.txt", "b.txt"}, opt);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Kesto: Warning: Already exist, not overwritten (no terminal to ask) a.txt\n");
    EXPECT_EQ(r.out, "b.txt\t- Melted  \n");
    EXPECT_EQ(sb.read("a.txt"), "old");
    EXPECT_EQ(sb.read("b.txt"), "B");
  }
}

TEST(Overwrite, ForceReplacesExistingFile) {
  e2e::Sandbox sb;
  write_archive(sb, {stored_file("a.txt", "new", 0600, 900000000)});
  // The old content is longer than the new, so a tail left by writing over it in place would show,
  // and its mode 0644 differs from the member's 0600.
  sb.write("a.txt", "old content, longer", 0644);
  auto r = sb.run({"xf", "arc.lzh"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "a.txt\t- Melted  \n");
  EXPECT_EQ(sb.read("a.txt"), "new");
  EXPECT_EQ(info(sb, "a.txt").mode, 0600);
  EXPECT_EQ(info(sb, "a.txt").mtime, 900000000);
}

TEST(Overwrite, AnswersOnTerminal) {
  constexpr const char *Q = " OverWrite ?(Yes/No/All) ";
  // Once the input has ended, nobody answers: the file is kept with a warning.
  auto unanswered = [](const char *name) {
    return std::string("Kesto: Warning: Already exist, not overwritten (no answer) ") + name + "\n";
  };
  struct Case {
    const char *typed;
    std::string prompts;  // what standard error shows
    const char *a, *b, *c;
    int status;
  };
  // The answers are used up in order. With "x\nYes\n" the x is no answer, so a.txt is asked about
  // again and Yes replaces it; the input then ends, and b.txt and c.txt are kept with a warning
  // each. An "a" settles the current file and all later ones with one prompt. A typed "n" is a
  // choice and leaves the status at 0, while a missing answer makes it 2.
  const Case cases[] = {
      {"y\nn\nY\n", std::string("a.txt") + Q + "b.txt" + Q + "c.txt" + Q, "new a", "old b", "new c", 0},
      {"a\n", std::string("a.txt") + Q, "new a", "new b", "new c", 0},
      {"x\nYes\n",
       std::string("a.txt") + Q + "a.txt" + Q + "b.txt" + Q + unanswered("b.txt") + "c.txt" + Q + unanswered("c.txt"),
       "new a", "old b", "old c", 2},
      {"N\n", std::string("a.txt") + Q + "b.txt" + Q + unanswered("b.txt") + "c.txt" + Q + unanswered("c.txt"), "old a",
       "old b", "old c", 2},
      {"",
       std::string("a.txt") + Q + unanswered("a.txt") + "b.txt" + Q + unanswered("b.txt") + "c.txt" + Q +
           unanswered("c.txt"),
       "old a", "old b", "old c", 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("typed: ") + c.typed);
    e2e::Sandbox sb;
    write_archive(sb, {stored_file("a.txt", "new a"), stored_file("b.txt", "new b"), stored_file("c.txt", "new c")});
    // n[0] is the letter of the file, which gives "old a", "old b" and "old c".
    for (const char *n : {"a.txt", "b.txt", "c.txt"}) sb.write(n, std::string("old ") + n[0]);
    e2e::Options opt;
    opt.input = e2e::Input::Tty;
    opt.stdin_data = c.typed;
    auto r = sb.run({"x", "arc.lzh", "a.txt", "b.txt", "c.txt"}, opt);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.prompts);
    EXPECT_EQ(sb.read("a.txt"), c.a);
    EXPECT_EQ(sb.read("b.txt"), c.b);
    EXPECT_EQ(sb.read("c.txt"), c.c);
  }
}

TEST(Overwrite, ExistingDirectoryIsNeverReplaced) {
  e2e::Sandbox sb;
  write_archive(sb, {stored_file("a.txt", "A"), stored_file("b.txt", "B")});
  sb.mkdir("a.txt");
  // Even f, which replaces files without asking, does not apply to a directory. The error concerns
  // this member alone, and b.txt is still extracted.
  auto r = sb.run({"xf", "arc.lzh"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Kesto: Error: Already exist (not a file) a.txt\n");
  EXPECT_EQ(r.out, "b.txt\t- Melted  \n");
  EXPECT_EQ(sb.list(), (std::vector<std::string>{"a.txt/", "arc.lzh", "b.txt"}));
}

TEST(Options, IgnoreDirectoryDropsPathsAndDirectoryMembers) {
  e2e::Sandbox sb;
  write_archive(sb, {directory("d/"), directory("d/sub/"), stored_file("d/sub/b.txt", "B"), stored_file("top", "T")});
  auto r = sb.run({"xi", "arc.lzh"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "b.txt\t- Melted  \ntop\t- Melted  \n");
  // Neither d/ nor d/sub/ is made: with i the directory members are dropped, and b.txt lands
  // directly in the working directory.
  EXPECT_EQ(sb.list(), (std::vector<std::string>{"arc.lzh", "b.txt", "top"}));
}

TEST(Options, ExtractDirectoryPrefixesEveryName) {
  struct Case {
    const char *cmd;
    std::vector<std::string> files;
    const char *out;
  };
  // The equals sign after w is optional, so the first two rows expect the same. The extraction
  // directory is made when missing, with its parents, as o/ and o/p/ show. Combined with i, the
  // member loses its own path first and then gets the prefix, giving o/p/b.txt.
  const Case cases[] = {
      {"xw=out", {"arc.lzh", "out/", "out/d/", "out/d/b.txt", "out/top"},
       "out/d/b.txt\t- Melted  \nout/top\t- Melted  \n"},
      {"xwout", {"arc.lzh", "out/", "out/d/", "out/d/b.txt", "out/top"},
       "out/d/b.txt\t- Melted  \nout/top\t- Melted  \n"},
      {"xiw=o/p", {"arc.lzh", "o/", "o/p/", "o/p/b.txt", "o/p/top"}, "o/p/b.txt\t- Melted  \no/p/top\t- Melted  \n"},
      // An empty directory after w means the current directory, never the root.
      {"xw", {"arc.lzh", "d/", "d/b.txt", "top"}, "d/b.txt\t- Melted  \ntop\t- Melted  \n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cmd);
    e2e::Sandbox sb;
    write_archive(sb, {directory("d/", 0700, 900000000), stored_file("d/b.txt", "B"), stored_file("top", "T")});
    auto r = sb.run({c.cmd, "arc.lzh"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(sb.list(), c.files);
  }
}

TEST(Options, LongExtractDirectoryAndNameAreNotCut) {
  e2e::Sandbox sb;
  // The directory has 200 + 1 + 200 = 401 characters and the name 100 + 1 + 150 = 251, so the
  // joined path has 653. Each component stays below the usual limit of 255, also with the few
  // characters the temporary name adds, so the file system itself has no reason to refuse it.
  std::string dir = std::string(200, 'a') + "/" + std::string(200, 'b');
  std::string name = std::string(100, 'c') + "/" + std::string(150, 'd');
  write_archive(sb, {stored_file(name, "deep")});
  auto r = sb.run({"xqw=" + dir, "arc.lzh"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sb.read(dir + "/" + name), "deep");
}

TEST(Members, OddKindsAreReportedAndSkipped) {
  e2e::Sandbox sb;
  MemberSpec generic_dir = directory("g/", 0755, members::DEFAULT_STAMP, 1);
  generic_dir.os = 0;  // no Unix mode: the type bits say regular file
  MemberSpec unknown = stored_file("u.bin", "U");
  unknown.method = "-xyz-";
  MemberSpec link = stored_file("link", "target");
  // The type bits 0120000 mark a symbolic link, while the method is that of a stored file. The
  // member is reported and no link is made.
  link.unix_mode = 0120777;
  write_archive(sb, {generic_dir, unknown, link, stored_file("ok", "ok")});
  auto r = sb.run({"x", "arc.lzh"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "Kesto: Error: Unknown method skiped ... g/\n"
            "Kesto: Error: Unknown method skiped ... u.bin\n"
            "Kesto: Error: Unknown information link\n");
  EXPECT_EQ(r.out, "ok\t- Melted  \n");
  // None of the three leaves anything behind, and the walk still finds the member after them.
  EXPECT_EQ(sb.list(), (std::vector<std::string>{"arc.lzh", "ok"}));
}

TEST(Members, StoredMethodsOfOtherArchiversAreCopied) {
  e2e::Sandbox sb;
  MemberSpec pm0 = stored_file("pm0", "pm0 data");
  // Only the method name differs from an ordinary stored member. The data is not packed, so it has
  // to come out unchanged.
  pm0.method = "-pm0-";
  MemberSpec lz4 = stored_file("lz4", "lz4 data");
  lz4.method = "-lz4-";
  write_archive(sb, {pm0, lz4});
  auto r = sb.run({"xq", "arc.lzh"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sb.read("pm0"), "pm0 data");
  EXPECT_EQ(sb.read("lz4"), "lz4 data");
}

TEST(Names, LeadingSlashRules) {
  e2e::Sandbox sb;
  // For this OS byte the first component is dropped together with its slashes, which leaves
  // src/a.txt. The Unix member below loses only the leading slash and becomes usr/x.
  MemberSpec os9 = stored_file("/h0/src/a.txt", "os9", 0600, members::DEFAULT_STAMP, 0);
  os9.os = 'K';
  os9.level0_tail = builder::Bytes{0};  // one byte after the OS byte: the shortest tail with an OS
  MemberSpec os9_root = os9;
  // Nothing is left of this name once its only component is dropped. It then stands for ".", which
  // exists as a directory, hence the error expected below.
  os9_root.name = "/h0";
  MemberSpec unix_abs = stored_file("/usr/x", "x", 0644, members::DEFAULT_STAMP, 0);
  write_archive(sb, {os9, os9_root, unix_abs});
  auto r = sb.run({"x", "arc.lzh"});
  EXPECT_EQ(r.err, "Kesto: Error: Already exist (not a file) .\n");
  EXPECT_EQ(r.out, "src/a.txt\t- Melted  \nusr/x\t- Melted  \n");
  EXPECT_EQ(sb.read("src/a.txt"), "os9");
  EXPECT_EQ(sb.read("usr/x"), "x");
}

TEST(Failures, NameWithoutDirectoryThatCannotBeCreated) {
  e2e::Sandbox sb;
  write_archive(sb, {stored_file("a.txt", "A"), stored_file("b.txt", "B")});
  e2e::Options opt;
  // The name has no directory part, so a failed open cannot be cured by making directories. The
  // member is given up, and the run goes on with b.txt.
  opt.env = shim::env(shim::Trigger("fopen").match("a.txt").fail(EACCES));
  auto r = sb.run({"x", "arc.lzh"}, opt);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Kesto: Why? ROOT\nKesto: Error: Cannot extract a.txt\n");
  EXPECT_EQ(r.out, "b.txt\t- Melted  \n");
  EXPECT_EQ(sb.list(), (std::vector<std::string>{"arc.lzh", "b.txt"}));
}

TEST(Failures, FileInTheWayOfADirectory) {
  e2e::Sandbox sb;
  write_archive(sb, {stored_file("d/a.txt", "A"), stored_file("b.txt", "B")});
  sb.write("d", "plain file");
  auto r = sb.run({"x", "arc.lzh"});
  EXPECT_EQ(r.status, 2);
  // Two lines are expected: the first names the obstacle, the second the member lost because of
  // it. The plain file must not be removed to make room.
  EXPECT_EQ(r.err, "Kesto: Error: Not a directory d\nKesto: Error: Cannot extract d/a.txt\n");
  EXPECT_EQ(r.out, "b.txt\t- Melted  \n");
  EXPECT_EQ(sb.read("d"), "plain file");
}

TEST(Failures, DirectoryThatCannotBeMade) {
  e2e::Sandbox sb;
  write_archive(sb, {stored_file("d/e/a.txt", "A")});
  e2e::Options opt;
  // The first mkdir of d/e fails for want of d; the retry after d was made is refused.
  opt.env = shim::env(shim::Trigger("mkdir").nth(2).match("d/e").fail(EACCES));
  auto r = sb.run({"x", "arc.lzh"}, opt);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "Kesto: Cannot make directory d/e: Permission denied\n"
            "Kesto: Error: Cannot extract d/e/a.txt: Permission denied\n");
  // The parent d was made before the refusal and stays; only the member is given up.
  EXPECT_EQ(sb.list(), (std::vector<std::string>{"arc.lzh", "d/"}));
}

// Buffered data may reach the disk only at the flush or the close, so a failure there means that
// the file is incomplete. The partial file is removed, and because the error is fatal, b.txt is
// not extracted either.
TEST(Failures, FailedFlushOrCloseOfExtractedFileIsFatal) {
  for (const char *func : {"fflush", "fclose"}) {
    SCOPED_TRACE(func);
    e2e::Sandbox sb;
    write_archive(sb, {stored_file("a.txt", "A"), stored_file("b.txt", "B")});
    e2e::Options opt;
    opt.env = shim::env(shim::Trigger(func).match("a.txt").fail(ENOSPC));
    auto r = sb.run({"xq", "arc.lzh"}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Kesto: Fatal error: File write error, partial file .a.txt.kz0 removed: No space left on device\n");
    EXPECT_EQ(sb.list(), std::vector<std::string>{"arc.lzh"});
  }
}

// The new file gets its time, mode and owner through its descriptor once its
// data is written, and takes its name only then: it never shows under its
// name with the mode that creation gave it.
TEST(Extract, FileHasTimeAndModeBeforeItTakesItsName) {
  e2e::Sandbox sb;
  write_archive(sb, {stored_file("a.txt", "A", 0600, 900000000)});
  e2e::Options opt;
  // The empty function name with trace() is used to record calls without disturbing them. The file
  // is named relative to the working directory, so it is read back from the sandbox root.
  opt.env = shim::env(shim::Trigger("").trace("trace"));
  auto r = sb.run({"xq", "arc.lzh"}, opt);
  // The trace of a failed run would tell nothing about the order, so the test stops here.
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> got;
  std::istringstream in(sb.read("trace"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string func, word, shown;
    words >> func;
    // These calls are left out because they do not belong to the order under test, and fchown also
    // depends on who runs the tests: only the superuser sets owners.
    if (func == "fwrite" || func == "fread" || func == "fflush" || func == "fchown") continue;
    // Paths are cut to their last component, as the sandbox directory differs from run to run. A
    // word without a slash stays whole, because npos + 1 wraps to 0.
    shown = func;
    while (words >> word) shown += " " + word.substr(word.rfind('/') + 1);
    // The last component of the archive's path does not contain "a.txt", so calls on arc.lzh drop
    // out here.
    if (shown.find("a.txt") != std::string::npos) got.push_back(shown);
  }
  // The close comes before the rename, so that a write error reported by it is still found while
  // the file has its temporary name.
  EXPECT_EQ(got, (std::vector<std::string>{"fopen .a.txt.kz0", "futimens .a.txt.kz0", "fchmod .a.txt.kz0",
                                           "fclose .a.txt.kz0", "rename .a.txt.kz0 a.txt"}));
  EXPECT_EQ(info(sb, "a.txt").mode, 0600);
  EXPECT_EQ(info(sb, "a.txt").mtime, 900000000);
}

TEST(Archive, MissingArchiveIsFatal) {
  e2e::Sandbox sb;
  auto r = sb.run({"x", "none.lzh"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Kesto: Fatal error: none.lzh: No such file or directory\n");
}

TEST(Archive, SelfExtractingPrefixIsSkipped) {
  e2e::Sandbox sb;
  // The 3000 bytes in front hold no member, so the reader has to search for the first header and
  // not expect it at offset 0.
  sb.write("arc.exe", builder::build_archive({stored_file("a.txt", "A", 0644, members::DEFAULT_STAMP, 1)}, true,
                                             builder::sfx_prefix(3000)));
  auto r = sb.run({"x", "arc.exe"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sb.read("a.txt"), "A");
}

// A "-lh5-" member whose packed data ends in bytes the decoder never needs,
// so that the walk itself has to find the next header.
MemberSpec padded_lh5_file(const std::string &name, const std::string &prefix) {
  // Two literals are followed by a match that copies 40 bytes from 2 bytes back, so "xy" is
  // repeated up to 2 + 40 = 42 bytes. Only the first two characters of prefix are used, and it
  // must have at least two.
  std::vector<st1::Block> blocks = {st1::Block({st1::lit(prefix[0]), st1::lit(prefix[1]), st1::match(40, 2)})};
  std::string content = st1::expand(blocks, 8192, 42);
  // The member is built from the unpacked content first, and only the method and the packed bytes
  // are exchanged afterwards, so what it records about the content still describes the decoded
  // data.
  MemberSpec m = stored_file(name, content);
  m.method = "-lh5-";
  m.packed = st1::stream(blocks);
  // The decoder stops once it has its 42 bytes. A reader that took the next header to start there
  // would land in this padding.
  m.packed.insert(m.packed.end(), 16, 0xEE);
  return m;
}

// The same archive read by name, from a redirected file and from a pipe:
// selected, unselected, refused, skipped and directory members alike.
TEST(Archive, StandardInputGivesTheSameResultAsAFile) {
  const std::string lh5_content = st1::expand({st1::Block({st1::lit('x'), st1::lit('y'), st1::match(40, 2)})}, 8192, 42);
  // A pipe cannot seek, so the data of members that are not extracted must be read past. That
  // happens to lh5.bin and skip.bin (not selected), ../evil.txt (refused) and exists.txt (kept).
  // z.txt at the end is found only if every member before it was passed by exactly its packed
  // size.
  std::vector<MemberSpec> ms = {
      padded_lh5_file("lh5.txt", "xy"),
      padded_lh5_file("lh5.bin", "no"),
      stored_file("a.txt", std::string(5000, 'a')),
      stored_file("skip.bin", std::string(3000, 's')),
      directory("d/", 0700, 900000000),
      stored_file("d/b.txt", "B"),
      stored_file("../evil.txt", "evil", 0644, members::DEFAULT_STAMP, 0),
      padded_lh5_file("exists.txt", "ee"),
      with_bad_crc(stored_file("crc.txt", "crc")),
      stored_file("z.txt", "last"),
  };
  e2e::Result results[3];
  std::vector<std::string> lists[3];
  const e2e::Input inputs[3] = {e2e::Input::Null, e2e::Input::File, e2e::Input::Pipe};
  for (int i = 0; i < 3; i++) {
    e2e::Sandbox sb;
    sb.mkdir("work");
    sb.write("work/exists.txt", "kept");
    builder::Bytes arc = builder::build_archive(ms);
    // The archive is written to the sandbox also when it is read from standard input, so that the
    // three listings can be equal.
    sb.write("arc.lzh", arc);
    e2e::Options opt;
    opt.cwd = "work";
    opt.input = inputs[i];
    opt.stdin_data = builder::to_string(arc);
    // The first run names the archive; in the other two "-" stands for standard input. The
    // patterns leave out the two .bin members.
    results[i] = sb.run({"x", i == 0 ? "../arc.lzh" : "-", "*.txt", "d/"}, opt);
    lists[i] = sb.list();
    EXPECT_EQ(sb.read("work/z.txt"), "last");
    EXPECT_EQ(sb.read("work/exists.txt"), "kept");
    EXPECT_EQ(sb.read("work/a.txt"), std::string(5000, 'a'));
    EXPECT_EQ(sb.read("work/lh5.txt"), lh5_content);
  }
  EXPECT_EQ(results[0].out, "lh5.txt\t- Melted  \na.txt\t- Melted  \nd/b.txt\t- Melted  \ncrc.txt\t- Melted  \nz.txt\t- Melted  \n");
  // The messages come in archive order. With the archive itself on standard input there is no
  // terminal either, so the same warning about exists.txt is expected in all three runs.
  EXPECT_EQ(results[0].err,
            "Kesto: Error: Unsafe path, not extracted ../evil.txt\n"
            "Kesto: Warning: Already exist, not overwritten (no terminal to ask) exists.txt\n"
            "Kesto: Error: CRC error crc.txt\nKesto: Warning: Damaged member, decoded part kept crc.txt\n");
  // evil.txt would stand beside arc.lzh if it had been extracted, since the working directory is
  // work/.
  EXPECT_EQ(lists[0], (std::vector<std::string>{"arc.lzh", "work/", "work/a.txt", "work/crc.txt", "work/d/",
                                                "work/d/b.txt", "work/exists.txt", "work/lh5.txt", "work/z.txt"}));
  // The run by name was checked against literal results above and now serves as the reference for
  // the redirected file and the pipe.
  for (int i = 1; i < 3; i++) {
    SCOPED_TRACE("input kind " + std::to_string(i));
    EXPECT_EQ(results[i].out, results[0].out);
    EXPECT_EQ(results[i].err, results[0].err);
    EXPECT_EQ(results[i].status, 2);
    EXPECT_EQ(lists[i], lists[0]);
  }
}

}  // namespace
