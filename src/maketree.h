// Length-limited Huffman code construction (encoder side).
#pragma once

#include "slidehuf.h"
