// Members whose headers claim far more data than their packed bytes hold: the
// commands stop where the packed data ends, report the member, and write no
// more than the packed data encodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/builder.h"
#include "support/e2e.h"
#include "support/members.h"
#include "support/oldenc.h"
#include "support/sample_data.h"
#include "support/st1_writer.h"

namespace {

using namespace oldenc;

constexpr uint32_t CLAIMED = 0xFFFFFFF0u;  // about 4 GiB

struct Bomb {
  std::string name;
  const char *method;
  Bytes packed;
  std::string data;  // what the packed bytes encode
};

std::string str(const Bytes &b) { return std::string(b.begin(), b.end()); }

std::vector<Bomb> bombs() {
  const Bytes text = sample_text(6000, 31);
  const std::string t = str(text);
  std::vector<Bomb> v;
  v.push_back({"lh0", "-lh0-", text, t});
  v.push_back({"pm0", "-pm0-", text, t});
  v.push_back({"lz4", "-lz4-", text, t});
  v.push_back({"lh1", "-lh1-", encode_lh1(parse(text, 3, 60, 4096)), t});
  v.push_back({"lh2", "-lh2-", encode_lh2(parse(text, 3, 287, 64)), t});
  Lh3Block b;
  b.items = parse(text, 3, 287, 8192);
  v.push_back({"lh3", "-lh3-", encode_lh3({b}), t});
  v.push_back({"lzs", "-lzs-", encode_lzs(parse(text, 2, 17, 2048)), t});
  std::vector<Item> lz5 = parse(text, 3, 18, 4096);
  v.push_back({"lz5", "-lz5-", encode_lz5(lz5), str(expand(lz5, 12, lz5_initial_dictionary()))});
  v.push_back({"pm2", "-pm2-", encode_pm2(parse_with_limit(text, 3, 256, pm2_max_dist)), t});
  const std::pair<const char *, unsigned> st1_methods[] = {
      {"-lh4-", 14}, {"-lh5-", 14}, {"-lh6-", 16}, {"-lh7-", 17}};
  for (auto [method, np] : st1_methods) {
    std::vector<st1::Item> items;
    for (const Item &it : parse(text, 3, 256, 4096))
      items.push_back(it.len == 0 ? st1::lit(it.lit) : st1::match(it.len, it.dist));
    // The last block is single-symbol: a long run that costs no bits.
    st1::Block run{std::vector<st1::Item>(500, st1::match(256, 1))};
    const std::vector<st1::Block> blocks{st1::Block{items}, run};
    v.push_back({std::string("lh") + method[3], method, st1::stream(blocks, np, np == 14 ? 4 : 5),
                 st1::expand(blocks, 4096, t.size() + 500 * 256)});
  }
  return v;
}

TEST(BoundedDecoding, HugeClaimsEndWithThePackedData) {
  const std::vector<Bomb> all = bombs();
  std::vector<builder::MemberSpec> specs;
  std::string tested, extracted, errors, kept;
  for (const Bomb &b : all) {
    builder::MemberSpec m = members::stored_file(b.name, b.data);
    m.method = b.method;
    m.packed = b.packed;
    m.original_size = CLAIMED;
    specs.push_back(m);
    tested += b.name + "\t- Tested  \n";
    extracted += b.name + "\t- Melted  \n";
    errors += "Kesto: Error: Packed data ends early " + b.name + "\n";
    kept += "Kesto: Error: Packed data ends early " + b.name + "\n" + "Kesto: Warning: Damaged member, decoded part kept " +
            b.name + "\n";
  }
  const Bytes archive = builder::build_archive(specs);
  for (e2e::Input input : {e2e::Input::Null, e2e::Input::Pipe}) {
    SCOPED_TRACE(input == e2e::Input::Pipe ? "pipe" : "file");
    e2e::Sandbox sb;
    sb.write("arc.lzh", archive);
    e2e::Options opt;
    opt.guard_seconds = 30;
    const std::string arcname = e2e::archive_source(input, archive, opt);
    const e2e::Result t = sb.run({"t", arcname}, opt);
    EXPECT_EQ(t.status, 2);
    EXPECT_EQ(t.out, tested);
    EXPECT_EQ(t.err, errors);
    const e2e::Result x = sb.run({"x", arcname}, opt);
    EXPECT_EQ(x.status, 2);
    EXPECT_EQ(x.out, extracted);
    EXPECT_EQ(x.err, kept);
    const e2e::Result p = sb.run({"p", arcname}, opt);
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.err, errors);
    std::string printed;
    for (const Bomb &b : all) {
      // The file holds what the packed data encodes; the adaptive coders may
      // add the few items that the final byte's padding bits spell.
      const std::string got = sb.read(b.name);
      EXPECT_EQ(got.substr(0, b.data.size()), b.data) << b.method;
      EXPECT_LE(got.size(), b.data.size() + 2 * 287) << b.method;
      printed += "::::::::\n" + b.name + "\n::::::::\n" + got;
    }
    EXPECT_TRUE(p.out == printed);
  }
}

}  // namespace
