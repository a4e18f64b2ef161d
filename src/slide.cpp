// Method tables and codec-wide variables; the sliding-dictionary encoder
// (Patricia-tree match finder) and decoder.
#include "slide.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "crcio.h"
#include "lzfind.h"

uint16_t dicbit;
uint16_t maxmatch;
uint8_t *text;
int unpackable;
uint32_t compsize;
uint32_t origsize;
uint32_t count;
uint16_t loc;

encode_option encode_define[2] = {
    {output_dyn, encode_start_fix, encode_end_dyn},
    {output_st1, encode_start_st1, encode_end_st1},
};

decode_option decode_define[8] = {
    {decode_c_dyn, decode_p_st0, decode_start_fix},  // -lh1-
    {decode_c_dyn, decode_p_dyn, decode_start_dyn},  // -lh2-
    {decode_c_st0, decode_p_st0, decode_start_st0},  // -lh3-
    {decode_c_st1, decode_p_st1, decode_start_st1},  // -lh4-
    {decode_c_st1, decode_p_st1, decode_start_st1},  // -lh5-
    {decode_c_lzs, decode_p_lzs, decode_start_lzs},  // -lzs-
    {decode_c_lz5, decode_p_lz5, decode_start_lz5},  // -lz5-
    {decode_c_pm2, decode_p_pm2, decode_start_pm2},  // -pm2-
};

// Shared by the encoder and the decoder.
[[maybe_unused]] static uint16_t dicsiz;

// ======================================================================
// Encoder
// ======================================================================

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
// entry, and so do prev, position, level and childcount. That keeps most node
// visits to one or two cache lines.

void *(*encoder_malloc)(size_t size) = std::malloc;

constexpr unsigned MAX_MATCH = 256;  // longest match of -lh4-/-lh5-
constexpr unsigned LH1_MAX_MATCH = 60;
constexpr unsigned MIN_MATCH = 3;
constexpr unsigned NIL = 0;
constexpr unsigned STALE = 0x8000;  // position mark: ancestors still to be told of newer positions
constexpr unsigned BUCKET_BITS_OVER_DICBIT = 2;

namespace {
struct Link {
  uint16_t parent;  // below 2*dicsiz: parent of a branch node or leaf, 0 for a leaf not in the tree
  uint16_t next;    // forward chain link / free list / replacing leaf; bucket head from 2*dicsiz up
};
struct NodeInfo {
  uint16_t prev;      // backward chain link (bucket number for a chain's first node)
  uint16_t position;  // branch or root: a position through it, bit 15 = STALE
  uint8_t level;      // branch or root: depth
  uint8_t childcount;
};
}  // namespace

static encode_option encode_set;

// Allocated once per run by encode_alloc.
static uint8_t *window;  // the encoder's text buffer
static unsigned char *item_buf;
static Link *links;     // max_hash_val + 1 entries
static NodeInfo *info;  // 2 * dicsiz entries
static unsigned max_hash_val;
// The sizes the arrays were made for; the decoders change dicbit and
// maxmatch for their own members.
static uint16_t encoder_dicbit;
static uint16_t encoder_maxmatch;

namespace {
// The match finder while one member is coded, for a dictionary of 1 << DICBIT
// bytes and matches up to MAXMATCH. It lives in a local of encode so that
// the compiler keeps it in registers.
template <unsigned DICBIT, unsigned MAXMATCH>
struct Finder {
  static constexpr unsigned dicsiz = 1u << DICBIT;
  static constexpr unsigned maxmatch = MAXMATCH;
  static constexpr unsigned hash_bits = DICBIT + BUCKET_BITS_OVER_DICBIT;
  static constexpr unsigned hash2 = 2 * dicsiz;  // the first bucket
  static_assert(hash2 + (1u << hash_bits) <= 0x10000);

  uint8_t *text;
  Link *link;
  NodeInfo *node;
  unsigned pos;        // current window position (leaf numbering)
  unsigned matchpos;   // source of the current match
  unsigned matchlen;   // length of the current match
  unsigned avail;      // head of the free list of branch nodes
  unsigned remainder;  // bytes from pos to the end of the data read
  uint32_t encoded_origsize;  // bytes read so far

  uint16_t &parent(unsigned i) { return link[i].parent; }
  uint16_t &next(unsigned i) { return link[i].next; }
  uint16_t &prev(unsigned i) { return node[i].prev; }
  uint16_t &position(unsigned i) { return node[i].position; }
  uint8_t &level(unsigned i) { return node[i].level; }
  uint8_t &childcount(unsigned i) { return node[i].childcount; }
};
}  // namespace

#define FINDER_INLINE template <unsigned B, unsigned M> [[gnu::always_inline]] static inline

static void release_encoder_memory() {
  free(window);
  free(links);
  free(info);
  free(item_buf);
  window = item_buf = nullptr;
  links = nullptr;
  info = nullptr;
}

template <typename T>
static bool obtain(T *&p, size_t entries) {
  p = static_cast<T *>(encoder_malloc(entries * sizeof(T)));
  return p != nullptr;
}

int encode_alloc(int method) {
  // -lh6- and -lh7- have a finder of their own; they share the block coder
  // with wider position codes and a larger item buffer.
  if (method == 6 || method == 7) {
    st1_np = method == 6 ? 16 : 17;
    st1_pbit = 5;
    st1_bufsiz = 60000;
    encode_set = encode_define[1];
    release_encoder_memory();
    if ((item_buf = alloc_buf()) == nullptr) kesto_exit(207);
    encoder_dicbit = static_cast<uint16_t>(method + 9);
    return method;
  }
  st1_np = POS_CODE_COUNT;
  st1_pbit = 4;
  st1_bufsiz = 16 * 1024;
  if (method == LZHUFF1_METHOD_NUM) {
    encode_set = encode_define[0];
    maxmatch = LH1_MAX_MATCH;
    dicbit = 12;
  } else {
    encode_set = encode_define[1];
    maxmatch = MAX_MATCH;
    dicbit = 13;
  }
  release_encoder_memory();
  for (;;) {
    dicsiz = static_cast<uint16_t>(1u << dicbit);
    max_hash_val = 2u * dicsiz + (dicsiz << BUCKET_BITS_OVER_DICBIT) - 1;
    bool ok = obtain(window, 2u * dicsiz + maxmatch);
    ok &= obtain(links, max_hash_val + 1);
    ok &= obtain(info, 2u * dicsiz);
    if (ok && method != LZHUFF1_METHOD_NUM) ok = (item_buf = alloc_buf()) != nullptr;
    if (ok) break;
    release_encoder_memory();
    if (--dicbit <= 11) kesto_exit(207);
  }
  text = window;
  encoder_dicbit = dicbit;
  encoder_maxmatch = maxmatch;
  if (method == LZHUFF5_METHOD_NUM) method = dicbit - 8;
  return method;
}

FINDER_INLINE void init_slide(Finder<B, M> &f) {
  constexpr unsigned dicsiz = Finder<B, M>::dicsiz;
  f = Finder<B, M>{window, links, info, 0, 0, 0, 1, 0, 0};
  for (unsigned i = dicsiz; i < dicsiz + 256u; i++) {
    f.level(i) = 1;
    f.position(i) = NIL;
  }
  for (unsigned i = dicsiz; i < 2u * dicsiz; i++) f.parent(i) = NIL;
  for (unsigned i = 1; i < dicsiz - 1u; i++) f.next(i) = static_cast<uint16_t>(i + 1);
  f.next(dicsiz - 1) = NIL;
  for (unsigned i = 2u * dicsiz; i <= max_hash_val; i++) f.next(i) = NIL;
}

FINDER_INLINE unsigned bucket(Finder<B, M> &, unsigned q, unsigned c) {
  // Odd multipliers spread the children of neighbouring nodes and of one
  // node over the whole table.
  constexpr unsigned mask = (1u << Finder<B, M>::hash_bits) - 1;
  return ((q * 5 + c * 0x2F1) & mask) + Finder<B, M>::hash2;
}

// The child of q whose edge starts with c, or NIL.
FINDER_INLINE unsigned child(Finder<B, M> &f, unsigned q, unsigned c) {
  unsigned r = f.next(bucket(f, q, c));
  f.parent(NIL) = static_cast<uint16_t>(q);  // sentinel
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
  f.parent(r) = static_cast<uint16_t>(q);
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
  f.parent(nw) = f.parent(old);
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
      q = f.parent(q);
    }
    unsigned t = q;
    while (f.position(t) & STALE) {
      f.position(t) = static_cast<uint16_t>(pos);
      t = f.parent(t);
    }
    if (t < dicsiz) f.position(t) = static_cast<uint16_t>(pos | STALE);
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
  f.parent(pos) = static_cast<uint16_t>(q);
  f.parent(r) = NIL;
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
  f.parent(pos) = NIL;
  if (r >= dicsiz) return;
  if (--f.childcount(r) > 1) return;
  unsigned t = f.position(r) & ~STALE;
  if (t >= pos) t -= dicsiz;
  s = t;
  unsigned q = f.parent(r);
  unsigned u;
  while ((u = f.position(q)) & STALE) {
    u &= ~STALE;
    if (u >= pos) u -= dicsiz;
    if (u > s) s = u;
    f.position(q) = static_cast<uint16_t>(s | dicsiz);
    q = f.parent(q);
  }
  if (q < dicsiz) {
    if (u >= pos) u -= dicsiz;
    if (u > s) s = u;
    f.position(q) = static_cast<uint16_t>(s | dicsiz | STALE);
  }
  s = child(f, r, f.text[t + f.level(r)]);
  t = f.prev(s);
  u = f.next(s);
  f.next(t) = static_cast<uint16_t>(u);
  f.prev(u) = static_cast<uint16_t>(t);
  take_place(f, s, r);
  f.parent(s) = f.parent(r);
  f.parent(r) = NIL;
  f.next(r) = static_cast<uint16_t>(f.avail);
  f.avail = r;
}

// Reads the next block of data behind the look-ahead.
static unsigned read_block(uint8_t *p, unsigned size) {
  int n = fread_crc(p, static_cast<int>(size), infile);
  if (ferror(infile)) fatal_error("file read error\n");
  return static_cast<unsigned>(n);
}

// When the window is full, moves its upper dicsiz + maxmatch bytes down by
// dicsiz and reads the next block behind them; returns the bytes read. It
// does not see the finder, so that the finder's address never leaves encode
// and its fields can stay in registers across stores to the node arrays.
template <unsigned DICSIZ, unsigned M>
[[gnu::noinline]] static unsigned slide_window(uint8_t *text) {
  memmove(&text[0], &text[DICSIZ], DICSIZ + M);
  return read_block(&text[DICSIZ + M], DICSIZ);
}

FINDER_INLINE void get_next_match(Finder<B, M> &f) {
  f.remainder--;
  if (++f.pos == 2u * Finder<B, M>::dicsiz) {
    unsigned n = slide_window<Finder<B, M>::dicsiz, M>(f.text);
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

// The coding loop of encode: items go to the coder one position late, so
// that a longer match at the next position wins over the current one.
template <unsigned B, unsigned M>
static uint32_t encode_items() {
  using F = Finder<B, M>;
  F f;
  init_slide(f);
  encode_set.encode_start();
  f.pos = F::dicsiz + M;
  memset(&f.text[f.pos], ' ', F::dicsiz);
  f.remainder = f.encoded_origsize = read_block(&f.text[f.pos], F::dicsiz);

  f.matchlen = 0;
  insert_node(f);
  void (*const output)(uint16_t, uint16_t) = encode_set.output;
  while (f.remainder > 0 && !unpackable) {
    unsigned lastmatchlen = f.matchlen;
    unsigned lastmatchpos = f.matchpos;
    get_next_match(f);
    if (f.matchlen > f.remainder) f.matchlen = f.remainder;
    if (f.matchlen > lastmatchlen || lastmatchlen < MIN_MATCH) {
      output(f.text[f.pos - 1], 0);
    } else {
      // The previous position starts a match; step over its rest.
      output(static_cast<uint16_t>(lastmatchlen + 253),
             static_cast<uint16_t>((f.pos - lastmatchpos - 2) & (F::dicsiz - 1)));
      while (--lastmatchlen > 0) get_next_match(f);
      if (f.matchlen > f.remainder) f.matchlen = f.remainder;
    }
  }
  encode_set.encode_end();
  return f.encoded_origsize;
}

void encode(interfacing *interface) {
  infile = interface->infile;
  outfile = interface->outfile;
  origsize = interface->original;
  compsize = 0;
  unpackable = 0;
  crc = 0;
  text = window;
  dicbit = encoder_dicbit;
  maxmatch = encoder_maxmatch;
  dicsiz = static_cast<uint16_t>(1u << dicbit);

  uint32_t encoded_origsize;
  if (dicbit >= 15) {
    encoded_origsize = encode_lh67(dicbit);
  } else if (dicbit == 13)
    encoded_origsize = encode_items<13, MAX_MATCH>();
  else if (maxmatch == MAX_MATCH)
    encoded_origsize = encode_items<12, MAX_MATCH>();
  else
    encoded_origsize = encode_items<12, LH1_MAX_MATCH>();

  interface->original = encoded_origsize;
  // Coding that stopped because the packed data reached origsize is
  // incomplete. Text conversion can make the data read longer than origsize,
  // so such a member is reported as not smaller than its data: the caller
  // then stores it.
  interface->packed = unpackable && compsize < encoded_origsize ? encoded_origsize : compsize;
}

// ======================================================================
// Decoder
// ======================================================================

static decode_option decode_set;

// Frees the dictionary however decoding ends (a fatal error inside a coder
// unwinds through here when the process exit is intercepted).
namespace {
struct DictionaryGuard {
  ~DictionaryGuard() {
    free(text);
    text = nullptr;
  }
};
}  // namespace

// Writes the full dictionary out and starts over at its beginning.
static inline void flush_dictionary() {
  fwrite_crc(text, dicsiz, outfile);
  loc = 0;
}

// Copies a match of `len` bytes from dictionary position `from` to `loc`,
// byte for byte in effect: a source that overlaps the bytes being written
// repeats them. Positions wrap at the end of the dictionary.
static void copy_match(unsigned from, uint32_t len) {
  const unsigned mask = dicsiz - 1u;
  while (len > 0) {
    unsigned run = dicsiz - loc;
    if (dicsiz - from < run) run = dicsiz - from;
    if (len < run) run = static_cast<unsigned>(len);
    uint8_t *dst = text + loc;
    const uint8_t *src = text + from;
    if (from >= loc || from + run <= loc) {
      memmove(dst, src, run);  // no byte of the source is written before it is read
    } else {
      for (unsigned k = 0; k < run; k++) dst[k] = src[k];
    }
    len -= run;
    from = (from + run) & mask;
    loc = static_cast<uint16_t>(loc + run);
    if (loc == dicsiz) flush_dictionary();
  }
}

static uint16_t call_decode_c() { return decode_set.decode_c(); }
static uint16_t call_decode_p() { return decode_set.decode_p(); }

// Produces origsize bytes from the coder's items.
template <uint16_t (*decode_c)(), uint16_t (*decode_p)()>
static void decode_items(unsigned offset) {
  const unsigned dicsiz1 = dicsiz - 1u;
  while (count < origsize) {
    const unsigned c = decode_c();
    if (c <= 255) {
      text[loc++] = static_cast<uint8_t>(c);
      if (loc == dicsiz) flush_dictionary();
      count++;
    } else {
      uint32_t j = c - offset;
      const unsigned i = (loc - decode_p() - 1u) & dicsiz1;
      // A match running past the member's size is cut at it.
      if (j > origsize - count) j = origsize - count;
      count += j;
      copy_match(i, j);
    }
  }
}

void decode(interfacing *interface) {
  infile = interface->infile;
  outfile = interface->outfile;
  dicbit = static_cast<uint16_t>(interface->dicbit);
  origsize = interface->original;
  compsize = interface->packed;
  decode_set = decode_define[interface->method - 1];
  crc = 0;
  // A Shift-JIS lead byte left over from an earlier member must not pair with
  // this member's first byte, also for coders that do not start the bit reader.
  init_code_cache();

  dicsiz = static_cast<uint16_t>(1u << dicbit);
  text = static_cast<uint8_t *>(malloc(dicsiz));
  if (text == nullptr) kesto_exit(errno);
  DictionaryGuard guard;
  memset(text, ' ', dicsiz);

  decode_set.decode_start();

  const unsigned offset =
      (interface->method == LARC_METHOD_NUM || interface->method == PMARC2_METHOD_NUM) ? 254 : 253;
  count = 0;
  loc = 0;
  // The static block coder, by far the most common, is called directly so
  // that its operations can be inlined into the loop.
  if (decode_set.decode_c == decode_c_st1 && decode_set.decode_p == decode_p_st1)
    decode_items<decode_c_st1, decode_p_st1>(offset);
  else
    decode_items<call_decode_c, call_decode_p>(offset);
  if (loc != 0) fwrite_crc(text, loc, outfile);
}
