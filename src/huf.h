// Static Huffman block coding of -lh4- and -lh5-.
#pragma once

#include "slidehuf.h"
