// Writes the seed inputs of the fuzz targets: make_fuzz_seeds DIR
// (make fuzz-seeds gives it tests/fuzz/seeds).
#include <cstdio>

#include "support/fuzz_seeds.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_fuzz_seeds DIR\n");
    return 1;
  }
  if (!fuzz_seeds::write_all(argv[1])) {
    perror(argv[1]);
    return 1;
  }
  return 0;
}
