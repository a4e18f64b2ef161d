// The stored copy, the codec entry points' stored paths and the progress indicator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>

#include "append.h"
#include "common.h"
#include "crcio.h"
#include "extract.h"
#include "slidehuf.h"
#include "support/builder.h"
#include "support/codec_streams.h"
#include "support/exit_hook.h"
#include "support/sample_data.h"
#include "support/st1_writer.h"
#include "util.h"

namespace {

// These tests run quietly; the shared reset restores the flags after them.
class Stored : public testing::Test {
 protected:
  // A raised quiet keeps the indicator lines out of stdout, so a test that checks those lines has
  // to lower it again itself.
  void SetUp() override { quiet = TRUE; }
};

// One row of the copy table. In the rows crc_flg 0 copies without a CRC, 1 adds the CRC, 2
// converts text while writing and 3 converts text while reading. The conversions of 2 and 3 take
// place only with text_mode on, and euc then adds the change of character code.
struct CopyCase {
  const char *name;
  int crc_flg;
  boolean text, euc;
  std::string in;
  long size;
  std::string out;     // bytes written to f2
  // Counts the bytes on the CR LF side of a conversion. With flag 2 that is the input, so 5 is
  // returned though only 3 bytes are written; with flag 3 it is the output, so 4 bytes read return
  // 6.
  long copied;         // returned count
  // The CRC covers the CR LF form in both directions, so a text member gets the same CRC when
  // packed and when extracted.
  std::string crc_of;  // bytes the CRC covers; empty with crc_flg 0 (crc is 0)
  // Kept apart from size because text input ignores size: the row with size 1 still reads all 4
  // bytes up to the end of the file.
  long consumed;       // bytes read from f1
};

TEST_F(Stored, CopyfileModes) {
  const std::string big(5000, 'q');
  // In the EUC output row the Shift-JIS pair 82 A0 becomes A4 A2, the CR is dropped, and the
  // single byte B1 gains an 8E prefix, so five bytes in happen to give five bytes out.
  const CopyCase cases[] = {
      {"plain copy stops at size", 0, FALSE, FALSE, "abcdef", 4, "abcd", 4, "", 4},
      {"copy with CRC", 1, FALSE, FALSE, "abcdef", 4, "abcd", 4, "abcd", 4},
      {"copy with CRC reads plain bytes in text mode", 1, TRUE, FALSE, "a\nb", 3, "a\nb", 3, "a\nb", 3},
      {"several buffers", 1, FALSE, FALSE, big + "tail", 5000, big, 5000, big, 5000},
      {"text output drops CR and 0x1A", 2, TRUE, FALSE, "a\r\nb\x1a" "z", 5, "a\nb", 5, "a\r\nb\x1a", 5},
      {"text output off without text mode", 2, FALSE, FALSE, "a\r\nb", 4, "a\r\nb", 4, "a\r\nb", 4},
      {"text output with EUC", 2, TRUE, TRUE, "\x82\xa0\r\n\xb1", 5, "\xa4\xa2\n\x8e\xb1", 5, "\x82\xa0\r\n\xb1", 5},
      {"text input runs to the end of the file", 3, TRUE, FALSE, "a\nb\n", 1, "a\r\nb\r\n", 6, "a\r\nb\r\n", 4},
      {"text input with EUC", 3, TRUE, TRUE, "\xa4\xa2\n", 3, "\x82\xa0\r\n", 4, "\x82\xa0\r\n", 3},
      {"text input off without text mode", 3, FALSE, FALSE, "a\nb", 3, "a\nb", 3, "a\nb", 3},
      {"nothing to copy", 1, FALSE, FALSE, "abc", 0, "", 0, "", 0},
  };
  for (const CopyCase &c : cases) {
    SCOPED_TRACE(c.name);
    // copyfile takes both modes from globals, so each row sets both and nothing carries over from
    // the row before.
    text_mode = c.text;
    euc_mode = c.euc;
    FILE *in = stream_of(c.in);
    FILE *out = tmpfile();
    // A nonzero start value shows that copyfile sets the CRC afresh instead of continuing from
    // what the caller left there, even with crc_flg 0, where the result is 0.
    uint16_t crc = 0x1234;
    EXPECT_EQ(copyfile(in, out, c.size, c.crc_flg, &crc), c.copied);
    EXPECT_EQ(crc, c.crc_flg == 0 ? 0 : crc_of(c.crc_of));
    // Bytes past the size have to stay unread, since in an archive they belong to whatever follows
    // the member. The row with "tail" checks this after a longer copy.
    EXPECT_EQ(ftell(in), c.consumed);
    EXPECT_EQ(contents_of(out), c.out);
    fclose(in);
    fclose(out);
  }
}

// A null output stream means count and checksum only. The 6 of 11 bytes read give the same count
// and CRC as a real copy would.
TEST_F(Stored, CopyfileWithoutOutputStillCounts) {
  FILE *in = stream_of(std::string("stored data"));
  uint16_t crc = 0;
  EXPECT_EQ(copyfile(in, nullptr, 6, 1, &crc), 6);
  EXPECT_EQ(crc, crc_of("stored"));
  fclose(in);
}

TEST_F(Stored, CopyfileFailures) {
  // With the hook in place a fatal error surfaces as a ProcessExit exception, so the test can
  // check the exit status and carry on.
  ScopedExitHook hook;
  {
    FILE *in = stream_of(std::string("short"));
    FILE *out = tmpfile();
    testing::internal::CaptureStderr();
    errno = EACCES;  // left by an earlier call: not the failure of this copy
    try {
      copyfile(in, out, 10, 0);
      // Reached only if copyfile returns normally; a fatal error leaves the try block before this
      // line.
      ADD_FAILURE() << "short read not reported";
    } catch (const ProcessExit &e) {
      EXPECT_EQ(e.status, 1);
    }
    // The whole text is compared, so a system message for the stale EACCES would show up here as a
    // mismatch.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kesto: Fatal error: file read error\n\n");
    fclose(in);
    fclose(out);
  }
  {  // decoding a stored member whose archive ends early keeps what was there
    FILE *in = stream_of(std::string("short"));
    FILE *out = tmpfile();
    testing::internal::CaptureStderr();
    uint16_t crc = 0;
    // The same five bytes against a size of 10 end the program with flag 0 above; flag 2 returns 5
    // without a message, and the CRC covers just those five.
    EXPECT_EQ(copyfile(in, out, 10, 2, &crc), 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(crc, builder::crc16(std::string("short")));
    fclose(in);
    fclose(out);
  }
  {
    FILE *in = stream_of(std::string(20000, 'w'));
    // Every write to this Linux device fails for lack of space. Stdio buffers output, so 20000
    // bytes are used to make the error appear during the copy and not only when the stream is
    // closed.
    FILE *out = fopen("/dev/full", "w");
    ASSERT_NE(out, nullptr);
    testing::internal::CaptureStderr();
    try {
      copyfile(in, out, 20000, 1);
      ADD_FAILURE() << "failed write not reported";
    } catch (const ProcessExit &e) {
      EXPECT_EQ(e.status, 1);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Only the start of the message is compared, because text for the system error may follow it.
    EXPECT_EQ(err.rfind("Kesto: Fatal error: file write error", 0), 0u) << err;
    fclose(in);
    fclose(out);
  }
}

// Each LF grows to CR LF, so 4 bytes on disk become 6. Both the original and the written size
// report the converted length, and the return value is the CRC of the converted bytes.
TEST_F(Stored, EncodeStoredCrcConvertsTextInput) {
  text_mode = TRUE;
  FILE *in = stream_of(std::string("x\ny\n"));
  FILE *out = tmpfile();
  long orig = 0, written = 0;
  const int c = encode_stored_crc(in, out, 4, &orig, &written);
  EXPECT_EQ(orig, 6);
  EXPECT_EQ(written, 6);
  EXPECT_EQ(c, crc_of("x\r\ny\r\n"));
  EXPECT_EQ(contents_of(out), "x\r\ny\r\n");
  fclose(in);
  fclose(out);
}

// Stored members are copied with exactly their original size read, whatever
// the packed size says.
TEST_F(Stored, DecodeStoredMethods) {
  for (int method : {LZHUFF0_METHOD_NUM, PMARC0_METHOD_NUM, LARC4_METHOD_NUM}) {
    SCOPED_TRACE(method);
    for (boolean verify : {FALSE, TRUE}) {
      verify_mode = verify;
      FILE *in = stream_of(std::string("hello world!"));
      FILE *out = tmpfile();
      const codec_result r = decode_lzhuf(in, out, 5, 12, "m", method);
      EXPECT_EQ(r.crc, crc_of("hello"));
      EXPECT_EQ(r.packed, 5u);
      EXPECT_EQ(ftell(in), 5);
      // Verifying computes the same CRC and reads the same 5 bytes but writes nothing.
      EXPECT_EQ(contents_of(out), verify ? "" : "hello");
      fclose(in);
      fclose(out);
    }
  }
  // The loop ends with verify_mode on, which would leave the output below empty.
  verify_mode = FALSE;
  text_mode = TRUE;
  FILE *in = stream_of(std::string("a\r\nb\r\n"));
  FILE *out = tmpfile();
  EXPECT_EQ(decode_lzhuf(in, out, 6, 6, "m", LZHUFF0_METHOD_NUM).crc, crc_of("a\r\nb\r\n"));
  EXPECT_EQ(contents_of(out), "a\nb\n");
  fclose(in);
  fclose(out);
}

TEST_F(Stored, EncodeWithoutCompression) {
  compress_method = 0;
  text_mode = TRUE;  // the stored path reads plain bytes all the same
  FILE *in = stream_of(std::string("one\ntwo\n"));
  FILE *out = tmpfile();
  // Filled with other characters to show that the encoder writes the method name itself; it needs
  // five characters and the terminator.
  char method[6] = "xxxxx";
  const codec_result r = encode_lzhuf(in, out, 8, "f", method);
  EXPECT_EQ(std::string(method), "-lh0-");
  EXPECT_EQ(r.original, 8u);
  EXPECT_EQ(r.packed, 8u);
  EXPECT_EQ(r.crc, crc_of("one\ntwo\n"));
  EXPECT_EQ(contents_of(out), "one\ntwo\n");
  fclose(in);
  fclose(out);
}

TEST_F(Stored, ProgressIndicator) {
  struct Run {
    const char *name;
    boolean quiet, verify;
    bool encode;
    std::string want;
  };
  // The decoding words are padded with blanks to eight columns, while "Frozen" is not. Quiet
  // suppresses the line whether or not verify is set.
  const Run runs[] = {
      {"extract", FALSE, FALSE, false, "dir/a.txt\t- Melted  \n"},
      {"test", FALSE, TRUE, false, "dir/a.txt\t- Tested  \n"},
      {"quiet extract", TRUE, FALSE, false, ""},
      {"quiet test", TRUE, TRUE, false, ""},
      {"store", FALSE, FALSE, true, "dir/a.txt\t- Frozen\n"},
      {"quiet store", TRUE, FALSE, true, ""},
  };
  compress_method = 0;
  for (const Run &r : runs) {
    SCOPED_TRACE(r.name);
    quiet = r.quiet;
    verify_mode = r.verify;
    FILE *in = stream_of(std::string("abc"));
    FILE *out = tmpfile();
    testing::internal::CaptureStdout();
    if (r.encode) {
      char m[6];
      encode_lzhuf(in, out, 3, "dir/a.txt", m);
    } else {
      decode_lzhuf(in, out, 3, 3, "dir/a.txt", LZHUFF0_METHOD_NUM);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.want);
    fclose(in);
    fclose(out);
  }

  // The same helpers called directly: a start and finish pair prints the name once, then a tab, a
  // dash and the given word.
  quiet = FALSE;
  testing::internal::CaptureStdout();
  start_indicator("n");
  finish_indicator2("n", "Frozen");
  start_indicator("n2");
  finish_indicator("n2", "Melted  ");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "n\t- Frozen\nn2\t- Melted  \n");
}

// The progress hook of the packed paths hears of every buffer of input
// consumed (encoding: bytes read; decoding: bytes produced), once per
// buffer, ending with the whole size.
void note_progress(void *context, uint64_t done) { static_cast<std::vector<uint64_t> *>(context)->push_back(done); }

TEST_F(Stored, ProgressHookOfThePackedPaths) {
  const std::vector<uint8_t> data = sample_text(100000, 3);
  // For 100000 bytes this allows 12 + 2 = 14 calls, enough for 13 buffers of 8192 bytes and one
  // more.
  const uint64_t most_calls = data.size() / 8192 + 2;
  auto check = [&](const std::vector<uint64_t> &seen, const char *what) {
    SCOPED_TRACE(what);
    // Stops the check before back() is called on an empty vector.
    ASSERT_FALSE(seen.empty());
    EXPECT_LE(seen.size(), most_calls);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), data.size());
  };
  std::vector<uint64_t> packing, unpacking;
  FILE *in = stream_of(data);
  FILE *packed = tmpfile();
  char method[6];
  // No method is chosen here, so the test relies on the default giving the lh5 stream that the
  // decoder is told to expect below.
  const codec_result p = encode_lzhuf(in, packed, static_cast<long>(data.size()), "f", method,
                                      progress_hook{note_progress, &packing});
  check(packing, "encode");
  // The encoder leaves the stream at its end, and C requires a reposition between writing and
  // reading the same stream.
  rewind(packed);
  FILE *out = tmpfile();
  const codec_result d = decode_lzhuf(packed, out, static_cast<long>(data.size()), static_cast<long>(p.packed), "f",
                                      LZHUFF5_METHOD_NUM, progress_hook{note_progress, &unpacking});
  check(unpacking, "decode");
  // Equal CRCs stand for a byte comparison of the round trip.
  EXPECT_EQ(d.crc, p.crc);
  fclose(in);
  fclose(packed);
  fclose(out);
}

// The codec path shows the indicator around decoding as the stored path does.
TEST_F(Stored, DecodeIndicatorOfACompressedMember) {
  // Undoes the quiet flag from SetUp, without which the captured text would be empty.
  quiet = FALSE;
  const std::vector<uint8_t> packed = st1::stream({st1::Block{{st1::lit('z'), st1::lit('z'), st1::lit('z')}}});
  FILE *in = stream_of(packed);
  FILE *out = tmpfile();
  testing::internal::CaptureStdout();
  const codec_result r = decode_lzhuf(in, out, 3, static_cast<long>(packed.size()), "z", LZHUFF5_METHOD_NUM);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "z\t- Melted  \n");
  EXPECT_EQ(contents_of(out), "zzz");
  EXPECT_EQ(r.crc, crc_of("zzz"));
  fclose(in);
  fclose(out);
}

}  // namespace
