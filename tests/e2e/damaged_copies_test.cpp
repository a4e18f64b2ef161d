// Damaged copies of real archives (made by kesto itself from sample files):
// bytes flipped, cut short, header fields bent, packed data garbled, each
// copy through v, t and x. None may crash or end fatally, nothing may be
// written outside the target directory, the run ends with 2 exactly when it
// reported something, and a member whose data was cut or garbled is named.
// The copies come from a fixed seed.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/archive_walk.h"
#include "support/e2e.h"
#include "support/sample_data.h"

namespace {

// Archives of the same files at every header level, packed with -lh5-,
// -lh1- and stored.
std::vector<std::string> real_archives() {
  static std::vector<std::string> made;
  if (!made.empty()) return made;
  e2e::Sandbox sb;
  auto text = [](size_t n, uint64_t seed) {
    std::vector<uint8_t> b = sample_text(n, seed);
    return std::string(b.begin(), b.end());
  };
  std::vector<uint8_t> noise = sample_noise(700, 4);
  sb.write("doc/readme.txt", text(3000, 1));
  sb.write("doc/notes.txt", text(1200, 2));
  sb.write("src/main.c", text(2500, 3));
  sb.write("bin.dat", std::string(noise.begin(), noise.end()));
  sb.write("empty", "");
  for (const char *word : {"aq", "aq0", "aq2", "aqo", "aqz"}) {
    e2e::Result r = sb.run({word, "arc.lzh", "doc", "src", "bin.dat", "empty"});
    EXPECT_EQ(r.status, 0) << r.err;
    made.push_back(sb.read("arc.lzh"));
    unlink(sb.path("arc.lzh").c_str());
    unlink(sb.path("arc.bak").c_str());
  }
  return made;
}

enum class Damage { flip, cut, bend, garble };

struct Copy {
  std::string bytes;
  std::string damaged_member;  // a member whose data certainly no longer decodes right, or ""
  bool cut_in_header = false;  // the copy ends inside a header
  std::string what;
};

void put32(std::string &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4 && at + i < b.size(); i++) b[at + i] = static_cast<char>(v >> (8 * i));
}

Copy damage(const std::string &original, Damage kind, std::mt19937 &rng) {
  archive_walk::Archive a = archive_walk::parse(original);
  Copy c;
  c.bytes = original;
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const archive_walk::Member &m = a.members[pick(a.members.size())];
  size_t data = m.offset + m.header_length;
  std::ostringstream what;
  switch (kind) {
    case Damage::flip: {
      size_t at = pick(original.size());
      c.bytes[at] = static_cast<char>(c.bytes[at] ^ (1 + pick(255)));
      what << "flip at " << at;
      break;
    }
    case Damage::cut: {
      size_t at = 1 + pick(original.size() - 1);
      c.bytes.resize(at);
      for (const archive_walk::Member &x : a.members) {
        if (at > x.offset && at < x.offset + x.header_length) c.cut_in_header = true;
        if (at >= x.offset + x.header_length && at < x.offset + x.length) c.damaged_member = x.name;
      }
      what << "cut at " << at;
      break;
    }
    case Damage::bend: {
      // Sizes stay small, so that no decoder has much to produce.
      switch (pick(5)) {
        case 0: put32(c.bytes, m.offset + 7, static_cast<uint32_t>(pick(2 * m.packed + 64))); break;
        case 1: put32(c.bytes, m.offset + 11, static_cast<uint32_t>(pick(2 * m.original + 64))); break;
        case 2: c.bytes[m.offset] = static_cast<char>(pick(256)); break;             // header size
        case 3: c.bytes[m.offset + 20] = static_cast<char>(pick(4)); break;          // level
        case 4: c.bytes[m.offset + 5] = "0123456789dsz"[pick(13)]; break;            // method
      }
      what << "bend in the header at " << m.offset;
      break;
    }
    case Damage::garble: {
      if (m.packed < 8 || m.method == "-lhd-") return damage(original, Damage::flip, rng);
      size_t at = data + pick(m.packed / 2);
      for (size_t i = 0; i < 4; i++) c.bytes[at + i] = static_cast<char>(c.bytes[at + i] ^ (1 + pick(255)));
      c.damaged_member = m.name;
      what << "garbled " << m.name << " at " << at;
      break;
    }
  }
  c.what = what.str();
  return c;
}

// The largest decoded size that the listing shows for any member.
uint64_t largest_original(const std::string &listing) {
  uint64_t largest = 0;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("---", 0) == 0 || line.rfind(" PERMSSN", 0) == 0 || line.rfind(" Total", 0) == 0) continue;
    std::istringstream words(line);
    std::string w;
    int numbers = 0;
    while (words >> w && numbers < 2) {
      if (w.find_first_not_of("0123456789") != std::string::npos) continue;
      if (++numbers == 2) largest = std::max<uint64_t>(largest, std::stoull(w));
    }
  }
  return largest;
}

class DamagedCopies : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedCopies, AreReportedAndNeverCrashOrEscape) {
  std::mt19937 rng(20261221u + static_cast<unsigned>(GetParam()));
  const std::vector<std::string> sources = real_archives();
  ASSERT_EQ(sources.size(), 5u);
  for (int i = 0; i < 75; i++) {
    Copy c = damage(sources[static_cast<size_t>(i) % sources.size()], GetParam(), rng);
    SCOPED_TRACE("copy " + std::to_string(i) + ": " + c.what);
    e2e::Sandbox sb;
    sb.write("arc.lzh", c.bytes);
    sb.mkdir("out");
    e2e::Options opt;
    opt.cwd = "out";
    opt.guard_seconds = 20;

    auto check = [](const e2e::Result &r) {
      EXPECT_EQ(r.signal, 0);
      EXPECT_TRUE(r.status == 0 || r.status == 2) << r.status << "\n" << r.err;
      EXPECT_EQ(r.status == 2, !r.err.empty()) << r.err;
    };
    e2e::Result v = sb.run({"v", "../arc.lzh"}, opt);
    check(v);
    if (c.cut_in_header) {
      EXPECT_NE(v.err.find("Archive ends inside the header"), std::string::npos) << v.err;
    }
    if (!c.damaged_member.empty() && GetParam() == Damage::cut) {
      EXPECT_NE(v.err.find(c.damaged_member), std::string::npos) << v.err;
    }
    // Members that claim much data are left to the listing: decoding them
    // is not what this test is about.
    if (largest_original(v.out) > (1u << 20)) continue;

    e2e::Result t = sb.run({"t", "../arc.lzh"}, opt);
    check(t);
    e2e::Result x = sb.run({"x", "../arc.lzh"}, opt);
    check(x);
    if (!c.damaged_member.empty()) {
      EXPECT_NE(t.err.find(c.damaged_member), std::string::npos) << t.err;
      EXPECT_NE(x.err.find(c.damaged_member), std::string::npos) << x.err;
    }
    for (const std::string &p : sb.list())
      EXPECT_TRUE(p == "arc.lzh" || p.rfind("out/", 0) == 0) << "written outside the target: " << p;
  }
}

std::string kind_name(const ::testing::TestParamInfo<Damage> &i) {
  static const char *const names[] = {"flipped", "cut", "bent", "garbled"};
  return names[static_cast<int>(i.param)];
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedCopies,
                         ::testing::Values(Damage::flip, Damage::cut, Damage::bend, Damage::garble), kind_name);

}  // namespace
