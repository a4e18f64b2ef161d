// The extract, print and test commands x, e, p and t.
#pragma once

#include <cstdio>
#include <string>

#include "common.h"

// The path a member is written to: the member name after the leading-'/'
// rules and option i, behind the option-w directory when there is one.
std::string output_name_for(const LzHeader *hdr);
// True when a (relative) output name could leave the directory it is
// extracted into: an absolute name or one with a ".." component.
boolean unsafe_path(const char *name);

// The member walk of cmd_extract over an open archive stream.
void extract_members(FILE *afp);
void extract_one(FILE *afp, LzHeader *hdr);
// Whether to go on with the output name (asking when a file has it); *existed
// (when given) tells whether anything had the name.
boolean inquire_extract(const char *name, boolean *existed = nullptr);
boolean make_parent_path(const char *name);
void adjust_info(const char *name, const LzHeader *hdr);
