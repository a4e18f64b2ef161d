// Interrupts during extraction, raised at exact libc calls by the signal shim.
#include <unistd.h>

#include <csignal>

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

e2e::Options shim_options(const shim::Trigger &t) {
  e2e::Options opt;
  opt.env = shim::env(t);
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
  private_tmp::Outcome o = private_tmp::run(sb, {"xqw=fs", "arc.lzh"}, setup);
  EXPECT_EQ(o.result.status, 1);
  EXPECT_EQ(o.result.err,
            "Kesto: Fatal error: file write error, partial file fs/.big.bin.kz0 removed: No space left on device\n");
  EXPECT_EQ(o.left, std::vector<std::string>{});
  EXPECT_EQ(sb.read("fs.out/a.txt"), "first");
  EXPECT_FALSE(sb.exists("fs.out/big.bin"));
  EXPECT_FALSE(sb.exists("fs.out/c.txt"));
}

}  // namespace
