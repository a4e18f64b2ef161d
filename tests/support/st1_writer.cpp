// Test-side writer of the -lh4-/-lh5- block format.
#include "support/st1_writer.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace st1 {

namespace {

// 256 literals plus the match lengths 3 to 256 make 510.
constexpr unsigned NC = 510;  // character/length symbols
constexpr unsigned NT = 19;   // length-transmitting symbols

// A code ready for sending. A single-symbol code costs no bits per item, as its list already names
// the symbol.
struct Coder {
  std::vector<uint8_t> lens;
  std::vector<uint16_t> codes;
  bool single;
  void put(BitWriter &bw, unsigned sym) const {
    if (single) return;
    if (sym >= lens.size() || lens[sym] == 0) throw std::logic_error("symbol without a code");
    // Codes are left-aligned, so a 3-bit code 0xA000 is shifted down to 5 (binary 101).
    bw.put(lens[sym], codes[sym] >> (16 - lens[sym]));
  }
};

Coder coder_of(const Code &c) {
  if (c.single) return Coder{{}, {}, true};
  return Coder{c.lens, canonical_codes(c.lens), false};
}

size_t trimmed_size(const std::vector<uint8_t> &lens) {
  size_t n = lens.size();
  while (n > 0 && lens[n - 1] == 0) n--;
  return n;
}

// A code for the used symbols when the block leaves it open.
Code derive(const Code &given, const std::set<unsigned> &used, unsigned n) {
  // A code given by the test goes through unchanged, even if it does not fit the items. Otherwise
  // fewer than two used symbols need the single form, since a complete code takes at least two.
  if (given.single || !given.lens.empty()) return given;
  if (used.empty()) return Code::one(0);
  if (used.size() == 1) return Code::one(*used.begin());
  std::vector<uint8_t> lens = complete_lengths(std::vector<unsigned>(used.begin(), used.end()), n);
  lens.resize(trimmed_size(lens));
  return Code::lengths(lens);
}

// The length-transmitting symbols (with their extra bits) that carry c_len.
struct Token {
  unsigned t;
  unsigned extra_bits;
  unsigned extra;
};

// A length L travels as symbol L + 2. Zeros travel as symbol 0 (one zero), 1 (3 to 18 zeros, 4
// extra bits) or 2 (20 to 531 zeros, 9 extra bits). Trailing zeros are dropped, as the count sent
// ahead implies them.
std::vector<Token> tokenize(const std::vector<uint8_t> &c_len) {
  std::vector<Token> out;
  size_t n = c_len.size();
  while (n > 0 && c_len[n - 1] == 0) n--;
  for (size_t i = 0; i < n;) {
    if (c_len[i] != 0) {
      out.push_back({c_len[i] + 2u, 0, 0});
      i++;
      continue;
    }
    size_t run = 0;
    while (i + run < n && c_len[i + run] == 0) run++;
    i += run;
    while (run > 0) {
      if (run <= 2) {
        out.push_back({0, 0, 0});
        run--;
      } else if (run <= 18) {
        out.push_back({1, 4, static_cast<unsigned>(run - 3)});
        run = 0;
      } else if (run == 19) {
        // 19 lies between the ranges of symbols 1 and 2, so it is split into one zero and a run of
        // 18 (15 + 3).
        out.push_back({0, 0, 0});
        out.push_back({1, 4, 15});
        run = 0;
      } else {
        const size_t take = std::min<size_t>(run, 531);
        out.push_back({2, 9, static_cast<unsigned>(take - 20)});
        run -= take;
      }
    }
  }
  return out;
}

}  // namespace

// Each length gets a start value after the space taken by all shorter codes, and symbols of equal
// length then count up in symbol order. Lengths 1, 2, 2 give 0x0000, 0x8000, 0xC000. Lengths must
// not exceed 16.
std::vector<uint16_t> canonical_codes(const std::vector<uint8_t> &lens) {
  unsigned count[17] = {};
  for (uint8_t l : lens) count[l]++;
  uint32_t start[17];
  uint32_t a = 0;
  for (unsigned l = 1; l <= 16; l++) {
    start[l] = a;
    a += count[l] << (16 - l);
  }
  std::vector<uint16_t> codes(lens.size(), 0);
  for (size_t s = 0; s < lens.size(); s++) {
    const unsigned l = lens[s];
    if (l == 0) continue;
    codes[s] = static_cast<uint16_t>(start[l]);
    start[l] += 1u << (16 - l);
  }
  return codes;
}

std::vector<uint8_t> complete_lengths(const std::vector<unsigned> &used, unsigned n) {
  const size_t k = used.size();
  unsigned b = 0;
  while ((size_t{1} << b) < k) b++;
  // With 5 symbols b is 3, so 8 - 5 = 3 symbols get 2 bits and 2 get 3 bits: 3/4 + 2/8 fills the
  // space exactly.
  const size_t shorter = (size_t{1} << b) - k;  // these get b - 1 bits, the rest b
  std::vector<uint8_t> lens(n, 0);
  for (size_t i = 0; i < k; i++) lens[used[i]] = static_cast<uint8_t>(i < shorter ? b - 1 : b);
  return lens;
}

// Four symbols get 1, 2, 3, 3; the last repeats the length before it to close the code.
std::vector<uint8_t> skewed_lengths(const std::vector<unsigned> &used, unsigned n) {
  std::vector<uint8_t> lens(n, 0);
  for (size_t i = 0; i < used.size(); i++)
    lens[used[i]] = static_cast<uint8_t>(i + 1 < used.size() ? i + 1 : i);
  return lens;
}

// Length 7 is sent as 1110 and length 9 as 111110.
void put_len_entry(BitWriter &bw, unsigned len) {
  if (len < 7) {
    bw.put(3, len);
    return;
  }
  bw.put(3, 7);
  for (unsigned k = 7; k < len; k++) bw.put(1, 1);
  bw.put(1, 0);
}

void put_pt_list(BitWriter &bw, const Code &code, unsigned nbit, int i_special) {
  // A count of zero announces the single form, and the symbol follows in the same width.
  if (code.single) {
    bw.put(nbit, 0);
    bw.put(nbit, code.value);
    return;
  }
  const std::vector<uint8_t> &l = code.lens;
  bw.put(nbit, static_cast<uint32_t>(l.size()));
  for (size_t i = 0; i < l.size();) {
    put_len_entry(bw, l[i++]);
    // The index has already moved on, so this holds once i_special entries are out; -1 never
    // matches and leaves the field out. The zeros counted in z are skipped as entries: with
    // lengths 3 and 4 zero, z is 2 and entries resume at 5. The field is sent even when z is 0.
    if (static_cast<int>(i) == i_special) {
      unsigned z = 0;
      while (z < 3 && i < l.size() && l[i] == 0) {
        z++;
        i++;
      }
      bw.put(2, z);
    }
  }
}

// 0 gives 0, 1 gives 1 and 5 (binary 101) gives 3.
unsigned pos_symbol(unsigned p) {
  unsigned j = 0;
  while (p >> j) j++;
  return j;
}

// The block is taken by value, so codes filled in here do not reach the caller. The character code
// must be settled before the length-transmitting code, whose symbols come from the tokens of its
// lengths.
void put_block(BitWriter &bw, Block b, unsigned np, unsigned pbit) {
  std::set<unsigned> c_used, p_used;
  for (const Item &it : b.items) {
    c_used.insert(it.c);
    // Literals carry no position, so only matches count towards the position code.
    if (it.c >= 256) p_used.insert(pos_symbol(it.p));
  }
  b.c = derive(b.c, c_used, NC);
  b.p = derive(b.p, p_used, np);

  std::vector<Token> tokens;
  if (!b.c.single) {
    tokens = tokenize(b.c.lens);
    std::set<unsigned> t_used;
    for (const Token &tk : tokens) t_used.insert(tk.t);
    b.t = derive(b.t, t_used, NT);
  } else if (!b.t.single && b.t.lens.empty()) {
    // A single character code sends no tokens, but the list still has to be present in the stream.
    b.t = Code::one(0);
  }

  // An explicit size_field lets a test announce a count that differs from the items sent.
  bw.put(16, static_cast<uint32_t>(b.size_field >= 0 ? b.size_field : static_cast<long>(b.items.size())));
  put_pt_list(bw, b.t, 5, 3);
  if (b.c.single) {
    bw.put(9, 0);
    bw.put(9, b.c.value);
  } else {
    const Coder tc = coder_of(b.t);
    bw.put(9, static_cast<uint32_t>(trimmed_size(b.c.lens)));
    for (const Token &tk : tokens) {
      tc.put(bw, tk.t);
      bw.put(tk.extra_bits, tk.extra);
    }
  }
  put_pt_list(bw, b.p, pbit, -1);

  const Coder cc = coder_of(b.c);
  const Coder pc = coder_of(b.p);
  for (const Item &it : b.items) {
    cc.put(bw, it.c);
    if (it.c < 256) continue;
    const unsigned j = pos_symbol(it.p);
    pc.put(bw, j);
    // The symbol implies the leading one bit, so only the bits below it follow: 5 is symbol 3 plus
    // the two bits 01. Values 0 and 1 need none.
    if (j > 1) bw.put(j - 1, it.p & ((1u << (j - 1)) - 1));
  }
}

std::vector<uint8_t> stream(const std::vector<Block> &blocks, unsigned np, unsigned pbit) {
  BitWriter bw;
  for (const Block &b : blocks) put_block(bw, b, np, pbit);
  // Seven bits are enough to complete a partly filled last byte.
  bw.put(7, 0);
  return bw.finish();
}

std::string expand(const std::vector<Block> &blocks, unsigned dicsiz, size_t original) {
  std::string out;
  for (const Block &b : blocks) {
    for (const Item &it : b.items) {
      if (out.size() >= original) return out;
      if (it.c < 256) {
        out.push_back(static_cast<char>(it.c));
        continue;
      }
      // With dicsiz 8192, a p of 8192 wraps to distance 1.
      const size_t d = (static_cast<size_t>(it.p) % dicsiz) + 1;
      // Copying byte by byte lets a match read its own output, so distance 1 repeats the last
      // byte. The copy stops at original, even inside a match.
      for (unsigned k = 0; k < it.c - 253u && out.size() < original; k++)
        out.push_back(out.size() >= d ? out[out.size() - d] : ' ');
    }
  }
  return out;
}

}  // namespace st1
