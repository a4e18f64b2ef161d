// Member headers: reading all three levels, building and writing them.
#pragma once

#include <sys/stat.h>

#include <cstdio>

#include "common.h"

boolean get_header(FILE *fp, LzHeader *hdr);
void init_header(const char *name, struct stat *v_stat, LzHeader *hdr);
void write_header(FILE *nafp, LzHeader *hdr);
int calc_sum(const char *p, int len);
