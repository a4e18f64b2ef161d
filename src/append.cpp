#include "append.h"

interfacing interface;

int encode_lzhuf(FILE *, FILE *, long, long *, long *, const char *, char *) { fatal_error("encode_lzhuf: not built yet"); }
void start_indicator(const char *) { fatal_error("start_indicator: not built yet"); }
void finish_indicator(const char *, const char *) { fatal_error("finish_indicator: not built yet"); }
void finish_indicator2(const char *, const char *) { fatal_error("finish_indicator2: not built yet"); }
