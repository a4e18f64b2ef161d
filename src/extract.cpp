// Unpacking one member by its method number.
#include "extract.h"

#include "append.h"
#include "crcio.h"
#include "progress.h"
#include "slidehuf.h"
#include "util.h"

int decode_lzhuf(FILE *infp, FILE *outfp, long original_size, long packed_size, const char *name, int method) {
  interface.method = method;
  interface.dicbit = 13;
  interface.infile = infp;
  interface.outfile = outfp;
  interface.original = static_cast<uint32_t>(original_size);
  interface.packed = static_cast<uint32_t>(packed_size);

  switch (method) {
    case LZHUFF0_METHOD_NUM:
    case PMARC0_METHOD_NUM:
    case LARC4_METHOD_NUM:
      start_indicator(name);
      progress_begin(static_cast<uint64_t>(original_size), verify_mode ? nullptr : outfp);
      copyfile(infp, verify_mode ? nullptr : outfp, original_size, 2);
      break;
    default:
      if (method == LARC_METHOD_NUM)
        interface.dicbit = 11;
      else if (method == LZHUFF1_METHOD_NUM || method == LZHUFF4_METHOD_NUM || method == LARC5_METHOD_NUM)
        interface.dicbit = 12;
      start_indicator(name);
      progress_begin(static_cast<uint64_t>(original_size), verify_mode ? nullptr : outfp);
      decode(&interface);
      break;
  }
  finish_indicator(name, verify_mode ? "Tested  " : "Melted  ");
  return crc;
}
