// Rewriting archives and the commands a, u, m, c and d.
#pragma once

#include <cstdio>

#include "common.h"

// Steps of the rewrite shared by the add and delete commands.
FILE *build_temporary_file();
void build_backup_file();
void report_archive_name_if_different();
void temporary_to_new_archive_file(long new_archive_size);
void set_archive_file_mode();

// The member pass of the delete command: copies the members that the
// command-line patterns do not select from oafp into nafp (none under noexec).
void delete_members(FILE *oafp, FILE *nafp);
