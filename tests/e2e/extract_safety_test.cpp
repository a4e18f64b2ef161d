// Member names that would put files outside the extraction directory are refused.
#include <gtest/gtest.h>

#include "support/builder.h"
#include "support/e2e.h"
#include "support/members.h"

namespace {

using builder::MemberSpec;
using members::DEFAULT_STAMP;
using members::directory;
using members::stored_file;

// Level-0 Unix members keep their names byte for byte.
MemberSpec raw_file(const std::string &name, const std::string &content) {
  // The last argument is the header level.
  return stored_file(name, content, 0644, DEFAULT_STAMP, 0);
}

// The refused members stand in the order of the lines in REFUSED. "a/../b.txt" would stay inside
// the directory once resolved, yet it is refused too: a ".." component is enough. ok.txt comes
// last to show that the run goes on after the refusals.
std::vector<MemberSpec> hostile_archive() {
  MemberSpec dir_up = directory("../up/", 0755, DEFAULT_STAMP, 0);
  return {raw_file("../x", "1"),      raw_file("a/../../x", "2"), raw_file("/../x", "3"),
          raw_file("//etc-x", "4"),   raw_file("a/..", "5"),      dir_up,
          raw_file("a/../b.txt", "6"), raw_file("ok.txt", "ok")};
}

const char *const REFUSED =
    "Kesto: Error: Unsafe path, not extracted ../x\n"
    "Kesto: Error: Unsafe path, not extracted a/../../x\n"
    "Kesto: Error: Unsafe path, not extracted /../x\n"
    "Kesto: Error: Unsafe path, not extracted //etc-x\n"
    "Kesto: Error: Unsafe path, not extracted a/..\n"
    "Kesto: Error: Unsafe path, not extracted ../up/\n"
    "Kesto: Error: Unsafe path, not extracted a/../b.txt\n";

TEST(Safety, DotDotAndAbsoluteNamesAreRefused) {
  for (const char *cmd : {"x", "xf", "xw=out"}) {
    SCOPED_TRACE(cmd);
    e2e::Sandbox sb;
    sb.write("arc.lzh", builder::build_archive(hostile_archive()));
    // Two levels leave room above the working directory: "../x" taken literally would make work/x,
    // which the listing below would show.
    sb.mkdir("work/in");
    e2e::Options opt;
    opt.cwd = "work/in";
    auto r = sb.run({cmd, "../../arc.lzh"}, opt);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, REFUSED);
    std::string ok = std::string(cmd) == "xw=out" ? "work/in/out/ok.txt" : "work/in/ok.txt";
    std::vector<std::string> want = {"arc.lzh", "work/", "work/in/"};
    // The listing gives a directory before its contents, so out/ has to be added ahead of ok.txt.
    if (ok.find("out/") != std::string::npos) want.push_back("work/in/out/");
    want.push_back(ok);
    EXPECT_EQ(sb.list(), want);
  }
}

TEST(Safety, NoExecRefusesToo) {
  e2e::Sandbox sb;
  sb.write("arc.lzh", builder::build_archive(hostile_archive()));
  auto r = sb.run({"xn", "arc.lzh"});
  // The check comes before the dry run reports a member, so refused names get their error and no
  // EXTRACT line.
  EXPECT_EQ(r.err, REFUSED);
  EXPECT_EQ(r.out, "EXTRACT ok.txt\n");
}

TEST(Safety, IgnoreDirectoryKeepsOnlyTheLastComponent) {
  e2e::Sandbox sb;
  sb.write("arc.lzh", builder::build_archive({raw_file("a/../../x", "2"), raw_file("../y", "y")}));
  sb.mkdir("work");
  e2e::Options opt;
  opt.cwd = "work";
  auto r = sb.run({"xqi", "../arc.lzh"}, opt);
  // With i, "a/../../x" is reduced to "x" before the path is checked, so nothing is left to
  // refuse.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sb.list(), (std::vector<std::string>{"arc.lzh", "work/", "work/x", "work/y"}));
}

TEST(Safety, PrintAndTestWriteNoFilesSoTheyServeAnyName) {
  e2e::Sandbox sb;
  sb.write("arc.lzh", builder::build_archive({raw_file("../x", "data")}));
  auto p = sb.run({"p", "arc.lzh"});
  EXPECT_EQ(p.err, "");
  // The name is shown as stored, with its "..", because it is only printed and not used as a path.
  EXPECT_EQ(p.out, "::::::::\n../x\n::::::::\ndata");
  auto t = sb.run({"t", "arc.lzh"});
  EXPECT_EQ(t.err, "");
  EXPECT_EQ(t.out, "../x\t- Tested  \n");
  EXPECT_EQ(sb.list(), std::vector<std::string>{"arc.lzh"});
}

}  // namespace
