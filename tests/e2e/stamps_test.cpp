// MS-DOS time stamps hold local wall-clock time; in summer and in winter, in
// zones with and without summer time, a member comes back with the moment it
// was stamped with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/builder.h"
#include "support/e2e.h"
#include "support/fs_tree.h"
#include "support/members.h"

namespace {

struct Stamp {
  const char *tz;
  int month;         // 7 (summer) or 1 (winter), 2021
  int day;
  time_t moment;     // 12:00:00 local time that day
};

const Stamp stamps[] = {
    {"Europe/Berlin", 7, 1, 1625133600},    {"Europe/Berlin", 1, 15, 1610708400},
    {"America/New_York", 7, 1, 1625155200}, {"America/New_York", 1, 15, 1610730000},
    {"UTC", 7, 1, 1625140800},              {"UTC", 1, 15, 1610712000},
};

bool have_zone(const char *tz) {
  return std::string(tz) == "UTC" || access((std::string("/usr/share/zoneinfo/") + tz).c_str(), R_OK) == 0;
}

e2e::Options in_zone(const char *tz) {
  e2e::Options o;
  o.tz = tz;
  return o;
}

// Members written elsewhere carry only the MS-DOS stamp, at level 0 and 1.
TEST(Stamps, DosStampsOfOtherSystemsGiveTheLocalMoment) {
  for (const Stamp &s : stamps) {
    if (!have_zone(s.tz)) continue;
    for (int level : {0, 1}) {
      SCOPED_TRACE(std::string(s.tz) + " month " + std::to_string(s.month) + " level " + std::to_string(level));
      e2e::Sandbox sb;
      builder::MemberSpec m = members::stored_file("f.txt", "data\n", 0644, 0, level);
      m.os = level == 0 ? -1 : 'M';  // level 0: no OS byte, the generic form
      m.stamp = builder::dos_stamp(2021, s.month, s.day, 12, 0, 0);
      sb.write("arc.lzh", builder::build_archive({m}));
      e2e::Result r = sb.run({"xq", "arc.lzh"}, in_zone(s.tz));
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(fs_tree::mtime_of(sb.path("f.txt")), s.moment);
    }
  }
}

// Archives this system writes: level 0 and 1 (with the Unix stamp beside the
// MS-DOS one) and the generic format (the MS-DOS stamp alone).
TEST(Stamps, FilesComeBackWithTheirTime) {
  for (const Stamp &s : stamps) {
    if (!have_zone(s.tz)) continue;
    for (const char *command : {"a0q", "a1q", "agq"}) {
      SCOPED_TRACE(std::string(s.tz) + " month " + std::to_string(s.month) + " " + command);
      e2e::Sandbox sb;
      sb.write("f.txt", "data\n");
      fs_tree::set_mtime(sb.path("f.txt"), s.moment);
      ASSERT_EQ(sb.run({command, "arc.lzh", "f.txt"}, in_zone(s.tz)).status, 0);
      e2e::Result r = sb.run({"xqw=out", "arc.lzh"}, in_zone(s.tz));
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(fs_tree::mtime_of(sb.path("out/f.txt")), s.moment);
    }
  }
}

}  // namespace
