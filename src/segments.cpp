// The segment encoder: one -lh4-/-lh5- member found on several threads,
// coded on this one, with exactly the bytes of the sequential coding loop.
//
// The data is cut into segments. A worker starts a fresh finder `warmup`
// positions before its segment, with the window numbering and contents the
// sequential finder has there, runs it up to the segment and then records
// the finder's result (length, and distance as the coder writes it) at every
// position of the segment. The tree forgets its start: after enough positions
// the fresh tree equals the one the sequential finder has. Whether it does is
// checked, not assumed: at each boundary the warm-started finder is compared
// with the finder the previous segment ended with, and a segment whose start
// differs is found again from that finder; a segment is exact once the one
// before is exact (by induction) and it was checked against the end finder
// that one has then. The workers check each boundary as soon as both sides
// are there (see settle); the coding loop takes a segment's records only
// once they are exact.
//
// This thread reads the data (in the blocks of fread_crc and with the
// progress reports of the sequential loop), hands out segments, and runs the
// sequential loop over the records. The item choice of each exact segment
// is walked by a worker (find_path); this thread walks it only until its own
// path meets that one, and copies the stored items from there. The last
// stretch, where matches are cut at the end of the data and that cut feeds
// back into the finder, is found live by a finder continued from the exact
// state.
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "segments.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include "common.h"
#include "crcio.h"
#include "driver.h"
#include "finder.h"
#include "workers.h"

namespace {

constexpr unsigned SEG_MAXMATCH = 256;
constexpr uint32_t SEGMENT_WINDOWS = 64;   // the longest segment: 512 KiB for -lh5-
constexpr uint32_t MIN_SEGMENT_WINDOWS = 32;  // the shortest the product plans, for a short warm-up
constexpr uint32_t WARMUP = 64 * 1024;     // warm-up positions: 8 windows of -lh5-, 16 of -lh4-
// Where a warm-started segment's finder is also kept, in windows from the
// segment's start: a segment found again stops at the first of them where it
// meets the warm-started finder (see settle).
constexpr uint32_t CHECKPOINT_WINDOWS[] = {2, 4, 8, 16};
constexpr unsigned CHECKPOINTS = sizeof CHECKPOINT_WINDOWS / sizeof CHECKPOINT_WINDOWS[0];
// The ring, the records and the finders of one run (see slot) stay within
// this; it sets the slot count.
constexpr size_t ARENA_BUDGET = size_t{52} << 20;
constexpr unsigned MIN_SLOTS = 16;         // ... but at least this many (or one per thread and two)
constexpr unsigned MIN_SEGMENTS = 4;       // fewer: the whole member goes to one thread
constexpr unsigned MIN_SHORT_SEGMENT = 8;  // windows in a last, short segment (fewer: live)
constexpr unsigned MAX_BLOCK_JOBS = 48;    // item buffers filled or being coded at once

constexpr size_t round_up_64(size_t n) { return (n + 63) & ~size_t{63}; }

// The bytes of a group of eight items after its flag byte f: a byte per
// literal, three per match. A table: the target need not count bits in one
// instruction.
constexpr auto GROUP_BYTES = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned f = 0; f < 256; f++) t[f] = static_cast<uint8_t>(8 + 2 * std::popcount(f));
  return t;
}();

// The finder arrays and registers of one finder. The arrays are `bytes` at
// `place`, in the run's one mapping: one allocation and one release for all
// finders of a run.
template <unsigned B>
struct finder_store {
  using F = Finder<B, SEG_MAXMATCH>;
  static constexpr unsigned dicsiz = F::dicsiz;
  static constexpr size_t text_size = 2 * dicsiz + SEG_MAXMATCH;
  static constexpr size_t link_count = F::max_hash_val + 1;
  static constexpr size_t node_count = 2 * dicsiz;
  static constexpr size_t links_bytes = round_up_64(link_count * sizeof(finder_link));
  static constexpr size_t nodes_bytes = round_up_64(node_count * sizeof(finder_node));
  static constexpr size_t bytes = links_bytes + nodes_bytes + round_up_64(text_size);

  // Left unset by place: a copy fills them, and a finder's own thread
  // clears them (clear) before it starts one, so that the pages are first
  // touched there and not all on the thread that sets the run up.
  finder_link *links = nullptr;
  finder_node *nodes = nullptr;
  uint8_t *text = nullptr;
  F f{};

  void place(uint8_t *at) {
    links = reinterpret_cast<finder_link *>(at);
    nodes = reinterpret_cast<finder_node *>(at + links_bytes);
    text = at + links_bytes + nodes_bytes;
    attach();
  }
  void clear() {
    memset(text, 0, text_size);
    memset(links, 0, link_count * sizeof(finder_link));
    memset(nodes, 0, node_count * sizeof(finder_node));
  }
  void attach() {
    f.text = text;
    f.link = links;
    f.node = nodes;
  }
  void copy_from(const finder_store &o) {
    memcpy(text, o.text, text_size);
    memcpy(links, o.links, link_count * sizeof(finder_link));
    memcpy(nodes, o.nodes, node_count * sizeof(finder_node));
    f = o.f;
    attach();
  }
};

// What the check below reads of a finder, copied out: the registers, the
// window, and per node its parent, per branch node its level, position and
// child count, per leaf its replacing leaf. Not the hash chains, the bucket
// heads or the free list, which only decide where a node is stored: a
// quarter of the finder's arrays, for the copies that are only compared,
// never run on.
template <unsigned B>
struct finder_image {
  using F = Finder<B, SEG_MAXMATCH>;
  static constexpr unsigned dicsiz = F::dicsiz;
  static constexpr size_t text_size = finder_store<B>::text_size;
  static constexpr size_t parent_bytes = round_up_64(2 * dicsiz * sizeof(uint16_t));
  static constexpr size_t half_bytes = round_up_64(dicsiz * sizeof(uint16_t));
  static constexpr size_t byte_bytes = round_up_64(dicsiz);
  static constexpr size_t bytes = parent_bytes + 2 * half_bytes + 2 * byte_bytes + round_up_64(text_size);

  uint16_t *parents = nullptr;    // every node and leaf
  uint16_t *nexts = nullptr;      // leaves, from dicsiz on
  uint16_t *positions = nullptr;  // branch nodes
  uint8_t *levels = nullptr;
  uint8_t *childcounts = nullptr;
  uint8_t *text = nullptr;
  F f{};  // registers only: its array pointers stay null

  void place(uint8_t *at) {
    parents = reinterpret_cast<uint16_t *>(at);
    at += parent_bytes;
    nexts = reinterpret_cast<uint16_t *>(at);
    at += half_bytes;
    positions = reinterpret_cast<uint16_t *>(at);
    at += half_bytes;
    levels = at;
    at += byte_bytes;
    childcounts = at;
    at += byte_bytes;
    text = at;
  }
  void take(const finder_store<B> &w) {
    for (unsigned i = 0; i < 2 * dicsiz; i++) parents[i] = w.links[i].parent;
    for (unsigned i = 0; i < dicsiz; i++) {
      nexts[i] = w.links[dicsiz + i].next;
      positions[i] = w.nodes[i].position;
      levels[i] = w.nodes[i].level;
      childcounts[i] = w.nodes[i].childcount;
    }
    memcpy(text, w.text, text_size);
    f = w.f;
    f.text = nullptr;
    f.link = nullptr;
    f.node = nullptr;
  }
  unsigned parent(unsigned i) const { return parents[i]; }
  unsigned leaf_next(unsigned leaf) const { return nexts[leaf - dicsiz]; }
  unsigned position(unsigned i) const { return positions[i]; }
  unsigned level(unsigned i) const { return levels[i]; }
  unsigned childcount(unsigned i) const { return childcounts[i]; }
};

// The same reads of a finder in place.
template <unsigned B>
struct store_view {
  const finder_store<B> &w;
  unsigned parent(unsigned i) const { return w.links[i].parent; }
  unsigned leaf_next(unsigned leaf) const { return w.links[leaf].next; }
  unsigned position(unsigned i) const { return w.nodes[i].position; }
  unsigned level(unsigned i) const { return w.nodes[i].level; }
  unsigned childcount(unsigned i) const { return w.nodes[i].childcount; }
};

// Whether two finders at the same position will give the same results from
// here on, whatever follows: equal windows and carried hint, and equal trees
// up to the numbering of branch nodes and the order of hash chains, which
// only decide where a node is stored, never which node is found. Branch
// nodes are paired by walking up from every leaf (leaves and roots have fixed
// numbers); a pairing that is not one to one is a difference. `a` is a copy
// (finder_image), `b` a finder in place.
template <unsigned B>
bool same_finder(const finder_image<B> &a, const finder_store<B> &bw, std::vector<uint16_t> &a_to_b,
                 std::vector<uint16_t> &b_to_a) {
  constexpr unsigned dicsiz = finder_store<B>::dicsiz;
  const auto &fa = a.f;
  const auto &fb = bw.f;
  const store_view<B> b{bw};
  if (fa.pos != fb.pos || fa.matchlen != fb.matchlen || fa.remainder != fb.remainder ||
      fa.encoded_origsize != fb.encoded_origsize)
    return false;
  // The source of a match of one byte is left from an earlier position and
  // is read by neither the finder nor the coder before it is set again.
  if (fa.matchlen >= 2 && fa.matchpos != fb.matchpos) return false;
  if (memcmp(a.text, bw.text, finder_store<B>::text_size) != 0) return false;
  a_to_b.assign(dicsiz, 0);
  b_to_a.assign(dicsiz, 0);
  for (unsigned leaf = dicsiz; leaf < 2 * dicsiz; leaf++) {
    unsigned p = a.parent(leaf), q = b.parent(leaf);
    if ((p == NIL) != (q == NIL)) return false;
    if (p == NIL) {
      // A leaf replaced by a newer one with the same longest match: the link
      // to it is followed by the finder's shortcut.
      if (a.leaf_next(leaf) != b.leaf_next(leaf)) return false;
      continue;
    }
    for (;;) {
      if (p >= dicsiz || q >= dicsiz) {
        if (p != q) return false;  // the same root
        break;
      }
      if (a_to_b[p] != 0 || b_to_a[q] != 0) {
        if (a_to_b[p] != q || b_to_a[q] != p) return false;
        break;  // its ancestors are paired already
      }
      a_to_b[p] = static_cast<uint16_t>(q);
      b_to_a[q] = static_cast<uint16_t>(p);
      if (a.level(p) != b.level(q) || a.position(p) != b.position(q) || a.childcount(p) != b.childcount(q))
        return false;
      p = a.parent(p);
      q = b.parent(q);
    }
  }
  return true;
}

// An anonymous mapping of at least `size` bytes, released with the object.
class big_block {
 public:
  big_block() = default;
  explicit big_block(size_t size) : size_(size) {
    void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    p_ = static_cast<uint8_t *>(p);
#ifdef MADV_HUGEPAGE
    madvise(p, size_, MADV_HUGEPAGE);  // a hint: small pages serve as well
#endif
  }
  big_block(const big_block &) = delete;
  big_block &operator=(big_block &&o) noexcept {
    std::swap(p_, o.p_);
    std::swap(size_, o.size_);
    return *this;
  }
  ~big_block() {
    if (p_) munmap(p_, size_);
  }
  uint8_t *data() const { return p_; }
  // Asks the system to back bytes [from, from + n) with memory now, without
  // changing their contents, so that threads can share the page faults of
  // a mapping another one writes. A hint: nothing changes where it fails.
  void prefault(size_t from, size_t n) const {
#ifdef MADV_POPULATE_WRITE
    const size_t page = 4096;
    const size_t b = (from + page - 1) / page * page, e = (from + n) / page * page;
    if (e > b) madvise(p_ + b, e - b, MADV_POPULATE_WRITE);
#else
    (void)from;
    (void)n;
#endif
  }

 private:
  uint8_t *p_ = nullptr;
  size_t size_ = 0;
};

struct stoppable {
  virtual void stop() = 0;
  virtual ~stoppable() = default;
};
thread_local stoppable *active_run;

template <unsigned B>
class segment_encoder : public stoppable {
  using store = finder_store<B>;
  using image = finder_image<B>;
  using F = Finder<B, SEG_MAXMATCH>;
  static constexpr unsigned dicsiz = store::dicsiz;
  static constexpr unsigned M = SEG_MAXMATCH;
  static constexpr unsigned dmask = dicsiz - 1;

  // A segment's stored path, walked once the segment is exact: queued for a
  // worker, being walked, or ready for the coding loop.
  enum class path_job : uint8_t { none, queued, running, ready };

  // One segment in flight: its records, the finder at its end and, for a
  // warm start, copies of the warm-started finder at its start and at the
  // checkpoints.
  struct slot {
    uint8_t *len = nullptr;    // match length - 1 at each position
    uint16_t *code = nullptr;  // distance - 1 within the window
    // The coding loop's path from the segment's first position (find_path):
    uint64_t *path = nullptr;      // bit i % 64 of word i / 64: position begin + i is on it
    uint32_t *path_rank = nullptr;  // path positions before each word of path
    uint64_t *flags = nullptr;      // bit 63 - k % 64 of word k / 64: item k is a match
    uint32_t *item_at = nullptr;    // offset in items of item 64 w
    uint8_t *items = nullptr;       // the items as the item buffer holds them, without the flag bytes
    bool path_cut = false;          // the items filled their room before the path left the segment
    image at_start;                    // warm-started finder at the boundary before the segment
    image at_check[CHECKPOINTS];       // ... and at the checkpoints within the segment
    store at_end;                      // finder after the segment's last position
    uint64_t end = 0;                  // the segment's end (the last one may be short)
    bool warm = false;                 // start is warm (else the finder began at the data's start)
    // Guarded by mutex_:
    uint64_t seg = ~uint64_t{0};  // the segment held
    bool done = false;            // found
    bool checking = false;        // being compared with the segment before, or found again
    bool writing = false;         // ... and at_end is about to be replaced: no check of the next may read it
    bool checked = false;         // ... done, against the end state `against` of the one before
    bool redone = false;          // records were found again from an end state of the one before
    bool exact = false;           // records and at_end are the sequential finder's
    path_job path_state = path_job::none;
    unsigned against = 0;         // end_version of the segment before when it was checked
    unsigned end_version = 0;     // counts the times at_end was replaced (found again to the end)
    unsigned readers = 0;         // checks of the next segment that read at_end
    unsigned taken = 0;           // finder copies taken so far: at_start, then at_check in order
  };
  struct block_read {
    uint64_t total;  // bytes read once this block was in
    uint16_t crc;    // through this block: set when the loop passes it (pass_block)
  };
  // One block of the block coder: the items, filled here, coded by a worker
  // (or here) into a bit string of its own.
  struct block_job {
    encode_stream st;  // item buffer and frequencies, Huffman scratch, the bit string
    std::unique_ptr<uint8_t[]> out;
    unsigned length_limits = 0;  // codes shortened while coding it
    bool by_worker = false;
    bool done = false;  // guarded by mutex_
  };
  // What the sequential loop does to its output and its caller, in order:
  // a block's bits, a progress report, and, after the loop step in which a
  // block was sent, the point where that loop ends if the block did not fit.
  enum class event_kind : uint8_t { block, report, check };
  struct event {
    event_kind kind;
    unsigned job;
    block_read at;  // report: at.total; check: the bytes read and CRC there
  };

 public:
  segment_encoder(encode_stream &s, const segment_params &p, segment_stats *stats) : s_(s), stats_(stats) {
    warmup_ = p.warmup ? p.warmup : WARMUP;
    if (warmup_ < 2 * dicsiz) warmup_ = 2 * dicsiz;
    threads_ = p.threads < 1 ? 1 : p.threads;
    all_blocks_to_workers_ = p.all_blocks_to_workers;
    paths_on_loop_ = p.paths_on_loop;
    hold_ = p.hold;
    // The plan fits the worker count, and the slot count (which bounds the
    // workers) the plan's longest segment: where the slots allow fewer
    // workers than asked for, the plan is made again for those.
    plan_segments(p);
    count_slots(p);
    if (threads_ > nslots_ - 1) {
      threads_ = nslots_ - 1;
      plan_segments(p);
      count_slots(p);
      if (threads_ > nslots_ - 1) threads_ = nslots_ - 1;
    }
    ring_size_ = ring_bytes(nslots_, seg_);
    // The ring, the records and the finders in one mapping, in large pages
    // where the system gives them: far fewer page faults, and a cheap release.
    const size_t slot_bytes = record_bytes(seg_);
    arena_ = big_block(arena_bytes(nslots_, seg_));
    ring_ = arena_.data();
    slots_ = std::make_unique<slot[]>(nslots_);
    uint8_t *at = ring_ + ring_size_;
    const path_sizes ps(seg_);
    auto place_path = [&ps](slot &sl, uint8_t *q) {
      sl.path = reinterpret_cast<uint64_t *>(q);
      q += ps.words * sizeof(uint64_t);
      sl.flags = reinterpret_cast<uint64_t *>(q);
      q += ps.item_words * sizeof(uint64_t);
      sl.path_rank = reinterpret_cast<uint32_t *>(q);
      q += ps.words * sizeof(uint32_t);
      sl.item_at = reinterpret_cast<uint32_t *>(q);
      q += ps.item_words * sizeof(uint32_t);
      sl.items = q;
    };
    for (unsigned i = 0; i < nslots_; i++, at += slot_bytes) {
      slot &sl = slots_[i];
      sl.code = reinterpret_cast<uint16_t *>(at);
      sl.len = at + size_t{seg_} * sizeof(uint16_t);
    }
    auto place = [&at](store &w) {
      w.place(at);
      at += store::bytes;
    };
    workers_ = std::make_unique<store[]>(threads_);
    for (unsigned i = 0; i < threads_; i++) place(workers_[i]);
    for (unsigned i = 0; i < nslots_; i++) place(slots_[i].at_end);
    place(first_live_);
    for (unsigned i = 0; i < nslots_; i++) {
      place_path(slots_[i], at);
      slots_[i].at_start.place(at);
      at += image::bytes;
      for (image &c : slots_[i].at_check) {
        c.place(at);
        at += image::bytes;
      }
    }
    ring_blocks_ = ring_size_ / dicsiz;
    block_crc_ = std::make_unique<uint16_t[]>(ring_blocks_);
    const std::vector<uint8_t> zeros(dicsiz);
    for (unsigned i = 0; i < 16; i++) zeros_crc_[i] = calccrc(static_cast<uint16_t>(1u << i), zeros.data(), dicsiz);
    unsigned njobs = 3 * threads_ + 4;
    if (njobs > MAX_BLOCK_JOBS) njobs = MAX_BLOCK_JOBS;
    // Items code to at most 16 bits per buffer byte, the code tables to less than 2 KiB.
    out_room_ = 2u * s_.bufsiz + 8192;
    for (unsigned i = 0; i < njobs; i++) {
      auto j = std::make_unique<block_job>();
      j->st.buf = static_cast<unsigned char *>(std::malloc(s_.bufsiz));
      if (!j->st.buf) throw std::bad_alloc();
      j->st.bufsiz = s_.bufsiz;
      j->st.np = s_.np;
      j->st.pbit = s_.pbit;
      j->st.huf.report_length_limit = false;
      j->out.reset(new uint8_t[out_room_]);
      j->st.mem_out = j->out.get();
      j->st.origsize = out_room_;
      free_jobs_.push_back(i);
      block_jobs_.push_back(std::move(j));
    }
  }

  ~segment_encoder() override { stop(); }

  // As many segments in flight as the memory allows, up to two per worker:
  // a slow segment then holds up the hand-out of new ones less.
  void count_slots(const segment_params &p) {
    if (p.slots) {
      nslots_ = p.slots;
    } else {
      nslots_ = static_cast<unsigned>(std::min<size_t>(slots_fitting(seg_), 2 * size_t{threads_} + 2));
      nslots_ = std::max(nslots_, std::min(threads_ + 2, MIN_SLOTS));
    }
    if (nslots_ < 2) nslots_ = 2;
  }

  // The ring: data from the oldest warm-up still to run to the newest
  // segment handed out, in whole chunks of the longest segment.
  size_t ring_bytes(size_t slots, uint32_t longest) const {
    const uint64_t need = slots * longest + warmup_ + 8 * dicsiz + M;
    return static_cast<size_t>((need + longest - 1) / longest * longest);
  }
  // The sizes of a slot's stored path for segments of `longest` positions.
  // The path is walked once the segment is exact, when the slot's finder
  // images are read no more: it is kept in their place, with room for a
  // literal at every position (a match takes three bytes for at least three
  // positions) or as much as the images leave. A path whose items fill the
  // room is stored up to there; the coding loop walks the rest.
  struct path_sizes {
    size_t words = 0;       // of path and path_rank: a bit per position, and one word more
    size_t item_room = 0;   // items stored at most, in bytes
    size_t item_words = 0;  // of flags and item_at
    size_t bytes = 0;
    constexpr explicit path_sizes(uint32_t longest) {
      constexpr size_t index_bytes = sizeof(uint64_t) + sizeof(uint32_t);  // per word of a bitmap
      constexpr size_t images = (1 + CHECKPOINTS) * image::bytes;
      words = longest / 64 + 2;
      // The bitmaps and ranks of the positions, two spare flag words, the
      // slack behind the items for the copies of whole groups, rounding.
      const size_t fixed = words * index_bytes + 2 * index_bytes + 32 + 64;
      item_room = std::min(size_t{longest} + SEG_MAXMATCH, (images - fixed) * 64 / (64 + index_bytes));
      item_words = item_room / 64 + 2;
      bytes = round_up_64((words + item_words) * index_bytes + item_room + 32);
    }
  };
  // The longest segments leave room for items of half their positions.
  static_assert(path_sizes(SEGMENT_WINDOWS * dicsiz).item_room >= SEGMENT_WINDOWS * dicsiz / 2 &&
                path_sizes(SEGMENT_WINDOWS * dicsiz).bytes <= (1 + CHECKPOINTS) * image::bytes);
  // A slot's records: the distance and the length at each position.
  static size_t record_bytes(uint32_t longest) { return size_t{longest} * (sizeof(uint16_t) + sizeof(uint8_t)); }
  // The run's one mapping: the ring, each slot's records, end finder and
  // finder copies, each worker's finder and the spare live one.
  size_t arena_bytes(size_t slots, uint32_t longest) const {
    return ring_bytes(slots, longest) + slots * (record_bytes(longest) + store::bytes + (1 + CHECKPOINTS) * image::bytes) +
           (threads_ + size_t{1}) * store::bytes;
  }

  // Slots with records for segments of `longest` bytes that the memory budget holds.
  size_t slots_fitting(uint32_t longest) const {
    size_t n = 0;
    while (arena_bytes(n + 1, longest) <= ARENA_BUDGET) n++;
    return n;
  }

  // The segment plan. The first segments are short (an eighth, an eighth, a
  // quarter, a half of the others) so that coding starts early; a segment
  // that begins within the warm-up has its finder run from the data's start:
  // exact, no check needed. The others are as long as the records allow
  // (warm-ups cost the least) while the memory holds two slots more than
  // workers; else at most four warm-ups long (a fifth of the finding), so
  // that more of them are in flight at once. With the member's
  // size known, the data up to the live tail is cut into a multiple of the
  // thread count of segments within a window of one size, so that the
  // rounds of segments keep every worker busy to the end.
  void plan_segments(const segment_params &p) {
    uint32_t longest = std::min(p.segment, SEGMENT_WINDOWS * dicsiz);
    if (longest == 0) {
      longest = SEGMENT_WINDOWS * dicsiz;
      if (slots_fitting(longest) < threads_ + 2)
        longest = std::clamp<uint32_t>(4 * warmup_, MIN_SEGMENT_WINDOWS * dicsiz, longest);
    }
    longest = (longest + dmask) & ~dmask;
    body_ = longest;
    extra_ = 0;
    short_ = p.short_start ? longest / 8 & ~dmask : 0;
    const uint64_t tail = 2 * dicsiz + M + 1;  // where matches may be cut at the end: found live
    if (p.size > tail) {
      const uint64_t data = p.size - tail;
      const uint64_t round = uint64_t{threads_} * longest;
      const uint64_t n = (data + round - 1) / round * threads_;
      const uint32_t s = p.short_start ? static_cast<uint32_t>(data / n / 8) & ~dmask : 0;
      if (data >= 8 * uint64_t{s} + n * dicsiz) {
        const uint64_t rest = data - 8 * uint64_t{s};
        body_ = static_cast<uint32_t>(rest / n) & ~dmask;
        extra_ = static_cast<uint32_t>((rest - n * body_) / dicsiz);
        short_ = s;
      }
    }
    seg_ = body_ + (extra_ ? dicsiz : 0);
  }

  void stop() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      jobs_.clear();
      block_queue_.clear();
      path_jobs_.clear();
    }
    cancel_.store(true);
    work_cv_.notify_all();
    done_cv_.notify_all();
    for (std::thread &t : threads_list_)
      if (t.joinable()) t.join();
    threads_list_.clear();
    if (active_run == this) active_run = nullptr;
  }

  // Starts the workers; false (none running) when the system has no threads to give.
  bool start() {
    active_run = this;
    held_interrupts blocked;  // the workers leave interrupts to this thread
    worker_stacks small;
    try {
      for (unsigned i = 0; i < threads_; i++) threads_list_.emplace_back([this, i] { worker_loop(workers_[i], i); });
    } catch (const std::system_error &) {
      stop();
      return false;
    }
    return true;
  }

  uint32_t run() {
    s_.coder.encode_start(s_);
    // Data for every worker; the rest is read while the loop waits for segments.
    while (may_read() && launched_ < threads_) read_and_launch();
    launch_ready();
    if (blocks_.empty()) {
      stop();
      fatal_error("file read error\n", fail_errno_);
    }
    pass_block({0, s_.crc}, false);
    report_progress(passed_.total);
    cur_job_ = take_job();

    // The sequential coding loop, over the records; the blocks are coded
    // apart and their bits joined in order (the events).
    o_ = 0;
    first_fetch();
    while (remaining() > 0 && !stopped_) {
      if (!live_) run_within_records();
      const unsigned lastlen = cur_len_;
      const unsigned lastcode = cur_code_;
      step();
      clamp();
      if (cur_len_ > lastlen || lastlen < 3) {
        put_item(byte_at(o_ - 1), 0);
      } else {
        put_item(static_cast<uint16_t>(lastlen + 253), static_cast<uint16_t>(lastcode));
        skip(lastlen - 1);
        clamp();
      }
      if (block_sent_) {
        block_sent_ = false;
        if (!stopped_) events_.push_back({event_kind::check, 0, passed_});
        drain(false);
      }
    }
    if (!stopped_) {
      // The last block and the end mark, as the block coder's end does.
      // Blocks still queued go to every worker now: none finds matches any more.
      send_current();
      work_cv_.notify_all();
      drain(true);
      if (!stopped_) putbits(s_, 7, 0);
    }
    stop();
    const block_read end = stopped_ ? stopped_at_ : passed_;
    s_.crc = end.crc;
    return static_cast<uint32_t>(end.total);
  }

 private:
  // The item buffer's fields, copied out so that the loop below keeps them
  // in registers.
  struct item_cursor {
    unsigned char *buf;
    unsigned bufsiz, output_pos, output_mask, cpos;
    uint16_t *c_freq, *p_freq;
  };

  // The coding loop's steps that stay within one segment's records, short of
  // the next window slide and with room in the item buffer: there a step only
  // reads records and adds an item. From a position on the segment's stored
  // path the items are copied (take_items); elsewhere the loop walks the
  // records until its path meets the stored one. Leaves the first step that
  // may do more to the general loop.
  void run_within_records() {
    for (;;) {
      if (on_path(*rec_slot_, o_ - rec_base_)) {
        if (stats_ && entry_ != path_entry::met) {
          if (entry_ == path_entry::none)
            stats_->entered_on_path++;
          else
            stats_->met_path++;
        }
        entry_ = path_entry::met;
        take_items();
        return;
      }
      if (entry_ == path_entry::none) entry_ = path_entry::walking;
      if (!walk_records()) return;
    }
  }

  // The walk over the records; true when it stopped on the stored path.
  bool walk_records() {
    const uint64_t chunk_end = o_ / seg_ * seg_ + seg_;  // byte_at's contiguous run
    const uint64_t lim = std::min({rec_end_, next_slide_at_, chunk_end});
    const uint64_t o = o_;
    if (o + 1 >= lim) return false;
    encode_stream &b = block_jobs_[cur_job_]->st;
    item_cursor c{b.buf, b.bufsiz, b.output_pos, b.output_mask, b.cpos, b.c_freq, b.p_freq};
    // Positions relative to the records' start; literals relative to their chunk.
    const uint8_t *const len = rec_len_;
    const uint16_t *const code = rec_code_;
    const uint64_t *const path = rec_slot_->path;
    const uint8_t *const lit = lit_ptr_for(o);
    const uint64_t lit_shift = rec_base_ - lit_base_;  // modulo 2^64: lit[i + lit_shift] is in the chunk
    uint64_t i = o - rec_base_;
    const uint64_t ilim = lim - rec_base_;
    unsigned curlen = cur_len_, curcode = cur_code_;
    bool met = false;
    while (!st1_block_full(c)) {
      const unsigned lastlen = curlen;
      if (lastlen >= 3) {
        if (i + lastlen >= ilim) break;
        if (len[i + 1] + 1u <= lastlen) {
          st1_add_item(c, static_cast<uint16_t>(lastlen + 253), static_cast<uint16_t>(curcode));
          i += lastlen;
        } else {
          st1_add_item(c, lit[i + lit_shift], 0);
          i++;
        }
      } else {
        if (i + 1 >= ilim) break;
        st1_add_item(c, lit[i + lit_shift], 0);
        i++;
      }
      curlen = len[i] + 1u;
      curcode = code[i];
      if (path[i / 64] >> (i % 64) & 1) {
        met = true;
        break;
      }
    }
    b.output_pos = static_cast<uint16_t>(c.output_pos);
    b.output_mask = static_cast<uint16_t>(c.output_mask);
    b.cpos = static_cast<uint16_t>(c.cpos);
    o_ = rec_base_ + i;
    cur_len_ = curlen;
    cur_code_ = curcode;
    return met;
  }

  static bool on_path(const slot &sl, uint64_t i) { return sl.path[i / 64] >> (i % 64) & 1; }
  // Path positions before position i of the segment.
  static uint32_t path_rank(const slot &sl, uint64_t i) {
    const uint64_t below = (uint64_t{1} << (i % 64)) - 1;
    return sl.path_rank[i / 64] + static_cast<uint32_t>(std::popcount(sl.path[i / 64] & below));
  }
  // Path position m, known to lie in words [lo, hi] of the path.
  static uint64_t path_select(const slot &sl, uint32_t m, size_t lo, size_t hi) {
    while (lo < hi) {  // the last word whose rank is at most m
      const size_t mid = lo + (hi - lo + 1) / 2;
      if (sl.path_rank[mid] <= m)
        lo = mid;
      else
        hi = mid - 1;
    }
    uint64_t x = sl.path[lo];
    for (uint32_t r = m - sl.path_rank[lo]; r > 0; r--) x &= x - 1;
    return uint64_t{lo} * 64 + static_cast<unsigned>(std::countr_zero(x));
  }
  static bool is_match(const slot &sl, uint32_t k) { return sl.flags[k / 64] >> (63 - k % 64) & 1; }
  // The flag byte of items k to k + 7.
  static unsigned flag_byte(const slot &sl, uint32_t k) {
    const unsigned r = k % 64;
    uint64_t x = sl.flags[k / 64] << r;
    if (r > 56) x |= sl.flags[k / 64 + 1] >> (64 - r);
    return static_cast<unsigned>(x >> 56);
  }
  // Where item k begins in items.
  static uint32_t item_offset(const slot &sl, uint32_t k) {
    const unsigned r = k % 64;
    const unsigned matches = r ? static_cast<unsigned>(std::popcount(sl.flags[k / 64] >> (64 - r))) : 0;
    return sl.item_at[k / 64] + r + 2 * matches;
  }

  // Copies the stored items from the loop's position, which is on the path,
  // as far as the steps stay short of the next window slide and the end of
  // the records, and the item buffer has room: whole groups of eight at a
  // time where the buffer is at a group's start. The frequencies are counted
  // where the block is coded (code_block).
  void take_items() {
    const slot &sl = *rec_slot_;
    const uint64_t i = o_ - rec_base_;
    const uint64_t ilim = std::min(rec_end_, next_slide_at_) - rec_base_;
    uint32_t k = path_rank(sl, i);
    // Items k up to the last path position below ilim, whose step reaches it.
    const uint32_t land = path_rank(sl, ilim) - 1;
    if (land <= k) return;
    const uint32_t first = k;
    encode_stream &b = block_jobs_[cur_job_]->st;
    uint8_t *const buf = b.buf;
    unsigned pos = b.output_pos, mask = b.output_mask, cpos = b.cpos;
    const unsigned full = b.bufsiz - 24u;  // st1_block_full at a group's start
    const uint8_t *const items = sl.items;
    uint32_t off = item_offset(sl, k);
    while (k < land) {
      if ((mask >> 1) == 0) {
        if (pos >= full) break;
        if (land - k >= 8) {
          const unsigned f = flag_byte(sl, k);
          cpos = pos;
          buf[pos++] = static_cast<uint8_t>(f);
          // A group takes at most 24 bytes, and the buffer has room for them.
          const unsigned n = GROUP_BYTES[f];
          memcpy(&buf[pos], &items[off], 24);
          pos += n;
          off += n;
          k += 8;
          mask = 1;
          continue;
        }
        mask = 0x80;
        cpos = pos++;
        buf[cpos] = 0;
      } else {
        mask >>= 1;
      }
      if (is_match(sl, k)) {
        buf[cpos] = static_cast<uint8_t>(buf[cpos] | mask);
        memcpy(&buf[pos], &items[off], 3);
        pos += 3;
        off += 3;
      } else {
        buf[pos++] = items[off++];
      }
      k++;
    }
    b.output_pos = static_cast<uint16_t>(pos);
    b.output_mask = static_cast<uint16_t>(mask);
    b.cpos = static_cast<uint16_t>(cpos);
    const uint64_t at = path_select(sl, k, static_cast<size_t>(i / 64), static_cast<size_t>((ilim - 1) / 64));
    o_ = rec_base_ + at;
    cur_len_ = rec_len_[at] + 1u;
    cur_code_ = rec_code_[at];
    if (stats_) stats_->stored_items += k - first;
  }

  // ---- blocks (this thread fills and joins them) ----

  void put_item(uint16_t c, uint16_t p) {
    if (st1_block_full(block_jobs_[cur_job_]->st)) {
      send_current();
      block_sent_ = true;
      if (stopped_) return;
    }
    st1_add_item(block_jobs_[cur_job_]->st, c, p);
  }

  // Hands the current buffer to a worker that has nothing to do, or, when
  // every worker is finding matches, codes it here (all_blocks_to_workers_:
  // queues it for the next worker free all the same); takes an empty one.
  // A sleeping worker is woken only when the workers coding blocks have more
  // queued than one each: they take the next one as they finish, and a wake
  // is a system call on this thread, which the whole run waits for.
  void send_current() {
    events_.push_back({event_kind::block, cur_job_, {0, 0}});
    block_job &j = *block_jobs_[cur_job_];
    bool given, wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      given = all_blocks_to_workers_ || idle_workers_ > block_queue_.size();
      if (given) block_queue_.push_back(cur_job_);
      wake = block_queue_.size() > block_coders_;
    }
    if (given) {
      if (wake) work_cv_.notify_one();
    } else {
      code_block(j);
      j.by_worker = false;
      std::lock_guard<std::mutex> lock(mutex_);
      j.done = true;
    }
    cur_job_ = take_job();
  }

  unsigned take_job() {
    while (free_jobs_.empty() && !stopped_) drain_front(true);
    if (stopped_) return 0;
    const unsigned i = free_jobs_.back();
    free_jobs_.pop_back();
    encode_stream &b = block_jobs_[i]->st;
    b.output_pos = b.output_mask = 0;
    return i;
  }

  // The block's frequencies, from its items: copied items are not counted
  // as they are added (and counts made while filling are replaced).
  static void count_items(encode_stream &b) {
    memset(b.c_freq, 0, sizeof b.c_freq);
    memset(b.p_freq, 0, sizeof b.p_freq);
    const unsigned char *const buf = b.buf;
    const unsigned end = b.output_pos;
    unsigned pos = 0;
    while (pos < end) {
      const unsigned flags = buf[pos++];
      for (unsigned m = 0x80; m != 0 && pos < end; m >>= 1) {
        if (flags & m) {
          b.c_freq[256u + buf[pos]]++;
          b.p_freq[std::bit_width(static_cast<unsigned>(buf[pos + 1] << 8 | buf[pos + 2]))]++;
          pos += 3;
        } else {
          b.c_freq[buf[pos++]]++;
        }
      }
    }
  }

  static void code_block(block_job &j) {
    encode_stream &b = j.st;
    count_items(b);
    init_putbits(b);
    b.compsize = 0;
    b.unpackable = 0;
    const unsigned before = b.huf.length_limits;
    send_block(b);
    j.length_limits = b.huf.length_limits - before;
  }

  void report_progress(uint64_t total) {
    if (stopped_ || !s_.progress.report) return;
    if (events_.empty())
      s_.progress.report(s_.progress.context, total);
    else
      events_.push_back({event_kind::report, 0, {total, 0}});
  }

  // Carries out the oldest event; with `wait`, a block not coded yet is
  // waited for (or coded here when no worker has taken it), else false.
  bool drain_front(bool wait) {
    const event e = events_.front();
    if (e.kind == event_kind::block) {
      block_job &j = *block_jobs_[e.job];
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!j.done) {
          if (!wait) return false;
          const auto it = std::find(block_queue_.begin(), block_queue_.end(), e.job);
          if (it != block_queue_.end()) {
            block_queue_.erase(it);
            lock.unlock();
            code_block(j);
            j.by_worker = false;
          } else {
            done_cv_.wait(lock, [&j] { return j.done; });
          }
        }
        j.done = false;
      }
      join_block(j);
      free_jobs_.push_back(e.job);
    } else if (e.kind == event_kind::report) {
      s_.progress.report(s_.progress.context, e.at.total);
    } else if (s_.unpackable) {
      // The block sent in that step did not fit: the sequential loop ends here.
      stopped_ = true;
      stopped_at_ = e.at;
      events_.clear();
      return true;
    }
    events_.pop_front();
    return true;
  }

  void drain(bool wait) {
    while (!events_.empty() && !stopped_)
      if (!drain_front(wait)) return;
  }

  void join_block(const block_job &j) {
    if (j.st.unpackable) {
      // More bits than the room computed for them: cannot happen.
      stop();
      fatal_error("block coder overflow", 0);
    }
    if (stats_ && j.by_worker) stats_->blocks_on_workers++;
    if (s_.huf.report_length_limit)
      for (unsigned k = 0; k < j.length_limits; k++) fputs("17", stderr);
    s_.huf.length_limits += j.length_limits;
    put_bit_string(s_, j.out.get(), j.st.compsize, j.st.put_window, j.st.put_count);
  }

  // ---- reading (this thread) ----

  // Whether the ring has room for the next block and a segment that may be
  // handed out now reads it.
  bool may_read() const {
    return !eof_ && (blocks_read_ + 1) * dicsiz <= low_water() + ring_size_ &&
           blocks_read_ * dicsiz < launch_data_bound();
  }

  void read_and_launch() {
    read_one_block();
    if (data_end_ >= segment_data_need(launched_)) launch_ready();
  }

  // Reads the blocks the ring has room for, then hands out the segments whose
  // data is in.
  void pump() {
    while (may_read()) read_and_launch();
    launch_ready();
  }

  // Reads until the segment `j` is handed out or the data ends.
  void read_until_launched(uint64_t j) {
    while (launched_ <= j && !eof_) {
      const uint64_t before = blocks_read_;
      pump();
      if (blocks_read_ == before && launched_ <= j && !eof_) {
        // The ring is full of data still needed; cannot happen while the
        // consumer is at segment j, kept as a guard.
        fatal_error("segment ring stalled", 0);
      }
    }
  }

  void read_one_block() {
    const uint64_t k = blocks_read_;
    uint8_t *p = &ring_[(k * dicsiz) % ring_size_];
    const int n = fread_data(s_, p, static_cast<int>(dicsiz));
    if (ferror(s_.infile)) {
      // Raised where the sequential loop would read this block.
      read_failed_ = true;
      fail_block_ = k;
      fail_errno_ = errno;
      eof_ = true;
      return;
    }
    data_end_ += static_cast<uint64_t>(n);
    blocks_.push_back({data_end_, 0});
    blocks_read_++;
    if (static_cast<unsigned>(n) < dicsiz) eof_ = true;
  }

  // Makes the oldest block read the one passed, with the CRC through it run
  // on from `before`, the block before it: from the CRC a worker ran over
  // it, or over its data. Not as the data is read, so that the first
  // segments are handed out sooner; the block is still in the ring
  // (low_water is further back).
  void pass_block(block_read before, bool crc_found) {
    passed_ = blocks_.front();
    const auto n = static_cast<unsigned>(passed_.total - before.total);
    const uint64_t k = before.total / dicsiz;  // every block before the last is whole
    if (crc_found && n == dicsiz)
      passed_.crc = static_cast<uint16_t>(over_zeros(before.crc) ^ block_crc_[k % ring_blocks_]);
    else
      passed_.crc = calccrc(before.crc, &ring_[before.total % ring_size_], n);
  }

  // The oldest data still needed: the warm-up of the segment being consumed.
  uint64_t low_water() const {
    const uint64_t b = seg_begin(consumer_seg_);
    const uint64_t back = uint64_t{warmup_} + 4 * dicsiz + M;
    return b > back ? b - back : 0;
  }

  // Data that segment j's finder reads up to; a segment is handed out only
  // once the data is known to go on that far, so that no match it finds is
  // cut at the end of the data.
  uint64_t segment_data_need(uint64_t j) const { return seg_begin(j + 1) + 2 * dicsiz + M + 1; }

  // Where segment j begins.
  uint64_t seg_begin(uint64_t j) const {
    uint64_t from = 0;
    if (short_ != 0) {
      if (j < 4) return j < 2 ? j * short_ : uint64_t{short_} << (j - 1);
      from = 8 * uint64_t{short_};
      j -= 4;
    }
    return from + j * body_ + std::min<uint64_t>(j, extra_) * dicsiz;
  }

  uint64_t launch_data_bound() const {
    const uint64_t last = consumer_seg_ + nslots_ - 1;
    return segment_data_need(last) + dicsiz;
  }

  void launch_ready() {
    while (!tail_known_ && launched_ < consumer_seg_ + nslots_) {
      const uint64_t b = seg_begin(launched_);
      uint64_t end = seg_begin(launched_ + 1);
      if (data_end_ < segment_data_need(launched_)) {
        if (!eof_) return;
        // The data ends within reach: a last, shorter segment up to where
        // matches are still whole, then the live tail.
        tail_known_ = true;
        const uint64_t margin = 2 * dicsiz + M + 1;
        if (data_end_ < b + margin + MIN_SHORT_SEGMENT * dicsiz) return;
        end = data_end_ - margin;
      }
      slot &sl = slots_[launched_ % nslots_];
      {
        std::lock_guard<std::mutex> lock(mutex_);
        sl.seg = launched_;
        sl.done = sl.checking = sl.writing = sl.checked = sl.redone = sl.exact = false;
        sl.against = sl.end_version = sl.readers = sl.taken = 0;
        sl.path_state = path_job::none;
        sl.end = end;
        jobs_.push_back(launched_);
      }
      launched_++;
      work_cv_.notify_one();
    }
  }

  // ---- the ring ----

  // Copies n bytes of the data from offset `from` (in the ring) to dst.
  void copy_data(uint8_t *dst, uint64_t from, size_t n) const {
    while (n > 0) {
      const size_t at = static_cast<size_t>(from % ring_size_);
      size_t run = ring_size_ - at;
      if (run > n) run = n;
      memcpy(dst, &ring_[at], run);
      dst += run;
      from += run;
      n -= run;
    }
  }

  // The data byte at offset o; the ring holds whole chunks of seg_ bytes in a row.
  uint8_t byte_at(uint64_t o) { return lit_ptr_for(o)[o - lit_base_]; }
  const uint8_t *lit_ptr_for(uint64_t o) {
    if (o - lit_base_ >= seg_) {
      lit_base_ = o / seg_ * seg_;
      lit_ptr_ = &ring_[lit_base_ % ring_size_];
    }
    return lit_ptr_;
  }

  // The window slide of the sequential loop, with block k (n bytes) from the ring.
  void slide_in(store &w, uint64_t k, unsigned n) const {
    memmove(&w.text[0], &w.text[dicsiz], dicsiz + M);
    copy_data(&w.text[dicsiz + M], k * dicsiz, n);
  }

  // The finder as the sequential loop starts it, with n0 bytes of block 0.
  void start_exact(store &w, unsigned n0) const {
    init_slide(w.f, w.text, w.links, w.nodes);
    w.f.pos = dicsiz + M;
    memset(&w.text[w.f.pos], ' ', dicsiz);
    copy_data(&w.text[w.f.pos], 0, n0);
    w.f.remainder = w.f.encoded_origsize = n0;
    w.f.matchlen = 0;
    insert_node(w.f);
  }

  // A fresh finder at the position where the sequential loop slides in block
  // k0 (k0 >= 2), with that loop's window contents and numbering.
  void start_warm(store &w, uint64_t k0) const {
    init_slide(w.f, w.text, w.links, w.nodes);
    copy_data(&w.text[0], (k0 - 1) * dicsiz - M, store::text_size);
    w.f.pos = dicsiz;
    w.f.encoded_origsize = static_cast<uint32_t>((k0 + 1) * dicsiz);
    w.f.remainder = dicsiz + M;
    w.f.matchlen = 0;
    insert_node(w.f);
  }

  // Runs the finder over positions [from, to) (from > 0), all before the end
  // of the data by more than the longest match; records them when len is given.
  bool run_positions(store &w, uint64_t from, uint64_t to, uint8_t *len, uint16_t *code) {
    F f = w.f;
    uint64_t o = from;
    auto slide = [&](uint32_t) {
      slide_in(w, (o + M) / dicsiz, dicsiz);
      return dicsiz;
    };
    while (o < to) {
      uint64_t stop = to - o > 65536 ? o + 65536 : to;
      if (len) {
        for (; o < stop; o++) {
          next_position(f, slide);
          len[o - from] = static_cast<uint8_t>(f.matchlen - 1);
          code[o - from] = static_cast<uint16_t>((f.pos - f.matchpos - 1) & dmask);
        }
      } else {
        for (; o < stop; o++) next_position(f, slide);
      }
      if (cancel_.load(std::memory_order_relaxed)) {
        w.f = f;
        return false;
      }
    }
    w.f = f;
    return true;
  }

  // Finds segment j on a worker; false when the run stopped first.
  bool find_segment(store &w, uint64_t j) {
    slot &sl = slots_[j % nslots_];
    const uint64_t b = seg_begin(j);
    uint64_t from;
    if (b < uint64_t{warmup_} + 2 * dicsiz) {
      start_exact(w, dicsiz);
      from = 1;
      sl.warm = false;
    } else {
      const uint64_t k0 = (b - warmup_ + M) / dicsiz;
      start_warm(w, k0);
      from = k0 * dicsiz - M + 1;
      sl.warm = true;
    }
    if (!run_positions(w, from, b, nullptr, nullptr)) return false;
    if (j == 0) {
      sl.len[0] = static_cast<uint8_t>(w.f.matchlen - 1);
      sl.code[0] = static_cast<uint16_t>((w.f.pos - w.f.matchpos - 1) & dmask);
      if (!record(w, sl, 0, 1, sl.end)) return false;
    } else {
      uint64_t o = b;
      if (sl.warm) {
        sl.at_start.take(w);
        took_copy(sl);
        if (hold_ > 0 && j == hold_) {
          std::unique_lock<std::mutex> lock(mutex_);
          done_cv_.wait(lock, [this] { return (check_begun(hold_) && check_begun(hold_ + 2)) || stopping_; });
        }
        for (unsigned i = 0; i < CHECKPOINTS && checkpoint(j, i) < sl.end; i++) {
          if (!record(w, sl, b, o, checkpoint(j, i))) return false;
          o = checkpoint(j, i);
          sl.at_check[i].take(w);
          took_copy(sl);
        }
      }
      if (!record(w, sl, b, o, sl.end)) return false;
    }
    sl.at_end.copy_from(w);
    return true;
  }

  // Tells a check of the segment (see settle), which may run while its
  // records are still being written, that one more finder copy is there and
  // that no record before it is written here any more.
  // Past the warm-up, its boundary may be checked at once: the next worker
  // free (one is woken where all wait) looks for checks.
  void took_copy(slot &sl) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sl.taken++;
      if (sl.taken == 1) {
        checks_wanted_ = true;
        wake = idle_workers_ > 0;
      }
    }
    done_cv_.notify_all();
    if (wake) work_cv_.notify_one();
  }

  // Whether segment j has begun a check (tests: see segment_params::hold).
  bool check_begun(uint64_t j) const {
    const slot &sl = slots_[j % nslots_];
    return sl.seg == j && (sl.checking || sl.checked);
  }

  // Waits until the segment in `sl` has taken `n` finder copies (or all it
  // takes: it is found), or, with n 0, until it is found; false when the
  // run stops first.
  bool wait_for(const slot &sl, unsigned n) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_cv_.wait(lock, [this, &sl, n] { return sl.done || (n > 0 && sl.taken >= n) || stopping_; });
    return !stopping_;
  }

  // Runs the finder over positions [from, to) of the segment that begins at
  // b, writing their records in the segment's slot.
  bool record(store &w, slot &sl, uint64_t b, uint64_t from, uint64_t to) {
    return run_positions(w, from, to, sl.len + (from - b), sl.code + (from - b));
  }

  // Walks the coding loop's path over the records of the segment that
  // begins at b, from b: at a position the loop adds a literal and goes on
  // at the next one, or adds a match and goes on behind it, by the records
  // of that position and the next alone. The path is stored while both are
  // in the segment, with the items in the item buffer's form; the position
  // where it stops is marked on the path too (the loop lands there). The
  // consumer takes the items from where its own path meets this one: from
  // a common position on, two paths are one.
  void find_path(slot &sl, uint64_t b) const {
    const uint64_t n = sl.end - b;
    const path_sizes ps(seg_);
    const size_t words = static_cast<size_t>(n / 64 + 2);
    memset(sl.path, 0, words * sizeof(uint64_t));
    memset(sl.flags, 0, ps.item_words * sizeof(uint64_t));
    const uint8_t *const len = sl.len;
    const uint16_t *const code = sl.code;
    const size_t at = static_cast<size_t>(b % ring_size_);
    const uint8_t *const data = &ring_[at];
    const uint64_t wrap = ring_size_ - at;  // data[i] for i below, ring_[i - wrap] from there
    uint8_t *const items = sl.items;
    const size_t room = ps.item_room - 3;
    uint64_t i = 0;
    uint32_t k = 0, off = 0;
    while (i + 1 < n && off <= room) {
      sl.path[i / 64] |= uint64_t{1} << (i % 64);
      if (k % 64 == 0) sl.item_at[k / 64] = off;
      const unsigned l = len[i] + 1u;
      if (l >= 3 && len[i + 1] + 1u <= l) {
        sl.flags[k / 64] |= uint64_t{1} << (63 - k % 64);
        items[off] = static_cast<uint8_t>(l - 3);
        items[off + 1] = static_cast<uint8_t>(code[i] >> 8);
        items[off + 2] = static_cast<uint8_t>(code[i]);
        off += 3;
        i += l;
      } else {
        items[off++] = i < wrap ? data[i] : ring_[i - wrap];
        i++;
      }
      k++;
    }
    if (i < n) sl.path[i / 64] |= uint64_t{1} << (i % 64);
    sl.path_cut = i + 1 < n;
    uint32_t r = 0;
    for (size_t w = 0; w < words; w++) {
      sl.path_rank[w] = r;
      r += static_cast<uint32_t>(std::popcount(sl.path[w]));
    }
  }

  // Takes the oldest path job and walks it, with `lock` (on mutex_) released
  // meanwhile and held again on return.
  void walk_next_path(std::unique_lock<std::mutex> &lock) {
    const uint64_t k = path_jobs_.front();
    path_jobs_.pop_front();
    slots_[k % nslots_].path_state = path_job::running;
    lock.unlock();
    walk_path(k);
    lock.lock();
  }

  // Walks the path of exact segment k, whose job this thread has taken
  // from path_jobs_ (marked running; mutex_ not held).
  void walk_path(uint64_t k) {
    slot &sl = slots_[k % nslots_];
    find_path(sl, seg_begin(k));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sl.path_state = path_job::ready;
    }
    done_cv_.notify_all();
  }

  // Where checkpoint i of segment j is (taken only short of the segment's end).
  uint64_t checkpoint(uint64_t j, unsigned i) const { return seg_begin(j) + uint64_t{CHECKPOINT_WINDOWS[i]} * dicsiz; }

  void worker_loop(store &w, unsigned index) {
    w.clear();
    std::vector<uint16_t> a_to_b, b_to_a;  // same_finder's pairing
    // The ring's pages on all threads at once, not one by one as this
    // thread's reads first touch them.
    arena_.prefault(ring_size_ * index / threads_, ring_size_ / threads_);
    for (;;) {
      uint64_t j;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_workers_++;
        work_cv_.wait(lock, [this] {
          return stopping_ || !jobs_.empty() || !block_queue_.empty() || !path_jobs_.empty() || checks_wanted_;
        });
        idle_workers_--;
        if (stopping_) return;
        if (!block_queue_.empty()) {
          // Blocks first: the coding loop waits for them in order.
          block_job &b = *block_jobs_[block_queue_.front()];
          block_queue_.pop_front();
          block_coders_++;
          lock.unlock();
          code_block(b);
          lock.lock();
          block_coders_--;
          b.by_worker = true;
          b.done = true;
          lock.unlock();
          done_cv_.notify_all();
          continue;
        }
        if (!path_jobs_.empty()) {
          // Then paths: the coding loop waits for them at each segment.
          walk_next_path(lock);
          continue;
        }
        if (checks_wanted_) {
          checks_wanted_ = false;
          check_and_prove(lock, w, a_to_b, b_to_a);
          continue;
        }
        j = jobs_.front();
        jobs_.pop_front();
      }
      // A segment left unfound (the run stops) is not marked found: checks
      // of the next one read its end state.
      if (!find_segment(w, j)) continue;
      crc_blocks(j);
      settle(w, j, a_to_b, b_to_a);
    }
  }

  // The CRC from a zero register over each block that the loop passes
  // while it reads segment j's records (it passes block k at position
  // k * dicsiz - M), all of them whole and in the ring: the loop runs the
  // CRC on through them with a table instead of over the data.
  void crc_blocks(uint64_t j) {
    const uint64_t end = slots_[j % nslots_].end;
    for (uint64_t k = (seg_begin(j) + M + dmask) / dicsiz; k * dicsiz < end + M; k++)
      block_crc_[k % ring_blocks_] = calccrc(0, &ring_[(k * dicsiz) % ring_size_], dicsiz);
  }

  // The CRC register `crc` run on over a block of zeros: the CRC is linear,
  // so that the register through a block is this plus the block's CRC from
  // a zero register.
  uint16_t over_zeros(uint16_t crc) const {
    uint16_t r = 0;
    for (unsigned i = 0; i < 16; i++)
      if (crc >> i & 1) r ^= zeros_crc_[i];
    return r;
  }

  // Marks segment j found, then checks and proves what it can. A
  // warm-started segment is checked against the end state of the segment
  // before as soon as that one is found and it is past its warm-up, also
  // before that one is proven exact and while it is still being found
  // itself: compared with it, and, where they differ, found again here from
  // it, behind the segment's own finder (wait_for). A segment is exact once
  // it is found, the one before is exact, and it was checked against that
  // one's end state as it stands then (see mark_exact). The checks thus run
  // on the workers while segments are still being found, not one after
  // another as the proof reaches them.
  //
  // Finding again stops early where it can: at each checkpoint the finder
  // run here from the end state is compared with the warm-started one kept
  // there, and at the first where they are equal the rest of the segment is
  // left as found. That is exact, not likely: what a finder records from a
  // position on, and the finder it ends with, depend only on its state there
  // (as same_finder compares it) and on the data, which both read from the
  // same ring. Equal states at the checkpoint thus give the records the
  // finder run from that end state would write from there and an end state
  // equal to its (equal, not identical: the next boundary is compared with
  // it as a tree, and equality as trees carries over). Before the
  // checkpoint the records are rewritten here; without an equal checkpoint,
  // up to the end, and the end state is replaced.
  //
  // An end state is replaced only by such a check of its own segment, which
  // lets no further check of the next segment read it, waits until none
  // does, and then counts the replacement (end_version): a check made
  // against the earlier end state no longer proves anything and is made
  // again. A segment whose records
  // were found again from an earlier end state keeps no warm-started records
  // before its end to stop at, and is found again to its end.
  void settle(store &w, uint64_t j, std::vector<uint16_t> &a_to_b, std::vector<uint16_t> &b_to_a) {
    std::unique_lock<std::mutex> lock(mutex_);
    slots_[j % nslots_].done = true;
    done_cv_.notify_all();  // a check of it may wait for it (wait_for)
    check_and_prove(lock, w, a_to_b, b_to_a);
  }

  // Makes the checks that can be made now and proves what they allow (see
  // settle), walking the item paths of the segments made exact first.
  // Called with `lock` (on mutex_) held; it may be released on return.
  void check_and_prove(std::unique_lock<std::mutex> &lock, store &w, std::vector<uint16_t> &a_to_b,
                       std::vector<uint16_t> &b_to_a) {
    for (;;) {
      mark_exact();
      // Paths first: the coding loop takes the segments in order, each once
      // its path is walked.
      if (!path_jobs_.empty()) {
        walk_next_path(lock);
        continue;
      }
      uint64_t k = 0;
      if (!check_to_do(k)) return;
      slot &sl = slots_[k % nslots_];
      slot &prev = slots_[(k - 1) % nslots_];
      sl.checking = true;
      if (hold_ > 0) done_cv_.notify_all();  // see segment_params::hold
      prev.readers++;
      const unsigned version = prev.end_version;
      const bool again = sl.checked, from_warm = !sl.redone;
      if (stats_ && !prev.exact) stats_->early_checks++;
      if (stats_ && !sl.done) stats_->before_found++;
      lock.unlock();
      bool redone, caught_up = false;
      const uint64_t b = seg_begin(k);
      uint64_t o = b;
      redone = !from_warm || !same_finder(sl.at_start, prev.at_end, a_to_b, b_to_a);
      if (redone) w.copy_from(prev.at_end);
      // Done with the end state before: its own check may replace it now.
      lock.lock();
      if (--prev.readers == 0) done_cv_.notify_all();
      lock.unlock();
      if (redone) {
        for (unsigned i = 0; from_warm && i < CHECKPOINTS && !caught_up && checkpoint(k, i) < sl.end; i++) {
          // The segment's own finder may still be short of the checkpoint.
          if (!wait_for(sl, 2 + i) || !record(w, sl, b, o, checkpoint(k, i))) return;  // stopped
          o = checkpoint(k, i);
          caught_up = same_finder(sl.at_check[i], w, a_to_b, b_to_a);
        }
        if (!caught_up) {
          if (!wait_for(sl, 0) || !record(w, sl, b, o, sl.end)) return;
          o = sl.end;
          lock.lock();
          sl.writing = true;
          done_cv_.wait(lock, [this, &sl] { return sl.readers == 0 || stopping_; });
          if (stopping_) return;
          lock.unlock();
          sl.at_end.copy_from(w);
        }
      }
      lock.lock();
      if (stats_) {
        stats_->compared++;
        if (again) stats_->rechecked++;
        if (redone) {
          stats_->redone++;
          if (caught_up) stats_->caught_up++;
          stats_->redone_positions += o - b;
        }
      }
      if (redone) sl.redone = true;
      if (redone && !caught_up) sl.end_version++;
      sl.checking = sl.writing = false;
      sl.checked = true;
      sl.against = version;
    }
  }

  // A warm-started segment that can be checked now (see settle): found or
  // past its warm-up, not being checked, not exact, and not checked against
  // the end state the segment before has now, which is found and not about
  // to be replaced (that one may be being checked itself: where its check
  // keeps its end state, this one stands). The one nearest the exact ones
  // first.
  bool check_to_do(uint64_t &k) const {
    for (uint64_t i = exact_ + (exact_ == 0); i < exact_ + nslots_; i++) {
      const slot &sl = slots_[i % nslots_];
      const slot &prev = slots_[(i - 1) % nslots_];
      if (sl.seg != i || prev.seg != i - 1) break;
      if ((sl.done || sl.taken > 0) && sl.warm && !sl.checking && !sl.exact && prev.done && !prev.writing &&
          (!sl.checked || sl.against != prev.end_version)) {
        k = i;
        return true;
      }
    }
    return false;
  }

  // Proves the segments that follow the exact ones, in order: a segment
  // whose finder began at the data's start once found, a warm-started one
  // once checked against the end state the exact one before it ended with.
  // Each one's item path is then a path job.
  void mark_exact() {
    bool any = false;
    for (;; exact_++) {
      slot &sl = slots_[exact_ % nslots_];
      if (sl.seg != exact_ || !sl.done || sl.checking) break;
      if (exact_ > 0 && sl.warm && !(sl.checked && sl.against == slots_[(exact_ - 1) % nslots_].end_version)) break;
      sl.exact = true;
      sl.path_state = path_job::queued;
      if (!paths_on_loop_) {
        path_jobs_.push_back(exact_);
        if (idle_workers_ > path_jobs_.size() - 1) work_cv_.notify_one();
      }
      any = true;
    }
    if (any) done_cv_.notify_all();
  }

  // ---- the consumer: the sequential loop's view of the finder ----

  unsigned remaining() const { return live_ ? live_store_->f.remainder : 1; }

  void clamp() {
    if (live_ && live_store_->f.matchlen > live_store_->f.remainder) {
      live_store_->f.matchlen = live_store_->f.remainder;
      cur_len_ = live_store_->f.matchlen;
    }
  }

  // The sequential loop's window slide k: a read error found there ends the
  // run, the progress hears of the bytes read.
  void pass_slide() {
    const uint64_t k = next_slide_block_;
    next_slide_block_++;
    next_slide_at_ += dicsiz;
    if (read_failed_ && k == fail_block_) {
      // Whatever the sequential loop wrote before it read this block first.
      drain(true);
      if (stopped_) return;  // it ended before reading it
      stop();
      fatal_error("file read error\n", fail_errno_);
    }
    // Past the end of the data the sequential loop reads nothing more.
    if (blocks_.size() > 1) {
      blocks_.pop_front();
      // Within the records of the segment being read: its worker ran the
      // block's CRC (crc_blocks).
      pass_block(passed_, !live_ && o_ >= rec_base_ && o_ < rec_end_);
    }
    report_progress(passed_.total);
  }

  void step() {
    if (stopped_) return;  // the rest of the last loop step has no effect
    o_++;
    if (o_ == next_slide_at_) pass_slide();
    if (o_ < rec_end_) {
      const size_t i = static_cast<size_t>(o_ - rec_base_);
      cur_len_ = rec_len_[i] + 1u;
      cur_code_ = rec_code_[i];
      return;
    }
    if (live_) {
      live_next();
      return;
    }
    enter_segment(cur_seg_ + 1);
  }

  // Steps n positions. Within one segment's records and short of the next
  // window slide the positions in between have no effect: only the last
  // one's record is read.
  void skip(unsigned n) {
    const uint64_t target = o_ + n;
    if (stopped_) return;
    if (!live_ && target < rec_end_ && target < next_slide_at_) {
      o_ = target;
      const size_t i = static_cast<size_t>(o_ - rec_base_);
      cur_len_ = rec_len_[i] + 1u;
      cur_code_ = rec_code_[i];
      return;
    }
    while (n-- > 0) step();
  }

  void live_next() {
    F &f = live_store_->f;
    auto slide = [this](uint32_t) {
      // This block was passed just now (pass_slide): its size is known.
      const uint64_t k = next_slide_block_ - 1;
      const uint64_t begin = k * dicsiz;
      const unsigned n = data_end_ > begin ? static_cast<unsigned>(std::min<uint64_t>(dicsiz, data_end_ - begin)) : 0;
      slide_in(*live_store_, k, n);
      return n;
    };
    next_position(f, slide);
    cur_len_ = f.matchlen;
    cur_code_ = (f.pos - f.matchpos - 1) & dmask;
  }

  void first_fetch() {
    next_slide_at_ = dicsiz - M;
    next_slide_block_ = 1;
    enter_segment(0);
  }

  // Takes the records of segment j (the data offset o_ is its first position),
  // or, past the last segment handed out, goes on with a live finder.
  void enter_segment(uint64_t j) {
    if (stats_ && entry_ == path_entry::walking) stats_->never_met++;
    read_until_launched(j);
    if (j >= launched_) {
      go_live(j);
      return;
    }
    slot &sl = slots_[j % nslots_];
    {
      // The workers compare each boundary (and find a segment again where
      // it differs) as soon as both sides are found: see settle. Meanwhile
      // this thread reads on, so that segments are handed out sooner.
      std::unique_lock<std::mutex> lock(mutex_);
      while (!sl.exact && may_read()) {
        lock.unlock();
        read_and_launch();
        lock.lock();
      }
      done_cv_.wait(lock, [&sl] { return sl.exact; });
      // The path: walked here when no worker has taken it yet.
      if (sl.path_state == path_job::queued) {
        const auto it = std::find(path_jobs_.begin(), path_jobs_.end(), j);
        if (it != path_jobs_.end()) path_jobs_.erase(it);
        sl.path_state = path_job::running;
        lock.unlock();
        walk_path(j);
        lock.lock();
        if (stats_) stats_->paths_on_loop++;
      }
      done_cv_.wait(lock, [&sl] { return sl.path_state == path_job::ready; });
    }
    consumer_seg_ = j;  // frees the slot of segment j - 1
    cur_seg_ = j;
    pump();
    rec_slot_ = &sl;
    rec_base_ = seg_begin(j);
    rec_end_ = sl.end;
    rec_len_ = sl.len;
    rec_code_ = sl.code;
    const size_t i = static_cast<size_t>(o_ - rec_base_);
    entry_ = path_entry::none;
    if (stats_) {
      stats_->segments++;
      if (j > 0 && !sl.warm) stats_->from_start++;
      if (sl.path_cut) stats_->cut_paths++;
    }
    cur_len_ = rec_len_[i] + 1u;
    cur_code_ = rec_code_[i];
  }

  // The live finder carries on in the exact finder the last segment ended
  // with, which nothing reads any more: no segment follows it.
  void go_live(uint64_t j) {
    live_ = true;
    rec_end_ = 0;
    if (j == 0) {
      live_store_ = &first_live_;
      first_live_.clear();
      start_exact(first_live_, static_cast<unsigned>(std::min<uint64_t>(dicsiz, data_end_)));
      cur_len_ = first_live_.f.matchlen;
      cur_code_ = (first_live_.f.pos - first_live_.f.matchpos - 1) & dmask;
      return;
    }
    live_store_ = &slots_[(j - 1) % nslots_].at_end;
    live_next();
  }

  encode_stream &s_;
  segment_stats *stats_;
  uint32_t seg_;     // the longest segment: the records of a slot, and the ring's chunks
  uint32_t body_;    // segments after the short ones: body_, or one window more for the first extra_
  uint32_t extra_;
  uint32_t short_;   // size of the first segment (0: none short)
  uint32_t warmup_;
  unsigned threads_;
  unsigned nslots_;
  size_t ring_size_;
  uint64_t ring_blocks_ = 0;
  std::unique_ptr<uint16_t[]> block_crc_;  // by block number modulo ring_blocks_: see crc_blocks
  uint16_t zeros_crc_[16] = {};             // over_zeros of each bit
  big_block arena_;
  uint8_t *ring_ = nullptr;
  std::unique_ptr<slot[]> slots_;
  std::unique_ptr<store[]> workers_;
  store first_live_;              // the live finder when no segment was handed out
  store *live_store_ = nullptr;  // the live finder (live_)

  // Blocks.
  uint32_t out_room_ = 0;
  std::vector<std::unique_ptr<block_job>> block_jobs_;
  std::vector<unsigned> free_jobs_;
  std::deque<event> events_;
  unsigned cur_job_ = 0;     // the buffer being filled
  bool block_sent_ = false;  // in this loop step
  bool stopped_ = false;     // the coding loop has ended early (a block did not fit)
  block_read stopped_at_{0, 0};

  // Reading.
  uint64_t blocks_read_ = 0;
  uint64_t data_end_ = 0;
  bool eof_ = false;
  bool read_failed_ = false;
  uint64_t fail_block_ = 0;
  int fail_errno_ = 0;
  std::deque<block_read> blocks_;  // blocks read, from the one last passed by the loop
  block_read passed_{0, 0};

  // Segments.
  uint64_t launched_ = 0;      // segments handed out
  uint64_t consumer_seg_ = 0;  // the segment being consumed
  uint64_t exact_ = 0;         // segments proven exact, all before this (guarded by mutex_)
  uint64_t hold_ = 0;          // see segment_params
  bool tail_known_ = false;    // no further segment will be handed out

  // The consumer.
  uint64_t o_ = 0;
  uint64_t cur_seg_ = 0;  // the segment whose records are read
  unsigned cur_len_ = 0;
  unsigned cur_code_ = 0;
  bool live_ = false;
  uint64_t rec_base_ = 0, rec_end_ = 0;
  const slot *rec_slot_ = nullptr;
  // Whether the loop has been at a position of the segment yet, and met
  // its stored path (counted in the stats).
  enum class path_entry : uint8_t { none, walking, met };
  path_entry entry_ = path_entry::none;
  const uint8_t *rec_len_ = nullptr;
  const uint16_t *rec_code_ = nullptr;
  uint64_t next_slide_at_ = 0;
  uint64_t next_slide_block_ = 0;
  uint64_t lit_base_ = ~uint64_t{0} / 2;
  const uint8_t *lit_ptr_ = nullptr;

  // Workers.
  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<uint64_t> jobs_;
  std::deque<unsigned> block_queue_;  // blocks not yet taken by a worker
  std::deque<uint64_t> path_jobs_;    // exact segments whose paths no thread has taken
  size_t idle_workers_ = 0;           // workers waiting for work
  size_t block_coders_ = 0;           // workers coding a block
  bool checks_wanted_ = false;        // a boundary may be checked: an idle worker looks (took_copy)
  bool all_blocks_to_workers_;
  bool paths_on_loop_;
  bool stopping_ = false;
  std::atomic<bool> cancel_{false};
  std::vector<std::thread> threads_list_;
};

}  // namespace

segment_params segment_shape(unsigned threads, uint64_t size) {
  segment_params p;
  p.threads = threads;
  p.size = size;
  // Short first segments let coding start sooner but cost warm-ups; with
  // few workers, which are then the limit, that does not pay.
  p.short_start = threads >= 8;
  // Every block to the workers, which take blocks before segments: this
  // thread, whose coding loop a run waits for at its end, codes one only
  // when it has no item buffer left.
  p.all_blocks_to_workers = true;
  return p;
}

bool segments_pay(int method, uint64_t size, unsigned threads) {
  // compress_method 0 stores, 1 is -lh1-; the wide windows have a finder of their own.
  if (method == LZHUFF0_METHOD_NUM || method == LZHUFF1_METHOD_NUM || method == LZHUFF6_METHOD_NUM ||
      method == LZHUFF7_METHOD_NUM)
    return false;
  return threads > 1 && size >= uint64_t{MIN_SEGMENTS} * SEGMENT_WINDOWS * (1u << 13);
}

template <unsigned B>
static bool run_encoder(encode_stream &s, const segment_params &p, segment_stats *stats, uint32_t *read) {
  std::unique_ptr<segment_encoder<B>> e;
  try {
    e = std::make_unique<segment_encoder<B>>(s, p, stats);
  } catch (const std::bad_alloc &) {
    return false;
  }
  if (!e->start()) return false;
  *read = e->run();
  return true;
}

bool encode_segmented(encode_stream &s, const segment_params &p, segment_stats *stats, uint32_t *read) {
  return s.dicbit == 13 ? run_encoder<13>(s, p, stats, read) : run_encoder<12>(s, p, stats, read);
}

void stop_segment_workers() {
  if (active_run) active_run->stop();
}
