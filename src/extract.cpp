// Unpacking one member by its method number.
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "extract.h"

#include <algorithm>
#include <memory>
#include <new>

#include "append.h"
#include "crcio.h"
#include "progress.h"
#include "slidehuf.h"
#include "util.h"

namespace {
// The decoder's memory of one thread: the stream (some 80 KB) and the block
// coder's output buffer, kept from member to member. Allocating and freeing
// that much for each member made the allocator hand the memory back to the
// system every time, which with many small members on many threads cost
// more than the decoding.
struct decoder_memory {
  std::unique_ptr<decode_stream> stream;
  std::unique_ptr<uint8_t[]> buffer;
  size_t buffer_size = 0;
};
thread_local decoder_memory memory;
}  // namespace

// The thread's stream, in the state a new one has. Its buffers and fast
// tables are filled before they are read, so they are not cleared.
static decode_stream *fresh_stream(unsigned dicbit) {
  decoder_memory &d = memory;
  if (d.stream) {
    d.stream->~decode_stream();
    ::new (static_cast<void *>(d.stream.get())) decode_stream;
  } else {
    d.stream.reset(new decode_stream);
  }
  const size_t need = st1_buffer_need(1u << dicbit);
  if (d.buffer_size < need) {
    d.buffer.reset();  // the old one goes first: at most one is held
    d.buffer.reset(new (std::nothrow) uint8_t[need]);
    d.buffer_size = d.buffer ? need : 0;  // without it the loop allocates (and reports) itself
  }
  d.stream->st1_buffer = d.buffer.get();
  d.stream->st1_buffer_size = d.buffer_size;
  return d.stream.get();
}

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
    decode_stream *s = fresh_stream(m.dicbit);
    s->progress = progress.report ? progress : progress_display_hook();
    interfacing io{infp, outfp, static_cast<uint32_t>(original_size), static_cast<uint32_t>(packed_size), m.dicbit,
                   method};
    r = decode(*s, io, m);
  }
  finish_indicator(name, verify_mode ? "Tested  " : "Melted  ");
  return r;
}
