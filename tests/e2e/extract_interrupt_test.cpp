// Interrupts during extraction, raised at exact libc calls by the signal shim.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <sstream>

#include <gtest/gtest.h>

#include "support/builder.h"
#include "support/e2e.h"
#include "support/members.h"
#include "support/private_tmp.h"
#include "support/shim.h"

namespace {

using members::stored_file;

const std::string BIG(20000, 'b');  // written in several blocks

void write_archive(e2e::Sandbox &sb) {
  sb.write("arc.lzh", builder::build_archive({stored_file("a.txt", "first"), stored_file("big.bin", BIG),
                                              stored_file("c.txt", "last")}));
}

// One thread: each file is made, written and named in turn, so the outcome
// of an interrupt is exact. Several threads are covered below.
e2e::Options shim_options(const shim::Trigger &t) {
  e2e::Options opt;
  opt.env = shim::env(t);
  opt.env.push_back("KESTO_THREADS=1");
  return opt;
}

TEST(Interrupt, WhileWritingAFileRemovesItAndKeepsEarlierOnes) {
  for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(sig);
    e2e::Sandbox sb;
    write_archive(sb);
    auto r = sb.run({"x", "arc.lzh"}, shim_options(shim::Trigger("fwrite").nth(3).signal(sig).match("big.bin")));
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(r.status, -1);
    // The data goes to a new file beside big.bin until it is complete.
    EXPECT_EQ(r.err, "Kesto: Interrupted\n \nKesto: Removing .big.bin.kz0\n");
    EXPECT_EQ(r.out, "a.txt\t- Melted  \nbig.bin\t- ");
    EXPECT_EQ(sb.list(), (std::vector<std::string>{"a.txt", "arc.lzh"}));
    EXPECT_EQ(sb.read("a.txt"), "first");
  }
}

TEST(Interrupt, WhileReplacingAFileLeavesTheOldOrTheWholeNewOne) {
  {  // during the decoding: the old file stays
    e2e::Sandbox sb;
    write_archive(sb);
    sb.write("big.bin", "old");
    auto r = sb.run({"xf", "arc.lzh"}, shim_options(shim::Trigger("fwrite").nth(3).match("big.bin")));
    EXPECT_EQ(r.signal, SIGINT);
    EXPECT_EQ(r.err, "Kesto: Interrupted\n \nKesto: Removing .big.bin.kz0\n");
    EXPECT_EQ(sb.read("big.bin"), "old");
    EXPECT_EQ(sb.list(), (std::vector<std::string>{"a.txt", "arc.lzh", "big.bin"}));
  }
  {  // at the rename: it is waited for, and the new file is whole
    e2e::Sandbox sb;
    write_archive(sb);
    sb.write("big.bin", "old");
    auto r = sb.run({"xf", "arc.lzh"}, shim_options(shim::Trigger("rename").match("big.bin")));
    EXPECT_EQ(r.signal, SIGINT);
    EXPECT_EQ(r.err, "Kesto: Interrupted\n \n");
    EXPECT_EQ(sb.read("big.bin"), BIG);
    EXPECT_EQ(sb.list(), (std::vector<std::string>{"a.txt", "arc.lzh", "big.bin"}));
  }
}

// Time, mode and owner are set on the new file before it takes its name: an
// interrupt or a failure there is one while the file is being made.
TEST(Interrupt, WhileSettingTimeModeOrOwnerRemovesTheNewFile) {
  for (const char *func : {"futimens", "fchmod", "fchown"}) {
    SCOPED_TRACE(func);
    if (std::string(func) == "fchown" && getuid() != 0) continue;  // only the superuser sets owners
    e2e::Sandbox sb;
    write_archive(sb);
    auto r = sb.run({"x", "arc.lzh"}, shim_options(shim::Trigger(func).match("big.bin")));
    EXPECT_EQ(r.signal, SIGINT);
    EXPECT_EQ(r.err, "Kesto: Interrupted\n \nKesto: Removing .big.bin.kz0\n");
    EXPECT_EQ(sb.list(), (std::vector<std::string>{"a.txt", "arc.lzh"}));
  }
}

TEST(Interrupt, WhileTestingOrPrintingEndsWithoutMessage) {
  struct Case {
    const char *cmd;
    const char *func;  // t shows progress (flushed), p writes member data
  };
  for (const Case &c : {Case{"t", "fflush"}, Case{"p", "fwrite"}}) {
    SCOPED_TRACE(c.cmd);
    e2e::Sandbox sb;
    write_archive(sb);
    auto r = sb.run({c.cmd, "arc.lzh"}, shim_options(shim::Trigger(c.func).nth(2).match("pipe:")));
    EXPECT_EQ(r.signal, SIGINT);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sb.list(), std::vector<std::string>{"arc.lzh"});
  }
}

// With several threads, workers make files while the main thread gives the
// finished ones their names in archive order. An interrupt at any of their
// steps leaves every member either whole under its name or absent, the
// present ones the first members in archive order, no new file beside them,
// and each removed file announced, in archive order.
TEST(Interrupt, WithThreadsLeavesTheFirstMembersWholeAndNothingElse) {
  std::vector<builder::MemberSpec> specs;
  std::vector<std::string> names, bodies;
  for (int i = 0; i < 24; i++) {
    names.push_back("m" + std::to_string(i) + ".txt");
    bodies.push_back(std::string(1000 + 3000 * (i % 5), static_cast<char>('a' + i)));
    specs.push_back(stored_file(names.back(), bodies.back()));
  }
  const builder::Bytes arc = builder::build_archive(specs);

  struct Case {
    const char *what;
    shim::Trigger trigger;
    bool hold = false;  // the worker waits at the call; the test interrupts
  };
  const Case cases[] = {
      {"creating a file", shim::Trigger("fopen").match("m9.txt")},
      {"writing a file", shim::Trigger("fwrite").match("m10.txt")},
      {"setting a file's time", shim::Trigger("futimens").match("m11.txt")},
      {"naming a file", shim::Trigger("rename").match("m12.txt")},
      {"closing a file", shim::Trigger("fclose").match("m13.txt").after()},
      {"held while writing a file", shim::Trigger("fwrite").match("m10.txt"), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    e2e::Sandbox sb;
    sb.write("arc.lzh", arc);
    const std::string fifo = sb.path("hold");
    shim::Trigger t = c.trigger;
    if (c.hold) {
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      t.hold(fifo);
    }
    e2e::Options opt;
    opt.env = shim::env(t);
    opt.env.push_back("KESTO_THREADS=4");
    opt.cwd = "out";
    sb.mkdir("out");
    int held = -1;
    if (c.hold) {
      // Once the run has shown a line, wait for the worker to arrive at the
      // FIFO (it opens it for reading), then interrupt the process.
      opt.on_output = [&](pid_t pid, const std::string &, const std::string &) {
        if (held >= 0) return;
        for (int tries = 0; tries < 20000 && held < 0; tries++) {
          held = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
          if (held < 0) usleep(1000);
        }
        ASSERT_GE(held, 0) << "the worker reaches the held call";
        kill(pid, SIGINT);
      };
    }
    e2e::Result r = sb.run({"x", "../arc.lzh"}, opt);
    if (held >= 0) close(held);
    EXPECT_EQ(r.signal, SIGINT);

    std::vector<std::string> left;
    for (const std::string &p : sb.list())
      if (p.rfind("out/", 0) == 0 && p != "out/") left.push_back(p.substr(4));
    std::vector<bool> present(names.size());
    for (const std::string &f : left) {
      auto it = std::find(names.begin(), names.end(), f);
      ASSERT_NE(it, names.end()) << "unexpected file " << f;
      size_t i = static_cast<size_t>(it - names.begin());
      present[i] = true;
      EXPECT_EQ(sb.read("out/" + f), bodies[i]) << f;
    }
    size_t prefix = 0;
    while (prefix < names.size() && present[prefix]) prefix++;
    for (size_t i = prefix; i < names.size(); i++) EXPECT_FALSE(present[i]) << names[i] << " beyond a gap";

    // Nothing is announced when no file was in progress: the run then ends
    // as between members.
    const std::string head = r.err.empty() ? "" : "Kesto: Interrupted\n \n";
    ASSERT_EQ(r.err.substr(0, head.size()), head);
    size_t last = 0;
    std::istringstream lines(r.err.substr(head.size()));
    for (std::string line; std::getline(lines, line);) {
      const std::string lead = "Kesto: Removing .";
      ASSERT_EQ(line.substr(0, lead.size()), lead) << line;
      const std::string member = line.substr(lead.size(), line.size() - lead.size() - 4);
      EXPECT_EQ(line.substr(line.size() - 4), ".kz0") << line;
      auto it = std::find(names.begin(), names.end(), member);
      ASSERT_NE(it, names.end()) << line;
      size_t i = static_cast<size_t>(it - names.begin());
      EXPECT_FALSE(present[i]) << line;
      EXPECT_GE(i, last) << "removals in archive order";
      last = i;
    }
    if (c.hold) {
      EXPECT_NE(r.err.find("Removing .m10.txt.kz0\n"), std::string::npos);
    }
  }
}

}  // namespace

namespace {

// A full file system under the extracted files: the run ends with one line
// naming the partial file (the new file beside the target), which is
// removed; files extracted before stay.
TEST(ExtractFailure, FullTargetFileSystemRemovesThePartialFile) {
  if (!private_tmp::available()) GTEST_SKIP() << "needs root for a small file system";
  e2e::Sandbox sb;
  std::string big;
  for (uint32_t x = 1; big.size() < 200000; x = x * 1103515245u + 12345u) big += static_cast<char>(x >> 24);
  sb.write("arc.lzh", builder::build_archive({stored_file("a.txt", "first"), stored_file("big.bin", big),
                                              stored_file("c.txt", "last")}));
  sb.mkdir("fs");
  private_tmp::Setup setup;
  setup.small_fs = "fs";
  setup.small_fs_size = "64k";
  // One thread: with several, a worker may fill the disk before an earlier
  // member's file is written (WriteErrorOnAWorker covers them).
  setup.kesto_env = {"KESTO_THREADS=1"};
  private_tmp::Outcome o = private_tmp::run(sb, {"xqw=fs", "arc.lzh"}, setup);
  EXPECT_EQ(o.result.status, 1);
  EXPECT_EQ(o.result.err,
            "Kesto: Fatal error: file write error, partial file fs/.big.bin.kz0 removed: No space left on device\n");
  EXPECT_EQ(o.left, std::vector<std::string>{});
  EXPECT_EQ(sb.read("fs.out/a.txt"), "first");
  EXPECT_FALSE(sb.exists("fs.out/big.bin"));
  EXPECT_FALSE(sb.exists("fs.out/c.txt"));
}

// A write that fails on a worker ends the run there as on one thread: the
// same message naming the partial file, which is removed, the members before
// it extracted, and no file made for a later member left behind.
TEST(ExtractFailure, WriteErrorOnAWorkerEndsTheRunAtThatMember) {
  e2e::Sandbox sb;
  std::vector<builder::MemberSpec> specs;
  for (int i = 0; i < 12; i++) specs.push_back(stored_file("f" + std::to_string(i), std::string(5000, 'a' + i)));
  sb.write("arc.lzh", builder::build_archive(specs));
  for (const char *n : {"1", "4"}) {
    SCOPED_TRACE(n);
    const std::string dir = std::string("out") + n;
    sb.mkdir(dir);
    e2e::Options opt;
    // The partial file's own name: a bare "f5" may also stand in the
    // sandbox's random directory name.
    opt.env = shim::env(shim::Trigger("fwrite").match("/.f5.").fail(ENOSPC));
    opt.env.push_back(std::string("KESTO_THREADS=") + n);
    opt.cwd = dir;
    e2e::Result r = sb.run({"xq", "../arc.lzh"}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Kesto: Fatal error: file write error, partial file .f5.kz0 removed: No space left on device\n");
    EXPECT_EQ(r.out, "");
    std::vector<std::string> left;
    for (const std::string &p : sb.list())
      if (p.rfind(dir + "/", 0) == 0 && p != dir + "/") left.push_back(p.substr(dir.size() + 1));
    EXPECT_EQ(left, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4"}));
  }
}

}  // namespace
