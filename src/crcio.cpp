// CRC-16/ARC, MSB-first bit I/O over a codec stream, and text conversion
// (LF <-> CR LF, optionally EUC <-> Shift-JIS).
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "crcio.h"

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common.h"

// Moves data between the files and the codecs in both directions. Packed input goes from infile
// through inbuf into a 64-bit window whose top 16 bits are mirrored in bitbuf; packed output
// gathers in put_window and leaves byte by byte until it has reached origsize. Member data passes
// through fread_crc and fwrite_crc, which both run the CRC over the form kept in the archive:
// after conversion when packing, before it when unpacking. The state lives in the stream objects,
// so init_getbits or init_putbits has to run before the first bit.
constexpr uint16_t CRCPOLY = 0xA001;

static constexpr crc_tables build_crc_tables() {
  crc_tables t{};
  for (unsigned i = 0; i < 256; i++) {
    unsigned r = i;
    // Low bit first: index 1 becomes 0xA001, then 0xF001, and after eight steps 0xC0C1.
    for (int j = 0; j < 8; j++) r = (r & 1) ? (r >> 1) ^ CRCPOLY : r >> 1;
    t.slice[0][i] = static_cast<uint16_t>(r);
  }
  for (int k = 1; k < 16; k++)
    for (unsigned i = 0; i < 256; i++) {
      const uint16_t r = t.slice[k - 1][i];
      // One table step with a zero data byte, which is why slice k needs slice k - 1 complete.
      t.slice[k][i] = static_cast<uint16_t>(t.slice[0][r & 0xFF] ^ (r >> 8));
    }
  return t;
}

constexpr crc_tables crc_slices = build_crc_tables();

uint16_t calccrc(uint16_t crc, const unsigned char *p, unsigned n) {
  const auto &s = crc_slices.slice;
  uint16_t c = crc;
  for (; n >= 16; n -= 16, p += 16) {
    // The 16-bit register reaches only into p[0] and p[1]. The CRC is linear, so each byte is
    // looked up by the number of bytes behind it in the block (15 for p[0]) and the results are
    // XORed.
    c = static_cast<uint16_t>(s[15][(p[0] ^ c) & 0xFF] ^ s[14][p[1] ^ (c >> 8)] ^ s[13][p[2]] ^ s[12][p[3]] ^
                              s[11][p[4]] ^ s[10][p[5]] ^ s[9][p[6]] ^ s[8][p[7]] ^ s[7][p[8]] ^ s[6][p[9]] ^
                              s[5][p[10]] ^ s[4][p[11]] ^ s[3][p[12]] ^ s[2][p[13]] ^ s[1][p[14]] ^ s[0][p[15]]);
  }
  while (n-- > 0) c = s[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return c;
}

// Moves the unread bytes to the front of the buffer and reads the next block
// of packed data behind them; false when nothing more could be read.
static bool read_packed(decode_stream &s) {
  // compsize counts the packed bytes not yet fetched from the file, not those still in the buffer.
  if (s.compsize == 0) return false;
  const size_t left = static_cast<size_t>(s.in_end - s.in_pos);
  __builtin_memmove(s.inbuf, s.in_pos, left);
  size_t want = decode_stream::IN_BUFFER_SIZE - left;
  if (want > s.compsize) want = s.compsize;
  const size_t got = fread(s.inbuf + left, 1, want, s.infile);
  s.packed_read += static_cast<uint32_t>(got);
  // A short read (the archive ends inside the member) ends the packed data.
  s.compsize = got < want ? 0 : s.compsize - static_cast<uint32_t>(got);
  s.in_pos = s.inbuf;
  s.in_end = s.inbuf + left + got;
  return got > 0;
}

void refill_bits(decode_stream &s) {
  while (s.window_bits < 56) {
    if (s.in_pos == s.in_end && !read_packed(s)) {
      // The padding is counted because data_ended_early compares it with the window: 3 padding
      // bytes with 20 bits left mean that 4 bits past the end were consumed.
      s.padding++;  // past the end: a zero byte
    } else {
      if (s.in_end - s.in_pos >= 8) {
        // Leaves 56 to 63 bits, so the loop ends here: from 20 bits it takes 5 bytes and reaches
        // 60.
        load_eight(s);
        continue;
      }
      s.bit_window |= static_cast<uint64_t>(*s.in_pos++) << (56 - s.window_bits);
    }
    s.window_bits += 8;
  }
}

void init_getbits(decode_stream &s) {
  s.bit_window = 0;
  s.window_bits = 0;
  s.padding = 0;
  s.in_pos = s.in_end = s.inbuf;
  // Reads from the file at once, so infile and compsize must be set before this call.
  refill_bits(s);
  s.bitbuf = static_cast<uint16_t>(s.bit_window >> 48);
}

int next_packed_block_byte(decode_stream &s) {
  if (!read_packed(s)) {
    s.data_ended = true;
    return 0;
  }
  return *s.in_pos++;
}

void emit_packed_byte(encode_stream &s, uint8_t byte) {
  // compsize may reach origsize but not pass it: with origsize 10 the tenth byte is stored and the
  // eleventh only sets unpackable. This also bounds the writes to mem_out.
  if (s.compsize < s.origsize) {
    if (s.mem_out)
      s.mem_out[s.compsize] = byte;
    else if (putc_unlocked(byte, s.outfile) == EOF)
      kesto_exit(errno);
    s.compsize++;
  } else {
    s.unpackable = 1;
  }
}

// emit_packed_byte for n bytes at once.
static void emit_packed_bytes(encode_stream &s, const uint8_t *p, size_t n) {
  size_t room = s.compsize < s.origsize ? s.origsize - s.compsize : 0;
  if (n > room) s.unpackable = 1;
  // The part that fits is still written, just as single calls would do.
  if (n > room) n = room;
  if (n == 0) return;
  if (s.mem_out)
    memcpy(s.mem_out + s.compsize, p, n);
  else if (fwrite(p, 1, n, s.outfile) < n)
    kesto_exit(errno);
  s.compsize += static_cast<uint32_t>(n);
}

void put_bit_string(encode_stream &s, const uint8_t *p, size_t n, uint32_t tail, unsigned tail_bits) {
  const unsigned c = s.put_count;  // bits waiting at the top of put_window
  if (c == 0) {
    emit_packed_bytes(s, p, n);
  } else {
    // Each byte out is the waiting bits and the top 8 - c bits of the next
    // byte in, whose low c bits then wait: eight bytes at a time.
    uint8_t chunk[4096];
    // putcode leaves fewer than 8 bits waiting, so they all fit in this one byte, with zeros below
    // them.
    uint64_t carry = s.put_window >> 24;
    while (n > 0) {
      const size_t k = n < sizeof chunk ? n : sizeof chunk;
      size_t i = 0;
      if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= k; i += 8) {
          uint64_t x;
          memcpy(&x, p + i, 8);
          x = __builtin_bswap64(x);
          const uint64_t out = __builtin_bswap64(carry << 56 | x >> c);
          memcpy(chunk + i, &out, 8);
          // c is 1 to 7 here; a shift by 64 would be undefined, which the separate branch for c ==
          // 0 avoids.
          carry = x << (64 - c) >> 56;
        }
      }
      for (; i < k; i++) {
        // With c = 3, waiting bits 101 and a next byte 0xFF, 0xBF goes out and 0xE0 is carried.
        chunk[i] = static_cast<uint8_t>(carry | p[i] >> c);
        carry = static_cast<uint8_t>(p[i] << (8 - c));
      }
      emit_packed_bytes(s, chunk, k);
      p += k;
      n -= k;
    }
    // put_count stays as it was, since whole bytes do not move the bit offset.
    s.put_window = static_cast<uint32_t>(carry << 24);
  }
  if (tail_bits) putcode(s, static_cast<unsigned char>(tail_bits), static_cast<uint16_t>(tail >> 16));
}

void putbits(encode_stream &s, unsigned char n, uint16_t x) {
  // Aligns the value to the top and drops bits above the low n: n = 3, x = 5 gives 0xA000.
  putcode(s, n, static_cast<uint16_t>(x << (16 - n)));
}

void init_putbits(encode_stream &s) {
  s.put_window = 0;
  s.put_count = 0;
}

int fread_data(encode_stream &s, unsigned char *p, int n) {
  if (text_mode) return fread_txt(s.getc_euc_cache, p, n, s.infile);
  return static_cast<int>(fread(p, 1, static_cast<size_t>(n), s.infile));
}

int fread_crc(encode_stream &s, unsigned char *p, int n) {
  const int got = fread_data(s, p, n);
  s.crc = calccrc(s.crc, p, static_cast<unsigned>(got));
  return got;
}

void fwrite_crc(decode_stream &s, unsigned char *p, int n) {
  // Comes before the early return so that verify mode and a missing output still get the CRC.
  s.crc = calccrc(s.crc, p, static_cast<unsigned>(n));
  FILE *fp = s.outfile;
  if (verify_mode || fp == nullptr) return;
  if (text_mode) {
    if (fwrite_txt(s.putc_euc_cache, p, n, fp)) fatal_error("File write error\n", errno);
  } else {
    if (fwrite(p, 1, static_cast<size_t>(n), fp) < static_cast<size_t>(n)) fatal_error("File write error\n", errno);
  }
}

static inline bool in_range(int c, int lo, int hi) { return c >= lo && c <= hi; }

int fread_txt(int &getc_euc_cache, unsigned char *p, int n, FILE *fp) {
  int cnt = 0;
  while (cnt < n) {
    // The second byte of a pair may not fit in p, so it waits here and goes out first, even on the
    // next call: "a\n" read with n = 2 gives "a\r", then "\n".
    if (getc_euc_cache != -1) {
      p[cnt++] = static_cast<unsigned char>(getc_euc_cache);
      getc_euc_cache = -1;
      continue;
    }
    int c = getc_unlocked(fp);
    if (c == EOF) break;
    if (c == '\n') {
      getc_euc_cache = c;
      p[cnt++] = '\r';
      continue;
    }
    if (euc_mode && (c == 0x8E || in_range(c, 0xA1, 0xFE))) {
      int d = getc_unlocked(fp);
      if (d == EOF) {
        p[cnt++] = static_cast<unsigned char>(c);
        break;
      }
      if (c == 0x8E) {
        if (in_range(d, 0x21, 0x7E) || in_range(d, 0xA1, 0xFE)) {
          // The 0x8E prefix is dropped, because Shift-JIS stores these characters in a single
          // byte.
          p[cnt++] = static_cast<unsigned char>(d | 0x80);
        } else {
          p[cnt++] = 0x8E;
          getc_euc_cache = d;
        }
        continue;
      }
      // Two EUC rows share one Shift-JIS lead byte, even rows taking the upper trail bytes. 0xA4
      // 0xA2 becomes 0x24 0x22, then 0x23 0x80, and ends as 0x82 0xA0. The later adjustments skip
      // trail byte 0x7F and the lead bytes 0xA0 to 0xDF.
      if (in_range(d, 0xA1, 0xFE)) {
        c &= 0x7F;
        d &= 0x7F;
        if (!(c & 1)) {
          c -= 1;
          d += 0x5E;
        }
        d += 0x1F;
        if (d >= 0x7F) d += 1;
        c = (c >> 1) + 0x71;
        if (c >= 0xA0) c += 0x40;
      }
      p[cnt++] = static_cast<unsigned char>(c);
      getc_euc_cache = d;
      continue;
    }
    p[cnt++] = static_cast<unsigned char>(c);
  }
  return cnt;
}

void putc_euc(int &putc_euc_cache, int c, FILE *fd) {
  // The cache holds a lead byte and c is its trail byte. A trail above 0x9E belongs to the even
  // row: 0x82 0xA0 gives 0x24 0x22, written as 0xA4 0xA2.
  if (putc_euc_cache != -1) {
    int d = putc_euc_cache;
    putc_euc_cache = -1;
    if (d >= 0xA0) d -= 0x40;
    if (c > 0x9E) {
      c -= 0x7E;
      d = (d - 0x81) * 2 + 0x22;
    } else {
      if (c >= 0x7F) c -= 1;
      c -= 0x1F;
      d = (d - 0x81) * 2 + 0x21;
    }
    putc_unlocked((d | 0x80) & 0xFF, fd);
    putc_unlocked((c | 0x80) & 0xFF, fd);
    return;
  }
  if (euc_mode && in_range(c, 0x81, 0xFC)) {
    if (in_range(c, 0xA0, 0xDF)) {
      putc_unlocked(0x8E, fd);
      putc_unlocked(c, fd);
    } else {
      // Nothing is written until the trail byte arrives, possibly in a later fwrite_txt call.
      putc_euc_cache = c;
    }
    return;
  }
  putc_unlocked(c, fd);
}

int fwrite_txt(int &putc_euc_cache, unsigned char *p, int n, FILE *fp) {
  for (int i = 0; i < n; i++) {
    int c = p[i];
    // Dropped wherever they stand, also a CR with no LF after it.
    if (c == '\r' || c == 0x1A) continue;
    putc_euc(putc_euc_cache, c, fp);
  }
  // The single writes are not checked; the stream's error flag is sticky and reports a failure of
  // any of them.
  return ferror(fp);
}
