// Seed inputs of the fuzz targets: small members of every method, packed by
// the test-side encoders, in the input formats of the targets.
#include "support/fuzz_seeds.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "slidehuf.h"
#include "support/builder.h"
#include "support/fuzz_archive.h"
#include "support/members.h"
#include "support/oldenc.h"
#include "support/sample_data.h"
#include "support/st1_writer.h"

namespace fuzz_seeds {

namespace {

// A member's packed data and the data it stands for.
struct Sample {
  std::string method;
  std::string tag;  // tells the samples of one method apart
  Bytes packed;
  Bytes data;
};

std::vector<st1::Item> st1_items(const std::vector<oldenc::Item> &items) {
  std::vector<st1::Item> v;
  for (const oldenc::Item &it : items) v.push_back(it.len ? st1::match(it.len, it.dist) : st1::lit(it.lit));
  return v;
}

std::vector<Sample> samples() {
  using namespace oldenc;
  std::vector<Sample> v;
  // Small members: libFuzzer starts its inputs at the size of the largest
  // seed, and the decoding targets slow down with the data they decode.
  const Bytes text = sample_text(200, 5);
  const Bytes noise = sample_noise(64, 9);
  v.push_back({"-lh0-", "text", text, text});
  v.push_back({"-pm0-", "noise", noise, noise});
  v.push_back({"-lz4-", "text", text, text});
  v.push_back({"-lh1-", "text", encode_lh1(parse(text, 3, 60, 4096)), text});
  v.push_back({"-lh2-", "text", encode_lh2(parse(text, 3, 287, 64)), text});
  const auto [lh3, lh3data] = lh3_sent_and_fixed(text, sample_text(100, 6));
  v.push_back({"-lh3-", "text", lh3, lh3data});
  Lh3Block single;
  single.items = literals(Bytes(40, 'x'));
  single.single_char = true;
  single.pos = Lh3Block::SINGLE;
  v.push_back({"-lh3-", "single", encode_lh3({single}), Bytes(40, 'x')});
  struct Block {
    const char *method;
    unsigned dicbit, np, pbit;
  };
  for (const Block &b : {Block{"-lh4-", 12, 14, 4}, Block{"-lh5-", 13, 14, 4}, Block{"-lh6-", 15, 16, 5},
                         Block{"-lh7-", 16, 17, 5}}) {
    const std::vector<st1::Block> blocks{st1::Block(st1_items(parse(text, 3, 256, 1 << b.dicbit)))};
    v.push_back({b.method, "text", st1::stream(blocks, b.np, b.pbit), text});
  }
  // Blocks of one symbol each: single-symbol codes, items that cost no bits.
  const std::vector<st1::Block> runs{st1::Block({st1::lit('a')}),
                                     st1::Block({st1::match(256, 1), st1::match(256, 1)})};
  v.push_back({"-lh5-", "single", st1::stream(runs), Bytes(513, 'a')});
  v.push_back({"-lzs-", "text", encode_lzs(parse(text, 2, 17, 2048)), text});
  v.push_back({"-lz5-", "text", encode_lz5(parse(text, 3, 18, 4096)), text});
  v.push_back({"-pm2-", "text", encode_pm2(parse_with_limit(text, 3, 256, pm2_max_dist)), text});
  // Past 8192 bytes the trees may be sent again every 4096 bytes; runs of
  // one byte get there with little packed data.
  Bytes repeats(8192 + 4096 + 50, 'r');
  for (size_t i = 0; i < repeats.size(); i += 97) repeats[i] = static_cast<uint8_t>('a' + i % 26);
  v.push_back({"-pm2-", "retrees", encode_pm2(parse_with_limit(repeats, 3, 256, pm2_max_dist)), repeats});
  return v;
}

std::string file_name(const Sample &s) { return s.method.substr(1, 3) + "-" + s.tag; }

builder::MemberSpec member_of(const Sample &s, const std::string &name, int level) {
  builder::MemberSpec m = members::stored_file(name, builder::to_string(s.data), 0644, members::DEFAULT_STAMP, level);
  m.method = s.method;
  m.packed = s.packed;
  return m;
}

void put_size(Bytes &b, size_t n) {
  b.push_back(static_cast<uint8_t>(n >> 8));
  b.push_back(static_cast<uint8_t>(n));
}

// fuzz_decode: method number, original size, packed-size cut, packed data.
std::vector<Seed> decode_seeds() {
  std::vector<Seed> v;
  for (const Sample &s : samples()) {
    Bytes b{static_cast<uint8_t>(method_of(s.method.c_str())->number)};
    put_size(b, s.data.size());
    b.push_back(0);
    b.insert(b.end(), s.packed.begin(), s.packed.end());
    v.push_back({file_name(s), b});
  }
  return v;
}

// fuzz_decode_old: index of the method, original size, packed data.
std::vector<Seed> decode_old_seeds() {
  const std::vector<std::string> order = {"-lh1-", "-lh2-", "-lh3-", "-lzs-", "-lz5-", "-pm2-"};
  std::vector<Seed> v;
  for (const Sample &s : samples()) {
    for (size_t i = 0; i < order.size(); i++) {
      if (order[i] != s.method) continue;
      Bytes b{static_cast<uint8_t>(i)};
      put_size(b, s.data.size());
      b.insert(b.end(), s.packed.begin(), s.packed.end());
      v.push_back({file_name(s), b});
    }
  }
  return v;
}

// fuzz_encode: flags (bit 0 -lh1-, bit 1 text mode, bit 2 -lh7-, bit 3
// -lh6-), then the data.
std::vector<Seed> encode_seeds() {
  std::vector<Seed> v;
  const Bytes text = sample_text(400, 3);
  const std::pair<const char *, uint8_t> runs[] = {{"lh5", 0},      {"lh1", 1}, {"lh5-text", 2},
                                                   {"lh1-text", 3}, {"lh7", 4}, {"lh6", 8}};
  for (const auto &[name, flags] : runs) {
    Bytes b{flags};
    b.insert(b.end(), text.begin(), text.end());
    v.push_back({name, b});
  }
  Bytes mixed{0};
  const Bytes noise = sample_noise(100, 4);
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  mixed.insert(mixed.end(), 300, 'z');
  v.push_back({"noise-run", mixed});
  return v;
}

// Archives of every method at one header level each, and one of directories.
std::vector<std::pair<std::string, Bytes>> archives() {
  std::vector<std::pair<std::string, Bytes>> v;
  std::vector<builder::MemberSpec> all;
  int level = 0;
  for (const Sample &s : samples()) {
    if (s.packed.size() > 1000) continue;
    all.push_back(member_of(s, "d/" + file_name(s) + ".txt", level));
    level = (level + 1) % 3;
  }
  v.emplace_back("methods", builder::build_archive(all));
  std::vector<builder::MemberSpec> tree{members::directory("top/"), members::directory("top/sub/", 0700),
                                        members::stored_file("top/sub/f", "contents\n", 0600),
                                        members::stored_file("g", "", 0644, members::DEFAULT_STAMP, 0),
                                        members::stored_file("h", "h\n", 0644, members::DEFAULT_STAMP, 1)};
  v.emplace_back("tree", builder::build_archive(tree));
  return v;
}

// fuzz_extract and fuzz_header: a flags byte, then the archive.
std::vector<Seed> archive_seeds(const std::vector<uint8_t> &flag_values) {
  std::vector<Seed> v;
  for (const auto &[name, bytes] : archives()) {
    for (uint8_t flags : flag_values) {
      Bytes b{flags};
      b.insert(b.end(), bytes.begin(), bytes.end());
      v.push_back({name + "-" + std::to_string(flags), b});
    }
  }
  return v;
}

// fuzz_command: members with right sizes, and the same members claiming
// sizes just below 4 GiB.
std::vector<Seed> command_seeds() {
  using namespace fuzz_archive;
  std::vector<Seed> v;
  for (const Sample &s : samples()) {
    if (s.packed.size() > 1000) continue;
    Member m;
    m.level = static_cast<uint8_t>(v.size() % 3);
    m.method = method_index(s.method);
    m.original_field = static_cast<uint32_t>(s.data.size());
    m.crc = builder::crc16(s.data);
    m.name = "d/" + s.method.substr(1, 3);
    m.data = s.packed;
    Input in;
    in.members = {m};
    v.push_back({file_name(s), serialize(in)});
    in.members[0].original_mode = ORIGINAL_HUGE;
    in.members[0].original_field = 0;
    v.push_back({file_name(s) + "-4g", serialize(in)});
  }
  Input two;
  Member dir;
  dir.method = method_index("-lhd-");
  dir.name = "d/";
  Member file;
  file.level = 2;
  file.method = method_index("-lh0-");
  file.name = "d/f";
  file.data = builder::to_bytes("contents\n");
  file.original_field = 9;
  file.crc = builder::crc16(file.data);
  two.members = {dir, file, file};
  v.push_back({"dir-and-file", serialize(two)});
  return v;
}

}  // namespace

std::vector<std::string> targets() {
  return {"fuzz_command", "fuzz_decode", "fuzz_decode_old", "fuzz_encode", "fuzz_extract", "fuzz_header"};
}

std::vector<Seed> seeds_for(const std::string &target) {
  if (target == "fuzz_command") return command_seeds();
  if (target == "fuzz_decode") return decode_seeds();
  if (target == "fuzz_decode_old") return decode_old_seeds();
  if (target == "fuzz_encode") return encode_seeds();
  // fuzz_extract flags: 0 plain, 4 the archive read as standard input.
  if (target == "fuzz_extract") return archive_seeds({0, 4});
  // fuzz_header flags: bit 0 verbose listing, bit 2 the UTF-8 locale.
  if (target == "fuzz_header") return archive_seeds({0, 5});
  return {};
}

bool write_all(const std::string &dir) {
  mkdir(dir.c_str(), 0755);
  for (const std::string &t : targets()) {
    const std::string sub = dir + "/" + t;
    mkdir(sub.c_str(), 0755);
    if (DIR *d = opendir(sub.c_str())) {
      while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.') unlink((sub + "/" + e->d_name).c_str());
      closedir(d);
    }
    for (const Seed &s : seeds_for(t)) {
      FILE *fp = fopen((sub + "/" + s.name).c_str(), "wb");
      if (fp == nullptr) return false;
      const bool ok = fwrite(s.bytes.data(), 1, s.bytes.size(), fp) == s.bytes.size();
      if (fclose(fp) != 0 || !ok) return false;
    }
  }
  return true;
}

}  // namespace fuzz_seeds
