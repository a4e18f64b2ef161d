// Unpacking one member by its method number.
#pragma once

#include <cstdio>

#include "common.h"
#include "intrface.h"

// Unpacks a member of the given method number from infp (at its packed data)
// into outfp (nothing is written in verify_mode). The result holds the CRC of
// the data produced and the packed bytes taken from infp. Each call decodes
// with a stream of its own.
codec_result decode_lzhuf(FILE *infp, FILE *outfp, long original_size, long packed_size, const char *name,
                          int method, const progress_hook &progress = {});
