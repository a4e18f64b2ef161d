// The method table; the sliding-dictionary encoder (Patricia-tree match
// finder) and decoder, each working on the stream it is given. See
// docs/ARCHITECTURE.md.
#include "slide.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common.h"
#include "crcio.h"
#include "finder.h"
#include "lzfind.h"
#include "segments.h"

constexpr unsigned MAX_MATCH = 256;  // longest match of -lh4- to -lh7-
constexpr unsigned LH1_MAX_MATCH = 60;

constexpr decode_option NO_DECODER{nullptr, nullptr, nullptr};
constexpr encode_option NO_ENCODER{nullptr, nullptr, nullptr};
constexpr decode_option ST1_DECODER{decode_c_st1, decode_p_st1, decode_start_st1};
constexpr encode_option ST1_ENCODER{output_st1, encode_start_st1, encode_end_st1};

// id, number, dicbit, position codes and count width of the block coder,
// length offset, stored, decoder, encoder, longest encoded match.
const method_info method_table[METHOD_COUNT] = {
    {"-lh0-", LZHUFF0_METHOD_NUM, 0, 0, 0, 253, true, NO_DECODER, NO_ENCODER, 0},
    {"-lh1-", LZHUFF1_METHOD_NUM, 12, 0, 0, 253, false, {decode_c_dyn, decode_p_st0, decode_start_fix},
     {output_dyn, encode_start_fix, encode_end_dyn}, LH1_MAX_MATCH},
    {"-lh2-", LZHUFF2_METHOD_NUM, 13, 0, 0, 253, false, {decode_c_dyn, decode_p_dyn, decode_start_dyn}, NO_ENCODER,
     0},
    {"-lh3-", LZHUFF3_METHOD_NUM, 13, 0, 0, 253, false, {decode_c_st0, decode_p_st0, decode_start_st0}, NO_ENCODER,
     0},
    {"-lh4-", LZHUFF4_METHOD_NUM, 12, 14, 4, 253, false, ST1_DECODER, ST1_ENCODER, MAX_MATCH},
    {"-lh5-", LZHUFF5_METHOD_NUM, 13, 14, 4, 253, false, ST1_DECODER, ST1_ENCODER, MAX_MATCH},
    {"-lzs-", LARC_METHOD_NUM, 11, 0, 0, 254, false, {decode_c_lzs, decode_p_lzs, decode_start_lzs}, NO_ENCODER, 0},
    {"-lz5-", LARC5_METHOD_NUM, 12, 0, 0, 253, false, {decode_c_lz5, decode_p_lz5, decode_start_lz5}, NO_ENCODER, 0},
    {"-pm2-", PMARC2_METHOD_NUM, 13, 0, 0, 254, false, {decode_c_pm2, decode_p_pm2, decode_start_pm2}, NO_ENCODER,
     0},
    {"-pm0-", PMARC0_METHOD_NUM, 0, 0, 0, 253, true, NO_DECODER, NO_ENCODER, 0},
    {"-lz4-", LARC4_METHOD_NUM, 0, 0, 0, 253, true, NO_DECODER, NO_ENCODER, 0},
    {"-lh6-", LZHUFF6_METHOD_NUM, 15, 16, 5, 253, false, ST1_DECODER, ST1_ENCODER, MAX_MATCH},
    {"-lh7-", LZHUFF7_METHOD_NUM, 16, 17, 5, 253, false, ST1_DECODER, ST1_ENCODER, MAX_MATCH},
};

const method_info *method_of(const char *id) {
  for (const method_info &m : method_table)
    if (memcmp(id, m.id, 5) == 0) return &m;
  return nullptr;
}

// ======================================================================
// Encoder
// ======================================================================


static void release_encoder_memory(encode_stream &s) {
  free(s.text);
  free(s.links);
  free(s.info);
  free(s.buf);
  delete_wide_finder(s.wide);
  s.wide = nullptr;
  s.text = s.buf = nullptr;
  s.links = nullptr;
  s.info = nullptr;
}

encode_stream::~encode_stream() { release_encoder_memory(*this); }

template <typename T>
static bool obtain(encode_stream &s, T *&p, size_t entries) {
  p = static_cast<T *>(s.allocate(entries * sizeof(T)));
  return p != nullptr;
}

// The finder reads parts of its arrays before it writes them. Fresh memory
// read first is mapped to the shared zero page, and the first write to such
// a page then replaces it and flushes every processor's mapping of it: with
// many threads that costs more than writing the arrays once here.
static void prefault(encode_stream &s) {
  const unsigned dicsiz = 1u << s.dicbit;
  memset(s.text, 0, 2u * dicsiz + s.maxmatch);
  memset(static_cast<void *>(s.links), 0, (s.max_hash_val + 1) * sizeof *s.links);
  memset(static_cast<void *>(s.info), 0, 2u * dicsiz * sizeof *s.info);
}

int encode_alloc(encode_stream &s, int method) {
  if (method == LZHUFF6_METHOD_NUM || method == LZHUFF7_METHOD_NUM) {
    // The wide windows have a finder of their own (lzfind) and share the
    // block coder, with a larger item buffer; no smaller window to fall back to.
    const method_info *m = &method_table[method];
    release_encoder_memory(s);
    s.coder = m->encoder;
    s.maxmatch = m->maxmatch;
    s.dicbit = static_cast<unsigned>(m->dicbit);
    s.method = m;
    s.np = static_cast<unsigned>(m->np);
    s.pbit = static_cast<unsigned>(m->pbit);
    s.huf.report_length_limit = false;
    s.wide = make_wide_finder(s.dicbit);
    if (!s.wide || !alloc_buf(s, WIDE_ITEM_BUFFER)) kesto_exit(207);
    return m->number;
  }
  // compress_method 1 is -lh1-; any other value selects -lh5-, the one
  // method the Patricia-tree finder codes with the static block coder.
  if (method != LZHUFF1_METHOD_NUM) method = LZHUFF5_METHOD_NUM;
  const method_info *m = &method_table[method];
  const bool st1 = m->np != 0;
  s.huf.report_length_limit = true;
  // A stream that already holds the memory this method gets when none is
  // short keeps it: every member starts its window, finder and item buffer
  // afresh, so the arrays' old contents are never read. Memory obtained
  // through a fall-back is given up, and the full sizes are tried again.
  if (s.method == m && !s.wide && s.text && s.dicbit == static_cast<unsigned>(m->dicbit) &&
      (st1 ? s.buf != nullptr && s.bufsiz == ITEM_BUFFER_SIZE : s.buf == nullptr))
    return m->number;
  s.coder = m->encoder;
  s.maxmatch = m->maxmatch;
  s.dicbit = static_cast<unsigned>(m->dicbit);
  release_encoder_memory(s);
  for (;;) {
    const unsigned dicsiz = 1u << s.dicbit;
    s.max_hash_val = 2u * dicsiz + (dicsiz << BUCKET_BITS_OVER_DICBIT) - 1;
    bool ok = obtain(s, s.text, 2u * dicsiz + s.maxmatch);
    ok &= obtain(s, s.links, s.max_hash_val + 1);
    ok &= obtain(s, s.info, 2u * dicsiz);
    if (ok && st1) ok = alloc_buf(s) != nullptr;
    if (ok) {
      prefault(s);
      break;
    }
    release_encoder_memory(s);
    // -lh5- falls back once, to the 4096-byte dictionary of -lh4-.
    if (method != LZHUFF5_METHOD_NUM || --s.dicbit <= 11) kesto_exit(207);
    m = &method_table[LZHUFF4_METHOD_NUM];
  }
  s.method = m;
  s.np = st1 ? static_cast<unsigned>(m->np) : 0;
  s.pbit = static_cast<unsigned>(m->pbit);
  return m->number;
}

// Reads the next block of data behind the look-ahead.
static unsigned read_block(encode_stream &s, uint8_t *p, unsigned size) {
  int n = fread_crc(s, p, static_cast<int>(size));
  if (ferror(s.infile)) fatal_error("file read error\n", errno);
  return static_cast<unsigned>(n);
}

// When the window is full, moves its upper dicsiz + maxmatch bytes down by
// dicsiz and reads the next block behind them; returns the bytes read. It
// does not see the finder, so that the finder's address never leaves
// encode_items and its fields can stay in registers across stores to the
// node arrays.
template <unsigned DICSIZ, unsigned M>
[[gnu::noinline]] static unsigned slide_window(encode_stream &s, uint32_t read_before) {
  memmove(&s.text[0], &s.text[DICSIZ], DICSIZ + M);
  const unsigned n = read_block(s, &s.text[DICSIZ + M], DICSIZ);
  if (s.progress.report) s.progress.report(s.progress.context, read_before + n);
  return n;
}

FINDER_INLINE void get_next_match(Finder<B, M> &f, encode_stream &s) {
  next_position(f, [&s](uint32_t read_before) { return slide_window<Finder<B, M>::dicsiz, M>(s, read_before); });
}

// The coding loop of encode: items go to the coder one position late, so
// that a longer match at the next position wins over the current one.
template <unsigned B, unsigned M>
static uint32_t encode_items(encode_stream &s) {
  using F = Finder<B, M>;
  F f;
  init_slide(f, s.text, s.links, s.info);
  s.coder.encode_start(s);
  f.pos = F::dicsiz + M;
  memset(&f.text[f.pos], ' ', F::dicsiz);
  f.remainder = f.encoded_origsize = read_block(s, &f.text[f.pos], F::dicsiz);
  if (s.progress.report) s.progress.report(s.progress.context, f.encoded_origsize);

  f.matchlen = 0;
  insert_node(f);
  void (*const output)(encode_stream &, uint16_t, uint16_t) = s.coder.output;
  while (f.remainder > 0 && !s.unpackable) {
    unsigned lastmatchlen = f.matchlen;
    unsigned lastmatchpos = f.matchpos;
    get_next_match(f, s);
    if (f.matchlen > f.remainder) f.matchlen = f.remainder;
    if (f.matchlen > lastmatchlen || lastmatchlen < MIN_MATCH) {
      output(s, f.text[f.pos - 1], 0);
    } else {
      // The previous position starts a match; step over its rest.
      output(s, static_cast<uint16_t>(lastmatchlen + 253),
             static_cast<uint16_t>((f.pos - lastmatchpos - 2) & (F::dicsiz - 1)));
      while (--lastmatchlen > 0) get_next_match(f, s);
      if (f.matchlen > f.remainder) f.matchlen = f.remainder;
    }
  }
  s.coder.encode_end(s);
  return f.encoded_origsize;
}

static void begin_member(encode_stream &s, const interfacing &io) {
  s.infile = io.infile;
  s.outfile = io.outfile;
  s.origsize = io.original;
  s.compsize = 0;
  s.unpackable = 0;
  s.crc = 0;
  s.getc_euc_cache = -1;
}

static codec_result member_result(const encode_stream &s, uint32_t encoded_origsize) {
  codec_result r{};
  r.crc = s.crc;
  r.original = encoded_origsize;
  r.unpackable = s.unpackable != 0;
  // Coding that stopped because the packed data reached origsize is
  // incomplete. Text conversion can make the data read longer than origsize,
  // so such a member is reported as not smaller than its data: the caller
  // then stores it.
  r.packed = s.unpackable && s.compsize < encoded_origsize ? encoded_origsize : s.compsize;
  return r;
}

static uint32_t encode_sequential(encode_stream &s) {
  if (s.wide) return encode_wide(s);
  if (s.dicbit == 13) return encode_items<13, MAX_MATCH>(s);
  if (s.maxmatch == MAX_MATCH) return encode_items<12, MAX_MATCH>(s);
  return encode_items<12, LH1_MAX_MATCH>(s);
}

codec_result encode(encode_stream &s, const interfacing &io) {
  begin_member(s, io);
  uint32_t encoded_origsize;
  if (s.threads > 1 && !s.wide && s.maxmatch == MAX_MATCH && segments_pay(s.method->number, io.original, s.threads) &&
      encode_segmented(s, segment_shape(s.threads, io.original), nullptr, &encoded_origsize))
    return member_result(s, encoded_origsize);
  return member_result(s, encode_sequential(s));
}

codec_result encode_in_segments(encode_stream &s, const interfacing &io, const segment_params &p,
                                segment_stats *stats) {
  begin_member(s, io);
  uint32_t encoded_origsize;
  if (encode_segmented(s, p, stats, &encoded_origsize)) return member_result(s, encoded_origsize);
  return member_result(s, encode_sequential(s));
}

// ======================================================================
// Decoder
// ======================================================================

// Frees the dictionary however decoding ends (a fatal error inside a coder
// unwinds through here when the process exit is intercepted).
namespace {
struct DictionaryGuard {
  decode_stream &s;
  ~DictionaryGuard() {
    free(s.text);
    s.text = nullptr;
  }
};
}  // namespace

// Writes the full dictionary out and starts over at its beginning.
static inline void flush_dictionary(decode_stream &s) {
  fwrite_crc(s, s.text, static_cast<int>(s.dicsiz));
  s.loc = 0;
  if (s.progress.report) s.progress.report(s.progress.context, s.count);
}

// Copies a match of `len` bytes from dictionary position `from` to `loc`,
// byte for byte in effect: a source that overlaps the bytes being written
// repeats them. Positions wrap at the end of the dictionary.
static void copy_match(decode_stream &s, unsigned from, uint32_t len) {
  const unsigned dicsiz = s.dicsiz;
  const unsigned mask = dicsiz - 1u;
  uint8_t *const text = s.text;
  while (len > 0) {
    unsigned loc = s.loc;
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
    s.loc = loc + run;
    if (s.loc == dicsiz) flush_dictionary(s);
  }
}

static uint16_t call_decode_c(decode_stream &s) { return s.method->decoder.decode_c(s); }
static uint16_t call_decode_p(decode_stream &s) { return s.method->decoder.decode_p(s); }

// Produces origsize bytes from the coder's items.
//
// The contract between this loop and the entropy decoders: while decode_c
// and decode_p run, `count` holds the bytes produced before the current item,
// `loc` the dictionary position the item will be written to, and `text` the
// dictionary with every byte produced so far. decode_c reads count (-lh2-
// grows its position tree by it, -pm2- re-reads its trees by it) and text
// up to loc (-pm2- feeds those bytes to its history); decode_p reads loc
// (-lzs-/-lz5- turn their absolute ring positions into distances). Neither
// may change them: the loop advances count and loc only after decode_p has
// returned, so a match's own bytes are not yet counted while its position is
// decoded. The coders advance the bit reader (and -lz5- its byte count)
// and their own state only.
//
// An item for which the coder had to consume bits past the end of the packed
// data is damaged: the loop stops before writing it.
template <uint16_t (*decode_c)(decode_stream &), uint16_t (*decode_p)(decode_stream &)>
static void decode_items(decode_stream &s, unsigned offset) {
  const unsigned dicsiz1 = s.dicsiz - 1u;
  const uint32_t origsize = s.origsize;
  while (s.count < origsize) {
    const unsigned c = decode_c(s);
    if (c <= 255) {
      if (data_ended_early(s)) return;
      s.text[s.loc++] = static_cast<uint8_t>(c);
      s.count++;
      if (s.loc == s.dicsiz) flush_dictionary(s);
    } else {
      uint32_t j = c - offset;
      const unsigned i = (s.loc - decode_p(s) - 1u) & dicsiz1;
      if (data_ended_early(s)) return;
      // A match running past the member's size is cut at it.
      if (j > origsize - s.count) j = origsize - s.count;
      s.count += j;
      copy_match(s, i, j);
    }
  }
}

// The dictionary decoder of the block coder (-lh4- to -lh7-), with the
// coder's operations folded in and its state in locals: a 64-bit bit window
// refilled 8 bytes at a time, one table lookup per code (symbol and length
// together), and a linear output buffer behind dicsiz bytes of history, so
// that a match is one forward copy. Near the end of the input buffer, and at
// block headers, it goes through the stream's reader. It reads the same bits
// and writes the same bytes as decode_items with decode_c_st1/decode_p_st1.
namespace {
struct OutputGuard {
  uint8_t *p;
  ~OutputGuard() { free(p); }
};
}  // namespace

// Copies len bytes from dist bytes back; may write up to 15 bytes past the
// end, which the buffer's slack holds and later output overwrites.
static inline void copy_back(uint8_t *op, unsigned dist, unsigned len) {
  const uint8_t *src = op - dist;
  if (dist >= 16) {
    uint8_t *const end = op + len;
    do {
      memcpy(op, src, 16);
      op += 16;
      src += 16;
    } while (op < end);
  } else if (dist == 1) {
    memset(op, *src, len);
  } else {
    for (unsigned k = 0; k < len; k++) op[k] = src[k];
  }
}

static void decode_st1_items(decode_stream &s) {
  const unsigned dicsiz = s.dicsiz;
  const unsigned out_size = dicsiz > 32768 ? 2 * dicsiz : 65536;
  const bool own = s.st1_buffer == nullptr || s.st1_buffer_size < st1_buffer_need(dicsiz);
  uint8_t *const buf = own ? static_cast<uint8_t *>(malloc(st1_buffer_need(dicsiz))) : s.st1_buffer;
  if (buf == nullptr) kesto_exit(errno);
  OutputGuard guard{own ? buf : nullptr};
  memset(buf, ' ', dicsiz);
  uint8_t *const out_start = buf + dicsiz;
  uint8_t *const out_limit = out_start + out_size;
  uint8_t *op = out_start;
  const uint32_t origsize = s.origsize;
  uint32_t remaining = origsize;
  const unsigned dmask = dicsiz - 1;
  const uint32_t *const c_fast = s.c_fast;
  const uint32_t *const p_fast = s.p_fast;

  uint64_t win = s.bit_window;
  unsigned bits = s.window_bits;
  const uint8_t *ip = s.in_pos;
  const uint8_t *iend = s.in_end;
  uint64_t pad_bits = s.padding * 8ull;
  unsigned blocksize = 0;
  // Hands the locals to the stream's reader and takes them back.
  auto sync = [&] {
    s.bit_window = win;
    s.window_bits = bits;
    s.in_pos = ip;
    s.bitbuf = static_cast<uint16_t>(win >> 48);
  };
  auto reload = [&] {
    win = s.bit_window;
    bits = s.window_bits;
    ip = s.in_pos;
    iend = s.in_end;
    pad_bits = s.padding * 8ull;
  };
  auto flush = [&] {
    fwrite_crc(s, out_start, static_cast<int>(op - out_start));
    s.count = origsize - remaining;
    if (s.progress.report) s.progress.report(s.progress.context, s.count);
    memmove(buf, op - dicsiz, dicsiz);
    op = out_start;
  };

  while (remaining > 0) {
    if (op >= out_limit) flush();
    if (bits < 56) {
      if (iend - ip >= 8) {
        uint64_t v;
        memcpy(&v, ip, 8);
        win |= __builtin_bswap64(v) >> bits;
        const unsigned take = (63 - bits) >> 3;
        ip += take;
        bits += take * 8;
      } else {
        sync();
        refill_bits(s);
        reload();
      }
    }
    if (blocksize == 0) {
      sync();
      read_block_header_st1(s);
      reload();
      blocksize = s.blocksize;  // a field of 0 gives 65536 codes
      if (pad_bits > bits) break;
      blocksize = blocksize == 0 ? 65536 : blocksize;
      continue;
    }
    blocksize--;
    uint32_t e = c_fast[win >> 52];
    if (e & FAST_SUBTABLE) e = c_fast[(e & 0xFFFF) + ((win >> 48) & 15)];
    const unsigned c = e & 0xFFFF;
    win <<= e >> 16;
    bits -= e >> 16;
    if (c < 256) {
      if (pad_bits > bits) break;
      *op++ = static_cast<uint8_t>(c);
      remaining--;
      continue;
    }
    uint32_t pe = p_fast[win >> 56];
    if (pe & FAST_SUBTABLE) {
      sync();
      const unsigned j = walk_position_code(s, pe & 0xFFFF);
      pe = j | static_cast<uint32_t>(s.huf.pt_len[j]) << 16;
    }
    unsigned p = pe & 0xFFFF;
    win <<= pe >> 16;
    bits -= pe >> 16;
    if (p > 1) {
      const unsigned extra = p - 1;
      p = (1u << extra) + static_cast<unsigned>(win >> (64 - extra));
      win <<= extra;
      bits -= extra;
    }
    if (pad_bits > bits) break;
    unsigned len = c - 253;
    if (len > remaining) len = remaining;
    copy_back(op, (p & dmask) + 1, len);
    op += len;
    remaining -= len;
  }
  sync();
  if (op != out_start) flush();
  s.count = origsize - remaining;
}

codec_result decode(decode_stream &s, const interfacing &io, const method_info &method) {
  s.infile = io.infile;
  s.outfile = io.outfile;
  s.method = &method;
  s.dicbit = static_cast<unsigned>(io.dicbit);
  s.origsize = io.original;
  s.compsize = io.packed;
  s.packed_read = 0;
  s.padding = 0;
  s.data_ended = false;
  s.in_pos = s.in_end = s.inbuf;
  s.crc = 0;
  // A Shift-JIS lead byte of an earlier member must not pair with this
  // member's first byte, also for coders that do not start the bit reader.
  s.putc_euc_cache = -1;

  s.dicsiz = 1u << s.dicbit;
  s.count = 0;
  s.loc = 0;
  if (s.method->np != 0 && s.method->decoder.decode_c == decode_c_st1) {
    // The block coder, by far the most common, has a loop of its own.
    decode_start_st1(s);
    decode_st1_items(s);
  } else {
    s.text = static_cast<uint8_t *>(malloc(s.dicsiz));
    if (s.text == nullptr) kesto_exit(errno);
    DictionaryGuard guard{s};
    memset(s.text, ' ', s.dicsiz);
    s.method->decoder.decode_start(s);
    decode_items<call_decode_c, call_decode_p>(s, s.method->offset);
    if (s.loc != 0) {
      fwrite_crc(s, s.text, static_cast<int>(s.loc));
      if (s.progress.report) s.progress.report(s.progress.context, s.count);
    }
  }

  codec_result r{};
  r.crc = s.crc;
  r.original = s.count;
  r.packed = s.packed_read;
  r.ended_early = data_ended_early(s);
  return r;
}
