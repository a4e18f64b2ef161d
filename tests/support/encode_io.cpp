#include "support/encode_io.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "common.h"
#include "crcio.h"

Bytes to_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes bytes_of(FILE *fp) {
  fflush(fp);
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

std::vector<Item> RecordItems::items;

static void record_output(uint16_t c, uint16_t p) { RecordItems::items.push_back({c, p}); }
static void record_start() { RecordItems::items.clear(); }
static void record_end() {}

RecordItems::RecordItems() : saved(encode_define[1]) {
  encode_define[1] = {record_output, record_start, record_end};
}
RecordItems::~RecordItems() { encode_define[1] = saved; }

Packed pack(const Bytes &data, int method, uint32_t limit) {
  make_crctable();
  return pack_again(data, encode_alloc(method), limit);
}

Packed pack_again(const Bytes &data, int method_number, uint32_t limit) {
  Packed r{};
  r.method = method_number;
  FILE *in = stream_of(data);
  FILE *out = tmpfile();
  interfacing io{};
  io.infile = in;
  io.outfile = out;
  io.original = limit ? limit : static_cast<uint32_t>(data.size());
  io.method = r.method;
  encode(&io);
  r.data = bytes_of(out);
  r.original = io.original;
  r.packed = io.packed;
  r.crc = crc;
  r.unpackable = unpackable;
  fclose(in);
  fclose(out);
  return r;
}

Bytes code_items(const std::vector<Item> &items, uint32_t limit) {
  encode_alloc(LZHUFF5_METHOD_NUM);
  FILE *out = tmpfile();
  outfile = out;
  origsize = limit;
  compsize = 0;
  unpackable = 0;
  encode_start_st1();
  for (const Item &it : items) output_st1(it.c, it.p);
  encode_end_st1();
  Bytes r = bytes_of(out);
  fclose(out);
  return r;
}
