// Method tables and codec-wide variables; the sliding-dictionary encoder
// (Patricia-tree match finder) and decoder.
#include "slide.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "crcio.h"

uint16_t dicbit;
uint16_t maxmatch;
uint8_t *text;
int unpackable;
uint32_t compsize;
uint32_t origsize;
uint32_t count;
uint16_t loc;

encode_option encode_define[2] = {
    {output_dyn, encode_start_fix, encode_end_dyn},
    {output_st1, encode_start_st1, encode_end_st1},
};

decode_option decode_define[8] = {
    {decode_c_dyn, decode_p_st0, decode_start_fix},  // -lh1-
    {decode_c_dyn, decode_p_dyn, decode_start_dyn},  // -lh2-
    {decode_c_st0, decode_p_st0, decode_start_st0},  // -lh3-
    {decode_c_st1, decode_p_st1, decode_start_st1},  // -lh4-
    {decode_c_st1, decode_p_st1, decode_start_st1},  // -lh5-
    {decode_c_lzs, decode_p_lzs, decode_start_lzs},  // -lzs-
    {decode_c_lz5, decode_p_lz5, decode_start_lz5},  // -lz5-
    {decode_c_pm2, decode_p_pm2, decode_start_pm2},  // -pm2-
};

// Shared by the encoder and the decoder.
[[maybe_unused]] static uint16_t dicsiz;

// ======================================================================
// Encoder
// ======================================================================

int encode_alloc(int) { fatal_error("encode_alloc: not built yet"); }
void encode(interfacing *) { fatal_error("encode: not built yet"); }

// ======================================================================
// Decoder
// ======================================================================

static decode_option decode_set;

// Frees the dictionary however decoding ends (a fatal error inside a coder
// unwinds through here when the process exit is intercepted).
namespace {
struct DictionaryGuard {
  ~DictionaryGuard() {
    free(text);
    text = nullptr;
  }
};
}  // namespace

// Writes the full dictionary out and starts over at its beginning.
static inline void flush_dictionary() {
  fwrite_crc(text, dicsiz, outfile);
  loc = 0;
}

// Copies a match of `len` bytes from dictionary position `from` to `loc`,
// byte for byte in effect: a source that overlaps the bytes being written
// repeats them. Positions wrap at the end of the dictionary.
static void copy_match(unsigned from, uint32_t len) {
  const unsigned mask = dicsiz - 1u;
  while (len > 0) {
    unsigned run = dicsiz - loc;
    if (dicsiz - from < run) run = dicsiz - from;
    if (len < run) run = static_cast<unsigned>(len);
    uint8_t *dst = text + loc;
    const uint8_t *src = text + from;
    if (from >= loc || from + run <= loc) {
      memmove(dst, src, run);  // no byte of the source is written before it is read
    } else {
      for (unsigned k = 0; k < run; k++) dst[k] = src[k];
    }
    len -= run;
    from = (from + run) & mask;
    loc = static_cast<uint16_t>(loc + run);
    if (loc == dicsiz) flush_dictionary();
  }
}

void decode(interfacing *interface) {
  infile = interface->infile;
  outfile = interface->outfile;
  dicbit = static_cast<uint16_t>(interface->dicbit);
  origsize = interface->original;
  compsize = interface->packed;
  decode_set = decode_define[interface->method - 1];
  crc = 0;
  // A Shift-JIS lead byte left over from an earlier member must not pair with
  // this member's first byte, also for coders that do not start the bit reader.
  init_code_cache();

  dicsiz = static_cast<uint16_t>(1u << dicbit);
  text = static_cast<uint8_t *>(malloc(dicsiz));
  if (text == nullptr) kesto_exit(errno);
  DictionaryGuard guard;
  memset(text, ' ', dicsiz);

  decode_set.decode_start();

  const unsigned dicsiz1 = dicsiz - 1u;
  const unsigned offset =
      (interface->method == LARC_METHOD_NUM || interface->method == PMARC2_METHOD_NUM) ? 254 : 253;
  count = 0;
  loc = 0;
  while (count < origsize) {
    const unsigned c = decode_set.decode_c();
    if (c <= 255) {
      text[loc++] = static_cast<uint8_t>(c);
      if (loc == dicsiz) flush_dictionary();
      count++;
    } else {
      uint32_t j = c - offset;
      const unsigned i = (loc - decode_set.decode_p() - 1u) & dicsiz1;
      // A match running past the member's size is cut at it.
      if (j > origsize - count) j = origsize - count;
      count += j;
      copy_match(i, j);
    }
  }
  if (loc != 0) fwrite_crc(text, loc, outfile);
}
