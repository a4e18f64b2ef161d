// CRC-16, bit reader and writer, text conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common.h"
#include "crcio.h"
#include "slidehuf.h"
#include "support/codec_streams.h"

namespace {

// Gives the CRC as four upper-case hex digits, zero-padded, so that a CRC of 0 reads "0000" and
// compares as plain text in the case table.
std::string run_crc(const std::string &s) {
  char buf[8];
  snprintf(buf, sizeof buf, "%04X", crc_of(s));
  return buf;
}

TEST(Crc, KnownValues) {
  // "123456789" is the customary check input for CRCs; BB3D is its value for the reflected 0xA001
  // polynomial with a start value of 0.
  EXPECT_EQ(run_crc("123456789"), "BB3D");
  EXPECT_EQ(run_crc(""), "0000");
}

// The CRC of any data is the same however calccrc is handed it, and equals
// the bit-by-bit definition.
TEST(Crc, AnySplitGivesTheBitwiseValue) {
  std::string data;
  uint32_t x = 99;
  for (int i = 0; i < 1000; i++) {
    // The product wraps modulo 2^32. The top byte is taken because the low bits of such a
    // generator repeat after short periods. The fixed start value gives the same data on every
    // run.
    x = x * 1664525u + 1013904223u;
    data.push_back(static_cast<char>(x >> 24));
  }
  uint16_t want = 0;
  for (unsigned char b : data) {
    // Each byte enters at the low end and leaves to the right. For a single byte 0x80, seven
    // shifts bring its bit down to 1 and the eighth turns it into A001, the value expected below
    // for table entry 128.
    want ^= b;
    for (int k = 0; k < 8; k++) want = static_cast<uint16_t>((want & 1) ? (want >> 1) ^ 0xA001 : want >> 1);
  }
  for (unsigned chunk : {1u, 3u, 7u, 8u, 9u, 16u, 17u, 1000u}) {
    uint16_t crc = 0;
    for (size_t at = 0; at < data.size(); at += chunk) {
      // The last piece may be shorter: in chunks of 17, 58 full pieces cover 986 bytes and 14
      // remain. The CRC returned by one call is the start value of the next.
      const size_t n = std::min<size_t>(chunk, data.size() - at);
      crc = calccrc(crc, reinterpret_cast<const unsigned char *>(data.data() + at), static_cast<unsigned>(n));
    }
    EXPECT_EQ(crc, want) << "chunks of " << chunk;
  }
}

std::string hex(const std::string &s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    // The separator comes before every byte but the first. A space, two digits and the ending zero
    // fill buf exactly.
    snprintf(buf, sizeof buf, "%s%02X", out.empty() ? "" : " ", c);
    out += buf;
  }
  return out;
}

std::string hex16(unsigned v) {
  char buf[8];
  snprintf(buf, sizeof buf, "%04X", v);
  return buf;
}

// The bit reader of a stream started on `bytes` with `packed` bytes to read.
struct Reader {
  Reader(const std::string &bytes, uint32_t packed) : fp(stream_of(bytes)) {
    // The file and the packed size must be set before init_getbits, which already loads the first
    // bits into bitbuf.
    s.infile = fp;
    s.compsize = packed;
    init_getbits(s);
  }
  ~Reader() { fclose(fp); }
  FILE *fp;
  decode_stream s;
};

// Runs the bit writer of a stream with an output limit of `limit` bytes;
// `after` (when given) receives the stream's state afterwards.
std::string writer(uint32_t limit, const std::function<void(encode_stream &)> &puts, std::string *after = nullptr) {
  // Nothing here pads a last partial byte, so `puts` has to end on a byte boundary, as the case
  // with 7 added zero bits does.
  FILE *fp = tmpfile();
  encode_stream s;
  s.outfile = fp;
  s.origsize = limit;
  init_putbits(s);
  puts(s);
  std::string out = contents_of(fp);
  fclose(fp);
  if (after) *after = " unpackable " + std::to_string(s.unpackable) + " compsize " + std::to_string(s.compsize);
  return out;
}

// Text input through fread_txt in reads of `chunk` bytes, each read shown in [].
std::string text_in(const std::string &in, int chunk) {
  FILE *fp = stream_of(in);
  // -1 means that no byte is waiting. The cache outlives the single reads, so a LF that did not
  // fit into one read opens the next.
  int cache = -1;
  std::string out;
  unsigned char buf[64];
  int n;
  while ((n = fread_txt(cache, buf, chunk, fp)) > 0) out += "[" + hex(std::string(buf, buf + n)) + "]";
  fclose(fp);
  return out;
}

std::string text_out(const std::string &in) {
  FILE *fp = tmpfile();
  int cache = -1;
  // A copy, because fwrite_txt takes a pointer to writable bytes.
  std::string bytes = in;
  fwrite_txt(cache, reinterpret_cast<unsigned char *>(bytes.data()), static_cast<int>(bytes.size()), fp);
  std::string s = contents_of(fp);
  fclose(fp);
  return hex(s);
}

// One row of the table: `run` is called only in the loop at the end of the test, and its text must
// equal `want`.
struct Worked {
  const char *what;
  std::function<std::string()> run;
  std::string want;
};

TEST(Crcio, WorkedValues) {
  // The cases set these global modes themselves and run in table order. Some rely on a mode left
  // by an earlier one: text_mode is switched on by the first text case and stays on for those
  // after it.
  const boolean saved_text = text_mode, saved_euc = euc_mode, saved_verify = verify_mode;
  const Worked cases[] = {
      {"table entry 1", [] { return run_crc("\x01"); }, "C0C1"},
      {"table entry 128", [] { return run_crc("\x80"); }, "A001"},
      {"table entry 255", [] { return run_crc("\xFF"); }, "4040"},
      {"getbits(0) gives 0 and consumes nothing, getbits(16) all of bitbuf",
       [] {
         Reader r("\xA5\x5A", 2);
         const unsigned a = getbits(r.s, 0);
         const unsigned b = getbits(r.s, 16);
         return hex16(a) + " " + hex16(b);
       },
       "0000 A55A"},
      {"one packed byte 0xA5, then zero bits and no more reading",
       [] {
         // The explicit length keeps all three bytes. The two 0x77 lie beyond the packed size of
         // 1, so they must show up neither in the bits nor in the file position.
         Reader r(std::string("\xA5\x77\x77", 3), 1);
         std::string s = hex16(r.s.bitbuf);
         for (unsigned char n : {8, 16, 16}) s += " " + hex16(getbits(r.s, n));
         s += " read " + std::to_string(ftell(r.fp));
         return s;
       },
       "A500 00A5 0000 0000 read 1"},
      {"the archive ending inside the packed data gives zero bits; consuming them ends the data",
       [] {
         Reader r("\x12", 3);
         std::string s = hex16(getbits(r.s, 8));
         // Zero bits that merely wait in bitbuf do not count as an early end; only taking one, as
         // the next getbits(1) does, ends the data.
         s += data_ended_early(r.s) ? " ended" : " more";
         s += " " + hex16(getbits(r.s, 1));
         s += data_ended_early(r.s) ? " ended" : " more";
         return s;
       },
       "0012 more 0000 ended"},
      {"a raw byte past the packed size ends the data",
       [] {
         FILE *fp = stream_of(std::string("\xAB\xCD"));
         decode_stream d;
         d.infile = fp;
         d.compsize = 1;
         // Equal pointers mark the input buffer as empty. This stream skips init_getbits, so that
         // the first raw byte is AB and not one already moved into bitbuf.
         d.in_pos = d.in_end = d.inbuf;
         std::string s = hex16(static_cast<unsigned>(get_packed_byte(d)));
         s += data_ended_early(d) ? " ended" : " more";
         s += " " + hex16(static_cast<unsigned>(get_packed_byte(d)));
         s += data_ended_early(d) ? " ended" : " more";
         fclose(fp);
         return s;
       },
       "00AB more 0000 ended"},
      {"fillbuf across byte boundaries",
       [] {
         Reader r("\xF0\x0F\xAA\x55", 4);
         // F0 0F AA 55 moved on by 4 bits shows 00FA. After 13 more, 17 in all, the window starts
         // at the second bit of AA and shows 54AA, whose top 7 bits are 2A.
         fillbuf(r.s, 4);
         std::string s = hex16(r.s.bitbuf);
         fillbuf(r.s, 13);
         s += " " + hex16(r.s.bitbuf);
         s += " " + hex16(getbits(r.s, 7));
         return s;
       },
       "00FA 54AA 002A"},
      {"putbits(3, 5) then putbits(5, 1)", [] { return hex(writer(10, [](encode_stream &s) { putbits(s, 3, 5); putbits(s, 5, 1); })); },
       "A1"},
      {"putbits(1, 1) ended with 7 zero bits", [] { return hex(writer(10, [](encode_stream &s) { putbits(s, 1, 1); putbits(s, 7, 0); })); },
       "80"},
      {"putcode writes the top bits",
       [] { return hex(writer(10, [](encode_stream &s) { putcode(s, 12, 0xABC0); putcode(s, 4, 0xD000); })); }, "AB CD"},
      {"with origsize 2 the third byte is dropped",
       [] {
         std::string after;
         // The limit is 2 bytes, so the third putbits sets unpackable while compsize stays at 2.
         std::string s = hex(writer(
             2, [](encode_stream &e) { putbits(e, 8, 1); putbits(e, 8, 2); putbits(e, 8, 3); }, &after));
         return s + after;
       },
       "01 02 unpackable 1 compsize 2"},
      {"text input: LF becomes CR LF", [] { text_mode = TRUE; euc_mode = FALSE; return text_in("a\nb", 64); },
       "[61 0D 0A 62]"},
      {"text input: a LF cut off by the count comes first next time",
       [] { euc_mode = FALSE; return text_in("a\nb", 2); }, "[61 0D][0A 62]"},
      {"text output drops CR and 0x1A", [] { euc_mode = FALSE; return text_out("a\r\nb\x1a"); }, "61 0A 62"},
      {"EUC input: a pair becomes Shift-JIS, 8E B1 the half-width B1",
       [] { euc_mode = TRUE; return text_in("\xA4\xA2\x8E\xB1", 64); }, "[82 A0 B1]"},
      {"EUC input: a lead byte at the end of the file stays",
       [] { euc_mode = TRUE; return text_in("x\xA4", 64); }, "[78 A4]"},
      {"EUC output: a Shift-JIS pair becomes EUC, B1 becomes 8E B1",
       [] { euc_mode = TRUE; return text_out("\x82\xA0\xB1"); }, "A4 A2 8E B1"},
      {"EUC output: a lead byte at the end is never written",
       [] { euc_mode = TRUE; return text_out("z\x82"); }, "7A"},
      {"fwrite_crc in test mode keeps the CRC and writes nothing",
       [] {
         // The text cases before left text_mode on; it is switched off so that the bytes are
         // handled as binary data.
         text_mode = FALSE;
         verify_mode = TRUE;
         FILE *fp = tmpfile();
         decode_stream d;
         d.outfile = fp;
         unsigned char b[] = "123456789";
         fwrite_crc(d, b, 9);
         std::string s = hex16(d.crc) + " [" + contents_of(fp) + "]";
         fclose(fp);
         verify_mode = FALSE;
         return s;
       },
       "BB3D []"},
  };
  // EXPECT and not ASSERT: a failing case must not leave the test before the saved modes are put
  // back.
  for (const Worked &c : cases) EXPECT_EQ(c.run(), c.want) << c.what;
  text_mode = saved_text;
  euc_mode = saved_euc;
  verify_mode = saved_verify;
}

}  // namespace
