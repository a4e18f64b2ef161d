// The -pm2- decoder: literals travel as ranks in a move-to-front history of
// the bytes produced, lengths and position classes through two small trees
// that are re-read at fixed output counts.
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

static uint32_t nextcount;   // output count at which the trees are next re-read
static uint16_t lastupdate;  // first dictionary byte not yet fed to the history
static uint16_t dicsiz1;
static uint8_t gettree1;     // tree1 symbol of the current item

void decode_start_pm2() {
  dicsiz1 = static_cast<uint16_t>((1u << dicbit) - 1);
  init_getbits();
  hist_init();
  nextcount = 0;
  lastupdate = 0;
  getbits(1);
}

// Re-reads the trees that are due at output count `nextcount`.
static void read_trees() {
  switch (nextcount) {
    case 0:
      maketree1();
      maketree2(5);
      nextcount = 1024;
      break;
    case 1024:
      maketree2(6);
      nextcount = 2048;
      break;
    case 2048:
      maketree2(7);
      nextcount = 4096;
      break;
    case 4096:
      if (getbits(1)) maketree1();
      maketree2(8);
      nextcount = 8192;
      break;
    default:
      if (getbits(1)) {
        maketree1();
        maketree2(8);
      }
      nextcount += 4096;
      break;
  }
}

uint16_t decode_c_pm2() {
  while (lastupdate != loc) {
    hist_update(text[lastupdate]);
    lastupdate = static_cast<uint16_t>((lastupdate + 1) & dicsiz1);
  }
  while (count >= nextcount) read_trees();

  unsigned t = tree_get(&tree1);
  // The symbol tables end at 28; a larger symbol comes only from a damaged
  // single-symbol tree1 and is taken as 28.
  if (t > LAST_TREE1_SYMBOL) t = LAST_TREE1_SYMBOL;
  gettree1 = static_cast<uint8_t>(t);
  if (t <= 7) return hist_lookup(historyBase[t] + getbits(historyBits[t]));
  if (t <= 22) return static_cast<uint16_t>(t + 248);
  return static_cast<uint16_t>(254 + repeatBase[t - 23] + getbits(repeatBits[t - 23]));
}

uint16_t decode_p_pm2() {
  if (gettree1 == 8) return getbits(6);
  if (gettree1 > 27) return 0;
  const unsigned k = tree_get(&tree2);
  if (k == 0) return getbits(6);
  return static_cast<uint16_t>((1u << (k + 5)) + getbits(static_cast<unsigned char>(k + 5)));
}
