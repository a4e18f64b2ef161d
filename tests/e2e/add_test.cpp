// The commands a, u, m and c: the sorted merge with the old archive, the
// members they write, the update rule, the move, the action lines of option n,
// the archive names, and the files they refuse.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "support/archive_walk.h"
#include "support/builder.h"
#include "support/e2e.h"
#include "support/fs_tree.h"
#include "support/private_tmp.h"
#include "support/shim.h"

namespace {

using Names = std::vector<std::string>;

constexpr time_t T0 = 1600000000;  // 2020-09-13 12:26:40 UTC

archive_walk::Archive parse_file(const e2e::Sandbox &sb, const std::string &rel) {
  return archive_walk::parse(sb.read(rel));
}

Names member_names(const e2e::Sandbox &sb, const std::string &rel = "arc.lzh") {
  return archive_walk::names(parse_file(sb, rel));
}

// Writes a file with a fixed time stamp.
void put(e2e::Sandbox &sb, const std::string &rel, const std::string &bytes, time_t t = T0, int mode = 0644) {
  // The time stamp is set after the write, because writing the file would move it to the present
  // again. Calling put a second time on a path therefore replaces both the content and the stamp,
  // which the update tests rely on.
  sb.write(rel, bytes, mode);
  fs_tree::set_mtime(sb.path(rel), t);
}

// Compressible text of about n bytes.
std::string text(size_t n, const std::string &seed = "line") {
  std::string s;
  // Whole lines are appended until there are at least n bytes, then the result is cut to exactly
  // n, possibly in the middle of a line. The number runs from 0 to 36 and starts over, so longer
  // texts repeat themselves and pack well. With n of 0 the loop does not run and the text is
  // empty.
  for (size_t i = 0; s.size() < n; i++) s += seed + " " + std::to_string(i % 37) + " of the sample text\n";
  return s.substr(0, n);
}

// Bytes that hardly compress, the same on each run for the same n and seed. A test can therefore
// call it again with the same arguments to get the expected data instead of keeping a copy.
std::string noise(size_t n, uint32_t seed = 12345) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    // The 32-bit seed wraps around on overflow. The shift leaves nine bits and the cast keeps bits
    // 23 to 30 of the seed, because the low bits of such a generator repeat after a short period
    // and would make the data compressible.
    s[i] = static_cast<char>(seed >> 23);
  }
  return s;
}

// The member's data, as the print command gives it.
std::string printed(const e2e::Sandbox &sb, const std::string &member, const std::string &archive = "arc.lzh") {
  // Runs with q so that the output is the data alone. A failed run is recorded as a test failure,
  // but the output is still returned, so the caller's comparison fails as well. Warnings on
  // standard error do not fail it as long as the status is 0.
  e2e::Result r = sb.run({"pq", archive, member});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Stricter than a look at the status: a run that succeeds but prints a warning fails here too.
// Tests that expect a message compare status and text themselves.
void expect_ok(const e2e::Result &r) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST(AddRoundTrip, TreeExtractsIdentically) {
  e2e::Sandbox sb;
  put(sb, "tree/.hidden", "hidden\n", T0 + 10);
  put(sb, "tree/a file.txt", text(3000), T0 + 20);
  put(sb, "tree/empty", "", T0 + 30);
  put(sb, "tree/sub/n.txt", text(500, "n"), T0 + 40, 0600);
  put(sb, "tree/sub/deep/x.bin", noise(700), T0 + 50, 0755);
  // The target is relative to the directory of the link, so it names tree/sub. The walk follows
  // the link, so the files below sub are expected twice in the archive, once under tree/link/ and
  // once under tree/sub/.
  ASSERT_EQ(symlink("sub", sb.path("tree/link").c_str()), 0);

  e2e::Result r = sb.run({"a", "arc.lzh", "tree"});
  expect_ok(r);
  Names expected = {"tree/",      "tree/.hidden",    "tree/a file.txt",      "tree/empty",
                    "tree/link/", "tree/link/deep/", "tree/link/deep/x.bin", "tree/link/n.txt",
                    "tree/sub/",  "tree/sub/deep/",  "tree/sub/deep/x.bin",  "tree/sub/n.txt"};
  archive_walk::Archive a = parse_file(sb, "arc.lzh");
  EXPECT_EQ(archive_walk::names(a), expected);
  EXPECT_TRUE(a.end_byte);
  EXPECT_EQ(a.end + 1, sb.read("arc.lzh").size()) << "one end byte closes the archive";
  // A progress line for every member that was coded (files with data).
  EXPECT_EQ(r.out,
            "tree/.hidden\t- Frozen\ntree/a file.txt\t- Frozen\ntree/link/deep/x.bin\t- Frozen\n"
            "tree/link/n.txt\t- Frozen\ntree/sub/deep/x.bin\t- Frozen\ntree/sub/n.txt\t- Frozen\n"
            "New archive file is \"arc.lzh\"\n");
  EXPECT_EQ(archive_walk::find(a, "tree/empty")->original, 0u);
  EXPECT_EQ(archive_walk::find(a, "tree/empty")->packed, 0u);
  EXPECT_EQ(archive_walk::find(a, "tree/sub/")->method, "-lhd-");

  EXPECT_EQ(sb.run({"l", "arc.lzh"}).status, 0);
  EXPECT_EQ(sb.run({"v", "arc.lzh"}).status, 0);
  sb.mkdir("out");
  // Extraction runs inside out, so the members land in out/tree beside the untouched source, and
  // the two trees can be compared. The archive is then reached as ../arc.lzh.
  e2e::Options in_out;
  in_out.cwd = "out";
  e2e::Result x = sb.run({"xq", "../arc.lzh"}, in_out);
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(fs_tree::without_directory_times(fs_tree::snapshot(sb.path("out/tree"))),
            fs_tree::without_directory_times(fs_tree::snapshot(sb.path("tree"))));
}

// Directories deeper than the walk keeps open are opened by their path: a
// tree deeper than that comes out whole.
TEST(AddRoundTrip, DeepTreeHasEveryLevel) {
  e2e::Sandbox sb;
  std::string dir = "d";
  Names expected;
  for (int level = 0; level < 40; level++) {
    expected.push_back(dir + "/");
    put(sb, dir + "/f", "f\n");
    expected.push_back(dir + "/f");
    dir += "/d";
  }
  // The names are gathered level by level, but the archive is in byte order. Since d sorts before
  // f, d/d/ and everything below it come before d/f: the files end up behind the directories, the
  // deepest one first.
  std::sort(expected.begin(), expected.end());
  expect_ok(sb.run({"aq", "arc.lzh", "d"}));
  EXPECT_EQ(member_names(sb), expected);
}

TEST(AddMerge, ReplacesInSortedPositionAndCopiesTheRest) {
  e2e::Sandbox sb;
  put(sb, "a.txt", text(900, "a"));
  put(sb, "m.txt", text(900, "m"));
  put(sb, "z.txt", text(900, "z"));
  // The names are given out of order on purpose: the members must come out sorted whatever the
  // order of the arguments.
  expect_ok(sb.run({"aq", "arc.lzh", "z.txt", "a.txt", "m.txt"}));
  const std::string before = sb.read("arc.lzh");
  archive_walk::Archive old = archive_walk::parse(before);
  ASSERT_EQ(archive_walk::names(old), (Names{"a.txt", "m.txt", "z.txt"}));

  put(sb, "m.txt", text(1200, "changed"), T0 + 100);
  put(sb, "b.txt", text(400, "b"));
  expect_ok(sb.run({"aq", "arc.lzh", "m.txt", "b.txt"}));
  const std::string after = sb.read("arc.lzh");
  archive_walk::Archive now = archive_walk::parse(after);
  ASSERT_EQ(archive_walk::names(now), (Names{"a.txt", "b.txt", "m.txt", "z.txt"}));
  // Members that are not named must be copied as they stand, not coded again, so they are compared
  // byte for byte with the old archive. The indexes 0 and 2 are a.txt and z.txt, as the check of
  // the old names above has made sure.
  EXPECT_TRUE(archive_walk::same_bytes(archive_walk::bytes_of(after, *archive_walk::find(now, "a.txt")),
                                       archive_walk::bytes_of(before, old.members[0])));
  EXPECT_TRUE(archive_walk::same_bytes(archive_walk::bytes_of(after, *archive_walk::find(now, "z.txt")),
                                       archive_walk::bytes_of(before, old.members[2])));
  EXPECT_TRUE(archive_walk::same_bytes(printed(sb, "m.txt"), text(1200, "changed")));
  EXPECT_TRUE(archive_walk::same_bytes(sb.read("arc.bak"), before)) << "the previous archive stays as the backup";

  // A second rewrite replaces the backup.
  expect_ok(sb.run({"aq", "arc.lzh", "b.txt"}));
  // There is one generation of backup: arc.bak now holds the archive as it was before this second
  // rewrite, and the first state is gone.
  EXPECT_TRUE(archive_walk::same_bytes(sb.read("arc.bak"), after));
}

TEST(AddMerge, DirectoryBesideAFileThatExtendsItsName) {
  e2e::Sandbox sb;
  put(sb, "dir/x", "inside\n");
  put(sb, "dir.txt", "first\n");
  // The directory is sorted as dir/ and not as dir. The full stop (0x2E) comes before the slash
  // (0x2F), so dir.txt belongs in front of dir/, while a comparison of the bare argument dir would
  // put it behind.
  expect_ok(sb.run({"aq", "arc.lzh", "dir", "dir.txt"}));
  EXPECT_EQ(member_names(sb), (Names{"dir.txt", "dir/", "dir/x"}));

  put(sb, "dir.txt", "second\n", T0 + 5);
  // Each of the two is now replaced alone. If the merge compared an argument in another form than
  // the stored name, it would pass the old member by and leave two of that name in the archive.
  expect_ok(sb.run({"aq", "arc.lzh", "dir.txt"}));
  EXPECT_EQ(member_names(sb), (Names{"dir.txt", "dir/", "dir/x"}));
  expect_ok(sb.run({"aq", "arc.lzh", "dir"}));
  EXPECT_EQ(member_names(sb), (Names{"dir.txt", "dir/", "dir/x"}));
  EXPECT_TRUE(archive_walk::same_bytes(printed(sb, "dir.txt"), "second\n"));

  // The same inside a directory that is walked: sub.txt before sub/.
  put(sb, "top/sub/y", "y\n");
  put(sb, "top/sub.txt", "s\n");
  expect_ok(sb.run({"aq", "top.lzh", "top"}));
  EXPECT_EQ(member_names(sb, "top.lzh"), (Names{"top/", "top/sub.txt", "top/sub/", "top/sub/y"}));
  // The second run merges the walked directory with members of the very same names, so each must
  // meet its old counterpart and replace it.
  expect_ok(sb.run({"aq", "top.lzh", "top"}));
  EXPECT_EQ(member_names(sb, "top.lzh"), (Names{"top/", "top/sub.txt", "top/sub/", "top/sub/y"}));
}

TEST(AddMerge, OldArchiveOutOfOrderGetsNoSecondMemberOfAName) {
  e2e::Sandbox sb;
  builder::MemberSpec d, x, t;
  d.name = "dir/";
  d.method = "-lhd-";
  d.unix_mode = 040755;
  x.name = "dir/x";
  x.packed = builder::to_bytes("old x\n");
  x.crc = builder::crc16(std::string("old x\n"));
  t.name = "dir.txt";
  t.packed = builder::to_bytes("old\n");
  t.crc = builder::crc16(std::string("old\n"));
  sb.write("arc.lzh", builder::build_archive({d, x, t}));
  put(sb, "dir.txt", "new\n");

  expect_ok(sb.run({"aq", "arc.lzh", "dir.txt"}));
  EXPECT_EQ(member_names(sb), (Names{"dir.txt", "dir/", "dir/x"}));
  EXPECT_TRUE(archive_walk::same_bytes(printed(sb, "dir.txt"), "new\n"));
}

TEST(AddMembers, StoredWhenNotSmallerAndEmptyFilesAreHeadersAlone) {
  e2e::Sandbox sb;
  put(sb, "noise.bin", noise(5000));
  put(sb, "empty", "");
  put(sb, "text.txt", text(20000));
  expect_ok(sb.run({"aq", "arc.lzh", "noise.bin", "empty", "text.txt"}));
  const std::string bytes = sb.read("arc.lzh");
  archive_walk::Archive a = archive_walk::parse(bytes);
  ASSERT_EQ(archive_walk::names(a), (Names{"empty", "noise.bin", "text.txt"}));
  const archive_walk::Member &empty = a.members[0];
  const archive_walk::Member &stored = a.members[1];
  const archive_walk::Member &packed = a.members[2];
  // An empty file gets the usual packing method although nothing is coded, and the CRC of no bytes
  // is 0. An expectation of -lh0- for it would be wrong.
  EXPECT_EQ(empty.method, "-lh5-");
  EXPECT_EQ(empty.original, 0u);
  EXPECT_EQ(empty.packed, 0u);
  EXPECT_EQ(empty.crc, 0u);
  EXPECT_EQ(stored.method, "-lh0-");
  EXPECT_EQ(stored.packed, 5000u);
  EXPECT_EQ(stored.original, 5000u);
  EXPECT_EQ(stored.crc, builder::crc16(noise(5000)));
  // The raw bytes behind the header are checked as well as the printed ones, because a stored
  // member must hold the file's data unchanged in the archive itself.
  EXPECT_TRUE(archive_walk::same_bytes(bytes.substr(stored.offset + stored.header_length, 5000), noise(5000)));
  EXPECT_EQ(packed.method, "-lh5-");
  EXPECT_LT(packed.packed, 20000u);
  // No trace of the discarded encoding: the members lie back to back.
  EXPECT_EQ(packed.offset, stored.offset + stored.length);
  EXPECT_EQ(a.end + 1, bytes.size());
  EXPECT_TRUE(archive_walk::same_bytes(printed(sb, "noise.bin"), noise(5000)));
  EXPECT_TRUE(archive_walk::same_bytes(printed(sb, "text.txt"), text(20000)));
}

TEST(AddMembers, TextModeMemberIsStoredWhenPackingStopsShort) {
  e2e::Sandbox sb;
  // Lines of noise: the packed data outgrows the file before the end, while
  // the data read (a CR added per line) is longer than the file.
  std::string lines;
  // With 60000 bytes and a line end after each 100, count becomes 600. The file is then 60600
  // bytes long, and the converted data, with a CR for each line, 61200 bytes.
  const std::string n = noise(60000, 99);
  size_t count = 0;
  for (size_t i = 0; i < n.size(); i++) {
    // A line end or end-of-file mark inside the noise would be converted or cut the text short,
    // and the expected size of file length plus count would no longer hold.
    lines += (n[i] == '\n' || n[i] == '\r' || n[i] == '\x1a') ? 'x' : n[i];  // bytes text mode keeps
    if (i % 100 == 99) {
      lines += '\n';
      count++;
    }
  }
  put(sb, "lines.txt", lines);
  expect_ok(sb.run({"atq", "arc.lzh", "lines.txt"}));
  archive_walk::Archive a = parse_file(sb, "arc.lzh");
  ASSERT_EQ(a.members.size(), 1u);
  const archive_walk::Member &m = a.members[0];
  EXPECT_EQ(m.method, "-lh0-");
  EXPECT_EQ(m.original, lines.size() + count) << "the converted data is stored whole";
  EXPECT_EQ(m.packed, m.original);
  EXPECT_EQ(a.end + 1, sb.read("arc.lzh").size());
  // Printing with t turns the line ends back, so the output is compared with the file as it was
  // written, without the added CRs.
  e2e::Result p = sb.run({"ptq", "arc.lzh", "lines.txt"});
  EXPECT_TRUE(archive_walk::same_bytes(p.out, lines));
}

TEST(AddMembers, GenericFormatLeavesDirectoryMembersOut) {
  e2e::Sandbox sb;
  put(sb, "dir/a.txt", "a\n");
  put(sb, "dir/sub/b.txt", "b\n");
  expect_ok(sb.run({"agq", "arc.lzh", "dir"}));
  archive_walk::Archive a = parse_file(sb, "arc.lzh");
  // Of the tree dir/, dir/a.txt, dir/sub/ and dir/sub/b.txt just the two files are left. The paths
  // of the files still name the directories.
  ASSERT_EQ(a.members.size(), 2u);
  for (const archive_walk::Member &m : a.members) EXPECT_NE(m.method, "-lhd-") << m.name;
}

TEST(AddUpdate, EqualStampKeepsTheMemberNewerReplacesIt) {
  e2e::Sandbox sb;
  put(sb, "a.txt", "version 1\n");
  put(sb, "b.txt", "bee\n");
  expect_ok(sb.run({"aq", "arc.lzh", "a.txt", "b.txt"}));
  const std::string before = sb.read("arc.lzh");

  // The content differs but the stamp does not, and the stamp decides: u must neither announce an
  // action nor change a byte of the archive.
  put(sb, "a.txt", "version 2\n", T0);  // same stamp: the member is kept
  e2e::Result n = sb.run({"un", "arc.lzh", "a.txt"});
  expect_ok(n);
  EXPECT_EQ(n.out, "");
  expect_ok(sb.run({"uq", "arc.lzh", "a.txt"}));
  EXPECT_TRUE(archive_walk::same_bytes(sb.read("arc.lzh"), before));

  // One second is enough to count as newer. The content written above is now taken in, which shows
  // that it was the stamp that held it back.
  fs_tree::set_mtime(sb.path("a.txt"), T0 + 1);
  n = sb.run({"un", "arc.lzh", "a.txt"});
  expect_ok(n);
  EXPECT_EQ(n.out, "ADD a.txt\n");
  expect_ok(sb.run({"uq", "arc.lzh", "a.txt"}));
  EXPECT_TRUE(archive_walk::same_bytes(printed(sb, "a.txt"), "version 2\n"));
  EXPECT_EQ(member_names(sb), (Names{"a.txt", "b.txt"}));
}

TEST(AddUpdate, WithoutNamesUpdatesOnlyNewerFiles) {
  e2e::Sandbox sb;
  put(sb, "d/old.txt", "old\n");
  put(sb, "keep.txt", "keep\n");
  put(sb, "new.txt", "one\n");
  expect_ok(sb.run({"aq", "arc.lzh", "d", "keep.txt", "new.txt"}));
  const std::string before = sb.read("arc.lzh");
  archive_walk::Archive old = archive_walk::parse(before);

  put(sb, "new.txt", "two\n", T0 + 60);
  // Without names, the members of the archive are the candidates, and d/ is walked as a directory
  // argument would be. A file that is new below it is therefore added although its stamp is no
  // later than the others, because there is no member to compare it with.
  put(sb, "d/added.txt", "added later\n");
  expect_ok(sb.run({"uq", "arc.lzh"}));
  const std::string after = sb.read("arc.lzh");
  archive_walk::Archive now = archive_walk::parse(after);
  EXPECT_EQ(archive_walk::names(now), (Names{"d/", "d/added.txt", "d/old.txt", "keep.txt", "new.txt"}));
  EXPECT_EQ(archive_walk::bytes_of(after, *archive_walk::find(now, "keep.txt")),
            archive_walk::bytes_of(before, *archive_walk::find(old, "keep.txt")));
  EXPECT_EQ(archive_walk::bytes_of(after, *archive_walk::find(now, "d/old.txt")),
            archive_walk::bytes_of(before, *archive_walk::find(old, "d/old.txt")));
  EXPECT_TRUE(archive_walk::same_bytes(printed(sb, "new.txt"), "two\n"));
}

TEST(AddUpdate, WithoutNamesOnAnArchiveWhoseFilesAreGone) {
  e2e::Sandbox sb;
  put(sb, "a.txt", "a\n");
  put(sb, "d/b.txt", "b\n");
  expect_ok(sb.run({"aq", "arc.lzh", "a.txt", "d"}));
  const std::string before = sb.read("arc.lzh");
  // The directory is removed as well, after its file since rmdir needs it empty. If it stayed, d/
  // would still be found and there would be a candidate left.
  unlink(sb.path("a.txt").c_str());
  unlink(sb.path("d/b.txt").c_str());
  rmdir(sb.path("d").c_str());
  // The listing further down is to show that the update made no backup, so one from the first run
  // must not be there. The result is ignored, as there may be none.
  unlink(sb.path("arc.bak").c_str());

  e2e::Result r = sb.run({"u", "arc.lzh"});
  expect_ok(r);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(archive_walk::same_bytes(sb.read("arc.lzh"), before));
  EXPECT_EQ(sb.list(), (Names{"arc.lzh"}));
  // The check for leftovers needs a temporary directory of its own and is skipped where the system
  // offers none. The run can be repeated on the same archive because the first one left it
  // unchanged.
  if (private_tmp::available()) {
    private_tmp::Outcome o = private_tmp::run(sb, {"u", "arc.lzh"}, {});
    expect_ok(o.result);
    EXPECT_EQ(o.left, Names{}) << "the temporary file is removed";
    EXPECT_TRUE(archive_walk::same_bytes(sb.read("arc.lzh"), before));
  }
}

TEST(AddUpdate, NoNamesAndNoArchiveIsFatal) {
  e2e::Sandbox sb;
  // Without names the list of files comes from the archive, so there is nothing to start from when
  // it is missing. The run must fail and not create an empty archive.
  e2e::Result r = sb.run({"u", "arc.lzh"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Kesto: Fatal error: arc.lzh: No such file or directory\n");
  EXPECT_EQ(sb.list(), Names{});
}

TEST(AddUpdate, MemberNamesOutsideTheDirectoryAreNotCandidates) {
  e2e::Sandbox sb;
  put(sb, "outside.txt", "precious\n");
  sb.mkdir("work");
  // The first two names lead to the same file, one relative to work and one absolute. Since the
  // run also uses d, taking them as candidates would not merely pack that file but remove it.
  builder::MemberSpec up, abs, in;
  up.name = "../outside.txt";
  up.packed = builder::to_bytes("old\n");
  abs.name = sb.path("outside.txt");
  abs.packed = builder::to_bytes("old\n");
  in.name = "in.txt";
  in.packed = builder::to_bytes("old\n");
  // The stamp lies 100 seconds before that of work/in.txt, so this member is updated. The run must
  // carry on with it after refusing the other two, and ends with status 2 for the warnings.
  in.unix_stamp = static_cast<uint32_t>(T0 - 100);
  sb.write("work/arc.lzh", builder::build_archive({up, abs, in}));
  put(sb, "work/in.txt", "new\n");

  e2e::Options o;
  o.cwd = "work";
  e2e::Result r = sb.run({"udq", "arc.lzh"}, o);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "Kesto: Warning: Not updated (name outside the current directory) ../outside.txt\n"
            "Kesto: Warning: Not updated (name outside the current directory) " +
                sb.path("outside.txt") + "\n");
  EXPECT_TRUE(archive_walk::same_bytes(sb.read("outside.txt"), "precious\n"));
  EXPECT_FALSE(sb.exists("work/in.txt")) << "the updated file was moved";
}

TEST(AddMove, RemovesFilesThenDirectoriesAfterTheArchiveIsInPlace) {
  e2e::Sandbox sb;
  put(sb, "dir/a", "a\n");
  put(sb, "dir/sub/b", "b\n");
  put(sb, "f.txt", "f\n");
  fs_tree::set_mtime(sb.path("dir/sub"), T0);
  // Taken before the archive exists, so it lists the sources alone. The snapshot after extraction
  // has arc.lzh in it, which is why that entry is left out before the two are compared.
  auto tree = fs_tree::snapshot(sb.root());

  e2e::Result r = sb.run({"mvq", "arc.lzh", "f.txt", "dir"});
  expect_ok(r);
  // The order follows the sorted members, not the arguments: f.txt was given first and goes last.
  // A directory comes after everything inside it, dir/sub before dir, because it can be removed
  // only once it is empty.
  EXPECT_EQ(r.out, "Removed dir/a.\nRemoved dir/sub/b.\nRemoved dir/sub.\nRemoved dir.\nRemoved f.txt.\n");
  EXPECT_EQ(sb.list(), (Names{"arc.lzh"}));
  EXPECT_EQ(member_names(sb), (Names{"dir/", "dir/a", "dir/sub/", "dir/sub/b", "f.txt"}));

  expect_ok(sb.run({"xq", "arc.lzh"}));
  std::vector<fs_tree::Entry> back;
  for (const fs_tree::Entry &e : fs_tree::snapshot(sb.root()))
    if (e.path != "arc.lzh") back.push_back(e);
  EXPECT_EQ(fs_tree::without_directory_times(back), fs_tree::without_directory_times(tree));

  // Without v the removal is silent.
  put(sb, "g.txt", "g\n");
  r = sb.run({"mq", "arc.lzh", "g.txt"});
  expect_ok(r);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(sb.exists("g.txt"));
}

// The file is no newer than its member, so the archive stays as it is, but the member already
// stands for the file. With d the file is removed all the same.
TEST(AddMove, OptionDRemovesFilesKeptByUpdate) {
  e2e::Sandbox sb;
  put(sb, "a.txt", "a\n");
  expect_ok(sb.run({"aq", "arc.lzh", "a.txt"}));
  const std::string before = sb.read("arc.lzh");
  expect_ok(sb.run({"udq", "arc.lzh", "a.txt"}));
  EXPECT_FALSE(sb.exists("a.txt"));
  EXPECT_TRUE(archive_walk::same_bytes(sb.read("arc.lzh"), before));
}

TEST(AddNew, CommandCDiscardsTheOldMembers) {
  e2e::Sandbox sb;
  put(sb, "a.txt", "a\n");
  put(sb, "b.txt", "b\n");
  put(sb, "x.txt", "x\n");
  expect_ok(sb.run({"aq", "arc.lzh", "a.txt", "b.txt"}));
  const std::string before = sb.read("arc.lzh");
  e2e::Result r = sb.run({"c", "arc.lzh", "x.txt"});
  expect_ok(r);
  // The line about a new archive file is absent because arc.lzh was there before, even though c
  // keeps none of its members.
  EXPECT_EQ(r.out, "x.txt\t- Frozen\n");
  EXPECT_EQ(member_names(sb), (Names{"x.txt"}));
  EXPECT_TRUE(archive_walk::same_bytes(sb.read("arc.bak"), before));
}

TEST(AddNoexec, PrintsTheActionsAndChangesNothing) {
  e2e::Sandbox sb;
  put(sb, "a.txt", "a\n");
  expect_ok(sb.run({"aq", "arc.lzh", "a.txt"}));
  unlink(sb.path("arc.bak").c_str());
  put(sb, "b.txt", "b\n");
  put(sb, "dir/f1", "1\n");
  put(sb, "dir/sub/f2", "2\n");
  auto tree = fs_tree::snapshot(sb.root(), false);

  e2e::Result r = sb.run({"an", "arc.lzh", "dir", "b.txt", "a.txt"});
  expect_ok(r);
  // The lines follow the sorted names. The first one belongs to a.txt, the one file that already
  // has a member, and carries no name. Directories appear without the slash that their member
  // names have.
  EXPECT_EQ(r.out, "REPLACE\nADD b.txt\nADD dir\nADD dir/f1\nADD dir/sub\nADD dir/sub/f2\n");
  EXPECT_EQ(fs_tree::snapshot(sb.root(), false), tree);

  r = sb.run({"mn", "arc.lzh", "dir", "b.txt", "a.txt"});
  expect_ok(r);
  // The removals are listed after the additions, and each directory after what it contains. The
  // lines for files end in a full stop and those for directories do not, so the text must be
  // compared as it stands.
  EXPECT_EQ(r.out,
            "REPLACE\nADD b.txt\nADD dir\nADD dir/f1\nADD dir/sub\nADD dir/sub/f2\n"
            "REMOVE FILE a.txt.\nREMOVE FILE b.txt.\nREMOVE FILE dir/f1.\nREMOVE FILE dir/sub/f2.\n"
            "REMOVE DIRECTORY dir/sub\nREMOVE DIRECTORY dir\n");
  EXPECT_EQ(fs_tree::snapshot(sb.root(), false), tree);

  // A new archive: the completed name is reported, nothing is created.
  r = sb.run({"an", "fresh", "b.txt"});
  expect_ok(r);
  EXPECT_EQ(r.out, "ADD b.txt\nNew archive file is \"fresh.lzh\"\n");
  EXPECT_EQ(fs_tree::snapshot(sb.root(), false), tree);
}

TEST(AddNames, SelfExtractingArchiveIsRewrittenAsPlainArchive) {
  e2e::Sandbox sb;
  builder::MemberSpec m;
  m.name = "old.txt";
  m.packed = builder::to_bytes("old\n");
  m.crc = builder::crc16(std::string("old\n"));
  // The prefix keeps the first header within the 4096 bytes that skip_msdos_sfx1_code searches.
  // With one longer than that, the header would not be found and the file would not count as an
  // archive.
  const builder::Bytes exe = builder::build_archive({m}, true, builder::sfx_prefix(3000));
  sb.write("name.exe", exe);
  put(sb, "f.txt", "f\n");

  e2e::Result r = sb.run({"a", "name.exe", "f.txt"});
  expect_ok(r);
  EXPECT_EQ(r.out, "f.txt\t- Frozen\nNew archive file is \"name.lzh\"\n");
  // The program file does not stay under its own name: it becomes the backup name.bak, while the
  // result is a new file name.lzh.
  EXPECT_EQ(sb.list(), (Names{"f.txt", "name.bak", "name.lzh"}));
  EXPECT_TRUE(archive_walk::same_bytes(sb.read("name.bak"), builder::to_string(exe)));
  archive_walk::Archive a = parse_file(sb, "name.lzh");
  EXPECT_EQ(a.members.front().offset, 0u) << "no program code in front";
  EXPECT_EQ(archive_walk::names(a), (Names{"f.txt", "old.txt"}));

  // With q the new name is not reported.
  sb.write("quiet.exe", exe);
  r = sb.run({"aq", "quiet.exe", "f.txt"});
  expect_ok(r);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(sb.exists("quiet.lzh"));
}

TEST(AddNames, BuiltNameNeverReplacesAnotherFile) {
  e2e::Sandbox sb;
  builder::MemberSpec m;
  m.name = "old.txt";
  m.packed = builder::to_bytes("old\n");
  sb.write("name.exe", builder::build_archive({m}, true, builder::sfx_prefix(100)));
  sb.write("name.lzh", "something else");
  // There is no x.zip. The name x.lzh is made from the argument, so the user has not asked for
  // that file, and an existing one must stop the run.
  sb.write("x.lzh", "not from x.zip");
  put(sb, "f.txt", "f\n");
  auto tree = fs_tree::snapshot(sb.root(), false);

  e2e::Result r = sb.run({"a", "name.exe", "f.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Kesto: Fatal error: name.lzh: File exists\n");
  r = sb.run({"a", "x.zip", "f.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Kesto: Fatal error: x.lzh: File exists\n");
  EXPECT_EQ(fs_tree::snapshot(sb.root(), false), tree);
}

TEST(AddNames, FileOfTheArchiveNameThatIsNoArchiveIsNeverReplaced) {
  e2e::Sandbox sb;
  put(sb, "f.txt", "f\n");
  sb.mkdir("dir.lzh");
  // Opening a pipe for reading waits until something writes to it. A run that opened the file
  // before looking at its type would hang here instead of failing.
  ASSERT_EQ(mkfifo(sb.path("pipe.lzh").c_str(), 0644), 0);
  struct Case {
    std::string name, err;
  };
  std::vector<Case> cases = {
      {"dir.lzh", "Kesto: Fatal error: dir.lzh: Is a directory\n"},
      {"pipe.lzh", "Kesto: Fatal error: pipe.lzh: File exists\n"},
  };
  // The superuser can read a file whatever its mode, so the case of mode 0 would not fail for that
  // user and is left out.
  if (geteuid() != 0) {
    sb.write("locked.lzh", "an archive this user cannot read", 0);
    cases.push_back({"locked.lzh", "Kesto: Fatal error: locked.lzh: Permission denied\n"});
  }
  auto tree = fs_tree::snapshot(sb.root(), false);
  for (const Case &c : cases) {
    e2e::Result r = sb.run({"a", c.name, "f.txt"});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
  EXPECT_EQ(fs_tree::snapshot(sb.root(), false), tree);
}

TEST(AddNames, NewArchiveNamesAreCompleted) {
  e2e::Sandbox sb;
  put(sb, "f.txt", "f\n");
  struct Case {
    std::string given, made, out;
  };
  const Case cases[] = {
      {"plain", "plain.lzh", "f.txt\t- Frozen\nNew archive file is \"plain.lzh\"\n"},
      {"x.zip", "x.lzh", "f.txt\t- Frozen\nNew archive file is \"x.lzh\"\n"},
      {"given.lzh", "given.lzh", "f.txt\t- Frozen\nNew archive file is \"given.lzh\"\n"},
  };
  // The cases share one sandbox, so the listing at the end shows the three archives together, and
  // that no plain or x.zip was left beside them.
  for (const Case &c : cases) {
    e2e::Result r = sb.run({"a", c.given, "f.txt"});
    expect_ok(r);
    EXPECT_EQ(r.out, c.out) << c.given;
    EXPECT_EQ(member_names(sb, c.made), Names{"f.txt"}) << c.given;
  }
  EXPECT_EQ(sb.list(), (Names{"f.txt", "given.lzh", "plain.lzh", "x.lzh"}));
}

TEST(AddNames, ArchiveNamedBakIsItsOwnBackup) {
  e2e::Sandbox sb;
  put(sb, "a.txt", "a\n");
  put(sb, "b.txt", "b\n");
  expect_ok(sb.run({"aq", "arc.lzh", "a.txt"}));
  // The backup of arc.bak would have the name of the archive itself. The rewrite must end with one
  // file that holds both members, not with the old content put back over the new.
  ASSERT_EQ(rename(sb.path("arc.lzh").c_str(), sb.path("arc.bak").c_str()), 0);
  expect_ok(sb.run({"aq", "arc.bak", "b.txt"}));
  EXPECT_EQ(sb.list(), (Names{"a.txt", "arc.bak", "b.txt"}));
  EXPECT_EQ(member_names(sb, "arc.bak"), (Names{"a.txt", "b.txt"}));
}

TEST(AddNames, DashWritesTheArchiveToStandardOutput) {
  e2e::Sandbox sb;
  put(sb, "f.txt", text(2000));
  put(sb, "g.txt", "g\n");
  // Run without q on purpose: standard output carries the archive, so a progress line there would
  // damage it. Parsing from the first byte and comparing the total length would both show one.
  e2e::Result r = sb.run({"a", "-", "g.txt", "f.txt"});
  expect_ok(r);
  EXPECT_EQ(sb.list(), (Names{"f.txt", "g.txt"}));
  archive_walk::Archive a = archive_walk::parse(r.out);
  EXPECT_EQ(archive_walk::names(a), (Names{"f.txt", "g.txt"}));
  EXPECT_TRUE(a.end_byte);
  EXPECT_EQ(a.end + 1, r.out.size());
  sb.write("copy.lzh", r.out);
  EXPECT_TRUE(archive_walk::same_bytes(printed(sb, "f.txt", "copy.lzh"), text(2000)));
}

TEST(AddModes, RewrittenArchiveKeepsItsModeNewOneFollowsTheMask) {
  e2e::Sandbox sb;
  put(sb, "f.txt", "f\n");
  // The program inherits the mask of the test process. A new file asks for 0666, and 0666 without
  // the bits of 027 is 0640. The mask is restored before the first check, so a failed one cannot
  // leave it set for later tests.
  mode_t old_mask = umask(027);
  e2e::Result r = sb.run({"aq", "new.lzh", "f.txt"});
  umask(old_mask);
  expect_ok(r);
  struct stat st;
  ASSERT_EQ(stat(sb.path("new.lzh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // The mode 0604 differs from both the 0640 that the mask gave and the 0600 of the temporary
  // file, so it can only have come from the old archive.
  chmod(sb.path("new.lzh").c_str(), 0604);
  expect_ok(sb.run({"aq", "new.lzh", "f.txt"}));
  ASSERT_EQ(stat(sb.path("new.lzh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u) << "the temporary file's 0600 is not kept";
}

TEST(AddRefusals, NoNamesGiven) {
  e2e::Sandbox sb;
  // The command u is not among these, because without names it takes them from the archive.
  for (const char *command : {"a", "m", "c"}) {
    e2e::Result r = sb.run({command, "arc.lzh"});
    EXPECT_EQ(r.status, 2) << command;
    EXPECT_EQ(r.err, "Kesto: Error: No files given in argument, do nothing. \n") << command;
  }
  EXPECT_EQ(sb.list(), Names{});
}

TEST(AddRefusals, FileOfFourGibibytesIsRefusedAndNotMoved) {
  e2e::Sandbox sb;
  put(sb, "old.txt", "old\n");
  put(sb, "small.txt", "small\n");
  expect_ok(sb.run({"aq", "arc.lzh", "old.txt"}));
  const std::string before = sb.read("arc.lzh");
  sb.write("big.bin", "");
  // This is 2 to the power of 32, one more than a 32-bit size field can hold. Extending the file
  // by truncate leaves a hole, so the test does not write 4 GiB to the disk.
  ASSERT_EQ(truncate(sb.path("big.bin").c_str(), 4294967296LL), 0);

  e2e::Result r = sb.run({"mq", "arc.lzh", "big.bin"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Kesto: Error: Cannot archive (4 GiB or more) big.bin\n");
  EXPECT_TRUE(archive_walk::same_bytes(sb.read("arc.lzh"), before));
  EXPECT_FALSE(sb.exists("arc.bak")) << "nothing was taken: the archive is not rewritten";
  EXPECT_TRUE(sb.exists("big.bin"));

  // With another file to add, the refusal does not stop the run: small.txt is merged in, and the
  // status 2 still reports the one left out.
  r = sb.run({"aq", "arc.lzh", "big.bin", "small.txt"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Kesto: Error: Cannot archive (4 GiB or more) big.bin\n");
  EXPECT_EQ(member_names(sb), (Names{"old.txt", "small.txt"}));
}

TEST(AddRefusals, NameTooLongForTheHeaderIsRefusedAndNotMoved) {
  e2e::Sandbox sb;
  const std::string longname(231, 'n');  // a level-1 header holds a last component of 230 bytes
  put(sb, longname, "long\n");
  put(sb, "short.txt", "short\n");
  e2e::Result r = sb.run({"mq", "arc.lzh", longname, "short.txt"});
  EXPECT_EQ(r.status, 2);
  // Two messages are expected for the one file: the refusal when it should be packed, and the
  // warning when the move reaches it. The file that was archived is removed as usual, so a refusal
  // affects its own file alone.
  EXPECT_EQ(r.err, "Kesto: Error: Cannot archive (file name too long for this header level) " + longname +
                       "\nKesto: Warning: Not removed (not archived) " + longname + "\n");
  EXPECT_EQ(member_names(sb), Names{"short.txt"});
  EXPECT_TRUE(sb.exists(longname));
  EXPECT_FALSE(sb.exists("short.txt"));

  // Level 2 has room for it.
  expect_ok(sb.run({"a2q", "arc.lzh", longname}));
  // By now short.txt is gone from the disk. Its member is copied from the old archive into the one
  // that takes the level-2 member.
  EXPECT_EQ(member_names(sb), (Names{longname, "short.txt"}));
}

TEST(AddRefusals, SymbolicLinkLoopIsNotWalkedAgain) {
  e2e::Sandbox sb;
  put(sb, "dir/f", "f\n");
  // The link points to the directory it lies in, so following it would give dir/loop/loop and so
  // on without end. The link itself is still recorded as the directory dir/loop/, with nothing
  // below it.
  ASSERT_EQ(symlink(".", sb.path("dir/loop").c_str()), 0);
  e2e::Result r = sb.run({"aq", "arc.lzh", "dir"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Kesto: Warning: Directory loop, not walked again: dir/loop\n");
  EXPECT_EQ(member_names(sb), (Names{"dir/", "dir/f", "dir/loop/"}));
}

TEST(AddRefusals, DamagedOldArchiveIsLeftUnchanged) {
  e2e::Sandbox sb;
  builder::MemberSpec good, bad;
  good.name = "a.txt";
  good.packed = builder::to_bytes("a\n");
  bad.level = 0;
  bad.name = "b.txt";
  bad.header_size = 20 + 5 + 1;  // a tail of 21 bytes: no known header shape
  const builder::Bytes h = builder::build_header(bad);
  // The sum covers the 26 bytes after the size and checksum bytes, so the header has to be built
  // once before it is known. With a wrong sum the member would be refused for that reason, and the
  // check of its shape would not be reached.
  bad.checksum = builder::sum8(h.data() + 2, 26);  // right for the bytes that size claims
  // The damaged member comes second, so the reader has already accepted one when it meets the
  // damage. No backup and no partly written archive may be left behind.
  const builder::Bytes archive = builder::build_archive({good, bad});
  sb.write("arc.lzh", archive);
  put(sb, "c.txt", "c\n");

  e2e::Result r = sb.run({"aq", "arc.lzh", "c.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Kesto: Warning: Unknown header (Obrik file ?) \n"
            "Kesto: Fatal error: arc.lzh: damaged member header, archive left unchanged\n");
  EXPECT_TRUE(archive_walk::same_bytes(sb.read("arc.lzh"), builder::to_string(archive)));
  EXPECT_EQ(sb.list(), (Names{"arc.lzh", "c.txt"}));
}

TEST(AddRefusals, DirectoryThatCannotBeListedIsReportedAndItsFilesStay) {
  e2e::Sandbox sb;
  put(sb, "dir/x", "x\n");
  e2e::Options o;
  // The failure is injected instead of taking away the permission, so the test works for the
  // superuser too. The directory becomes a member before its listing fails, but dir/x is not known
  // to the archive, so the move must leave it and the directory in place.
  o.env = shim::Trigger("opendir").match("dir").fail(EACCES).env();
  e2e::Result r = sb.run({"mq", "arc.lzh", "dir"}, o);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "Kesto: Warning: Cannot open directory dir: Permission denied\n"
            "Kesto: Warning: Not removed (not archived) dir/x\n"
            "Kesto: Warning: Cannot remove directory dir: Directory not empty\n");
  EXPECT_EQ(member_names(sb), Names{"dir/"});
  EXPECT_EQ(sb.read("dir/x"), "x\n");
}

// A directory found by the walk is opened where the walk found it, also
// below a symbolic link; one that cannot be listed is reported and the walk
// goes on behind it.
TEST(AddRefusals, DirectoryBelowTheNamedOneThatCannotBeListedIsReported) {
  e2e::Sandbox sb;
  put(sb, "dir/a/x", "x\n");
  put(sb, "dir/b/y", "y\n");
  put(sb, "dir/c/z", "z\n");
  put(sb, "real/w", "w\n");
  ASSERT_EQ(symlink("../real", sb.path("dir/link").c_str()), 0);
  e2e::Options o;
  // The directory named on the command line is opened by opendir, as in the test before, while
  // those found below it go through fdopendir, so this failure hits dir/b alone. Its own member
  // stays, y is missing, and c and link behind it are still walked.
  o.env = shim::Trigger("fdopendir").match("dir/b").fail(EACCES).env();
  e2e::Result r = sb.run({"aq", "arc.lzh", "dir"}, o);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Kesto: Warning: Cannot open directory dir/b: Permission denied\n");
  EXPECT_EQ(member_names(sb), (Names{"dir/", "dir/a/", "dir/a/x", "dir/b/", "dir/c/", "dir/c/z", "dir/link/", "dir/link/w"}));
}

TEST(AddRefusals, FileThatCannotBeReadEndsTheRunAndChangesNothing) {
  struct Case {
    shim::Trigger trigger;
    std::string err;
  };
  const Case cases[] = {
      {shim::Trigger("fopen").match("big.txt").fail(EACCES), "Kesto: Fatal error: big.txt: Permission denied\n"},
      // A read error in the middle of the file, while it is being packed.
      {shim::Trigger("fread").match("big.txt").nth(2).fail(EIO),
       "Kesto: Fatal error: file read error: Input/output error\n"},
      {shim::Trigger("fflush").match("/tmp/kz").fail(ENOSPC),
       "Kesto: Fatal error: Cannot write to temporary file: No space left on device\n"},
  };
  // Each case starts from a sandbox of its own, so what one failure leaves behind cannot hide or
  // cause another.
  for (const Case &c : cases) {
    e2e::Sandbox sb;
    put(sb, "a.txt", "a\n");
    expect_ok(sb.run({"aq", "arc.lzh", "a.txt"}));
    unlink(sb.path("arc.bak").c_str());
    const std::string before = sb.read("arc.lzh");
    // The file must be long enough to need a second read, since one of the cases lets the first
    // succeed and fails the next, when part of the data has already been packed.
    put(sb, "big.txt", text(40000));
    e2e::Options o;
    o.env = c.trigger.env();
    // The command is a move, so the run could lose data if it removed a file before the archive
    // was complete. The listing afterwards must still hold big.txt and show neither a backup nor
    // another new file.
    e2e::Result r = sb.run({"mq", "arc.lzh", "big.txt"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(archive_walk::same_bytes(sb.read("arc.lzh"), before)) << c.err;
    EXPECT_EQ(sb.list(), (Names{"a.txt", "arc.lzh", "big.txt"})) << "nothing is moved: " << c.err;
  }
}

}  // namespace
