// Members of every method packed and unpacked on two threads at once, each
// with its own streams, must come out exactly as on one thread. Built with
// ThreadSanitizer, this shows that the codecs share no mutable state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "extract.h"
#include "segments.h"
#include "slidehuf.h"
#include "support/codec_streams.h"
#include "support/encode_io.h"
#include "support/oldenc.h"
#include "support/sample_data.h"
#include "support/st1_writer.h"

namespace {

// Refuses the 8192-byte window, so that -lh5- packing falls back to -lh4-.
void *no_8k_dictionary(size_t n) { return n == 2 * 8192 + 256 ? nullptr : std::malloc(n); }

struct Member {
  int method;
  std::vector<uint8_t> packed;
  long original;
};

// One run over all methods: what packing and unpacking gave.
struct Outcome {
  std::vector<Bytes> packed;       // -lh1-, -lh5-, -lh4-, -lh6-, -lh7- packing
  std::vector<std::string> out;    // decoded data of every member
  std::vector<uint16_t> crc;
  bool operator==(const Outcome &) const = default;
};

std::vector<Member> test_built_members(const Bytes &text) {
  using namespace oldenc;
  std::vector<Member> v;
  const long n = static_cast<long>(text.size());
  v.push_back({LZHUFF2_METHOD_NUM, encode_lh2(parse(text, 3, 287, 64)), n});
  Lh3Block b;
  b.items = parse(text, 3, 287, 8192);
  v.push_back({LZHUFF3_METHOD_NUM, encode_lh3({b}), n});
  v.push_back({LARC_METHOD_NUM, encode_lzs(parse(text, 2, 17, 2048)), n});
  v.push_back({LARC5_METHOD_NUM, encode_lz5(parse(text, 3, 18, 4096)), n});
  v.push_back({PMARC2_METHOD_NUM, encode_pm2(parse_with_limit(text, 3, 256, pm2_max_dist)), n});
  for (int stored : {LZHUFF0_METHOD_NUM, PMARC0_METHOD_NUM, LARC4_METHOD_NUM}) v.push_back({stored, text, n});
  // The block coder's wide windows, with matches reaching back far.
  for (int method : {LZHUFF6_METHOD_NUM, LZHUFF7_METHOD_NUM}) {
    const method_info &m = method_table[method];
    st1::Block blk;
    for (uint8_t c : text) blk.items.push_back(st1::lit(c));
    for (unsigned d = 1; d <= text.size(); d = d * 3 + 1) blk.items.push_back(st1::match(40, d));
    long total = n + 0;
    for (unsigned d = 1; d <= text.size(); d = d * 3 + 1) total += 40;
    v.push_back({method, st1::stream({blk}, static_cast<unsigned>(m.np), static_cast<unsigned>(m.pbit)), total});
  }
  return v;
}

Outcome run_all(const Bytes &text, const std::vector<Member> &built) {
  Outcome o;
  std::vector<Member> members = built;
  for (int method : {LZHUFF1_METHOD_NUM, LZHUFF5_METHOD_NUM, LZHUFF4_METHOD_NUM, LZHUFF6_METHOD_NUM,
                     LZHUFF7_METHOD_NUM}) {
    const Packed p = method == LZHUFF4_METHOD_NUM ? pack(text, LZHUFF5_METHOD_NUM, 0, no_8k_dictionary)
                                                 : pack(text, method);
    o.packed.push_back(p.data);
    members.push_back({p.method, p.data, static_cast<long>(p.original)});
  }
  for (const Member &m : members) {
    // decode_lzhuf directly: the test helper would set `quiet` on both threads.
    FILE *in = stream_of(m.packed);
    FILE *out = tmpfile();
    const codec_result r =
        decode_lzhuf(in, out, m.original, static_cast<long>(m.packed.size()), "member", m.method);
    o.out.push_back(contents_of(out));
    o.crc.push_back(r.crc);
    fclose(in);
    fclose(out);
  }
  return o;
}

TEST(Threads, TwoThreadsCodeEveryMethodAsOneDoes) {
  quiet = TRUE;  // set before the threads start; they only read it
  const Bytes text = sample_text(40000, 17);
  const std::vector<Member> built = test_built_members(text);
  const Outcome alone = run_all(text, built);
  ASSERT_EQ(alone.out.size(), built.size() + 5);
  for (size_t i = 0; i < alone.out.size(); i++) ASSERT_FALSE(alone.out[i].empty()) << i;

  Outcome a, b;
  std::thread ta([&] { a = run_all(text, built); });
  std::thread tb([&] { b = run_all(text, built); });
  ta.join();
  tb.join();
  EXPECT_TRUE(a == alone);
  EXPECT_TRUE(b == alone);
}

TEST(Threads, SegmentWorkersShareNothingUnguarded) {
  // Small segments and a short warm-up: many hand-overs, some found again
  // on a worker, up to a checkpoint or to the segment's end.
  Bytes data = sample_text(200000, 5);
  const Bytes noise = sample_noise(60000, 3);
  data.insert(data.end(), noise.begin(), noise.end());
  const Packed alone = pack(data, LZHUFF5_METHOD_NUM);
  // The third shape starts with short segments found from the data's start
  // and hands every block to the workers; the fourth is cut to the size; in
  // the fifth the coding loop walks every segment's item path itself, in the
  // slots the workers then find new segments in; the last two hold a
  // segment back after its warm-up until checks were made against end
  // states not yet proven (its own among them, found again behind its
  // finder), and then replace the end states they read.
  unsigned redone = 0, caught_up = 0, rechecked = 0;
  uint64_t stored = 0;
  for (const segment_params &shape :
       {segment_params{2, 4 * 8192, 2 * 8192, 3}, segment_params{4, 4 * 8192, 2 * 8192, 3},
        segment_params{3, 16 * 8192, 2 * 8192, 0, true}, segment_params{3, 8 * 8192, 2 * 8192, 0, false, true, data.size()},
        segment_params{2, 4 * 8192, 2 * 8192, 3, false, true, 0, true},
        segment_params{4, 2 * 8192, 2 * 8192, 8, false, true, 0, false, 3},
        segment_params{4, 4 * 8192, 2 * 8192, 8, false, true, 0, false, 2}}) {
    const unsigned threads = shape.threads;
    encode_stream s;
    const int method = encode_alloc(s, LZHUFF5_METHOD_NUM);
    FILE *in = stream_of(data);
    FILE *out = tmpfile();
    interfacing io{in, out, static_cast<uint32_t>(data.size()), 0, 0, method};
    segment_stats stats;
    encode_in_segments(s, io, shape, &stats);
    EXPECT_TRUE(bytes_of(out) == alone.data) << threads;
    EXPECT_GT(stats.compared, 0u);
    redone += stats.redone;
    caught_up += stats.caught_up;
    stored += stats.stored_items;
    rechecked += stats.rechecked;
    fclose(in);
    fclose(out);
  }
  EXPECT_GT(caught_up, 0u);
  EXPECT_GT(redone, caught_up);
  EXPECT_GT(stored, 0u);  // items copied from paths stored on the workers
  EXPECT_GT(rechecked, 0u);
}

}  // namespace
