// Process-wide declarations shared by every module: option flags, command
// globals, the member header record, message and allocation services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

typedef int boolean;

constexpr boolean FALSE = 0;
constexpr boolean TRUE = 1;

constexpr int FILENAME_LENGTH = 1024;  // name buffers (temporary, backup, expanded)
constexpr int NAME_CAPACITY = 256;     // a name as a header stores it, terminator included
// LzHeader::name, terminator included: a stored name in the user's encoding
// (up to three bytes for each byte stored), or a file's path being added.
constexpr int LOCAL_NAME_CAPACITY = 1024;

// ---- option flags (set by main before any command runs) ----
extern boolean quiet;
extern boolean text_mode;
extern boolean verbose;
extern boolean noexec;
extern boolean force;
extern int compress_method;  // method number: 5 -lh5- (default), 11 -lh6-, 12 -lh7-, 1 -lh1-, 0 stored
extern int header_level;
extern boolean euc_mode;
extern boolean verbose_listing;
extern boolean output_to_stdout;
extern boolean new_archive;
extern boolean update_if_newer;
extern boolean delete_after_append;
extern boolean generic_format;
extern boolean ignore_directory;
extern boolean verify_mode;
extern char *extract_directory;
extern boolean get_filename_from_stdin;

// ---- clean-up flags read by the interrupt handler ----
extern volatile boolean remove_temporary_at_error;
extern volatile boolean recover_archive_when_interrupt;
extern volatile boolean remove_extracting_file_when_interrupt;

// ---- command globals ----
extern char *archive_name;
extern int cmd_filec;
extern char **cmd_filev;
extern int xfilec;
extern char **xfilev;
extern char *writting_filename;
extern char temporary_name[FILENAME_LENGTH];
// The new archive staged in the archive's own directory, under a temporary
// name, until one rename gives it the archive's name ("" when there is none).
extern char staging_name[FILENAME_LENGTH];
extern char backup_archive_name[FILENAME_LENGTH];
extern char expanded_archive_name[FILENAME_LENGTH];
extern int archive_file_mode;
extern int archive_file_gid;
extern FILE *temporary_fp;  // open temporary archive while it is written (add module)

// ---- the in-memory member header ----
struct LzHeader {
  int header_size;  // whole header length less 2 (wider than the 8-bit field so long headers copy whole)
  char method[5];   // not NUL-terminated
  uint32_t packed_size;
  uint32_t original_size;
  int32_t last_modified_stamp;
  uint8_t attribute;
  uint8_t header_level;
  char name[LOCAL_NAME_CAPACITY];  // in the user's encoding, '/'-delimited
  uint16_t crc;
  boolean has_crc;
  uint8_t extend_type;
  uint8_t minor_version;
  time_t unix_last_modified_stamp;
  uint16_t unix_mode;
  uint16_t unix_uid;
  uint16_t unix_gid;
  boolean name_cut;  // the stored name did not fit `name` and was cut short
};

// OS identifiers
constexpr uint8_t EXTEND_GENERIC = 0;
constexpr uint8_t EXTEND_UNIX = 'U';
constexpr uint8_t EXTEND_MSDOS = 'M';
constexpr uint8_t EXTEND_MACOS = 'm';
constexpr uint8_t EXTEND_OS9 = '9';
constexpr uint8_t EXTEND_OS2 = '2';
constexpr uint8_t EXTEND_OS68K = 'K';
constexpr uint8_t EXTEND_OS386 = '3';
constexpr uint8_t EXTEND_HUMAN = 'H';
constexpr uint8_t EXTEND_CPM = 'C';
constexpr uint8_t EXTEND_FLEX = 'F';
constexpr uint8_t EXTEND_RUNSER = 'R';
constexpr uint8_t EXTEND_TOWNSOS = 'T';
constexpr uint8_t EXTEND_XOSK = 'X';

// ---- messages and allocation (driver) ----
// sys_error is the system error number of the failure being reported, taken
// right where it happened, or 0 when the failure is not a system error; the
// system's text is appended exactly when it is not 0. Every warning and error
// makes the run end with status 2 (see run_status).
void message(const char *subject, const char *name, int sys_error = 0);
void warning(const char *subject, const char *name, int sys_error = 0);
void error(const char *subject, const char *msg, int sys_error = 0);
[[noreturn]] void fatal_error(const char *msg, int sys_error = 0);
// Exit status of a command that ran to its end: 0 when everything asked for
// was done, 2 once anything was reported as not done or damaged.
int run_status();
// Number of warnings and errors printed so far in the run.
unsigned long report_count();
// Records that something asked for was not done, for reports printed
// without the message functions.
void note_not_done();
void *xmalloc(int size);
void *xrealloc(void *old, int size);

// Every way the process ends on its own (fatal errors, codec failures) goes
// through kesto_exit. Tests and fuzz targets set kesto_exit_hook to a
// function that throws, so that a fatal error does not end the test process.
[[noreturn]] void kesto_exit(int status);
extern void (*kesto_exit_hook)(int status);

// ---- command walks ----
void cmd_extract();  // ext
void cmd_add();      // add
void cmd_delete();   // add
void cmd_list();     // list
