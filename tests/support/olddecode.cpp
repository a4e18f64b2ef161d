// In-process decoding of one member for the codec tests.
#include "support/olddecode.h"

#include <cstdio>
#include <stdexcept>

#include "common.h"
#include "crcio.h"
#include "slidehuf.h"

// Works bit by bit, low bit first and starting from 0, so it needs no table.
uint16_t crc16(const std::vector<uint8_t> &data) {
  uint16_t c = 0;
  for (uint8_t b : data) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
  }
  return c;
}

// Stand-in for the dictionary decoder while it is built elsewhere.
static void decode_loop(interfacing *in) {
  // A match symbol less its offset is the match length: 256 means 3 with offset 253 and 2 with
  // 254. The table is indexed by method - 1, so methods run from 1 to 8.
  static const int offsets[8] = {253, 253, 253, 253, 253, 254, 253, 254};
  infile = in->infile;
  outfile = in->outfile;
  dicbit = static_cast<uint16_t>(in->dicbit);
  origsize = in->original;
  compsize = in->packed;
  const decode_option set = decode_define[in->method - 1];
  crc = 0;
  const uint32_t dicsiz = 1u << dicbit, mask = dicsiz - 1;
  std::vector<uint8_t> dict(dicsiz, ' ');
  text = dict.data();
  set.decode_start();
  const int offset = offsets[in->method - 1];
  count = 0;
  loc = 0;
  // The window doubles as the output buffer and is written out each time it fills; the rest
  // follows after the loop.
  auto put = [&](uint8_t c) {
    text[loc++] = c;
    if (loc == dicsiz) {
      fwrite_crc(text, static_cast<int>(dicsiz), outfile);
      loc = 0;
    }
  };
  while (count < origsize) {
    const unsigned c = set.decode_c();
    if (c <= 255) {
      put(static_cast<uint8_t>(c));
      count++;
    } else {
      const unsigned j = c - offset;
      // Position 0 is the byte just before loc. The mask wraps the unsigned result back into the
      // window.
      const unsigned i = (loc - set.decode_p() - 1u) & mask;
      count += j;
      for (unsigned k = 0; k < j; k++) put(text[(i + k) & mask]);
    }
  }
  if (loc != 0) fwrite_crc(text, loc, outfile);
  // The window is local to this function, so the global pointer must not outlive it.
  text = nullptr;
}

Decoded decode_member(int method, const std::vector<uint8_t> &packed, uint32_t origsize_,
                      const std::vector<uint8_t> &trailer, long *consumed) {
  static bool table_made = false;
  if (!table_made) make_crctable(), table_made = true;
  FILE *in = tmpfile();
  FILE *out = tmpfile();
  if (!in || !out) throw std::runtime_error("tmpfile");
  fwrite(packed.data(), 1, packed.size(), in);
  // The trailer follows the packed data, but the packed size passed on leaves it out, so the file
  // position afterwards shows whether the decoder read into it.
  fwrite(trailer.data(), 1, trailer.size(), in);
  rewind(in);
  static const int dicbits[11] = {0, 12, 13, 13, 12, 13, 11, 12, 13, 0, 0};
  interfacing in_{in, out, origsize_, static_cast<uint32_t>(packed.size()), dicbits[method], method};
  decode_loop(&in_);
  if (consumed) *consumed = ftell(in);
  Decoded d;
  d.crc = crc;
  fflush(out);
  rewind(out);
  int ch;
  while ((ch = getc(out)) != EOF) d.data.push_back(static_cast<uint8_t>(ch));
  fclose(in);
  fclose(out);
  return d;
}
