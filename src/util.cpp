#include "util.h"

#include <cstdlib>

#include "crcio.h"

// ---- not built yet ----
int my_toupper(int) { fatal_error("my_toupper: not built yet"); }
int strucmp(const char *, const char *) { fatal_error("strucmp: not built yet"); }
boolean archive_is_msdos_sfx1(const char *) { fatal_error("archive_is_msdos_sfx1: not built yet"); }
boolean skip_msdos_sfx1_code(FILE *) { fatal_error("skip_msdos_sfx1_code: not built yet"); }
char *convdelim(char *, char) { fatal_error("convdelim: not built yet"); }

// ---- stored copy ----

namespace {
// The copy buffer, freed however the copy ends.
struct CopyBuffer {
  unsigned char *p;
  ~CopyBuffer() { free(p); }
};
}  // namespace

constexpr int COPY_BUFFER_SIZE = 2048;

// crc_flg: 0 plain copy; 1 with CRC; 2 with CRC and text conversion on output;
// 3 with CRC and text conversion on input (then the copy runs to the end of f1).
long copyfile(FILE *f1, FILE *f2, long size, int crc_flg) {
  CopyBuffer buf{static_cast<unsigned char *>(malloc(COPY_BUFFER_SIZE))};
  if (buf.p == nullptr) fatal_error("virtual memory exhausted.\n");

  const bool text_in = crc_flg == 3 && text_mode;
  const bool text_out = crc_flg == 2 && text_mode;
  crc = 0;
  if (crc_flg != 0 && text_mode) init_code_cache();

  long total = 0;
  while (size > 0) {
    int n;
    if (text_in) {
      n = fread_txt(buf.p, COPY_BUFFER_SIZE, f1);
      // A read error ends the copy as a failure, also when it left nothing to copy.
      if (ferror(f1)) fatal_error("file read error\n");
      if (n == 0) break;
    } else {
      n = size < COPY_BUFFER_SIZE ? static_cast<int>(size) : COPY_BUFFER_SIZE;
      if (fread(buf.p, 1, static_cast<size_t>(n), f1) < static_cast<size_t>(n)) fatal_error("file read error\n");
    }
    if (f2 != nullptr) {
      if (text_out) {
        if (fwrite_txt(buf.p, n, f2)) fatal_error("file write error\n");
      } else if (fwrite(buf.p, 1, static_cast<size_t>(n), f2) < static_cast<size_t>(n)) {
        fatal_error("file write error\n");
      }
    }
    if (crc_flg != 0) calccrc(buf.p, static_cast<unsigned>(n));
    total += n;
    if (!text_in) size -= n;
  }
  return total;
}

int encode_stored_crc(FILE *ifp, FILE *ofp, long size, long *original_size_var, long *write_size_var) {
  *original_size_var = *write_size_var = copyfile(ifp, ofp, size, 3);
  return crc;
}
