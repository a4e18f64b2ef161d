// Static Huffman block coding of -lh4- to -lh7-.
#pragma once

#include "slidehuf.h"
