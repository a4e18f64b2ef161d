// Runs kesto in a private mount namespace with a /tmp of its own, so that a
// test can see exactly what the run left in /tmp, and can put /tmp on another
// file system than the archive. Needs root (unshare -m, mount); tests call
// private_tmp::available() and skip otherwise. Header-only: it serves the
// end-to-end tests alone.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace private_tmp {

enum class Kind {
  SandboxDir,  // /tmp is the sandbox directory `dir` (bind mount): same file system as the sandbox
  Tmpfs,       // /tmp is a fresh tmpfs: another file system than the sandbox
};

struct Setup {
  Kind kind = Kind::SandboxDir;
  std::string dir = "private-tmp";  // SandboxDir: sandbox-relative directory used as /tmp
  std::string tmpfs_size;           // Tmpfs: size option ("" = default)
  // Mounts a tmpfs of this size (e.g. "64k") over the sandbox-relative
  // directory `small_fs`; the files in it before the run are copied in first,
  // and everything in it afterwards is copied out again to `small_fs` + ".out".
  // Used with the sandbox root as working directory (opt.cwd empty).
  std::string small_fs;
  std::string small_fs_size;
  std::vector<std::string> kesto_env;  // NAME=VALUE entries for kesto alone (e.g. the shim's)
};

struct Outcome {
  e2e::Result result;             // kesto's own output and ending
  std::vector<std::string> left;  // names left in the private /tmp, sorted
};

inline bool available() {
  static const bool ok = [] {
    if (geteuid() != 0) return false;
    // The run covers /tmp: the program and the shim must lie elsewhere.
    for (const char *path : {KESTO_BINARY, KESTO_SHIM})
      if (std::string(path).rfind("/tmp/", 0) == 0) return false;
    e2e::Result r =
        e2e::run_program("/usr/bin/unshare", {"unshare", "-m", "sh", "-c", "mount -t tmpfs tmpfs /mnt"}, "", {});
    return r.status == 0;
  }();
  return ok;
}

inline Outcome run(const e2e::Sandbox &sb, const std::vector<std::string> &args, const Setup &setup,
                   const e2e::Options &opt = {}) {
  const std::string listing = sb.path(".private-tmp-left");
  std::string script = "exec 9>\"$LISTING\" || exit 90\n";
  if (!setup.small_fs.empty()) {
    std::string size = setup.small_fs_size.empty() ? "" : " -o size=" + setup.small_fs_size;
    script += "cp -a \"$SMALL\" \"$SMALL.in\" && mount -t tmpfs" + size +
              " tmpfs \"$SMALL\" && cp -a \"$SMALL.in/.\" \"$SMALL/\" || exit 91\n";
  }
  if (setup.kind == Kind::SandboxDir) {
    script += "mkdir -p \"$TMPSRC\" && mount --bind \"$TMPSRC\" /tmp || exit 92\n";
  } else {
    std::string size = setup.tmpfs_size.empty() ? "" : " -o size=" + setup.tmpfs_size;
    script += "mount -t tmpfs" + size + " tmpfs /tmp || exit 92\n";
  }
  script += "\"$@\"\nst=$?\nls -A /tmp >&9\n";
  if (!setup.small_fs.empty()) script += "mkdir -p \"$SMALL.out\" && cp -a \"$SMALL/.\" \"$SMALL.out/\"\n";
  script += "exit $st\n";

  std::vector<std::string> argv = {"unshare", "-m", "env", "LISTING=" + listing, "TMPSRC=" + sb.path(setup.dir)};
  // Paths below the sandbox are reached relative to the working directory:
  // the sandbox itself lies in the /tmp that the run covers.
  if (!setup.small_fs.empty()) argv.push_back("SMALL=./" + setup.small_fs);
  argv.insert(argv.end(), {"sh", "-c", script, "sh", "env"});
  argv.insert(argv.end(), setup.kesto_env.begin(), setup.kesto_env.end());
  argv.push_back(KESTO_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());

  std::string cwd = opt.cwd.empty() ? sb.root() : sb.path(opt.cwd);
  Outcome o;
  o.result = e2e::run_program("/usr/bin/unshare", argv, cwd, opt);
  // The shell reports a child ended by signal n as status 128 + n.
  if (o.result.status > 128 && o.result.status < 128 + 65) {
    o.result.signal = o.result.status - 128;
    o.result.status = -1;
    // ...and tells of some signals on its own standard error, after the program's output.
    std::string &err = o.result.err;
    for (const std::string notice : {"Hangup\n", "Terminated\n", "Quit\n", "Quit (core dumped)\n", "Killed\n"}) {
      if (err.size() >= notice.size() && err.compare(err.size() - notice.size(), notice.size(), notice) == 0) {
        err.resize(err.size() - notice.size());
        break;
      }
    }
  }
  std::ifstream in(listing);
  for (std::string line; std::getline(in, line);) o.left.push_back(line);
  std::sort(o.left.begin(), o.left.end());
  unlink(listing.c_str());
  return o;
}

}  // namespace private_tmp
