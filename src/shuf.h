// Fixed and transmitted tables: -lh1- positions and -lh3-.
#pragma once

#include <cstdint>

#include "slidehuf.h"

// Number of position codes of the current method: 64 for -lh1-, 128 for -lh3-.
extern uint32_t np;

// Fills pt_len/pt_code entries 0..np-1 with fixed position code `method`
// (0: -lh1-, 1: -lh3- blocks without a transmitted position code).
void ready_made(int method);
