// Decoding lookup tables from code lengths: a direct table indexed by the next
// `tablebits` input bits, plus overflow trees in left/right for longer codes.
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "maketbl.h"

#include <cerrno>
#include <cstring>

#include "common.h"

// Builds `table` (2^tablebits entries) and the overflow nodes numbered from
// `nchar` upward (in h.left/h.right) for the canonical code given by `bitlen`.
//
// Corrupt length lists (lengths above 16, code spaces that are over- or
// under-filled) still give a table that is safe to walk: every entry and every
// node link is then either a symbol below `nchar` or a node built by this call,
// unclaimed entries decode as symbol 0, and colliding codes are dropped.
//
// Aligned so that where the linker happens to put it does not change the speed
// of its fill loop (it runs for every block header; a shift of 16 bytes cost
// testing many small members a tenth of their time).
[[gnu::aligned(64)]] void make_table(huffman_state &h, int16_t nchar, uint8_t *bitlen, int16_t tablebits, uint16_t *table) {
  uint16_t *const left = h.left;
  uint16_t *const right = h.right;
  uint16_t count[MAX_CODE_BITS + 1] = {};
  uint16_t weight[MAX_CODE_BITS + 1];
  uint16_t start[MAX_CODE_BITS + 2];
  const unsigned table_size = 1u << tablebits;
  const int m = MAX_CODE_BITS - tablebits;

  bool too_long = false;
  for (int i = 0; i < nchar; i++) {
    if (bitlen[i] > MAX_CODE_BITS)
      too_long = true;
    else
      count[bitlen[i]]++;
  }

  uint32_t total = 0;  // exact sum of the weights, not taken modulo 65536
  for (int len = 1; len <= MAX_CODE_BITS; len++) {
    weight[len] = static_cast<uint16_t>(1u << (MAX_CODE_BITS - len));
    start[len] = static_cast<uint16_t>(total);
    total += static_cast<uint32_t>(weight[len]) * count[len];
  }
  start[MAX_CODE_BITS + 1] = static_cast<uint16_t>(total);

  if ((total & 0xFFFF) != 0 || too_long) {
    errno = 0;
    error("Bad table (5)\n", "");
  }
  // Only a code that fills the code space exactly covers every entry; any
  // other table is cleared first so that no entry of an earlier table survives.
  const bool complete = total == 0x10000 && !too_long;
  if (!complete) std::memset(table, 0, table_size * sizeof table[0]);

  for (int len = 1; len <= tablebits; len++) {
    start[len] = static_cast<uint16_t>(start[len] >> m);
    weight[len] = static_cast<uint16_t>(weight[len] >> m);
  }

  unsigned j = static_cast<uint16_t>(start[tablebits + 1] >> m);
  if (complete && j != 0) std::memset(table + j, 0, (table_size - j) * sizeof table[0]);

  // A complete code needs at most nchar - 1 overflow nodes; keeping to that
  // bound keeps the nodes of the small alphabets clear of the large ones.
  const unsigned node_limit = 2u * static_cast<unsigned>(nchar) - 1 < TREE_NODE_COUNT
                                  ? 2u * static_cast<unsigned>(nchar) - 1
                                  : static_cast<unsigned>(TREE_NODE_COUNT);
  unsigned avail = static_cast<unsigned>(nchar);
  for (int s = 0; s < nchar; s++) {
    const int len = bitlen[s];
    if (len == 0 || len > MAX_CODE_BITS) continue;
    const uint32_t next = static_cast<uint32_t>(start[len]) + weight[len];
    if (len <= tablebits) {
      const uint32_t end = next < table_size ? next : table_size;
      for (uint32_t k = start[len]; k < end; k++) table[k] = static_cast<uint16_t>(s);
    } else {
      uint16_t *slot = &table[start[len] >> m];
      unsigned bits = static_cast<uint16_t>(start[len] << tablebits);
      bool placed = true;
      for (int k = len - tablebits; k > 0; k--) {
        if (*slot == 0) {
          if (avail >= node_limit) {
            placed = false;
            break;
          }
          left[avail] = right[avail] = 0;
          *slot = static_cast<uint16_t>(avail++);
        } else if (*slot < nchar) {
          placed = false;  // a shorter code already owns this prefix
          break;
        }
        slot = (bits & 0x8000) ? &right[*slot] : &left[*slot];
        bits = static_cast<uint16_t>(bits << 1);
      }
      if (placed) *slot = static_cast<uint16_t>(s);
    }
    start[len] = static_cast<uint16_t>(next);
  }
}
