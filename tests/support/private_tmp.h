// Runs kesto in a private mount namespace with a /tmp of its own, so that a
// test can see exactly what the run left in /tmp, and can put /tmp on another
// file system than the archive. Needs root (unshare -m, mount); tests call
// private_tmp::available() and skip otherwise.
#pragma once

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

bool available();
Outcome run(const e2e::Sandbox &sb, const std::vector<std::string> &args, const Setup &setup,
            const e2e::Options &opt = {});

}  // namespace private_tmp
