// An LD_PRELOAD library that raises a signal inside the process at one chosen
// libc call, so that tests can interrupt kesto at an exact point of its work
// without sleeps or timing.
//
// Environment variables (read once, when the library is loaded):
//   KESTO_SHIM_FUNC    name of the libc function to watch. One of:
//                        stream functions: fwrite fputc putc fputs fclose fflush fread
//                        path functions:   fopen fopen64 rename link unlink remove rmdir
//                                          mkdir chmod chown lchown utime utimes opendir
//                        descriptor functions: fsync flock futimens fchmod fchown fdopendir
//                      Without it the library only passes calls through (and traces).
//   KESTO_SHIM_NTH     which matching call triggers (1 = the first; default 1).
//   KESTO_SHIM_SIGNAL  signal number to raise (default 2, SIGINT).
//   KESTO_SHIM_MATCH   only calls whose path contains this substring count. For
//                      path functions the path is the argument (either name of
//                      rename); for stream functions it is the file the stream
//                      is open on (as /proc/self/fd shows it), and so for descriptor
//                      functions. Default: every call.
//   KESTO_SHIM_WHEN    "before" (default): raise the signal before performing the
//                      call; "after": perform the call, then raise.
//   KESTO_SHIM_FAIL    an errno value (e.g. 28, ENOSPC): instead of raising a signal,
//                      make the triggering call fail with that errno. fwrite
//                      returns 0, fopen NULL, the other stream functions EOF, the
//                      path functions -1, opendir NULL; the call is not performed,
//                      except that fclose still closes the stream. The stream's
//                      error indicator is not set, except by fread, which fails
//                      as a read error does (0 items, error indicator set).
//   KESTO_SHIM_HOLD    path of a FIFO: instead of raising a signal, the triggering
//                      call waits until a byte can be read from the FIFO, then
//                      goes on. Opening the FIFO blocks until the test opens it
//                      for writing, so the test learns that the process has
//                      reached the call, and holds it there until it writes.
//   KESTO_SHIM_TRACE   path of a file to which every matching call of a watched
//                      function is appended, one line "FUNC PATH" each (for every
//                      function above when KESTO_SHIM_FUNC is unset; rename
//                      lines carry both names).
//
// Only calls that reach the exported libc symbols are seen: inline forms such
// as putc_unlocked and getc_unlocked bypass the shim.
//
// The trigger fires once: calls made after it (for example by a signal handler
// that removes files) pass through untouched and are not counted.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char watched[32];
long nth = 1;
int signal_number = SIGINT;
const char *match = nullptr;
bool after = false;
int fail_errno = 0;
const char *trace_path = nullptr;
const char *hold_path = nullptr;
// Workers call watched functions too: the count and the trigger are shared.
std::atomic<long> seen{0};
std::atomic<bool> fired{false};

__attribute__((constructor)) void load_config() {
  if (const char *f = getenv("KESTO_SHIM_FUNC")) {
    snprintf(watched, sizeof watched, "%s", f);
  }
  if (const char *n = getenv("KESTO_SHIM_NTH")) nth = strtol(n, nullptr, 10);
  if (const char *s = getenv("KESTO_SHIM_SIGNAL")) signal_number = static_cast<int>(strtol(s, nullptr, 10));
  if (const char *m = getenv("KESTO_SHIM_MATCH"); m && *m) match = m;
  if (const char *w = getenv("KESTO_SHIM_WHEN")) after = strcmp(w, "after") == 0;
  if (const char *e = getenv("KESTO_SHIM_FAIL")) fail_errno = static_cast<int>(strtol(e, nullptr, 10));
  if (const char *t = getenv("KESTO_SHIM_TRACE"); t && *t) trace_path = t;
  if (const char *h = getenv("KESTO_SHIM_HOLD"); h && *h) hold_path = h;
}

template <typename F>
F next_symbol(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The file a stream is open on, or "" when it cannot be told.
void stream_path(FILE *fp, char *buf, size_t size) {
  buf[0] = '\0';
  if (fp == nullptr) return;
  int fd = fileno(fp);
  if (fd < 0) return;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, buf, size - 1);
  buf[n < 0 ? 0 : n] = '\0';
}

bool path_matches(const char *path) { return match == nullptr || (path && strstr(path, match)); }

void trace(const char *func, const char *path, const char *path2) {
  // Written with raw system calls so that tracing never re-enters a watched function.
  int fd = open(trace_path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return;
  char line[4200];
  int len = path2 ? snprintf(line, sizeof line, "%s %s %s\n", func, path ? path : "", path2)
                  : snprintf(line, sizeof line, "%s %s\n", func, path ? path : "");
  if (len > 0) {
    ssize_t w = write(fd, line, static_cast<size_t>(len) < sizeof line ? len : sizeof line - 1);
    (void)w;
  }
  close(fd);
}

// Decides, for one call of `func` on `path` (or `path2`), whether the signal
// is to be raised; errno is kept as the caller left it.
bool triggers(const char *func, const char *path, const char *path2 = nullptr) {
  if (fired) return false;
  bool is_watched = strcmp(watched, func) == 0;
  if (!is_watched && !(trace_path && watched[0] == '\0')) return false;
  if (!path_matches(path) && !(path2 && path_matches(path2))) return false;
  int saved = errno;
  if (trace_path) trace(func, path, path2);
  errno = saved;
  if (!is_watched) return false;
  if (++seen != nth) return false;
  return !fired.exchange(true);
}

bool stream_triggers(const char *func, FILE *fp) {
  if (fired || (strcmp(watched, func) != 0 && !(trace_path && watched[0] == '\0'))) return false;
  int saved = errno;
  char path[4096];
  stream_path(fp, path, sizeof path);
  errno = saved;
  return triggers(func, path);
}

void fire() {
  int saved = errno;
  if (hold_path) {
    int fd = open(hold_path, O_RDONLY);
    char c;
    if (fd >= 0) {
      while (read(fd, &c, 1) < 0 && errno == EINTR) {
      }
      close(fd);
    }
  } else {
    // To the process, as a terminal sends it: any thread that does not block
    // it takes it.
    kill(getpid(), signal_number);
  }
  errno = saved;
}

bool fd_triggers(const char *func, int fd) {
  if (fired || (strcmp(watched, func) != 0 && !(trace_path && watched[0] == '\0'))) return false;
  int saved = errno;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  path[n < 0 ? 0 : n] = '\0';
  errno = saved;
  return triggers(func, path);
}

// Runs `call` with the signal raised before or after it, as configured; or,
// with KESTO_SHIM_FAIL, returns `failed` with errno set instead of calling.
template <typename Call, typename Result>
Result around(bool hit, Call call, Result failed) {
  if (hit && fail_errno) {
    errno = fail_errno;
    return failed;
  }
  if (hit && !after) fire();
  Result result = call();
  if (hit && after) fire();
  return result;
}

}  // namespace

extern "C" {

size_t fwrite(const void *ptr, size_t size, size_t n, FILE *fp) {
  static auto real = next_symbol<size_t (*)(const void *, size_t, size_t, FILE *)>("fwrite");
  return around(stream_triggers("fwrite", fp), [&] { return real(ptr, size, n, fp); }, size_t{0});
}

int fputc(int c, FILE *fp) {
  static auto real = next_symbol<int (*)(int, FILE *)>("fputc");
  return around(stream_triggers("fputc", fp), [&] { return real(c, fp); }, EOF);
}

int putc(int c, FILE *fp) {
  static auto real = next_symbol<int (*)(int, FILE *)>("putc");
  return around(stream_triggers("putc", fp), [&] { return real(c, fp); }, EOF);
}

int fputs(const char *s, FILE *fp) {
  static auto real = next_symbol<int (*)(const char *, FILE *)>("fputs");
  return around(stream_triggers("fputs", fp), [&] { return real(s, fp); }, EOF);
}

int fflush(FILE *fp) {
  static auto real = next_symbol<int (*)(FILE *)>("fflush");
  return around(stream_triggers("fflush", fp), [&] { return real(fp); }, EOF);
}

size_t fread(void *ptr, size_t size, size_t n, FILE *fp) {
  static auto real = next_symbol<size_t (*)(void *, size_t, size_t, FILE *)>("fread");
  bool hit = stream_triggers("fread", fp);
  if (hit && fail_errno) fp->_flags |= _IO_ERR_SEEN;  // glibc's error indicator of the stream
  return around(hit, [&] { return real(ptr, size, n, fp); }, size_t{0});
}

int fclose(FILE *fp) {
  static auto real = next_symbol<int (*)(FILE *)>("fclose");
  bool hit = stream_triggers("fclose", fp);
  if (hit && fail_errno) {
    real(fp);
    errno = fail_errno;
    return EOF;
  }
  return around(hit, [&] { return real(fp); }, EOF);
}

FILE *fopen(const char *path, const char *mode) {
  static auto real = next_symbol<FILE *(*)(const char *, const char *)>("fopen");
  return around(triggers("fopen", path), [&] { return real(path, mode); }, static_cast<FILE *>(nullptr));
}

FILE *fopen64(const char *path, const char *mode) {
  static auto real = next_symbol<FILE *(*)(const char *, const char *)>("fopen64");
  return around(triggers("fopen64", path), [&] { return real(path, mode); }, static_cast<FILE *>(nullptr));
}

DIR *opendir(const char *path) {
  static auto real = next_symbol<DIR *(*)(const char *)>("opendir");
  return around(triggers("opendir", path), [&] { return real(path); }, static_cast<DIR *>(nullptr));
}

DIR *fdopendir(int fd) {
  static auto real = next_symbol<DIR *(*)(int)>("fdopendir");
  return around(fd_triggers("fdopendir", fd), [&] { return real(fd); }, static_cast<DIR *>(nullptr));
}

int rename(const char *from, const char *to) {
  static auto real = next_symbol<int (*)(const char *, const char *)>("rename");
  return around(triggers("rename", from, to), [&] { return real(from, to); }, -1);
}

int link(const char *from, const char *to) {
  static auto real = next_symbol<int (*)(const char *, const char *)>("link");
  return around(triggers("link", from, to), [&] { return real(from, to); }, -1);
}

int fsync(int fd) {
  static auto real = next_symbol<int (*)(int)>("fsync");
  return around(fd_triggers("fsync", fd), [&] { return real(fd); }, -1);
}

int flock(int fd, int op) {
  static auto real = next_symbol<int (*)(int, int)>("flock");
  return around(fd_triggers("flock", fd), [&] { return real(fd, op); }, -1);
}

int futimens(int fd, const struct timespec times[2]) {
  static auto real = next_symbol<int (*)(int, const struct timespec[2])>("futimens");
  return around(fd_triggers("futimens", fd), [&] { return real(fd, times); }, -1);
}

int fchmod(int fd, mode_t mode) {
  static auto real = next_symbol<int (*)(int, mode_t)>("fchmod");
  return around(fd_triggers("fchmod", fd), [&] { return real(fd, mode); }, -1);
}

int fchown(int fd, uid_t uid, gid_t gid) {
  static auto real = next_symbol<int (*)(int, uid_t, gid_t)>("fchown");
  return around(fd_triggers("fchown", fd), [&] { return real(fd, uid, gid); }, -1);
}

int unlink(const char *path) {
  static auto real = next_symbol<int (*)(const char *)>("unlink");
  return around(triggers("unlink", path), [&] { return real(path); }, -1);
}

int remove(const char *path) {
  static auto real = next_symbol<int (*)(const char *)>("remove");
  return around(triggers("remove", path), [&] { return real(path); }, -1);
}

int rmdir(const char *path) {
  static auto real = next_symbol<int (*)(const char *)>("rmdir");
  return around(triggers("rmdir", path), [&] { return real(path); }, -1);
}

int mkdir(const char *path, mode_t mode) {
  static auto real = next_symbol<int (*)(const char *, mode_t)>("mkdir");
  return around(triggers("mkdir", path), [&] { return real(path, mode); }, -1);
}

int chmod(const char *path, mode_t mode) {
  static auto real = next_symbol<int (*)(const char *, mode_t)>("chmod");
  return around(triggers("chmod", path), [&] { return real(path, mode); }, -1);
}

int chown(const char *path, uid_t uid, gid_t gid) {
  static auto real = next_symbol<int (*)(const char *, uid_t, gid_t)>("chown");
  return around(triggers("chown", path), [&] { return real(path, uid, gid); }, -1);
}

int lchown(const char *path, uid_t uid, gid_t gid) {
  static auto real = next_symbol<int (*)(const char *, uid_t, gid_t)>("lchown");
  return around(triggers("lchown", path), [&] { return real(path, uid, gid); }, -1);
}

int utime(const char *path, const struct utimbuf *times) {
  static auto real = next_symbol<int (*)(const char *, const struct utimbuf *)>("utime");
  return around(triggers("utime", path), [&] { return real(path, times); }, -1);
}

int utimes(const char *path, const struct timeval times[2]) {
  static auto real = next_symbol<int (*)(const char *, const struct timeval[2])>("utimes");
  return around(triggers("utimes", path), [&] { return real(path, times); }, -1);
}

}  // extern "C"
