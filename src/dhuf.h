// Adaptive Huffman coding of -lh1- and -lh2-.
#pragma once

#include "slidehuf.h"
