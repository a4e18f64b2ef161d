// Packing one member, and the progress indicator.
#pragma once

#include <cstdio>

#include "common.h"
#include "intrface.h"

// Packs `size` bytes of infp into outfp with the run's method
// (compress_method) and writes the method identifier into hdr_method. The
// result holds the CRC and the sizes read and written. Each call codes with a
// stream of its own.
codec_result encode_lzhuf(FILE *infp, FILE *outfp, long size, const char *name, char *hdr_method,
                          const progress_hook &progress = {});

void start_indicator(const char *name);
void finish_indicator(const char *name, const char *msg);
void finish_indicator2(const char *name, const char *msg);
