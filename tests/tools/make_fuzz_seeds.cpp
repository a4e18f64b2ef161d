// Writes the seed inputs of the fuzz targets: make_fuzz_seeds DIR
// (make fuzz-seeds gives it tests/fuzz/seeds). With --archive INPUT OUTPUT
// it writes the archive that an input of the whole-command target stands
// for, to look at a failing input with the program itself.
#include <cstdio>
#include <cstring>

#include "support/encode_io.h"
#include "support/fuzz_archive.h"
#include "support/fuzz_seeds.h"

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[1], "--archive") == 0) {
    const Bytes input = read_file(argv[2]);
    const Bytes archive = fuzz_archive::archive(fuzz_archive::parse(input.data(), input.size()));
    FILE *fp = fopen(argv[3], "wb");
    if (fp == nullptr || fwrite(archive.data(), 1, archive.size(), fp) != archive.size() || fclose(fp) != 0) {
      perror(argv[3]);
      return 1;
    }
    return 0;
  }
  if (argc != 2) {
    fprintf(stderr, "usage: make_fuzz_seeds DIR | make_fuzz_seeds --archive INPUT OUTPUT\n");
    return 1;
  }
  if (!fuzz_seeds::write_all(argv[1])) {
    perror(argv[1]);
    return 1;
  }
  return 0;
}
