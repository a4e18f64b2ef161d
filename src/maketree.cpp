#include "maketree.h"

#include "common.h"

int16_t make_tree(int, uint16_t *, uint8_t *, uint16_t *) { fatal_error("make_tree: not built yet"); }
