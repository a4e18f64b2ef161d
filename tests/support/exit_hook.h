// While a ScopedExitHook lives, kesto_exit throws ProcessExit instead of ending the process.
#pragma once

struct ProcessExit {
  int status;
};

struct ScopedExitHook {
  ScopedExitHook();
  ~ScopedExitHook();
  ScopedExitHook(const ScopedExitHook &) = delete;
  ScopedExitHook &operator=(const ScopedExitHook &) = delete;
  void (*saved)(int);
};
