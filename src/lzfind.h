// Match finder and parser of the -lh6-/-lh7- encoder: hash chains over a
// window of up to 64 KiB, with lazy evaluation that weighs the length of a
// match against the cost of its distance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Tuning of the parser; the defaults are what the encoder uses.
struct LzParams {
  unsigned chain = 32;       // candidates visited per search
  unsigned lazy_chain = 16;  // candidates visited by the searches one and two positions on
  unsigned nice = 128;       // a match this long ends the search
  unsigned good = 16;        // with a current match this long, the lazy searches visit lazy_chain / 2
  unsigned lazy = 64;        // a match this long is taken without looking further
  bool lazy2 = true;         // also look two positions ahead
  unsigned far3 = 4096;      // longest distance of a 3-byte match
};

class LzFinder {
 public:
  static constexpr unsigned MIN_MATCH = 3;
  static constexpr unsigned MAX_MATCH = 256;

  // Fills up to n bytes at p and returns the count; 0 at the end of the data.
  using Read = size_t (*)(void *ctx, uint8_t *p, size_t n);
  // Takes one item: a literal as (byte, 0), a match as (length + 253,
  // distance - 1). Returns false to stop the parse.
  using Output = bool (*)(void *ctx, uint16_t c, uint16_t p);

  // dicbit 15 or 16: the window is 1 << dicbit bytes, the longest distance.
  explicit LzFinder(unsigned dicbit, LzParams params = {});

  // Parses all the data that read delivers (or until out stops it) and
  // returns the number of bytes read. The window starts empty: no match
  // reaches before the first byte.
  uint64_t run(Read read, Output out, void *ctx);

 private:
  struct Match {
    unsigned len;
    unsigned dist;
  };

  void refill(Read read, void *ctx, int32_t &i);
  Match find(int32_t p, unsigned chain, unsigned shorter) const;
  void insert(int32_t p);
  void insert_upto(int32_t end_pos);
  bool acceptable(const Match &m) const;

  unsigned window_;
  LzParams params_;
  std::vector<uint8_t> buf_;     // history and look-ahead; data_cap_ bytes and a tail of padding
  std::vector<int32_t> head_;    // newest position of each hash of 4 bytes, -1 for none
  std::vector<int32_t> head3_;   // newest position of each hash of 3 bytes
  std::vector<int32_t> prev_;    // older position of the same 4-byte hash, by position modulo window_
  int32_t data_cap_ = 0;
  int32_t end_ = 0;              // bytes of data in buf_
  int32_t ins_ = 0;              // next position to enter the chains
  uint64_t total_ = 0;           // bytes read
  bool eof_ = false;
};

// Groups items into blocks for the static block coder: items pass in chunks,
// and a chunk starts a new block when coding it apart (with codes of its own)
// is estimated to cost less than adding it to the current block. Blocks are
// also cut before they outgrow the coder's item buffer.
class LzBlocks {
 public:
  static constexpr unsigned CHUNK = 1024;  // items judged at a time
  struct Writer {
    void (*output)(void *ctx, uint16_t c, uint16_t p);  // one item into the current block
    void (*cut)(void *ctx);                               // codes the current block
    void *ctx;
  };
  // pos_codes: 14, 16 or 17; buffer_bytes: the coder's item buffer (1 byte a
  // literal, 3 a match, 1 a group of 8).
  LzBlocks(unsigned pos_codes, unsigned buffer_bytes, Writer writer);
  void add(uint16_t c, uint16_t p);
  // Passes the items still held on; the caller ends the last block.
  void flush();

 private:
  void pass_chunk();
  unsigned pos_codes_;
  unsigned buffer_bytes_;
  Writer writer_;
  std::vector<uint32_t> chunk_;        // items held back: c | p << 16
  std::vector<uint32_t> chunk_freq_;   // symbol counts of the chunk: 510 character/length codes, then positions
  std::vector<uint32_t> block_freq_;   // the same for the current block
  std::vector<uint32_t> both_freq_;    // scratch: block and chunk together
  unsigned block_items_ = 0;
  unsigned block_bytes_ = 0;
  double block_bits_ = 0;              // block_bits of block_freq_
};

struct encode_stream;

// Item buffer of the block coder for the wide windows: larger blocks pay
// there (LzBlocks still cuts them where the data changes).
constexpr uint16_t WIDE_ITEM_BUFFER = 60000;

// A finder for a window of 1 << dicbit bytes, or null when memory is short;
// delete_wide_finder releases it.
LzFinder *make_wide_finder(unsigned dicbit);
void delete_wide_finder(LzFinder *f);

// Codes one member with s.wide and the static block coder of s (set up by
// encode_alloc); returns the bytes read.
uint32_t encode_wide(encode_stream &s);
