// Match finder and parser of the -lh6-/-lh7- encoder.
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "lzfind.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#include "common.h"
#include "crcio.h"
#include "slidehuf.h"

namespace {

constexpr unsigned HASH_BITS = 16;
// Bytes kept available behind the current position while more data may come.
constexpr int32_t LOOKAHEAD = LzFinder::MAX_MATCH + 8;
constexpr int32_t PADDING = 16;  // readable slack behind the data for word compares

constexpr unsigned HASH3_BITS = 14;

inline uint32_t load32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
// Hashes of the 3 and of the 4 bytes at p (in the byte order of the machine;
// only equality matters).
inline uint32_t hash3(const uint8_t *p) {
  uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
  return (v * 2654435761u) >> (32 - HASH3_BITS);
}
inline uint32_t hash4(const uint8_t *p) { return (load32(p) * 2654435761u) >> (32 - HASH_BITS); }

// Length of the common prefix of a and b, at most limit.
inline unsigned common_length(const uint8_t *a, const uint8_t *b, unsigned limit) {
  unsigned n = 0;
  if constexpr (std::endian::native == std::endian::little) {
    while (n + 8 <= limit) {
      uint64_t x, y;
      memcpy(&x, a + n, 8);
      memcpy(&y, b + n, 8);
      if (uint64_t d = x ^ y) return n + static_cast<unsigned>(std::countr_zero(d) >> 3);
      n += 8;
    }
  }
  while (n < limit && a[n] == b[n]) n++;
  return n;
}

// A rough worth of a match in quarter bits: each byte covered saves about a
// literal, the distance costs its extra bits.
inline int gain(unsigned len, unsigned dist) {
  return 4 * static_cast<int>(len) - static_cast<int>(std::bit_width(dist));
}
// What a match one or two positions on must gain over the current one to
// be taken instead: it costs one or two literals more.
constexpr int LAZY1_MARGIN = 4;
constexpr int LAZY2_MARGIN = 7;

}  // namespace

LzFinder::LzFinder(unsigned dicbit, LzParams params)
    : window_(1u << dicbit),
      params_(params),
      buf_(4 * (1u << dicbit) + 2 * LOOKAHEAD + PADDING),
      head_(1u << HASH_BITS, -1),
      head3_(1u << HASH3_BITS, -1),
      prev_(1u << dicbit, -1),
      data_cap_(static_cast<int32_t>(4 * (1u << dicbit) + 2 * LOOKAHEAD)) {}

void LzFinder::insert(int32_t p) {
  if (p + 4 > end_) return;
  const uint8_t *at = &buf_[static_cast<size_t>(p)];
  head3_[hash3(at)] = p;
  uint32_t h = hash4(at);
  prev_[static_cast<uint32_t>(p) & (window_ - 1)] = head_[h];
  head_[h] = p;
}

void LzFinder::insert_upto(int32_t end_pos) {
  for (; ins_ < end_pos; ins_++) insert(ins_);
}

// The best match at p among the positions already in the chains (all before
// p) that is longer than `shorter`: the longest, unless its extra length is
// not worth its extra distance bits; the nearest of equal length.
LzFinder::Match LzFinder::find(int32_t p, unsigned chain, unsigned shorter) const {
  Match best{0, 0};
  const unsigned limit = static_cast<unsigned>(std::min<int32_t>(MAX_MATCH, end_ - p));
  if (limit < MIN_MATCH) return best;
  const uint8_t *cur = &buf_[static_cast<size_t>(p)];
  const int32_t lowest = p - static_cast<int32_t>(window_);
  unsigned best_len = std::max(MIN_MATCH - 1, shorter);
  // A 3-byte match only pays at a short distance: the newest one will do.
  if (int32_t c3 = head3_[hash3(cur)]; best_len < MIN_MATCH && c3 >= 0 && p - c3 <= static_cast<int32_t>(params_.far3)) {
    const uint8_t *cand = &buf_[static_cast<size_t>(c3)];
    if (cand[0] == cur[0] && cand[1] == cur[1] && cand[2] == cur[2]) {
      best_len = common_length(cand, cur, limit);
      best = {best_len, static_cast<unsigned>(p - c3)};
      if (best_len >= params_.nice || best_len == limit) return best;
    }
  }
  if (limit < 4) return best;
  const uint32_t first4 = load32(cur);
  int32_t c = head_[hash4(cur)];
  while (c >= lowest && c >= 0 && chain-- > 0) {
    const uint8_t *cand = &buf_[static_cast<size_t>(c)];
    if (cand[best_len] == cur[best_len] && load32(cand) == first4) {
      unsigned len = common_length(cand, cur, limit);
      if (len > best_len) {
        const unsigned dist = static_cast<unsigned>(p - c);
        if (best.len < MIN_MATCH || gain(len, dist) > gain(best.len, best.dist)) {
          best_len = len;
          best = {len, dist};
          if (len >= params_.nice || len == limit) break;
        }
      }
    }
    c = prev_[static_cast<uint32_t>(c) & (window_ - 1)];
  }
  return best;
}

bool LzFinder::acceptable(const Match &m) const {
  if (m.len < MIN_MATCH) return false;
  if (m.len == MIN_MATCH) return m.dist <= params_.far3;
  return true;
}

// Reads until LOOKAHEAD bytes lie behind i or the data ends; first moves the
// window down when i has passed three quarters of the buffer, by a multiple
// of the window so that prev_ keeps its indexing.
void LzFinder::refill(Read read, void *ctx, int32_t &i) {
  const int32_t w = static_cast<int32_t>(window_);
  if (i >= 3 * w) {
    const int32_t shift = 2 * w;
    memmove(buf_.data(), buf_.data() + shift, static_cast<size_t>(end_ - shift));
    end_ -= shift;
    i -= shift;
    ins_ -= shift;
    for (int32_t &v : head_) v = v >= shift ? v - shift : -1;
    for (int32_t &v : head3_) v = v >= shift ? v - shift : -1;
    for (int32_t &v : prev_) v = v >= shift ? v - shift : -1;
  }
  while (end_ < data_cap_) {
    size_t n = read(ctx, &buf_[static_cast<size_t>(end_)], static_cast<size_t>(data_cap_ - end_));
    if (n == 0) {
      eof_ = true;
      break;
    }
    end_ += static_cast<int32_t>(n);
    total_ += n;
  }
}

uint64_t LzFinder::run(Read read, Output out, void *ctx) {
  std::fill(head_.begin(), head_.end(), -1);
  std::fill(head3_.begin(), head3_.end(), -1);
  // prev_ needs no clearing: a chain is followed only through positions of
  // this member inside the window, whose entries it wrote.
  end_ = ins_ = 0;
  total_ = 0;
  eof_ = false;
  int32_t i = 0;
  refill(read, ctx, i);
  while (i < end_) {
    if (!eof_ && end_ - i < LOOKAHEAD) refill(read, ctx, i);
    Match m = find(i, params_.chain, 0);
    insert_upto(i + 1);
    if (!acceptable(m)) {
      if (!out(ctx, buf_[static_cast<size_t>(i)], 0)) return total_;
      i++;
      continue;
    }
    // Lazy evaluation: a better match one or two bytes on wins over this one.
    while (m.len < params_.lazy && i + 1 < end_) {
      if (!eof_ && end_ - i < LOOKAHEAD) refill(read, ctx, i);
      const unsigned chain = m.len >= params_.good ? params_.lazy_chain / 2 : params_.lazy_chain;
      Match m1 = find(i + 1, chain, m.len - 1);
      insert_upto(i + 2);
      if (acceptable(m1) && gain(m1.len, m1.dist) > gain(m.len, m.dist) + LAZY1_MARGIN) {
        if (!out(ctx, buf_[static_cast<size_t>(i)], 0)) return total_;
        i++;
        m = m1;
        continue;
      }
      if (!params_.lazy2 || i + 2 >= end_) break;
      Match m2 = find(i + 2, chain, m.len - 1);
      insert_upto(i + 3);
      if (acceptable(m2) && gain(m2.len, m2.dist) > gain(m.len, m.dist) + LAZY2_MARGIN) {
        if (!out(ctx, buf_[static_cast<size_t>(i)], 0)) return total_;
        if (!out(ctx, buf_[static_cast<size_t>(i + 1)], 0)) return total_;
        i += 2;
        m = m2;
        continue;
      }
      break;
    }
    if (!out(ctx, static_cast<uint16_t>(m.len + 253), static_cast<uint16_t>(m.dist - 1))) return total_;
    insert_upto(i + static_cast<int32_t>(m.len));
    i += static_cast<int32_t>(m.len);
  }
  return total_;
}

// ======================================================================
// Block cuts
// ======================================================================

namespace {
constexpr unsigned CHAR_CODES = 510;

// Estimated bits of one block with these symbol counts: the entropy of each
// code (extra position bits are the same wherever the block is cut) and a
// rough price for its code lengths.
double block_bits(const uint32_t *freq, unsigned pos_codes) {
  double bits = 0;
  for (auto [from, to] : {std::pair<unsigned, unsigned>{0, CHAR_CODES}, {CHAR_CODES, CHAR_CODES + pos_codes}}) {
    uint64_t total = 0;
    unsigned used = 0;
    for (unsigned s = from; s < to; s++)
      if (freq[s]) {
        total += freq[s];
        used++;
      }
    if (total == 0) continue;
    const double lt = std::log2(static_cast<double>(total));
    for (unsigned s = from; s < to; s++)
      if (freq[s]) bits += freq[s] * (lt - std::log2(static_cast<double>(freq[s])));
    bits += 4.0 * used;
  }
  return bits + 64;
}
}  // namespace

LzBlocks::LzBlocks(unsigned pos_codes, unsigned buffer_bytes, Writer writer)
    : pos_codes_(pos_codes),
      buffer_bytes_(buffer_bytes),
      writer_(writer),
      chunk_freq_(CHAR_CODES + pos_codes),
      block_freq_(CHAR_CODES + pos_codes),
      both_freq_(CHAR_CODES + pos_codes) {
  chunk_.reserve(CHUNK);
}

void LzBlocks::add(uint16_t c, uint16_t p) {
  chunk_.push_back(static_cast<uint32_t>(c) | static_cast<uint32_t>(p) << 16);
  chunk_freq_[c]++;
  if (c >= 256) chunk_freq_[CHAR_CODES + std::bit_width(p)]++;
  if (chunk_.size() == CHUNK) pass_chunk();
}

void LzBlocks::flush() {
  if (!chunk_.empty()) pass_chunk();
}

void LzBlocks::pass_chunk() {
  const unsigned n = static_cast<unsigned>(chunk_.size());
  unsigned bytes = 0;
  for (uint32_t it : chunk_) bytes += (it & 0xFFFF) >= 256 ? 3 : 1;
  const double chunk_bits = block_bits(chunk_freq_.data(), pos_codes_);
  bool cut = false;
  double both_bits = chunk_bits;
  if (block_items_ > 0) {
    // Flag bytes as the coder lays them out: one per 8 items from the block's start.
    const unsigned grown = block_bytes_ + bytes + (block_items_ + n + 7) / 8 - (block_items_ + 7) / 8;
    if (grown + 32 > buffer_bytes_) {
      cut = true;
    } else {
      for (size_t s = 0; s < both_freq_.size(); s++) both_freq_[s] = block_freq_[s] + chunk_freq_[s];
      both_bits = block_bits(both_freq_.data(), pos_codes_);
      cut = block_bits_ + chunk_bits < both_bits;
    }
  }
  block_bits_ = cut ? chunk_bits : both_bits;
  if (cut) {
    writer_.cut(writer_.ctx);
    std::fill(block_freq_.begin(), block_freq_.end(), 0);
    block_items_ = block_bytes_ = 0;
  }
  for (uint32_t it : chunk_) writer_.output(writer_.ctx, static_cast<uint16_t>(it), static_cast<uint16_t>(it >> 16));
  block_bytes_ += bytes + (block_items_ + n + 7) / 8 - (block_items_ + 7) / 8;
  block_items_ += n;
  for (size_t s = 0; s < block_freq_.size(); s++) block_freq_[s] += chunk_freq_[s];
  std::fill(chunk_freq_.begin(), chunk_freq_.end(), 0);
  chunk_.clear();
}

// ======================================================================
// The -lh6-/-lh7- encoder: the parse goes to the static block coder.
// ======================================================================

LzFinder *make_wide_finder(unsigned dicbit) {
  try {
    return new LzFinder(dicbit);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void delete_wide_finder(LzFinder *f) { delete f; }

uint32_t encode_wide(encode_stream &s) {
  encode_start_st1(s);
  LzBlocks blocks(s.np, s.bufsiz,
                  {[](void *c, uint16_t sym, uint16_t p) { output_st1(*static_cast<encode_stream *>(c), sym, p); },
                   [](void *c) { end_block_st1(*static_cast<encode_stream *>(c)); }, &s});
  struct Ctx {
    encode_stream &s;
    LzBlocks &blocks;
    uint64_t read;
  } ctx{s, blocks, 0};
  const uint64_t n = s.wide->run(
      [](void *c, uint8_t *p, size_t n) -> size_t {
        Ctx &x = *static_cast<Ctx *>(c);
        const int r = fread_crc(x.s, p, static_cast<int>(std::min<size_t>(n, 1 << 16)));
        if (ferror(x.s.infile)) fatal_error("file read error\n");
        x.read += static_cast<size_t>(r);
        if (x.s.progress.report) x.s.progress.report(x.s.progress.context, x.read);
        return static_cast<size_t>(r);
      },
      [](void *c, uint16_t sym, uint16_t p) -> bool {
        Ctx &x = *static_cast<Ctx *>(c);
        x.blocks.add(sym, p);
        return !x.s.unpackable;
      },
      &ctx);
  blocks.flush();
  encode_end_st1(s);
  return static_cast<uint32_t>(n);
}
