// The least time `kesto a` of one large file can take on this machine: every
// thread runs the -lh5- match finder (the product's own, finder.h) over an
// equal share of the file, the shares after the first with a fresh finder
// started one warm-up before them, as the segment encoder does. Nothing else
// is done: no reading (the file is in memory first), no records, no checks,
// no item choice, no coding. The threads begin together.
//   finder_bound FILE THREADS [WARMUP]
// prints the mean and the longest time of the threads, in seconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "finder.h"

namespace {

using F = Finder<13, 256>;
constexpr unsigned dicsiz = F::dicsiz;
constexpr unsigned M = F::maxmatch;
volatile unsigned kept;  // the matches' value, kept so that no finding is left out

// Finds positions [from, to) of data with a fresh finder; returns the seconds
// it took, and a value of the matches so that the work cannot be left out.
double find_share(const std::vector<uint8_t> &data, size_t from, size_t to, std::latch &go, unsigned &sink) {
  std::vector<uint8_t> text(2 * dicsiz + M);
  std::vector<finder_link> links(F::max_hash_val + 1);
  std::vector<finder_node> nodes(2 * dicsiz);
  size_t next = from;  // the next byte to bring into the window
  auto fill = [&](uint8_t *dst, unsigned n) {
    const size_t k = std::min<size_t>(n, data.size() - next);
    memcpy(dst, &data[next], k);
    memset(dst + k, 0, n - k);
    next += k;
    return static_cast<unsigned>(k);
  };
  go.arrive_and_wait();
  const auto t0 = std::chrono::steady_clock::now();
  F f;
  init_slide(f, text.data(), links.data(), nodes.data());
  f.pos = dicsiz + M;
  f.remainder = f.encoded_origsize = fill(&text[f.pos], dicsiz);
  f.matchlen = 0;
  insert_node(f);
  auto slide = [&](uint32_t) {
    memmove(&text[0], &text[dicsiz], dicsiz + M);
    return fill(&text[dicsiz + M], dicsiz);
  };
  unsigned sum = 0;
  for (size_t o = from + 1; o < to; o++) {
    next_position(f, slide);
    sum += f.matchlen + f.matchpos;
  }
  sink = sum;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fputs("usage: finder_bound FILE THREADS [WARMUP]\n", stderr);
    return 2;
  }
  FILE *fp = fopen(argv[1], "rb");
  if (!fp) {
    perror(argv[1]);
    return 1;
  }
  std::vector<uint8_t> data;
  uint8_t buf[1 << 16];
  for (size_t n; (n = fread(buf, 1, sizeof buf, fp)) > 0;) data.insert(data.end(), buf, buf + n);
  fclose(fp);
  const unsigned threads = std::max(1, atoi(argv[2]));
  const size_t warmup = argc > 3 ? strtoul(argv[3], nullptr, 10) : 64 * 1024;
  // The last stretch, where matches are cut at the end of the data, is left
  // out: the segment encoder finds it live after the segments.
  const size_t tail = 2 * dicsiz + M + 1;
  if (data.size() < threads * (warmup + tail)) {
    fputs("finder_bound: file too small for that many shares\n", stderr);
    return 1;
  }
  const size_t body = data.size() - tail, share = body / threads;
  std::vector<double> seconds(threads);
  std::vector<unsigned> sink(threads);
  std::latch go(threads);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; i++) {
    const size_t b = i * share, e = i + 1 == threads ? body : b + share;
    const size_t from = b > warmup ? b - warmup : 0;
    workers.emplace_back([&, i, from, e] { seconds[i] = find_share(data, from, e, go, sink[i]); });
  }
  for (std::thread &t : workers) t.join();
  double sum = 0, longest = 0;
  unsigned check = 0;
  for (unsigned i = 0; i < threads; i++) {
    sum += seconds[i];
    longest = std::max(longest, seconds[i]);
    check ^= sink[i];
  }
  kept = check;
  printf("%.4f %.4f\n", sum / threads, longest);
  return 0;
}
