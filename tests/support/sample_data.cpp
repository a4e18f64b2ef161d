/*
 * Builds repeatable byte buffers for codec tests and locates the benchmark corpus. Each buffer
 * comes from a generator local to the call and started from the seed, so calls share no state and
 * can run in any order. Text and periodic data are built from whole pieces, run past the wanted
 * size and are then cut back to it. The corpus directory check and the skip message both start
 * from the same location lookup.
 */
#include "support/sample_data.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace {
// The state must not be zero, since shifts and xors would keep it zero for good; the constants
// added by the callers keep seed 0 from causing that.
struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1Dull;
  }
};
}  // namespace

std::vector<uint8_t> sample_text(size_t size, uint64_t seed) {
  static const char *const words[] = {
      "the",    "of",     "and",   "a",      "to",        "in",     "is",    "you",     "that",   "it",
      "he",     "was",    "for",   "on",     "are",       "as",     "with",  "his",     "they",   "I",
      "at",     "be",     "this",  "have",   "from",      "or",     "one",   "had",     "by",     "word",
      "buffer", "static", "const", "return", "unsigned",  "struct", "while", "archive", "member", "header",
      "window", "match",  "tree",  "node",   "position",  "length", "code",  "block",   "symbol", "frequency",
      "#include <stdio.h>", "int main(void)", "{", "}", "0x7FFF", "12345", "::", "->", "==", "(void)"};
  constexpr size_t nwords = sizeof words / sizeof words[0];
  Rng r{seed * 0x9E3779B97F4A7C15ull + 1};
  std::vector<uint8_t> out;
  out.reserve(size + 32);
  while (out.size() < size) {
    // One draw supplies the word, the separator and the digit from different bit ranges. The word
    // index is a scaled product: picks 30 and 20 of 60 words give 30 * 20 / 60 = 10.
    uint64_t x = r.next();
    // Skewed choice: low indices are much more frequent.
    size_t w = static_cast<size_t>((x % nwords) * ((x >> 20) % nwords) / nwords);
    const char *s = words[w];
    out.insert(out.end(), s, s + strlen(s));
    unsigned sep = static_cast<unsigned>((x >> 40) % 16);
    out.push_back(sep == 0 ? '\n' : sep == 1 ? ',' : sep == 2 ? static_cast<uint8_t>('0' + (x >> 50) % 10) : ' ');
  }
  out.resize(size);
  return out;
}

std::vector<uint8_t> sample_noise(size_t size, uint64_t seed) {
  Rng r{seed * 0x9E3779B97F4A7C15ull + 7};
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; i++) out[i] = static_cast<uint8_t>(r.next() >> 56);
  return out;
}

std::vector<uint8_t> sample_periodic(size_t period, size_t total, uint64_t seed) {
  const std::vector<uint8_t> unit = sample_noise(period, seed);
  std::vector<uint8_t> out;
  // The period must be at least 1 when total is not 0, because an empty unit would never make the
  // buffer grow.
  out.reserve(total + period);
  while (out.size() < total) out.insert(out.end(), unit.begin(), unit.end());
  out.resize(total);
  return out;
}

std::string corpus_location() {
  const char *env = getenv("KESTO_CORPUS");
  // A variable that is set but empty counts as unset.
  if (env && *env) return env;
  return std::string(KESTO_SOURCE_DIR) + "/../shared/corpus";
}

std::string corpus_dir() {
  std::string d = corpus_location();
  struct stat st;
  return stat((d + "/text.tar").c_str(), &st) == 0 ? d : "";
}

std::string corpus_missing() { return "no corpus at " + corpus_location() + " (set KESTO_CORPUS to its folder)"; }
