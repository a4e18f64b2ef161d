// Small helpers: case-blind comparison, self-extracting prefix, delimiters, stored copy.
#pragma once

#include <cstdio>

#include "common.h"

int my_toupper(int n);
int strucmp(const char *s, const char *t);
boolean archive_is_msdos_sfx1(const char *name);
boolean skip_msdos_sfx1_code(FILE *fp);
char *convdelim(char *path, char delim);
long copyfile(FILE *f1, FILE *f2, long size, int crc_flg, uint16_t *crc_out = nullptr);
int encode_stored_crc(FILE *ifp, FILE *ofp, long size, long *original_size_var, long *write_size_var);
