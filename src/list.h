// The list commands l and v.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "common.h"

void cmd_list();
// The member walk of cmd_list on an open archive: lists the selected members,
// adds them to the totals and skips every member's packed data.
void list_members(FILE *afp);

// Pieces of the listing, each printed on standard output.
void list_header();
void list_one(const LzHeader *hdr);
void list_tailer();
void print_bar();
void print_size(int64_t packed_size, int64_t original_size);
void print_stamp(time_t t);
