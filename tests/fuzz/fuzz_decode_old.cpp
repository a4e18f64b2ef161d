// Decodes arbitrary bytes as the packed data of a member of one of the older
// and foreign methods (-lh1-, -lh2-, -lh3-, -lzs-, -lz5-, -pm2-).
// Input: byte 0 picks the method, bytes 1..2 the original size (kept below a
// cap that grows with the packed data, see decode_target.h), the rest the
// packed data.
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
  static const int methods[] = {LZHUFF1_METHOD_NUM, LZHUFF2_METHOD_NUM, LZHUFF3_METHOD_NUM,
                                LARC_METHOD_NUM,    LARC5_METHOD_NUM,   PMARC2_METHOD_NUM};
  if (size < 4) return 0;
  const int method = methods[data[0] % 6];
  const long original = capped_original((unsigned{data[1]} << 8) | data[2], size - 3);
  FILE *in = fmemopen(const_cast<uint8_t *>(data + 3), size - 3, "r");
  if (in == nullptr) return 0;
  try {
    ScopedExitHook hook;
    const codec_result r = decode_lzhuf(in, nullptr, original, static_cast<long>(size - 3), "fuzz", method);
    check_bounds(method, static_cast<long>(size - 3), original, r, in);
  } catch (const ProcessExit &) {
  }
  fclose(in);
  return 0;
}
