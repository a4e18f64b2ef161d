// The rewrite protocol: interrupts at each of its moments, replacement by
// copying when the temporary directory lies on another file system, write
// failures, symbolic links as archive names and concurrent writers. Every run gets a private /tmp, so the test sees exactly what
// it leaves there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/archive_walk.h"
#include "support/e2e.h"
#include "support/fs_tree.h"
#include "support/private_tmp.h"
#include "support/shim.h"

namespace {

using Names = std::vector<std::string>;
using private_tmp::Kind;

constexpr time_t T0 = 1600000000;

void put(e2e::Sandbox &sb, const std::string &rel, const std::string &bytes, time_t t = T0) {
  sb.write(rel, bytes);
  fs_tree::set_mtime(sb.path(rel), t);
}

std::string sample(size_t n, const std::string &seed) {
  std::string s;
  for (size_t i = 0; s.size() < n; i++) s += seed + " " + std::to_string(i * 7919 % 1000) + "\n";
  return s.substr(0, n);
}

// An archive d/arc.lzh holding a.txt and b.txt, and a new file n.txt to add
// to it. Returns the archive's bytes.
std::string prepare(e2e::Sandbox &sb) {
  put(sb, "a.txt", sample(6000, "alpha"));
  put(sb, "b.txt", sample(6000, "beta"));
  sb.mkdir("d");
  e2e::Result r = sb.run({"aq", "d/arc.lzh", "a.txt", "b.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  put(sb, "n.txt", sample(9000, "new"));
  return sb.read("d/arc.lzh");
}

// Where the temporary file lies: on the archive's file system (TMPDIR names
// the private /tmp's directory inside the sandbox, so the new archive is
// renamed beside the old one), or on another one (a tmpfs /tmp, so it is
// copied there).
enum class Tmp { SameFs, OtherFs };

private_tmp::Setup setup_for(Tmp tmp) {
  private_tmp::Setup setup;
  if (tmp == Tmp::SameFs) {
    setup.kind = Kind::SandboxDir;
    setup.kesto_env.push_back("TMPDIR=" + setup.dir);  // relative: the sandbox lies in the covered /tmp
  } else {
    setup.kind = Kind::Tmpfs;
  }
  return setup;
}

// A moment of the rewrite, as the libc call at which the signal comes.
// "tmp/kz" is the temporary file, "d/kz" the new archive staged beside the
// old one.
struct Moment {
  const char *name;
  Tmp tmp;
  const char *func;
  const char *match;
  int nth;
  bool after;
  const char *command;
  bool new_archive;  // the new archive ends up under the name (else the old one)
  bool backup;       // the backup name exists afterwards (holding the old archive)
};

const Moment moments[] = {
    {"temporary written", Tmp::SameFs, "fwrite", "tmp/kz", 2, false, "aq", false, false},
    {"temporary flushed to disk", Tmp::SameFs, "fsync", "tmp/kz", 1, false, "aq", false, false},
    {"temporary moved beside the archive", Tmp::SameFs, "rename", "tmp/kz", 1, false, "aq", false, false},
    {"mode of the staged archive", Tmp::SameFs, "chmod", "d/kz", 1, false, "aq", false, false},
    {"backup link", Tmp::SameFs, "link", "arc.bak", 1, false, "aq", false, false},
    {"backup linked", Tmp::SameFs, "link", "arc.bak", 1, true, "aq", false, true},
    {"final rename", Tmp::SameFs, "rename", "arc.lzh", 1, false, "aq", false, true},
    {"final rename done", Tmp::SameFs, "rename", "arc.lzh", 1, true, "aq", true, true},
    {"directory flushed to disk", Tmp::SameFs, "fsync", "", 2, false, "aq", true, true},
    {"removal of moved files", Tmp::SameFs, "unlink", "n.txt", 1, false, "mq", true, true},
    {"temporary written", Tmp::OtherFs, "fwrite", "tmp/kz", 1, false, "dq", false, false},
    {"copy beside the archive", Tmp::OtherFs, "fwrite", "d/kz", 1, false, "aq", false, false},
    {"copy flushed to disk", Tmp::OtherFs, "fsync", "d/kz", 1, false, "dq", false, false},
    {"final rename after the copy", Tmp::OtherFs, "rename", "arc.lzh", 1, false, "aq", false, true},
    {"removal of moved files", Tmp::OtherFs, "unlink", "n.txt", 1, false, "mq", true, true},
};

struct InterruptCase {
  const Moment *moment;
  int signal;
};

std::vector<InterruptCase> interrupt_cases() {
  std::vector<InterruptCase> v;
  for (const Moment &m : moments)
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT}) v.push_back({&m, sig});
  return v;
}

shim::Trigger trigger_for(const Moment &m, int sig) {
  shim::Trigger t(m.func);
  t.match(m.match).nth(m.nth).signal(sig);
  if (m.after) t.after();
  return t;
}

// The archive a command makes when nothing interrupts it.
std::string made_by(const char *command) {
  e2e::Sandbox ref;
  prepare(ref);
  e2e::Result r = ref.run({command, "d/arc.lzh", "n.txt"});
  // (d with n.txt selects no member: that run ends with 2)
  EXPECT_EQ(r.status, command[0] == 'd' ? 2 : 0) << r.err;
  return ref.read("d/arc.lzh");
}

class RewriteInterrupt : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(RewriteInterrupt, LeavesTheOldOrTheNewArchiveAndNoTemporaryFile) {
  if (!private_tmp::available()) GTEST_SKIP() << "needs root for a private /tmp";
  const Moment &m = *GetParam().moment;
  const int sig = GetParam().signal;
  e2e::Sandbox sb;
  const std::string old = prepare(sb);
  const std::string made = made_by(m.command);

  private_tmp::Setup setup = setup_for(m.tmp);
  std::vector<std::string> shim_env = shim::env(trigger_for(m, sig));
  setup.kesto_env.insert(setup.kesto_env.end(), shim_env.begin(), shim_env.end());
  private_tmp::Outcome o = private_tmp::run(sb, {m.command, "d/arc.lzh", "n.txt"}, setup);

  EXPECT_EQ(o.result.signal, sig);
  EXPECT_EQ(o.result.err, "Kesto: Interrupted\n \n");
  EXPECT_EQ(o.left, Names{}) << "nothing stays in the temporary directory";
  EXPECT_TRUE(archive_walk::same_bytes(sb.read("d/arc.lzh"), m.new_archive ? made : old));
  std::vector<std::string> in_d = {"d/", "d/arc.lzh"};
  if (m.backup) in_d.insert(in_d.begin() + 1, "d/arc.bak");
  std::vector<std::string> listed;
  for (const std::string &p : sb.list())
    if (p.rfind("d/", 0) == 0) listed.push_back(p);
  EXPECT_EQ(listed, in_d) << "nothing staged stays beside the archive";
  if (m.backup) {
    EXPECT_TRUE(archive_walk::same_bytes(sb.read("d/arc.bak"), old));
  }
}

std::string signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "INT";
    case SIGHUP: return "HUP";
    case SIGTERM: return "TERM";
    case SIGQUIT: return "QUIT";
    case SIGKILL: return "KILL";
  }
  return std::to_string(sig);
}

void PrintTo(const InterruptCase &c, std::ostream *os) {
  *os << c.moment->name << " (" << c.moment->command << ", SIG" << signal_name(c.signal) << ")";
}

INSTANTIATE_TEST_SUITE_P(Moments, RewriteInterrupt, ::testing::ValuesIn(interrupt_cases()),
                         [](const ::testing::TestParamInfo<InterruptCase> &info) {
                           std::string n;
                           for (const char *p = info.param.moment->name; *p; p++)
                             n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           n += info.param.moment->tmp == Tmp::SameFs ? "_same_fs_" : "_other_fs_";
                           return n + signal_name(info.param.signal);
                         });

// SIGKILL cannot be caught: whatever it interrupts, the archive's name holds
// a whole archive, the old one until the final rename and the new one after.
TEST(RewriteKill, TheArchiveNameAlwaysHoldsAWholeArchive) {
  if (!private_tmp::available()) GTEST_SKIP() << "needs root for a private /tmp";
  const std::string made = made_by("aq");
  for (const Moment *m : {&moments[11], &moments[12], &moments[13], &moments[7]}) {
    SCOPED_TRACE(m->name);
    e2e::Sandbox sb;
    const std::string old = prepare(sb);
    private_tmp::Setup setup = setup_for(Tmp::OtherFs);
    setup.kesto_env = shim::env(trigger_for(*m, SIGKILL));
    private_tmp::Outcome o = private_tmp::run(sb, {"aq", "d/arc.lzh", "n.txt"}, setup);
    EXPECT_EQ(o.result.signal, SIGKILL);
    EXPECT_TRUE(archive_walk::same_bytes(sb.read("d/arc.lzh"), m->new_archive ? made : old));
    e2e::Result t = sb.run({"tq", "d/arc.lzh"});
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, "");
  }
}

// Each file reaches the disk before it takes a name: the temporary file
// before it moves or is copied, the staged archive before the final rename,
// and the directory after it.
TEST(RewriteOrder, DataIsOnDiskBeforeItTakesTheName) {
  if (!private_tmp::available()) GTEST_SKIP() << "needs root for a private /tmp";
  struct Case {
    Tmp tmp;
    Names calls;
  };
  const Case cases[] = {
      {Tmp::SameFs, {"fsync tmp", "rename tmp staged", "chmod staged", "link arc.lzh arc.bak",
                     "rename staged arc.lzh", "fsync d"}},
      {Tmp::OtherFs, {"fsync tmp", "rename tmp staged", "fsync staged", "chmod staged", "link arc.lzh arc.bak",
                      "rename staged arc.lzh", "fsync d", "unlink tmp"}},
  };
  for (const Case &c : cases) {
    e2e::Sandbox sb;
    prepare(sb);
    private_tmp::Setup setup = setup_for(c.tmp);
    std::vector<std::string> shim_env = shim::env(shim::Trigger("").trace("trace"));
    setup.kesto_env.insert(setup.kesto_env.end(), shim_env.begin(), shim_env.end());
    private_tmp::Outcome o = private_tmp::run(sb, {"aq", "d/arc.lzh", "n.txt"}, setup);
    ASSERT_EQ(o.result.status, 0) << o.result.err;
    // The calls that move or flush files, with the names told apart by kind.
    Names got;
    std::istringstream in(sb.read("trace"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string func, word, shown = "";
      words >> func;
      if (func != "fsync" && func != "rename" && func != "link" && func != "chmod" && func != "unlink") continue;
      shown = func;
      while (words >> word) {
        if (word.find("tmp/kz") != std::string::npos) word = "tmp";
        else if (word.find("d/kz") != std::string::npos) word = "staged";
        else if (word.size() >= 2 && word.compare(word.size() - 2, 2, "/d") == 0) word = "d";
        else word = word.substr(word.rfind('/') + 1);
        shown += " " + word;
      }
      got.push_back(shown);
    }
    EXPECT_EQ(got, c.calls);
  }
}

// Where no hard link can be made, the old archive is renamed to its backup
// name instead, and an interrupt until the new archive is in place puts it
// back.
TEST(RewriteBackup, WithoutHardLinksTheOldArchiveIsRenamed) {
  if (!private_tmp::available()) GTEST_SKIP() << "needs root for a private /tmp";
  e2e::Sandbox sb;
  const std::string old = prepare(sb);
  const std::string made = made_by("aq");
  private_tmp::Setup setup = setup_for(Tmp::SameFs);
  std::vector<std::string> shim_env = shim::env(shim::Trigger("link").fail(EPERM));
  setup.kesto_env.insert(setup.kesto_env.end(), shim_env.begin(), shim_env.end());
  private_tmp::Outcome o = private_tmp::run(sb, {"aq", "d/arc.lzh", "n.txt"}, setup);
  EXPECT_EQ(o.result.status, 0) << o.result.err;
  EXPECT_EQ(o.result.err, "");
  EXPECT_EQ(o.left, Names{});
  EXPECT_TRUE(archive_walk::same_bytes(sb.read("d/arc.lzh"), made));
  EXPECT_TRUE(archive_walk::same_bytes(sb.read("d/arc.bak"), old));
}

// A symbolic link as archive name: the file it points to gets the new
// archive, with the backup beside it, and the link stays.
TEST(RewriteLink, ASymbolicLinkAsArchiveNameStaysALink) {
  for (bool absolute : {false, true}) {
    SCOPED_TRACE(absolute ? "absolute link" : "relative link");
    e2e::Sandbox sb;
    const std::string old = prepare(sb);
    const std::string made = made_by("aq");
    const std::string target = absolute ? sb.path("d/arc.lzh") : "d/arc.lzh";
    ASSERT_EQ(symlink(target.c_str(), sb.path("link.lzh").c_str()), 0);

    e2e::Result r = sb.run({"aq", "link.lzh", "n.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    char buf[4096];
    ssize_t n = readlink(sb.path("link.lzh").c_str(), buf, sizeof buf);
    ASSERT_GT(n, 0) << "still a link";
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), target);
    EXPECT_TRUE(archive_walk::same_bytes(sb.read("d/arc.lzh"), made));
    EXPECT_TRUE(archive_walk::same_bytes(sb.read("d/arc.bak"), old));
    EXPECT_FALSE(sb.exists("link.bak"));

    r = sb.run({"dq", "link.lzh", "n.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(archive_walk::same_bytes(sb.read("d/arc.lzh"), old));
    EXPECT_TRUE(archive_walk::same_bytes(sb.read("d/arc.bak"), made));
    EXPECT_EQ(readlink(sb.path("link.lzh").c_str(), buf, sizeof buf), n);
  }
}

// Two runs change one archive at the same time. The first is held at its
// final rename, the second at the moment it asks for the lock; then both go
// on. The second waits for the first and works on its result, so the archive
// ends up with both files.
TEST(RewriteLock, ConcurrentWritersKeepBothChanges) {
  e2e::Sandbox sb;
  prepare(sb);
  put(sb, "x.txt", sample(3000, "x"));
  put(sb, "y.txt", sample(3000, "y"));
  const std::string hold1 = sb.path("hold1"), hold2 = sb.path("hold2");
  ASSERT_EQ(mkfifo(hold1.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(hold2.c_str(), 0600), 0);

  // Runs a command in a thread; when it ends, opens the FIFO for reading
  // once, so that a test waiting for it to arrive at the FIFO never hangs.
  struct Run {
    e2e::Result result;
    std::atomic<bool> ended{false};
    std::thread thread;
  };
  auto start = [&](Run &run, std::vector<std::string> args, const shim::Trigger &t, const std::string &fifo) {
    run.thread = std::thread([&run, &sb, args, t, fifo] {
      e2e::Options o;
      o.env = shim::env(t);
      run.result = sb.run(args, o);
      run.ended = true;
      int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    });
  };
  // Waits until the run holds at its FIFO; true when it does (false when it
  // ended first). Keeps the FIFO open for the release.
  auto arrived = [](Run &run, const std::string &fifo, int *fd) {
    *fd = open(fifo.c_str(), O_WRONLY);
    return *fd >= 0 && !run.ended;
  };
  auto release = [](int fd) {
    EXPECT_EQ(write(fd, "g", 1), 1);
    close(fd);
  };

  Run first, second;
  int fd1 = -1, fd2 = -1;
  start(first, {"aq", "d/arc.lzh", "x.txt"}, shim::Trigger("rename").match("arc.lzh").hold(hold1), hold1);
  bool first_held = arrived(first, hold1, &fd1);
  EXPECT_TRUE(first_held) << "the first run reaches its final rename";
  start(second, {"aq", "d/arc.lzh", "y.txt"}, shim::Trigger("flock").hold(hold2), hold2);
  EXPECT_TRUE(arrived(second, hold2, &fd2)) << "the second run asks for the lock while the first holds it";
  release(fd2);
  release(fd1);
  first.thread.join();
  second.thread.join();

  EXPECT_EQ(first.result.status, 0) << first.result.err;
  EXPECT_EQ(second.result.status, 0) << second.result.err;
  EXPECT_EQ(second.result.err, "");
  EXPECT_EQ(archive_walk::names(archive_walk::parse(sb.read("d/arc.lzh"))),
            (Names{"a.txt", "b.txt", "x.txt", "y.txt"}));
  EXPECT_EQ(archive_walk::names(archive_walk::parse(sb.read("d/arc.bak"))), (Names{"a.txt", "b.txt", "x.txt"}));
}

TEST(RewriteCopy, AnotherFileSystemForTheTemporaryGivesTheSameArchive) {
  if (!private_tmp::available()) GTEST_SKIP() << "needs root for a private /tmp";
  e2e::Sandbox same, other;
  const std::string old = prepare(same);
  prepare(other);

  private_tmp::Outcome a = private_tmp::run(same, {"aq", "d/arc.lzh", "n.txt"}, setup_for(Tmp::SameFs));
  private_tmp::Outcome b = private_tmp::run(other, {"aq", "d/arc.lzh", "n.txt"}, setup_for(Tmp::OtherFs));

  EXPECT_EQ(a.result.status, 0) << a.result.err;
  EXPECT_EQ(b.result.status, 0) << b.result.err;
  EXPECT_EQ(b.result.err, "");
  EXPECT_EQ(a.left, Names{});
  EXPECT_EQ(b.left, Names{}) << "the temporary file is removed after the copy";
  EXPECT_TRUE(archive_walk::same_bytes(other.read("d/arc.lzh"), same.read("d/arc.lzh")));
  EXPECT_EQ(archive_walk::names(archive_walk::parse(other.read("d/arc.lzh"))), (Names{"a.txt", "b.txt", "n.txt"}));
  EXPECT_TRUE(archive_walk::same_bytes(other.read("d/arc.bak"), old));
  EXPECT_EQ(other.list(), (Names{"a.txt", "b.txt", "d/", "d/arc.bak", "d/arc.lzh", "n.txt"}));

  // The delete command takes the same path.
  private_tmp::Outcome d = private_tmp::run(other, {"dq", "d/arc.lzh", "a.txt"}, setup_for(Tmp::OtherFs));
  EXPECT_EQ(d.result.status, 0) << d.result.err;
  EXPECT_EQ(d.left, Names{});
  EXPECT_EQ(archive_walk::names(archive_walk::parse(other.read("d/arc.lzh"))), (Names{"b.txt", "n.txt"}));
}

// A full temporary file system, /tmp or the one TMPDIR names: the run ends
// with a message telling the cause, removes its temporary file and leaves the
// archive as it was. A failed write of packed data ends with the error number
// as status, other failed writes with 1.
TEST(RewriteFailure, FullTemporaryDirectoryLeavesTheArchiveUnchanged) {
  if (!private_tmp::available()) GTEST_SKIP() << "needs root for a private /tmp";
  struct Case {
    const char *command;
    bool tmpdir;
    int status;
  };
  for (const Case &c : {Case{"aq", false, ENOSPC}, Case{"azq", false, 1}, Case{"aq", true, ENOSPC}, Case{"azq", true, 1}}) {
    SCOPED_TRACE(std::string(c.command) + (c.tmpdir ? " TMPDIR" : " /tmp"));
    e2e::Sandbox sb;
    const std::string old = prepare(sb);
    std::string big;
    for (uint32_t x = 1; big.size() < 200000; x = x * 1103515245u + 12345u) big += static_cast<char>(x >> 24);
    put(sb, "n.txt", big);
    private_tmp::Setup setup;
    if (c.tmpdir) {
      sb.mkdir("small");
      setup.small_fs = "small";
      setup.small_fs_size = "16k";
      setup.kesto_env.push_back("TMPDIR=small");
    } else {
      setup.kind = Kind::Tmpfs;
      setup.tmpfs_size = "16k";
    }
    private_tmp::Outcome o = private_tmp::run(sb, {c.command, "d/arc.lzh", "n.txt"}, setup);
    EXPECT_EQ(o.result.status, c.status);
    EXPECT_EQ(o.result.err, "Kesto: Fatal error: Cannot write to temporary file: No space left on device\n");
    EXPECT_EQ(o.left, Names{});
    if (c.tmpdir) {
      EXPECT_EQ(sb.list(), (Names{"a.txt", "b.txt", "d/", "d/arc.lzh", "n.txt", "private-tmp/", "small.in/", "small.out/",
                                  "small/"}));
    }
    EXPECT_TRUE(archive_walk::same_bytes(sb.read("d/arc.lzh"), old));
  }
}

TEST(RewriteFailure, FailedCopyPutsTheOldArchiveBack) {
  if (!private_tmp::available()) GTEST_SKIP() << "needs root for a private /tmp";
  e2e::Sandbox sb;
  put(sb, "fs/a.txt", "a\n");
  e2e::Result r = sb.run({"aq", "fs/arc.lzh", "fs/a.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string old = sb.read("fs/arc.lzh");
  std::string big;
  for (uint32_t x = 1; big.size() < 200000; x = x * 1103515245u + 12345u) big += static_cast<char>(x >> 24);
  put(sb, "big.bin", big);

  private_tmp::Setup setup;
  setup.small_fs = "fs";
  setup.small_fs_size = "64k";
  private_tmp::Outcome o = private_tmp::run(sb, {"azq", "fs/arc.lzh", "big.bin"}, setup);
  EXPECT_EQ(o.result.status, 1);
  EXPECT_EQ(o.result.err, "Kesto: Fatal error: fs/arc.lzh: No space left on device\n");
  EXPECT_EQ(o.left, Names{});
  EXPECT_TRUE(archive_walk::same_bytes(sb.read("fs.out/arc.lzh"), old));
  EXPECT_FALSE(sb.exists("fs.out/arc.bak"));
}

}  // namespace
