// Command-line driver: option flags, messages, allocation and dispatch.
#include "driver.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

boolean quiet;
boolean text_mode;
boolean verbose;
boolean noexec;
boolean force;
int compress_method = 5;
int header_level = 1;
boolean euc_mode;
boolean verbose_listing;
boolean output_to_stdout;
boolean new_archive;
boolean update_if_newer;
boolean delete_after_append;
boolean generic_format;
boolean ignore_directory;
boolean verify_mode;
char *extract_directory;
boolean get_filename_from_stdin;

volatile boolean remove_temporary_at_error;
volatile boolean recover_archive_when_interrupt;
volatile boolean remove_extracting_file_when_interrupt;

char *archive_name;
int cmd_filec;
char **cmd_filev;
int xfilec = 257;
char **xfilev;
char *writting_filename;
char temporary_name[FILENAME_LENGTH];
char backup_archive_name[FILENAME_LENGTH];
char expanded_archive_name[FILENAME_LENGTH];
int archive_file_mode;
int archive_file_gid;

void (*kesto_exit_hook)(int status);

void kesto_exit(int status) {
  if (kesto_exit_hook) kesto_exit_hook(status);
  std::exit(status);
}

static void message_1(const char *title, const char *subject, const char *name) {
  int saved = errno;
  fprintf(stderr, "Kesto: %s%s ", title, subject);
  fflush(stderr);
  if (saved == 0) {
    fprintf(stderr, "%s\n", name);
  } else {
    errno = saved;
    perror(name);
  }
}

void message(const char *subject, const char *name) { message_1("", subject, name); }
void warning(const char *subject, const char *name) { message_1("Warning: ", subject, name); }
void error(const char *subject, const char *msg) { message_1("Error: ", subject, msg); }

void fatal_error(const char *msg) {
  message_1("Fatal error:", "", msg);
  if (remove_temporary_at_error) unlink(temporary_name);
  kesto_exit(1);
}

void *xmalloc(int size) {
  void *p = malloc(static_cast<size_t>(size));
  if (!p) fatal_error("Not enough memory");
  return p;
}

void *xrealloc(void *old, int size) {
  void *p = realloc(old, static_cast<size_t>(size));
  if (!p) fatal_error("Not enough memory");
  return p;
}

int kesto_main(int argc, char *argv[]) {
  (void)argc;
  (void)argv;
  fatal_error("command line not built yet");
}

// ---- not built yet ----
void interrupt(int) { fatal_error("interrupt: not built yet"); }
void init_sp(string_pool *) { fatal_error("init_sp: not built yet"); }
void add_sp(string_pool *, const char *, int) { fatal_error("add_sp: not built yet"); }
void finish_sp(string_pool *, int *, char ***) { fatal_error("finish_sp: not built yet"); }
void free_sp(char **) { fatal_error("free_sp: not built yet"); }
void free_files(int, char **) { fatal_error("free_files: not built yet"); }
boolean find_files(const char *, int *, char ***) { fatal_error("find_files: not built yet"); }
void cleaning_files(int *, char ***) { fatal_error("cleaning_files: not built yet"); }
int sort_by_ascii(const void *, const void *) { fatal_error("sort_by_ascii: not built yet"); }
FILE *open_old_archive() { fatal_error("open_old_archive: not built yet"); }
FILE *xfopen(const char *, const char *) { fatal_error("xfopen: not built yet"); }
void build_temporary_name() { fatal_error("build_temporary_name: not built yet"); }
void build_backup_name(char *, const char *) { fatal_error("build_backup_name: not built yet"); }
void build_standard_archive_name(char *, const char *) { fatal_error("build_standard_archive_name: not built yet"); }
boolean need_file(const char *) { fatal_error("need_file: not built yet"); }
int inquire(const char *, const char *, const char *) { fatal_error("inquire: not built yet"); }
void write_archive_tail(FILE *) { fatal_error("write_archive_tail: not built yet"); }
void copy_old_one(FILE *, FILE *, LzHeader *) { fatal_error("copy_old_one: not built yet"); }
