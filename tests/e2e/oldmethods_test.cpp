// Extracting and testing members of the older and foreign methods, and
// packing with -lh1- (option o), through the built program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/builder.h"
#include "support/e2e.h"
#include "support/members.h"
#include "support/oldenc.h"
#include "support/sample_data.h"

namespace {

using oldenc::Item;
using namespace oldenc;

// Pairs streams made by the test encoders with the data they must unpack to, wraps them as archive
// members and checks the program's status, messages and extracted bytes. The samples share one
// archive when intact, but each is cut short in an archive of its own for the damage test. A
// hand-built bit stream covers a -pm2- case the encoder samples don't. The last test goes the
// other way: the program packs, then tests and extracts its own archive.
std::string str(const Bytes &b) { return std::string(b.begin(), b.end()); }

// Starts from a stored member of the plain data and replaces only the method and the packed bytes,
// so the rest of the header still describes the unpacked data.
builder::MemberSpec packed_member(const std::string &name, const char *method, const Bytes &packed,
                                  const Bytes &data) {
  builder::MemberSpec m = members::stored_file(name, str(data));
  m.method = method;
  m.packed = packed;
  return m;
}

struct Sample {
  const char *name;
  const char *method;
  Bytes packed;
  Bytes data;
};

std::vector<Sample> samples() {
  std::vector<Sample> v;
  const Bytes text = sample_text(30000, 21);
  auto add = [&](const char *name, const char *method, const Bytes &packed, const Bytes &data) {
    v.push_back({name, method, packed, data});
  };
  const auto lh1 = parse(text, 3, 60, 4096);
  add("a1.txt", "-lh1-", encode_lh1(lh1), text);
  const auto lh2 = parse(text, 3, 287, 64);
  add("a2.txt", "-lh2-", encode_lh2(lh2), text);
  // The encoder returns its own expected data along with the packed bytes, so this sample is not
  // compared with the plain text.
  const auto [lh3, lh3data] = lh3_sent_and_fixed(text, sample_text(5000, 3));
  add("a3.txt", "-lh3-", lh3, lh3data);
  const auto lzs = parse(text, 2, 17, 2048);
  add("s.txt", "-lzs-", encode_lzs(lzs), text);
  // Both matches reach back before the first output byte: the first copies 18 bytes from distance
  // 18 at position 0, the second 10 bytes from distance 100 at position 18, so from 82 bytes
  // before the start. The expected data therefore has to be expanded over the initial dictionary.
  std::vector<Item> lz5 = {match(18, 4096 - 4078), match(10, 100)};
  const auto lz5text = parse(text, 3, 18, 4096);
  lz5.insert(lz5.end(), lz5text.begin(), lz5text.end());
  add("z5.bin", "-lz5-", encode_lz5(lz5), expand(lz5, 12, lz5_initial_dictionary()));
  const auto pm2 = parse_with_limit(text, 3, 256, pm2_max_dist);
  add("p2.txt", "-pm2-", encode_pm2(pm2), text);
  return v;
}

TEST(OldMethods, ExtractAndTest) {
  const std::vector<Sample> all = samples();
  std::vector<builder::MemberSpec> ms;
  std::string tested;
  for (const Sample &s : all) {
    ms.push_back(packed_member(s.name, s.method, s.packed, s.data));
    tested += std::string(s.name) + "\t- Tested  \n";
  }
  for (e2e::Input input : {e2e::Input::Null, e2e::Input::Pipe}) {
    e2e::Sandbox sb;
    const Bytes archive = builder::build_archive(ms);
    sb.write("arc.lzh", archive);
    e2e::Options opt;
    // Sets up opt for the chosen kind of input, so it must come before the runs that use opt.
    const std::string arcname = e2e::archive_source(input, archive, opt);
    const e2e::Result t = sb.run({"t", arcname}, opt);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(t.out, tested);
    const e2e::Result x = sb.run({"xq", arcname}, opt);
    EXPECT_EQ(x.status, 0);
    EXPECT_EQ(x.err, "");
    for (const Sample &s : all) EXPECT_TRUE(sb.read(s.name) == str(s.data)) << s.method;
  }
}

TEST(OldMethods, DamagedMembersFailTheirCheckOnly) {
  // Each method's member cut short: its data ends early; the member after it
  // still tests good, also when the archive comes through a pipe.
  for (const Sample &s : samples()) {
    SCOPED_TRACE(s.method);
    // Keeps the first third of the packed bytes, while the header is still built from the full
    // data.
    Bytes cut(s.packed.begin(), s.packed.begin() + static_cast<long>(s.packed.size() / 3));
    const Bytes archive = builder::build_archive(
        {packed_member("bad", s.method, cut, s.data), members::stored_file("next.txt", "still here\n")});
    e2e::Sandbox sb;
    e2e::Options opt;
    opt.input = e2e::Input::Pipe;
    opt.stdin_data = str(archive);
    const e2e::Result t = sb.run({"t", "-"}, opt);
    EXPECT_EQ(t.status, 2);
    EXPECT_EQ(t.out, "bad\t- Tested  \nnext.txt\t- Tested  \n");
    EXPECT_EQ(t.err, "Kesto: Error: Packed data ends early bad\n");
  }
}

TEST(OldMethods, Pm2WithoutTree2) {
  // A fresh process whose first -pm2- member asks for tree2 codes without
  // ever sending a tree2: it ends, at the latest where its data does.
  oldenc::Bytes packed;
  {
    // Width and value of each field, 24 bits in all, which pack into the three bytes 0x28, 0, 0.
    std::vector<std::pair<unsigned, uint32_t>> fields = {{1, 0}, {5, 10}, {3, 0}, {15, 0}};
    uint8_t acc = 0;
    unsigned n = 0;
    for (auto [w, v] : fields)
      for (unsigned i = w; i-- > 0;) {
        // Bits go in highest first, and every eighth one completes a byte.
        acc = static_cast<uint8_t>(acc << 1 | ((v >> i) & 1));
        if (++n % 8 == 0) packed.push_back(acc), acc = 0;
      }
    // A last partial byte would be padded with zero bits on the right; these fields end on a byte
    // boundary.
    if (n % 8) packed.push_back(static_cast<uint8_t>(acc << (8 - n % 8)));
  }
  e2e::Sandbox sb;
  // The header promises 500 bytes, so the decoder keeps asking for codes after the three packed
  // bytes are used up.
  sb.write("arc.lzh", builder::build_archive({packed_member("p", "-pm2-", packed, Bytes(500, 'x'))}));
  const e2e::Result t = sb.run({"t", "arc.lzh"});
  EXPECT_EQ(t.status, 2);
  EXPECT_EQ(t.out, "p\t- Tested  \n");
  EXPECT_EQ(t.err, "Kesto: Error: Packed data ends early p\n");
}

TEST(OldMethods, PackWithLh1) {
  e2e::Sandbox sb;
  const Bytes text = sample_text(50000, 8);
  sb.write("t.txt", text);
  sb.write("z.bin", Bytes(20000, 0));
  const e2e::Result a = sb.run({"aoq", "arc.lzh", "t.txt", "z.bin"});
  ASSERT_EQ(a.status, 0) << a.err;
  const std::string arc = sb.read("arc.lzh");
  EXPECT_EQ(arc.substr(2, 5), "-lh1-");
  // The first member's method stands at offsets 2 to 6, so searching from 10 finds a later one.
  EXPECT_NE(arc.find("-lh1-", 10), std::string::npos);
  EXPECT_LT(arc.size(), text.size() / 2);
  const e2e::Result t = sb.run({"t", "arc.lzh"});
  EXPECT_EQ(t.out, "t.txt\t- Tested  \nz.bin\t- Tested  \n");
  EXPECT_EQ(t.err, "");
  // Extracting into out keeps the results apart from the source files.
  const e2e::Result x = sb.run({"xqw=out", "arc.lzh"});
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_TRUE(sb.read("out/t.txt") == str(text));
  EXPECT_TRUE(sb.read("out/z.bin") == std::string(20000, '\0'));
}

}  // namespace
