// Adaptive Huffman coding of -lh1- and -lh2-. Each tree keeps its nodes in
// one array ordered by non-increasing frequency; runs of equal frequency form
// blocks whose first node (the leader) is recorded in `edge`, so that
// counting a symbol costs a constant amount of work per tree level.
#include "dhuf.h"

#include <cstring>

#include "common.h"
#include "crcio.h"

uint32_t n_max;

constexpr int SYMBOL_COUNT = DYN_POS_SYMBOL_BASE + 128;  // characters/lengths, then position codes

// The pool holds one block id per node slot. Ids are taken stack-fashion from
// the bottom, so the ids handed out are the same as with a pool of 628 ids
// whenever that would have sufficed, and the pool can never run dry: the two
// trees together never have more blocks than nodes.
constexpr int BLOCK_ID_COUNT = DYN_NODE_COUNT;

static int16_t child[DYN_NODE_COUNT];   // internal: even index i (children i, i-1); leaf: ~symbol
static int16_t parent[DYN_NODE_COUNT];
static uint16_t freq[DYN_NODE_COUNT];
static int16_t block[DYN_NODE_COUNT];
static int16_t edge[BLOCK_ID_COUNT];    // leader of each block
static int16_t stock[BLOCK_ID_COUNT];   // block-id pool; free ids from `avail` up
static int16_t node[SYMBOL_COUNT];      // slot of each symbol

static int32_t n1;        // escape symbol
static int32_t avail;
static int32_t most_p;    // last slot of the position tree
static uint16_t total_p;  // positions coded since the last rebuild
static int32_t nn;        // dictionary size
static uint32_t nextcount;

static inline int16_t new_block() { return stock[avail++]; }

void start_c_dyn() {
  n1 = (n_max >= static_cast<uint32_t>(maxmatch) + 254u) ? 512 : static_cast<int32_t>(n_max) - 1;
  std::memset(child, 0, sizeof child);
  std::memset(parent, 0, sizeof parent);
  std::memset(freq, 0, sizeof freq);
  std::memset(block, 0, sizeof block);
  std::memset(edge, 0, sizeof edge);
  std::memset(node, 0, sizeof node);
  for (int i = 0; i < BLOCK_ID_COUNT; i++) stock[i] = static_cast<int16_t>(i);

  const int n = static_cast<int>(n_max);
  int j = 2 * n - 2;
  for (int i = 0; i < n; i++, j--) {
    freq[j] = 1;
    child[j] = static_cast<int16_t>(~i);
    node[i] = static_cast<int16_t>(j);
    block[j] = 1;
  }
  avail = 2;
  edge[1] = static_cast<int16_t>(n - 1);
  int i = 2 * n - 2;
  for (j = n - 2; j >= 0; j--, i -= 2) {
    freq[j] = static_cast<uint16_t>(freq[i] + freq[i - 1]);
    child[j] = static_cast<int16_t>(i);
    parent[i] = parent[i - 1] = static_cast<int16_t>(j);
    if (freq[j] == freq[j + 1]) {
      block[j] = block[j + 1];
      edge[block[j]] = static_cast<int16_t>(j);
    } else {
      block[j] = new_block();
      edge[block[j]] = static_cast<int16_t>(j);
    }
  }
}

void start_p_dyn() {
  freq[DYN_POS_ROOT] = 1;
  child[DYN_POS_ROOT] = static_cast<int16_t>(~DYN_POS_SYMBOL_BASE);
  node[DYN_POS_SYMBOL_BASE] = DYN_POS_ROOT;
  block[DYN_POS_ROOT] = new_block();
  edge[block[DYN_POS_ROOT]] = DYN_POS_ROOT;
  most_p = DYN_POS_ROOT;
  total_p = 0;
  // The position tree has room for 128 codes, that is an 8192-byte dictionary.
  nn = 1 << (dicbit < 13 ? dicbit : 13);
  nextcount = 64;
}

void decode_start_dyn() {
  n_max = 286;
  maxmatch = 256;
  init_getbits();
  start_c_dyn();
  start_p_dyn();
}

// Rebuilds the tree in slots start..end-1 with every leaf count halved
// (rounding up, so none drops to 0).
static void reconst(int start, int end) {
  int j = start;
  for (int i = start; i < end; i++) {
    if (child[i] < 0) {
      freq[j] = static_cast<uint16_t>((freq[i] + 1) / 2);
      child[j] = child[i];
      j++;
    }
    if (edge[block[i]] == i) stock[--avail] = block[i];
  }
  j--;
  int i = end - 1;
  int l = end - 2;
  while (i >= start) {
    while (i >= l) {
      freq[i] = freq[j];
      child[i] = child[j];
      i--, j--;
    }
    const unsigned f = freq[l] + freq[l + 1];
    int k = start;
    while (f < freq[k]) k++;  // stops at l at the latest
    while (j >= k) {
      freq[i] = freq[j];
      child[i] = child[j];
      i--, j--;
    }
    freq[i] = static_cast<uint16_t>(f);
    child[i] = static_cast<int16_t>(l + 1);
    i--;
    l -= 2;
  }
  unsigned f = 0;
  int b = 0;
  for (i = start; i < end; i++) {
    const int c = child[i];
    if (c < 0)
      node[~c] = static_cast<int16_t>(i);
    else
      parent[c] = parent[c - 1] = static_cast<int16_t>(i);
    const unsigned g = freq[i];
    if (i > start && g == f) {
      block[i] = static_cast<int16_t>(b);
    } else {
      b = block[i] = new_block();
      edge[b] = static_cast<int16_t>(i);
      f = g;
    }
  }
}

// Points slot p at subtree or leaf c.
static inline void attach(int p, int c) {
  child[p] = static_cast<int16_t>(c);
  if (c < 0)
    node[~c] = static_cast<int16_t>(p);
  else
    parent[c] = parent[c - 1] = static_cast<int16_t>(p);
}

// Counts node p once: moves it to the front of its block first, so that the
// order stays non-increasing. Returns the parent of the counted node.
static int swap_inc(int p) {
  const int b = block[p];
  const int q = edge[b];
  bool shrink = block[p + 1] == b;
  if (q != p) {
    const int r = child[p];
    attach(p, child[q]);
    attach(q, r);
    p = q;
    shrink = true;
  }
  if (shrink) {
    edge[b]++;
    if (++freq[p] == freq[p - 1]) {
      block[p] = block[p - 1];
    } else {
      const int nb = new_block();
      block[p] = static_cast<int16_t>(nb);
      edge[nb] = static_cast<int16_t>(p);
    }
  } else if (++freq[p] == freq[p - 1]) {
    stock[--avail] = static_cast<int16_t>(b);
    block[p] = block[p - 1];
  }
  return parent[p];
}

static void update_c(int c) {
  if (freq[0] == DYN_REBUILD_LIMIT) reconst(0, 2 * static_cast<int>(n_max) - 1);
  freq[0]++;
  int q = node[c];
  do {
    q = swap_inc(q);
  } while (q != 0);
}

static void update_p(int p) {
  if (total_p == DYN_REBUILD_LIMIT) {
    if (most_p == DYN_POS_ROOT) {
      // A lone root leaf has no internal node to rebuild; its count (never
      // incremented while alone) is halved like any leaf's.
      freq[DYN_POS_ROOT] = static_cast<uint16_t>((freq[DYN_POS_ROOT] + 1) / 2);
      total_p = freq[DYN_POS_ROOT];
    } else {
      reconst(DYN_POS_ROOT, most_p + 1);
      total_p = freq[DYN_POS_ROOT];
      freq[DYN_POS_ROOT] = 0xFFFF;
    }
  }
  int q = node[DYN_POS_SYMBOL_BASE + p];
  while (q != DYN_POS_ROOT) q = swap_inc(q);
  total_p++;
}

// Adds position code p as a new leaf below the position tree's last node.
static void make_new_node(int p) {
  const int q = most_p + 1;
  const int r = q + 1;
  child[q] = child[most_p];
  node[~child[q]] = static_cast<int16_t>(q);
  freq[q] = freq[most_p];
  block[q] = block[most_p];
  child[r] = static_cast<int16_t>(~(DYN_POS_SYMBOL_BASE + p));
  freq[r] = 0;
  child[most_p] = static_cast<int16_t>(r);
  if (most_p == DYN_POS_ROOT) {
    freq[DYN_POS_ROOT] = 0xFFFF;
    edge[block[DYN_POS_ROOT]]++;
  }
  parent[q] = parent[r] = static_cast<int16_t>(most_p);
  const int nb = new_block();
  block[r] = static_cast<int16_t>(nb);
  edge[nb] = static_cast<int16_t>(r);
  most_p = r;
  node[DYN_POS_SYMBOL_BASE + p] = static_cast<int16_t>(r);
  update_p(p);
}

// Walks from the given first node down to a leaf, one input bit per level
// (1 selects child v-1, 0 child v). Returns the leaf's child value.
static inline int walk_down(int v) {
  uint16_t buf = bitbuf;
  unsigned used = 0;
  while (v >= 0) {
    v = (buf & 0x8000) ? child[v - 1] : child[v];
    buf = static_cast<uint16_t>(buf << 1);
    if (++used == 16) {
      fillbuf(16);
      buf = bitbuf;
      used = 0;
    }
  }
  fillbuf(static_cast<unsigned char>(used));
  return v;
}

uint16_t decode_c_dyn() {
  int c = ~walk_down(child[0]);
  update_c(c);
  if (c == n1) c += getbits(8);
  return static_cast<uint16_t>(c);
}

uint16_t decode_p_dyn() {
  while (count > nextcount) {
    make_new_node(static_cast<int>(nextcount / 64));
    nextcount += 64;
    if (nextcount >= static_cast<uint32_t>(nn)) nextcount = 0xFFFFFFFFu;
  }
  const int v = walk_down(child[DYN_POS_ROOT]);
  const int k = ~v - DYN_POS_SYMBOL_BASE;
  update_p(k);
  return static_cast<uint16_t>((k << 6) + getbits(6));
}

void encode_c_dyn(uint16_t c) {
  int e = 0;
  bool escaped = false;
  if (c >= n1) {
    e = c - n1;
    c = static_cast<uint16_t>(n1);
    escaped = true;
  }
  // Collect the path leaf to root; a tree whose root count stays below 2^15
  // is far less than 64 levels deep.
  uint64_t code = 0;
  unsigned len = 0;
  for (int k = node[c]; k != 0; k = parent[k]) code |= static_cast<uint64_t>(k & 1) << len++;
  while (len > 16) {
    len -= 16;
    putcode(16, static_cast<uint16_t>(code >> len));
  }
  if (len > 0) putcode(static_cast<unsigned char>(len), static_cast<uint16_t>(code << (16 - len)));
  if (escaped) putbits(8, static_cast<uint16_t>(e));
  update_c(c);
}

void output_dyn(uint16_t c, uint16_t p) {
  encode_c_dyn(c);
  if (c >= 256) encode_p_st0(p);
}

void encode_end_dyn() { putcode(7, 0); }
