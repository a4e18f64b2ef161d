// Small helpers: case-blind comparison, self-extracting prefix, delimiters, stored copy.
#pragma once

#include <cstdio>
#include <string>

#include "common.h"

int my_toupper(int n);
int strucmp(const char *s, const char *t);
boolean archive_is_msdos_sfx1(const char *name);
boolean skip_msdos_sfx1_code(FILE *fp);
// Replaces every delimiter ('\\', '/', 0xFF) of the NUL-terminated path by
// delim; with sjis, bytes inside a Shift-JIS character are left alone.
// Returns the position after the last one replaced (path when none was).
char *convdelim(char *path, char delim, bool sjis);
// The name as it is shown on a terminal: every control byte (0x00-0x1F and
// 0x7F) as a backslash and three octal digits, so that a name cannot move
// the cursor, retitle or clear the screen. Every other byte, UTF-8 and
// Shift-JIS included, is kept.
std::string printable_name(const char *name);
// Moves the archive stream n bytes on past the packed data of hdr (back when
// n is negative, on a seekable stream only; a stream that cannot seek is read
// through) and warns, naming the member, when the archive ended before the
// end of that data. A walk over one archive may keep its size in `size`, so
// that it is not looked up for every member.
struct archive_size {
  long bytes = -1;  // -1: not known
};
void pass_member_data(FILE *fp, const LzHeader *hdr, long n, boolean seekable, archive_size *size = nullptr);
long copyfile(FILE *f1, FILE *f2, long size, int crc_flg, uint16_t *crc_out = nullptr);
int encode_stored_crc(FILE *ifp, FILE *ofp, long size, long *original_size_var, long *write_size_var);
