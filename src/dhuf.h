// Adaptive Huffman coding of -lh1- and -lh2-; the tree state is dyn_state
// (slidehuf.h), held by each encoder and decoder stream.
#pragma once

#include "slidehuf.h"
