// The match finder and parser of the wide-window methods: the items it gives
// stand for exactly the input, stay inside the window and the data read, and
// reach the largest distances; packed through the block coder they read back
// with the test-side reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crcio.h"
#include "lzfind.h"
#include "slidehuf.h"
#include "support/encode_io.h"
#include "support/lh5_reference.h"
#include "support/sample_data.h"

namespace {

// A cursor over bytes it does not own: data must outlive the run, and at is the offset of the next
// byte to hand out.
struct Source {
  const Bytes *data;
  size_t at = 0;
  size_t chunk;  // largest read, so that reads end inside the look-ahead
};

struct Parse {
  std::vector<Item> items;
  uint64_t read = 0;
};

// Runs the finder over data and collects its items, along with the byte count that run returns.
// The two callbacks capture nothing and reach the source and the result through the context
// pointer, so ctx, src and r must live until run returns.
Parse parse(const Bytes &data, unsigned dicbit, size_t chunk = 1 << 16, size_t stop_after = SIZE_MAX) {
  LzFinder f(dicbit);
  Source src{&data, 0, chunk};
  struct Ctx {
    Source *src;
    Parse *out;
    size_t stop_after;
  };
  Parse r;
  Ctx ctx{&src, &r, stop_after};
  r.read = f.run(
      [](void *c, uint8_t *p, size_t n) -> size_t {
        Source &s = *static_cast<Ctx *>(c)->src;
        // The last bound falls to 0 once the data is used up, and returning 0 tells the finder
        // that the input has ended. memcpy is then skipped, as an empty vector may have a null
        // data pointer.
        n = std::min({n, s.chunk, s.data->size() - s.at});
        if (n) memcpy(p, s.data->data() + s.at, n);
        s.at += n;
        return n;
      },
      [](void *c, uint16_t sym, uint16_t pos) -> bool {
        Ctx &x = *static_cast<Ctx *>(c);
        x.out->items.push_back({sym, pos});
        // The item is stored before the test, so with stop_after 10 the tenth item is kept and the
        // callback then returns false.
        return x.out->items.size() < x.stop_after;
      },
      &ctx);
  return r;
}

// Expands items, failing on any item the format or the window does not allow.
::testing::AssertionResult expands_to(const std::vector<Item> &items, const Bytes &data, unsigned dicbit) {
  Bytes out;
  for (size_t k = 0; k < items.size(); k++) {
    const Item &it = items[k];
    if (it.c < 256) {
      if (it.p != 0) return ::testing::AssertionFailure() << "literal " << k << " with a position";
      out.push_back(static_cast<uint8_t>(it.c));
      continue;
    }
    // Symbol 256 stands for length 3 and 509 for length 256; the position is the distance minus
    // one. So {256, 0} repeats the last byte three times. The checks below must pass before the
    // copy, or it could index before the start of out.
    const size_t len = it.c - 253u, dist = it.p + 1u;
    if (it.c > 509) return ::testing::AssertionFailure() << "item " << k << " symbol " << it.c;
    if (dist > (size_t{1} << dicbit)) return ::testing::AssertionFailure() << "item " << k << " beyond the window";
    if (dist > out.size()) return ::testing::AssertionFailure() << "item " << k << " before the first byte";
    // Copying goes byte by byte because a match may overlap its own output: when the distance is
    // shorter than the length, later bytes come from ones just appended.
    for (size_t j = 0; j < len; j++) out.push_back(out[out.size() - dist]);
  }
  if (out != data) {
    // If one sequence is a prefix of the other, i ends at the shorter length.
    size_t i = 0;
    while (i < out.size() && i < data.size() && out[i] == data[i]) i++;
    return ::testing::AssertionFailure() << "expanded " << out.size() << " bytes of " << data.size()
                                         << ", first difference at " << i;
  }
  return ::testing::AssertionSuccess();
}

// Gives 0 when the items hold no match.
size_t longest_distance(const std::vector<Item> &items) {
  size_t d = 0;
  for (const Item &it : items)
    if (it.c >= 256) d = std::max<size_t>(d, it.p + 1u);
  return d;
}

Bytes periodic(size_t period, size_t total) { return sample_periodic(period, total, 7); }

struct Case {
  const char *what;
  Bytes data;
};

// The 'z' run goes in after the noise, so its offset of 150000 already counts the 5000 noise
// bytes. The 700000 bytes of text exceed ten windows of 65536, so the finder has to move its
// window repeatedly.
std::vector<Case> cases() {
  Bytes runs(100000, 'a');
  Bytes mixed = sample_text(200000, 3);
  Bytes noise = sample_noise(5000, 9);
  mixed.insert(mixed.begin() + 70000, noise.begin(), noise.end());
  mixed.insert(mixed.begin() + 150000, 300, 'z');
  return {
      {"empty", {}},
      {"one byte", {'x'}},
      {"two bytes", {'x', 'x'}},
      {"abab", to_bytes("abab")},
      {"a run", runs},
      {"text over several window moves", sample_text(700000, 5)},
      {"text with noise and a run", mixed},
      {"noise", sample_noise(70000, 2)},
  };
}

TEST(LzFinder, ItemsExpandToTheInputForEveryWindow) {
  for (unsigned dicbit : {15u, 16u})
    for (const Case &c : cases()) {
      Parse p = parse(c.data, dicbit);
      EXPECT_EQ(p.read, c.data.size()) << c.what;
      EXPECT_TRUE(expands_to(p.items, c.data, dicbit)) << c.what << ", dicbit " << dicbit;
    }
}

TEST(LzFinder, ShortReadsGiveTheSameItems) {
  // Reads that end inside the look-ahead must not change the parse.
  Bytes data = sample_text(300000, 11);
  Parse whole = parse(data, 16);
  // 97 bytes is well under the longest match of 256, so one match can span several reads.
  Parse pieces = parse(data, 16, 97);
  EXPECT_TRUE(whole.items == pieces.items);
}

TEST(LzFinder, PeriodsOfTheWholeWindowAreFound) {
  for (unsigned dicbit : {15u, 16u}) {
    const size_t window = size_t{1} << dicbit;
    // Each byte after the first period equals the one exactly a window back, so the largest
    // permitted distance must turn up.
    Bytes data = periodic(window, 3 * window + 1000);
    Parse p = parse(data, dicbit);
    EXPECT_TRUE(expands_to(p.items, data, dicbit)) << dicbit;
    EXPECT_EQ(longest_distance(p.items), window) << dicbit;
    // After the first period everything is matches of 256 bytes or the tail.
    size_t literals = 0;
    for (const Item &it : p.items) literals += it.c < 256;
    // The first period may take up to window literals; two more are allowed for a tail too short
    // for the minimum match of 3.
    EXPECT_LE(literals, window + 2) << dicbit;
    // One byte more than the window is out of reach.
    Bytes far = periodic(window + 1, 3 * window);
    EXPECT_LE(longest_distance(parse(far, dicbit).items), window) << dicbit;
  }
}

TEST(LzFinder, StopsWhenTheSinkSaysSo) {
  Bytes data = sample_text(100000, 4);
  Parse p = parse(data, 16, 1 << 16, 10);
  EXPECT_EQ(p.items.size(), 10u);
}

// Blocks as a writer sees them: items per block.
struct BlockLog {
  // The 1 is a count: the log starts with one empty block, so items have somewhere to go before
  // any block end is reported.
  std::vector<std::vector<Item>> blocks{1};
};

// Items join the newest block, and the end callback opens another. The log must outlive the
// LzBlocks that uses the writer.
LzBlocks::Writer log_writer(BlockLog &log) {
  return {[](void *c, uint16_t sym, uint16_t pos) { static_cast<BlockLog *>(c)->blocks.back().push_back({sym, pos}); },
          [](void *c) { static_cast<BlockLog *>(c)->blocks.emplace_back(); }, &log};
}

// xorshift symbols from an alphabet of `count` values starting at `first`.
std::vector<Item> literals(size_t n, unsigned first, unsigned count, uint64_t seed) {
  // The seed must not be 0, since xorshift would then stay at 0 and repeat the first symbol.
  std::vector<Item> items;
  for (size_t i = 0; i < n; i++) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    items.push_back({static_cast<uint16_t>(first + seed % count), 0});
  }
  return items;
}

TEST(LzBlocks, CutsWhereTheStatisticsChange) {
  BlockLog log;
  LzBlocks b(17, 60000, log_writer(log));
  // A whole number of chunks puts the change on a chunk boundary, so the first block can be
  // required to hold exactly half the items.
  const size_t half = 20 * LzBlocks::CHUNK;
  std::vector<Item> items = literals(half, 'a', 8, 1);
  std::vector<Item> upper = literals(half, 'A', 26, 2);
  items.insert(items.end(), upper.begin(), upper.end());
  for (const Item &it : items) b.add(it.c, it.p);
  b.flush();
  // Two entries mean a single end call, between the blocks; flush must pass on the last items
  // without reporting another end.
  ASSERT_EQ(log.blocks.size(), 2u);
  EXPECT_EQ(log.blocks[0].size(), half);
  std::vector<Item> passed = log.blocks[0];
  passed.insert(passed.end(), log.blocks[1].begin(), log.blocks[1].end());
  EXPECT_TRUE(passed == items);
}

TEST(LzBlocks, NoBlockOutgrowsTheBuffer) {
  // Items as the coder stores them: 1 byte a literal, 3 a match, 1 per 8 items.
  auto bytes = [](const std::vector<Item> &block) {
    size_t n = (block.size() + 7) / 8;
    for (const Item &it : block) n += it.c >= 256 ? 3 : 1;
    return n;
  };
  BlockLog log;
  LzBlocks b(16, 16384, log_writer(log));
  std::vector<Item> items = literals(100000, 0, 256, 3);
  // Every third item becomes a match, with symbols 256 to 509 and positions up to 32767.
  for (size_t i = 0; i < items.size(); i += 3) items[i] = {static_cast<uint16_t>(256 + i % 254), static_cast<uint16_t>(i % 32768)};
  for (const Item &it : items) b.add(it.c, it.p);
  b.flush();
  size_t total = 0;
  for (const auto &block : log.blocks) {
    EXPECT_LE(bytes(block) + 24, 16384u);
    total += block.size();
  }
  EXPECT_EQ(total, items.size());
  // The items need 33334 * 3 + 66666 + 12500 = 179168 bytes, which cannot fit in ten buffers of
  // 16384.
  EXPECT_GT(log.blocks.size(), 10u);
}

uint16_t crc16_of(const Bytes &data) { return calccrc(0, data.data(), static_cast<unsigned>(data.size())); }

// Packs with -lh6-/-lh7- and reads the stream back with the test-side reader.
TEST(LzFinder, PackedMembersReadBack) {
  for (int method : {LZHUFF6_METHOD_NUM, LZHUFF7_METHOD_NUM}) {
    const unsigned dicbit = static_cast<unsigned>(method_table[method].dicbit);
    std::vector<Case> all = cases();
    // The period follows the method's own window, so matches at the full distance also pass
    // through the coder and the reader.
    all.push_back({"largest distance", periodic(size_t{1} << dicbit, 200000)});
    for (const Case &c : all) {
      if (c.data.empty()) continue;  // empty files are never coded
      Packed r = pack(c.data, method);
      EXPECT_EQ(r.method, method) << c.what;
      EXPECT_EQ(r.original, c.data.size()) << c.what;
      EXPECT_EQ(r.crc, crc16_of(c.data)) << c.what;
      if (r.unpackable) {
        // The caller stores such a member: its sizes must say so.
        EXPECT_GE(r.packed, r.original) << c.what;
        continue;
      }
      EXPECT_LT(r.packed, c.data.size()) << c.what;
      EXPECT_EQ(r.packed, r.data.size()) << c.what;
      std::string err;
      auto blocks = reference_blocks(r.data, r.original, &err, dicbit + 1, 5);
      EXPECT_EQ(err, "") << c.what;
      EXPECT_TRUE(reference_expand(blocks, dicbit) == c.data) << c.what << ", method " << method;
    }
  }
}

TEST(LzFinder, WideBlocksShortenCodesSilently) {
  // 22 literals with Fibonacci counts in one block: the tree is 21 deep, and
  // the codes are cut to 16 bits without the "17" that -lh5- writes.
  std::vector<Item> items;
  std::vector<unsigned> left;
  unsigned a = 1, b = 1;
  for (int i = 0; i < 22; i++) {
    left.push_back(a);
    unsigned t = a + b;
    a = b;
    b = t;
  }
  // Each pass emits one of every symbol that still has a count, which spreads the symbols through
  // the block. The counts run 1, 1, 2, 3 up to 17711 and add up to 46367 literals; the last 6765
  // passes emit only the final symbol.
  for (bool more = true; more;) {
    more = false;
    for (unsigned i = 0; i < left.size(); i++)
      if (left[i] > 0) {
        left[i]--;
        items.push_back({static_cast<uint16_t>('A' + i), 0});
        more = true;
      }
  }
  Bytes data;
  for (const Item &it : items) data.push_back(static_cast<uint8_t>(it.c));
  encode_stream s;
  encode_alloc(s, LZHUFF7_METHOD_NUM);
  FILE *out = tmpfile();
  s.outfile = out;
  s.origsize = 1u << 30;
  testing::internal::CaptureStderr();
  encode_start_st1(s);
  // Items go straight to the coder: the finder would turn repeats into matches and spoil the
  // Fibonacci counts.
  for (const Item &it : items) output_st1(s, it.c, it.p);
  encode_end_st1(s);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  Bytes packed = bytes_of(out);
  fclose(out);
  std::string err;
  auto blocks = reference_blocks(packed, static_cast<uint32_t>(data.size()), &err, 17, 5);
  EXPECT_EQ(err, "");
  // A second block would split the counts over two trees, and the tree might no longer be deep
  // enough to need cutting.
  EXPECT_EQ(blocks.size(), 1u);
  EXPECT_TRUE(reference_expand(blocks, 16) == data);
}

TEST(LzFinder, NoiseIsLeftToTheStoredFallback) {
  Packed r = pack(sample_noise(50000, 5), LZHUFF7_METHOD_NUM);
  EXPECT_TRUE(r.unpackable);
  EXPECT_GE(r.packed, r.original);
}

TEST(LzFinder, CorpusReadsBack) {
  const std::string dir = corpus_dir();
  if (dir.empty()) GTEST_SKIP() << "corpus not found beside the source tree";
  for (const char *file : {"text.tar", "docs.tar", "binary", "random.bin", "runs.bin"}) {
    Bytes data = read_file(dir + "/" + file);
    // Stops here on an empty result, since the coder is not meant to be given empty data.
    ASSERT_FALSE(data.empty()) << file;
    Packed r = pack(data, LZHUFF7_METHOD_NUM);
    // A file that does not shrink, as random data may not, is checked by its sizes alone and not
    // read back.
    if (r.unpackable) {
      EXPECT_GE(r.packed, r.original) << file;
      continue;
    }
    std::string err;
    auto blocks = reference_blocks(r.data, r.original, &err, 17, 5);
    EXPECT_EQ(err, "") << file;
    EXPECT_TRUE(reference_expand(blocks, 16) == data) << file;
  }
}

}  // namespace
