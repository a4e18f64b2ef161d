// Move-to-front history of the -pm2- decoder. Following `prev` from the head
// visits the bytes from most to least recent, `next` the other way round.
#include "pm2hist.h"

static uint8_t prev[256];
static uint8_t next[256];
static uint8_t lastbyte;  // the head: the most recent byte

static inline void link(int newer, int older) {
  prev[newer] = static_cast<uint8_t>(older);
  next[older] = static_cast<uint8_t>(newer);
}

void hist_init() {
  for (int x = 0; x < 256; x++) link(x, (x + 1) & 0xFF);
  // From the head: 32..127, 0..31, 160..223, 128..159, 224..255.
  link(127, 0);
  link(223, 128);
  link(159, 224);
  link(31, 160);
  link(255, 32);
  lastbyte = 32;
}

uint8_t hist_lookup(int n) {
  uint8_t x = lastbyte;
  if (n <= 127) {
    for (int i = 0; i < n; i++) x = prev[x];
  } else {
    for (int i = n; i < 256; i++) x = next[x];
  }
  return x;
}

void hist_update(uint8_t data) {
  if (data == lastbyte) return;
  const uint8_t head = lastbyte;
  link(next[data], prev[data]);  // unlink
  const uint8_t oldest = next[head];
  link(data, head);
  link(oldest, data);
  lastbyte = data;
}
