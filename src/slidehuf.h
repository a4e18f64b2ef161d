// The per-stream codec state (encode_stream, decode_stream), the coder
// records, the method table, and the entry points of every entropy coder
// driven by the dictionary encoder and decoder. Nothing here has static
// storage except the constant method table; see docs/ARCHITECTURE.md.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "intrface.h"

// Method numbers: positions of the identifiers in method_table.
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
constexpr int LZHUFF6_METHOD_NUM = 11;
constexpr int LZHUFF7_METHOD_NUM = 12;
constexpr int METHOD_COUNT = 13;

// ---- Huffman sizes ----
constexpr int CHAR_CODE_COUNT = 510;
constexpr int POS_CODE_COUNT = 14;      // position codes of -lh4-/-lh5-
constexpr int MAX_POS_CODE_COUNT = 17;  // -lh7-
constexpr int LEN_CODE_COUNT = 19;
constexpr int PT_CAPACITY = 128;
constexpr int CHAR_TABLE_BITS = 12;
constexpr int PT_TABLE_BITS = 8;
constexpr int MAX_CODE_BITS = 16;
constexpr int TREE_NODE_COUNT = 2 * CHAR_CODE_COUNT - 1;  // 1019

// ---- adaptive Huffman sizes (-lh1-, -lh2-) ----
constexpr int DYN_NODE_COUNT = 884;             // node slots of both trees together
constexpr int DYN_POS_ROOT = 628;               // root of the position tree
constexpr int DYN_POS_SYMBOL_BASE = 314;        // symbol number of position code 0
constexpr int DYN_SYMBOL_COUNT = DYN_POS_SYMBOL_BASE + 128;
constexpr unsigned DYN_REBUILD_LIMIT = 0x8000;  // total count at which a tree is rebuilt

struct encode_stream;
struct decode_stream;

// ---- coder records ----
struct encode_option {
  void (*output)(encode_stream &s, uint16_t c, uint16_t p);
  void (*encode_start)(encode_stream &s);
  void (*encode_end)(encode_stream &s);
};

struct decode_option {
  uint16_t (*decode_c)(decode_stream &s);
  uint16_t (*decode_p)(decode_stream &s);
  void (*decode_start)(decode_stream &s);
};

// ---- the method table: everything the system knows about one method ----
struct method_info {
  char id[6];        // "-lh5-"
  int number;        // position in method_table
  int dicbit;        // dictionary size as a power of two; 0 for stored methods
  int np;            // position codes of the static block coder (0: other coders)
  int pbit;          // width of the count and single-symbol fields of its length list
  unsigned offset;   // a match symbol less this is the match length
  bool stored;       // copied, not decoded
  decode_option decoder;
  encode_option encoder;  // output is null for methods that are only decoded
  unsigned maxmatch;      // longest match the encoder produces
};
extern const method_info method_table[METHOD_COUNT];
// The row of a 5-character method identifier, or null when it is unknown.
const method_info *method_of(const char *id);

// ---- Huffman arrays and the scratch of make_tree ----
struct huffman_state {
  uint16_t left[TREE_NODE_COUNT];
  uint16_t right[TREE_NODE_COUNT];
  uint8_t c_len[CHAR_CODE_COUNT];
  uint16_t c_code[CHAR_CODE_COUNT];
  uint16_t c_table[1 << CHAR_TABLE_BITS];
  uint8_t pt_len[PT_CAPACITY];
  uint16_t pt_code[PT_CAPACITY];
  uint16_t pt_table[1 << PT_TABLE_BITS];
  uint32_t np;  // -lh1-/-lh3-: position codes of the current method (64 or 128)
  // make_tree's working state, valid during one call (len_cnt until make_code).
  int16_t n;
  int16_t heapsize;
  int16_t heap[CHAR_CODE_COUNT + 1];
  uint16_t *freq;
  uint8_t *len;
  uint16_t *sort;
  uint16_t len_cnt[MAX_CODE_BITS + 1];
  uint8_t depth;
  // make_len writes "17" to standard error when it has to shorten codes;
  // the wide-window encoder, whose large blocks need that more often, does not.
  bool report_length_limit = true;
  unsigned length_limits = 0;  // times make_len has shortened codes
};

// ---- adaptive Huffman trees of -lh1-/-lh2- ----
struct dyn_state {
  int16_t child[DYN_NODE_COUNT];  // internal: even index i (children i, i-1); leaf: ~symbol
  int16_t parent[DYN_NODE_COUNT];
  uint16_t freq[DYN_NODE_COUNT];
  int16_t block[DYN_NODE_COUNT];
  int16_t edge[DYN_NODE_COUNT];   // leader of each block
  int16_t stock[DYN_NODE_COUNT];  // block-id pool; free ids from `avail` up
  int16_t node[DYN_SYMBOL_COUNT]; // slot of each symbol
  uint32_t n_max;     // character/length alphabet: 314 for -lh1-, 286 for -lh2-
  int32_t n1;         // escape symbol
  int32_t avail;
  int32_t most_p;     // last slot of the position tree
  uint16_t total_p;   // positions coded since the last rebuild
  int32_t nn;         // dictionary size
  uint32_t nextcount; // output count at which the position tree grows next
};

// ---- -pm2- ----
// A node value below 0x80 is an internal node (an index into leftarr/
// rightarr), 0x80 and above a leaf holding the symbol value - 0x80.
struct tree {
  uint8_t root;
  uint8_t capacity;      // nodes: 32 for tree1, 8 for tree2
  uint8_t leftarr[32];   // child for a 0 bit
  uint8_t rightarr[32];  // child for a 1 bit
};

struct pm2_state {
  uint32_t nextcount;   // output count at which the trees are next re-read
  uint32_t lastupdate;  // first dictionary byte not yet fed to the history
  uint32_t dicsiz1;
  uint8_t gettree1;     // tree1 symbol of the current item
  tree tree1;           // literal classes and match lengths
  tree tree2;           // upper bits of match positions
  uint8_t table1[32];
  uint8_t table2[8];
  uint8_t tree1bound;   // number of tree1 symbols
  uint8_t mindepth;
  // Byte history: following prev from the head visits the bytes from most
  // to least recent, next the other way round.
  uint8_t prev[256];
  uint8_t next[256];
  uint8_t lastbyte;     // the head: the most recent byte
};

// ---- the decoder of one member ----
//
// The dictionary decoder (decode) and the entropy decoder of the member's
// method share this record; what each may read or advance is written at
// decode_items in slide.cpp.
struct decode_stream {
  FILE *infile = nullptr;   // the archive at the member's packed data
  FILE *outfile = nullptr;  // null: nothing written
  // Bit reader: bit_window holds the next window_bits unconsumed bits from
  // its top bit down (at least 32 between calls; bitbuf is its top 16 bits).
  // The packed data is read into inbuf in blocks; compsize counts the packed
  // bytes not yet read from infile, packed_read those read. Past the end of
  // the packed data the window fills with zero bytes, counted in padding;
  // the data has ended early once a padding bit is consumed (a coder may
  // look at the 16 bits of bitbuf, but not consume them), or at once when a
  // raw byte is wanted that is not there.
  uint64_t bit_window = 0;
  unsigned window_bits = 0;
  uint16_t bitbuf = 0;
  uint32_t compsize = 0;
  uint32_t packed_read = 0;
  uint32_t padding = 0;
  bool data_ended = false;
  const uint8_t *in_pos = nullptr;
  const uint8_t *in_end = nullptr;
  static constexpr unsigned IN_BUFFER_SIZE = 16384;
  uint8_t inbuf[IN_BUFFER_SIZE];
  uint16_t crc = 0;
  int putc_euc_cache = -1;  // Shift-JIS lead byte waiting on text output
  // Dictionary.
  uint32_t origsize = 0;  // bytes to produce
  uint32_t count = 0;     // bytes produced before the current item
  unsigned loc = 0;       // next write position in text
  unsigned dicbit = 0;
  unsigned dicsiz = 0;
  uint8_t *text = nullptr;
  unsigned maxmatch = 0;  // set by the -lh1-/-lh2-/-lh3- start operations
  const method_info *method = nullptr;
  // Coders.
  huffman_state huf{};
  uint16_t blocksize = 0;  // codes left in the current -lh3-..-lh7- block
  // Fast tables of the block coder (huf.cpp): symbol | length << 16, or
  // FAST_SUBTABLE with a second-level start (c) or an overflow node (p).
  uint32_t c_fast[(1 << CHAR_TABLE_BITS) + 16 * CHAR_CODE_COUNT];
  uint32_t p_fast[1 << PT_TABLE_BITS];
  dyn_state dyn{};
  int32_t flag = 0;      // current -lz5- flag byte, one bit per item
  int32_t flagcnt = 0;   // items left in it
  int32_t matchpos = 0;  // ring-buffer position of the current -lzs-/-lz5- match
  pm2_state pm2{};
  progress_hook progress;
  // A buffer the caller keeps between members for the block coder's output
  // (st1_buffer_size bytes, at least st1_buffer_need(dicsiz)); without one
  // the loop allocates its own for the member.
  uint8_t *st1_buffer = nullptr;
  size_t st1_buffer_size = 0;
};

// Bytes of output buffer the block coder's loop uses with this dictionary.
constexpr size_t st1_buffer_need(unsigned dicsiz) { return dicsiz + (dicsiz > 32768 ? 2 * size_t{dicsiz} : 65536) + 512; }

// ---- the encoder of one member, reusable for the members of one run ----
struct finder_link;
struct finder_node;
class LzFinder;

struct encode_stream {
  encode_stream() = default;
  encode_stream(const encode_stream &) = delete;
  encode_stream &operator=(const encode_stream &) = delete;
  ~encode_stream();

  FILE *infile = nullptr;   // the file being added
  FILE *outfile = nullptr;  // the new archive
  // Bit writer: put_count bits (fewer than 8 between calls) wait from the
  // top of put_window, the bits below them are zero.
  uint32_t put_window = 0;
  unsigned put_count = 0;
  uint32_t compsize = 0;  // packed bytes written
  uint32_t origsize = 0;  // the limit of the packed data
  int unpackable = 0;     // set when a packed byte would pass origsize
  uint8_t *mem_out = nullptr;  // when set, packed bytes go here (origsize bytes of room), not to outfile
  uint16_t crc = 0;
  int getc_euc_cache = -1;  // byte waiting to be delivered on text input
  // What encode_alloc chose and allocated.
  const method_info *method = nullptr;
  encode_option coder{};
  unsigned dicbit = 0;
  unsigned maxmatch = 0;
  uint8_t *text = nullptr;  // the window
  finder_link *links = nullptr;
  finder_node *info = nullptr;
  unsigned max_hash_val = 0;
  LzFinder *wide = nullptr;  // -lh6-/-lh7-: the finder of the wide windows (lzfind)
  // Static block coder: the item buffer and the frequencies of its block.
  unsigned char *buf = nullptr;
  uint16_t bufsiz = 0;
  uint16_t output_pos = 0;
  uint16_t output_mask = 0;
  uint16_t cpos = 0;
  unsigned np = POS_CODE_COUNT;  // position codes
  unsigned pbit = 4;             // width of their count field
  uint16_t c_freq[TREE_NODE_COUNT] = {};
  uint16_t p_freq[2 * MAX_POS_CODE_COUNT - 1] = {};
  uint16_t t_freq[2 * LEN_CODE_COUNT - 1] = {};
  huffman_state huf{};
  dyn_state dyn{};
  // Threads that may find the matches of one large -lh4-/-lh5- member
  // (segments.cpp); 1 codes every member on the calling thread alone.
  unsigned threads = 1;
  // Allocator of encode_alloc; a test may replace it to exercise the fall-backs.
  void *(*allocate)(size_t size) = std::malloc;
  progress_hook progress;
};

// ---- dictionary encoder and decoder (slide) ----
// Chooses the coder of `method` (compress_method: 1 -lh1-, any other value
// above 0 -lh5-, or a method number of the static block coder) and
// allocates its memory; returns the method number to write.
int encode_alloc(encode_stream &s, int method);
// Codes one member with the coder that encode_alloc chose (s.coder).
codec_result encode(encode_stream &s, const interfacing &io);
// Decodes one member with the coders of `method` (normally
// method_table[io.method]).
codec_result decode(decode_stream &s, const interfacing &io, const method_info &method);

// ---- code construction (maketree, maketbl) ----
int16_t make_tree(huffman_state &h, int nparm, uint16_t *freqparm, uint8_t *lenparm, uint16_t *codeparm);
void make_table(huffman_state &h, int16_t nchar, uint8_t *bitlen, int16_t tablebits, uint16_t *table);

// ---- static block coder -lh4- to -lh7- (huf) ----
// The item buffer: `size` bytes, or less (down to 4096) when memory is short.
constexpr uint16_t ITEM_BUFFER_SIZE = 16 * 1024;
unsigned char *alloc_buf(encode_stream &s, uint16_t size = ITEM_BUFFER_SIZE);
void encode_start_st1(encode_stream &s);
void output_st1(encode_stream &s, uint16_t c, uint16_t p);
// output_st1 in two halves, for a caller that codes full buffers elsewhere:
// whether the buffer must be sent as a block before the next item, and
// adding an item to a buffer that has room. S is encode_stream or a copy of
// its item-buffer fields (buf, bufsiz, output_pos, output_mask, cpos, c_freq,
// p_freq) that a hot loop keeps in registers.
template <typename S>
inline bool st1_block_full(const S &s) {
  return (s.output_mask >> 1) == 0 && s.output_pos >= s.bufsiz - 24u;
}
template <typename S>
inline void st1_add_item(S &s, uint16_t c, uint16_t p) {
  s.output_mask >>= 1;
  if (s.output_mask == 0) {
    s.output_mask = 0x80;
    s.cpos = s.output_pos++;
    s.buf[s.cpos] = 0;
  }
  s.buf[s.output_pos++] = static_cast<unsigned char>(c);
  s.c_freq[c]++;
  if (c >= 256) {
    s.buf[s.cpos] = static_cast<unsigned char>(s.buf[s.cpos] | s.output_mask);
    s.buf[s.output_pos++] = static_cast<unsigned char>(p >> 8);
    s.buf[s.output_pos++] = static_cast<unsigned char>(p);
    s.p_freq[std::bit_width(p)]++;
  }
}
void encode_end_st1(encode_stream &s);
void send_block(encode_stream &s);
// Codes the items buffered so far as one block (nothing when there are none).
void end_block_st1(encode_stream &s);
void decode_start_st1(decode_stream &s);
constexpr uint32_t FAST_SUBTABLE = 0x80000000u;
// Reads the next block header and builds the fast tables for it.
void read_block_header_st1(decode_stream &s);
// The position symbol of a code longer than 8 bits whose walk starts at
// overflow node `node` (bitbuf still holds the whole code).
uint16_t walk_position_code(decode_stream &s, unsigned node);
uint16_t decode_c_st1(decode_stream &s);
uint16_t decode_p_st1(decode_stream &s);

// ---- adaptive coder -lh1-/-lh2- (dhuf) ----
void start_c_dyn(dyn_state &d, unsigned maxmatch);
void start_p_dyn(dyn_state &d, unsigned dicbit);
void decode_start_dyn(decode_stream &s);
uint16_t decode_c_dyn(decode_stream &s);
uint16_t decode_p_dyn(decode_stream &s);
void encode_c_dyn(encode_stream &s, uint16_t c);
void output_dyn(encode_stream &s, uint16_t c, uint16_t p);
void encode_end_dyn(encode_stream &s);

// ---- fixed and transmitted tables -lh1- positions, -lh3- (shuf) ----
// Fills pt_len/pt_code entries 0..np-1 with fixed position code `method`
// (0: -lh1-, 1: -lh3- blocks without a transmitted position code).
void ready_made(huffman_state &h, int method);
void encode_start_fix(encode_stream &s);
void decode_start_fix(decode_stream &s);
void encode_p_st0(encode_stream &s, uint16_t j);
uint16_t decode_p_st0(decode_stream &s);
void decode_start_st0(decode_stream &s);
uint16_t decode_c_st0(decode_stream &s);

// ---- -lzs- and -lz5- (larc) ----
void decode_start_lzs(decode_stream &s);
uint16_t decode_c_lzs(decode_stream &s);
uint16_t decode_p_lzs(decode_stream &s);
void decode_start_lz5(decode_stream &s);
uint16_t decode_c_lz5(decode_stream &s);
uint16_t decode_p_lz5(decode_stream &s);

// ---- -pm2- (pm2) ----
void decode_start_pm2(decode_stream &s);
uint16_t decode_c_pm2(decode_stream &s);
uint16_t decode_p_pm2(decode_stream &s);
