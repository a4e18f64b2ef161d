// The end-to-end harness itself: input kinds, capture, exit reporting, sandbox files.
#include <signal.h>

#include <gtest/gtest.h>

#include "support/e2e.h"

namespace {

// Runs a script in a real shell, so each test states the child's behaviour in one line. The list
// holds the whole argv, with "sh" as argv[0].
e2e::Result sh(const std::string &script, const e2e::Options &opt = {}, const std::string &cwd = "") {
  return e2e::run_program("/bin/sh", {"sh", "-c", script}, cwd, opt);
}

TEST(Harness, CapturesBothStreamsAndStatus) {
  auto r = sh("printf 'out\\n'; printf 'err\\n' >&2; exit 3");
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.signal, 0);
}

// Both amounts are far beyond what a pipe holds. Reading one stream to its end before the other
// would leave the child blocked on the unread one. The two stdout parts add up to 1300000 bytes.
TEST(Harness, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto r = sh("head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2; head -c 300000 /dev/zero");
  EXPECT_EQ(r.out.size(), 1300000u);
  EXPECT_EQ(r.err.size(), 700000u);
  EXPECT_EQ(r.status, 0);
}

TEST(Harness, ReportsTerminatingSignal) {
  // $$ is the shell's own pid, so the direct child dies by the signal and has no exit status,
  // which the result shows as -1.
  auto r = sh("kill -HUP $$");
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.signal, SIGHUP);
}

TEST(Harness, StandardInputKinds) {
  struct Case {
    e2e::Input input;
    std::string data;
    std::string expect;
  };
  // The last two rows need the terminal to signal end of input: after an unfinished line, whose
  // text must still arrive, and with no data at all. Otherwise cat would wait for ever.
  const Case cases[] = {
      {e2e::Input::Null, "", "notty:"},
      {e2e::Input::File, "a\nb\n", "notty:a\nb\n"},
      {e2e::Input::Pipe, "a\nb\n", "notty:a\nb\n"},
      {e2e::Input::Tty, "a\nb\n", "tty:a\nb\n"},
      {e2e::Input::Tty, "a\nlast", "tty:a\nlast"},
      {e2e::Input::Tty, "", "tty:"},
  };
  for (const auto &c : cases) {
    e2e::Options opt;
    opt.input = c.input;
    opt.stdin_data = c.data;
    auto r = sh("if test -t 0; then printf tty:; else printf notty:; fi; cat", opt);
    EXPECT_EQ(r.out, c.expect) << "input kind " << static_cast<int>(c.input);
    EXPECT_EQ(r.status, 0);
  }
}

TEST(Harness, FileInputIsSeekableAndPipeIsNot) {
  e2e::Options opt;
  opt.input = e2e::Input::File;
  opt.stdin_data = "x";
  EXPECT_EQ(sh("test -f /dev/stdin && echo file", opt).out, "file\n");
  opt.input = e2e::Input::Pipe;
  EXPECT_EQ(sh("test -p /dev/stdin && echo pipe", opt).out, "pipe\n");
}

// The child echoes while its input is still being sent, so writing and reading must alternate or
// both sides block on full pipes. The second cat meets end of input at once.
TEST(Harness, LargePipeInputWhileChildWrites) {
  e2e::Options opt;
  opt.input = e2e::Input::Pipe;
  opt.stdin_data = std::string(500000, 'q');
  auto r = sh("cat; cat >&2", opt);
  EXPECT_EQ(r.out, opt.stdin_data);
  EXPECT_EQ(r.status, 0);
}

// The child exits with most of its input unread. The broken pipe must neither kill the test
// process nor hide status 4.
TEST(Harness, ChildThatIgnoresPipeInputStillEnds) {
  e2e::Options opt;
  opt.input = e2e::Input::Pipe;
  opt.stdin_data = std::string(500000, 'q');
  auto r = sh("exit 4", opt);
  EXPECT_EQ(r.status, 4);
}

// A terminal usually turns \n into \r\n on output; the plain "a\nb" shows that this is off.
// Standard error stays outside the terminal, hence the "e".
TEST(Harness, StdoutOnTerminalKeepsBytes) {
  e2e::Options opt;
  opt.stdout_tty = true;
  auto r = sh("test -t 1 && printf 'a\\nb'; test -t 2 || printf e >&2", opt);
  EXPECT_EQ(r.out, "a\nb");
  EXPECT_EQ(r.err, "e");
  EXPECT_EQ(r.status, 0);
}

TEST(Harness, TerminalOnBothEndsDoesNotEchoInput) {
  e2e::Options opt;
  opt.input = e2e::Input::Tty;
  opt.stdout_tty = true;
  opt.stdin_data = "y\n";
  auto r = sh("printf 'ask? '; read a; printf 'got %s\\n' \"$a\"", opt);
  EXPECT_EQ(r.out, "ask? got y\n");
}

TEST(Harness, EnvironmentTimeZoneAndDirectory) {
  e2e::Sandbox box;
  box.mkdir("sub");
  e2e::Options opt;
  opt.tz = "JST-9";
  // TZ is set in both places, and the entry in env must win over tz.
  opt.env = {"FOO=bar", "TZ=EST5"};
  opt.cwd = "sub";
  // The shell resolves the path itself, since pwd -P prints it without symbolic links. The result
  // keeps its newline, which ends the expected text below.
  std::string real = sh("cd " + box.path("sub") + " && pwd -P").out;
  auto r = sh("echo \"$TZ $FOO\"; pwd -P", opt, box.path("sub"));
  EXPECT_EQ(r.out, "EST5 bar\n" + real);
  opt.env.clear();
  EXPECT_EQ(sh("echo \"$TZ\"", opt).out, "JST-9\n");
}

TEST(Harness, OutputHookSeesProgressAndCanSignal) {
  e2e::Options opt;
  bool sent = false;
  opt.on_output = [&](pid_t pid, const std::string &out, const std::string &) {
    // The hook may run more than once with "ready" in the output; the flag keeps it to one signal.
    if (!sent && out.find("ready") != std::string::npos) {
      kill(pid, SIGINT);
      sent = true;
    }
  };
  // Nothing but the signal ends the child.
  auto r = e2e::run_program("/bin/sh", {"sh", "-c", "echo ready; exec sleep 1000"}, "", opt);
  EXPECT_TRUE(sent);
  EXPECT_EQ(r.signal, SIGINT);
}

TEST(Harness, SandboxFiles) {
  std::string root;
  {
    // The inner block ends the sandbox's life before the last check, which expects the directory
    // to be gone, the read-only h/i included.
    e2e::Sandbox box;
    root = box.root();
    EXPECT_EQ(root.rfind("/tmp/", 0), 0u);
    // The explicit length keeps the NUL byte and what follows it, which a plain literal would
    // lose.
    box.write("d/e/f.txt", std::string("abc\0def", 7), 0600);
    box.write("g.bin", std::vector<uint8_t>{0, 255, 1});
    box.mkdir("h/i", 0500);
    EXPECT_EQ(box.read("d/e/f.txt"), std::string("abc\0def", 7));
    EXPECT_EQ(box.read("g.bin"), std::string("\0\xff\x01", 3));
    EXPECT_TRUE(box.exists("d/e"));
    EXPECT_FALSE(box.exists("nope"));
    EXPECT_EQ(box.list(), (std::vector<std::string>{"d/", "d/e/", "d/e/f.txt", "g.bin", "h/", "h/i/"}));
    EXPECT_EQ(box.path("x"), root + "/x");
  }
  EXPECT_NE(access(root.c_str(), F_OK), 0);
}

TEST(Harness, RunsKestoInTheSandbox) {
  e2e::Sandbox box;
  auto r = box.run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(r.err.empty());
}

}  // namespace
