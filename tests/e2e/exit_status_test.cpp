// Exit statuses end to end: 0 when everything asked for was done, 2 when the
// command ran to its end but something was not done or was damaged, 1 for
// usage and fatal errors. Also what the runs say and leave behind.
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/archive_walk.h"
#include "support/builder.h"
#include "support/e2e.h"
#include "support/members.h"

namespace {

using builder::MemberSpec;
using members::stored_file;
using members::with_bad_crc;
using Names = std::vector<std::string>;

// One run of the program with all that it must print and leave behind. Each case gets its own
// sandbox, filled by its prepare function before the command starts.
struct StatusCase {
  const char *what;
  std::function<void(e2e::Sandbox &)> prepare;
  std::vector<std::string> args;
  std::string out, err;
  int status;
  // Compared as an ordered list, so the names must stand in the order in which the sandbox lists
  // them.
  Names files;  // everything in the sandbox afterwards
};

// Still short enough to be created as a file on common Unix file systems, so the refusal comes
// from the archiver and not from the disk.
const std::string LONG_NAME(231, 'n');  // too long for the last component of a level-1 header

std::vector<StatusCase> status_cases() {
  auto arc = [](std::vector<MemberSpec> ms) {
    // The members are captured by value because the returned function runs long after the vector
    // passed to arc is gone. A reference would dangle.
    return [ms](e2e::Sandbox &sb) { sb.write("arc.lzh", builder::build_archive(ms)); };
  };
  MemberSpec unknown = stored_file("u.bin", "U");
  unknown.method = "-xyz-";
  return {
      {"clean archive", arc({stored_file("a.txt", "A")}), {"t", "arc.lzh"}, "a.txt\t- Tested  \n", "", 0,
       {"arc.lzh"}},
      {"CRC error", arc({with_bad_crc(stored_file("c.txt", "C"))}), {"t", "arc.lzh"}, "c.txt\t- Tested  \n",
       "Kesto: Error: CRC error c.txt\n", 2, {"arc.lzh"}},
      {"unsafe name", arc({stored_file("../evil.txt", "E"), stored_file("a.txt", "A")}), {"x", "arc.lzh"},
       "a.txt\t- Melted  \n", "Kesto: Error: Unsafe path, not extracted ../evil.txt\n", 2, {"a.txt", "arc.lzh"}},
      {"unknown method", arc({unknown}), {"x", "arc.lzh"}, "", "Kesto: Error: Unknown method skiped ... u.bin\n", 2,
       {"arc.lzh"}},
      {"file kept without a terminal",
       [](e2e::Sandbox &sb) {
         // The member and the file on disk share a name, so extraction would have to ask, and the
         // run has no terminal to ask on.
         sb.write("arc.lzh", builder::build_archive({stored_file("a.txt", "new")}));
         sb.write("a.txt", "old");
       },
       {"x", "arc.lzh"}, "", "Kesto: Warning: Already exist, not overwritten (no terminal to ask) a.txt\n", 2,
       {"a.txt", "arc.lzh"}},
      {"pattern without a match", arc({stored_file("a.txt", "A")}), {"tq", "arc.lzh", "a.txt", "*.c"},
       "a.txt\t- Tested  \n", "Kesto: Warning: No member matched *.c\n", 2, {"arc.lzh"}},
      {"missing file for a", arc({stored_file("a.txt", "A")}), {"aq", "arc.lzh", "missing.txt"}, "",
       "Kesto: Cannot access \"missing.txt\", ignored.\n", 2, {"arc.lzh"}},
      {"all inputs refused: no archive created",
       [](e2e::Sandbox &sb) { sb.write(LONG_NAME, "long"); }, {"aq", "new.lzh", LONG_NAME}, "",
       "Kesto: Error: Cannot archive (file name too long for this header level) " + LONG_NAME + "\n", 2,
       {LONG_NAME}},
      {"all inputs refused: old archive kept",
       [](e2e::Sandbox &sb) {
         // Here the archive exists before the run, so command c could replace it with an empty
         // one. The test body compares its bytes afterwards.
         sb.write("arc.lzh", builder::build_archive({stored_file("a.txt", "A")}));
         sb.write(LONG_NAME, "long");
       },
       {"cq", "arc.lzh", LONG_NAME}, "",
       "Kesto: Error: Cannot archive (file name too long for this header level) " + LONG_NAME + "\n", 2,
       {"arc.lzh", LONG_NAME}},
      {"usage error", arc({stored_file("a.txt", "A")}), {"tk", "arc.lzh"}, "", "Kesto: Unknown option 'k'.\n", 1,
       {"arc.lzh"}},
      {"missing archive", [](e2e::Sandbox &) {}, {"t", "none.lzh"}, "",
       "Kesto: Fatal error: none.lzh: No such file or directory\n", 1, {}},
  };
}

TEST(ExitStatus, TellsWhetherEverythingWasDone) {
  for (const StatusCase &c : status_cases()) {
    SCOPED_TRACE(c.what);
    e2e::Sandbox sb;
    c.prepare(sb);
    // Cases without an arc.lzh leave this empty and skip the comparison at the end. In all others
    // the archive must come out byte for byte the same, so a case whose command changes arc.lzh
    // does not fit this table.
    const std::string before = sb.exists("arc.lzh") ? sb.read("arc.lzh") : "";
    e2e::Result r = sb.run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    // The full listing also catches backups, new archives or extracted files that a case does not
    // expect.
    EXPECT_EQ(sb.list(), c.files);
    if (!before.empty()) {
      EXPECT_TRUE(archive_walk::same_bytes(sb.read("arc.lzh"), before));
    }
  }
}

// An archive whose last member's data is cut short is reported by every
// walk, read from a file or through a pipe.
TEST(ExitStatus, ArchiveEndingInsidePackedDataIsReported) {
  // Built without the closing zero byte, so the file ends with the packed data of b.txt.
  builder::Bytes archive = builder::build_archive({stored_file("a.txt", "A"), stored_file("b.txt", "BBBBBBBB")}, false);
  // Five of the eight stored bytes go, which leaves "BBB" and keeps both headers whole.
  archive.resize(archive.size() - 5);
  // This warning comes from walking the archive, so the listing gives it too. The error below
  // comes from decoding, so only t and x report it, ahead of the warning.
  const std::string cut = "Kesto: Warning: Archive ends inside the packed data of b.txt\n";
  const std::string ended = "Kesto: Error: Packed data ends early b.txt\n";
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
  } cases[] = {
      {{"lq", "arc.lzh"},
       "rw-r--r--   0/0         1 100.0% Sep  9  2001 a.txt\nrw-r--r--   0/0         8 100.0% Sep  9  2001 b.txt\n",
       cut},
      {{"tq", "arc.lzh"}, "a.txt\t- Tested  \nb.txt\t- Tested  \n", ended + cut},
      {{"xq", "arc.lzh"}, "", ended + "Kesto: Warning: Damaged member, decoded part kept b.txt\n" + cut},
  };
  for (const Case &c : cases) {
    for (bool pipe : {false, true}) {
      SCOPED_TRACE(c.args[0] + (pipe ? " from a pipe" : ""));
      e2e::Sandbox sb;
      sb.write("arc.lzh", archive);
      e2e::Options opt;
      // A copy, because the pipe run replaces the archive name with "-" while the case is used for
      // both runs.
      std::vector<std::string> args = c.args;
      if (pipe) {
        opt.input = e2e::Input::Pipe;
        // The same cut bytes arrive on standard input, where the program cannot look up the file
        // size or seek. Output, messages and status must still match the run from a file.
        opt.stdin_data = builder::to_string(archive);
        args[1] = "-";
      }
      e2e::Result r = sb.run(args, opt);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.status, 2);
      // Only x writes files. The intact member comes out whole, and of the cut one the three bytes
      // that were present are kept.
      if (c.args[0] == "xq") {
        EXPECT_EQ(sb.read("a.txt"), "A");
        EXPECT_EQ(sb.read("b.txt"), "BBB");
      }
    }
  }
}

}  // namespace
