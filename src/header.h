// Member headers: reading all three levels, building and writing them.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "common.h"

constexpr int LZHEADER_STORAGE = 4096;  // byte buffer a header is built or parsed in
constexpr int DIRNAME_CAPACITY = 1024;  // directory part of a name, terminator included

boolean get_header(FILE *fp, LzHeader *hdr);
void init_header(const char *name, struct stat *v_stat, LzHeader *hdr);
void write_header(FILE *nafp, LzHeader *hdr);
int calc_sum(const char *p, int len);

// Tells, before anything is written for a file, whether `name` (the path as
// it will be stored, '/'-delimited, without the '/' that init_header appends
// to a directory) fits a header of the current header_level/generic_format.
// Null when it fits, else a short reason.
const char *header_name_problem(const char *name, boolean is_directory);

// The name, as get_header will give it, of the member that a header built by
// init_header from the local name `name` stores (whatever the level, with its
// directory part): what the members of an old archive are matched against.
// out holds LOCAL_NAME_CAPACITY bytes.
void read_back_name(const char *name, char *out);

// In place over the first len bytes; with sjis, Shift-JIS characters are
// walked whole (their second byte is never folded or taken for a delimiter).
void msdos_to_unix_filename(char *name, int len, bool sjis);
void generic_to_unix_filename(char *name, int len, bool sjis);
void macos_to_unix_filename(char *name, int len, bool sjis);
void unix_to_generic_filename(char *name, int len, bool sjis);
time_t generic_to_unix_stamp(int32_t t);
int32_t unix_to_generic_stamp(time_t t);
