// Member headers: reading all three levels, building and writing them.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "common.h"

constexpr int LZHEADER_STORAGE = 4096;  // byte buffer a header is built or parsed in
constexpr int DIRNAME_CAPACITY = 1024;  // directory part of a name, terminator included

// What get_header found at the stream position.
enum class header_read {
  member,   // a header: hdr is filled, fp stands at the member's packed data
  end,      // the end of the archive: end of file or the zero end byte
  unknown,  // not a header this reader knows (a warning was printed)
  cut,      // the archive ends inside the header
  damaged,  // a header that cannot be framed
};
// Reads one member header. For cut and damaged, *problem (when given) is the
// text to report, and hdr->name holds the member's name when it was read.
header_read get_header(FILE *fp, LzHeader *hdr, const char **problem = nullptr);
// get_header for the walks that only read an archive (list, extract): true
// for a member; at a cut or damaged header a warning names the member (or
// where it begins) and the walk ends.
boolean next_member_header(FILE *fp, LzHeader *hdr);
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
