// The delete command: selected members leave, the others keep their bytes and
// their order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/archive_walk.h"
#include "support/builder.h"
#include "support/e2e.h"
#include "support/fs_tree.h"

namespace {

using Names = std::vector<std::string>;

// An archive of level-1 stored members with the given names (data: the name and a line end).
builder::Bytes archive_of(const Names &names, const builder::Bytes &prefix = {}) {
  // The data is stored unpacked, so one string serves as both the packed bytes and the input of
  // the CRC. For "a.txt" that is the six bytes "a.txt\n". Since name and data differ per member, a
  // mix-up between members shows in a byte comparison.
  std::vector<builder::MemberSpec> specs;
  for (const std::string &n : names) {
    builder::MemberSpec m;
    m.name = n;
    m.packed = builder::to_bytes(n + "\n");
    m.crc = builder::crc16(n + "\n");
    specs.push_back(m);
  }
  // The second argument asks for the closing zero byte after the last member. An empty prefix
  // gives a plain archive, and a non-empty one goes in front of the first member.
  return builder::build_archive(specs, true, prefix);
}

// One row of the table below. The names left are in archive order, because they are compared as a
// list. When they equal the full list, the row counts as one where nothing matched.
struct Selection {
  Names patterns;
  Names left;
  std::string out_n;  // what option n prints
};

TEST(Delete, SelectedMembersLeaveTheOthersKeepTheirBytes) {
  const Names all = {"a.txt", "b.c", "dir/a.txt", "dir/sub/b.txt", "z.txt"};
  // The rows also pin down how patterns match: "*.txt" reaches dir/sub/b.txt, so the star crosses
  // slashes, while plain "dir" does not select the members below it.
  const Selection cases[] = {
      {{"b.c"}, {"a.txt", "dir/a.txt", "dir/sub/b.txt", "z.txt"}, "DELETE b.c\n"},
      {{"*.txt"}, {"b.c"}, "DELETE a.txt\nDELETE dir/a.txt\nDELETE dir/sub/b.txt\nDELETE z.txt\n"},
      {{"dir/*", "z.txt"}, {"a.txt", "b.c"}, "DELETE dir/a.txt\nDELETE dir/sub/b.txt\nDELETE z.txt\n"},
      {{"dir"}, all, ""},
      {{"nothing"}, all, ""},
  };
  for (const Selection &c : cases) {
    e2e::Sandbox sb;
    const std::string before = builder::to_string(archive_of(all));
    sb.write("arc.lzh", before);
    archive_walk::Archive old = archive_walk::parse(before);

    std::vector<std::string> args = {"dn", "arc.lzh"};
    args.insert(args.end(), c.patterns.begin(), c.patterns.end());
    // A pattern that selects nothing is reported and fails the run.
    const bool selects = c.left != all;
    // Only the first pattern is named here, so a row that selects nothing must have exactly one
    // pattern.
    const std::string unmatched = selects ? "" : "Kesto: Warning: No member matched " + c.patterns[0] + "\n";
    e2e::Result n = sb.run(args);
    EXPECT_EQ(n.status, selects ? 0 : 2) << n.err;
    EXPECT_EQ(n.err, unmatched);
    EXPECT_EQ(n.out, c.out_n) << c.patterns[0];
    // The dry run comes first, on the untouched archive. The listing would show an arc.bak if
    // option n had started to rewrite.
    EXPECT_EQ(sb.list(), Names{"arc.lzh"}) << "option n changes nothing";

    args[0] = "d";
    e2e::Result r = sb.run(args);
    EXPECT_EQ(r.status, selects ? 0 : 2) << r.err;
    EXPECT_EQ(r.out, "") << "deletion is silent";
    EXPECT_EQ(r.err, unmatched);
    const std::string after = sb.read("arc.lzh");
    archive_walk::Archive now = archive_walk::parse(after);
    EXPECT_EQ(archive_walk::names(now), c.left) << c.patterns[0];
    // Each survivor is looked up by name in the old archive, so the names in the table must be
    // unique. Header and data are compared together, which rules out a rebuilt header.
    for (const archive_walk::Member &m : now.members)
      EXPECT_TRUE(archive_walk::same_bytes(archive_walk::bytes_of(after, m),
                                           archive_walk::bytes_of(before, *archive_walk::find(old, m.name))))
          << m.name;
    // Exactly one byte may follow the last member, the closing zero. A larger file would mean that
    // leftovers of the deleted members stayed behind.
    EXPECT_EQ(now.end + 1, after.size());
    EXPECT_TRUE(archive_walk::same_bytes(sb.read("arc.bak"), before))
        << "a backup is left also when nothing was selected";
  }
}

TEST(Delete, VerboseNamesEachMemberAndDeletingAllLeavesTheEndByte) {
  e2e::Sandbox sb;
  sb.write("arc.lzh", archive_of({"a.txt", "b.txt"}));
  e2e::Result r = sb.run({"dv", "arc.lzh", "*"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Delete a.txt\nDelete b.txt\n");
  // Deleting every member does not remove the archive: a file with the single zero byte stays.
  EXPECT_EQ(sb.read("arc.lzh"), std::string(1, '\0'));
}

TEST(Delete, SelfExtractingArchiveBecomesPlain) {
  e2e::Sandbox sb;
  // The 3000-byte prefix stands in front of the first member, so the members do not start at
  // offset 0.
  const builder::Bytes exe = archive_of({"a.txt", "b.txt"}, builder::sfx_prefix(3000));
  sb.write("prog.exe", exe);
  e2e::Result r = sb.run({"d", "prog.exe", "a.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "New archive file is \"prog.lzh\"\n");
  EXPECT_EQ(sb.list(), (Names{"prog.bak", "prog.lzh"}));
  EXPECT_TRUE(archive_walk::same_bytes(sb.read("prog.bak"), builder::to_string(exe)));
  // The expected archive is built without a prefix, so equality shows that the result holds b.txt
  // alone and starts directly with its header.
  EXPECT_TRUE(archive_walk::same_bytes(sb.read("prog.lzh"), builder::to_string(archive_of({"b.txt"}))));

  sb.write("quiet.exe", exe);
  // Option q drops the message about the new archive name, but the plain archive is still written.
  r = sb.run({"dq", "quiet.exe", "a.txt"});
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(archive_walk::same_bytes(sb.read("quiet.lzh"), builder::to_string(archive_of({"b.txt"}))));
}

TEST(Delete, RefusalsChangeNothing) {
  e2e::Sandbox sb;
  e2e::Result r = sb.run({"d", "arc.lzh", "a.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Kesto: Fatal error: arc.lzh: No such file or directory\n");
  r = sb.run({"d", "-", "a.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Kesto: Fatal error: -\n");
  // Neither refusal may create an archive or a backup, so the sandbox is as empty as at the start.
  EXPECT_EQ(sb.list(), Names{});

  const builder::Bytes archive = archive_of({"a.txt"});
  sb.write("arc.lzh", archive);
  r = sb.run({"d", "arc.lzh"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Kesto: Warning: No files given in argument, do nothing. \n");
  // Giving no pattern stops before the backup step, unlike a pattern that matches nothing, which
  // does leave an arc.bak.
  EXPECT_EQ(sb.list(), Names{"arc.lzh"});
  EXPECT_TRUE(archive_walk::same_bytes(sb.read("arc.lzh"), builder::to_string(archive)));
}

TEST(Delete, DamagedMemberHeaderLeavesTheArchiveUnchanged) {
  e2e::Sandbox sb;
  builder::MemberSpec good, bad;
  good.name = "a.txt";
  good.packed = builder::to_bytes("a\n");
  bad = good;
  bad.name = "b.txt";
  bad.bad_checksum = true;  // only warned about: the member is still copied
  builder::MemberSpec broken;
  broken.level = 0;
  broken.name = "c.txt";
  broken.header_size = 20 + 5 + 1;  // no known header shape
  // The header is built once just to compute its checksum. The sum skips the first two bytes and
  // covers the 26 that the header size claims (20 + 5 + 1). With a matching checksum the member
  // gets past that test and is refused for its shape, which is why one checksum warning is
  // expected below, the one for b.txt.
  const builder::Bytes h = builder::build_header(broken);
  broken.checksum = builder::sum8(h.data() + 2, 26);
  const builder::Bytes archive = builder::build_archive({good, bad, broken});
  sb.write("arc.lzh", archive);

  e2e::Result r = sb.run({"d", "arc.lzh", "a.txt"});
  EXPECT_EQ(r.status, 1);
  // The messages follow archive order: b.txt is only warned about, then c.txt stops the run.
  // Although a.txt could have been deleted, no backup and no partly rewritten archive may remain.
  EXPECT_EQ(r.err,
            "Kesto: Warning: Checksum error (Obrik file?) \n"
            "Kesto: Warning: Unknown header (Obrik file ?) \n"
            "Kesto: Fatal error: arc.lzh: damaged member header, archive left unchanged\n");
  EXPECT_EQ(sb.list(), Names{"arc.lzh"});
  EXPECT_TRUE(archive_walk::same_bytes(sb.read("arc.lzh"), builder::to_string(archive)));

  // Without the damaged member the checksum warning alone does not stop the run.
  sb.write("ok.lzh", builder::build_archive({good, bad}));
  r = sb.run({"d", "ok.lzh", "a.txt"});
  // The deletion succeeds, yet the warning alone raises the status to 2.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Kesto: Warning: Checksum error (Obrik file?) \n");
  EXPECT_EQ(archive_walk::names(archive_walk::parse(sb.read("ok.lzh"))), Names{"b.txt"});
}

}  // namespace
