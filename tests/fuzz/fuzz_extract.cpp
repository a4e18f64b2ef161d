// Fuzz target: the input is an archive (after one flag byte), printed with
// the p walk. The printed data goes to a sink that refuses to take more than
// a bounded amount per input, so members that claim gigabytes end quickly
// with a write error instead of a time-out.
// Flag byte: bit 0 option q, bit 1 option v, bit 2 the archive stands in for
// standard input (unselected members are then read and dropped, not seeked).
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "common.h"
#include "crcio.h"
#include "ext.h"
#include "support/exit_hook.h"

static size_t budget;

static ssize_t sink_write(void *, const char *, size_t n) {
  if (n > budget) {
    errno = ENOSPC;
    return 0;  // a cookie write reports failure with 0, never a negative count
  }
  budget -= n;
  return static_cast<ssize_t>(n);
}

static FILE *sink() {
  cookie_io_functions_t io{};
  io.write = sink_write;
  return fopencookie(nullptr, "w", io);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  stdout = sink();
  stderr = sink();
  output_to_stdout = TRUE;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  FILE *in = fmemopen(const_cast<uint8_t *>(data + 1), size - 1, "rb");
  if (!in) return 0;
  quiet = data[0] & 1;
  verbose = (data[0] >> 1) & 1;
  FILE *saved_stdin = stdin;
  if (data[0] & 4) stdin = in;
  budget = 1 << 16;
  clearerr(stdout);
  try {
    ScopedExitHook hook;
    extract_members(in);
  } catch (const ProcessExit &) {
  }
  stdin = saved_stdin;
  fclose(in);
  return 0;
}
