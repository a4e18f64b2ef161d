// Unpacking one member by its method number.
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "extract.h"

#include <algorithm>
#include <memory>

#include "append.h"
#include "crcio.h"
#include "progress.h"
#include "slidehuf.h"
#include "util.h"

codec_result decode_lzhuf(FILE *infp, FILE *outfp, long original_size, long packed_size, const char *name,
                          int method, const progress_hook &progress) {
  const method_info &m = method_table[method];
  codec_result r{};
  start_indicator(name);
  progress_begin(name, static_cast<uint64_t>(original_size), verify_mode ? nullptr : outfp);
  if (m.stored) {
    // No more than the packed size is copied, since what follows belongs to
    // the next member; data that ends before the member's size is damage, as
    // for a packed member whose data ends early.
    const long size = std::min(original_size, packed_size);
    r.original = r.packed =
        static_cast<uint32_t>(copyfile(infp, verify_mode ? nullptr : outfp, size, 2, &r.crc));
    r.ended_early = r.original < static_cast<uint32_t>(original_size);
  } else {
    // The stream is large; it lives on the heap for the one member. Its
    // buffers and fast tables are filled before they are read, so they are
    // not cleared first.
    std::unique_ptr<decode_stream> s(new decode_stream);
    s->progress = progress.report ? progress : progress_display_hook();
    interfacing io{infp, outfp, static_cast<uint32_t>(original_size), static_cast<uint32_t>(packed_size), m.dicbit,
                   method};
    r = decode(*s, io, m);
  }
  finish_indicator(name, verify_mode ? "Tested  " : "Melted  ");
  return r;
}
