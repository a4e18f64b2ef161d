// Huffman code construction for the block encoder: code lengths from symbol
// frequencies, limited to 16 bits, and the canonical codes from the lengths.
#include "maketree.h"

#include <cstdio>

#include "common.h"

static int16_t n;         // alphabet size of the current call; nodes below it are leaves
static int16_t heapsize;  // entries in heap
static int16_t heap[CHAR_CODE_COUNT + 1];  // 1-based min-heap of node indices
static uint16_t *freq;
static uint8_t *len;
static uint16_t *sort;  // cursor into the leaf list (kept in the caller's code array)
static uint16_t len_cnt[MAX_CODE_BITS + 1];  // codes per length; read by make_code
static uint8_t depth;                        // recursion depth of count_len

// Sifts heap[i] down. Of two children with equal frequency the left one is
// taken, and the sifted node stays above a child of equal frequency.
static void downheap(int i) {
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

static void count_len(int i) {
  if (i < n) {
    len_cnt[depth < MAX_CODE_BITS ? depth : MAX_CODE_BITS]++;
  } else {
    depth++;
    count_len(left[i]);
    count_len(right[i]);
    depth--;
  }
}

// Assigns lengths to the leaves in the order they left the heap (least
// frequent first, so they get the longest codes), limiting them to 16 bits.
static void make_len(int root) {
  for (uint16_t &c : len_cnt) c = 0;
  count_len(root);
  uint16_t cum = 0;
  for (int i = MAX_CODE_BITS; i > 0; i--) cum = static_cast<uint16_t>(cum + (len_cnt[i] << (MAX_CODE_BITS - i)));
  if (cum != 0) {
    fputs("17", stderr);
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
    for (unsigned k = len_cnt[i]; k > 0; k--) len[*sort++] = static_cast<uint8_t>(i);
  }
}

// Canonical codes, left-aligned in 16 bits: codes of one length are
// consecutive in symbol order, shorter codes precede longer ones.
static void make_code(int nchar, const uint8_t *bitlen, uint16_t *code) {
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

int16_t make_tree(int nparm, uint16_t *freqparm, uint8_t *lenparm, uint16_t *codeparm) {
  n = static_cast<int16_t>(nparm);
  freq = freqparm;
  len = lenparm;
  int avail = n;
  heapsize = 0;
  heap[1] = 0;
  for (int i = 0; i < n; i++) {
    len[i] = 0;
    if (freq[i]) heap[++heapsize] = static_cast<int16_t>(i);
  }
  if (heapsize < 2) {
    codeparm[heap[1]] = 0;
    return heap[1];
  }
  for (int i = heapsize / 2; i >= 1; i--) downheap(i);

  sort = codeparm;
  int k;
  do {
    int i = heap[1];
    if (i < n) *sort++ = static_cast<uint16_t>(i);
    heap[1] = heap[heapsize--];
    downheap(1);
    int j = heap[1];
    if (j < n) *sort++ = static_cast<uint16_t>(j);
    k = avail++;
    freq[k] = static_cast<uint16_t>(freq[i] + freq[j]);
    heap[1] = static_cast<int16_t>(k);
    downheap(1);
    left[k] = static_cast<uint16_t>(i);
    right[k] = static_cast<uint16_t>(j);
  } while (heapsize > 1);

  sort = codeparm;
  make_len(k);
  make_code(nparm, lenparm, codeparm);
  return static_cast<int16_t>(k);
}
