// Environment entries that load the signal shim (tests/shim/kesto_shim.cpp)
// into a child process, for e2e::Options::env. Example:
//   opt.env = shim::env(shim::Trigger("fwrite").nth(3).match("big.bin").signal(SIGHUP));
#pragma once

#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace shim {

class Trigger {
 public:
  explicit Trigger(std::string func) : func_(std::move(func)) {}
  Trigger &nth(int n) {  // the matching call that triggers (1 = the first)
    nth_ = n;
    return *this;
  }
  Trigger &signal(int s) {  // signal to raise (default SIGINT)
    signal_ = s;
    return *this;
  }
  Trigger &match(std::string m) {  // substring the call's path must contain
    match_ = std::move(m);
    return *this;
  }
  Trigger &after() {  // raise after performing the call instead of before
    after_ = true;
    return *this;
  }
  Trigger &fail(int err) {  // make the call fail with this errno instead of raising
    fail_ = err;
    return *this;
  }
  Trigger &trace(std::string file) {  // append one line per watched call to file
    trace_ = std::move(file);
    return *this;
  }
  Trigger &hold(std::string fifo) {  // wait at the call until a byte arrives on the FIFO
    hold_ = std::move(fifo);
    return *this;
  }

  std::vector<std::string> env() const {
    // A sanitized kesto insists that its runtime comes first; the shim is loaded before it.
    std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
    if (const char *old = getenv("ASAN_OPTIONS"); old && *old) asan += std::string(":") + old;
    std::vector<std::string> e = {
        std::string("LD_PRELOAD=") + KESTO_SHIM,
        asan,
        "KESTO_SHIM_FUNC=" + func_,
        "KESTO_SHIM_NTH=" + std::to_string(nth_),
        "KESTO_SHIM_SIGNAL=" + std::to_string(signal_),
        "KESTO_SHIM_WHEN=" + std::string(after_ ? "after" : "before"),
    };
    if (!match_.empty()) e.push_back("KESTO_SHIM_MATCH=" + match_);
    if (!trace_.empty()) e.push_back("KESTO_SHIM_TRACE=" + trace_);
    if (fail_) e.push_back("KESTO_SHIM_FAIL=" + std::to_string(fail_));
    if (!hold_.empty()) e.push_back("KESTO_SHIM_HOLD=" + hold_);
    return e;
  }

 private:
  std::string func_;
  int nth_ = 1;
  int signal_ = SIGINT;
  std::string match_;
  bool after_ = false;
  int fail_ = 0;
  std::string trace_;
  std::string hold_;
};

inline std::vector<std::string> env(const Trigger &t) { return t.env(); }

}  // namespace shim
