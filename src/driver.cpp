// Command-line driver: option flags, messages, allocation, dispatch,
// interruption, name lists, archive names and opening, member selection.
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "driver.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "crcio.h"
#include "names.h"
#include "patmatch.h"
#include "progress.h"
#include "slidehuf.h"
#include "util.h"
#include "version.h"
#include "workers.h"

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
volatile boolean interrupt_handler_idle;

char *archive_name;
int cmd_filec;
char **cmd_filev;
int xfilec = 257;
char **xfilev;
char *writting_filename;
char temporary_name[FILENAME_LENGTH];
char staging_name[FILENAME_LENGTH];
char backup_archive_name[FILENAME_LENGTH];
char expanded_archive_name[FILENAME_LENGTH];
int archive_file_mode;
int archive_file_gid;

static int cmd;  // 1 extract, 2 add, 3 list, 4 delete

void (*kesto_exit_hook)(int status);
const worker_file_set *worker_files;
thread_local const char *worker_extracting_file;

// Removes the new archive's files that are not in place yet: the temporary
// file and the copy staged beside the archive.
static void remove_temporary_files() {
  unlink(temporary_name);
  if (staging_name[0]) unlink(staging_name);
}

// Whether the temporary archive is open and a write to it has failed.
static boolean temporary_write_failed() { return temporary_fp != nullptr && ferror(temporary_fp); }

// Prints one message; where the calling thread's output is captured, the
// message is kept for later (`report`: it counts as a warning or error then).
static void message_1(const char *title, const char *subject, const char *name, int sys_error,
                      bool report = false);

// Reports a failed write of the temporary archive (a full disk, say) with
// the system's text; the old archive is still untouched at this point.
static void report_temporary_write_failure(int err) {
  message_1("Fatal error:", "", "Cannot write to temporary file", err);
}

void kesto_exit(int status) {
  if (on_worker_thread()) {
    // The main thread ends the run when it reaches this member.
    captured *c = current_capture();
    if (!c->exited) c->status = status;
    c->exited = true;
    throw worker_exit{};
  }
  // Workers make no more files; those they made are removed below.
  if (worker_files) worker_files->stop();
  pipeline_before_exit();
  // The codecs end the run with the error number when a write of packed data
  // fails; that data goes to the temporary archive. No other failure of the
  // codecs leaves the temporary file behind either.
  if (status > 1 && remove_temporary_at_error) {
    if (temporary_write_failed()) report_temporary_write_failure(status);
    remove_temporary_files();
    remove_temporary_at_error = FALSE;
  }
  // A member decoded only in part never takes its name; its file goes too,
  // and so do the files that workers made for members not reached.
  if (remove_extracting_file_when_interrupt && writting_filename) {
    unlink(writting_filename);
    remove_extracting_file_when_interrupt = FALSE;
  }
  if (worker_files) worker_files->remove(false);
  if (kesto_exit_hook) kesto_exit_hook(status);
  std::exit(status);
}

static int exit_status;
static unsigned long reports;

int run_status() { return exit_status; }
unsigned long report_count() { return reports; }
void note_not_done() { exit_status = 2; }
void count_report() {
  note_not_done();
  reports++;
}

static void message_1(const char *title, const char *subject, const char *name, int sys_error, bool report) {
  if (captured *c = current_capture()) {
    std::string text = std::string("Kesto: ") + title + subject + " ";
    if (sys_error != 0) {
      char buffer[256];
      if (name[0] != '\0') text += std::string(name) + ": ";
      text += strerror_r(sys_error, buffer, sizeof buffer);
    } else {
      text += name;
    }
    text += "\n";
    c->add(report ? captured::report : captured::err, text.data(), text.size());
    return;
  }
  if (report) count_report();
  progress_end();
  fprintf(stderr, "Kesto: %s%s ", title, subject);
  fflush(stderr);
  if (sys_error == 0) {
    fprintf(stderr, "%s\n", name);
  } else if (name[0] == '\0') {  // the form of perror
    fprintf(stderr, "%s\n", strerror(sys_error));
  } else {
    fprintf(stderr, "%s: %s\n", name, strerror(sys_error));
  }
}

void message(const char *subject, const char *name, int sys_error) { message_1("", subject, name, sys_error); }

void warning(const char *subject, const char *name, int sys_error) {
  message_1("Warning: ", subject, name, sys_error, true);
}

void error(const char *subject, const char *msg, int sys_error) { message_1("Error: ", subject, msg, sys_error, true); }

void fatal_error(const char *msg, int sys_error) {
  if (on_worker_thread()) {
    std::string text(msg);
    if (sys_error != 0 || worker_extracting_file) {
      // The system's text follows on the same line.
      while (!text.empty() && text.back() == '\n') text.pop_back();
    }
    // As on the main thread: the file being extracted is incomplete, and the
    // end of the run removes it.
    if (worker_extracting_file) text += ", partial file " + printable_name(worker_extracting_file) + " removed";
    message_1("Fatal error:", "", text.c_str(), sys_error);
    captured *c = current_capture();
    c->exited = c->fatal = true;
    c->status = 1;
    throw worker_exit{};
  }
  // Members queued before this moment are written and reported first.
  pipeline_before_fatal();
  if (remove_temporary_at_error && temporary_write_failed()) {
    report_temporary_write_failure(sys_error);
  } else if (remove_extracting_file_when_interrupt && writting_filename) {
    // A file being extracted is incomplete: say so on one line; kesto_exit
    // removes it.
    std::string text(msg);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    text += ", partial file " + printable_name(writting_filename) + " removed";
    message_1("Fatal error:", "", text.c_str(), sys_error);
  } else if (sys_error != 0) {
    // The system's text follows on the same line.
    std::string text(msg);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    message_1("Fatal error:", "", text.c_str(), sys_error);
  } else {
    message_1("Fatal error:", "", msg, sys_error);
  }
  end_after_fatal_message(1);
}

void end_after_fatal_message(int status) {
  if (remove_temporary_at_error) remove_temporary_files();
  kesto_exit(status);
}

void *xmalloc(int size) {
  void *p = malloc(static_cast<size_t>(size));
  if (!p) fatal_error("Not enough memory", errno);
  return p;
}

void *xrealloc(void *old, int size) {
  void *p = realloc(old, static_cast<size_t>(size));
  if (!p) fatal_error("Not enough memory", errno);
  return p;
}

// ---- command line ----

static constexpr const char *usage_text =
    "kesto " KESTO_VERSION ": an archiver for the LZH archive format\n"
    "  makes, updates, lists, tests and unpacks LZH archives\n"
    "  packs with -lh5- (default), -lh6- or -lh7- (options o6, o7), -lh1- (option o),\n"
    "  or stores (option z)\n"
    "  unpacks -lh0- to -lh7-, -lzs-, -lz5-, -lz4-, -pm0- and -pm2-\n"
    "  writes headers of level 0, 1 or 2\n"
    "usage: kesto [-]{axelvudmcp}[qvnfodizg012][w=<dir>] archive_file [file...]\n"
    "commands:                           options:\n"
    " a   Add(or replace) to archive      q  quiet\n"
    " x,e EXtract from archive            v  verbose\n"
    " l,v List / Verbose List             n  not execute\n"
    " u   Update newer files to archive   f  force (over write at extract)\n"
    " d   Delete from archive             t  FILES are TEXT file\n"
    " m   Move to archive (means 'ad')    o  use Obrik compatible method (a/u)\n"
    " c   re-Construct new archive        w=<dir> specify extract directory (x/e)\n"
    " p   Print to STDOUT from archive    d  delete FILES after (a/u/c)\n"
    " t   Test file CRC in archive        i  ignore directory path (x/e)\n"
    "                                     z  files not compress (a/u)\n"
    "                                     g  [Generic] format (for compatibility)\n"
    "                                     0/1/2 header level (a/u)\n"
    "                                     o5/o6/o7 pack with -lh5-/-lh6-/-lh7- (a/u)\n"
    "                                     e  TEXT code convert from/to EUC\n"
    "environment: KESTO_THREADS=<n> threads to use (default: all processors)\n";

[[noreturn]] static void print_tiny_usage_and_exit() {
  fputs(usage_text, stderr);
  kesto_exit(1);
}

// --help, -h and --version, each only as the whole command line: an answer on
// standard output and status 0. With other arguments around them they stay
// what they were (a bad command word), and `kesto l -h` still lists "-h".
static void answer_information_request(const char *arg) {
  const char *text = nullptr;
  if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) text = usage_text;
  else if (strcmp(arg, "--version") == 0) text = "kesto " KESTO_VERSION "\n";
  if (text == nullptr) return;
  errno = 0;
  fputs(text, stdout);
  if (fflush(stdout) != 0 || ferror(stdout)) fatal_error("standard output", errno);
  kesto_exit(0);
}

// Sets the command class and the flags of the command letter; false for an
// unknown letter.
static boolean set_command(char letter) {
  switch (letter) {
    case 'a': cmd = 2; break;
    case 'c': cmd = 2; new_archive = TRUE; break;
    case 'm': cmd = 2; delete_after_append = TRUE; break;
    case 'u': cmd = 2; update_if_newer = TRUE; break;
    case 'd': cmd = 4; break;
    case 'x':
    case 'e': cmd = 1; break;
    case 'p': cmd = 1; output_to_stdout = TRUE; break;
    case 't': cmd = 1; verify_mode = TRUE; break;
    case 'l': cmd = 3; break;
    case 'v': cmd = 3; verbose_listing = TRUE; break;
    default: return FALSE;
  }
  return TRUE;
}

// Option letters after the command letter, left to right; w takes the rest.
static void set_options(char *p) {
  for (; *p; p++) {
    switch (*p) {
      case '0':
      case '1':
      case '2': header_level = *p - '0'; break;
      case 'd': delete_after_append = TRUE; break;
      case 'e': text_mode = TRUE; euc_mode = TRUE; break;
      case 'f': force = TRUE; break;
      case 'g': generic_format = TRUE; header_level = 0; break;
      case 'i': ignore_directory = TRUE; break;
      case 'n': noexec = TRUE; break;
      case 'o':
        // o5, o6, o7 choose the method and keep the header level; o alone is -lh1- at level 0
        if (p[1] == '5' || p[1] == '6' || p[1] == '7') {
          const char digit = *++p;
          compress_method = digit == '5'   ? LZHUFF5_METHOD_NUM
                            : digit == '6' ? LZHUFF6_METHOD_NUM
                                           : LZHUFF7_METHOD_NUM;
        } else {
          compress_method = 1;
          header_level = 0;
        }
        break;
      case 'p': break;
      case 'q': quiet = TRUE; break;
      case 't': text_mode = TRUE; break;
      case 'v': verbose = TRUE; break;
      case 'w':
        p++;
        if (*p == '=') p++;
        extract_directory = p;
        return;
      case 'z': compress_method = 0; break;
      default:
        fprintf(stderr, "Kesto: Unknown option '%c'.\n", *p);
        kesto_exit(1);
    }
  }
}

static constexpr const char *stdin_memory_message = "Virtual memory exhausted\n";

// Shows the start of a name that is refused, so that the user can find it.
static std::string start_of(const char *name, size_t len) {
  constexpr size_t shown = 64;
  return len > shown ? std::string(name, shown) + "..." : std::string(name, len);
}

void read_filenames(FILE *fp) {
  cmd_filec = 0;
  xfilev = static_cast<char **>(malloc(sizeof(char *) * static_cast<size_t>(xfilec)));
  if (!xfilev) fatal_error(stdin_memory_message, errno);
  // Each line is read whole: a name cut into pieces would name other files,
  // which the move command would then remove.
  char *line = nullptr;
  size_t capacity = 0;
  errno = 0;
  for (ssize_t got; (got = getline(&line, &capacity, fp)) >= 0; errno = 0) {
    size_t len = static_cast<size_t>(got);
    if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
    if (len == 0) continue;
    if (memchr(line, '\0', len) != nullptr) {
      warning("Name with a NUL byte, ignored:", start_of(line, strlen(line)).c_str());
      continue;
    }
    if (len >= PATH_MAX) {
      warning("Name longer than the system allows, ignored:", start_of(line, len).c_str());
      continue;
    }
    if (cmd_filec + 1 >= xfilec) {
      xfilec += 256;
      char **grown = static_cast<char **>(realloc(xfilev, sizeof(char *) * static_cast<size_t>(xfilec)));
      if (!grown) fatal_error(stdin_memory_message, errno);
      xfilev = grown;
    }
    char *copy = static_cast<char *>(malloc(len + 1));
    if (!copy) fatal_error(stdin_memory_message, errno);
    memcpy(copy, line, len + 1);
    xfilev[cmd_filec++] = copy;
  }
  if (errno == ENOMEM) fatal_error(stdin_memory_message, ENOMEM);
  free(line);
  errno = 0;
  xfilev[cmd_filec] = nullptr;
  cmd_filev = xfilev;
}

static void sort_files() {
  if (cmd_filec > 1) qsort(cmd_filev, static_cast<size_t>(cmd_filec), sizeof(char *), sort_by_ascii);
}

int parse_command_line(int argc, char *argv[]) {
  if (argc <= 1) print_tiny_usage_and_exit();
  char **names = argv + 3;
  if (argc == 2) {
    answer_information_request(argv[1]);
    cmd = 3;
    archive_name = argv[1];
    argc = 3;
    names = argv + 2;  // the vector's own null entry: no names
  } else {
    char *p = argv[1];
    if (*p == '-') p++;
    if (*p == '\0' || !set_command(*p)) print_tiny_usage_and_exit();
    set_options(p + 1);
    archive_name = argv[2];
  }

  if (strcmp(archive_name, "-") == 0) {
    if (!isatty(1) && cmd == 2) quiet = TRUE;
  } else if (argc == 3 && !isatty(0)) {
    get_filename_from_stdin = TRUE;
  }

  if (get_filename_from_stdin) {
    read_filenames(stdin);
  } else {
    cmd_filec = argc - 3;
    cmd_filev = names;
  }
  sort_files();
  return cmd;
}

int kesto_main(int argc, char *argv[]) {
  parse_command_line(argc, argv);
  check_thread_setting();
  init_name_encoding();
  switch (cmd) {
    case 1: cmd_extract(); break;
    case 2: cmd_add(); break;
    case 3: cmd_list(); break;
    case 4: cmd_delete(); break;
  }
  // Listings and progress lines are the command's answer: one that cannot be
  // written (a full disk, say) must not end as a success.
  // The error number is known only when this flush fails; an earlier failed
  // write has left just the stream's error indicator.
  errno = 0;
  if (fflush(stdout) != 0 || ferror(stdout)) fatal_error("Cannot write to standard output", errno);
  return run_status();
}

int sort_by_ascii(const void *a, const void *b) {
  const unsigned char *p = *static_cast<const unsigned char *const *>(a);
  const unsigned char *q = *static_cast<const unsigned char *const *>(b);
  if (generic_format) {
    for (;; p++, q++) {
      if (*p == '\0' || *q == '\0') return *p - *q;
      int c1 = my_toupper(*p), c2 = my_toupper(*q);
      if (c1 != c2) return c1 - c2;
    }
  }
  while (*p != '\0' && *p == *q) p++, q++;
  return *p - *q;
}

// ---- interruption ----

// The signals that end a run with the interrupt protocol: the work in
// progress is undone, then the process ends by the signal it got.
static constexpr int interrupt_signals[] = {SIGINT, SIGHUP, SIGTERM, SIGQUIT};

void set_interrupt_handler(void (*handler)(int)) {
  for (int sig : interrupt_signals) signal(sig, handler);
}

void add_interrupt_signals(sigset_t *set) {
  for (int sig : interrupt_signals) sigaddset(set, sig);
}

held_interrupts::held_interrupts() {
  sigset_t set;
  sigemptyset(&set);
  add_interrupt_signals(&set);
  pthread_sigmask(SIG_BLOCK, &set, &saved);
}

held_interrupts::~held_interrupts() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }

// Ends the process by the signal's default action.
static void end_by_signal(int signo) {
  set_interrupt_handler(SIG_DFL);
  kill(getpid(), signo);
  // Inside the handler the signal is blocked; let it through now so the
  // process ends here rather than on return.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void interrupt(int signo) {
  stop_capture();
  // Installed for a whole extraction, the handler stands aside between
  // files: the signal then ends the run as if no handler were there. Files
  // that workers make count as files in progress.
  const size_t worker_made = worker_files ? worker_files->stop() : 0;
  if (interrupt_handler_idle && worker_made == 0) return end_by_signal(signo);
  message("Interrupted\n", "");
  if (temporary_fp) fclose(temporary_fp);
  remove_temporary_files();
  if (recover_archive_when_interrupt) rename(backup_archive_name, archive_name);
  if (remove_extracting_file_when_interrupt) {
    message("Removing", writting_filename);
    unlink(writting_filename);
  }
  if (worker_made > 0) worker_files->remove(true);
  end_by_signal(signo);
}

// ---- name lists ----

static constexpr int pool_initial_size = 1016;

void init_sp(string_pool *sp) {
  sp->used = 0;
  sp->size = pool_initial_size;
  sp->n = 0;
  sp->buffer = static_cast<char *>(xmalloc(pool_initial_size));
}

void add_sp(string_pool *sp, const char *name, int len) {
  while (sp->used + len > sp->size) {
    sp->size *= 2;
    sp->buffer = static_cast<char *>(xrealloc(sp->buffer, sp->size));
  }
  memcpy(sp->buffer + sp->used, name, static_cast<size_t>(len));
  sp->used += len;
  sp->n++;
}

void finish_sp(string_pool *sp, int *v_count, char ***v_vector) {
  char **v = static_cast<char **>(xmalloc(static_cast<int>(sizeof(char *)) * (sp->n + 1)));
  *v++ = sp->buffer;
  *v_vector = v;
  *v_count = sp->n;
  char *p = sp->buffer;
  for (int i = 0; i < sp->n; i++) {
    v[i] = p;
    p += strlen(p) + 1;
  }
}

void free_sp(char **vector) {
  vector--;
  free(*vector);
  free(vector);
}

void free_files(int, char **filev) { free_sp(filev); }

static constexpr char status_file = 0;
static constexpr char status_directory = 2;
static constexpr char status_dropped = 4;

// The directories kept so far by cleaning_files, to tell in one look-up per
// '/' whether a name lies within one of them. A name lies within the
// directory dir when it is dir/... or, for dir/, dir/... and dir/ itself; and
// the name dir lies within every directory dir/... (the name ends where the
// directory's path goes on with '/').
struct kept_directories {
  std::unordered_set<std::string_view> names;
  std::unordered_set<std::string_view> parents;  // each name cut before one of its '/'

  void add(std::string_view dir) {
    names.insert(dir);
    for (size_t p = dir.find('/'); p != std::string_view::npos; p = dir.find('/', p + 1)) parents.insert(dir.substr(0, p));
  }

  boolean hold(std::string_view name) const {
    if (names.empty()) return FALSE;
    for (size_t p = name.find('/'); p != std::string_view::npos; p = name.find('/', p + 1)) {
      if (names.count(name.substr(0, p)) || names.count(name.substr(0, p + 1))) return TRUE;
    }
    return parents.count(name) != 0;
  }
};

// Drops the names that cannot be archived, repeated file names and names
// inside a directory named earlier; one pass with hashed look-ups, so long
// lists cost time in proportion to their length.
void cleaning_files(int *v_filec, char ***v_filev, std::vector<path_status> *status) {
  int fc = *v_filec;
  char **fv = *v_filev;
  if (fc == 0) {
    if (status) status->clear();
    return;
  }
  if (status && status->size() != static_cast<size_t>(fc)) {
    // Not given: asked here, once, and handed back.
    status->resize(static_cast<size_t>(fc));
    for (int i = 0; i < fc; i++) {
      path_status &ps = (*status)[static_cast<size_t>(i)];
      ps.ok = stat(fv[i], &ps.st) == 0;
    }
  }
  char *flags = static_cast<char *>(xmalloc(fc));
  for (int i = 0; i < fc; i++) {
    struct stat own;
    const bool ok = status ? (*status)[static_cast<size_t>(i)].ok : stat(fv[i], &own) == 0;
    const struct stat &st = status ? (*status)[static_cast<size_t>(i)].st : own;
    if (!ok) {
      flags[i] = status_dropped;
      note_not_done();
      fprintf(stderr, "Kesto: Cannot access \"%s\", ignored.\n", printable_name(fv[i]).c_str());
    } else if (S_ISREG(st.st_mode)) {
      flags[i] = status_file;
    } else if (S_ISDIR(st.st_mode)) {
      flags[i] = status_directory;
    } else {
      flags[i] = status_dropped;
      note_not_done();
      fprintf(stderr, "Kesto: Cannot archive \"%s\", ignored.\n", printable_name(fv[i]).c_str());
    }
  }
  // A name is looked at against the names kept before it only, as a sorted
  // list puts a directory before the names inside it.
  std::unordered_set<std::string_view> files;
  kept_directories dirs;
  files.reserve(static_cast<size_t>(fc));
  int kept = 0;
  for (int i = 0; i < fc; i++) {
    if (flags[i] == status_dropped) continue;
    std::string_view name(fv[i]);
    if (flags[i] == status_file && files.count(name)) continue;
    if (dirs.hold(name)) continue;
    if (flags[i] == status_file)
      files.insert(name);
    else
      dirs.add(name);
    if (status) (*status)[static_cast<size_t>(kept)] = (*status)[static_cast<size_t>(i)];
    fv[kept++] = fv[i];
  }
  free(flags);
  *v_filec = kept;
  if (status) status->resize(static_cast<size_t>(kept));
}

static file_identity identity_of(const char *name) {
  struct stat st;
  if (name == nullptr || lstat(name, &st) < 0) return {FALSE, 0, 0};
  return {TRUE, st.st_dev, st.st_ino};
}

static boolean is_identity(const file_identity &id, const struct stat &st) {
  return id.exists && id.dev == st.st_dev && id.ino == st.st_ino;
}

listing_skip current_listing_skip() { return {identity_of(temporary_name), identity_of(archive_name)}; }

// Opens the directory entry of place as opendir opens a path.
static DIR *open_directory_at(const listing_place &place) {
  int fd = openat(place.dir_fd, place.entry, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR *dirp = fdopendir(fd);
  if (dirp == nullptr) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return dirp;
}

boolean find_files(const char *name, int *v_filec, char ***v_filev, std::vector<path_status> *status,
                   const listing_skip *skip, const listing_place *place, DIR **kept) {
  char newname[FILENAME_LENGTH];
  size_t len = strlen(name);
  std::string prefix(name);
  if (len > 0 && name[len - 1] != '/') prefix += '/';

  DIR *dirp = place ? open_directory_at(*place) : opendir(name);
  if (dirp == nullptr) return FALSE;

  string_pool sp;
  init_sp(&sp);
  const listing_skip skipped = skip ? *skip : current_listing_skip();
  const file_identity &temporary = skipped.temporary;
  const file_identity &archive = skipped.archive;
  // The status of each entry, in the pool's order (symbolic links followed).
  std::vector<path_status> found;

  while (dirent *dp = readdir(dirp)) {
    size_t entry_len = strlen(dp->d_name);
    if (prefix.size() + entry_len + 1 > sizeof newname) {
      // The path does not fit the name buffer: leave the entry out and say so.
      warning("Path name too long, ignored:", printable_name((prefix + dp->d_name).c_str()).c_str());
      continue;
    }
    memcpy(newname, prefix.data(), prefix.size());
    memcpy(newname + prefix.size(), dp->d_name, entry_len + 1);
    if (dp->d_ino == 0) continue;
    if (strcmp(dp->d_name, ".") == 0 || strcmp(dp->d_name, "..") == 0) continue;
    struct stat st;
    // Looked at relative to the open directory: the kernel walks no path.
    if (fstatat(dirfd(dirp), dp->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) continue;
    if (is_identity(temporary, st) || is_identity(archive, st)) continue;
    // Nor a symbolic link to the archive, which would add the archive to itself.
    path_status ps{true, st};
    if (S_ISLNK(st.st_mode)) {
      ps.ok = fstatat(dirfd(dirp), dp->d_name, &ps.st, 0) == 0;
      if (ps.ok && is_identity(archive, ps.st)) continue;
    }
    add_sp(&sp, newname, static_cast<int>(prefix.size() + entry_len + 1));
    if (status) found.push_back(ps);
  }
  if (kept)
    *kept = dirp;
  else
    closedir(dirp);

  finish_sp(&sp, v_filec, v_filev);
  if (status) {
    // The pool keeps the entries in the order they were found, so an entry's
    // place in it tells its status after sorting.
    std::vector<const char *> pooled((*v_filev), (*v_filev) + *v_filec);
    if (*v_filec > 1) qsort(*v_filev, static_cast<size_t>(*v_filec), sizeof(char *), sort_by_ascii);
    status->resize(static_cast<size_t>(*v_filec));
    for (int i = 0; i < *v_filec; i++) {
      size_t at = static_cast<size_t>(std::lower_bound(pooled.begin(), pooled.end(), (*v_filev)[i]) - pooled.begin());
      (*status)[static_cast<size_t>(i)] = found[at];
    }
  } else if (*v_filec > 1) {
    qsort(*v_filev, static_cast<size_t>(*v_filec), sizeof(char *), sort_by_ascii);
  }
  cleaning_files(v_filec, v_filev, status);
  return TRUE;
}

// ---- archive opening ----

FILE *xfopen(const char *name, const char *mode) {
  FILE *fp = fopen(name, mode);
  if (fp == nullptr) fatal_error(name, errno);
  return fp;
}

// Opens name when it is a regular file; otherwise *v_error is the system
// error of the failed attempt (0 when the name is not a regular file).
static boolean open_old_archive_1(const char *name, FILE **v_fp, int *v_error) {
  struct stat st;
  FILE *fp = nullptr;
  *v_error = 0;
  if (stat(name, &st) != 0) {
    *v_error = errno;
  } else if (S_ISREG(st.st_mode)) {
    fp = fopen(name, "r");
    if (fp == nullptr) *v_error = errno;
  }
  if (fp != nullptr) {
    *v_fp = fp;
    archive_file_gid = static_cast<int>(st.st_gid);
    archive_file_mode = static_cast<int>(st.st_mode);
    return TRUE;
  }
  *v_fp = nullptr;
  archive_file_gid = -1;
  return FALSE;
}

// Longest archive name that still fits a name buffer with a four-character extension.
static constexpr size_t max_extendable_name = FILENAME_LENGTH - 5;

FILE *open_old_archive(int *v_error) {
  FILE *fp;
  int unused;
  if (v_error == nullptr) v_error = &unused;
  *v_error = 0;
  if (strcmp(archive_name, "-") == 0) return (cmd == 1 || cmd == 3) ? stdin : nullptr;

  static const char *const known[] = {".LZH", ".LZS", ".COM", ".EXE", ".X", ".BAK"};
  if (const char *dot = strrchr(archive_name, '.')) {
    for (const char *ext : known) {
      if (strucmp(dot, ext) == 0) {
        open_old_archive_1(archive_name, &fp, v_error);
        return fp;
      }
    }
  }

  if (open_old_archive_1(archive_name, &fp, v_error)) return fp;
  // A name too long for an added extension is tried only as it stands.
  if (strlen(archive_name) > max_extendable_name) return nullptr;
  for (const char *ext : {".lzh", ".lzs"}) {
    snprintf(expanded_archive_name, sizeof expanded_archive_name, "%s%s", archive_name, ext);
    if (open_old_archive_1(expanded_archive_name, &fp, v_error)) {
      archive_name = expanded_archive_name;
      return fp;
    }
  }
  return nullptr;
}

// ---- names ----

static constexpr char temporary_base[] = "kzXXXXXX";

// The directory for temporary files: $TMPDIR when it names a directory this
// process may create files in, else /tmp. A name too long for the buffer with
// the file name added is passed over too.
static const char *temporary_directory() {
  const char *dir = getenv("TMPDIR");
  struct stat st;
  if (dir && dir[0] && strlen(dir) + sizeof temporary_base + 1 <= FILENAME_LENGTH && stat(dir, &st) == 0 &&
      S_ISDIR(st.st_mode) && access(dir, W_OK | X_OK) == 0)
    return dir;
  return "/tmp";
}

int make_temporary_file_in(const char *dir, char *name) {
  size_t len = strlen(dir);
  if (len + sizeof temporary_base + 1 > FILENAME_LENGTH) {
    errno = ENAMETOOLONG;
    return -1;
  }
  snprintf(name, FILENAME_LENGTH, "%s%s%s", dir, len > 0 && dir[len - 1] == '/' ? "" : "/", temporary_base);
  return mkostemp(name, O_CLOEXEC);
}

int make_temporary_file() {
  int saved = errno;
  const char *dir = temporary_directory();
  errno = saved;
  return make_temporary_file_in(dir, temporary_name);
}

void build_temporary_name() {
  int fd = make_temporary_file();
  if (fd >= 0) {
    close(fd);
    unlink(temporary_name);
  }
}

// Position of the extension in name: its last '.' within the last path
// component, or the end of the name when that component has none.
static size_t extension_start(const char *name) {
  const char *dot = nullptr;
  const char *p = name;
  for (; *p; p++) {
    if (*p == '.') dot = p;
    else if (*p == '/') dot = nullptr;
  }
  return static_cast<size_t>((dot ? dot : p) - name);
}

static void modify_filename_extention(char *buffer, const char *ext) {
  strcpy(buffer + extension_start(buffer), ext);
}

// Copies original into buffer with its extension replaced by ext. A name that
// does not fit the buffer ends the run naming the archive.
static void build_name_with_extension(char *buffer, const char *original, const char *ext) {
  if (strlen(original) > max_extendable_name) {
    fatal_error(original, ENAMETOOLONG);
  }
  strcpy(buffer, original);
  modify_filename_extention(buffer, ext);
}

void build_backup_name(char *buffer, const char *original) { build_name_with_extension(buffer, original, ".bak"); }

void build_standard_archive_name(char *buffer, const char *orginal) {
  build_name_with_extension(buffer, orginal, ".lzh");
}

// ---- member selection and prompts ----

// Which of the names in cmd_filev (the vector pattern_vector) selected at
// least one member so far.
static std::vector<bool> pattern_matched;
static char **pattern_vector;

boolean need_file(const char *name) {
  if (cmd_filec == 0) return TRUE;
  if (pattern_vector != cmd_filev || pattern_matched.size() != static_cast<size_t>(cmd_filec)) {
    pattern_vector = cmd_filev;
    pattern_matched.assign(static_cast<size_t>(cmd_filec), false);
  }
  boolean selected = FALSE;
  for (int i = 0; i < cmd_filec; i++) {
    if (patmatch(cmd_filev[i], name, 0)) {
      pattern_matched[static_cast<size_t>(i)] = true;
      selected = TRUE;
    }
  }
  return selected;
}

void report_unmatched_patterns() {
  for (int i = 0; i < cmd_filec; i++) {
    if (pattern_vector != cmd_filev || static_cast<size_t>(i) >= pattern_matched.size() ||
        !pattern_matched[static_cast<size_t>(i)])
      warning("No member matched", printable_name(cmd_filev[i]).c_str());
  }
  pattern_matched.clear();
  pattern_vector = nullptr;
}

int inquire(const char *msg, const char *name, const char *selective) {
  char buffer[1024];
  for (;;) {
    fprintf(stderr, "%s %s ", name, msg);
    fflush(stderr);
    if (fgets(buffer, sizeof buffer, stdin) == nullptr) return -1;
    for (const char *p = selective; *p; p++) {
      if (buffer[0] == *p) return static_cast<int>(p - selective);
    }
  }
}

// ---- archive tail and member copy ----

void write_archive_tail(FILE *nafp) { putc(0x00, nafp); }

// The packed size is an unsigned 32-bit field on disk.
void copy_old_one(FILE *oafp, FILE *nafp, LzHeader *hdr) {
  long packed = static_cast<long>(static_cast<uint32_t>(hdr->packed_size));
  copyfile(oafp, nafp, static_cast<long>(hdr->header_size) + 2 + packed, 0);
}
