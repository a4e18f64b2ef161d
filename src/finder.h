// The Patricia-tree match finder of the dictionary encoder, shared by the
// sequential coding loop (slide.cpp) and the segment encoder (segments.cpp).
// Everything here is inline: the finder lives in locals of its caller so
// that the compiler keeps its fields in registers.
#pragma once

#include <cstdint>
#include <cstring>

#include "slidehuf.h"

// The window holds up to dicsiz bytes of history, the current position and
// the look-ahead. Every position of the history is a leaf of a Patricia tree
// (node numbers: 1..dicsiz-1 branch nodes, dicsiz..dicsiz+255 roots by first
// byte, dicsiz..2*dicsiz-1 leaves by window position; roots and leaves share
// numbers but never fields). The children of a node are found through one
// hash table of doubly linked chains: next and prev link a chain, and the
// first node's prev holds the bucket number; next from 2*dicsiz up holds the
// bucket heads, 4 per window position so that chains stay short (a bucket
// number must still fit in 16 bits, as it is kept in prev).
//
// The per-node fields are interleaved rather than kept in separate arrays:
// parent and next (read together on every step along a chain) share an
// entry, and so do prev, position, level, childcount and a copy of parent
// (read together on every step up the tree). That keeps most node visits to
// one or two cache lines.

constexpr unsigned MIN_MATCH = 3;
constexpr unsigned NIL = 0;
constexpr unsigned STALE = 0x8000;  // position mark: ancestors still to be told of newer positions
constexpr unsigned BUCKET_BITS_OVER_DICBIT = 2;

struct finder_link {
  uint16_t parent;  // below 2*dicsiz: parent of a branch node or leaf, 0 for a leaf not in the tree
  uint16_t next;    // forward chain link / free list / replacing leaf; bucket head from 2*dicsiz up
};
struct finder_node {
  uint16_t prev;      // backward chain link (bucket number for a chain's first node)
  uint16_t position;  // branch or root: a position through it, bit 15 = STALE
  uint8_t level;      // branch or root: depth
  uint8_t childcount;
  uint16_t up;        // a copy of parent, for the walks up the tree
};

// The match finder while one member is coded, for a dictionary of 1 << DICBIT
// bytes and matches up to MAXMATCH. It lives in a local of encode_items so
// that the compiler keeps it in registers; the stream owns its arrays.
template <unsigned DICBIT, unsigned MAXMATCH>
struct Finder {
  static constexpr unsigned dicsiz = 1u << DICBIT;
  static constexpr unsigned maxmatch = MAXMATCH;
  static constexpr unsigned hash_bits = DICBIT + BUCKET_BITS_OVER_DICBIT;
  static constexpr unsigned hash2 = 2 * dicsiz;  // the first bucket
  static constexpr unsigned max_hash_val = hash2 + (1u << hash_bits) - 1;
  static_assert(hash2 + (1u << hash_bits) <= 0x10000);

  uint8_t *text;
  finder_link *link;
  finder_node *node;
  unsigned pos;        // current window position (leaf numbering)
  unsigned matchpos;   // source of the current match
  unsigned matchlen;   // length of the current match
  unsigned avail;      // head of the free list of branch nodes
  unsigned remainder;  // bytes from pos to the end of the data read
  uint32_t encoded_origsize;  // bytes read so far

  uint16_t &parent(unsigned i) { return link[i].parent; }
  unsigned up(unsigned i) { return node[i].up; }
  void set_parent(unsigned i, unsigned p) {
    link[i].parent = static_cast<uint16_t>(p);
    node[i].up = static_cast<uint16_t>(p);
  }
  uint16_t &next(unsigned i) { return link[i].next; }
  uint16_t &prev(unsigned i) { return node[i].prev; }
  uint16_t &position(unsigned i) { return node[i].position; }
  uint8_t &level(unsigned i) { return node[i].level; }
  uint8_t &childcount(unsigned i) { return node[i].childcount; }
};

#define FINDER_INLINE template <unsigned B, unsigned M> [[gnu::always_inline]] static inline
FINDER_INLINE void init_slide(Finder<B, M> &f, uint8_t *text, finder_link *links, finder_node *info) {
  constexpr unsigned dicsiz = Finder<B, M>::dicsiz;
  f = Finder<B, M>{text, links, info, 0, 0, 0, 1, 0, 0};
  for (unsigned i = dicsiz; i < dicsiz + 256u; i++) {
    f.level(i) = 1;
    f.position(i) = NIL;
  }
  for (unsigned i = dicsiz; i < 2u * dicsiz; i++) f.set_parent(i, NIL);
  for (unsigned i = 1; i < dicsiz - 1u; i++) f.next(i) = static_cast<uint16_t>(i + 1);
  f.next(dicsiz - 1) = NIL;
  for (unsigned i = 2u * dicsiz; i <= Finder<B, M>::max_hash_val; i++) f.next(i) = NIL;
}

FINDER_INLINE unsigned bucket(Finder<B, M> &, unsigned q, unsigned c) {
  // Odd multipliers spread the children of neighbouring nodes and of one
  // node over the whole table.
  constexpr unsigned mask = (1u << Finder<B, M>::hash_bits) - 1;
  return ((q * 5 + c * 0x2F1) & mask) + Finder<B, M>::hash2;
}

// t when t is a branch node, else (a root) NIL, whose position is scratch:
// lets a write meant for branch nodes only go without a branch, which would
// be mispredicted often.
FINDER_INLINE unsigned branch_or_nil(Finder<B, M> &, unsigned t) {
  static_assert(NIL == 0);
  return t & (0u - static_cast<unsigned>(t < Finder<B, M>::dicsiz));
}

// yes ? a : b, without a branch.
[[gnu::always_inline]] static inline unsigned pick(unsigned yes, unsigned a, unsigned b) {
  return b ^ ((a ^ b) & (0u - yes));
}

// The child of q whose edge starts with c, or NIL.
FINDER_INLINE unsigned child(Finder<B, M> &f, unsigned q, unsigned c) {
  unsigned r = f.next(bucket(f, q, c));
  f.parent(NIL) = static_cast<uint16_t>(q);  // sentinel
  // Whether the first node of the chain is the child is hard to predict;
  // stepping past it goes without a branch (the sentinel stops at NIL).
  r = pick(f.parent(r) != q, f.next(r), r);
  while (f.parent(r) != q) r = f.next(r);
  return r;
}

FINDER_INLINE void makechild(Finder<B, M> &f, unsigned q, unsigned c, unsigned r) {
  unsigned h = bucket(f, q, c);
  unsigned t = f.next(h);
  f.next(h) = static_cast<uint16_t>(r);
  f.next(r) = static_cast<uint16_t>(t);
  f.prev(t) = static_cast<uint16_t>(r);
  f.prev(r) = static_cast<uint16_t>(h);
  f.set_parent(r, q);
  f.childcount(q)++;
}

// Node nw takes old's place in old's child chain.
FINDER_INLINE void take_place(Finder<B, M> &f, unsigned nw, unsigned old) {
  unsigned t = f.prev(old);
  f.prev(nw) = static_cast<uint16_t>(t);
  f.next(t) = static_cast<uint16_t>(nw);
  t = f.next(old);
  f.next(nw) = static_cast<uint16_t>(t);
  f.prev(t) = static_cast<uint16_t>(nw);
}

// Inserts a branch node at depth matchlen between old and its parent; the
// new branch gets old and the leaf pos as children.
FINDER_INLINE void split(Finder<B, M> &f, unsigned old) {
  unsigned nw = f.avail;
  f.avail = f.next(nw);
  f.childcount(nw) = 0;
  take_place(f, nw, old);
  f.set_parent(nw, f.up(old));
  f.level(nw) = static_cast<uint8_t>(f.matchlen);
  f.position(nw) = static_cast<uint16_t>(f.pos);
  makechild(f, nw, f.text[f.matchpos + f.matchlen], old);
  makechild(f, nw, f.text[f.pos + f.matchlen], f.pos);
}

// Inserts the leaf pos; leaves in matchlen/matchpos the longest match of the
// string at pos (up to maxmatch) and its most recently recorded source. On
// entry matchlen is the match length of the previous position.
FINDER_INLINE void insert_node(Finder<B, M> &f) {
  constexpr unsigned dicsiz = Finder<B, M>::dicsiz;
  const unsigned pos = f.pos;
  const uint8_t *const text = f.text;
  unsigned matchlen = f.matchlen;
  unsigned q, r;
  if (matchlen >= 4) {
    // The previous position matched matchlen bytes at matchpos, so this one
    // matches at least matchlen - 1 at matchpos + 1: start from there.
    matchlen--;
    r = (f.matchpos + 1) | dicsiz;
    while ((q = f.parent(r)) == NIL) r = f.next(r);  // follow replaced leaves
    while (f.level(q) >= matchlen) {
      r = q;
      q = f.up(q);
    }
    // The walk up the stale ancestors mostly stops at once or after one
    // step, which is hard to predict: the first step goes without a branch,
    // and when q is not stale the walk goes on from a root (never stale) and
    // its last write goes to the scratch position of NIL.
    unsigned t = q;
    const unsigned stale = f.position(t) >> 15;
    f.position(branch_or_nil(f, t)) = static_cast<uint16_t>(pos | (stale ^ 1) << 15);
    t = pick(stale, f.up(t), dicsiz);
    while (f.position(t) & STALE) {
      f.position(t) = static_cast<uint16_t>(pos);
      t = f.up(t);
    }
    f.position(branch_or_nil(f, t)) = static_cast<uint16_t>(pos | STALE);
  } else {
    q = text[pos] + dicsiz;
    unsigned c = text[pos + 1];
    if ((r = child(f, q, c)) == NIL) {
      makechild(f, q, c, pos);
      f.matchlen = 1;
      return;
    }
    matchlen = 2;
  }
  for (;;) {
    unsigned j, matchpos;
    if (r >= dicsiz) {
      j = M;
      matchpos = r;
    } else {
      j = f.level(r);
      matchpos = f.position(r) & ~STALE;
    }
    if (matchpos >= pos) matchpos -= dicsiz;
    f.matchpos = matchpos;
    const uint8_t *t1 = &text[pos];
    const uint8_t *t2 = &text[matchpos];
    while (matchlen < j) {
      if (t1[matchlen] != t2[matchlen]) {
        f.matchlen = matchlen;
        split(f, r);
        return;
      }
      matchlen++;
    }
    if (matchlen == M) break;
    f.position(r) = static_cast<uint16_t>(pos);
    q = r;
    unsigned c = t1[matchlen];
    if ((r = child(f, q, c)) == NIL) {
      f.matchlen = matchlen;
      makechild(f, q, c, pos);
      return;
    }
    matchlen++;
  }
  // A match as long as allowed: the new leaf takes the old leaf's place, and
  // the old one links to it for the shortcut above.
  f.matchlen = matchlen;
  take_place(f, pos, r);
  f.set_parent(pos, q);
  f.set_parent(r, NIL);
  f.next(r) = static_cast<uint16_t>(pos);
}

// Removes the leaf pos, the position about to leave the window; a branch
// left with one child is removed too, its positions handed up.
FINDER_INLINE void delete_node(Finder<B, M> &f) {
  constexpr unsigned dicsiz = Finder<B, M>::dicsiz;
  const unsigned pos = f.pos;
  if (f.parent(pos) == NIL) return;
  unsigned r = f.prev(pos);
  unsigned s = f.next(pos);
  f.next(r) = static_cast<uint16_t>(s);
  f.prev(s) = static_cast<uint16_t>(r);
  r = f.parent(pos);
  f.set_parent(pos, NIL);
  if (r >= dicsiz) return;
  if (--f.childcount(r) > 1) return;
  unsigned t = f.position(r) & ~STALE;
  if (t >= pos) t -= dicsiz;
  s = t;
  unsigned q = f.up(r);
  // The first step up goes without a branch, as in insert_node.
  unsigned u = f.position(q);
  const unsigned stale = u >> 15;
  u &= ~STALE;
  if (u >= pos) u -= dicsiz;
  if (u > s) s = u;
  f.position(branch_or_nil(f, q)) = static_cast<uint16_t>(s | dicsiz | (stale ^ 1) << 15);
  q = pick(stale, f.up(q), dicsiz);
  while ((u = f.position(q)) & STALE) {
    u &= ~STALE;
    if (u >= pos) u -= dicsiz;
    if (u > s) s = u;
    f.position(q) = static_cast<uint16_t>(s | dicsiz);
    q = f.up(q);
  }
  if (u >= pos) u -= dicsiz;
  if (u > s) s = u;
  f.position(branch_or_nil(f, q)) = static_cast<uint16_t>(s | dicsiz | STALE);
  s = child(f, r, f.text[t + f.level(r)]);
  t = f.prev(s);
  u = f.next(s);
  f.next(t) = static_cast<uint16_t>(u);
  f.prev(u) = static_cast<uint16_t>(t);
  take_place(f, s, r);
  f.set_parent(s, f.up(r));
  f.set_parent(r, NIL);
  f.next(r) = static_cast<uint16_t>(f.avail);
  f.avail = r;
}


// Advances to the next position: a full window slides first (`slide` moves
// the window down and returns the bytes it read behind it), then the leaf
// leaving the window is removed and the new position inserted.
template <unsigned B, unsigned M, typename Slide>
[[gnu::always_inline]] static inline void next_position(Finder<B, M> &f, Slide &&slide) {
  f.remainder--;
  if (++f.pos == 2u * Finder<B, M>::dicsiz) {
    unsigned n = slide(f.encoded_origsize);
    f.encoded_origsize += n;
    f.remainder += n;
    f.pos = Finder<B, M>::dicsiz;
  }
  // The next deletion touches the leaf's parent and chain neighbours, nodes
  // far apart in memory: ask for them a whole step ahead.
  if (unsigned n1 = f.pos + 1; n1 < 2u * Finder<B, M>::dicsiz) {
    __builtin_prefetch(&f.node[f.parent(n1)], 1);
    __builtin_prefetch(&f.link[f.prev(n1)], 1);
    __builtin_prefetch(&f.node[f.next(n1)], 1);
  }
  delete_node(f);
  insert_node(f);
}
