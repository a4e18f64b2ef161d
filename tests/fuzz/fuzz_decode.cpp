// Decodes arbitrary bytes as the packed data of a member of any method.
// Input: byte 0 the method number (taken modulo the number of methods),
// bytes 1 and 2 the original size (kept below a cap that grows with the
// packed data, see decode_target.h), byte 3 a packed-size cut (0: all the
// rest), the rest the packed data.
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
  const int method = data[0] % METHOD_COUNT;
  long packed = static_cast<long>(size - 4);
  if (data[3] != 0 && data[3] < packed) packed = data[3];
  const long original = capped_original((unsigned{data[1]} << 8) | data[2], static_cast<size_t>(packed));
  // fmemopen wants a non-empty buffer; an empty member reads from a dummy byte.
  static uint8_t dummy = 0;
  void *buf = size > 4 ? const_cast<uint8_t *>(data + 4) : &dummy;
  FILE *in = fmemopen(buf, size > 4 ? size - 4 : 1, "r");
  if (in == nullptr) return 0;
  try {
    ScopedExitHook hook;
    const codec_result r = decode_lzhuf(in, nullptr, original, packed, "fuzz", method);
    check_bounds(method, packed, original, r, in);
  } catch (const ProcessExit &) {
    // methods whose decoders are not built yet end with a fatal error
  }
  fclose(in);
  return 0;
}
