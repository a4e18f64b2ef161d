// Streams for driving the codecs in-process.
#include "support/codec_streams.h"

#include <stdexcept>

#include "common.h"
#include "crcio.h"
#include "extract.h"

// Moves bytes between memory and temporary files, so that a decoder working on FILE streams can
// run inside the test process and have its output compared as a string.
FILE *stream_of(const std::string &bytes) {
  FILE *fp = tmpfile();
  if (fp == nullptr) throw std::runtime_error("tmpfile failed");
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), fp) != bytes.size())
    throw std::runtime_error("tmpfile write failed");
  rewind(fp);
  return fp;
}

FILE *stream_of(const std::vector<uint8_t> &bytes) { return stream_of(std::string(bytes.begin(), bytes.end())); }

std::string contents_of(FILE *fp) {
  fflush(fp);
  rewind(fp);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) s.append(buf, n);
  return s;
}

uint16_t crc_of(const std::string &s) {
  return calccrc(0, reinterpret_cast<const unsigned char *>(s.data()), static_cast<unsigned>(s.size()));
}

Decoded decode_member(int method, const std::vector<uint8_t> &packed, long original, long packed_size) {
  // The quiet flag outlives this call, so its earlier value is put back once decoding is done.
  const boolean saved_quiet = quiet;
  quiet = TRUE;
  FILE *in = stream_of(packed);
  FILE *out = tmpfile();
  if (out == nullptr) throw std::runtime_error("tmpfile failed");
  const long psize = packed_size >= 0 ? packed_size : static_cast<long>(packed.size());
  const codec_result r = decode_lzhuf(in, out, original, psize, "member", method);
  Decoded d{contents_of(out), r.crc, r};
  fclose(in);
  fclose(out);
  quiet = saved_quiet;
  return d;
}

bool ends_soundly(const Decoded &d, long original) {
  const size_t n = static_cast<size_t>(original);
  // For an original of 10 bytes, 10 bytes out must not be flagged as ended early, 7 must be, and
  // 11 fails either way.
  return d.out.size() == n ? !d.result.ended_early : d.out.size() < n && d.result.ended_early;
}
