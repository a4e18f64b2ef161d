// Packs arbitrary bytes and unpacks them again: the result must be the data
// (with CR LF line ends in text mode), and the CRCs must agree.
// Input: byte 0 selects the method (bit 0: -lh1-; else bit 2: -lh7-, bit 3:
// -lh6-; else -lh5-) and text mode (bit 1); the rest is the file's data.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common.h"
#include "crcio.h"
#include "extract.h"
#include "slidehuf.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  quiet = TRUE;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const int method = (data[0] & 1)   ? LZHUFF1_METHOD_NUM
                     : (data[0] & 4) ? LZHUFF7_METHOD_NUM
                     : (data[0] & 8) ? LZHUFF6_METHOD_NUM
                                     : LZHUFF5_METHOD_NUM;
  const bool text = (data[0] & 2) != 0;
  const uint8_t *file = data + 1;
  const size_t n = size - 1;
  // One stream per method codes every input, as a stream codes the members
  // of a run: setting up a fresh one (window, finder tables) would cost more
  // than coding a small input.
  static encode_stream streams[METHOD_COUNT];
  static int run_methods[METHOD_COUNT];
  encode_stream &s = streams[method];
  if (s.method == nullptr) run_methods[method] = encode_alloc(s, method);
  const int run_method = run_methods[method];

  std::vector<uint8_t> want;
  for (size_t i = 0; i < n; i++) {
    if (text && file[i] == '\n') want.push_back('\r');
    want.push_back(file[i]);
  }

  FILE *in = fmemopen(const_cast<uint8_t *>(file), n, "r");
  char *packed = nullptr;
  size_t packed_len = 0;
  FILE *out = open_memstream(&packed, &packed_len);
  interfacing io{};
  io.infile = in;
  io.outfile = out;
  io.original = static_cast<uint32_t>(2 * n + 64);  // room enough: coding never stops early
  text_mode = text;
  const codec_result r = encode(s, io);
  text_mode = FALSE;
  fclose(in);
  fclose(out);
  if (r.unpackable || r.original != want.size() || r.packed != packed_len) __builtin_trap();

  char *back = nullptr;
  size_t back_len = 0;
  static uint8_t dummy = 0;
  FILE *pin = packed_len ? fmemopen(packed, packed_len, "r") : fmemopen(&dummy, 1, "r");
  FILE *bout = open_memstream(&back, &back_len);
  const codec_result back_r = decode_lzhuf(pin, bout, static_cast<long>(r.original), static_cast<long>(packed_len),
                                           "fuzz", run_method);
  fclose(pin);
  fclose(bout);
  if (back_len != want.size() || (back_len && memcmp(back, want.data(), back_len) != 0)) __builtin_trap();
  if (back_r.crc != r.crc) __builtin_trap();
  free(packed);
  free(back);
  return 0;
}
