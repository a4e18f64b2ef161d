// Code trees of the -pm2- decoder. A node value below 0x80 is an internal
// node (an index into leftarr/rightarr), 0x80 and above a leaf holding the
// symbol value - 0x80.
#pragma once

#include <cstdint>

struct tree {
  uint8_t root;
  uint8_t *leftarr;   // child for a 0 bit
  uint8_t *rightarr;  // child for a 1 bit
};

extern tree tree1;  // literal classes and match lengths
extern tree tree2;  // upper bits of match positions

// Reads tree1 (its symbol count in tree1bound).
void maketree1();
// Reads par_b depths of tree2.
void maketree2(int par_b);
uint8_t tree_get(tree *t);
void tree_setsingle(tree *t, uint8_t value);
// Builds the canonical tree of the depths in table[0..bound-1].
void tree_rebuild(tree *t, uint8_t bound, uint8_t mindepth, uint8_t *table);
