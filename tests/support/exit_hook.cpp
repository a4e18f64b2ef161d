// Makes fatal errors and codec exits throw inside the test process.
#include "support/exit_hook.h"

#include "common.h"

static void throw_exit(int status) { throw ProcessExit{status}; }

ScopedExitHook::ScopedExitHook() : saved(kesto_exit_hook) { kesto_exit_hook = throw_exit; }
ScopedExitHook::~ScopedExitHook() { kesto_exit_hook = saved; }
