// The sliding-dictionary decoder with the -lh4-/-lh5- block decoder, driven
// through decode_lzhuf on hand-assembled packed streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "crcio.h"
#include "extract.h"
#include "slidehuf.h"
#include "support/codec_streams.h"
#include "support/st1_writer.h"

namespace {

using st1::Block;
using st1::Code;
using st1::Item;
using st1::lit;
using st1::match;

std::vector<Item> literals(const std::string &s) {
  std::vector<Item> v;
  for (unsigned char ch : s) v.push_back(lit(ch));
  return v;
}

// Deterministic bytes that contain no long repeats.
std::string noise(size_t n, uint32_t seed) {
  std::string s;
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    s.push_back(static_cast<char>(seed >> 23));
  }
  return s;
}

template <typename... Parts>
std::vector<Item> items(Parts... parts) {
  std::vector<Item> v;
  (v.insert(v.end(), parts.begin(), parts.end()), ...);
  return v;
}

struct Case {
  const char *name;
  int method;
  std::vector<Block> blocks;
  long original;
  std::string want;  // empty: the plain expansion of the items
};

unsigned dicsiz_of(int method) { return method == LZHUFF4_METHOD_NUM ? 4096 : 8192; }

std::vector<Case> cases() {
  std::vector<Case> v;

  v.push_back({"single-symbol character code", 5, {Block{literals("AAAAAAAAAA")}}, 10, "AAAAAAAAAA"});

  v.push_back({"single-symbol position code 1 costs no bits",
               5,
               {Block{items(literals("ab"), std::vector<Item>{match(3, 2), match(4, 2)})}},
               9,
               "ababababa"});
  v.push_back({"single-symbol position code 3 costs its two extra bits",
               5,
               {Block{items(literals("abcdefgh"), std::vector<Item>{match(3, 5), match(3, 8)})}},
               14,
               "abcdefghdefdef"});

  // Entries 3, 4 and 5 of the length-transmitting code are sent as z = 3.
  {
    std::vector<unsigned> syms{'a', 'c'};
    for (unsigned s = 'h'; s <= 'u'; s++) syms.push_back(s);
    std::vector<uint8_t> c_len(CHAR_CODE_COUNT, 0);
    for (unsigned s : syms) c_len[s] = 4;  // 16 codes of 4 bits: length symbol 6
    Block b{literals("achijklmnopqrstuuach")};
    b.c = Code::lengths(c_len);
    b.t = Code::lengths({2, 2, 2, 0, 0, 0, 2});  // symbols 0, 1, 2 and 6
    v.push_back({"zero-run field z = 3", 5, {b}, 20, "achijklmnopqrstuuach"});
  }

  // Counts 1 and 2 stop before the third entry, so no zero-run field is read.
  {
    Block one{literals("qqqqq")};
    one.t = Code::lengths({0});
    Block two{literals("rrr")};
    two.t = Code::lengths({1, 1});
    v.push_back({"length-transmitting counts 1 and 2", 5, {one, two}, 8, "qqqqqrrr"});
  }

  {
    Block big{std::vector<Item>(65536, lit('x'))};
    big.size_field = 0;
    v.push_back({"block-size field 0 holds 65536 codes",
                 5,
                 {big, Block{literals("yz")}},
                 65538,
                 std::string(65536, 'x') + "yz"});
  }

  {
    const std::string h = noise(8192, 7);
    v.push_back({"position symbols 1 and 13, up to the farthest position",
                 5,
                 {Block{literals(h.substr(0, 5000))},
                  Block{items(literals(h.substr(5000)),
                              std::vector<Item>{match(5, 2), match(7, 4097), match(4, 5000), lit('!'),
                                                match(9, 8192), match(3, 8191)})}},
                 8192 + 5 + 7 + 4 + 1 + 9 + 3,
                 ""});
  }

  {
    const std::string h = noise(5000, 11);
    v.push_back({"-lh4- positions beyond the dictionary wrap inside it",
                 4,
                 {Block{items(literals(h), std::vector<Item>{match(6, 4097 + 100), match(8, 8192), match(3, 4096)})}},
                 5000 + 6 + 8 + 3,
                 ""});
  }

  for (int method : {4, 5}) {
    const unsigned d = dicsiz_of(method);
    const std::string h = noise(d - 2, 3);
    v.push_back({method == 4 ? "-lh4- matches across the dictionary end" : "-lh5- matches across the dictionary end",
                 method,
                 {Block{items(literals(h), std::vector<Item>{match(10, 3), match(20, 15), lit('#'), match(256, d)})}},
                 static_cast<long>(d - 2 + 10 + 20 + 1 + 256),
                 ""});
  }

  v.push_back({"matches reaching before the first byte give blanks",
               5,
               {Block{items(std::vector<Item>{match(4, 6)}, literals("a"), std::vector<Item>{match(3, 5)})}},
               8,
               "    a   "});
  v.push_back({"a first match of distance 1 repeats a blank",
               5,
               {Block{items(std::vector<Item>{match(5, 1)}, literals("b"), std::vector<Item>{match(3, 1)})}},
               9,
               "     bbbb"});

  for (int method : {4, 5}) {
    const unsigned d = dicsiz_of(method);
    const std::string h = noise(d - 256 - 100, 5);
    v.push_back({method == 4 ? "-lh4- member of exactly dicsiz bytes" : "-lh5- member of exactly dicsiz bytes",
                 method,
                 {Block{items(literals(h), std::vector<Item>{match(256, 1000), match(100, 7)})}},
                 static_cast<long>(d),
                 ""});
  }

  v.push_back({"a last match past the original size is cut",
               5,
               {Block{items(literals("ab"), std::vector<Item>{match(10, 2)})}},
               5,
               "ababa"});

  // Codes of every length from 1 to 16 (character/length and length-transmitting)
  // and 1 to 13 (position) go through the overflow trees.
  {
    std::vector<unsigned> c_syms;
    for (unsigned s = 'a'; s <= 'm'; s++) c_syms.push_back(s);
    for (unsigned s = 256; s <= 259; s++) c_syms.push_back(s);
    std::vector<unsigned> p_syms;
    for (unsigned j = 0; j < 14; j++) p_syms.push_back(j);
    std::vector<Item> its;
    for (unsigned i = 0; i < 8300; i++) its.push_back(lit(static_cast<uint8_t>('a' + (i * 7 + i / 13) % 13)));
    for (unsigned i = 0; i < 400; i++) {
      const unsigned c = c_syms[(i * 5) % c_syms.size()];
      if (c < 256) {
        its.push_back(lit(static_cast<uint8_t>(c)));
      } else {
        const unsigned j = p_syms[i % 14];
        const unsigned p = j == 0 ? 0 : (1u << (j - 1)) + (i * 37) % (1u << (j - 1));
        its.push_back(Item{static_cast<uint16_t>(c), static_cast<uint16_t>(p)});
      }
    }
    Block b{its};
    b.c = Code::lengths(st1::skewed_lengths(c_syms, CHAR_CODE_COUNT));
    b.p = Code::lengths(st1::skewed_lengths(p_syms, POS_CODE_COUNT));
    // Length symbols used: 2 (the long zero runs) and 3..18 (lengths 1..16).
    std::vector<unsigned> t_syms{2};
    for (unsigned t = 3; t <= 18; t++) t_syms.push_back(t);
    b.t = Code::lengths(st1::skewed_lengths(t_syms, LEN_CODE_COUNT));
    Block again = b;  // a second block with the same codes: tables rebuilt alike
    long total = 0;
    for (const Block &x : {b, again})
      for (const Item &it : x.items) total += it.c < 256 ? 1 : it.c - 253;
    v.push_back({"codes of up to 16 bits through the overflow trees", 5, {b, again}, total, ""});
  }

  return v;
}

TEST(Decode, HandAssembledStreams) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> packed = st1::stream(c.blocks);
    const std::string want =
        c.want.empty() ? st1::expand(c.blocks, dicsiz_of(c.method), static_cast<size_t>(c.original)) : c.want;
    ASSERT_EQ(want.size(), static_cast<size_t>(c.original));
    const Decoded d = decode_member(c.method, packed, c.original);
    EXPECT_EQ(d.out.size(), want.size());
    EXPECT_TRUE(d.out == want);
    EXPECT_EQ(d.crc, crc_of(want));
  }
}

TEST(Decode, EmptyMemberWritesNothing) {
  const Decoded d = decode_member(5, {0xFF, 0xFF, 0xFF}, 0);
  EXPECT_EQ(d.out, "");
  EXPECT_EQ(d.crc, 0);
}

// Corrupt streams: counts beyond the alphabets, lengths above 16, single-symbol
// values beyond the alphabets. Decoding stays in bounds and ends with the
// member's size or where the packed data ran out; values beyond an alphabet
// decode as symbol 0.
struct CorruptCase {
  const char *name;
  std::vector<uint8_t> packed;
  long original;
  std::string want;  // empty: only the size is checked
};

std::vector<CorruptCase> corrupt_cases() {
  std::vector<CorruptCase> v;
  {
    BitWriter bw;
    bw.put(16, 4);
    bw.put(5, 31);  // 31 length-transmitting entries: 28 of length 20 and a zero run of 3
    for (int i = 0; i < 28; i++) {
      bw.put(16, 0xFFFF);  // 111 and thirteen one-bits
      bw.put(1, 0);
      if (i == 2) bw.put(2, 3);
    }
    bw.put(9, 0);
    bw.put(9, 511);  // character code: one symbol, beyond the alphabet
    bw.put(4, 0);
    bw.put(4, 15);  // position code: one symbol, beyond the alphabet
    v.push_back({"counts and lengths beyond the length-transmitting code", bw.finish(), 4, std::string(4, '\0')});
  }
  {
    BitWriter bw;
    bw.put(16, 3);
    bw.put(5, 4);  // length-transmitting lengths 1, 0, 2, 2: symbols 0, 2, 3
    bw.put(3, 1);
    bw.put(3, 0);
    bw.put(3, 2);
    bw.put(2, 0);
    bw.put(3, 2);
    bw.put(9, 511);   // 511 character lengths:
    bw.put(2, 0b11);  // symbol 3, a length of 1
    bw.put(2, 0b10);  // symbol 2, a run of 20 + 511 zeros, far past the last entry
    bw.put(9, 511);
    bw.put(4, 0);
    bw.put(4, 0);
    v.push_back({"a zero run past the last character length", bw.finish(), 3, ""});
  }
  {
    BitWriter bw;
    bw.put(16, 2);
    bw.put(5, 0);
    bw.put(5, 0);
    bw.put(9, 0);
    bw.put(9, 256);  // every code: a match of 3
    bw.put(4, 0);
    bw.put(4, 14);  // position beyond the alphabet: taken as distance 1
    v.push_back({"a position symbol beyond the alphabet", bw.finish(), 6, "      "});
  }
  {
    BitWriter bw;
    bw.put(16, 5);
    bw.put(5, 0);
    bw.put(5, 3);  // every length-transmitting decode gives length 1
    bw.put(9, 511);  // 511 lengths of 1: far too many codes
    bw.put(4, 15);  // 15 position lengths of 1
    for (int i = 0; i < 15; i++) bw.put(3, 1);
    v.push_back({"an over-full character code and 15 position lengths", bw.finish(), 300, ""});
  }
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    std::vector<uint8_t> bytes;
    uint32_t x = seed;
    for (int i = 0; i < 3000; i++) {
      x = x * 1664525u + 1013904223u;
      bytes.push_back(static_cast<uint8_t>(x >> 24));
    }
    v.push_back({"noise", bytes, 50000, ""});
  }
  return v;
}

TEST(Decode, CorruptStreamsEndSoundly) {
  for (int method : {4, 5, 11, 12}) {
    for (const CorruptCase &c : corrupt_cases()) {
      SCOPED_TRACE(testing::Message() << c.name << ", method " << method);
      testing::internal::CaptureStderr();
      const Decoded d = decode_member(method, c.packed, c.original);
      testing::internal::GetCapturedStderr();
      EXPECT_TRUE(ends_soundly(d, c.original)) << d.out.size();
      // The fields were laid out for the 4-bit position count of -lh4-/-lh5-.
      if (!c.want.empty() && method <= LZHUFF5_METHOD_NUM) {
        EXPECT_TRUE(d.out == c.want);
      }
    }
  }
}

// The block coder's own loop reads every stream as the general loop does
// with decode_c_st1 and decode_p_st1: the same bytes, the same end, the same
// packed bytes taken, for good and damaged streams of every window.
uint16_t general_c_st1(decode_stream &s) { return decode_c_st1(s); }

TEST(Decode, BlockLoopAgreesWithTheGeneralLoop) {
  std::vector<std::vector<uint8_t>> inputs;
  for (const Case &c : cases()) inputs.push_back(st1::stream(c.blocks));
  for (const CorruptCase &c : corrupt_cases()) inputs.push_back(c.packed);
  for (int method : {LZHUFF4_METHOD_NUM, LZHUFF5_METHOD_NUM, LZHUFF6_METHOD_NUM, LZHUFF7_METHOD_NUM}) {
    method_info general = method_table[method];
    general.decoder.decode_c = general_c_st1;
    for (size_t i = 0; i < inputs.size(); i++) {
      SCOPED_TRACE(testing::Message() << "method " << method << ", input " << i);
      const std::vector<uint8_t> &packed = inputs[i];
      std::string got[2];
      codec_result r[2];
      testing::internal::CaptureStderr();
      for (int k = 0; k < 2; k++) {
        FILE *in = stream_of(packed);
        FILE *out = tmpfile();
        auto s = std::make_unique<decode_stream>();
        const interfacing io{in, out, 70000, static_cast<uint32_t>(packed.size()), general.dicbit, method};
        r[k] = decode(*s, io, k == 0 ? method_table[method] : general);
        got[k] = contents_of(out);
        fclose(in);
        fclose(out);
      }
      testing::internal::GetCapturedStderr();
      EXPECT_TRUE(got[0] == got[1]) << got[0].size() << " and " << got[1].size() << " bytes";
      EXPECT_EQ(r[0].crc, r[1].crc);
      EXPECT_EQ(r[0].packed, r[1].packed);
      EXPECT_EQ(r[0].ended_early, r[1].ended_early);
    }
  }
}

// The reader takes no more than the packed size from the archive, and reads
// 0xFF bytes past the end of the file.
TEST(Decode, PackedSizeBoundsTheInput) {
  std::vector<Block> blocks{Block{literals("hello, hello")}};
  std::vector<uint8_t> packed = st1::stream(blocks);
  const size_t n = packed.size();
  packed.insert(packed.end(), {1, 2, 3});  // bytes of the next member
  quiet = TRUE;
  FILE *in = stream_of(packed);
  FILE *out = tmpfile();
  const codec_result r = decode_lzhuf(in, out, 12, static_cast<long>(n), "m", LZHUFF5_METHOD_NUM);
  EXPECT_EQ(ftell(in), static_cast<long>(n));
  EXPECT_EQ(r.packed, n);
  EXPECT_EQ(contents_of(out), "hello, hello");
  fclose(in);
  fclose(out);
  quiet = FALSE;

  // A packed size beyond the end of the data: the data ends early.
  testing::internal::CaptureStderr();
  const Decoded d = decode_member(LZHUFF5_METHOD_NUM, {0x00, 0x05}, 100, 50);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(d.result.ended_early);
  EXPECT_LT(d.out.size(), 100u);
}

}  // namespace

namespace {

// A scripted coder in place of a method's coders, to watch the dictionary
// decoder alone.
struct Script {
  std::vector<Item> items;
  size_t next = 0;
  int c_calls = 0;
  unsigned dicbit_at_start = 0;
};
Script script;

void script_start(decode_stream &s) { script.dicbit_at_start = s.dicbit; }
uint16_t script_c(decode_stream &) {
  script.c_calls++;
  return script.next < script.items.size() ? script.items[script.next].c : 'z';
}
uint16_t script_p(decode_stream &) { return script.items[script.next++].p; }
uint16_t script_c_advancing(decode_stream &s) {
  const uint16_t c = script_c(s);
  if (c < 256) script.next++;
  return c;
}

class ScriptedCoder : public testing::Test {
 protected:
  // Decodes a member of `method` whose coders are the script; `s` may be a
  // stream that decoded before.
  std::string run(int method, std::vector<Item> its, long original, decode_stream *reused = nullptr) {
    script = Script{std::move(its)};
    method_info m = method_table[method];
    m.np = 0;  // not the block coder's direct path
    m.decoder = decode_option{script_c_advancing, script_p, script_start};
    decode_stream fresh;
    decode_stream &s = reused ? *reused : fresh;
    FILE *out = tmpfile();
    interfacing io{nullptr, out, static_cast<uint32_t>(original), 0, m.dicbit, method};
    decode(s, io, m);
    std::string got = contents_of(out);
    fclose(out);
    return got;
  }
};

TEST_F(ScriptedCoder, MatchOffsetAndDictionaryPerMethod) {
  struct Row {
    int method;
    uint16_t dicbit;
    const char *after_a;  // 'a', then symbol 256 with distance value 0
  };
  const Row rows[] = {{1, 12, "aaaa"}, {2, 13, "aaaa"}, {3, 13, "aaaa"}, {4, 12, "aaaa"},
                      {5, 13, "aaaa"}, {6, 11, "aaa"},  {7, 12, "aaaa"}, {8, 13, "aaa"}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.method);
    const std::string want = r.after_a;
    EXPECT_EQ(run(r.method, {lit('a'), Item{256, 0}}, static_cast<long>(want.size())), want);
    EXPECT_EQ(script.dicbit_at_start, r.dicbit);
    // Symbol 257 at the very start, reaching 6 bytes back, yields blanks.
    const std::string blanks(want.size(), ' ');
    EXPECT_EQ(run(r.method, {Item{257, 5}}, static_cast<long>(blanks.size())), blanks);
  }
}

TEST_F(ScriptedCoder, EmptyMemberAsksForNoSymbol) {
  EXPECT_EQ(run(5, {lit('a')}, 0), "");
  EXPECT_EQ(script.c_calls, 0);
}

// Matches longer than 256 bytes (the older methods reach 287) are copied in
// full, also when they run through the whole dictionary more than once.
TEST_F(ScriptedCoder, LongMatchesWrap) {
  const std::string h = noise(2040, 9);
  std::vector<Item> its = literals(h);
  std::string want = h;
  its.push_back(Item{287 + 253, 99});
  for (int k = 0; k < 287; k++) want.push_back(want[want.size() - 100]);
  EXPECT_TRUE(run(LZHUFF2_METHOD_NUM, its, static_cast<long>(want.size())) == want);

  // -lzs-: a 2048-byte dictionary, and 2048 back from byte 2040 lies before the first byte.
  its = literals(h);
  want = h;
  its.push_back(Item{5000 + 254, 2047});
  for (int k = 0; k < 5000; k++) {
    const size_t at = want.size();
    want.push_back(at >= 2048 ? want[at - 2048] : ' ');
  }
  EXPECT_TRUE(run(LARC_METHOD_NUM, its, static_cast<long>(want.size())) == want);
}

TEST_F(ScriptedCoder, OutputConversionStartsAfreshForEveryMember) {
  text_mode = TRUE;
  euc_mode = TRUE;
  decode_stream s;
  s.putc_euc_cache = 0x82;  // a lead byte left waiting by an earlier member
  const std::string out = run(5, {lit('a'), lit('b')}, 2, &s);
  text_mode = FALSE;
  euc_mode = FALSE;
  EXPECT_EQ(out, "ab");
}

}  // namespace
