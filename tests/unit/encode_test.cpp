// The dictionary encoder's item stream and the -lh5- block format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common.h"
#include "crcio.h"
#include "slidehuf.h"
#include "support/bitwriter.h"
#include "support/encode_io.h"
#include "support/exit_hook.h"
#include "support/lh5_reference.h"
#include "support/sample_data.h"
#include "support/st1_writer.h"

namespace {

std::vector<Item> items_of(const Bytes &data, int method = LZHUFF5_METHOD_NUM) { return record_items(data, method); }

std::vector<Item> literals(const std::string &s) {
  std::vector<Item> v;
  for (unsigned char ch : s) v.push_back({ch, 0});
  return v;
}

Item match(unsigned length, unsigned distance) {
  return {static_cast<uint16_t>(length + 253), static_cast<uint16_t>(distance - 1)};
}

std::vector<Item> cat(std::vector<Item> a, const std::vector<Item> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(EncodeItems, KnownSequences) {
  struct Case {
    const char *name;
    Bytes data;
    std::vector<Item> want;
  };
  const Case cases[] = {
      {"one byte", to_bytes("x"), literals("x")},
      {"abab", to_bytes("abab"), literals("abab")},
      {"abcabcabcabc", to_bytes("abcabcabcabc"), cat(literals("abc"), {match(9, 3)})},
      {"300 equal bytes", Bytes(300, 'z'), cat(literals("z"), {match(256, 1), match(43, 1)})},
      {"late choice", to_bytes("abcdXbcdefYabcdef"),
       cat(cat(cat(literals("abcdX"), {match(3, 4)}), literals("efYa")), {match(5, 7)})},
  };
  for (const Case &c : cases) {
    std::vector<Item> got = items_of(c.data);
    EXPECT_EQ(got, c.want) << c.name << ": got " << describe(got) << "\nwant " << describe(c.want);
  }
}

// ---- block format, bit for bit ----

// Bits written as a string of '0'/'1' (blanks ignored) and then 7 zero bits
// to complete the last byte, as the coder ends a member.
Bytes bits(const std::string &s) {
  BitWriter w;
  for (char ch : s)
    if (ch == '0' || ch == '1') w.put(1, ch == '1');
  w.put(7, 0);
  Bytes b = w.finish();
  if (w.nbits != 0) b.pop_back();  // a partial byte is never written
  return b;
}

std::string bin(unsigned width, unsigned v) {
  std::string s;
  for (unsigned i = width; i-- > 0;) s += ((v >> i) & 1) ? '1' : '0';
  return s + ' ';
}

TEST(BlockFormat, ExactBits) {
  struct Case {
    const char *name;
    std::vector<Item> items;
    std::string want;
  };
  std::vector<Item> one_byte(5, Item{'A', 0});
  std::vector<Item> sixteen;
  for (uint16_t c = 'A'; c <= 'P'; c++) sixteen.push_back({c, 0});
  const Case cases[] = {
      // Every item the same byte: single-symbol forms, no bits per item.
      {"one repeated byte", one_byte, bin(16, 5) + bin(5, 0) + bin(5, 0) + bin(9, 0) + bin(9, 'A') + bin(4, 0) + bin(4, 0)},
      // No matches: the position code is the single symbol 0. c_len holds 97
      // zeros (symbol 2, 77), then lengths 1, 1 (symbol 3 twice).
      {"no matches", literals("aab"),
       bin(16, 3) + bin(5, 4) + "000 000 001 00 001 " + bin(9, 99) + "0" + bin(9, 77) + "1 1 " + bin(4, 0) + bin(4, 0) +
           "0 0 1"},
      // 19 zeros between 'a' and 'u': symbol 0, then symbol 1 with 15. The
      // length code gets lengths 3, 3, 2, 1 for symbols 0..3.
      {"19 zero lengths", literals("au"),
       bin(16, 2) + bin(5, 4) + "011 011 010 00 001 " + bin(9, 118) + "10" + bin(9, 77) + "0 " + "110 111 1111 " + "0 " +
           bin(4, 0) + bin(4, 0) + "0 1"},
      // Length-transmitting entries 3..5 zero: z is 3 and entry 6 follows.
      {"zero-run field 3", sixteen,
       bin(16, 16) + bin(5, 7) + "000 000 001 11 001 " + bin(9, 81) + "0" + bin(9, 45) + std::string(16, '1') + " " +
           bin(4, 0) + bin(4, 0) +
           "0000 0001 0010 0011 0100 0101 0110 0111 1000 1001 1010 1011 1100 1101 1110 1111"},
      // Positions 0, 1 and 8191: symbols 0 (no extra bits), 1 (none) and 13
      // (12 extra bits, all 1). Position lengths: 2, 1, 0 x 11, 2.
      {"positions", {{'a', 0}, {256, 0}, {256, 1}, {256, 8191}},
       bin(16, 4) + bin(5, 4) + "000 000 001 00 001 " + bin(9, 257) + "0" + bin(9, 77) + "1 " + "0" + bin(9, 138) + "1 " +
           bin(4, 14) + "010 001 " + std::string(33, '0') + " 010 " + "0 " + "1 10 " + "1 0 " + "1 11 111111111111"},
  };
  for (const Case &c : cases) EXPECT_EQ(code_items(c.items), bits(c.want)) << c.name;
}

TEST(BlockFormat, BlocksHoldWholeGroups) {
  // A block is sent when a new group starts with fewer than 25 bytes free in
  // the 16384-byte buffer: after 1818 groups of 9 bytes (literals) or 655
  // groups of 25 bytes (matches).
  struct Case {
    const char *name;
    Item item;
    unsigned count;
    unsigned first_block;
  };
  const Case cases[] = {{"literals", {'q', 0}, 20000, 1818 * 8}, {"matches", {300, 77}, 8000, 655 * 8}};
  for (const Case &c : cases) {
    std::vector<Item> items(c.count, c.item);
    items[1] = {'r', 0};  // two symbols, so the codes are not empty
    Bytes packed = code_items(items);
    std::string err;
    uint32_t produced = 0;
    for (const Item &it : items) produced += it.c < 256 ? 1 : it.c - 253u;
    auto blocks = reference_blocks(packed, produced, &err);
    EXPECT_EQ(err, "") << c.name;
    ASSERT_EQ(blocks.size(), 2u) << c.name;
    EXPECT_EQ(blocks[0].size, c.first_block) << c.name;
    EXPECT_EQ(blocks[1].size, c.count - c.first_block) << c.name;
  }
}

TEST(BlockFormat, StopsAtThePackedLimit) {
  std::vector<Item> items;
  for (unsigned i = 0; i < 5000; i++) items.push_back({static_cast<uint16_t>((i * 7919u) & 0xFF), 0});
  Bytes full = code_items(items);
  int unpackable = 0;
  Bytes cut = code_items(items, 1000, &unpackable);
  EXPECT_EQ(unpackable, 1);
  ASSERT_EQ(cut.size(), 1000u);
  EXPECT_TRUE(std::equal(cut.begin(), cut.end(), full.begin()));
}

TEST(BlockFormat, WideWindowsThroughTheStreamsPositionCode) {
  // The block writer takes its position-code count and width from the
  // stream: with those of -lh6- and -lh7- its blocks decode as such, up to
  // the largest distance of each window.
  for (int method : {LZHUFF6_METHOD_NUM, LZHUFF7_METHOD_NUM}) {
    const method_info &m = method_table[method];
    const unsigned dicsiz = 1u << m.dicbit;
    std::vector<st1::Item> items;
    for (uint8_t c : sample_text(dicsiz + 5000, 4)) items.push_back(st1::lit(c));
    for (unsigned d = 1; d < dicsiz; d = d * 2 + 1) items.push_back(st1::match(3 + d % 200, d));
    items.push_back(st1::match(256, dicsiz));
    encode_stream s;
    ASSERT_NE(alloc_buf(s), nullptr);
    s.np = static_cast<unsigned>(m.np);
    s.pbit = static_cast<unsigned>(m.pbit);
    FILE *out = tmpfile();
    s.outfile = out;
    s.origsize = 1u << 30;
    encode_start_st1(s);
    for (const st1::Item &it : items) output_st1(s, it.c, it.p);
    encode_end_st1(s);
    const Bytes packed = bytes_of(out);
    fclose(out);
    const std::string want = st1::expand({st1::Block{items}}, dicsiz, SIZE_MAX);
    EXPECT_TRUE(decode_member(method, packed, static_cast<long>(want.size())).out == want) << m.id;
  }
}

TEST(EncodeItems, Lh1MatchesStopAt60) {
  std::vector<Item> want = literals("z");
  for (int i = 0; i < 4; i++) want.push_back(match(60, 1));
  want.push_back(match(59, 1));
  std::vector<Item> got = items_of(Bytes(300, 'z'), LZHUFF1_METHOD_NUM);
  EXPECT_EQ(got, want) << describe(got);
}

TEST(EncodeItems, CodingGoesOnAcrossWindowMoves) {
  // The window moves first after 7936 positions; a repeat that spans the
  // move is still found, and nothing is lost or doubled at the move.
  Bytes data = sample_text(7900, 3);
  Bytes tail(data.begin(), data.begin() + 600);
  data.insert(data.end(), tail.begin(), tail.end());
  std::vector<Item> got = items_of(data);
  size_t produced = 0;
  bool long_match_over_move = false;
  for (const Item &it : got) {
    size_t len = it.c < 256 ? 1 : it.c - 253u;
    if (it.c >= 256 && it.p == 7899 && produced < 7936 && produced + len > 7936) long_match_over_move = true;
    produced += len;
  }
  EXPECT_EQ(produced, data.size());
  EXPECT_TRUE(long_match_over_move) << describe(got);
}

// ---- memory ----

// Only the first request of the item buffer has this size with the 8192-byte
// dictionary. The dictionary size is known by the size of the window, 2 x
// 8192 + 256 bytes.
void *no_16k_block(size_t n) { return n == 16384 ? nullptr : std::malloc(n); }
void *no_8k_dictionary(size_t n) { return n == 2 * 8192 + 256 ? nullptr : std::malloc(n); }
void *nothing(size_t) { return nullptr; }

TEST(EncodeMemory, FallBacks) {
  Bytes data = sample_text(60000, 5);
  {
    // The item buffer shrinks to 14742 bytes: blocks of 1636 groups of 9 bytes.
    std::vector<Item> items(20000, Item{'q', 0});
    items[1] = {'r', 0};
    Bytes packed = code_items(items, 1u << 30, nullptr, no_16k_block);
    encode_stream s;
    s.allocate = no_16k_block;
    EXPECT_EQ(encode_alloc(s, LZHUFF5_METHOD_NUM), LZHUFF5_METHOD_NUM);
    EXPECT_EQ(s.bufsiz, 14742);
    std::string err;
    auto blocks = reference_blocks(packed, 20000, &err);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks[0].size, 1636u * 8);
  }
  {
    // No room for the 8192-byte dictionary: 4096 bytes, labelled -lh4-.
    Packed r = pack(data, LZHUFF5_METHOD_NUM, 0, no_8k_dictionary);
    EXPECT_EQ(r.method, LZHUFF4_METHOD_NUM);
    EXPECT_TRUE(decode_member(r.method, r.data, r.original).out == std::string(data.begin(), data.end()));
    std::string err;
    for (const ReferenceBlock &b : reference_blocks(r.data, r.original, &err))
      for (const ReferenceItem &it : b.items) ASSERT_LT(it.p, 4096u);
  }
  for (int method : {LZHUFF5_METHOD_NUM, LZHUFF1_METHOD_NUM}) {
    // Nothing at all: exit status 207, without a message.
    encode_stream s;
    s.allocate = nothing;
    ScopedExitHook hook;
    testing::internal::CaptureStderr();
    int status = -1;
    try {
      encode_alloc(s, method);
    } catch (const ProcessExit &e) {
      status = e.status;
    }
    EXPECT_EQ(status, 207) << method;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

// ---- text mode ----

struct TextModeGuard {
  TextModeGuard(int t, int e) {
    text_mode = t;
    euc_mode = e;
  }
  ~TextModeGuard() { text_mode = euc_mode = 0; }
};

// The converted form: CR before every LF, EUC pairs as Shift-JIS when euc.
Bytes converted(const Bytes &in) {
  Bytes out;
  for (uint8_t b : in) {
    if (b == '\n') out.push_back('\r');
    out.push_back(b);
  }
  return out;
}

TEST(EncodeText, CodesTheConvertedData) {
  struct Case {
    const char *name;
    int euc;
    Bytes file;
    Bytes want;
  };
  Bytes text = sample_text(50000, 9);
  const Case cases[] = {
      {"line ends", 0, text, converted(text)},
      {"EUC", 1, to_bytes("\xA4\xA2\n\x8E\xB1x\n"), to_bytes("\x82\xA0\r\n\xB1x\r\n")},
  };
  for (const Case &c : cases) {
    Packed r;
    {
      TextModeGuard g(1, c.euc);
      r = pack(c.file, LZHUFF5_METHOD_NUM, 1000000);  // a limit that a short file cannot reach
    }
    ASSERT_EQ(r.unpackable, 0) << c.name;
    EXPECT_EQ(r.original, c.want.size()) << c.name;
    EXPECT_TRUE(decode_member(r.method, r.data, r.original).out == std::string(c.want.begin(), c.want.end())) << c.name;
    EXPECT_EQ(r.crc, calccrc(0, c.want.data(), static_cast<unsigned>(c.want.size()))) << c.name;
  }
}

TEST(EncodeText, GrowthPastTheFileSizeIsReportedAsNotSmaller) {
  // Noise with many line feeds: the packed data reaches the file's size
  // (the limit) while more than the file's size has been read. The member
  // must be stored, so the sizes must not look like a gain.
  Bytes noise = sample_noise(40000, 4);
  for (size_t i = 0; i < noise.size(); i += 7) noise[i] = '\n';
  TextModeGuard g(1, 0);
  Packed r = pack(noise);
  EXPECT_EQ(r.unpackable, 1);
  EXPECT_GT(r.original, noise.size());
  EXPECT_EQ(r.data.size(), noise.size());
  EXPECT_GE(r.packed, r.original);
}

// ---- pinned output ----

Bytes mixed_sample() {
  Bytes d = sample_text(120000, 21);
  Bytes z(30000, 0);
  d.insert(d.end(), z.begin(), z.end());
  Bytes n = sample_noise(20000, 22);
  d.insert(d.end(), n.begin(), n.end());
  for (unsigned i = 0; i < 60000; i++) d.push_back(static_cast<uint8_t>((i / 3) % 251));
  Bytes again(d.begin() + 1000, d.begin() + 50000);  // a repeat far beyond the window
  d.insert(d.end(), again.begin(), again.end());
  return d;
}

// The packed bytes are fully determined by the algorithms: any change to
// them (by a speed-up, say) shows here.
TEST(EncodePinned, PackedBytes) {
  EXPECT_EQ(pack(to_bytes("abcabcabcabc abcabcabcabc abcabcabcabc")).data,
            (Bytes{0x00, 0x06, 0x30, 0x69, 0x66, 0x2F, 0x03, 0x10, 0xB1, 0xFC, 0x8E, 0x6C, 0x28, 0x04, 0x1A,
                   0x38, 0x9F, 0x00}));
  struct Case {
    const char *name;
    Bytes data;
    size_t size;
    uint64_t hash;
  };
  const Case cases[] = {
      {"text", sample_text(1u << 20, 11), 333537, 0x6f0f679432dd4dcdull},
      {"mixed", mixed_sample(), 76909, 0x597a827cc230ecb9ull},
  };
  for (const Case &c : cases) {
    Packed r = pack(c.data);
    EXPECT_EQ(r.data.size(), c.size) << c.name;
    EXPECT_EQ(fnv1a(r.data), c.hash) << c.name << std::hex << " 0x" << fnv1a(r.data);
  }
}

TEST(EncodeMemory, AStreamCodesEveryMemberAfresh) {
  // One stream packs member after member (with decoding in between, which
  // has streams of its own): each comes out as from a fresh stream.
  Bytes data = sample_text(30000, 8);
  Bytes other = sample_noise(20000, 9);
  for (int method : {LZHUFF1_METHOD_NUM, LZHUFF5_METHOD_NUM, LZHUFF6_METHOD_NUM, LZHUFF7_METHOD_NUM}) {
    Packed want = pack(data, method);
    encode_stream s;
    const int number = encode_alloc(s, method);
    Packed first = pack_with(s, other, number);
    decode_member(first.method, first.data, first.original);
    EXPECT_EQ(pack_with(s, data, number).data, want.data) << method;
    EXPECT_EQ(pack_with(s, data, number).data, want.data) << method;
  }
}

TEST(EncodeMemory, AStreamSetUpAgainKeepsItsMemoryAndCodesAfresh) {
  // A thread's stream is set up again for every member: with the method it
  // has, it keeps its window and tables; with another, it takes that one's.
  // Either way each member comes out as from a fresh stream.
  const Bytes text = sample_text(30000, 8);
  const Bytes small = sample_text(700, 3);
  const Bytes noise = sample_noise(9000, 9);
  struct Step {
    int method;
    const Bytes *data;
  };
  const Step steps[] = {{LZHUFF5_METHOD_NUM, &text},  {LZHUFF5_METHOD_NUM, &small}, {LZHUFF5_METHOD_NUM, &noise},
                        {LZHUFF1_METHOD_NUM, &text},  {LZHUFF1_METHOD_NUM, &small}, {LZHUFF5_METHOD_NUM, &small},
                        {LZHUFF7_METHOD_NUM, &noise}, {LZHUFF5_METHOD_NUM, &text},  {LZHUFF6_METHOD_NUM, &small},
                        {LZHUFF1_METHOD_NUM, &noise}};
  encode_stream s;
  int previous = -1;
  for (const Step &st : steps) {
    const uint8_t *window = s.text;
    const int number = encode_alloc(s, st.method);
    if (st.method == previous && st.method != LZHUFF6_METHOD_NUM && st.method != LZHUFF7_METHOD_NUM) {
      EXPECT_EQ(s.text, window) << st.method;
    }
    previous = st.method;
    const Packed got = pack_with(s, *st.data, number);
    const Packed want = pack(*st.data, st.method);
    EXPECT_EQ(got.method, want.method);
    EXPECT_EQ(got.crc, want.crc);
    EXPECT_EQ(got.data, want.data) << st.method << " " << st.data->size();
  }
  // An item buffer that memory shortage made smaller is not kept.
  s.allocate = no_16k_block;
  encode_alloc(s, LZHUFF1_METHOD_NUM);
  encode_alloc(s, LZHUFF5_METHOD_NUM);
  EXPECT_EQ(s.bufsiz, 14742);
  s.allocate = std::malloc;
  const int number = encode_alloc(s, LZHUFF5_METHOD_NUM);
  EXPECT_EQ(s.bufsiz, ITEM_BUFFER_SIZE);
  EXPECT_EQ(pack_with(s, text, number).data, pack(text).data);
}

TEST(EncodeFailures, ReadErrorIsFatal) {
  // A read error must not pass for the end of the data: the member would be
  // recorded as complete with part of the file missing.
  encode_stream s;
  encode_alloc(s, LZHUFF5_METHOD_NUM);
  FILE *dir = fopen("/", "r");  // opens, but every read fails
  ASSERT_NE(dir, nullptr);
  FILE *out = tmpfile();
  interfacing io{dir, out, 1000, 0, 0, LZHUFF5_METHOD_NUM};
  ScopedExitHook hook;
  testing::internal::CaptureStderr();
  int status = -1;
  try {
    encode(s, io);
  } catch (const ProcessExit &e) {
    status = e.status;
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.rfind("Kesto: Fatal error: file read error", 0), 0u) << err;
  fclose(dir);
  fclose(out);
}

}  // namespace
