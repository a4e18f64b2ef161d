// End-to-end harness: runs the built kesto in a throw-away directory with a
// chosen standard input, and captures what it writes and how it ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace e2e {

struct Result {
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
  int status = -1;  // exit status when the process exited, else -1
  int signal = 0;   // terminating signal, or 0
};

// Standard input: /dev/null, a regular file, a pipe, a pseudo-terminal.
enum class Input { Null, File, Pipe, Tty };

struct Options {
  Input input = Input::Null;
  std::string stdin_data;        // content for File / Pipe / Tty (for Tty: typed, then end-of-input)
  bool stdout_tty = false;       // standard output is a pseudo-terminal (its bytes still land in out)
  int tty_columns = 0;           // the pseudo-terminal's width (0: the system's default, no size)
  std::string tz = "UTC";        // TZ of the child ("" leaves TZ unset)
  std::vector<std::string> env;  // extra NAME=VALUE entries
  std::string cwd;               // working directory relative to the sandbox root ("" = root)

  // Called after every chunk of output read from the child, with the child's
  // pid and everything captured so far. A test can send the child a signal
  // from here once a given line has appeared.
  std::function<void(pid_t pid, const std::string &out, const std::string &err)> on_output;
  // Upper bound on one run; a child still running then is killed with SIGKILL
  // and the test fails. Only a guard against hangs, never part of a check.
  int guard_seconds = 120;
};

// A fresh temporary directory under /tmp, removed with everything in it at destruction.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox &) = delete;
  Sandbox &operator=(const Sandbox &) = delete;

  const std::string &root() const;
  std::string path(const std::string &rel) const;
  void write(const std::string &rel, const std::string &bytes, int mode = 0644);  // makes parent dirs
  void write(const std::string &rel, const std::vector<uint8_t> &bytes, int mode = 0644);
  std::string read(const std::string &rel) const;
  bool exists(const std::string &rel) const;
  void mkdir(const std::string &rel, int mode = 0755);  // makes parent dirs
  // Every path below root, sorted, directories with a trailing '/'.
  std::vector<std::string> list() const;
  // Runs build/kesto with args (argv[0] is supplied) in root()/opt.cwd.
  Result run(const std::vector<std::string> &args, const Options &opt = {}) const;

 private:
  std::string root_;
};

// Sets opt up to read `archive` as the archive: the file arc.lzh (which the
// caller has written) or, for Input::Pipe, standard input. Returns the
// archive argument.
std::string archive_source(Input input, const std::vector<uint8_t> &archive, Options &opt);

// Runs any program (path, full argv) the way Sandbox::run runs kesto; cwd is absolute or "".
Result run_program(const std::string &program, const std::vector<std::string> &argv,
                   const std::string &cwd, const Options &opt);

}  // namespace e2e
