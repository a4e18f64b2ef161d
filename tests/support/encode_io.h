// Test helpers around the encoder: streams over byte strings, a coder record
// that records items, and one-call packing of a byte string.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "slidehuf.h"
#include "support/codec_streams.h"

using Bytes = std::vector<uint8_t>;

Bytes to_bytes(const std::string &s);
// Everything in the stream from its start.
Bytes bytes_of(FILE *fp);
// The contents of a file on disk (empty when it cannot be read).
Bytes read_file(const std::string &path);

// 64-bit FNV-1a hash, to pin packed output compactly.
uint64_t fnv1a(const Bytes &b);

// One item as the dictionary encoder hands it to its entropy coder.
struct Item {
  uint16_t c;
  uint16_t p;
  bool operator==(const Item &o) const { return c == o.c && (c < 256 || p == o.p); }
};
std::string describe(const std::vector<Item> &items);

// The items the dictionary encoder hands to the coder of `method` (5 or 1)
// for `data`: the stream's coder is replaced by one that records them.
std::vector<Item> record_items(const Bytes &data, int method = LZHUFF5_METHOD_NUM);

// Result of packing one byte string.
struct Packed {
  Bytes data;          // the packed bytes written
  uint32_t original;   // data bytes read, as the encoder reports it
  uint32_t packed;     // packed size as the encoder reports it
  uint16_t crc;        // CRC-16 of the data read
  int method;          // method number encode_alloc chose
  int unpackable;      // the encoder's stop flag afterwards
};
// Packs data with the method (5 or 1) through encode_alloc and encode on a
// fresh stream whose memory comes from `allocate`; limit is the packed-size
// limit (the file size; data.size() when 0).
Packed pack(const Bytes &data, int method = LZHUFF5_METHOD_NUM, uint32_t limit = 0,
            void *(*allocate)(size_t) = std::malloc);
// The same on a stream that encode_alloc has already set up (and that may
// have coded other members), which returned method_number.
Packed pack_with(encode_stream &s, const Bytes &data, int method_number, uint32_t limit = 0);

// Runs the items through encode_start_st1/output_st1/encode_end_st1 of a
// fresh -lh5- stream (memory from `allocate`) with the given packed-size
// limit and returns the bytes written; *unpackable receives the stop flag.
Bytes code_items(const std::vector<Item> &items, uint32_t limit = 1u << 30, int *unpackable = nullptr,
                 void *(*allocate)(size_t) = std::malloc);
