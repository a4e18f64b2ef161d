// The thread count changes nothing a run leaves behind: archives, extracted
// files with their modes and times, standard output, standard error and the
// exit status are byte for byte those of KESTO_THREADS=1.
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <csignal>
#include <map>

#include <gtest/gtest.h>

#include "support/build_kind.h"
#include "support/builder.h"
#include "support/e2e.h"
#include "support/members.h"
#include "support/sample_data.h"
#include "support/shim.h"


namespace {

using members::stored_file;
using Names = std::vector<std::string>;

// KESTO_THREADS values compared with "1"; "" leaves it unset (every processor).
const char *const SETTINGS[] = {"2", "4", ""};

e2e::Options with_threads(const std::string &n, e2e::Options opt = {}) {
  if (n.empty()) {
    // The harness passes our own setting through; unset means the default.
    opt.env.push_back("KESTO_THREADS=" + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)));
  } else {
    opt.env.push_back("KESTO_THREADS=" + n);
  }
  return opt;
}

// A run with n threads that reads the archive arc by name or, for a pipe,
// from standard input.
e2e::Options reading(const std::string &n, e2e::Input input, const builder::Bytes &arc) {
  e2e::Options o = with_threads(n);
  o.input = input;
  if (input == e2e::Input::Pipe) o.stdin_data = std::string(arc.begin(), arc.end());
  return o;
}

void expect_same_run(const e2e::Result &one, const e2e::Result &many, const std::string &what) {
  EXPECT_EQ(many.out, one.out) << what;
  EXPECT_EQ(many.err, one.err) << what;
  EXPECT_EQ(many.status, one.status) << what;
  EXPECT_EQ(many.signal, one.signal) << what;
}

// Contents and mode of every path below dir ("" the whole sandbox), and the
// modification time when the run set it (with_times).
struct entry {
  std::string data;
  mode_t mode;
  time_t mtime;
  bool operator==(const entry &) const = default;
};
std::map<std::string, entry> snapshot(const e2e::Sandbox &sb, const std::string &dir, bool with_times) {
  const std::string prefix = dir.empty() ? "" : dir + "/";
  std::map<std::string, entry> m;
  for (const std::string &p : sb.list()) {
    if (p.compare(0, prefix.size(), prefix) != 0 || p == prefix) continue;
    struct stat st;
    if (lstat(sb.path(p).c_str(), &st) != 0) continue;
    m[p.substr(prefix.size())] = {S_ISREG(st.st_mode) ? sb.read(p) : "", st.st_mode, with_times ? st.st_mtime : 0};
  }
  return m;
}

// Gives every path of the sandbox one time stamp, so that members made from
// files written at different moments are alike.
void fix_times(const e2e::Sandbox &sb) {
  const Names paths = sb.list();
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    struct utimbuf t{1000000000, 1000000000};
    utime(sb.path(*it).c_str(), &t);
  }
}

// Packs names (relative to src) with every setting, then tests, prints and
// extracts the archive with every setting.
void check_all_commands(e2e::Sandbox &sb, const std::string &src, const Names &names) {
  // Packs into arc.lzh; returns the run and the archive, which it moves to keep.
  auto pack = [&](const std::string &n, const std::string &keep) {
    std::vector<std::string> args{"a", sb.path("arc.lzh")};
    args.insert(args.end(), names.begin(), names.end());
    e2e::Options o = with_threads(n);
    o.cwd = src;
    e2e::Result r = sb.run(args, o);
    std::string bytes = sb.read("arc.lzh");
    rename(sb.path("arc.lzh").c_str(), sb.path(keep).c_str());
    return std::make_pair(r, bytes);
  };
  const auto one = pack("1", "one.lzh");
  ASSERT_EQ(one.first.status, 0) << one.first.err;
  for (const char *n : SETTINGS) {
    SCOPED_TRACE(std::string("KESTO_THREADS=") + n);
    const auto many = pack(n, "many.lzh");
    expect_same_run(one.first, many.first, "a");
    EXPECT_TRUE(many.second == one.second) << "archive bytes differ";
  }

  for (const char *cmd : {"t", "p"}) {
    const e2e::Result base = sb.run({cmd, "one.lzh"}, with_threads("1"));
    for (const char *n : SETTINGS) expect_same_run(base, sb.run({cmd, "one.lzh"}, with_threads(n)), cmd);
  }

  sb.mkdir("x1");
  e2e::Options o1 = with_threads("1");
  o1.cwd = "x1";
  const e2e::Result base = sb.run({"x", "../one.lzh"}, o1);
  const auto files = snapshot(sb, "x1", true);
  ASSERT_FALSE(files.empty());
  for (const char *n : SETTINGS) {
    const std::string dir = std::string("xn") + n;
    sb.mkdir(dir);
    e2e::Options o = with_threads(n);
    o.cwd = dir;
    expect_same_run(base, sb.run({"x", "../one.lzh"}, o), "x");
    EXPECT_TRUE(snapshot(sb, dir, true) == files) << "extracted files differ";
  }
}

TEST(Threads, CorpusFilesGiveTheSameArchiveAndExtraction) {
  const std::string corpus = corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "corpus not found beside the source tree";
  e2e::Sandbox sb;
  ASSERT_EQ(symlink(corpus.c_str(), sb.path("corpus").c_str()), 0);
  Names names{"random.bin", "runs.bin"};
  if (!slow_build) names.insert(names.end(), {"binary", "docs.tar", "text.tar"});
  check_all_commands(sb, "corpus", names);
}

// Members large enough to be found in segments, shaped so that warm-started
// finders differ at boundaries: periodic data, long runs, matches from far
// back, an end just behind a boundary, noise that ends up stored; with small
// members beside them, which go to the member workers.
TEST(Threads, LargeMembersFoundInSegmentsGiveTheSameArchive) {
  e2e::Sandbox sb;
  auto text = [](size_t n, uint64_t seed) {
    std::vector<uint8_t> v = sample_text(n, seed);
    return std::string(v.begin(), v.end());
  };
  auto noise = [](size_t n, uint64_t seed) {
    std::vector<uint8_t> v = sample_noise(n, seed);
    return std::string(v.begin(), v.end());
  };
  const std::vector<uint8_t> periodic = sample_periodic(8000, 2600000, 3);
  sb.write("in/periodic", std::string(periodic.begin(), periodic.end()));
  sb.write("in/runs", std::string(900000, 'a') + text(300000, 2) + std::string(1500000, 'b'));
  std::string far = noise(2700000, 5);
  for (size_t at = 9000; at + 300 < far.size(); at += 389) far.replace(at, 250, far, at - 8100, 250);
  sb.write("in/far", far);
  // 2 MiB and one byte: the data ends just behind a segment boundary.
  sb.write("in/edge", text(2097153, 7));
  sb.write("in/noise", noise(2500000, 9));
  sb.write("in/small", text(30000, 4));
  fix_times(sb);
  // Sanitizer builds, several times slower, take two of them.
  const Names names = slow_build ? Names{"far", "small"} : Names{"edge", "far", "noise", "periodic", "runs", "small"};
  check_all_commands(sb, "in", names);
  if (slow_build) return;

  // Text mode converts line feeds on the way in.
  e2e::Options o = with_threads("1");
  o.cwd = "in";
  ASSERT_EQ(sb.run({"atq", "../t1.lzh", "edge", "runs"}, o).status, 0);
  for (const char *n : SETTINGS) {
    e2e::Options on = with_threads(n);
    on.cwd = "in";
    ASSERT_EQ(sb.run({"atq", "../tn.lzh", "edge", "runs"}, on).status, 0);
    EXPECT_TRUE(sb.read("tn.lzh") == sb.read("t1.lzh")) << "text mode, KESTO_THREADS=" << n;
    unlink(sb.path("tn.lzh").c_str());
  }
}

TEST(Threads, TreeGivesTheSameArchiveAndExtraction) {
  const std::string corpus = corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "corpus not found beside the source tree";
  if (slow_build) GTEST_SKIP() << "3,000 files take too long in a sanitizer build";
  e2e::Sandbox sb;
  ASSERT_EQ(symlink((corpus + "/tree").c_str(), sb.path("tree").c_str()), 0);
  check_all_commands(sb, "tree", {"."});
}

// Many small members, some repeated, incompressible, empty, in directories.
TEST(Threads, ManySmallFilesMergedWithAnOldArchive) {
  e2e::Sandbox sb;
  for (int i = 0; i < 300; i++) {
    std::string body;
    for (int k = 0; k < i * 7; k++) body += static_cast<char>(i % 3 == 0 ? (k * 7919 + i) >> 3 : 'a' + k % (i % 5 + 1));
    sb.write("src/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt", body);
  }
  // A backslash is stored as a delimiter; the progress line shows it so too.
  sb.write("src/d0/b\\c.txt", "backslash");
  // An old archive whose members interleave with the new ones in name order.
  e2e::Options o = with_threads("1");
  o.cwd = "src";
  ASSERT_EQ(sb.run({"aq", "../old.lzh", "d1", "d3", "d5"}, o).status, 0);
  const std::string old = sb.read("old.lzh");
  sb.write("src/d3/f3.txt", "changed");

  for (const char *cmd : {"a", "u", "m"}) {
    SCOPED_TRACE(cmd);
    auto run = [&](const std::string &n) {
      e2e::Sandbox box;
      box.write("old.lzh", old);
      for (const std::string &p : sb.list())
        if (p.rfind("src/", 0) == 0 && p.back() != '/') box.write(p, sb.read(p));
      fix_times(box);
      struct utimbuf later{1100000000, 1100000000};
      utime(box.path("src/d3/f3.txt").c_str(), &later);
      e2e::Options opt = with_threads(n);
      opt.cwd = "src";
      e2e::Result r = box.run({cmd, "../old.lzh", "d0", "d2", "d3", "d6"}, opt);
      return std::make_pair(r, std::make_pair(box.read("old.lzh"), snapshot(box, "", false)));
    };
    const auto one = run("1");
    ASSERT_EQ(one.first.status, 0) << one.first.err;
    for (const char *n : SETTINGS) {
      const auto many = run(n);
      expect_same_run(one.first, many.first, cmd);
      EXPECT_TRUE(many.second.first == one.second.first) << "archive bytes differ";
      EXPECT_EQ(many.second.second, one.second.second) << "files left";
    }
  }
}

// Members queued ahead hold no more open files than a small limit allows:
// empty files and files opened for a merge with an old archive hold theirs
// until they are written, and far more of them than the limit are queued.
TEST(Threads, QueuedMembersKeepWithinTheOpenFileLimit) {
  e2e::Sandbox sb;
  // Files that take a while to pack, every third one empty.
  std::string text;
  for (int k = 0; text.size() < 8000; k++) text += "line " + std::to_string(k * 7919 % 1000) + " of the sample\n";
  for (int i = 0; i < 2000; i++) sb.write("src/f/" + std::to_string(i), i % 3 == 0 ? "" : text.substr(i % 2000, 6000));
  // The old member sorts behind the new ones: the merge lasts the whole walk.
  sb.write("src/zz.txt", "old\n");
  e2e::Options o = with_threads("1");
  o.cwd = "src";
  ASSERT_EQ(sb.run({"aq", "../old.lzh", "zz.txt"}, o).status, 0);
  fix_times(sb);
  const std::string old = sb.read("old.lzh");
  auto run = [&](const std::string &n) {
    sb.write("arc.lzh", old);
    e2e::Options opt = with_threads(n);
    e2e::Result r = e2e::run_program("/bin/sh", {"sh", "-c", "ulimit -n 350 && exec \"$0\" \"$@\"", KESTO_BINARY, "a",
                                                 "../arc.lzh", "f"},
                                     sb.path("src"), opt);
    return std::make_pair(r, sb.read("arc.lzh"));
  };
  const auto one = run("1");
  ASSERT_EQ(one.first.status, 0) << one.first.err;
  for (const char *n : SETTINGS) {
    const auto many = run(n);
    expect_same_run(one.first, many.first, n);
    EXPECT_TRUE(many.second == one.second) << "archive bytes differ";
  }
}

// Damaged members, unknown methods, header warnings and a truncated end:
// every message comes in archive order, also from a pipe.
TEST(Threads, MessagesOfDamagedMembersComeInArchiveOrder) {
  std::vector<builder::MemberSpec> v;
  for (int i = 0; i < 40; i++) {
    builder::MemberSpec m = stored_file("m" + std::to_string(i) + ".txt", std::string(100 + i * 50, 'a' + i % 26));
    switch (i % 8) {
      case 1: m.crc ^= 1; break;                      // CRC error
      case 3: m.method = "-lh5-"; m.packed.assign(m.packed.size(), 0xA5); break;  // garbage packed data
      case 5: m.method = "-lhx-"; break;              // unknown method
      case 6: m.bad_checksum = true; m.level = 1; break;  // header warning
      default: break;
    }
    v.push_back(m);
  }
  v.push_back(members::directory("dir/"));
  builder::MemberSpec last = stored_file("dir/last.txt", std::string(5000, 'z'));
  last.packed.resize(1000);  // the archive ends inside its data
  v.push_back(last);
  const builder::Bytes arc = builder::build_archive(v, false);

  struct Case {
    Names args;
    e2e::Input input;
  };
  const Case cases[] = {{{"t", "arc.lzh"}, e2e::Input::Null}, {{"p", "arc.lzh"}, e2e::Input::Null},
                        {{"x", "arc.lzh"}, e2e::Input::Null}, {{"t", "-"}, e2e::Input::Pipe},
                        {{"xv", "-"}, e2e::Input::Pipe}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto run = [&](const std::string &n) {
      e2e::Sandbox sb;
      sb.write("arc.lzh", arc);
      e2e::Result r = sb.run(c.args, reading(n, c.input, arc));
      return std::make_pair(r, snapshot(sb, "", false));
    };
    const auto one = run("1");
    EXPECT_NE(one.first.err.find("CRC error"), std::string::npos);
    for (const char *n : SETTINGS) {
      const auto many = run(n);
      expect_same_run(one.first, many.first, "");
      EXPECT_TRUE(many.second == one.second) << "files differ";
    }
  }
}

// An archive that ends right after a member's header: the member has no
// data at all, on every thread count.
TEST(Threads, ArchiveEndingAtAMembersDataGivesNoData) {
  builder::Bytes arc = builder::build_archive({stored_file("a.txt", "first"), stored_file("b.txt", "hello")}, false);
  arc.resize(arc.size() - 5);  // the data of b.txt
  for (const char *cmd : {"t", "p", "x"}) {
    SCOPED_TRACE(cmd);
    auto run = [&](const std::string &n) {
      e2e::Sandbox sb;
      sb.write("arc.lzh", arc);
      e2e::Result r = sb.run({cmd, "arc.lzh"}, with_threads(n));
      return std::make_pair(r, snapshot(sb, "", false));
    };
    const auto one = run("1");
    EXPECT_NE(one.first.err.find("Packed data ends early b.txt"), std::string::npos) << one.first.err;
    for (const char *n : SETTINGS) {
      const auto many = run(n);
      expect_same_run(one.first, many.first, "");
      EXPECT_TRUE(many.second == one.second) << "files differ";
    }
  }
}

// Extraction where members meet each other or what is there: repeated
// names, a file where a directory goes and the other way round, files in
// directories that exist, that no member makes, or that a later member makes,
// unsafe names, read-only directories. Each run, also with option f and
// from a pipe, gives what one thread gives.
TEST(Threads, ExtractionOverExistingFilesAndRepeatedNames) {
  std::vector<builder::MemberSpec> v = {
      stored_file("a.txt", "first a"),
      stored_file("old.txt", "new old"),
      stored_file("a.txt", "second a"),
      members::directory("d/"),
      stored_file("d/f", "in d"),
      stored_file("d", "a file named like the directory"),
      stored_file("e/f", "no member makes e"),
      stored_file("e/g", "e again"),
      stored_file("g", "a file where a directory goes"),
      members::directory("g/"),
      stored_file("g/h", "under the file g"),
      stored_file("k", "a file where a directory of another spelling goes"),
      members::directory("./k/"),
      stored_file("k/./l", "under the file k"),
      stored_file("late/x", "before its directory"),
      members::directory("late/", 0555),
      stored_file("../up", "unsafe"),
      stored_file("have/y", "into a directory that exists"),
      members::directory("ro/", 0555),
      stored_file("ro/z", "into a read-only directory"),
      stored_file("empty", ""),
  };
  const builder::Bytes arc = builder::build_archive(v);
  struct Case {
    Names args;
    e2e::Input input;
  };
  const Case cases[] = {{{"x", "arc.lzh"}, e2e::Input::Null},
                        {{"xf", "arc.lzh"}, e2e::Input::Null},
                        {{"xf", "-"}, e2e::Input::Pipe}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto run = [&](const std::string &n) {
      e2e::Sandbox sb;
      sb.write("arc.lzh", arc);
      sb.write("old.txt", "old");
      sb.write("have/kept", "kept");
      fix_times(sb);
      e2e::Result r = sb.run(c.args, reading(n, c.input, arc));
      auto files = snapshot(sb, "", true);
      // No member gives these directories their time: they have the run's.
      for (const char *dir : {"e/", "have/"}) files[dir].mtime = 0;
      return std::make_pair(r, files);
    };
    const auto one = run("1");
    EXPECT_EQ(one.first.status, 2) << one.first.err;
    for (const char *n : SETTINGS) {
      const auto many = run(n);
      expect_same_run(one.first, many.first, "");
      EXPECT_TRUE(many.second == one.second) << "files differ";
    }
  }
}

// Many directories get their times and modes at the end of the walk; where
// a directory has several members (repeated, or named through "." as well),
// the first member's are those it keeps, whatever the thread count.
TEST(Threads, DirectoriesKeepTheFirstMembersTimeAndMode) {
  std::vector<builder::MemberSpec> v = {members::directory("./", 0755, 900000000)};
  for (int i = 0; i < 80; i++) {
    const std::string d = "d" + std::to_string(10 + i) + "/";
    v.push_back(members::directory(d, i % 3 ? 0755 : 0555, 1000000000 + 1000 * i));
    v.push_back(stored_file(d + "f", "in " + d));
  }
  v.push_back(members::directory("d15/", 0700, 1200000000));
  v.push_back(members::directory("./d17/", 0711, 1300000000));
  v.push_back(members::directory("./", 0700, 1400000000));
  v.push_back(stored_file("d17/g", "late file"));
  const builder::Bytes arc = builder::build_archive(v);
  auto run = [&](const std::string &n) {
    e2e::Sandbox sb;
    sb.write("arc.lzh", arc);
    sb.mkdir("out");
    e2e::Options o = with_threads(n);
    o.cwd = "out";
    e2e::Result r = sb.run({"x", "../arc.lzh"}, o);
    return std::make_pair(r, snapshot(sb, "out", true));
  };
  const auto one = run("1");
  EXPECT_EQ(one.first.status, 0) << one.first.err;
  EXPECT_EQ(one.second.at("d15/").mtime, 1000005000);
  EXPECT_EQ(one.second.at("d15/").mode & 07777, 0755u);
  EXPECT_EQ(one.second.at("d17/").mtime, 1000007000);
  for (const char *n : SETTINGS) {
    SCOPED_TRACE(std::string("KESTO_THREADS=") + n);
    const auto many = run(n);
    expect_same_run(one.first, many.first, "");
    EXPECT_TRUE(many.second == one.second) << "directories differ";
  }
}

// A failure or an interrupt in the middle of a run ends it at the same
// member, with the same messages and the same files left, as on one thread.
// Progress lines are the same too, except when packing is interrupted: the
// lines of members packed but not yet written are not shown then.
TEST(Threads, FaultsAndInterruptsEndTheRunAtTheSameMember) {
  struct Case {
    const char *what;
    Names args;
    shim::Trigger trigger;
    bool same_progress = true;
  };
  const Case cases[] = {
      {"unreadable middle file", {"a", "arc.lzh", "a.txt", "b.txt", "c.txt"},
       shim::Trigger("fopen").match("b.txt").fail(EACCES)},
      {"read error in the middle file", {"a", "arc.lzh", "a.txt", "b.txt", "c.txt"},
       shim::Trigger("fread").match("b.txt").nth(2).fail(EIO)},
      {"interrupt while packing the middle file", {"m", "arc.lzh", "a.txt", "b.txt", "c.txt"},
       shim::Trigger("fread").match("b.txt").nth(2), false},
      {"interrupt while extracting the middle file", {"xf", "arc.lzh"}, shim::Trigger("fwrite").match("b.txt")},
      {"write error in the middle file", {"xf", "arc.lzh"}, shim::Trigger("fwrite").match("b.txt").fail(ENOSPC)},
      {"interrupt while testing", {"t", "arc.lzh"}, shim::Trigger("fflush").match("pipe:").nth(3)},
  };
  const std::vector<uint8_t> text = sample_text(60000);
  const std::string body(text.begin(), text.end());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto run = [&](const std::string &n) {
      e2e::Sandbox sb;
      for (const char *f : {"a.txt", "b.txt", "c.txt"}) sb.write(f, std::string(f) + body);
      fix_times(sb);
      e2e::Options o = with_threads("1");
      if (c.args[0][0] == 'x' || c.args[0][0] == 't') {
        EXPECT_EQ(sb.run({"aq", "arc.lzh", "a.txt", "b.txt", "c.txt"}, o).status, 0);
      }
      o = with_threads(n);
      for (const std::string &e : c.trigger.env()) o.env.push_back(e);
      e2e::Result r = sb.run(c.args, o);
      return std::make_pair(r, snapshot(sb, "", false));
    };
    const auto one = run("1");
    EXPECT_TRUE(one.first.status != 0 || one.first.signal != 0) << "the trigger fired";
    for (const char *n : SETTINGS) {
      auto many = run(n);
      if (!c.same_progress) many.first.out = one.first.out;
      expect_same_run(one.first, many.first, "");
      EXPECT_TRUE(many.second == one.second) << "files differ";
    }
  }
}

TEST(Threads, AnUnusableSettingIsAUsageError) {
  e2e::Sandbox sb;
  for (const char *v : {"0", "-1", "two", "2x", "99999999999999999999"}) {
    e2e::Options o;
    o.env.push_back(std::string("KESTO_THREADS=") + v);
    e2e::Result r = sb.run({"t", "arc.lzh"}, o);
    EXPECT_EQ(r.status, 1) << v;
    EXPECT_EQ(r.err, "Kesto: KESTO_THREADS must be a whole number from 1 to 1024\n") << v;
    EXPECT_EQ(r.out, "") << v;
  }
}

}  // namespace
