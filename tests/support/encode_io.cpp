/*
 * Feeds byte strings to the encoder through temporary stdio streams and collects what it writes or
 * decides. pack sets up a fresh stream and hands it to pack_with, which also takes a stream that
 * has coded before. record_items swaps the stream's coder so that the items land in the file-level
 * list below, while code_items goes the other way and drives the -lh5- coder without the
 * dictionary stage.
 */
#include "support/encode_io.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "common.h"
#include "crcio.h"

Bytes to_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes bytes_of(FILE *fp) {
  fflush(fp);
  // C requires a reposition between writing and reading the same stream; this one also starts the
  // copy at byte 0.
  rewind(fp);
  Bytes out;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, fp)) > 0) out.insert(out.end(), chunk, chunk + n);
  return out;
}

Bytes read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint64_t fnv1a(const Bytes &b) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t x : b) h = (h ^ x) * 0x100000001b3ull;
  return h;
}

// Item 'a' prints as 'a' in quotes, a space as 32, and a match with c 300 and p 5 as (300,5).
std::string describe(const std::vector<Item> &items) {
  std::string s;
  for (const Item &it : items) {
    char b[32];
    if (it.c < 256)
      snprintf(b, sizeof b, (it.c >= 0x21 && it.c < 0x7F) ? "'%c' " : "%u ", it.c);
    else
      snprintf(b, sizeof b, "(%u,%u) ", it.c, it.p);
    s += b;
  }
  return s;
}

// The items of the member being recorded (tests run one at a time).
static std::vector<Item> recorded;

static void record_output(encode_stream &, uint16_t c, uint16_t p) { recorded.push_back({c, p}); }
// The list outlives a recording, so without this a second one would follow the first one's items.
static void record_start(encode_stream &) { recorded.clear(); }
static void record_end(encode_stream &) {}

std::vector<Item> record_items(const Bytes &data, int method) {
  encode_stream s;
  encode_alloc(s, method);
  // Must come after encode_alloc, which sets the stream up for the method.
  s.coder = {record_output, record_start, record_end};
  FILE *in = stream_of(data);
  FILE *out = tmpfile();
  encode(s, interfacing{in, out, static_cast<uint32_t>(data.size()), 0, 0, method});
  fclose(in);
  fclose(out);
  return recorded;
}

Packed pack(const Bytes &data, int method, uint32_t limit, void *(*allocate)(size_t)) {
  encode_stream s;
  // Set before encode_alloc so that the setup itself draws on this allocator.
  s.allocate = allocate;
  const int number = encode_alloc(s, method);
  return pack_with(s, data, number, limit);
}

Packed pack_with(encode_stream &s, const Bytes &data, int method_number, uint32_t limit) {
  Packed r{};
  r.method = method_number;
  FILE *in = stream_of(data);
  FILE *out = tmpfile();
  interfacing io{};
  io.infile = in;
  io.outfile = out;
  io.original = limit ? limit : static_cast<uint32_t>(data.size());
  io.method = r.method;
  const codec_result res = encode(s, io);
  // Has to happen before fclose, which deletes a tmpfile.
  r.data = bytes_of(out);
  r.original = res.original;
  r.packed = res.packed;
  r.crc = res.crc;
  r.unpackable = res.unpackable;
  fclose(in);
  fclose(out);
  return r;
}

Bytes code_items(const std::vector<Item> &items, uint32_t limit, int *unpackable, void *(*allocate)(size_t)) {
  encode_stream s;
  s.allocate = allocate;
  encode_alloc(s, LZHUFF5_METHOD_NUM);
  FILE *out = tmpfile();
  s.outfile = out;
  s.origsize = limit;
  encode_start_st1(s);
  for (const Item &it : items) output_st1(s, it.c, it.p);
  encode_end_st1(s);
  Bytes r = bytes_of(out);
  fclose(out);
  if (unpackable) *unpackable = s.unpackable;
  return r;
}
