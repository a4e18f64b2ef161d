// Environment entries that load the signal shim (tests/shim/kesto_shim.cpp)
// into a child process, for e2e::Options::env.
#pragma once

#include <csignal>
#include <string>
#include <vector>

namespace shim {

struct Trigger {
  std::string func;          // libc function to watch, e.g. "fwrite"
  int nth = 1;               // the matching call that raises the signal
  int signal = SIGINT;       // signal to raise
  std::string match;         // substring the path must contain ("" = any)
  bool after = false;        // raise after performing the call instead of before
  std::string trace;         // file that receives one line per watched call ("" = none)
  int fail_errno = 0;        // non-zero: make the call fail with this errno instead of raising
};

inline std::vector<std::string> env(const Trigger &t) {
  std::vector<std::string> e = {
      std::string("LD_PRELOAD=") + KESTO_SHIM,
      // A sanitized kesto insists that its runtime comes first; the shim is loaded before it.
      "ASAN_OPTIONS=verify_asan_link_order=0",
      "KESTO_SHIM_FUNC=" + t.func,
      "KESTO_SHIM_NTH=" + std::to_string(t.nth),
      "KESTO_SHIM_SIGNAL=" + std::to_string(t.signal),
      "KESTO_SHIM_WHEN=" + std::string(t.after ? "after" : "before"),
  };
  if (!t.match.empty()) e.push_back("KESTO_SHIM_MATCH=" + t.match);
  if (!t.trace.empty()) e.push_back("KESTO_SHIM_TRACE=" + t.trace);
  if (t.fail_errno) e.push_back("KESTO_SHIM_FAIL=" + std::to_string(t.fail_errno));
  return e;
}

}  // namespace shim
