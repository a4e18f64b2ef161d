#include "extract.h"

int decode_lzhuf(FILE *, FILE *, long, long, const char *, int) { fatal_error("decode_lzhuf: not built yet"); }
