#include "patmatch.h"

#include "common.h"

int patmatch(const char *, const char *, int) { fatal_error("patmatch: not built yet"); }
