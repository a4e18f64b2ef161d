// Command line, messages, interruption, name lists, archive names and
// opening, member selection.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <vector>

#include "common.h"

int kesto_main(int argc, char *argv[]);

// The steps of kesto_main before the command runs: reads the command word
// and its option letters, takes the archive name, gathers the names (from
// the arguments, or from standard input when the archive name stands alone
// and standard input is not a terminal) and sorts them. Returns the command
// class: 1 extract, 2 add, 3 list, 4 delete. Ends the process with status 1
// on a usage error or an unknown option.
int parse_command_line(int argc, char *argv[]);
// Reads names, one per line, from fp into xfilev and points cmd_filec and
// cmd_filev at them (the reading of names from standard input).
void read_filenames(FILE *fp);

// ---- interruption ----
void interrupt(int signo);
// Installs handler (interrupt, SIG_IGN or SIG_DFL) for every signal that the
// interrupt protocol covers: SIGINT, SIGHUP, SIGTERM and SIGQUIT.
void set_interrupt_handler(void (*handler)(int));
// Adds those signals to set (to hold them off while a step must not be cut).
void add_interrupt_signals(sigset_t *set);
// While one lives, the calling thread holds those signals off, so that a file
// and the flag that tells the interrupt handler to remove it change together;
// threads started meanwhile keep them blocked, leaving them to this thread.
struct held_interrupts {
  held_interrupts();
  ~held_interrupts();
  held_interrupts(const held_interrupts &) = delete;
  held_interrupts &operator=(const held_interrupts &) = delete;
  sigset_t saved;
};

// Files that worker threads make for an extraction, while the walk lets them.
// `stop` keeps the workers from making more, waits for those being made and
// returns how many have not taken their names yet; `remove` removes those, in
// archive order, announcing each with "Removing" when asked.
struct worker_file_set {
  size_t (*stop)();
  void (*remove)(bool announce);
};
extern const worker_file_set *worker_files;
// The file the calling worker thread is decoding into, for the message of a
// fatal error there ("partial file ... removed"); null when none.
extern thread_local const char *worker_extracting_file;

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
// The status of a listed name with symbolic links followed (ok false when
// it could not be had), as the listing found it: a walk carries it along
// instead of asking again.
struct path_status {
  bool ok;
  struct stat st;
};
// Device and inode of a file that a directory listing must leave out.
struct file_identity {
  boolean exists;
  dev_t dev;
  ino_t ino;
};
// The files a listing leaves out: the temporary file and the archive. A walk
// that lists many directories while neither changes takes them once.
struct listing_skip {
  file_identity temporary;
  file_identity archive;
};
listing_skip current_listing_skip();
// Where a listed directory is: its entry in an open directory, which a walk
// keeps open while it lists what lies below, so that the kernel need not
// walk the whole path again for each level.
struct listing_place {
  int dir_fd;
  const char *entry;
};
// Lists one directory level, sorted and cleaned. An entry whose path does not
// fit FILENAME_LENGTH bytes is left out with a warning naming it. With
// status, it gets one entry per listed name, in the list's order; with skip,
// the files to leave out are those. With place, the directory is opened
// there (else by name); with kept, it is left open and handed out, for the
// caller to close.
boolean find_files(const char *name, int *v_filec, char ***v_filev, std::vector<path_status> *status = nullptr,
                   const listing_skip *skip = nullptr, const listing_place *place = nullptr, DIR **kept = nullptr);
// Drops names as described at its definition. With status: when it has one
// entry per name it is used instead of asking again, else it is filled; it is
// kept in step with the names that stay.
void cleaning_files(int *v_filec, char ***v_filev, std::vector<path_status> *status = nullptr);
int sort_by_ascii(const void *a, const void *b);

// ---- archive opening ----
// An archive name longer than FILENAME_LENGTH - 5 characters is tried only
// as it stands: no extension is added to it. Without an archive, *v_error
// (when given) is the system error of the last failed attempt, or 0.
FILE *open_old_archive(int *v_error = nullptr);
FILE *xfopen(const char *name, const char *mode);

// ---- names ----
// Fills temporary_name with a name kzXXXXXX in $TMPDIR (when it is set and
// names a directory this process may write in) or else in /tmp, and creates
// that file exclusively (it fails rather than open anything that already
// exists under the name), readable and writable by the owner only, in one
// step. Returns its descriptor, or -1 with errno set when no file could be
// made.
int make_temporary_file();
// The same in the directory dir, the name going to name (FILENAME_LENGTH
// bytes).
int make_temporary_file_in(const char *dir, char *name);
// Fills temporary_name with the name of no existing file, in the same
// directory, without leaving a file behind. Creating a file under that name
// afterwards must be exclusive; make_temporary_file does both at once.
void build_temporary_name();
// The archive name with its extension (in the last path component) replaced
// by ".bak" and ".lzh", or with that appended. A name longer than
// FILENAME_LENGTH - 5 characters does not fit: fatal error naming it, with
// the system text for a name that is too long.
void build_backup_name(char *buffer, const char *original);
void build_standard_archive_name(char *buffer, const char *orginal);

// ---- member selection and prompts ----
// Whether the names in cmd_filev (patterns) select the member; with no names
// every member is selected. Remembers which patterns selected something.
boolean need_file(const char *name);
// Warns once for each pattern that selected no member since the last report.
void report_unmatched_patterns();
// Asks "<name> <msg> " on standard error until a reply line from standard
// input begins with one of the letters of selective, and returns that
// letter's position. At end of input or on a read error it stops asking and
// returns -1.
int inquire(const char *msg, const char *name, const char *selective);

// ---- archive tail and member copy ----
struct LzHeader;
void write_archive_tail(FILE *nafp);
void copy_old_one(FILE *oafp, FILE *nafp, LzHeader *hdr);
