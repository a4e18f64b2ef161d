// The Huffman arrays, and the static block coder of -lh4-/-lh5-.
#include "huf.h"

#include "common.h"
#include "crcio.h"

uint16_t left[TREE_NODE_COUNT];
uint16_t right[TREE_NODE_COUNT];
uint16_t c_freq[TREE_NODE_COUNT];
uint8_t c_len[CHAR_CODE_COUNT];
uint16_t c_code[CHAR_CODE_COUNT];
uint16_t c_table[1 << CHAR_TABLE_BITS];
uint16_t p_freq[2 * POS_CODE_COUNT - 1];
uint16_t t_freq[2 * LEN_CODE_COUNT - 1];
uint8_t pt_len[PT_CAPACITY];
uint16_t pt_code[PT_CAPACITY];
uint16_t pt_table[1 << PT_TABLE_BITS];

// ======================================================================
// Encoding
// ======================================================================

unsigned char *alloc_buf() { fatal_error("alloc_buf: not built yet"); }
void encode_start_st1() { fatal_error("-lh5- packing is not built yet"); }
void output_st1(uint16_t, uint16_t) { fatal_error("-lh5- packing is not built yet"); }
void encode_end_st1() { fatal_error("-lh5- packing is not built yet"); }

// ======================================================================
// Decoding
// ======================================================================

void decode_start_st1() { fatal_error("-lh5- unpacking is not built yet"); }
uint16_t decode_c_st1() { fatal_error("-lh5- unpacking is not built yet"); }
uint16_t decode_p_st1() { fatal_error("-lh5- unpacking is not built yet"); }
