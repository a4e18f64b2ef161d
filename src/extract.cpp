// Unpacking one member by its method number.
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "extract.h"

#include <algorithm>
#include <memory>

#include "append.h"
#include "crcio.h"
#include "slidehuf.h"
#include "util.h"

// Copies a stored member: no more than its packed size, since what follows
// belongs to the next member. Data that ends before the member's size is
// damage, as for a packed member whose data ends early.
static codec_result copy_stored(FILE *infp, FILE *outfp, uint32_t original, uint32_t packed) {
  codec_result r{};
  unsigned char buf[4096];
  int putc_euc_cache = -1;
  const bool text_out = text_mode;
  uint32_t left = std::min(original, packed);
  while (left > 0) {
    const size_t n = fread(buf, 1, std::min<size_t>(left, sizeof buf), infp);
    if (n == 0) break;
    r.crc = calccrc(r.crc, buf, static_cast<unsigned>(n));
    if (outfp != nullptr && !verify_mode) {
      const bool failed = text_out ? fwrite_txt(putc_euc_cache, buf, static_cast<int>(n), outfp) != 0
                                   : fwrite(buf, 1, n, outfp) < n;
      if (failed) fatal_error("file write error\n");
    }
    left -= static_cast<uint32_t>(n);
    r.original += static_cast<uint32_t>(n);
  }
  r.packed = r.original;
  r.ended_early = r.original < original;
  return r;
}

codec_result decode_lzhuf(FILE *infp, FILE *outfp, long original_size, long packed_size, const char *name,
                          int method, const progress_hook &progress) {
  const method_info &m = method_table[method];
  codec_result r{};
  start_indicator(name);
  if (m.stored) {
    r = copy_stored(infp, outfp, static_cast<uint32_t>(original_size), static_cast<uint32_t>(packed_size));
  } else {
    // The stream is large; it lives on the heap for the one member. Its
    // buffers and fast tables are filled before they are read, so they are
    // not cleared first.
    std::unique_ptr<decode_stream> s(new decode_stream);
    s->progress = progress;
    interfacing io{infp, outfp, static_cast<uint32_t>(original_size), static_cast<uint32_t>(packed_size), m.dicbit,
                   method};
    r = decode(*s, io, m);
  }
  finish_indicator(name, verify_mode ? "Tested  " : "Melted  ");
  return r;
}
