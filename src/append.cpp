// Packing one member with the run's method, and the progress indicator.
#include "append.h"

#include <cstring>

#include "crcio.h"
#include "progress.h"
#include "slidehuf.h"
#include "util.h"

interfacing interface;

// Method number chosen at the first packed member; kept for the whole run.
static int run_method = -1;

void reset_encode_lzhuf() { run_method = -1; }

int encode_lzhuf(FILE *infp, FILE *outfp, long size, long *original_size_var, long *packed_size_var,
                 const char *name, char *hdr_method) {
  if (run_method < 0) {
    run_method = compress_method;
    if (run_method > 0) run_method = encode_alloc(compress_method);
  }
  interface.method = run_method;

  if (run_method > 0) {
    interface.infile = infp;
    interface.outfile = outfp;
    interface.original = static_cast<uint32_t>(size);
    start_indicator(name);
    progress_begin(static_cast<uint64_t>(size), outfp);
    encode(&interface);
    *packed_size_var = interface.packed;
    *original_size_var = interface.original;
  } else {
    start_indicator(name);
    progress_begin(static_cast<uint64_t>(size), outfp);
    copyfile(infp, outfp, size, 1);
    *packed_size_var = *original_size_var = size;
  }
  memcpy(hdr_method, "-lh -", 5);
  hdr_method[3] = static_cast<char>('0' + run_method);

  finish_indicator2(name, "Frozen");
  return crc;
}

void start_indicator(const char *name) {
  if (quiet) return;
  printf("%s\t- ", name);
  fflush(stdout);
}

// Ends the indicator line of an unpacked member.
void finish_indicator(const char *, const char *msg) {
  progress_end();
  if (quiet) return;
  printf("%s\n", msg);
  fflush(stdout);
}

// Ends the indicator line of a packed member.
void finish_indicator2(const char *name, const char *msg) { finish_indicator(name, msg); }
