// Adaptive Huffman coding of -lh1- and -lh2-.
#pragma once

#include <cstdint>

#include "slidehuf.h"

constexpr int DYN_NODE_COUNT = 884;         // node slots of both trees together
constexpr int DYN_POS_ROOT = 628;           // root of the position tree
constexpr int DYN_POS_SYMBOL_BASE = 314;    // symbol number of position code 0
constexpr unsigned DYN_REBUILD_LIMIT = 0x8000;  // total count at which a tree is rebuilt

// Size of the character/length alphabet, set by the method's start operation
// before start_c_dyn: 314 for -lh1-, 286 for -lh2-.
extern uint32_t n_max;

void encode_c_dyn(uint16_t c);
