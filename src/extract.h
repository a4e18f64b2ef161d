// Unpacking one member by its method number.
#pragma once

#include <cstdio>

#include "common.h"

int decode_lzhuf(FILE *infp, FILE *outfp, long original_size, long packed_size, const char *name, int method);
