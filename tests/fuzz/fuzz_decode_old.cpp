// Decodes arbitrary bytes as the packed data of a member of one of the older
// and foreign methods (-lh1-, -lh2-, -lh3-, -lzs-, -lz5-, -pm2-).
// Input: see decode_old_input in decode_target.h (the original size is kept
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
  const DecodeInput m = decode_old_input(data, size);
  FILE *in = fmemopen(const_cast<uint8_t *>(data + m.offset), size - m.offset, "r");
  if (in == nullptr) return 0;
  try {
    ScopedExitHook hook;
    const codec_result r = decode_lzhuf(in, nullptr, m.original, m.packed, "fuzz", m.method);
    check_bounds(m.method, m.packed, m.original, r, in);
  } catch (const ProcessExit &) {
  }
  fclose(in);
  return 0;
}
