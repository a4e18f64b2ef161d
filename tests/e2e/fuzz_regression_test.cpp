// Inputs that once made the whole-command fuzz target fail
// (tests/fuzz/regressions/fuzz_command), as archives under t and x of the
// built program.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/e2e.h"
#include "support/encode_io.h"
#include "support/fs_tree.h"
#include "support/fuzz_archive.h"

namespace {

struct Case {
  const char *input;
  const char *t_out, *t_err;
  const char *x_out, *x_err;
  std::vector<std::pair<std::string, size_t>> files;  // below out/, with their sizes
};

const char *const ENDS_EARLY_T = "Kesto: Error: Packed data ends early f\n";
const char *const ENDS_EARLY_X =
    "Kesto: Error: Packed data ends early out/f\nKesto: Warning: Damaged member, decoded part kept out/f\n";

const Case cases[] = {
    // Members of no packed data that claim sizes just below 4 GiB: they once
    // decoded (t) and wrote (x) filler up to the claimed size.
    {"lh0-empty-4g", "f\t- Tested  \n", ENDS_EARLY_T, "out/f\t- Melted  \n", ENDS_EARLY_X, {{"out/f", 0}}},
    {"lh2-empty-4g", "f\t- Tested  \n", ENDS_EARLY_T, "out/f\t- Melted  \n", ENDS_EARLY_X, {{"out/f", 0}}},
    // A stored member whose packed size of 0 leaves its data to be read as
    // the header of a -pm2- member of 6144 bytes; the archive ends inside
    // that member's data, after it has decoded all of it. (The target once
    // took the stored member's bound for the file.)
    {"stored-member-holding-a-header", "f\t- Tested  \ne \\001\t- Tested  \n",
     "Kesto: Error: Packed data ends early f\n"
     "Kesto: Warning: Checksum error (Obrik file?) \n"
     "Kesto: Error: CRC error e \\001\n"
     "Kesto: Warning: Archive ends inside the packed data of e \\001\n",
     "out/f\t- Melted  \nout/e \\001\t- Melted  \n",
     "Kesto: Error: Packed data ends early out/f\n"
     "Kesto: Warning: Damaged member, decoded part kept out/f\n"
     "Kesto: Warning: Checksum error (Obrik file?) \n"
     "Kesto: Error: CRC error out/e \\001\n"
     "Kesto: Warning: Damaged member, decoded part kept out/e \\001\n"
     "Kesto: Warning: Archive ends inside the packed data of e \\001\n",
     {{"out/e \001", 6144}, {"out/f", 0}}},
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
    EXPECT_EQ(t.out, c.t_out);
    EXPECT_EQ(t.err, c.t_err);
    const e2e::Result x = sb.run({"xw=out", "a.lzh"});
    EXPECT_EQ(x.status, 2);
    EXPECT_EQ(x.out, c.x_out);
    EXPECT_EQ(x.err, c.x_err);
    std::vector<std::string> paths{"a.lzh", "out/"};
    for (const auto &[path, size] : c.files) {
      paths.push_back(path);
      EXPECT_EQ(sb.read(path).size(), size) << path;
    }
    EXPECT_EQ(sb.list(), paths);
  }
  // Every checked-in input has a row above.
  EXPECT_EQ(fs_tree::names_in(root), listed);
}

}  // namespace
