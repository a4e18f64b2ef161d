// Code trees of the -pm2- decoder (the tree record is in slidehuf.h).
#pragma once

#include <cstdint>

#include "slidehuf.h"

// Reads tree1 (its symbol count in tree1bound).
void maketree1(decode_stream &s);
// Reads par_b depths of tree2.
void maketree2(decode_stream &s, int par_b);
uint8_t tree_get(decode_stream &s, tree *t);
void tree_setsingle(tree *t, uint8_t value);
// Builds the canonical tree of the depths in table[0..bound-1].
void tree_rebuild(tree *t, uint8_t bound, uint8_t mindepth, uint8_t *table);
