// The segment encoder gives the sequential encoder's packed bytes, result and
// progress reports, also where warm-started finders differ at boundaries and
// segments are found again.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "segments.h"
#include "slidehuf.h"
#include "support/build_kind.h"
#include "support/codec_streams.h"
#include "support/encode_io.h"
#include "support/exit_hook.h"
#include "support/sample_data.h"

namespace {

struct Outcome {
  Bytes packed;
  codec_result r;
  std::vector<uint64_t> progress;
  bool operator==(const Outcome &o) const {
    return packed == o.packed && r.crc == o.r.crc && r.original == o.r.original && r.packed == o.r.packed &&
           r.unpackable == o.r.unpackable && progress == o.progress;
  }
};

void note_progress(void *context, uint64_t done) { static_cast<std::vector<uint64_t> *>(context)->push_back(done); }

void *no_8k_dictionary(size_t n) { return n == 2 * 8192 + 256 ? nullptr : std::malloc(n); }

// Packs data sequentially (p null) or in segments; limit 0 is data.size().
Outcome pack_run(const Bytes &data, const segment_params *p, segment_stats *stats = nullptr, uint32_t limit = 0,
             bool small_window = false) {
  encode_stream s;
  if (small_window) s.allocate = no_8k_dictionary;
  const int method = encode_alloc(s, LZHUFF5_METHOD_NUM);
  Outcome run;
  s.progress = {note_progress, &run.progress};
  FILE *in = stream_of(data);
  FILE *out = tmpfile();
  interfacing io{in, out, limit ? limit : static_cast<uint32_t>(data.size()), 0, 0, method};
  run.r = p ? encode_in_segments(s, io, *p, stats) : encode(s, io);
  run.packed = bytes_of(out);
  fclose(in);
  fclose(out);
  return run;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &b : parts) all.insert(all.end(), b.begin(), b.end());
  return all;
}

// Noise with copies of earlier stretches from just inside the window, so that
// the matches found depend on positions a short warm-up has not seen.
Bytes far_back(size_t size, uint64_t seed) {
  Bytes b = sample_noise(size, seed);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t at = 9000; at + 300 < size; at += 97 + x % 700) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const size_t back = 1 + x % 8191;
    const size_t len = 3 + (x >> 20) % 290;
    for (size_t k = 0; k < len && at + k < size; k++) b[at + k] = b[at + k - back];
  }
  return b;
}

// Small segments and the shortest warm-up, so that boundaries are many and
// warm-started finders often differ from the exact ones.
constexpr uint32_t SEG = 16 * 8192;
constexpr uint32_t WARM = 2 * 8192;

TEST(Segments, SameBytesAsTheSequentialEncoder) {
  struct Case {
    const char *name;
    Bytes data;
  };
  const Bytes text = sample_text(900000, 3);
  const Case cases[] = {
      {"text", text},
      {"periodic 8000", sample_periodic(8000, 700000, 2)},
      {"periodic 100", sample_periodic(100, 600000, 4)},
      {"long runs", concat({Bytes(300000, 'a'), sample_text(5000, 1), Bytes(400000, 'b'), Bytes(1, 'c')})},
      {"matches far back", far_back(800000, 7)},
      {"noise then text", concat({sample_noise(300000, 9), sample_text(500000, 2)})},
      // Ends right behind a boundary, and within the margin of the live tail.
      {"ends after a boundary", Bytes(text.begin(), text.begin() + 4 * SEG + 1)},
      {"ends in the margin", Bytes(text.begin(), text.begin() + 4 * SEG + 2 * 8192 + 200)},
      {"shorter than a segment", Bytes(text.begin(), text.begin() + 70000)},
      {"shorter than a window", Bytes(text.begin(), text.begin() + 5000)},
  };
  segment_stats all;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome want = pack_run(c.data, nullptr);
    // Sanitizer builds, several times slower, take one shape.
    // Also cut to the size (fitted, or told half or twice the size: the data
    // goes on past the plan, or ends before it).
    const uint64_t size = c.data.size();
    std::vector<segment_params> shapes{{3, SEG, WARM, 0}, {4, SEG, WARM, 0, false, true, size}};
    if (!slow_build)
      shapes.insert(shapes.end(), {{1, SEG, WARM, 2},
                                   {4, SEG, 5 * 8192, 3},
                                   {2, 64 * 8192, WARM, 0, false, false},
                                   {3, SEG, WARM, 0, false, true, 0, true},
                                   {3, SEG, WARM, 0, false, false, size / 2},
                                   {2, SEG, WARM, 0, false, true, size * 2}});
    for (const segment_params &p : shapes) {
      segment_stats stats;
      const Outcome got = pack_run(c.data, &p, &stats);
      EXPECT_TRUE(got == want) << "threads " << p.threads << " slots " << p.slots << ": " << got.packed.size()
                               << " packed bytes, want " << want.packed.size();
      all.redone += stats.redone;
      all.caught_up += stats.caught_up;
      all.from_start += stats.from_start;
      all.blocks_on_workers += stats.blocks_on_workers;
      all.entered_on_path += stats.entered_on_path;
      all.met_path += stats.met_path;
      all.never_met += stats.never_met;
      all.stored_items += stats.stored_items;
      all.cut_paths += stats.cut_paths;
      all.paths_on_loop += stats.paths_on_loop;
      if (p.paths_on_loop) {
        EXPECT_EQ(stats.paths_on_loop, stats.segments);
      }
    }
  }

  // The redo path (stopped at a checkpoint and carried to the end), short
  // first segments found from the data's start, and blocks coded on workers
  // were all taken (and gave the same bytes); so were the ways into a
  // segment's stored items: at the first position the loop reached there,
  // after walking a few items (text), and not at all (periodic data and
  // runs, whose paths of longest matches stay apart); and a path of noise,
  // nearly all literals, in the longest segments was stored only as far as
  // its room went; and the coding loop walked paths itself.
  EXPECT_GT(all.caught_up, 0u);
  EXPECT_GT(all.redone, all.caught_up);
  EXPECT_GT(all.from_start, 0u);
  EXPECT_GT(all.blocks_on_workers, 0u);
  EXPECT_GT(all.entered_on_path, 0u);
  EXPECT_GT(all.met_path, 0u);
  EXPECT_GT(all.never_met, 0u);
  EXPECT_GT(all.stored_items, 0u);
  if (!slow_build) {  // shapes of their own
    EXPECT_GT(all.cut_paths, 0u);
    EXPECT_GT(all.paths_on_loop, 0u);
  }
}

TEST(Segments, TheSizeCutsARoundOfSegmentsPerThread) {
  // Told the size, the segments after the short first four come in whole
  // rounds of one per thread (with sizes a window apart); the last stretch
  // is found live.
  struct Case {
    unsigned threads;
    size_t size;
    bool short_start;
  };
  const Bytes text = sample_text(1200000, 6);
  const Case cases[] = {
      {3, 1200000, true},  {4, 1200000, false}, {7, 1000003, true},
      {2, 3 * SEG + 2 * 8192 + 257, false},  // three segments exactly, the live tail after them
      {3, 6 * SEG + 2 * 8192 + 258, false},  // one byte more than two rounds of the longest
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.size << " bytes");
    const Bytes data(text.begin(), text.begin() + static_cast<long>(c.size));
    const segment_params p{c.threads, SEG, WARM, 0, false, c.short_start, c.size};
    segment_stats stats;
    EXPECT_TRUE(pack_run(data, &p, &stats) == pack_run(data, nullptr));
    const unsigned body = stats.segments - (c.short_start ? 4 : 0);
    EXPECT_GE(body, c.threads);
    EXPECT_EQ(body % c.threads, 0u) << stats.segments << " segments";
  }
}

TEST(Segments, RedoneBoundariesAreCountedAndExact) {
  // Far-back matches differ at many boundaries after a short warm-up, and
  // the finder found again meets the warm-started one at a checkpoint
  // within the segment; text after a short warm-up meets it at none and is
  // found again to the segment's end; a long warm-up agrees at every
  // boundary. With segments as short as the warm-up (no checkpoint within
  // them), a warm-started finder still differs at its segment's end, so the
  // next boundary is exact only if compared with the finder the redone
  // segment ended with.
  struct Case {
    const char *name;
    Bytes data;
    segment_params p;
    bool equal, caught_up, to_the_end;  // whether some boundary took each path
  };
  const Bytes far = far_back(1200000, 11);
  const Case cases[] = {
      {"far back, short warm-up", far, {4, SEG, WARM, 0}, true, true, false},
      {"text, short warm-up", sample_text(900000, 3), {4, SEG, WARM, 0}, false, false, true},
      {"far back, long warm-up", far, {4, SEG, 64 * 8192, 0}, true, false, false},
      {"far back, short segments", far, {4, 2 * 8192, WARM, 0}, true, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    segment_stats st;
    EXPECT_TRUE(pack_run(c.data, &c.p, &st) == pack_run(c.data, nullptr));
    EXPECT_GT(st.compared, 0u);
    EXPECT_EQ(st.compared > st.redone, c.equal);
    EXPECT_EQ(st.caught_up > 0, c.caught_up);
    EXPECT_EQ(st.redone > st.caught_up, c.to_the_end);
    // A stop at a checkpoint finds fewer positions again than the segments.
    if (c.caught_up) {
      EXPECT_LT(st.redone_positions, uint64_t{st.redone} * c.p.segment);
    }
  }
}

TEST(Segments, ChecksRunWhileSegmentsAreStillBeingFound) {
  // One segment, once warmed up, is held back until its own check and that
  // of the segment two after it have begun: its check runs while it is still
  // being found, the other against the end state of a segment not yet
  // proven. With segments as short as the warm-up, each check finds its
  // segment again to the end (waiting for the segment to be found) and
  // replaces its end state, so the checks made against the earlier ones are
  // made again. With longer segments, the held one is found again up to a
  // checkpoint that its own finder has yet to reach.
  struct Case {
    const char *name;
    Bytes data;
    segment_params p;
    bool rechecked, caught_up;
  };
  const Case cases[] = {
      {"short segments", far_back(600000, 12), {4, 2 * 8192, WARM, 8, false, true, 0, false, 3}, true, false},
      {"long segments", far_back(1200000, 11), {4, SEG, WARM, 8, false, true, 0, false, 4}, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    segment_stats st;
    EXPECT_TRUE(pack_run(c.data, &c.p, &st) == pack_run(c.data, nullptr));
    EXPECT_GT(st.early_checks, 0u);
    EXPECT_GT(st.before_found, 0u);
    if (c.rechecked) {
      EXPECT_GT(st.rechecked, 0u);
    }
    if (c.caught_up) {
      EXPECT_GT(st.caught_up, 0u);
    }
  }
}

TEST(Segments, UnpackableStopsWhereTheSequentialLoopStops) {
  // Packs well for a while, then noise: the packed data reaches the limit
  // in the first block, mid-way, in the last block or its end mark (one
  // byte short), or just fits; every block is coded on a worker, so that
  // several are in flight when coding stops.
  const Bytes data = concat({sample_text(300000, 5), sample_noise(900000, 6)});
  const uint32_t full = static_cast<uint32_t>(pack_run(data, nullptr).packed.size());
  const segment_params p{3, SEG, WARM, 0, true};
  for (uint32_t limit : {1000u, 500000u, full - 1, full}) {
    SCOPED_TRACE(limit);
    const Outcome want = pack_run(data, nullptr, nullptr, limit);
    EXPECT_EQ(want.r.unpackable, limit < full);
    segment_stats stats;
    const Outcome got = pack_run(data, &p, &stats, limit);
    EXPECT_TRUE(got == want) << got.r.original << " read, want " << want.r.original;
    if (limit > 1000) {
      EXPECT_GT(stats.blocks_on_workers, 0u);
      EXPECT_GT(stats.stored_items, 0u);
    }
  }
}

TEST(Segments, TextModeAndTheSmallWindow) {
  const boolean saved_text = text_mode, saved_euc = euc_mode;
  Bytes data = sample_text(600000, 8);
  for (size_t i = 0; i < data.size(); i += 71) data[i] = '\n';
  const segment_params p{3, SEG, WARM, 0};
  text_mode = TRUE;
  euc_mode = FALSE;
  EXPECT_TRUE(pack_run(data, &p) == pack_run(data, nullptr)) << "text mode";
  text_mode = saved_text;
  euc_mode = saved_euc;
  // -lh4-: the 4096-byte window when the 8192-byte one cannot be had.
  EXPECT_TRUE(pack_run(far_back(500000, 3), &p, nullptr, 0, true) ==
              pack_run(far_back(500000, 3), nullptr, nullptr, 0, true))
      << "-lh4-";
}

// A stream whose reads fail once `good` bytes have been delivered.
struct failing_source {
  Bytes data;
  size_t at = 0;
  size_t good;
};
ssize_t failing_read(void *cookie, char *buf, size_t n) {
  auto *f = static_cast<failing_source *>(cookie);
  if (f->at >= f->good) {
    errno = EIO;
    return -1;
  }
  size_t k = std::min(n, f->good - f->at);
  memcpy(buf, f->data.data() + f->at, k);
  f->at += k;
  return static_cast<ssize_t>(k);
}

TEST(Segments, AReadErrorEndsTheRunAfterTheSameOutput) {
  // The sequential loop meets the error where it reads the failing block;
  // the segment encoder, which reads ahead, reports it there too, after the
  // same packed bytes and progress reports (blocks in flight written first).
  auto run = [](bool segmented, std::string *err, std::vector<uint64_t> *progress, segment_stats *stats) {
    failing_source src{sample_text(900000, 4), 0, 600000};
    cookie_io_functions_t io{};
    io.read = failing_read;
    FILE *in = fopencookie(&src, "r", io);
    setvbuf(in, nullptr, _IONBF, 0);
    FILE *out = tmpfile();
    encode_stream s;
    const int method = encode_alloc(s, LZHUFF5_METHOD_NUM);
    s.progress = {note_progress, progress};
    interfacing iface{in, out, 900000, 0, 0, method};
    const segment_params p{3, SEG, WARM, 0, true};
    ScopedExitHook hook;
    int status = -1;
    testing::internal::CaptureStderr();
    try {
      if (segmented)
        encode_in_segments(s, iface, p, stats);
      else
        encode(s, iface);
    } catch (const ProcessExit &e) {
      status = e.status;
    }
    *err = testing::internal::GetCapturedStderr();
    fflush(out);
    Bytes packed = bytes_of(out);
    fclose(in);
    fclose(out);
    return std::make_pair(status, packed);
  };
  std::string err1, err2;
  std::vector<uint64_t> progress1, progress2;
  segment_stats stats;
  const auto want = run(false, &err1, &progress1, nullptr);
  const auto got = run(true, &err2, &progress2, &stats);
  EXPECT_EQ(got.first, want.first);
  EXPECT_EQ(progress2, progress1);
  EXPECT_GT(stats.blocks_on_workers, 0u);
  EXPECT_GT(stats.stored_items, 0u);
  EXPECT_EQ(err2, err1);
  EXPECT_NE(err1.find("file read error"), std::string::npos) << err1;
  EXPECT_TRUE(got.second == want.second) << got.second.size() << " packed bytes, want " << want.second.size();
}

}  // namespace
