// Extraction over existing files: the member is decoded into a new file
// beside the target, which takes the name only when the member decoded
// completely with a good CRC. And names that cannot be used as they are.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/builder.h"
#include "support/e2e.h"
#include "support/members.h"

namespace {

using builder::MemberSpec;
using members::stored_file;
using members::with_bad_crc;
using Names = std::vector<std::string>;

// Both cases start from the same read-only old file. The good member must replace its content and
// mode; the damaged one must leave both as they were.
TEST(Replace, AGoodFileIsNeverReplacedByDamagedData) {
  const MemberSpec good = stored_file("a.txt", "new", 0640, 900000000);
  struct Case {
    const char *what;
    MemberSpec member;
    std::string err;
    std::string content;  // of a.txt afterwards
    int status;
  } cases[] = {
      {"good member", good, "", "new", 0},
      {"CRC error", with_bad_crc(good),
       "Kesto: Error: CRC error a.txt\nKesto: Warning: Damaged member, existing file kept a.txt\n", "old", 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    e2e::Sandbox sb;
    sb.write("arc.lzh", builder::build_archive({c.member}));
    // Mode 0444 bars an ordinary user from opening the file for writing, but a rename over it
    // needs write permission on the directory only.
    sb.write("a.txt", "old", 0444);
    e2e::Result r = sb.run({"xfq", "arc.lzh"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(sb.list(), (Names{"a.txt", "arc.lzh"})) << "no file is left beside it";
    EXPECT_EQ(sb.read("a.txt"), c.content);
    struct stat st;
    ASSERT_EQ(stat(sb.path("a.txt").c_str(), &st), 0);
    // The mode shows which file holds the name: 0640 comes from the member, 0444 from the old
    // file.
    EXPECT_EQ(st.st_mode & 07777, c.status == 0 ? 0640u : 0444u);
  }
}

TEST(Replace, ASymbolicLinkIsReplacedAndItsTargetUntouched) {
  e2e::Sandbox sb;
  sb.write("arc.lzh", builder::build_archive({stored_file("work/a.txt", "new")}));
  sb.write("outside.txt", "outside");
  sb.mkdir("work");
  // The link text is resolved from work/, so it leads to outside.txt in the sandbox root. Writing
  // through the link would change that file.
  ASSERT_EQ(symlink("../outside.txt", sb.path("work/a.txt").c_str()), 0);
  e2e::Result r = sb.run({"xfq", "arc.lzh"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  struct stat st;
  // lstat looks at the entry itself. stat would follow a surviving link and report a regular file
  // as well.
  ASSERT_EQ(lstat(sb.path("work/a.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(sb.read("work/a.txt"), "new");
  EXPECT_EQ(sb.read("outside.txt"), "outside");
}

TEST(Replace, AFileOfTheTemporaryNameIsLeftAlone) {
  e2e::Sandbox sb;
  sb.write("arc.lzh", builder::build_archive({stored_file("a.txt", "new")}));
  sb.write(".a.txt.kz0", "someone's");
  // This link dangles until a.txt exists. Opening it for writing without exclusive creation would
  // make a.txt through it, so the run has to pass over links as well as files.
  ASSERT_EQ(symlink("a.txt", sb.path(".a.txt.kz1").c_str()), 0);
  e2e::Result r = sb.run({"xq", "arc.lzh"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sb.read("a.txt"), "new");
  EXPECT_EQ(sb.read(".a.txt.kz0"), "someone's");
  EXPECT_EQ(sb.list(), (Names{".a.txt.kz0", ".a.txt.kz1", "a.txt", "arc.lzh"}));
}

// A name that the header reader had to cut short is never used for a file.
TEST(Replace, NameTooLongToExtractIsRefused) {
  const std::string dir(200, 'd'), file(100, 'f');
  // The name kept is 200 + 1 + 54 = 255 bytes long, out of the 301 in the archive.
  const std::string cut = dir + "/" + file.substr(0, 54);
  e2e::Sandbox sb;
  sb.write("arc.lzh", builder::build_archive({stored_file(dir + "/" + file, "long"), stored_file("b.txt", "B")}));
  e2e::Result r = sb.run({"xq", "arc.lzh"});
  EXPECT_EQ(r.err, "Kesto: Warning: Name too long, cut short: " + cut + "\nKesto: Error: Name too long, not extracted " +
                       cut + "\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(sb.list(), (Names{"arc.lzh", "b.txt"}));
}

}  // namespace
