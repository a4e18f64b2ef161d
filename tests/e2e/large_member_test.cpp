// Members of 2 to 4 GiB, held in sparse files: sizes are unsigned 32-bit
// fields, and the totals of a listing are 64-bit.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/builder.h"
#include "support/e2e.h"

namespace {

struct Big {
  std::string name;
  uint32_t packed, original;
  const char *method = "-lh0-";
};

// Writes an archive of members whose packed data are holes (zeros; CRC 0
// for a stored member): only the headers take space on disk.
void write_sparse_archive(e2e::Sandbox &sb, const std::vector<Big> &members) {
  int fd = open(sb.path("arc.lzh").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  off_t pos = 0;
  for (const Big &b : members) {
    builder::MemberSpec m;
    m.level = 2;
    m.method = b.method;
    m.name = b.name;
    m.original_size = b.original;
    m.packed_size = b.packed;
    m.stamp = 1000000000;
    builder::Bytes h = builder::build_header(m);
    ASSERT_EQ(pwrite(fd, h.data(), h.size(), pos), static_cast<ssize_t>(h.size()));
    pos += static_cast<off_t>(h.size()) + b.packed;
  }
  ASSERT_EQ(pwrite(fd, "", 1, pos), 1);  // the end byte
  close(fd);
}

TEST(LargeMembers, ListingShowsUnsignedSizesAndSaneRatios) {
  e2e::Sandbox sb;
  write_sparse_archive(sb, {{"a.bin", 1073741824u, 3221225472u, "-lh5-"}, {"b.bin", 4294967295u, 4294967295u}});
  e2e::Result r = sb.run({"vq", "arc.lzh"});
  EXPECT_EQ(r.out,
            "rw-r--r--   0/0   1073741824 3221225472  33.3% -lh5- 0000 Sep  9  2001 a.bin\n"
            "rw-r--r--   0/0   4294967295 4294967295 100.0% -lh0- 0000 Sep  9  2001 b.bin\n");
  EXPECT_EQ(r.err, "");
  r = sb.run({"l", "arc.lzh"});
  const std::string total = " Total    2 files 7516192767  71.4% ";
  EXPECT_NE(r.out.find(total), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0);
}

TEST(LargeMembers, TestingAMemberPastTwoGibibytes) {
  e2e::Sandbox sb;
  write_sparse_archive(sb, {{"big.bin", 2147483649u, 2147483649u}, {"after.bin", 0, 0}});
  e2e::Result r = sb.run({"t", "arc.lzh"});
  EXPECT_EQ(r.out, "big.bin\t- Tested  \nafter.bin\t- Tested  \n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
