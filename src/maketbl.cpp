#include "maketbl.h"

#include "common.h"

void make_table(int16_t, uint8_t *, int16_t, uint16_t *) { fatal_error("make_table: not built yet"); }
