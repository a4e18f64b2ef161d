// Coder records, codec-wide variables, the Huffman arrays and the entry
// points of every entropy coder driven by the dictionary encoder and decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "intrface.h"

// ---- coder records (method tables in slide) ----
struct encode_option {
  void (*output)(uint16_t c, uint16_t p);
  void (*encode_start)();
  void (*encode_end)();
};

struct decode_option {
  uint16_t (*decode_c)();
  uint16_t (*decode_p)();
  void (*decode_start)();
};

// Method numbers: positions of the identifiers in the extractor's table.
constexpr int LZHUFF0_METHOD_NUM = 0;
constexpr int LZHUFF1_METHOD_NUM = 1;
constexpr int LZHUFF2_METHOD_NUM = 2;
constexpr int LZHUFF3_METHOD_NUM = 3;
constexpr int LZHUFF4_METHOD_NUM = 4;
constexpr int LZHUFF5_METHOD_NUM = 5;
constexpr int LARC_METHOD_NUM = 6;
constexpr int LARC5_METHOD_NUM = 7;
constexpr int PMARC2_METHOD_NUM = 8;
constexpr int PMARC0_METHOD_NUM = 9;
constexpr int LARC4_METHOD_NUM = 10;

extern encode_option encode_define[2];
extern decode_option decode_define[8];

// ---- codec-wide variables (slide) ----
extern uint16_t dicbit;
extern uint16_t maxmatch;
extern uint8_t *text;
extern int unpackable;
extern uint32_t compsize;
extern uint32_t origsize;
extern uint32_t count;
extern uint16_t loc;

// ---- dictionary encoder and decoder (slide) ----
int encode_alloc(int method);
// Allocator of the encoder's one-time set-up (encode_alloc, alloc_buf):
// malloc, unless a test replaces it to exercise the fall-backs.
extern void *(*encoder_malloc)(size_t size);
void encode(interfacing *interface);
void decode(interfacing *interface);

// ---- Huffman arrays and sizes (huf) ----
constexpr int CHAR_CODE_COUNT = 510;
constexpr int POS_CODE_COUNT = 14;
constexpr int MAX_POS_CODE_COUNT = 17;  // -lh7-
constexpr int LEN_CODE_COUNT = 19;
constexpr int PT_CAPACITY = 128;
constexpr int CHAR_TABLE_BITS = 12;
constexpr int PT_TABLE_BITS = 8;
constexpr int MAX_CODE_BITS = 16;
constexpr int TREE_NODE_COUNT = 2 * CHAR_CODE_COUNT - 1;  // 1019

extern uint16_t left[TREE_NODE_COUNT];
extern uint16_t right[TREE_NODE_COUNT];
extern uint16_t c_freq[TREE_NODE_COUNT];
extern uint8_t c_len[CHAR_CODE_COUNT];
extern uint16_t c_code[CHAR_CODE_COUNT];
extern uint16_t c_table[1 << CHAR_TABLE_BITS];
extern uint16_t p_freq[2 * MAX_POS_CODE_COUNT - 1];
// Block coder set-up: position codes (14, 16 or 17), width of their count
// field (4 or 5), item buffer bytes; encode_alloc sets them.
extern int st1_np;
extern int st1_pbit;
extern unsigned st1_bufsiz;
extern uint16_t t_freq[2 * LEN_CODE_COUNT - 1];
extern uint8_t pt_len[PT_CAPACITY];
extern uint16_t pt_code[PT_CAPACITY];
extern uint16_t pt_table[1 << PT_TABLE_BITS];

// ---- code construction (maketree, maketbl) ----
int16_t make_tree(int nparm, uint16_t *freqparm, uint8_t *lenparm, uint16_t *codeparm);
void make_table(int16_t nchar, uint8_t *bitlen, int16_t tablebits, uint16_t *table);

// ---- static block coder -lh4-/-lh5- (huf) ----
unsigned char *alloc_buf();
void encode_start_st1();
void output_st1(uint16_t c, uint16_t p);
void encode_end_st1();
// Codes the items buffered so far as one block (nothing when there are none).
void end_block_st1();
void decode_start_st1();
uint16_t decode_c_st1();
uint16_t decode_p_st1();

// ---- adaptive coder -lh1-/-lh2- (dhuf) ----
void start_c_dyn();
void start_p_dyn();
void decode_start_dyn();
uint16_t decode_c_dyn();
uint16_t decode_p_dyn();
void output_dyn(uint16_t c, uint16_t p);
void encode_end_dyn();

// ---- fixed and transmitted tables -lh1- positions, -lh3- (shuf) ----
void encode_start_fix();
void decode_start_fix();
void encode_p_st0(uint16_t j);
uint16_t decode_p_st0();
void decode_start_st0();
uint16_t decode_c_st0();

// ---- -lzs- and -lz5- (larc) ----
void decode_start_lzs();
uint16_t decode_c_lzs();
uint16_t decode_p_lzs();
void decode_start_lz5();
uint16_t decode_c_lz5();
uint16_t decode_p_lz5();

// ---- -pm2- (pm2) ----
void decode_start_pm2();
uint16_t decode_c_pm2();
uint16_t decode_p_pm2();
