// Decodes arbitrary bytes as the packed data of a member of any method.
// Input: see decode_input in decode_target.h (the original size is kept
// below a cap that grows with the packed data).
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common.h"
#include "crcio.h"
#include "decode_target.h"
#include "extract.h"
#include "slidehuf.h"
#include "support/exit_hook.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  quiet = TRUE;
  verify_mode = TRUE;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  const DecodeInput m = decode_input(data, size);
  // fmemopen wants a non-empty buffer; an empty member reads from a dummy byte.
  static uint8_t dummy = 0;
  void *buf = size > 4 ? const_cast<uint8_t *>(data + 4) : &dummy;
  FILE *in = fmemopen(buf, size > 4 ? size - 4 : 1, "r");
  if (in == nullptr) return 0;
  try {
    ScopedExitHook hook;
    const codec_result r = decode_lzhuf(in, nullptr, m.original, m.packed, "fuzz", m.method);
    check_bounds(m.method, m.packed, m.original, r, in);
  } catch (const ProcessExit &) {
    // a failed allocation ends the process through the exit hook
  }
  fclose(in);
  return 0;
}
