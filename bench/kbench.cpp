// In-process driver of the codecs for benchmarks:
//   kbench c IN OUT   packs IN with -lh5- into OUT (a 10-byte preamble: the
//                     data size, the packed size, the CRC-16, then the data)
//   kbench d IN OUT   unpacks such a file; OUT "-" writes nothing
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "crcio.h"
#include "intrface.h"
#include "slidehuf.h"

static void put32(FILE *f, uint32_t v) {
  for (int i = 0; i < 4; i++) putc(static_cast<int>((v >> (8 * i)) & 0xFF), f);
}
static uint32_t get32(FILE *f) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(getc(f) & 0xFF) << (8 * i);
  return v;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: kbench c|d IN OUT\n");
    return 2;
  }
  FILE *in = fopen(argv[2], "rb");
  if (!in) {
    perror(argv[2]);
    return 1;
  }
  make_crctable();
  interfacing io{};
  if (argv[1][0] == 'c') {
    FILE *out = fopen(argv[3], "wb");
    if (!out) {
      perror(argv[3]);
      return 1;
    }
    fseek(in, 0, SEEK_END);
    long size = ftell(in);
    rewind(in);
    fseek(out, 10, SEEK_SET);
    io.infile = in;
    io.outfile = out;
    io.original = static_cast<uint32_t>(size);
    io.method = encode_alloc(LZHUFF5_METHOD_NUM);
    encode(&io);
    rewind(out);
    put32(out, io.original);
    put32(out, io.packed);
    putc(crc & 0xFF, out);
    putc(crc >> 8, out);
    fclose(out);
  } else {
    FILE *out = strcmp(argv[3], "-") == 0 ? nullptr : fopen(argv[3], "wb");
    io.original = get32(in);
    io.packed = get32(in);
    unsigned want = static_cast<unsigned>(getc(in));
    want |= static_cast<unsigned>(getc(in)) << 8;
    io.infile = in;
    io.outfile = out;
    io.dicbit = 13;
    io.method = LZHUFF5_METHOD_NUM;
    decode(&io);
    if (out) fclose(out);
    if (crc != want) {
      fprintf(stderr, "CRC error\n");
      return 1;
    }
  }
  return 0;
}
