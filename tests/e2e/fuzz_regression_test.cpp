// Inputs that once made the whole-command fuzz target fail
// (tests/fuzz/regressions/fuzz_command), as archives under t and x of the
// built program.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/e2e.h"
#include "support/encode_io.h"
#include "support/fs_tree.h"
#include "support/fuzz_archive.h"

namespace {

struct Case {
  const char *input;
  const char *t_err;
  const char *x_err;
};

// Members of no packed data that claim sizes just below 4 GiB: they once
// decoded (t) and wrote (x) filler up to the claimed size.
const Case cases[] = {
    {"lh0-empty-4g", "Kesto: Error: Packed data ends early f\n",
     "Kesto: Error: Packed data ends early out/f\nKesto: Warning: Damaged member, decoded part kept out/f\n"},
    {"lh2-empty-4g", "Kesto: Error: Packed data ends early f\n",
     "Kesto: Error: Packed data ends early out/f\nKesto: Warning: Damaged member, decoded part kept out/f\n"},
};

TEST(FuzzRegressions, CommandInputsEndAndReportTheirDamage) {
  const std::string root = std::string(KESTO_SOURCE_DIR) + "/tests/fuzz/regressions/fuzz_command/";
  std::set<std::string> listed;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    listed.insert(c.input);
    const Bytes input = read_file(root + c.input);
    e2e::Sandbox sb;
    sb.write("a.lzh", fuzz_archive::archive(fuzz_archive::parse(input.data(), input.size())));
    const e2e::Result t = sb.run({"t", "a.lzh"});
    EXPECT_EQ(t.status, 2);
    EXPECT_EQ(t.out, "f\t- Tested  \n");
    EXPECT_EQ(t.err, c.t_err);
    const e2e::Result x = sb.run({"xw=out", "a.lzh"});
    EXPECT_EQ(x.status, 2);
    EXPECT_EQ(x.out, "out/f\t- Melted  \n");
    EXPECT_EQ(x.err, c.x_err);
    EXPECT_EQ(sb.list(), (std::vector<std::string>{"a.lzh", "out/", "out/f"}));
    EXPECT_EQ(sb.read("out/f"), "");
  }
  // Every checked-in input has a row above.
  EXPECT_EQ(fs_tree::names_in(root), listed);
}

}  // namespace
