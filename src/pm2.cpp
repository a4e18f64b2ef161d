// The -pm2- decoder: literals travel as ranks in a move-to-front history of
// the bytes produced, lengths and position classes through two small trees
// that are re-read at fixed output counts.
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "pm2.h"

#include "common.h"
#include "crcio.h"
#include "pm2hist.h"
#include "pm2tree.h"

static constexpr uint8_t historyBits[8] = {3, 3, 4, 5, 5, 5, 6, 6};
static constexpr uint16_t historyBase[8] = {0, 8, 16, 32, 64, 96, 128, 192};
static constexpr uint8_t repeatBits[6] = {3, 3, 5, 6, 7, 0};
static constexpr uint16_t repeatBase[6] = {17, 25, 33, 65, 129, 256};

constexpr unsigned LAST_TREE1_SYMBOL = 28;

void decode_start_pm2(decode_stream &s) {
  pm2_state &p = s.pm2;
  p.dicsiz1 = (1u << s.dicbit) - 1;
  init_getbits(s);
  hist_init(p);
  p.nextcount = 0;
  p.lastupdate = 0;
  p.tree1 = tree{0, 32, {}, {}};
  p.tree2 = tree{0, 8, {}, {}};
  getbits(s, 1);
}

// Re-reads the trees that are due at output count `nextcount`.
static void read_trees(decode_stream &s) {
  pm2_state &p = s.pm2;
  switch (p.nextcount) {
    case 0:
      maketree1(s);
      maketree2(s, 5);
      p.nextcount = 1024;
      break;
    case 1024:
      maketree2(s, 6);
      p.nextcount = 2048;
      break;
    case 2048:
      maketree2(s, 7);
      p.nextcount = 4096;
      break;
    case 4096:
      if (getbits(s, 1)) maketree1(s);
      maketree2(s, 8);
      p.nextcount = 8192;
      break;
    default:
      if (getbits(s, 1)) {
        maketree1(s);
        maketree2(s, 8);
      }
      p.nextcount += 4096;
      break;
  }
}

uint16_t decode_c_pm2(decode_stream &s) {
  pm2_state &p = s.pm2;
  while (p.lastupdate != s.loc) {
    hist_update(p, s.text[p.lastupdate]);
    p.lastupdate = (p.lastupdate + 1) & p.dicsiz1;
  }
  while (s.count >= p.nextcount) read_trees(s);

  unsigned t = tree_get(s, &p.tree1);
  // The symbol tables end at 28; a larger symbol comes only from a damaged
  // single-symbol tree1 and is taken as 28.
  if (t > LAST_TREE1_SYMBOL) t = LAST_TREE1_SYMBOL;
  p.gettree1 = static_cast<uint8_t>(t);
  if (t <= 7) return hist_lookup(p, historyBase[t] + getbits(s, historyBits[t]));
  if (t <= 22) return static_cast<uint16_t>(t + 248);
  return static_cast<uint16_t>(254 + repeatBase[t - 23] + getbits(s, repeatBits[t - 23]));
}

uint16_t decode_p_pm2(decode_stream &s) {
  pm2_state &p = s.pm2;
  if (p.gettree1 == 8) return getbits(s, 6);
  if (p.gettree1 > 27) return 0;
  const unsigned k = tree_get(s, &p.tree2);
  if (k == 0) return getbits(s, 6);
  return static_cast<uint16_t>((1u << (k + 5)) + getbits(s, static_cast<unsigned char>(k + 5)));
}
