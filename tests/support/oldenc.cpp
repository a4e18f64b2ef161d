// Test-side encoders for -lh1-, -lh2-, -lh3-, -lzs-, -lz5- and -pm2-.
// Deliberately plain: the adaptive trees find a block's first node by a
// linear search instead of keeping block records, and the -pm2- history is a
// move-to-front array, so that they check the product's bookkeeping instead
// of repeating it.
#include "support/oldenc.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <queue>
#include <stdexcept>

#include "support/bitwriter.h"

namespace oldenc {

std::vector<Item> literals(const Bytes &data) {
  std::vector<Item> v;
  for (uint8_t c : data) v.push_back(lit(c));
  return v;
}

// Position 0 of the dictionary is where the first byte goes. A non-empty initial must hold 1 <<
// dicbit bytes, since positions are masked to that size. Copies go byte by byte, so a literal a
// followed by length 3 at distance 1 gives aaaa.
Bytes expand(const std::vector<Item> &items, int dicbit, const Bytes &initial) {
  const uint32_t n = 1u << dicbit, mask = n - 1;
  Bytes dict = initial.empty() ? Bytes(n, ' ') : initial;
  Bytes out;
  uint32_t pos = 0;
  auto put = [&](uint8_t c) {
    dict[pos] = c;
    pos = (pos + 1) & mask;
    out.push_back(c);
  };
  for (const Item &it : items) {
    if (it.len == 0) {
      put(it.lit);
      continue;
    }
    for (unsigned k = 0; k < it.len; k++) put(dict[(pos - it.dist) & mask]);
  }
  return out;
}

// Greedy parse: at each position the longest earlier match is taken if it has at least minlen
// bytes, otherwise a literal. Candidates share the next two bytes and are tried newest first, 48
// at the most. Only a strictly longer one replaces the best, so ties keep the shortest distance.
// maxdist is asked with the number of bytes already covered, for formats whose reach grows.
static std::vector<Item> parse_with(const Bytes &data, int minlen, int maxlen,
                                    const std::function<int(uint32_t)> &maxdist) {
  std::vector<Item> items;
  std::map<uint32_t, std::vector<uint32_t>> seen;  // 2-byte key -> positions
  auto key = [&](size_t i) { return static_cast<uint32_t>(data[i] << 8 | data[i + 1]); };
  size_t i = 0;
  auto remember = [&](size_t at) {
    // The last byte has no successor and so no two-byte key.
    if (at + 1 < data.size()) seen[key(at)].push_back(static_cast<uint32_t>(at));
  };
  while (i < data.size()) {
    int bestlen = 0, bestdist = 0;
    if (i + 1 < data.size()) {
      auto f = seen.find(key(i));
      if (f != seen.end()) {
        const int md = maxdist(static_cast<uint32_t>(i));
        int tries = 0;
        for (auto p = f->second.rbegin(); p != f->second.rend() && tries < 48; ++p, ++tries) {
          const int dist = static_cast<int>(i - *p);
          // Positions were added in rising order, so once one is too far, all the remaining ones
          // are too.
          if (dist > md) break;
          int l = 0;
          while (l < maxlen && i + l < data.size() && data[*p + l] == data[i + l]) l++;
          if (l > bestlen) bestlen = l, bestdist = dist;
        }
      }
    }
    if (bestlen >= minlen) {
      items.push_back(match(static_cast<uint16_t>(bestlen), static_cast<uint16_t>(bestdist)));
      // Positions inside the match are indexed as well, so that later matches can start there.
      for (int k = 0; k < bestlen; k++) remember(i + k);
      i += bestlen;
    } else {
      items.push_back(lit(data[i]));
      remember(i);
      i++;
    }
  }
  return items;
}

std::vector<Item> parse(const Bytes &data, int minlen, int maxlen, int maxdist) {
  return parse_with(data, minlen, maxlen, [maxdist](uint32_t) { return maxdist; });
}

std::vector<Item> parse_with_limit(const Bytes &data, int minlen, int maxlen, int (*maxdist)(uint32_t)) {
  return parse_with(data, minlen, maxlen, maxdist);
}

// Codes are left-aligned in 16 bits, shorter ones first and by symbol within a length. Lengths 1,
// 2, 2 give 0x0000, 0x8000 and 0xC000. Symbols of length 0 keep code 0 and must not be written.
std::vector<uint16_t> canonical_codes(const std::vector<uint8_t> &len) {
  std::vector<uint16_t> code(len.size(), 0);
  uint32_t next = 0;
  for (int l = 1; l <= 16; l++) {
    for (size_t s = 0; s < len.size(); s++)
      if (len[s] == l) code[s] = static_cast<uint16_t>(next++ << (16 - l));
    next <<= 1;
  }
  return code;
}

// Counts 5, 2, 1 give lengths 1, 2, 2: the two rarest are joined first and their node is then
// joined with the 5. If a length would pass maxlen, the counts are dropped for a balanced code,
// whose own length is not compared with maxlen. A maxlen of 0 therefore forces the balanced code.
std::vector<uint8_t> code_lengths(const std::vector<uint32_t> &freq, int maxlen) {
  const size_t n = freq.size();
  std::vector<uint8_t> len(n, 0);
  // Huffman tree over the used symbols; ties go to the lower node number.
  using Entry = std::pair<uint64_t, size_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
  std::vector<size_t> up;
  size_t used = 0;
  for (size_t s = 0; s < n; s++) {
    // Unused symbols get an entry too, so that leaves are numbered by symbol and inner nodes start
    // at n.
    up.push_back(0);
    if (freq[s] != 0) heap.push({freq[s], s}), used++;
  }
  if (used < 2) throw std::logic_error("code_lengths needs two used symbols");
  while (heap.size() > 1) {
    auto a = heap.top();
    heap.pop();
    auto b = heap.top();
    heap.pop();
    up.push_back(0);
    const size_t k = up.size() - 1;
    up[a.second] = up[b.second] = k;
    heap.push({a.first + b.first, k});
  }
  // The last node made joins everything, so it is the root.
  const size_t root = up.size() - 1;
  int deepest = 0;
  for (size_t s = 0; s < n; s++) {
    if (freq[s] == 0) continue;
    int d = 0;
    for (size_t k = s; k != root; k = up[k]) d++;
    len[s] = static_cast<uint8_t>(d);
    deepest = std::max(deepest, d);
  }
  if (deepest <= maxlen) return len;
  // Too deep: a balanced code over the used symbols instead.
  int k = 0;
  while ((1u << k) < used) k++;
  // Five used symbols give k = 3 and three spare codes: three symbols get 2 bits and two get 3,
  // which fills the code exactly.
  size_t shorter = (1u << k) - used;
  for (size_t s = 0; s < n; s++) {
    if (freq[s] == 0) continue;
    len[s] = static_cast<uint8_t>(shorter > 0 ? k - 1 : k);
    if (shorter > 0) shorter--;
  }
  return len;
}

// The code is left-aligned, so its unused low bits are shifted out: 0x8000 with length 2 is
// written as binary 10.
static void put_code(BitWriter &w, uint8_t len, uint16_t code) { w.put(len, code >> (16 - len)); }

// ---------------------------------------------------------------------------
// Adaptive trees of -lh1- and -lh2-
// ---------------------------------------------------------------------------

namespace {

// A character tree of up to 314 leaves takes slots 0 to 626, so the position tree can live in the
// same arrays from 628 on. Its leaves likewise follow the 314 character symbols in node.
constexpr int POS_ROOT = 628;
constexpr int POS_BASE = 314;

// Slots are kept by falling count, with the root first. A negative child is a leaf holding
// ~symbol; otherwise it is the upper slot of a pair of siblings, the other being one below.
// Symbols are written with the tree as it stands and counted afterwards, so that a reader can make
// the same change after decoding them.
struct AdaptiveModel {
  int nmax = 0, n1 = 0;
  std::array<int, 884> child{}, parent{};
  std::array<uint32_t, 884> freq{};
  std::array<int, 442> node{};
  int most_p = POS_ROOT, nn = 0;
  uint32_t total_p = 0, nextcount = 0;

  void start_c(int n, int maxmatch) {
    nmax = n;
    // Where not every length has its own leaf, the last leaf is shared by the long matches and
    // followed by 8 bits. With n = 286 that is symbol 285; with n = 314 and maxmatch 60 the limit
    // of 512 is out of reach.
    n1 = n >= maxmatch + 254 ? 512 : n - 1;
    for (int i = 0; i < n; i++) {
      // Symbol 0 takes the last slot, and the leaves fill the upper n slots downwards.
      const int j = 2 * n - 2 - i;
      freq[j] = 1;
      child[j] = ~i;
      node[i] = j;
    }
    // Pairs are joined from the end, so counts stay sorted and slot 0 ends up with the total n.
    for (int j = n - 2, i = 2 * n - 2; j >= 0; j--, i -= 2) {
      freq[j] = freq[i] + freq[i - 1];
      child[j] = i;
      parent[i] = parent[i - 1] = j;
    }
  }
  // The position tree starts with one leaf, which is also its root and costs no bits; put_p adds
  // the others as the output grows.
  void start_p(int dicbit) {
    freq[POS_ROOT] = 1;
    child[POS_ROOT] = ~POS_BASE;
    node[POS_BASE] = POS_ROOT;
    most_p = POS_ROOT;
    total_p = 0;
    nn = 1 << dicbit;
    nextcount = 64;
  }
  // Sets the back link too: the slot of a leaf's symbol, or the parent of both siblings. Moving a
  // child without it would break path and the update loops.
  void place(int slot, int c) {
    child[slot] = c;
    if (c < 0)
      node[~c] = slot;
    else
      parent[c] = parent[c - 1] = slot;
  }
  // Moves node p to the first slot of its run of equal counts, counts it.
  int count_node(int p, int root) {
    // Swapping with the first slot of the run keeps the counts sorted after the increment: in 5 3
    // 3 3, counting the last 3 gives 5 4 3 3. The root is not part of the search.
    int q = p;
    while (q - 1 > root && freq[q - 1] == freq[p]) q--;
    if (q != p) {
      const int cp = child[p];
      place(p, child[q]);
      place(q, cp);
    }
    freq[q]++;
    // The walk goes on from the new slot, whose parent may differ from the old one.
    return parent[q];
  }
  // Halves the leaf counts, rounding up so that a 1 stays 1, and builds the tree again from the
  // last slot down. The leaves are collected in slot order, which has their counts already
  // falling.
  void rebuild(int start, int end) {
    std::vector<std::pair<uint32_t, int>> leaves;
    for (int i = start; i < end; i++)
      if (child[i] < 0) leaves.push_back({(freq[i] + 1) / 2, child[i]});
    int j = static_cast<int>(leaves.size()) - 1;
    int i = end - 1, l = end - 2;
    while (i >= start) {
      // Leaves fill the slots until the pair at l and l + 1 is complete and can be summed.
      while (i >= l) {
        freq[i] = leaves[j].first, child[i] = leaves[j].second;
        i--, j--;
      }
      const uint32_t f = freq[l] + freq[l + 1];
      int k = 0;  // first collected leaf whose count is not above f
      while (k <= j && leaves[k].first > f) k++;
      // Leaves with counts not above the sum go behind the new inner node, so an inner node comes
      // before leaves of equal count.
      while (j >= k) {
        freq[i] = leaves[j].first, child[i] = leaves[j].second;
        i--, j--;
      }
      freq[i] = f, child[i] = l + 1;
      i--, l -= 2;
    }
    // Back links are set last, when every slot has its final child.
    for (i = start; i < end; i++) place(i, child[i]);
  }
  void update_c(int c) {
    // The rebuild moves leaves, so it has to come before node[c] is looked up.
    if (freq[0] == 0x8000) rebuild(0, 2 * nmax - 1);
    // The loop below stops at the root, so the total is counted here.
    freq[0]++;
    for (int q = node[c]; q != 0;) q = count_node(q, 0);
  }
  void update_p(int p) {
    // The position total has its own counter because the root's count is set to 0xFFFF once the
    // tree has grown.
    if (total_p == 0x8000) {
      if (most_p == POS_ROOT) {
        freq[POS_ROOT] = (freq[POS_ROOT] + 1) / 2;
        total_p = freq[POS_ROOT];
      } else {
        rebuild(POS_ROOT, most_p + 1);
        // Right after a rebuild the root holds the true sum, which must be saved before it is
        // overwritten.
        total_p = freq[POS_ROOT];
        freq[POS_ROOT] = 0xFFFF;
      }
    }
    for (int q = node[POS_BASE + p]; q != POS_ROOT;) q = count_node(q, POS_ROOT);
    total_p++;
  }
  // Splits the last slot: its old content moves to q, the new leaf goes to r, and the slot becomes
  // their parent. The first growth thus turns slot 628 into the parent of 629, the old leaf, and
  // 630, the new one.
  void grow(int p) {
    const int q = most_p + 1, r = q + 1;
    place(q, child[most_p]);
    freq[q] = freq[most_p];
    child[r] = ~(POS_BASE + p);
    // A count of 0 leaves the parent's sum right; update_p then counts the new leaf once.
    freq[r] = 0;
    if (most_p == POS_ROOT) freq[POS_ROOT] = 0xFFFF;
    place(most_p, r);
    node[POS_BASE + p] = r;
    most_p = r;
    update_p(p);
  }
  // The walk runs from leaf to root but the stream needs the opposite order, so the bits are
  // collected and written backwards. A bit is the parity of the slot, which differs between
  // siblings.
  void path(BitWriter &w, int leaf, int root) const {
    std::vector<int> bits;
    for (int k = leaf; k != root; k = parent[k]) bits.push_back(k & 1);
    for (auto b = bits.rbegin(); b != bits.rend(); ++b) w.put(1, static_cast<uint32_t>(*b));
  }
  void put_c(BitWriter &w, int c) {
    int e = -1;
    // In -lh2- a match of 40 has c = 293, which becomes symbol 285 with the extra byte 8.
    if (c >= n1) e = c - n1, c = n1;
    path(w, node[c], 0);
    if (e >= 0) w.put(8, static_cast<uint32_t>(e));
    update_c(c);
  }
  // Each growth adds two slots and one code.
  int codes_available() const { return most_p == POS_ROOT ? 1 : (most_p - POS_ROOT) / 2 + 1; }
  // count is the number of bytes before the match. A new upper part is added each time it passes
  // another multiple of 64: at 65 bytes code 1 appears, for distances 65 to 128. Growth ends when
  // the whole window is covered.
  void put_p(BitWriter &w, uint32_t count, int p) {
    while (count > nextcount) {
      grow(static_cast<int>(nextcount / 64));
      nextcount += 64;
      if (nextcount >= static_cast<uint32_t>(nn)) nextcount = 0xFFFFFFFFu;
    }
    const int k = p >> 6;
    // This also rejects matches that reach too far into the blanks before the first byte.
    if (k >= codes_available()) throw std::logic_error("-lh2- position not codable yet");
    path(w, node[POS_BASE + k], POS_ROOT);
    update_p(k);
    w.put(6, static_cast<uint32_t>(p & 0x3F));
  }
};

// Fixed -lh1- position code: lengths by upper part.
std::vector<uint8_t> lh1_position_lengths() {
  // The 64 lengths form a complete code, as canonical_codes needs for a code without gaps.
  std::vector<uint8_t> len(64);
  for (int u = 0; u < 64; u++) len[u] = u == 0 ? 3 : u < 4 ? 4 : u < 12 ? 5 : u < 24 ? 6 : u < 48 ? 7 : 8;
  return len;
}

std::vector<uint8_t> lh3_fixed_position_lengths() {
  // These 128 lengths fill the code space exactly too; near positions get the short codes.
  std::vector<uint8_t> len(128);
  for (int u = 0; u < 128; u++)
    len[u] = u == 0 ? 2 : u < 3 ? 4 : u < 6 ? 5 : u < 13 ? 6 : u < 31 ? 7 : u < 78 ? 8 : 9;
  return len;
}

void check(bool ok, const char *what) {
  if (!ok) throw std::logic_error(what);
}

}  // namespace

// Characters use the adaptive tree, positions a fixed code for the upper six bits and six plain
// bits. Distance 200 gives p = 199, so upper part 3 and low bits 7.
Bytes encode_lh1(const std::vector<Item> &items) {
  BitWriter w;
  AdaptiveModel m;
  m.start_c(314, 60);
  const auto plen = lh1_position_lengths();
  const auto pcode = canonical_codes(plen);
  for (const Item &it : items) {
    if (it.len == 0) {
      m.put_c(w, it.lit);
      continue;
    }
    check(it.len >= 3 && it.len <= 60 && it.dist >= 1 && it.dist <= 4096, "-lh1- item out of range");
    m.put_c(w, 253 + it.len);
    const unsigned p = it.dist - 1u;
    put_code(w, plen[p >> 6], pcode[p >> 6]);
    w.put(6, p & 0x3F);
  }
  return w.finish();
}

Bytes encode_lh2(const std::vector<Item> &items) {
  BitWriter w;
  AdaptiveModel m;
  m.start_c(286, 256);
  m.start_p(13);
  uint32_t count = 0;
  for (const Item &it : items) {
    if (it.len == 0) {
      m.put_c(w, it.lit);
      count++;
      continue;
    }
    check(it.len >= 3 && it.len <= 287 && it.dist >= 1 && it.dist <= 8192, "-lh2- item out of range");
    m.put_c(w, 253 + it.len);
    m.put_p(w, count, it.dist - 1);
    // Raised after the position is written, since growth depends on the bytes before the match.
    count += it.len;
  }
  return w.finish();
}

// ---------------------------------------------------------------------------
// -lh3-
// ---------------------------------------------------------------------------

std::pair<Bytes, Bytes> lh3_sent_and_fixed(const Bytes &first, const Bytes &second) {
  // The two parts are parsed separately, so no match of the second block reaches into the first.
  // The expected bytes come from both item lists together.
  Lh3Block sent;
  sent.items = parse(first, 3, 287, 8192);
  Lh3Block fixed;
  fixed.items = parse(second, 3, 100, 8192);
  fixed.pos = Lh3Block::FIXED;
  std::vector<Item> all = sent.items;
  all.insert(all.end(), fixed.items.begin(), fixed.items.end());
  return {encode_lh3({sent, fixed}), expand(all, 13)};
}

// Handles each block in two passes: the first counts symbols to build its codes, the second writes
// the items with them.
Bytes encode_lh3(const std::vector<Lh3Block> &blocks) {
  BitWriter w;
  for (const Lh3Block &b : blocks) {
    std::vector<uint32_t> cf(286, 0), pf(128, 0);
    for (const Item &it : b.items) {
      if (it.len == 0) {
        cf[it.lit]++;
        continue;
      }
      check(it.len >= 3 && it.len <= 287 && it.dist >= 1 && it.dist <= 8192, "-lh3- item out of range");
      // Lengths 32 to 287 share symbol 285; the second pass adds len - 32 in 8 bits.
      cf[it.len <= 31 ? 253 + it.len : 285]++;
      pf[(it.dist - 1) >> 6]++;
    }
    // The count field has 16 bits, so a block can hold at most 65535 items.
    w.put(16, static_cast<uint32_t>(b.items.size()));
    std::vector<uint8_t> clen(286, 0);
    if (b.single_char) {
      const auto used = std::find_if(cf.begin(), cf.end(), [](uint32_t f) { return f != 0; });
      check(std::count_if(cf.begin(), cf.end(), [](uint32_t f) { return f != 0; }) == 1, "not one symbol");
      // Three lengths of 1 overfill a code, so no list from the other branch can begin this way.
      // The sole symbol follows and its items then cost no code bits.
      for (int i = 0; i < 3; i++) w.put(5, 0x10);
      w.put(9, static_cast<uint32_t>(used - cf.begin()));
    } else {
      // code_lengths needs two used symbols, so a lone one gets an unused partner.
      if (std::count_if(cf.begin(), cf.end(), [](uint32_t f) { return f != 0; }) < 2) cf[cf[0] ? 1 : 0]++;
      clen = code_lengths(cf, 16);
      // Length 0 is a single 0 bit; others are a 1 bit and length - 1 in four bits, so 5 is
      // written as 10100.
      for (uint8_t l : clen) l == 0 ? w.put(1, 0) : w.put(5, 0x10u | (l - 1u));
    }
    std::vector<uint8_t> plen(128, 0);
    switch (b.pos) {
      case Lh3Block::FIXED:
        w.put(1, 0);
        plen = lh3_fixed_position_lengths();
        break;
      // Only one upper part is sent and matches then carry just their low six bits, so all matches
      // of the block must share it.
      case Lh3Block::SINGLE: {
        w.put(1, 1);
        const auto used = std::find_if(pf.begin(), pf.end(), [](uint32_t f) { return f != 0; });
        for (int i = 0; i < 3; i++) w.put(4, 1);
        w.put(7, used == pf.end() ? 0 : static_cast<uint32_t>(used - pf.begin()));
        break;
      }
      case Lh3Block::TRANSMITTED:
        w.put(1, 1);
        if (std::count_if(pf.begin(), pf.end(), [](uint32_t f) { return f != 0; }) < 2) pf[pf[0] ? 1 : 0]++;
        // The limit is 15 because each length is sent in four bits.
        plen = code_lengths(pf, 15);
        for (uint8_t l : plen) w.put(4, l);
        break;
    }
    const auto ccode = canonical_codes(clen);
    const auto pcode = canonical_codes(plen);
    for (const Item &it : b.items) {
      const unsigned c = it.len == 0 ? it.lit : it.len <= 31 ? 253u + it.len : 285u;
      if (!b.single_char) put_code(w, clen[c], ccode[c]);
      if (c == 285) w.put(8, it.len - 32u);
      if (it.len == 0) continue;
      const unsigned p = it.dist - 1u;
      if (b.pos != Lh3Block::SINGLE) put_code(w, plen[p >> 6], pcode[p >> 6]);
      w.put(6, p & 0x3F);
    }
  }
  return w.finish();
}

// ---------------------------------------------------------------------------
// -lzs- and -lz5-: the writer's ring buffer starts F bytes before its end
// (F = 17 and 18), and matches name absolute ring positions.
// ---------------------------------------------------------------------------

Bytes encode_lzs(const std::vector<Item> &items) {
  BitWriter w;
  // r is the ring position of the next byte. It runs on unmasked and is cut to 11 bits when a
  // match is written: after one literal r is 2032, and distance 1 names position 2031.
  uint32_t r = 2048 - 17;
  for (const Item &it : items) {
    if (it.len == 0) {
      // The ninth bit marks a literal; a match starts with 0.
      w.put(9, 0x100u | it.lit);
      r++;
      continue;
    }
    check(it.len >= 2 && it.len <= 17 && it.dist >= 1 && it.dist <= 2048, "-lzs- item out of range");
    w.put(1, 0);
    w.put(11, (r - it.dist) & 0x7FF);
    w.put(4, it.len - 2u);
    r += it.len;
  }
  return w.finish();
}

Bytes lz5_initial_dictionary() {
  // The writer's ring buffer, by ring position.
  Bytes ring;
  for (int i = 0; i < 256; i++) ring.insert(ring.end(), 13, static_cast<uint8_t>(i));
  for (int i = 0; i < 256; i++) ring.push_back(static_cast<uint8_t>(i));
  for (int i = 255; i >= 0; i--) ring.push_back(static_cast<uint8_t>(i));
  ring.insert(ring.end(), 128, 0);
  ring.insert(ring.end(), 128, ' ');
  // Ring position 4096 - 18 is where the writer's first byte goes.
  Bytes dict(4096);
  // Turns the ring so that index 0 is the slot of the first byte, as expand expects: ring position
  // 4078 goes to (4078 + 18) & 0xFFF = 0.
  for (uint32_t p = 0; p < 4096; p++) dict[(p + 18) & 0xFFF] = ring[p];
  return dict;
}

Bytes encode_lz5(const std::vector<Item> &items) {
  Bytes out;
  uint32_t r = 4096 - 18;
  size_t flagpos = 0;
  for (size_t n = 0; n < items.size(); n++) {
    // Every eight items share a flag byte placed before them, lowest bit first. It starts as all
    // literals, and each match clears its bit later through flagpos.
    if (n % 8 == 0) {
      flagpos = out.size();
      out.push_back(0xFF);
    }
    const Item &it = items[n];
    if (it.len == 0) {
      out.push_back(it.lit);
      r++;
      continue;
    }
    check(it.len >= 3 && it.len <= 18 && it.dist >= 1 && it.dist <= 4096, "-lz5- item out of range");
    out[flagpos] = static_cast<uint8_t>(out[flagpos] & ~(1u << (n % 8)));
    const uint32_t pos = (r - it.dist) & 0xFFF;
    out.push_back(static_cast<uint8_t>(pos & 0xFF));
    // The upper four position bits share a byte with the length: position 0xABC with length 5
    // gives the bytes 0xBC and 0xA2.
    out.push_back(static_cast<uint8_t>(((pos >> 4) & 0xF0) | (it.len - 3u)));
    r += it.len;
  }
  return out;
}

// ---------------------------------------------------------------------------
// -pm2-
// ---------------------------------------------------------------------------

int pm2_max_dist(uint32_t c) { return c < 1024 ? 1024 : c < 2048 ? 2048 : c < 4096 ? 4096 : 8192; }

namespace {

// One item split into the fields of the stream, in writing order: tree1 code, extra bits, tree2
// code if k is not -1, then position bits.
struct Pm2Item {
  unsigned t;       // tree1 symbol
  unsigned nextra;  // extra bits after it
  unsigned extra;
  int k;            // tree2 symbol, or -1
  unsigned pbits;   // position bits after the tree2 code
  unsigned pvalue;
  size_t event;     // index of the re-read event in force
};

// A point in the output, given by its byte count, where trees may be sent again. par_b is the
// number of tree2 symbols from there on.
struct Pm2Event {
  uint32_t at;
  int par_b;
  bool flag;   // a flag bit is sent
  bool tree1;  // tree1 is sent
  bool tree2;  // tree2 is read (if tree1 asks for it)
};

// Canonical tree as depths: none used -> empty, one -> single.
struct SmallCode {
  // A single code costs no bits, so put writes nothing for it.
  bool single = true;
  unsigned symbol = 0;
  std::vector<uint8_t> len;
  std::vector<uint16_t> code;
  void put(BitWriter &w, unsigned s) const {
    if (!single) put_code(w, len[s], code[s]);
  }
};

// maxrange limits the spread of the depths, since tree1 sends them relative to the smallest one.
SmallCode make_small_code(const std::vector<uint32_t> &freq, int maxrange) {
  SmallCode c;
  std::vector<size_t> used;
  for (size_t s = 0; s < freq.size(); s++)
    if (freq[s]) used.push_back(s);
  if (used.size() <= 1) {
    c.symbol = used.empty() ? 0 : static_cast<unsigned>(used[0]);
    return c;
  }
  c.single = false;
  c.len = code_lengths(freq, 16);
  int lo = 99, hi = 0;
  for (size_t s : used) lo = std::min<int>(lo, c.len[s]), hi = std::max<int>(hi, c.len[s]);
  // The smallest depth has to fit in three bits. A maxlen of 0 makes code_lengths give its
  // balanced code, whose depths differ by at most one.
  if (hi - lo + 1 > maxrange || lo > 7) c.len = code_lengths(freq, 0);  // balanced
  c.code = canonical_codes(c.len);
  return c;
}

}  // namespace

// Works in two passes because a tree is written before the items that use it: the first collects
// all items and events, the second counts the symbols up to the next tree and then writes.
Bytes encode_pm2(const std::vector<Item> &items, const Pm2Options &opt) {
  // Byte history, most recent first.
  std::vector<uint8_t> hist;
  for (int b = 32; b < 128; b++) hist.push_back(static_cast<uint8_t>(b));
  for (int b = 0; b < 32; b++) hist.push_back(static_cast<uint8_t>(b));
  for (int b = 160; b < 224; b++) hist.push_back(static_cast<uint8_t>(b));
  for (int b = 128; b < 160; b++) hist.push_back(static_cast<uint8_t>(b));
  for (int b = 224; b < 256; b++) hist.push_back(static_cast<uint8_t>(b));
  // The history holds each byte value once, so the search always succeeds and a literal can be
  // sent as its rank.
  auto touch = [&](uint8_t b) {
    auto p = std::find(hist.begin(), hist.end(), b);
    hist.erase(p);
    hist.insert(hist.begin(), b);
  };

  // Pass 1: symbols, events, and the bytes produced (for the history).
  std::vector<Pm2Event> events;
  std::vector<Pm2Item> coded;
  uint32_t count = 0, nextcount = 0;
  Bytes out;
  const Bytes init(8192, ' ');
  for (const Item &it : items) {
    // Events fall due before the item that starts at or after their byte count. The tree2 size
    // grows from 5 to 8 symbols along with the distance allowed at that point.
    while (count >= nextcount) {
      Pm2Event e{nextcount, 8, false, false, true};
      if (nextcount == 0) e = {0, 5, false, true, true}, nextcount = 1024;
      else if (nextcount == 1024) e.par_b = 6, nextcount = 2048;
      else if (nextcount == 2048) e.par_b = 7, nextcount = 4096;
      else if (nextcount == 4096) e.flag = true, e.tree1 = opt.resend_trees, nextcount = 8192;
      else e.flag = true, e.tree1 = e.tree2 = opt.resend_trees, nextcount += 4096;
      events.push_back(e);
    }
    Pm2Item c{0, 0, 0, -1, 0, 0, events.size() - 1};
    if (it.len == 0) {
      const unsigned rank = static_cast<unsigned>(std::find(hist.begin(), hist.end(), it.lit) - hist.begin());
      // The rank picks a class and an offset in it: rank 20 lies in 16 to 31, so t = 2 with extra
      // 4 in four bits.
      static const unsigned base[9] = {0, 8, 16, 32, 64, 96, 128, 192, 256};
      static const unsigned bits[8] = {3, 3, 4, 5, 5, 5, 6, 6};
      while (rank >= base[c.t + 1]) c.t++;
      c.nextra = bits[c.t], c.extra = rank - base[c.t];
      out.push_back(it.lit);
      touch(it.lit);
      count++;
      coded.push_back(c);
      continue;
    }
    const unsigned p = it.dist - 1u;
    // Length 2 has no tree2 code and just six position bits, hence its limit of 64.
    check(it.len >= 2 && it.len <= 256 && static_cast<int>(it.dist) <= pm2_max_dist(count) &&
              (it.len > 2 || p < 64),
          "-pm2- item out of range");
    if (it.len <= 16) {
      c.t = it.len + 6u;
    } else {
      // Length 40 falls into the class from 33 to 64, so t = 25 with extra 7 in five bits.
      static const unsigned base[6] = {17, 25, 33, 65, 129, 257};
      static const unsigned bits[5] = {3, 3, 5, 6, 7};
      // A run of 256 equal bytes has its own symbol, without length or position bits.
      if (it.len == 256 && it.dist == 1) {
        c.t = 28;
      } else {
        unsigned i = 0;
        while (it.len >= base[i + 1]) i++;
        c.t = 23 + i, c.nextra = bits[i], c.extra = it.len - base[i];
      }
    }
    if (c.t == 8) {
      c.pbits = 6, c.pvalue = p;
    } else if (c.t != 28) {
      // For p = 200 the loop stops at k = 2, which covers 128 to 255, and 72 is sent in seven
      // bits.
      c.k = 0;
      while (p >= (64u << c.k)) c.k++;
      c.pbits = c.k == 0 ? 6 : c.k + 5u;
      c.pvalue = c.k == 0 ? p : p - (32u << c.k);
    }
    const size_t from = out.size();
    for (unsigned n = 0; n < it.len; n++) {
      const size_t at = out.size();
      out.push_back(at >= it.dist ? out[at - it.dist] : init[0]);
    }
    // Every copied byte enters the history in output order, so the last one becomes the most
    // recent.
    for (size_t n = from; n < out.size(); n++) touch(out[n]);
    count += it.len;
    coded.push_back(c);
  }

  // Pass 2: write trees at their events and the items with the codes in force.
  BitWriter w;
  w.put(1, 0);
  SmallCode t1, t2;
  unsigned tree1bound = 0;
  size_t next_item = 0;
  for (size_t e = 0; e < events.size(); e++) {
    const Pm2Event &ev = events[e];
    bool send1 = ev.tree1;
    if (ev.flag) w.put(1, ev.tree1 ? 1 : 0);
    if (send1) {
      // Items until the next event that sends tree1.
      std::vector<uint32_t> f(29, 0);
      for (size_t i = next_item; i < coded.size(); i++) {
        // The code stays in force until the next event that sends tree1, so items of the events
        // between are counted too.
        if (coded[i].event > e && events[coded[i].event].tree1) break;
        f[coded[i].t]++;
      }
      t1 = make_small_code(f, 7);
      if (t1.single) {
        // A lone symbol is sent as symbol + 1 with a smallest depth of 0 and no depth list.
        tree1bound = t1.symbol + 1;
        w.put(5, tree1bound), w.put(3, 0);
      } else {
        tree1bound = 0;
        int lo = 99, hi = 0;
        for (unsigned s = 0; s < 29; s++)
          if (t1.len[s]) tree1bound = s + 1, lo = std::min<int>(lo, t1.len[s]), hi = std::max<int>(hi, t1.len[s]);
        const unsigned range = static_cast<unsigned>(hi - lo + 1);
        // A depth is sent as depth - lo + 1, with 0 for an unused symbol. Depths 2 to 4 give a
        // range of 3, so two bits hold 0 to 3.
        const unsigned width = range <= 1 ? 1 : range <= 3 ? 2 : 3;
        w.put(5, tree1bound), w.put(3, static_cast<uint32_t>(lo)), w.put(3, width);
        for (unsigned s = 0; s < tree1bound; s++) w.put(width, t1.len[s] ? t1.len[s] - lo + 1u : 0u);
      }
    }
    // Symbols up to 8 need no tree2, nor does 28, so tree2 is left out when tree1 offers nothing
    // else.
    const bool reads2 = (ev.tree2 || ev.at == 4096) && tree1bound > 9 && !(t1.single && tree1bound == 29);
    if (reads2) {
      // Items until the next event at which tree2 is read again.
      std::vector<uint32_t> f(static_cast<size_t>(ev.par_b), 0);
      for (size_t i = next_item; i < coded.size(); i++) {
        const Pm2Event &later = events[coded[i].event];
        if (coded[i].event > e && (later.tree2 || later.at == 4096)) break;
        // The checked access throws if a position class is beyond the tree2 size of this event.
        if (coded[i].k >= 0) f.at(static_cast<size_t>(coded[i].k))++;
      }
      const bool any = std::any_of(f.begin(), f.end(), [](uint32_t x) { return x != 0; });
      if (any) {
        t2 = make_small_code(f, 7);
        for (int s = 0; s < ev.par_b; s++) {
          // A lone symbol is marked by depth 1 with all the others 0, although its code costs no
          // bits.
          const unsigned d = t2.single ? (static_cast<unsigned>(s) == t2.symbol ? 1 : 0) : t2.len[s];
          w.put(3, d);
        }
      } else {
        for (int s = 0; s < ev.par_b; s++) w.put(3, 0);  // tree2 stays as it was
      }
    }
    for (; next_item < coded.size() && coded[next_item].event == e; next_item++) {
      const Pm2Item &c = coded[next_item];
      // The order is fixed: the extra bits come before the tree2 code and the position bits after
      // it.
      t1.put(w, c.t);
      w.put(c.nextra, c.extra);
      if (c.k >= 0) t2.put(w, static_cast<unsigned>(c.k));
      w.put(c.pbits, c.pvalue);
    }
  }
  return w.finish();
}

}  // namespace oldenc
