// Streams for driving the codecs in-process: packed input from bytes, output
// captured back into a string.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "intrface.h"

// A temporary stream holding `bytes`, positioned at its start.
FILE *stream_of(const std::vector<uint8_t> &bytes);
FILE *stream_of(const std::string &bytes);

// Everything written to `fp` so far (the stream is left at its end).
std::string contents_of(FILE *fp);

// CRC-16 of `s` through the product's table.
uint16_t crc_of(const std::string &s);

struct Decoded {
  std::string out;
  uint16_t crc;
  codec_result result;
};

// A damaged member decodes to at most its size, and when to less, the result
// says that its packed data ended early.
bool ends_soundly(const Decoded &d, long original);

// Runs decode_lzhuf quietly on `packed` for a member of `original` bytes; the
// packed size is the length of `packed` unless given.
Decoded decode_member(int method, const std::vector<uint8_t> &packed, long original, long packed_size = -1);
