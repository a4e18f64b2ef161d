// Command line, messages, interruption, name lists, archive names and
// opening, member selection.
#pragma once

#include <cstdio>

#include "common.h"

int kesto_main(int argc, char *argv[]);

// ---- interruption ----
void interrupt(int signo);

// ---- name lists ----
struct string_pool {
  int used;
  int size;
  int n;
  char *buffer;
};
void init_sp(string_pool *sp);
void add_sp(string_pool *sp, const char *name, int len);
void finish_sp(string_pool *sp, int *v_count, char ***v_vector);
void free_sp(char **vector);
void free_files(int filec, char **filev);
boolean find_files(const char *name, int *v_filec, char ***v_filev);
void cleaning_files(int *v_filec, char ***v_filev);
int sort_by_ascii(const void *a, const void *b);

// ---- archive opening ----
FILE *open_old_archive();
FILE *xfopen(const char *name, const char *mode);

// ---- names ----
void build_temporary_name();
void build_backup_name(char *buffer, const char *original);
void build_standard_archive_name(char *buffer, const char *orginal);

// ---- member selection and prompts ----
boolean need_file(const char *name);
int inquire(const char *msg, const char *name, const char *selective);

// ---- archive tail and member copy ----
struct LzHeader;
void write_archive_tail(FILE *nafp);
void copy_old_one(FILE *oafp, FILE *nafp, LzHeader *hdr);
