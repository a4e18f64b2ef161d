// Code trees of the -pm2- decoder.
#pragma once

#include <cstdint>

struct tree {
  uint8_t root;
  uint8_t *leftarr;
  uint8_t *rightarr;
};

extern tree tree1;
extern tree tree2;

void maketree1();
void maketree2(int par_b);
uint8_t tree_get(tree *t);
void tree_setsingle(tree *t, uint8_t value);
void tree_rebuild(tree *t, uint8_t bound, uint8_t mindepth, uint8_t *table);
