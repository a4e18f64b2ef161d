// Packing one member, and the progress indicator.
#pragma once

#include <cstdio>

#include "common.h"
#include "intrface.h"

extern interfacing interface;

int encode_lzhuf(FILE *infp, FILE *outfp, long size, long *original_size_var, long *packed_size_var,
                 const char *name, char *hdr_method);
// Forgets the method chosen for the run, so that a test can pick another.
void reset_encode_lzhuf();

void start_indicator(const char *name);
void finish_indicator(const char *name, const char *msg);
void finish_indicator2(const char *name, const char *msg);
