// End-to-end harness: sandbox directories and a fork/exec runner that feeds
// standard input and captures standard output and error concurrently.
#include "support/e2e.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <gtest/gtest.h>

// Runs a program as a child process in a throwaway directory and collects its output, exit status
// or ending signal. A Sandbox owns the directory from construction to destruction, and its run
// method hands over to run_program. That function prepares the environment and the descriptors,
// forks, waits to learn whether the exec worked, then serves input and both outputs from one poll
// loop until the outputs close, and finally reaps the child. System-call failures in the setup are
// thrown as exceptions, while a child that overruns its time is killed and recorded as a test
// failure.
extern char **environ;

namespace e2e {

namespace {

[[noreturn]] void fail_sys(const std::string &what) {
  // Reads errno at the time of the call, so callers that close a descriptor first save errno and
  // restore it.
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Removes path and everything below it; directories are made accessible first
// so that tests may leave read-only or unreadable directories behind.
void remove_tree(const std::string &path) {
  struct stat st;
  // lstat looks at a symbolic link itself, so a link to a directory is unlinked and its target
  // left alone.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    if (DIR *d = opendir(path.c_str())) {
      std::vector<std::string> names;
      while (dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
          names.emplace_back(e->d_name);
      }
      // The names are gathered and the directory closed before descending, so entries are not
      // removed during the listing and a deep tree does not hold a descriptor per level.
      closedir(d);
      for (const auto &n : names) remove_tree(path + "/" + n);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

void list_tree(const std::string &base, const std::string &rel, std::vector<std::string> &out) {
  std::string dir = rel.empty() ? base : base + "/" + rel;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  }
  closedir(d);
  for (const auto &n : names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    if (lstat((base + "/" + r).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // Directories carry a trailing '/', which tells an empty one from a file. A link to a
      // directory is listed like a file and not entered.
      out.push_back(r + "/");
      list_tree(base, r, out);
    } else {
      out.push_back(r);
    }
  }
}

// Creates every missing directory on the way to (and including) dir.
void make_dirs(const std::string &dir) {
  if (dir.empty()) return;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return;
  auto slash = dir.find_last_of('/');
  // Parents come first: for /a/b/c with only /a present, the recursion makes /a/b and then this
  // call makes /a/b/c. The test for slash > 0 stops it at the root.
  if (slash != std::string::npos && slash > 0) make_dirs(dir.substr(0, slash));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) fail_sys("mkdir " + dir);
}

void make_parent_dirs(const std::string &file) {
  auto slash = file.find_last_of('/');
  if (slash != std::string::npos && slash > 0) make_dirs(file.substr(0, slash));
}

void write_file(const std::string &path, const void *data, size_t size, int mode) {
  make_parent_dirs(path);
  // Removing the old entry first replaces a read-only file, and keeps the write from passing
  // through a symbolic or hard link to other data.
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail_sys("create " + path);
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      close(fd);
      errno = saved;
      fail_sys("write " + path);
    }
    // A write may take only part of the data, so the loop goes on from where it stopped.
    p += n;
    size -= static_cast<size_t>(n);
  }
  // Set after writing and on the open descriptor, so the umask does not alter the mode and a file
  // without write permission can still be filled.
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0) fail_sys("chmod " + path);
  close(fd);
}

// Environment of the child: a few variables passed through from ours (the
// search path and the sanitizer settings), TZ, then the test's own entries,
// which replace passed-through ones of the same name.
std::vector<std::string> child_environment(const Options &opt) {
  static const char *const keep[] = {"PATH",          "HOME",          "ASAN_OPTIONS",
                                     "UBSAN_OPTIONS", "LSAN_OPTIONS",  "LLVM_PROFILE_FILE",
                                     "GCOV_PREFIX",   "GCOV_PREFIX_STRIP"};
  std::vector<std::string> env;
  for (const char *k : keep) {
    if (const char *v = getenv(k)) env.push_back(std::string(k) + "=" + v);
  }
  if (!opt.tz.empty()) env.push_back("TZ=" + opt.tz);
  for (const auto &entry : opt.env) {
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    // The comparison includes the '=', so an entry for TZ replaces TZ=... but leaves a longer name
    // such as TZDIR alone. Earlier test entries of the same name are replaced as well.
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string &e) { return e.compare(0, name.size() + 1, name + "=") == 0; }),
              env.end());
    env.push_back(entry);
  }
  return env;
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

long long now_ms() {
  // The monotonic clock keeps the time guard unaffected by changes to the system time.
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Pty {
  int master = -1;
  int slave = -1;
};

// Opens a pseudo-terminal without echo and without output processing, so
// typed input is not reflected and the program's bytes arrive unchanged.
Pty open_pty(int columns) {
  Pty p;
  // O_NOCTTY keeps the terminal from becoming the test process's own controlling terminal; the
  // child claims it after the fork.
  p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.master < 0) fail_sys("posix_openpt");
  if (grantpt(p.master) != 0 || unlockpt(p.master) != 0) fail_sys("grantpt/unlockpt");
  const char *name = ptsname(p.master);
  if (name == nullptr) fail_sys("ptsname");
  p.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.slave < 0) fail_sys(std::string("open ") + name);
  termios t;
  if (tcgetattr(p.slave, &t) != 0) fail_sys("tcgetattr");
  // Line-by-line input stays as it was, which the end-of-input character sent by run_program
  // depends on.
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  if (tcsetattr(p.slave, TCSANOW, &t) != 0) fail_sys("tcsetattr");
  if (columns > 0) {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = static_cast<unsigned short>(columns);
    if (ioctl(p.slave, TIOCSWINSZ, &ws) != 0) fail_sys("TIOCSWINSZ");
  }
  return p;
}

void make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) fail_sys("pipe");
}

void close_fd(int &fd) {
  if (fd >= 0) close(fd);
  // The -1 makes a second call do nothing, so run_program can close its descriptors at the end
  // without tracking which are already gone.
  fd = -1;
}

}  // namespace

Sandbox::Sandbox() {
  char tmpl[] = "/tmp/kesto-e2e-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) fail_sys("mkdtemp");
  root_ = tmpl;
}

Sandbox::~Sandbox() { remove_tree(root_); }

const std::string &Sandbox::root() const { return root_; }

std::string Sandbox::path(const std::string &rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

void Sandbox::write(const std::string &rel, const std::string &bytes, int mode) {
  write_file(path(rel), bytes.data(), bytes.size(), mode);
}

void Sandbox::write(const std::string &rel, const std::vector<uint8_t> &bytes, int mode) {
  write_file(path(rel), bytes.data(), bytes.size(), mode);
}

std::string Sandbox::read(const std::string &rel) const {
  std::string p = path(rel);
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_sys("open " + p);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      fail_sys("read " + p);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

bool Sandbox::exists(const std::string &rel) const {
  struct stat st;
  return lstat(path(rel).c_str(), &st) == 0;
}

void Sandbox::mkdir(const std::string &rel, int mode) {
  std::string p = path(rel);
  make_dirs(p);
  // Sets the exact mode despite the umask, and also when the directory already existed. Parents
  // created on the way do not get this mode.
  if (chmod(p.c_str(), static_cast<mode_t>(mode)) != 0) fail_sys("chmod " + p);
}

std::vector<std::string> Sandbox::list() const {
  std::vector<std::string> out;
  list_tree(root_, "", out);
  // readdir gives no fixed order, so sorting makes the list comparable with an expected one.
  std::sort(out.begin(), out.end());
  return out;
}

Result Sandbox::run(const std::vector<std::string> &args, const Options &opt) const {
  std::vector<std::string> argv{KESTO_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(KESTO_BINARY, argv, opt.cwd.empty() ? root_ : path(opt.cwd), opt);
}

Result run_program(const std::string &program, const std::vector<std::string> &argv, const std::string &cwd,
                   const Options &opt) {
  // A child that stops reading its input must not kill the test with SIGPIPE.
  static const bool sigpipe_ignored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;

  std::vector<std::string> env = child_environment(opt);
  // These arrays point into the strings of argv and env, which must stay unchanged until the exec.
  // Building them before the fork leaves the child no memory to allocate for them.
  std::vector<char *> cargv, cenv;
  for (const auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto &e : env) cenv.push_back(const_cast<char *>(e.c_str()));
  cenv.push_back(nullptr);

  Pty pty;
  // One terminal serves both directions when input and output are both a terminal.
  if (opt.input == Input::Tty || opt.stdout_tty) pty = open_pty(opt.tty_columns);

  int child_in = -1;   // the child's standard input
  int feed = -1;       // our end of the input pipe
  std::string pending;  // bytes still to send to feed or to the pty master
  if (opt.input == Input::Null) {
    child_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (child_in < 0) fail_sys("open /dev/null");
  } else if (opt.input == Input::File) {
    char tmpl[] = "/tmp/kesto-e2e-in-XXXXXX";
    child_in = mkostemp(tmpl, O_CLOEXEC);
    if (child_in < 0) fail_sys("mkstemp");
    // The open descriptor keeps the file alive, and nothing is left behind in /tmp.
    unlink(tmpl);
    const char *p = opt.stdin_data.data();
    size_t left = opt.stdin_data.size();
    while (left > 0) {
      ssize_t n = ::write(child_in, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail_sys("write input file");
      p += n;
      left -= static_cast<size_t>(n);
    }
    // The child inherits the file offset, which stands at the end after the writing; without the
    // rewind it would read nothing.
    lseek(child_in, 0, SEEK_SET);
  } else if (opt.input == Input::Pipe) {
    int fds[2];
    make_pipe(fds);
    child_in = fds[0];
    feed = fds[1];
    pending = opt.stdin_data;
    // A blocking write could stall the parent while the child waits for its own output to be read,
    // and neither would move on.
    set_nonblocking(feed);
    // With nothing to send, closing at once gives the child end of file.
    if (pending.empty()) close_fd(feed);
  } else {
    child_in = pty.slave;
    // Typed text, then end-of-input: one VEOF at the start of a line ends the
    // input; a partial last line needs one VEOF to deliver it first.
    termios t;
    tcgetattr(pty.slave, &t);
    char eof = static_cast<char>(t.c_cc[VEOF]);
    pending = opt.stdin_data;
    // "y" is followed by two end characters, "y\n" by one, and empty input is a single one.
    if (!pending.empty() && pending.back() != '\n') pending += eof;
    pending += eof;
  }

  int out_pipe[2] = {-1, -1}, err_pipe[2], exec_pipe[2];
  if (!opt.stdout_tty) make_pipe(out_pipe);
  make_pipe(err_pipe);
  // Reports a failed start. A successful exec closes the write end through close-on-exec, so the
  // parent reads 0 bytes; otherwise the child sends its errno.
  make_pipe(exec_pipe);
  int child_out = opt.stdout_tty ? pty.slave : out_pipe[1];

  pid_t pid = fork();
  if (pid < 0) fail_sys("fork");
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals stay ignored across an exec, so without this the child would inherit the
    // SIGPIPE setting made above.
    for (int s : {SIGPIPE, SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) signal(s, SIG_DFL);
    // A run ended by SIGQUIT leaves no core file in the sandbox.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (pty.slave >= 0) {
      // Only a session leader without a controlling terminal can acquire one, so setsid must come
      // before TIOCSCTTY.
      setsid();
      ioctl(pty.slave, TIOCSCTTY, 0);
    }
    // The copies made by dup2 stay open across the exec, while the close-on-exec originals vanish.
    if (dup2(child_in, 0) < 0 || dup2(child_out, 1) < 0 || dup2(err_pipe[1], 2) < 0) _exit(127);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
      int e = errno;
      (void)!::write(exec_pipe[1], &e, sizeof e);
      _exit(127);
    }
    execve(program.c_str(), cargv.data(), cenv.data());
    int e = errno;
    (void)!::write(exec_pipe[1], &e, sizeof e);
    _exit(127);
  }

  // Parent: keep only our ends.
  if (child_in != pty.slave) close_fd(child_in);
  // The parent must give up the slave and the write ends, or the outputs would never report their
  // end and the loop below would wait for the guard.
  close_fd(pty.slave);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(exec_pipe[1]);
  int exec_errno = 0;
  ssize_t got;
  // Waits until the child has either replaced itself or failed. This ends only because the parent
  // closed its own write end just before.
  do got = ::read(exec_pipe[0], &exec_errno, sizeof exec_errno);
  while (got < 0 && errno == EINTR);
  close_fd(exec_pipe[0]);
  if (got > 0) {
    // The failed child is reaped here, and its errno is put in place after the closes, which could
    // change it.
    waitpid(pid, nullptr, 0);
    close_fd(pty.master);
    close_fd(feed);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    errno = exec_errno;
    fail_sys("cannot start " + program);
  }

  Result r;
  int out_fd = opt.stdout_tty ? pty.master : out_pipe[0];
  int err_fd = err_pipe[0];
  // The master may also carry typed input, and a full terminal buffer must not block the parent.
  if (pty.master >= 0) set_nonblocking(pty.master);
  bool out_open = true, err_open = true;
  bool feeding_tty = opt.input == Input::Tty;
  long long deadline = now_ms() + static_cast<long long>(opt.guard_seconds) * 1000;
  bool killed = false;

  // The loop ends when both outputs are closed, not when the child exits, so output still buffered
  // at exit is collected.
  while (out_open || err_open) {
    pollfd fds[3];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) {
      out_i = static_cast<int>(n);
      fds[n++] = {out_fd, POLLIN, 0};
    }
    if (err_open) {
      err_i = static_cast<int>(n);
      fds[n++] = {err_fd, POLLIN, 0};
    }
    // The input is polled only while bytes remain; an idle writable descriptor would make poll
    // return at once, over and over.
    if (feed >= 0 && !pending.empty()) {
      in_i = static_cast<int>(n);
      fds[n++] = {feed, POLLOUT, 0};
    } else if (feeding_tty && !pending.empty()) {
      in_i = static_cast<int>(n);
      fds[n++] = {pty.master, POLLOUT, 0};
    }
    long long left = deadline - now_ms();
    if (left <= 0) {
      if (!killed) {
        kill(pid, SIGKILL);
        killed = true;
        ADD_FAILURE() << "child still running after " << opt.guard_seconds << " s; killed";
      }
      // After the kill, the loop goes on for the remaining output, with a fresh 5 seconds so that
      // the poll timeout stays positive.
      deadline = now_ms() + 5000;
      left = 5000;
    }
    int pr = poll(fds, n, static_cast<int>(left));
    if (pr < 0) {
      if (errno == EINTR) continue;
      fail_sys("poll");
    }
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      int fd = fds[in_i].fd;
      ssize_t w = ::write(fd, pending.data(), pending.size());
      if (w > 0) {
        // Only the accepted part is dropped: if 5 of 8 bytes went out, 3 wait for the next round.
        pending.erase(0, static_cast<size_t>(w));
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        pending.clear();  // the child closed its input
      }
      // Closing the pipe is what signals end of input. The terminal master stays open, since its
      // end of input was sent as characters and it may still deliver output.
      if (pending.empty() && fd == feed) close_fd(feed);
    }
    bool grew = false;
    auto drain = [&](int i, bool &open_flag, std::string &sink) {
      // A writer that has closed may show up as POLLHUP alone, so that must lead to a read too;
      // the read then tells the end from leftover data.
      if (i < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) return;
      char buf[65536];
      ssize_t rd = ::read(fds[i].fd, buf, sizeof buf);
      if (rd > 0) {
        sink.append(buf, static_cast<size_t>(rd));
        grew = true;
      } else if (rd == 0 || (errno != EAGAIN && errno != EINTR)) {
        open_flag = false;  // end of file, or EIO from a pty master whose slave is closed
      }
    };
    drain(out_i, out_open, r.out);
    drain(err_i, err_open, r.err);
    // The callback gets all the output so far, not just the new part, and the pid lets a test
    // signal the child at a chosen point.
    if (grew && opt.on_output) opt.on_output(pid, r.out, r.err);
  }

  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  close_fd(feed);
  close_fd(pty.master);
  close_fd(out_pipe[0]);
  close_fd(err_pipe[0]);
  if (WIFEXITED(st)) {
    r.status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    r.signal = WTERMSIG(st);
  }
  return r;
}

std::string archive_source(Input input, const std::vector<uint8_t> &archive, Options &opt) {
  // For input other than a pipe, opt is left alone and the returned name refers to a file that
  // this function does not create.
  if (input != Input::Pipe) return "arc.lzh";
  opt.input = input;
  opt.stdin_data.assign(archive.begin(), archive.end());
  return "-";
}

}  // namespace e2e
