// Code trees of the -pm2- decoder: reading the transmitted depth lists and
// building the canonical trees from them.
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "pm2tree.h"

#include <cstring>

#include "crcio.h"

void maketree1(decode_stream &s) {
  pm2_state &p = s.pm2;
  p.tree1bound = static_cast<uint8_t>(getbits(s, 5));
  p.mindepth = static_cast<uint8_t>(getbits(s, 3));
  if (p.mindepth == 0) {
    tree_setsingle(&p.tree1, static_cast<uint8_t>(p.tree1bound - 1));
    return;
  }
  std::memset(p.table1, 0, sizeof p.table1);
  const unsigned char w = static_cast<unsigned char>(getbits(s, 3));
  for (int i = 0; i < p.tree1bound; i++) {
    const unsigned x = getbits(s, w);
    p.table1[i] = static_cast<uint8_t>(x != 0 ? x - 1 + p.mindepth : 0);
  }
  tree_rebuild(&p.tree1, p.tree1bound, p.mindepth, p.table1);
}

void maketree2(decode_stream &s, int par_b) {
  pm2_state &p = s.pm2;
  // Only tree1 symbols above 8 need tree2.
  if (p.tree1bound <= 9 || (p.tree1bound == 29 && p.mindepth == 0)) return;
  std::memset(p.table2, 0, sizeof p.table2);
  int nonzero = 0;
  int last = 0;
  for (int i = 0; i < par_b; i++) {
    p.table2[i] = static_cast<uint8_t>(getbits(s, 3));
    if (p.table2[i] != 0) {
      nonzero++;
      last = i;
    }
  }
  if (nonzero == 1) {
    tree_setsingle(&p.tree2, static_cast<uint8_t>(last));
  } else if (nonzero > 1) {
    p.mindepth = 1;
    tree_rebuild(&p.tree2, 8, 1, p.table2);
  }
}

uint8_t tree_get(decode_stream &s, tree *t) {
  unsigned v = t->root;
  while (v < 0x80) {
    v = getbits(s, 1) ? t->rightarr[v] : t->leftarr[v];
    // No link leads back to the root: a link still 0 belongs to a tree that
    // a damaged depth list left incomplete (or that was never built).
    if (v == 0) return 0;
  }
  return static_cast<uint8_t>(v - 0x80);
}

void tree_setsingle(tree *t, uint8_t value) { t->root = static_cast<uint8_t>(value | 0x80); }

// Depth by depth, the symbols of each depth take the leftmost free places in
// increasing symbol order. A depth list that does not describe a complete
// tree stops the building when its deepest depth is done or the tree's node
// array is full; the links left 0 then decode as symbol 0.
void tree_rebuild(tree *t, uint8_t bound, uint8_t mindepth, uint8_t *table) {
  const int capacity = t->capacity;
  uint8_t parent[32] = {};
  uint8_t *const l = t->leftarr;
  uint8_t *const r = t->rightarr;
  t->root = 0;
  std::memset(l, 0, static_cast<size_t>(capacity));
  std::memset(r, 0, static_cast<size_t>(capacity));
  if (bound > capacity) bound = static_cast<uint8_t>(capacity);
  int maxdepth = 0;
  for (int i = 0; i < bound; i++)
    if (table[i] > maxdepth) maxdepth = table[i];
  if (mindepth == 0 || mindepth > capacity) return;

  for (int i = 0; i + 1 < mindepth; i++) {
    l[i] = static_cast<uint8_t>(i + 1);
    parent[i + 1] = static_cast<uint8_t>(i);
  }
  int curr = mindepth - 1;
  int empty = mindepth;
  for (int d = mindepth; d <= maxdepth; d++) {
    for (int i = 0; i < bound; i++) {
      if (table[i] != d) continue;
      if (l[curr] == 0) {
        l[curr] = static_cast<uint8_t>(i | 0x80);
        continue;
      }
      r[curr] = static_cast<uint8_t>(i | 0x80);
      int n = 0;
      while (r[curr] != 0) {
        if (curr == 0) return;  // complete
        curr = parent[curr];
        n++;
      }
      if (empty + n > capacity) return;
      r[curr] = static_cast<uint8_t>(empty);
      parent[empty] = static_cast<uint8_t>(curr);
      curr = empty++;
      while (--n > 0) {
        l[curr] = static_cast<uint8_t>(empty);
        parent[empty] = static_cast<uint8_t>(curr);
        curr = empty++;
      }
    }
    if (d == maxdepth || empty >= capacity) return;
    if (l[curr] == 0) {
      l[curr] = static_cast<uint8_t>(empty);
    } else {
      r[curr] = static_cast<uint8_t>(empty);
    }
    parent[empty] = static_cast<uint8_t>(curr);
    curr = empty++;
  }
}
