// The records that pass one member between the archive commands and the
// codecs: what to code (interfacing), what came of it (codec_result), and the
// optional progress callback. See docs/ARCHITECTURE.md.
#pragma once

#include <cstdint>
#include <cstdio>

// One member to code: its streams, sizes and method number.
struct interfacing {
  FILE *infile;       // the file being added, or the archive at the packed data
  FILE *outfile;      // the new archive, or the extracted file (null: nothing written)
  uint32_t original;  // bytes of the member's data (the packed-size limit when encoding)
  uint32_t packed;    // bytes of packed data (decoding)
  int dicbit;         // dictionary size as a power of two (decoding)
  int method;         // method number
};

// What coding one member gave.
struct codec_result {
  uint16_t crc;       // CRC-16 of the data read (encoding) or produced (decoding)
  uint32_t original;  // data bytes read / produced
  uint32_t packed;    // packed bytes written / taken from the archive
  bool unpackable;    // encoding stopped: the packed data reached the limit
  bool ended_early;   // decoding stopped: the packed data ran out
};

// Called with the number of input bytes consumed so far (encoding: bytes of
// the file read; decoding: bytes of output produced), at most once per
// buffer refill or dictionary flush. A null `report` costs nothing.
struct progress_hook {
  void (*report)(void *context, uint64_t done) = nullptr;
  void *context = nullptr;
};
