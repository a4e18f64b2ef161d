// Huffman code construction for the block encoder: code lengths from symbol
// frequencies, limited to 16 bits, and the canonical codes from the lengths.
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "maketree.h"

#include <cstdio>

#include "common.h"

// The working state (n, heapsize, heap, freq, len, sort, len_cnt, depth) is
// the huffman_state of the caller: make_tree writes its internal nodes into
// that state's left/right.

// Sifts heap[i] down. Of two children with equal frequency the left one is
// taken, and the sifted node stays above a child of equal frequency.
static void downheap(huffman_state &h, int i) {
  int16_t *const heap = h.heap;
  const uint16_t *const freq = h.freq;
  const int heapsize = h.heapsize;
  int16_t k = heap[i];
  int j;
  while ((j = 2 * i) <= heapsize) {
    if (j < heapsize && freq[heap[j]] > freq[heap[j + 1]]) j++;
    if (freq[k] <= freq[heap[j]]) break;
    heap[i] = heap[j];
    i = j;
  }
  heap[i] = k;
}

static void count_len(huffman_state &h, int i) {
  if (i < h.n) {
    h.len_cnt[h.depth < MAX_CODE_BITS ? h.depth : MAX_CODE_BITS]++;
  } else {
    h.depth++;
    count_len(h, h.left[i]);
    count_len(h, h.right[i]);
    h.depth--;
  }
}

// Assigns lengths to the leaves in the order they left the heap (least
// frequent first, so they get the longest codes), limiting them to 16 bits.
static void make_len(huffman_state &h, int root) {
  uint16_t *const len_cnt = h.len_cnt;
  for (int i = 0; i <= MAX_CODE_BITS; i++) len_cnt[i] = 0;
  count_len(h, root);
  uint16_t cum = 0;
  for (int i = MAX_CODE_BITS; i > 0; i--) cum = static_cast<uint16_t>(cum + (len_cnt[i] << (MAX_CODE_BITS - i)));
  if (cum != 0) {
    h.length_limits++;
    if (h.report_length_limit) fputs("17", stderr);
    len_cnt[MAX_CODE_BITS] = static_cast<uint16_t>(len_cnt[MAX_CODE_BITS] - cum);
    for (; cum != 0; cum--) {
      for (int i = MAX_CODE_BITS - 1; i > 0; i--) {
        if (len_cnt[i] != 0) {
          len_cnt[i]--;
          len_cnt[i + 1] = static_cast<uint16_t>(len_cnt[i + 1] + 2);
          break;
        }
      }
    }
  }
  for (int i = MAX_CODE_BITS; i > 0; i--) {
    for (unsigned k = len_cnt[i]; k > 0; k--) h.len[*h.sort++] = static_cast<uint8_t>(i);
  }
}

// Canonical codes, left-aligned in 16 bits: codes of one length are
// consecutive in symbol order, shorter codes precede longer ones.
static void make_code(const huffman_state &h, int nchar, const uint8_t *bitlen, uint16_t *code) {
  const uint16_t *const len_cnt = h.len_cnt;
  uint16_t start[MAX_CODE_BITS + 1] = {};
  uint16_t weight[MAX_CODE_BITS + 1] = {};
  uint16_t a = 0;
  uint16_t w = 0x8000;
  for (int i = 1; i <= MAX_CODE_BITS; i++) {
    start[i] = a;
    weight[i] = w;
    a = static_cast<uint16_t>(a + w * len_cnt[i]);
    w >>= 1;
  }
  for (int i = 0; i < nchar; i++) {
    code[i] = start[bitlen[i]];
    start[bitlen[i]] = static_cast<uint16_t>(start[bitlen[i]] + weight[bitlen[i]]);
  }
}

int16_t make_tree(huffman_state &h, int nparm, uint16_t *freqparm, uint8_t *lenparm, uint16_t *codeparm) {
  h.n = static_cast<int16_t>(nparm);
  h.freq = freqparm;
  h.len = lenparm;
  const int n = nparm;
  uint16_t *const freq = freqparm;
  int16_t *const heap = h.heap;
  int avail = n;
  h.heapsize = 0;
  heap[1] = 0;
  for (int i = 0; i < n; i++) {
    lenparm[i] = 0;
    if (freq[i]) heap[++h.heapsize] = static_cast<int16_t>(i);
  }
  if (h.heapsize < 2) {
    codeparm[heap[1]] = 0;
    return heap[1];
  }
  for (int i = h.heapsize / 2; i >= 1; i--) downheap(h, i);

  uint16_t *sort = codeparm;
  int k;
  do {
    int i = heap[1];
    if (i < n) *sort++ = static_cast<uint16_t>(i);
    heap[1] = heap[h.heapsize--];
    downheap(h, 1);
    int j = heap[1];
    if (j < n) *sort++ = static_cast<uint16_t>(j);
    k = avail++;
    freq[k] = static_cast<uint16_t>(freq[i] + freq[j]);
    heap[1] = static_cast<int16_t>(k);
    downheap(h, 1);
    h.left[k] = static_cast<uint16_t>(i);
    h.right[k] = static_cast<uint16_t>(j);
  } while (h.heapsize > 1);

  h.sort = codeparm;
  make_len(h, k);
  make_code(h, nparm, lenparm, codeparm);
  return static_cast<int16_t>(k);
}
