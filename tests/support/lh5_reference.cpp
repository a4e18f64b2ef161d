/*
 * Turns a packed stream into blocks of items, and items into bytes. Each block starts with a
 * 16-bit item count and three codes: the first decodes the lengths of the second, the character
 * code, and the third decodes positions. Every read moves one shared bit cursor, so the order of
 * the calls is the stream layout. Errors do not stop the decoding; the first message is kept.
 */
#include "support/lh5_reference.h"

namespace {

// Bits come most significant first. Past the end they read as 0 and past_end is set, so loops that
// wait for a 0 bit still finish.
struct Bits {
  const std::vector<uint8_t> &data;
  size_t bit = 0;
  bool past_end = false;
  unsigned get(unsigned n) {
    unsigned v = 0;
    for (unsigned i = 0; i < n; i++) {
      size_t byte = bit >> 3;
      unsigned b = 0;
      if (byte < data.size())
        b = (data[byte] >> (7 - (bit & 7))) & 1;
      else
        past_end = true;
      bit++;
      v = (v << 1) | b;
    }
    return v;
  }
};

// A canonical code given by its lengths (or a single symbol costing no bits).
struct Code {
  std::vector<unsigned> len;
  int single = -1;
  std::vector<unsigned> sorted;  // symbols by (length, symbol)
  unsigned count[17] = {};
  void prepare() {
    for (unsigned l = 1; l <= 16; l++)
      for (size_t s = 0; s < len.size(); s++)
        if (len[s] == l) {
          sorted.push_back(static_cast<unsigned>(s));
          count[l]++;
        }
  }
  // For lengths 1, 2, 2 and the bits 10, the first bit gives code 1, which is not below count 1,
  // so index becomes 1 and first 2. The second bit gives code 2, and 2 - 2 = 0 selects sorted[1].
  unsigned read(Bits &in, std::string *error) const {
    if (single >= 0) return static_cast<unsigned>(single);
    // Codes of one length are consecutive in symbol order, shorter first.
    unsigned code = 0, first = 0, index = 0;
    for (unsigned l = 1; l <= 16; l++) {
      code = (code << 1) | in.get(1);
      if (code - first < count[l]) return sorted[index + code - first];
      index += count[l];
      first = (first + count[l]) << 1;
    }
    if (error && error->empty()) *error = "no code matches";
    return 0;
  }
};

// A complete code fills the 16-bit code space exactly: lengths 1, 2, 2 give 32768 + 16384 + 16384
// = 65536.
bool complete(const std::vector<unsigned> &len) {
  unsigned long sum = 0;
  for (unsigned l : len)
    if (l) sum += 1ul << (16 - l);
  return sum == (1ul << 16);
}

// A length takes three bits; 7 is raised by one for each 1 bit up to a 0, so 111 110 means 9.
Code read_pt_len(Bits &in, unsigned nn, unsigned nbit, int i_special, std::string *error) {
  Code c;
  unsigned n = in.get(nbit);
  if (n == 0) {
    c.single = static_cast<int>(in.get(nbit));
    return c;
  }
  c.len.assign(nn, 0);
  unsigned i = 0;
  while (i < n) {
    unsigned l = in.get(3);
    if (l == 7)
      while (in.get(1)) l++;
    // Lengths beyond nn are read but not stored, which keeps the cursor in step.
    if (i < nn) c.len[i] = l;
    i++;
    // After the special entry, two bits tell how many following symbols keep length 0.
    if (static_cast<int>(i) == i_special) i += in.get(2);
  }
  if (!complete(c.len) && error && error->empty()) *error = "incomplete length list";
  c.prepare();
  return c;
}

Code read_c_len(Bits &in, const Code &t, std::string *error) {
  Code c;
  unsigned n = in.get(9);
  if (n == 0) {
    c.single = static_cast<int>(in.get(9));
    return c;
  }
  c.len.assign(510, 0);
  unsigned i = 0;
  while (i < n) {
    unsigned s = t.read(in, error);
    // Symbols 0, 1 and 2 stand for runs of 1, 3 to 18 and 20 to 531 unused characters.
    if (s <= 2) {
      unsigned run = s == 0 ? 1 : s == 1 ? in.get(4) + 3 : in.get(9) + 20;
      i += run;
    } else {
      if (i < 510) c.len[i] = s - 2;
      i++;
    }
  }
  if (i > n && error && error->empty()) *error = "zero run passes the count";
  if (!complete(c.len) && error && error->empty()) *error = "incomplete character code";
  c.prepare();
  return c;
}

}  // namespace

std::vector<ReferenceBlock> reference_blocks(const std::vector<uint8_t> &packed, uint32_t original,
                                             std::string *error, unsigned pos_codes, unsigned pos_bits) {
  std::vector<ReferenceBlock> blocks;
  Bits in{packed};
  uint64_t produced = 0;
  while (produced < original && !in.past_end) {
    ReferenceBlock b;
    b.size = in.get(16);
    Code t = read_pt_len(in, 19, 5, 3, error);
    Code c = read_c_len(in, t, error);
    Code p = read_pt_len(in, pos_codes, pos_bits, -1, error);
    // The last block may end before its item count once enough bytes are produced.
    for (unsigned k = 0; k < b.size && produced < original; k++) {
      ReferenceItem it{c.read(in, error), 0};
      if (it.c >= 256) {
        unsigned j = p.read(in, error);
        // For j = 3 the position is 4 plus two more bits, so 4 to 7.
        it.p = j == 0 ? 0 : (1u << (j - 1)) + in.get(j - 1);
        produced += it.c - 253;
      } else {
        produced++;
      }
      b.items.push_back(it);
    }
    blocks.push_back(b);
  }
  if (in.past_end && error && error->empty()) *error = "stream ends early";
  return blocks;
}

std::vector<uint8_t> reference_expand(const std::vector<ReferenceBlock> &blocks, unsigned dicbit) {
  const size_t dicsiz = size_t{1} << dicbit;
  std::vector<uint8_t> out;
  for (const ReferenceBlock &b : blocks)
    for (const ReferenceItem &it : b.items) {
      if (it.c < 256) {
        out.push_back(static_cast<uint8_t>(it.c));
        continue;
      }
      // Before the first byte the dictionary holds blanks.
      const size_t dist = it.p + 1;
      // Copying byte by byte lets a match read bytes that it has itself just written.
      for (unsigned k = 0; k < it.c - 253; k++) {
        size_t at = out.size();
        out.push_back(dist <= dicsiz && at >= dist ? out[at - dist] : ' ');
      }
    }
  return out;
}
