// Method tables and codec-wide variables; the sliding-dictionary encoder
// (Patricia-tree match finder) and decoder.
#include "slide.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "crcio.h"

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
// byte, dicsiz..2*dicsiz-1 leaves by window position). The children of a node
// are found through one hash table of doubly linked chains in next/prev.

void *(*encoder_malloc)(size_t size) = std::malloc;

constexpr unsigned MAX_MATCH = 256;  // longest match of -lh4-/-lh5-
constexpr unsigned LH1_MAX_MATCH = 60;
constexpr unsigned MIN_MATCH = 3;
constexpr unsigned NIL = 0;
constexpr unsigned STALE = 0x8000;  // position mark: ancestors still to be told of newer positions

static encode_option encode_set;
static uint8_t *window;  // the encoder's text buffer, kept for the whole run
static unsigned char *item_buf;
static uint8_t *level;
static uint8_t *childcount;
static uint16_t *position;
static uint16_t *parent;
static uint16_t *prev;
static uint16_t *next;

static unsigned pos;
static unsigned matchpos;
static unsigned avail;
static unsigned remainder;
static unsigned matchlen;
static uint32_t encoded_origsize;
static unsigned max_hash_val;
static unsigned hash1;
static unsigned hash2;

static void release_encoder_memory() {
  free(window);
  free(level);
  free(childcount);
  free(position);
  free(parent);
  free(prev);
  free(next);
  free(item_buf);
  window = level = childcount = nullptr;
  position = parent = prev = next = nullptr;
  item_buf = nullptr;
}

template <typename T>
static bool obtain(T *&p, size_t entries) {
  p = static_cast<T *>(encoder_malloc(entries * sizeof(T)));
  return p != nullptr;
}

int encode_alloc(int method) {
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
    max_hash_val = 3u * dicsiz + (dicsiz / 512u + 1) * 255u;
    bool ok = obtain(window, 2u * dicsiz + maxmatch);
    ok &= obtain(level, dicsiz + 256u);
    ok &= obtain(childcount, dicsiz + 256u);
    ok &= obtain(position, dicsiz + 256u);
    ok &= obtain(parent, 2u * dicsiz);
    ok &= obtain(prev, 2u * dicsiz);
    ok &= obtain(next, max_hash_val + 1);
    if (ok && method != LZHUFF1_METHOD_NUM) ok = (item_buf = alloc_buf()) != nullptr;
    if (ok) break;
    release_encoder_memory();
    if (--dicbit <= 11) kesto_exit(207);
  }
  text = window;
  if (method == LZHUFF5_METHOD_NUM) method = dicbit - 8;
  return method;
}

static void init_slide() {
  for (unsigned i = dicsiz; i < dicsiz + 256u; i++) {
    level[i] = 1;
    position[i] = NIL;
  }
  for (unsigned i = dicsiz; i < 2u * dicsiz; i++) parent[i] = NIL;
  avail = 1;
  for (unsigned i = 1; i < dicsiz - 1u; i++) next[i] = static_cast<uint16_t>(i + 1);
  next[dicsiz - 1] = NIL;
  for (unsigned i = 2u * dicsiz; i <= max_hash_val; i++) next[i] = NIL;
  hash1 = dicbit - 9u;
  hash2 = 2u * dicsiz;
}

static inline unsigned bucket(unsigned q, unsigned c) { return q + (c << hash1) + hash2; }

// The child of q whose edge starts with c, or NIL.
static inline unsigned child(unsigned q, unsigned c) {
  unsigned r = next[bucket(q, c)];
  parent[NIL] = static_cast<uint16_t>(q);  // sentinel
  while (parent[r] != q) r = next[r];
  return r;
}

static void makechild(unsigned q, unsigned c, unsigned r) {
  unsigned h = bucket(q, c);
  unsigned t = next[h];
  next[h] = static_cast<uint16_t>(r);
  next[r] = static_cast<uint16_t>(t);
  prev[t] = static_cast<uint16_t>(r);
  prev[r] = static_cast<uint16_t>(h);
  parent[r] = static_cast<uint16_t>(q);
  childcount[q]++;
}

// Node nw takes old's place in old's child chain.
static inline void take_place(unsigned nw, unsigned old) {
  unsigned t = prev[old];
  prev[nw] = static_cast<uint16_t>(t);
  next[t] = static_cast<uint16_t>(nw);
  t = next[old];
  next[nw] = static_cast<uint16_t>(t);
  prev[t] = static_cast<uint16_t>(nw);
}

// Inserts a branch node at depth matchlen between old and its parent; the
// new branch gets old and the leaf pos as children.
static void split(unsigned old) {
  unsigned nw = avail;
  avail = next[nw];
  childcount[nw] = 0;
  take_place(nw, old);
  parent[nw] = parent[old];
  level[nw] = static_cast<uint8_t>(matchlen);
  position[nw] = static_cast<uint16_t>(pos);
  makechild(nw, text[matchpos + matchlen], old);
  makechild(nw, text[pos + matchlen], pos);
}

// Inserts the leaf pos; leaves in matchlen/matchpos the longest match of the
// string at pos (up to maxmatch) and its most recently recorded source. On
// entry matchlen is the match length of the previous position.
static void insert_node() {
  unsigned q, r;
  if (matchlen >= 4) {
    // The previous position matched matchlen bytes at matchpos, so this one
    // matches at least matchlen - 1 at matchpos + 1: start from there.
    matchlen--;
    r = (matchpos + 1) | dicsiz;
    while ((q = parent[r]) == NIL) r = next[r];  // follow replaced leaves
    while (level[q] >= matchlen) {
      r = q;
      q = parent[q];
    }
    unsigned t = q;
    while (position[t] & STALE) {
      position[t] = static_cast<uint16_t>(pos);
      t = parent[t];
    }
    if (t < dicsiz) position[t] = static_cast<uint16_t>(pos | STALE);
  } else {
    q = text[pos] + dicsiz;
    unsigned c = text[pos + 1];
    if ((r = child(q, c)) == NIL) {
      makechild(q, c, pos);
      matchlen = 1;
      return;
    }
    matchlen = 2;
  }
  for (;;) {
    unsigned j;
    if (r >= dicsiz) {
      j = maxmatch;
      matchpos = r;
    } else {
      j = level[r];
      matchpos = position[r] & ~STALE;
    }
    if (matchpos >= pos) matchpos -= dicsiz;
    const uint8_t *t1 = &text[pos + matchlen];
    const uint8_t *t2 = &text[matchpos + matchlen];
    while (matchlen < j) {
      if (*t1 != *t2) {
        split(r);
        return;
      }
      matchlen++;
      t1++;
      t2++;
    }
    if (matchlen == maxmatch) break;
    position[r] = static_cast<uint16_t>(pos);
    q = r;
    if ((r = child(q, *t1)) == NIL) {
      makechild(q, *t1, pos);
      return;
    }
    matchlen++;
  }
  // A match as long as allowed: the new leaf takes the old leaf's place, and
  // the old one links to it for the shortcut above.
  take_place(pos, r);
  parent[pos] = static_cast<uint16_t>(q);
  parent[r] = NIL;
  next[r] = static_cast<uint16_t>(pos);
}

// Removes the leaf pos, the position about to leave the window; a branch
// left with one child is removed too, its positions handed up.
static void delete_node() {
  if (parent[pos] == NIL) return;
  unsigned r = prev[pos];
  unsigned s = next[pos];
  next[r] = static_cast<uint16_t>(s);
  prev[s] = static_cast<uint16_t>(r);
  r = parent[pos];
  parent[pos] = NIL;
  if (r >= dicsiz) return;
  if (--childcount[r] > 1) return;
  unsigned t = position[r] & ~STALE;
  if (t >= pos) t -= dicsiz;
  s = t;
  unsigned q = parent[r];
  unsigned u;
  while ((u = position[q]) & STALE) {
    u &= ~STALE;
    if (u >= pos) u -= dicsiz;
    if (u > s) s = u;
    position[q] = static_cast<uint16_t>(s | dicsiz);
    q = parent[q];
  }
  if (q < dicsiz) {
    if (u >= pos) u -= dicsiz;
    if (u > s) s = u;
    position[q] = static_cast<uint16_t>(s | dicsiz | STALE);
  }
  s = child(r, text[t + level[r]]);
  t = prev[s];
  u = next[s];
  next[t] = static_cast<uint16_t>(u);
  prev[u] = static_cast<uint16_t>(t);
  take_place(s, r);
  parent[s] = parent[r];
  parent[r] = NIL;
  next[r] = static_cast<uint16_t>(avail);
  avail = r;
}

// Reads the next block of data behind the look-ahead.
static unsigned read_block(uint8_t *p) {
  int n = fread_crc(p, dicsiz, infile);
  if (ferror(infile)) fatal_error("file read error\n");
  return static_cast<unsigned>(n);
}

static void get_next_match() {
  remainder--;
  if (++pos == 2u * dicsiz) {
    memmove(&text[0], &text[dicsiz], dicsiz + maxmatch);
    unsigned n = read_block(&text[dicsiz + maxmatch]);
    encoded_origsize += n;
    remainder += n;
    pos = dicsiz;
  }
  delete_node();
  insert_node();
}

void encode(interfacing *interface) {
  infile = interface->infile;
  outfile = interface->outfile;
  origsize = interface->original;
  compsize = 0;
  unpackable = 0;
  crc = 0;
  text = window;

  init_slide();
  encode_set.encode_start();
  pos = dicsiz + maxmatch;
  memset(&text[pos], ' ', dicsiz);
  remainder = encoded_origsize = read_block(&text[pos]);

  matchlen = 0;
  insert_node();
  const unsigned mask = dicsiz - 1u;
  while (remainder > 0 && !unpackable) {
    unsigned lastmatchlen = matchlen;
    unsigned lastmatchpos = matchpos;
    get_next_match();
    if (matchlen > remainder) matchlen = remainder;
    if (matchlen > lastmatchlen || lastmatchlen < MIN_MATCH) {
      encode_set.output(text[pos - 1], 0);
    } else {
      // The previous position starts a match; step over its rest.
      encode_set.output(static_cast<uint16_t>(lastmatchlen + 253), static_cast<uint16_t>((pos - lastmatchpos - 2) & mask));
      while (--lastmatchlen > 0) get_next_match();
      if (matchlen > remainder) matchlen = remainder;
    }
  }
  encode_set.encode_end();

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

void decode(interfacing *interface) {
  infile = interface->infile;
  outfile = interface->outfile;
  dicbit = static_cast<uint16_t>(interface->dicbit);
  origsize = interface->original;
  compsize = interface->packed;
  decode_set = decode_define[interface->method - 1];
  crc = 0;

  dicsiz = static_cast<uint16_t>(1u << dicbit);
  text = static_cast<uint8_t *>(malloc(dicsiz));
  if (text == nullptr) kesto_exit(errno);
  DictionaryGuard guard;
  memset(text, ' ', dicsiz);

  decode_set.decode_start();

  const unsigned dicsiz1 = dicsiz - 1u;
  const unsigned offset =
      (interface->method == LARC_METHOD_NUM || interface->method == PMARC2_METHOD_NUM) ? 254 : 253;
  count = 0;
  loc = 0;
  while (count < origsize) {
    const unsigned c = decode_set.decode_c();
    if (c <= 255) {
      text[loc++] = static_cast<uint8_t>(c);
      if (loc == dicsiz) flush_dictionary();
      count++;
    } else {
      uint32_t j = c - offset;
      const unsigned i = (loc - decode_set.decode_p() - 1u) & dicsiz1;
      // A match running past the member's size is cut at it.
      if (j > origsize - count) j = origsize - count;
      count += j;
      copy_match(i, j);
    }
  }
  if (loc != 0) fwrite_crc(text, loc, outfile);
}
