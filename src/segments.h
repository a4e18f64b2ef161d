// Packing one large -lh4-/-lh5- member on several threads with the bytes of
// the sequential encoder. See segments.cpp for how and why it is exact.
// Module map and state ownership: docs/ARCHITECTURE.md.
#pragma once

#include <cstdint>

#include "slidehuf.h"

// Shape of a segmented run. Zero fields take the product's values; tests
// pass small ones to make boundaries many and warm-ups short.
struct segment_params {
  unsigned threads = 1;   // finder threads
  uint32_t segment = 0;   // bytes per segment at most, a multiple of the window size (64 windows at most)
  uint32_t warmup = 0;    // positions a fresh finder runs before its segment (at least two windows)
  unsigned slots = 0;     // segments in flight at once (at least 2)
  bool all_blocks_to_workers = false;  // hand every block to the workers, also when they are all busy
  bool short_start = true;  // begin with short segments (an eighth, an eighth, a quarter, a half)
  // The member's size when known (0: not known). The segments are then cut
  // to a count that is a multiple of the thread count, so that the last
  // round keeps every worker busy; data beyond it goes on in segments of
  // the same size.
  uint64_t size = 0;
  bool paths_on_loop = false;  // leave the walk of every segment's item path to the coding loop
  // Tests: segment `hold` (0: none), once warmed up, waits until it and the
  // segment two after it have begun their checks, so that checks are sure
  // to run while a segment is being found and against an end state not yet
  // proven.
  uint64_t hold = 0;
};

// What a segmented run did at its segment boundaries.
struct segment_stats {
  unsigned segments = 0;     // segments found by workers (the live tail not counted)
  unsigned compared = 0;     // boundaries where a warm-started finder was checked
  unsigned redone = 0;       // ... and differed, so the segment was found again from the exact state
  unsigned caught_up = 0;    // ... up to a checkpoint where the two finders were equal, not to its end
  unsigned early_checks = 0;  // checks made before the segment before was proven exact
  unsigned rechecked = 0;    // checks made again: the end state checked against was replaced
  unsigned before_found = 0;  // checks begun while their segment was still being found
  uint64_t redone_positions = 0;  // positions found again
  unsigned from_start = 0;   // segments after the first whose finder ran from the data's start
  unsigned blocks_on_workers = 0;  // blocks of the block coder coded on worker threads
  // How the coding loop entered each segment's stored path: at the
  // segment's first position (its own), after walking some items over the
  // records, or not at all (walked to the segment's end).
  unsigned entered_on_path = 0;
  unsigned met_path = 0;
  unsigned never_met = 0;
  uint64_t stored_items = 0;  // items copied from stored paths
  unsigned paths_on_loop = 0;  // stored paths the coding loop walked itself (no worker had taken them)
  unsigned cut_paths = 0;     // stored paths whose items filled their room before the segment's end
};

// The shape of the product's runs with `threads` threads for a member of
// `size` bytes (0: not known).
segment_params segment_shape(unsigned threads, uint64_t size);

// Whether a member of `size` bytes packed with `method` (a method number,
// or compress_method) is found in segments with `threads` threads: -lh4- and
// -lh5- members of a few segments or more. Smaller members go whole to one
// thread.
bool segments_pay(int method, uint64_t size, unsigned threads);

// Codes one member like the sequential coding loop of the dictionary encoder
// (same packed bytes, CRC, progress reports and bytes-read count) for a
// stream that encode_alloc set up for -lh4- or -lh5-, and puts the bytes read
// in *read. False, with nothing read or written, when its memory or threads
// cannot be had: the sequential loop codes the member then.
bool encode_segmented(encode_stream &s, const segment_params &p, segment_stats *stats, uint32_t *read);

// encode() with the segment encoder and the given shape, whatever the
// member's size (s set up by encode_alloc for -lh4- or -lh5-); the
// sequential loop when the segment encoder cannot start.
codec_result encode_in_segments(encode_stream &s, const interfacing &io, const segment_params &p,
                                segment_stats *stats = nullptr);

// Stops the workers of a segmented run in progress on this thread (the exit
// path calls it before the process ends).
void stop_segment_workers();
