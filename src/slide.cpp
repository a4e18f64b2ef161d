// Method tables and codec-wide variables; the sliding-dictionary encoder
// (Patricia-tree match finder) and decoder.
#include "slide.h"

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

void decode(interfacing *) { fatal_error("decode: not built yet"); }
