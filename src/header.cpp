#include "header.h"

boolean get_header(FILE *, LzHeader *) { fatal_error("get_header: not built yet"); }
void init_header(const char *, struct stat *, LzHeader *) { fatal_error("init_header: not built yet"); }
void write_header(FILE *, LzHeader *) { fatal_error("write_header: not built yet"); }
int calc_sum(const char *, int) { fatal_error("calc_sum: not built yet"); }
