// Extracting, printing and testing -lh6- and -lh7- members (32 and 64 KiB
// dictionaries) built by the test-side block writer, from a file and from a
// pipe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/builder.h"
#include "support/e2e.h"
#include "support/members.h"
#include "support/sample_data.h"
#include "support/st1_writer.h"

namespace {

using st1::Block;
using st1::Item;

struct Wide {
  const char *method;
  unsigned dicbit;
  unsigned np;  // position codes
};
const Wide WIDE[] = {{"-lh6-", 15, 16}, {"-lh7-", 16, 17}};

// A member that first reaches back before its first byte (blanks), then
// fills the whole window with text, then uses every position code, the
// largest distance of the window among them; the last block has a
// single-symbol position code.
struct Member {
  std::vector<uint8_t> packed;
  std::string data;
};

Member wide_member(const Wide &w, uint32_t seed) {
  const unsigned dicsiz = 1u << w.dicbit;
  std::vector<Block> blocks;
  Block first;
  first.items = {st1::match(7, 1000), st1::lit('!'), st1::match(5, dicsiz)};
  blocks.push_back(first);
  const std::vector<uint8_t> text = sample_text(dicsiz, seed);
  for (size_t at = 0; at < text.size(); at += 30000) {
    Block b;
    for (size_t i = at; i < text.size() && i < at + 30000; i++) b.items.push_back(st1::lit(text[i]));
    blocks.push_back(b);
  }
  Block every;
  for (unsigned j = 0; j < w.np; j++) {
    const unsigned low = j == 0 ? 1 : (1u << (j - 1)) + 1;  // smallest distance of code j
    const unsigned high = j == 0 ? 1 : 1u << j;             // largest
    every.items.push_back(st1::match(3 + j, low));
    every.items.push_back(st1::match(200, high));
    every.items.push_back(st1::lit(static_cast<uint8_t>('a' + j)));
  }
  every.items.push_back(st1::match(256, dicsiz));
  blocks.push_back(every);
  Block single;
  single.items = {st1::match(10, dicsiz), st1::lit('#'), st1::match(4, dicsiz - 1000)};
  single.p = st1::Code::one(w.np - 1);
  blocks.push_back(single);

  Member m;
  m.packed = st1::stream(blocks, w.np, 5);
  size_t total = 0;
  for (const Block &b : blocks)
    for (const Item &it : b.items) total += it.c < 256 ? 1 : it.c - 253u;
  m.data = st1::expand(blocks, dicsiz, total);
  return m;
}

builder::MemberSpec spec(const std::string &name, const char *method, const Member &m) {
  builder::MemberSpec s = members::stored_file(name, m.data);
  s.method = method;
  s.packed = m.packed;
  return s;
}

TEST(WideWindows, ExtractPrintAndTestFromFileAndPipe) {
  std::vector<builder::MemberSpec> specs;
  std::vector<std::pair<std::string, std::string>> files;
  uint32_t seed = 40;
  for (const Wide &w : WIDE) {
    const Member m = wide_member(w, seed++);
    const std::string name = std::string("d/") + (w.dicbit == 15 ? "six.txt" : "seven.txt");
    specs.push_back(spec(name, w.method, m));
    files.push_back({name, m.data});
  }
  const std::vector<uint8_t> archive = builder::build_archive(specs);
  std::string printed, tested, extracted;
  const std::string nothing;
  for (const auto &[name, data] : files) {
    printed += "::::::::\n" + name + "\n::::::::\n" + data;
    tested += name + "\t- Tested  \n";
    extracted += name + "\t- Melted  \n";
  }
  for (e2e::Input input : {e2e::Input::Null, e2e::Input::Pipe}) {
    SCOPED_TRACE(input == e2e::Input::Pipe ? "pipe" : "file");
    e2e::Sandbox sb;
    sb.write("arc.lzh", archive);
    e2e::Options opt;
    const std::string arcname = e2e::archive_source(input, archive, opt);
    const std::pair<const char *, const std::string &> runs[] = {
        {"t", tested}, {"p", printed}, {"x", extracted}, {"eqw=out", nothing}};
    for (const auto &[command, want] : runs) {
      const e2e::Result r = sb.run({command, arcname}, opt);
      EXPECT_EQ(r.status, 0) << command;
      EXPECT_EQ(r.err, "") << command;
      EXPECT_TRUE(r.out == want) << command;
    }
    for (const auto &[name, data] : files) {
      EXPECT_TRUE(sb.read(name) == data) << name;
      EXPECT_TRUE(sb.read("out/" + name) == data) << name;
    }
  }
}

}  // namespace
