// The rewrite protocol: interrupts at each of its moments, replacement by
// copying when the temporary directory lies on another file system, and
// write failures. Every run gets a private /tmp, so the test sees exactly what
// it leaves there.
#include <cctype>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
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

// An archive holding a.txt and b.txt, and a new file n.txt to add to it.
// Returns the archive's bytes.
std::string prepare(e2e::Sandbox &sb) {
  put(sb, "a.txt", sample(6000, "alpha"));
  put(sb, "b.txt", sample(6000, "beta"));
  e2e::Result r = sb.run({"aq", "arc.lzh", "a.txt", "b.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  put(sb, "n.txt", sample(9000, "new"));
  return sb.read("arc.lzh");
}

struct InterruptCase {
  const char *moment;
  Kind tmp;
  shim::Trigger trigger;
  int signal;
  const char *command;
  bool interrupted;  // the run ends by the signal (else the signal is discarded)
  bool new_archive;  // the new archive ends up under the name (else the old one)
  bool backup;       // the backup name exists afterwards
};

class RewriteInterrupt : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(RewriteInterrupt, LeavesTheOldOrTheNewArchiveAndNoTemporaryFile) {
  if (!private_tmp::available()) GTEST_SKIP() << "needs root for a private /tmp";
  const InterruptCase &c = GetParam();
  e2e::Sandbox sb;
  const std::string old = prepare(sb);

  // The archive the run makes when nothing interrupts it.
  e2e::Sandbox ref;
  prepare(ref);
  // (d with n.txt selects no member: that run ends with 2)
  ASSERT_EQ(ref.run({c.command, "arc.lzh", "n.txt"}).status, c.command[0] == 'd' ? 2 : 0);
  const std::string made = ref.read("arc.lzh");

  private_tmp::Setup setup;
  setup.kind = c.tmp;
  setup.kesto_env = shim::env(c.trigger);
  private_tmp::Outcome o = private_tmp::run(sb, {c.command, "arc.lzh", "n.txt"}, setup);

  EXPECT_EQ(o.left, Names{}) << "nothing stays in /tmp";
  EXPECT_TRUE(archive_walk::same_bytes(sb.read("arc.lzh"), c.new_archive ? made : old));
  EXPECT_EQ(sb.exists("arc.bak"), c.backup);
  if (c.backup) {
    EXPECT_TRUE(archive_walk::same_bytes(sb.read("arc.bak"), old));
  }
  if (c.interrupted) {
    EXPECT_EQ(o.result.signal, c.signal);
    EXPECT_EQ(o.result.err, "Kesto: Interrupted\n \n");
  } else {
    EXPECT_EQ(o.result.status, 0) << o.result.err;
    EXPECT_EQ(o.result.err, "");
  }
}

void PrintTo(const InterruptCase &c, std::ostream *os) { *os << c.moment << " (" << c.command << ")"; }

shim::Trigger at(const char *func, const char *match, int nth = 1, int sig = SIGINT, bool after = false) {
  shim::Trigger t(func);
  t.match(match).nth(nth).signal(sig);
  if (after) t.after();
  return t;
}

const InterruptCase interrupt_cases[] = {
    // The temporary file is being written: the old archive stays, untouched.
    {"temporary written", Kind::SandboxDir, at("fwrite", "/tmp/kz", 2), SIGINT, "aq", true, false, false},
    {"temporary written", Kind::SandboxDir, at("fwrite", "/tmp/kz", 2, SIGHUP), SIGHUP, "aq", true, false, false},
    {"temporary written", Kind::Tmpfs, at("fwrite", "/tmp/kz", 1), SIGINT, "dq", true, false, false},
    // While the old archive is moved to its backup name the signals are ignored.
    {"backup rename", Kind::SandboxDir, at("rename", ".bak"), SIGINT, "aq", false, true, true},
    {"backup rename", Kind::SandboxDir, at("rename", ".bak", 1, SIGINT, true), SIGINT, "aq", false, true, true},
    // After the backup rename: the backup goes back under the archive's name,
    // on the rename path and while the copy across file systems is running.
    {"final rename", Kind::SandboxDir, at("rename", "/tmp/kz"), SIGINT, "aq", true, false, false},
    {"copy across file systems", Kind::Tmpfs, at("fwrite", "arc.lzh"), SIGINT, "aq", true, false, false},
    {"copy across file systems", Kind::Tmpfs, at("fwrite", "arc.lzh", 1, SIGHUP), SIGHUP, "dq", true, false, false},
    // After the new archive is in place nothing is restored.
    {"mode of the new archive", Kind::SandboxDir, at("chmod", "arc.lzh"), SIGINT, "aq", true, true, true},
    {"removal of moved files", Kind::SandboxDir, at("unlink", "n.txt"), SIGINT, "mq", true, true, true},
    {"removal of moved files", Kind::Tmpfs, at("unlink", "n.txt", 1, SIGHUP), SIGHUP, "mq", true, true, true},
};

INSTANTIATE_TEST_SUITE_P(Moments, RewriteInterrupt, ::testing::ValuesIn(interrupt_cases),
                         [](const ::testing::TestParamInfo<InterruptCase> &info) {
                           std::string n;
                           for (const char *p = info.param.moment; *p; p++) n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n + "_" + std::to_string(info.index);
                         });

TEST(RewriteCopy, AnotherFileSystemForTheTemporaryGivesTheSameArchive) {
  if (!private_tmp::available()) GTEST_SKIP() << "needs root for a private /tmp";
  e2e::Sandbox same, other;
  const std::string old = prepare(same);
  prepare(other);

  private_tmp::Setup renamed;
  private_tmp::Outcome a = private_tmp::run(same, {"aq", "arc.lzh", "n.txt"}, renamed);
  private_tmp::Setup copied;
  copied.kind = Kind::Tmpfs;
  private_tmp::Outcome b = private_tmp::run(other, {"aq", "arc.lzh", "n.txt"}, copied);

  EXPECT_EQ(a.result.status, 0) << a.result.err;
  EXPECT_EQ(b.result.status, 0) << b.result.err;
  EXPECT_EQ(b.result.err, "");
  EXPECT_EQ(a.left, Names{});
  EXPECT_EQ(b.left, Names{}) << "the temporary file is removed after the copy";
  EXPECT_TRUE(archive_walk::same_bytes(other.read("arc.lzh"), same.read("arc.lzh")));
  EXPECT_EQ(archive_walk::names(archive_walk::parse(other.read("arc.lzh"))), (Names{"a.txt", "b.txt", "n.txt"}));
  EXPECT_TRUE(archive_walk::same_bytes(other.read("arc.bak"), old));

  // The delete command takes the same path.
  private_tmp::Outcome d = private_tmp::run(other, {"dq", "arc.lzh", "a.txt"}, copied);
  EXPECT_EQ(d.result.status, 0) << d.result.err;
  EXPECT_EQ(d.left, Names{});
  EXPECT_EQ(archive_walk::names(archive_walk::parse(other.read("arc.lzh"))), (Names{"b.txt", "n.txt"}));
}

TEST(RewriteFailure, FullTemporaryDirectoryLeavesTheArchiveUnchanged) {
  if (!private_tmp::available()) GTEST_SKIP() << "needs root for a private /tmp";
  for (const char *command : {"azq", "aq"}) {
    e2e::Sandbox sb;
    const std::string old = prepare(sb);
    put(sb, "n.txt", sample(200000, "too much"));
    private_tmp::Setup setup;
    setup.kind = Kind::Tmpfs;
    setup.tmpfs_size = "16k";
    private_tmp::Outcome o = private_tmp::run(sb, {command, "arc.lzh", "n.txt"}, setup);
    EXPECT_NE(o.result.status, 0) << command;
    EXPECT_TRUE(archive_walk::same_bytes(sb.read("arc.lzh"), old)) << command;
    EXPECT_FALSE(sb.exists("arc.bak")) << command;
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
