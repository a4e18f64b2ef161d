// Adaptive Huffman coding of -lh1- and -lh2-. Each tree keeps its nodes in
// one array ordered by non-increasing frequency; runs of equal frequency form
// blocks whose first node (the leader) is recorded in `edge`, so that
// counting a symbol costs a constant amount of work per tree level.
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "dhuf.h"

#include <cstring>

#include "common.h"
#include "crcio.h"

// The pool holds one block id per node slot. Ids are taken stack-fashion from
// the bottom, so the ids handed out are the same as with a pool of 628 ids
// whenever that would have sufficed, and the pool can never run dry: the two
// trees together never have more blocks than nodes.
constexpr int BLOCK_ID_COUNT = DYN_NODE_COUNT;

static inline int16_t new_block(dyn_state &d) { return d.stock[d.avail++]; }

void start_c_dyn(dyn_state &d, unsigned maxmatch) {
  d.n1 = (d.n_max >= static_cast<uint32_t>(maxmatch) + 254u) ? 512 : static_cast<int32_t>(d.n_max) - 1;
  std::memset(d.child, 0, sizeof d.child);
  std::memset(d.parent, 0, sizeof d.parent);
  std::memset(d.freq, 0, sizeof d.freq);
  std::memset(d.block, 0, sizeof d.block);
  std::memset(d.edge, 0, sizeof d.edge);
  std::memset(d.node, 0, sizeof d.node);
  for (int i = 0; i < BLOCK_ID_COUNT; i++) d.stock[i] = static_cast<int16_t>(i);

  const int n = static_cast<int>(d.n_max);
  int j = 2 * n - 2;
  for (int i = 0; i < n; i++, j--) {
    d.freq[j] = 1;
    d.child[j] = static_cast<int16_t>(~i);
    d.node[i] = static_cast<int16_t>(j);
    d.block[j] = 1;
  }
  d.avail = 2;
  d.edge[1] = static_cast<int16_t>(n - 1);
  int i = 2 * n - 2;
  for (j = n - 2; j >= 0; j--, i -= 2) {
    d.freq[j] = static_cast<uint16_t>(d.freq[i] + d.freq[i - 1]);
    d.child[j] = static_cast<int16_t>(i);
    d.parent[i] = d.parent[i - 1] = static_cast<int16_t>(j);
    if (d.freq[j] == d.freq[j + 1]) {
      d.block[j] = d.block[j + 1];
      d.edge[d.block[j]] = static_cast<int16_t>(j);
    } else {
      d.block[j] = new_block(d);
      d.edge[d.block[j]] = static_cast<int16_t>(j);
    }
  }
}

void start_p_dyn(dyn_state &d, unsigned dicbit) {
  d.freq[DYN_POS_ROOT] = 1;
  d.child[DYN_POS_ROOT] = static_cast<int16_t>(~DYN_POS_SYMBOL_BASE);
  d.node[DYN_POS_SYMBOL_BASE] = DYN_POS_ROOT;
  d.block[DYN_POS_ROOT] = new_block(d);
  d.edge[d.block[DYN_POS_ROOT]] = DYN_POS_ROOT;
  d.most_p = DYN_POS_ROOT;
  d.total_p = 0;
  // The position tree has room for 128 codes, that is an 8192-byte dictionary.
  d.nn = 1 << (dicbit < 13 ? dicbit : 13);
  d.nextcount = 64;
}

void decode_start_dyn(decode_stream &s) {
  s.dyn.n_max = 286;
  s.maxmatch = 256;
  init_getbits(s);
  start_c_dyn(s.dyn, s.maxmatch);
  start_p_dyn(s.dyn, s.dicbit);
}

// Rebuilds the tree in slots start..end-1 with every leaf count halved
// (rounding up, so none drops to 0).
static void reconst(dyn_state &d, int start, int end) {
  int j = start;
  for (int i = start; i < end; i++) {
    if (d.child[i] < 0) {
      d.freq[j] = static_cast<uint16_t>((d.freq[i] + 1) / 2);
      d.child[j] = d.child[i];
      j++;
    }
    if (d.edge[d.block[i]] == i) d.stock[--d.avail] = d.block[i];
  }
  j--;
  int i = end - 1;
  int l = end - 2;
  while (i >= start) {
    while (i >= l) {
      d.freq[i] = d.freq[j];
      d.child[i] = d.child[j];
      i--, j--;
    }
    const unsigned f = d.freq[l] + d.freq[l + 1];
    int k = start;
    while (f < d.freq[k]) k++;  // stops at l at the latest
    while (j >= k) {
      d.freq[i] = d.freq[j];
      d.child[i] = d.child[j];
      i--, j--;
    }
    d.freq[i] = static_cast<uint16_t>(f);
    d.child[i] = static_cast<int16_t>(l + 1);
    i--;
    l -= 2;
  }
  unsigned f = 0;
  int b = 0;
  for (i = start; i < end; i++) {
    const int c = d.child[i];
    if (c < 0)
      d.node[~c] = static_cast<int16_t>(i);
    else
      d.parent[c] = d.parent[c - 1] = static_cast<int16_t>(i);
    const unsigned g = d.freq[i];
    if (i > start && g == f) {
      d.block[i] = static_cast<int16_t>(b);
    } else {
      b = d.block[i] = new_block(d);
      d.edge[b] = static_cast<int16_t>(i);
      f = g;
    }
  }
}

// Points slot p at subtree or leaf c.
static inline void attach(dyn_state &d, int p, int c) {
  d.child[p] = static_cast<int16_t>(c);
  if (c < 0)
    d.node[~c] = static_cast<int16_t>(p);
  else
    d.parent[c] = d.parent[c - 1] = static_cast<int16_t>(p);
}

// Counts node p once: moves it to the front of its block first, so that the
// order stays non-increasing. Returns the parent of the counted node.
static int swap_inc(dyn_state &d, int p) {
  const int b = d.block[p];
  const int q = d.edge[b];
  bool shrink = d.block[p + 1] == b;
  if (q != p) {
    const int r = d.child[p];
    attach(d, p, d.child[q]);
    attach(d, q, r);
    p = q;
    shrink = true;
  }
  if (shrink) {
    d.edge[b]++;
    if (++d.freq[p] == d.freq[p - 1]) {
      d.block[p] = d.block[p - 1];
    } else {
      const int nb = new_block(d);
      d.block[p] = static_cast<int16_t>(nb);
      d.edge[nb] = static_cast<int16_t>(p);
    }
  } else if (++d.freq[p] == d.freq[p - 1]) {
    d.stock[--d.avail] = static_cast<int16_t>(b);
    d.block[p] = d.block[p - 1];
  }
  return d.parent[p];
}

static void update_c(dyn_state &d, int c) {
  if (d.freq[0] == DYN_REBUILD_LIMIT) reconst(d, 0, 2 * static_cast<int>(d.n_max) - 1);
  d.freq[0]++;
  int q = d.node[c];
  do {
    q = swap_inc(d, q);
  } while (q != 0);
}

static void update_p(dyn_state &d, int p) {
  if (d.total_p == DYN_REBUILD_LIMIT) {
    if (d.most_p == DYN_POS_ROOT) {
      // A lone root leaf has no internal node to rebuild; its count (never
      // incremented while alone) is halved like any leaf's.
      d.freq[DYN_POS_ROOT] = static_cast<uint16_t>((d.freq[DYN_POS_ROOT] + 1) / 2);
      d.total_p = d.freq[DYN_POS_ROOT];
    } else {
      reconst(d, DYN_POS_ROOT, d.most_p + 1);
      d.total_p = d.freq[DYN_POS_ROOT];
      d.freq[DYN_POS_ROOT] = 0xFFFF;
    }
  }
  int q = d.node[DYN_POS_SYMBOL_BASE + p];
  while (q != DYN_POS_ROOT) q = swap_inc(d, q);
  d.total_p++;
}

// Adds position code p as a new leaf below the position tree's last node.
static void make_new_node(dyn_state &d, int p) {
  const int q = d.most_p + 1;
  const int r = q + 1;
  d.child[q] = d.child[d.most_p];
  d.node[~d.child[q]] = static_cast<int16_t>(q);
  d.freq[q] = d.freq[d.most_p];
  d.block[q] = d.block[d.most_p];
  d.child[r] = static_cast<int16_t>(~(DYN_POS_SYMBOL_BASE + p));
  d.freq[r] = 0;
  d.child[d.most_p] = static_cast<int16_t>(r);
  if (d.most_p == DYN_POS_ROOT) {
    d.freq[DYN_POS_ROOT] = 0xFFFF;
    d.edge[d.block[DYN_POS_ROOT]]++;
  }
  d.parent[q] = d.parent[r] = static_cast<int16_t>(d.most_p);
  const int nb = new_block(d);
  d.block[r] = static_cast<int16_t>(nb);
  d.edge[nb] = static_cast<int16_t>(r);
  d.most_p = r;
  d.node[DYN_POS_SYMBOL_BASE + p] = static_cast<int16_t>(r);
  update_p(d, p);
}

// Walks from the given first node down to a leaf, one input bit per level
// (1 selects child v-1, 0 child v). Returns the leaf's child value.
static inline int walk_down(decode_stream &s, int v) {
  const int16_t *const child = s.dyn.child;
  uint16_t buf = s.bitbuf;
  unsigned used = 0;
  while (v >= 0) {
    v = (buf & 0x8000) ? child[v - 1] : child[v];
    buf = static_cast<uint16_t>(buf << 1);
    if (++used == 16) {
      fillbuf(s, 16);
      buf = s.bitbuf;
      used = 0;
    }
  }
  fillbuf(s, static_cast<unsigned char>(used));
  return v;
}

uint16_t decode_c_dyn(decode_stream &s) {
  dyn_state &d = s.dyn;
  int c = ~walk_down(s, d.child[0]);
  update_c(d, c);
  if (c == d.n1) c += getbits(s, 8);
  return static_cast<uint16_t>(c);
}

uint16_t decode_p_dyn(decode_stream &s) {
  dyn_state &d = s.dyn;
  while (s.count > d.nextcount) {
    make_new_node(d, static_cast<int>(d.nextcount / 64));
    d.nextcount += 64;
    if (d.nextcount >= static_cast<uint32_t>(d.nn)) d.nextcount = 0xFFFFFFFFu;
  }
  const int v = walk_down(s, d.child[DYN_POS_ROOT]);
  const int k = ~v - DYN_POS_SYMBOL_BASE;
  update_p(d, k);
  return static_cast<uint16_t>((k << 6) + getbits(s, 6));
}

void encode_c_dyn(encode_stream &s, uint16_t c) {
  dyn_state &d = s.dyn;
  int e = 0;
  bool escaped = false;
  if (c >= d.n1) {
    e = c - d.n1;
    c = static_cast<uint16_t>(d.n1);
    escaped = true;
  }
  // Collect the path leaf to root; a tree whose root count stays below 2^15
  // is far less than 64 levels deep.
  uint64_t code = 0;
  unsigned len = 0;
  for (int k = d.node[c]; k != 0; k = d.parent[k]) code |= static_cast<uint64_t>(k & 1) << len++;
  while (len > 16) {
    len -= 16;
    putcode(s, 16, static_cast<uint16_t>(code >> len));
  }
  if (len > 0) putcode(s, static_cast<unsigned char>(len), static_cast<uint16_t>(code << (16 - len)));
  if (escaped) putbits(s, 8, static_cast<uint16_t>(e));
  update_c(d, c);
}

void output_dyn(encode_stream &s, uint16_t c, uint16_t p) {
  encode_c_dyn(s, c);
  if (c >= 256) encode_p_st0(s, p);
}

void encode_end_dyn(encode_stream &s) { putcode(s, 7, 0); }
