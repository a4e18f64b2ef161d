// In-process driver of the encoder for benchmarks, used while the add command
// is not available:
//   kbench a ARCHIVE FILE...   writes a new archive of the files (-lh5-,
//                              stored when packing does not pay), as the add
//                              command would, without its merge and messages
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "append.h"
#include "common.h"
#include "crcio.h"
#include "header.h"
#include "util.h"

static void add_file(FILE *arc, const char *name) {
  struct stat st;
  if (stat(name, &st) != 0 || !S_ISREG(st.st_mode)) {
    perror(name);
    kesto_exit(1);
  }
  LzHeader hdr;
  init_header(name, &st, &hdr);
  FILE *in = fopen(name, "rb");
  if (!in) {
    perror(name);
    kesto_exit(1);
  }
  long header_pos = ftell(arc);
  write_header(arc, &hdr);
  if (hdr.original_size > 0) {
    long data_pos = ftell(arc);
    long original = 0, packed = 0;
    hdr.crc = static_cast<uint16_t>(encode_lzhuf(in, arc, hdr.original_size, &original, &packed, name, hdr.method));
    if (packed >= original) {
      fseek(in, 0, SEEK_SET);
      fseek(arc, data_pos, SEEK_SET);
      hdr.crc = static_cast<uint16_t>(encode_stored_crc(in, arc, hdr.original_size, &original, &packed));
      fflush(arc);
      if (ftruncate(fileno(arc), ftell(arc)) != 0) perror("ftruncate");
      memcpy(hdr.method, "-lh0-", 5);
    }
    hdr.original_size = static_cast<int32_t>(original);
    hdr.packed_size = static_cast<int32_t>(packed);
    long next_pos = ftell(arc);
    fseek(arc, header_pos, SEEK_SET);
    write_header(arc, &hdr);
    fseek(arc, next_pos, SEEK_SET);
  }
  fclose(in);
}

int main(int argc, char **argv) {
  if (argc < 3 || strcmp(argv[1], "a") != 0) {
    fprintf(stderr, "usage: kbench a ARCHIVE FILE...\n");
    return 2;
  }
  FILE *arc = fopen(argv[2], "w+b");
  if (!arc) {
    perror(argv[2]);
    return 1;
  }
  quiet = TRUE;
  make_crctable();
  for (int i = 3; i < argc; i++) add_file(arc, argv[i]);
  putc(0, arc);
  if (fclose(arc) != 0) {
    perror(argv[2]);
    return 1;
  }
  return 0;
}
