// Packing with -lh6- and -lh7- (options o6, o7) through the built program:
// archives test and extract to the same bytes, read back with the test-side
// block reader, and fall back to storing as -lh5- does.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/archive_walk.h"
#include "support/build_kind.h"
#include "support/e2e.h"
#include "support/encode_io.h"
#include "support/fs_tree.h"
#include "support/lh5_reference.h"
#include "support/sample_data.h"

// In sanitizer builds (slow_build) the corpus files are packed in part only.

namespace {

std::string str(const Bytes &b) { return std::string(b.begin(), b.end()); }

struct Method {
  const char *word;  // option letters
  const char *id;
  // The window holds 2^dicbit bytes: 32768 for 15 and 65536 for 16.
  unsigned dicbit;
};
const Method METHODS[] = {{"o6", "-lh6-", 15}, {"o7", "-lh7-", 16}};

// The member's data as the test-side reader expands its packed bytes.
::testing::AssertionResult reads_back(const std::string &arc, const archive_walk::Member &m, unsigned dicbit,
                                      const std::string &data) {
  // The packed data are the last m.packed bytes of the member, so their start is counted back from
  // the member's end. With offset 100, length 60 and packed 20 they begin at 140.
  const size_t at = m.offset + m.length - m.packed;
  const std::string packed = arc.substr(at, m.packed);
  std::string err;
  auto blocks = reference_blocks(Bytes(packed.begin(), packed.end()), m.original, &err, dicbit + 1, 5);
  // An error from the block reader is reported before the blocks are used, so a damaged stream and
  // a wrong expansion give different messages.
  if (!err.empty()) return ::testing::AssertionFailure() << m.name << ": " << err;
  Bytes out = reference_expand(blocks, dicbit);
  if (str(out) != data) return ::testing::AssertionFailure() << m.name << ": expands to other bytes";
  return ::testing::AssertionSuccess();
}

// Packs the files, then tests and extracts the archive; returns its bytes.
std::string pack_test_extract(e2e::Sandbox &sb, const Method &method, const std::vector<std::string> &names,
                              const std::vector<std::string> &contents) {
  std::vector<std::string> args = {std::string("aq") + method.word, "arc.lzh"};
  args.insert(args.end(), names.begin(), names.end());
  const e2e::Result a = sb.run(args);
  // The checks here are EXPECT_*: ASSERT_* returns without a value and does not compile in a
  // function that returns a string.
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.err, "");
  // A test shows every member, even with option q.
  std::string tested;
  // The expected listing follows the order of the members in the archive, not the order of
  // `names`, so the packer may arrange them differently.
  for (const archive_walk::Member &m : archive_walk::parse(sb.read("arc.lzh")).members)
    tested += m.name + "\t- Tested  \n";
  const e2e::Result t = sb.run({"tq", "arc.lzh"});
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.err, "");
  EXPECT_EQ(t.out, tested);
  // Extraction goes below "out" because the input files still lie in the sandbox under the same
  // names; the comparison must read the extracted copies.
  const e2e::Result x = sb.run({"xqw=out", "arc.lzh"});
  EXPECT_EQ(x.status, 0);
  EXPECT_EQ(x.err, "");
  // `names` and `contents` run in parallel. Comparing inside EXPECT_TRUE keeps a failure from
  // printing whole files.
  for (size_t i = 0; i < names.size(); i++)
    EXPECT_TRUE(sb.read("out/" + names[i]) == contents[i]) << method.id << " " << names[i];
  return sb.read("arc.lzh");
}

Bytes periodic(size_t period, size_t total) { return sample_periodic(period, total, 3); }

TEST(WideWindow, CraftedFilesRoundTrip) {
  struct Case {
    const char *name;
    Bytes data;
    unsigned dicbit;  // smallest window that packs it; below it is stored as -lh0-
  };
  // A dicbit of 99 is above both methods, so the case is stored under each; 0 is packed under
  // each. The period of 65536 is beyond the 32768 bytes that -lh6- reaches, so only -lh7- packs
  // it.
  const std::vector<Case> cases = {
      {"one", {'x'}, 99},
      {"run", Bytes(300000, 'r'), 0},
      {"period32k", periodic(32768, 150000), 15},
      {"period64k", periodic(65536, 200000), 16},
      {"noise", sample_noise(100000, 4), 99},
      {"text", sample_text(400000, 6), 0},
  };
  for (const Method &method : METHODS) {
    e2e::Sandbox sb;
    std::vector<std::string> names = {"empty"}, contents = {""};
    sb.write("empty", "");
    for (const Case &c : cases) {
      sb.write(c.name, c.data);
      names.push_back(c.name);
      contents.push_back(str(c.data));
    }
    const std::string arc = pack_test_extract(sb, method, names, contents);
    archive_walk::Archive walk = archive_walk::parse(arc);
    ASSERT_EQ(walk.members.size(), names.size());
    for (const archive_walk::Member &m : walk.members) {
      // The empty file has no entry in `cases`, so it must be handled before the lookup below,
      // which dereferences its result.
      if (m.name == "empty") {
        EXPECT_EQ(m.packed, 0u);
        continue;
      }
      const Case &c = *std::find_if(cases.begin(), cases.end(), [&](const Case &k) { return m.name == k.name; });
      // For period64k, -lh6- gives 15 < 16, stored, and -lh7- gives 16 < 16, packed.
      const bool stored = method.dicbit < c.dicbit;
      EXPECT_EQ(m.method, stored ? "-lh0-" : method.id) << m.name;
      if (stored) {
        EXPECT_EQ(m.packed, c.data.size()) << m.name;
        continue;
      }
      EXPECT_LT(m.packed, c.data.size()) << m.name;
      EXPECT_TRUE(reads_back(arc, m, method.dicbit, str(c.data)));
    }
  }
}

TEST(WideWindow, CorpusRoundTrips) {
  const std::string dir = corpus_dir();
  if (dir.empty()) GTEST_SKIP() << "corpus not found beside the source tree";
  const std::vector<std::string> files = {"text.tar", "docs.tar", "binary", "random.bin", "runs.bin"};
  for (const Method &method : METHODS) {
    e2e::Sandbox sb;
    std::vector<std::string> contents;
    for (const std::string &f : files) {
      std::string data = str(read_file(dir + "/" + f));
      ASSERT_FALSE(data.empty()) << f;
      // The minimum keeps a file shorter than 1 MiB from being padded with zero bytes. The cut
      // data go to both the sandbox and `contents`, so later comparisons still match.
      if (slow_build) data.resize(std::min<size_t>(data.size(), 1u << 20));
      sb.write(f, data);
      contents.push_back(data);
    }
    const std::string arc = pack_test_extract(sb, method, files, contents);
    archive_walk::Archive walk = archive_walk::parse(arc);
    ASSERT_EQ(walk.members.size(), files.size());
    for (size_t i = 0; i < files.size(); i++) {
      // Looking the member up by name keeps it paired with contents[i] whatever the order in the
      // archive.
      const archive_walk::Member *m = archive_walk::find(walk, files[i]);
      ASSERT_NE(m, nullptr) << files[i];
      // Only random.bin may be stored, but it need not be: if it is packed, it goes through the
      // checks below like the others.
      if (m->method == "-lh0-") {
        EXPECT_EQ(m->name, "random.bin");
        continue;
      }
      EXPECT_EQ(m->method, method.id) << m->name;
      EXPECT_TRUE(reads_back(arc, *m, method.dicbit, contents[i]));
    }
  }
}

TEST(WideWindow, CorpusTreeRoundTrips) {
  const std::string dir = corpus_dir();
  if (dir.empty()) GTEST_SKIP() << "corpus not found beside the source tree";
  if (slow_build) GTEST_SKIP() << "the tree takes too long without optimisation";
  e2e::Sandbox sb;
  const std::string arc = sb.path("arc.lzh");
  // "tree" is named relative to the corpus directory, so the archive needs its full sandbox path.
  e2e::Result a = e2e::run_program(KESTO_BINARY, {"kesto", "aqo7", arc, "tree"}, dir, {});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.err, "");
  const e2e::Result t = sb.run({"tq", "arc.lzh"});
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.err, "");
  const archive_walk::Archive walk = archive_walk::parse(sb.read("arc.lzh"));
  // The test prints one line per member except directories (-lhd-): three files in one directory
  // give three lines.
  EXPECT_EQ(std::count(t.out.begin(), t.out.end(), '\n'),
            std::count_if(walk.members.begin(), walk.members.end(),
                          [](const archive_walk::Member &m) { return m.method != "-lhd-"; }));
  const e2e::Result x = sb.run({"xq", "arc.lzh"});
  ASSERT_EQ(x.status, 0) << x.err;
  // Without w= the files land in the sandbox's own "tree". Directory times are dropped from both
  // snapshots, so a difference in them alone does not fail the test.
  EXPECT_TRUE(fs_tree::without_directory_times(fs_tree::snapshot(dir + "/tree")) ==
              fs_tree::without_directory_times(fs_tree::snapshot(sb.path("tree"))));
}

}  // namespace
