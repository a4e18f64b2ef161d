// Packing one member with the run's method, and the progress indicator.
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "append.h"

#include <cstring>
#include <memory>

#include "crcio.h"
#include "progress.h"
#include "slidehuf.h"
#include "util.h"
#include "workers.h"

namespace {
// The encoder of one thread, kept from member to member with its window,
// finder and item buffer. A fresh one for each member cost more than
// packing a small file: the finder's tables were faulted in and the
// allocator handed them back to the system every time.
thread_local std::unique_ptr<encode_stream> thread_encoder;
}  // namespace

codec_result encode_lzhuf(FILE *infp, FILE *outfp, long size, const char *name, char *hdr_method,
                          const progress_hook &progress) {
  codec_result r{};
  int method = LZHUFF0_METHOD_NUM;
  if (compress_method > 0) {
    if (!thread_encoder) thread_encoder = std::make_unique<encode_stream>();
    encode_stream *s = thread_encoder.get();
    method = encode_alloc(*s, compress_method);
    s->progress = progress.report ? progress : progress_display_hook();
    // Members packed on a worker keep to it; one packed here may use them all.
    s->threads = on_worker_thread() ? 1 : static_cast<unsigned>(thread_count());
    interfacing io{infp, outfp, static_cast<uint32_t>(size), 0, 0, method};
    start_indicator(name);
    progress_begin(name, static_cast<uint64_t>(size), outfp);
    r = encode(*s, io);
  } else {
    start_indicator(name);
    progress_begin(name, static_cast<uint64_t>(size), outfp);
    copyfile(infp, outfp, size, 1, &r.crc);
    r.original = r.packed = static_cast<uint32_t>(size);
  }
  memcpy(hdr_method, method_table[method].id, 5);

  finish_indicator2(name, "Frozen");
  return r;
}

void start_indicator(const char *name) {
  if (captured *c = current_capture()) {
    std::string text = std::string(name) + "\t- ";
    c->add(captured::indicator, text.data(), text.size());
    return;
  }
  if (quiet) return;
  printf("%s\t- ", name);
  fflush(stdout);
}

// Ends the indicator line of an unpacked member.
void finish_indicator(const char *, const char *msg) {
  if (captured *c = current_capture()) {
    std::string text = std::string(msg) + "\n";
    c->add(captured::indicator, text.data(), text.size());
    return;
  }
  progress_end();
  if (quiet) return;
  printf("%s\n", msg);
  fflush(stdout);
}

// Ends the indicator line of a packed member.
void finish_indicator2(const char *name, const char *msg) { finish_indicator(name, msg); }
