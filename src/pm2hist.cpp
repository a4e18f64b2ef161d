// Move-to-front history of the -pm2- decoder. Following `prev` from the head
// visits the bytes from most to least recent, `next` the other way round.
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "pm2hist.h"

static inline void link(pm2_state &p, int newer, int older) {
  p.prev[newer] = static_cast<uint8_t>(older);
  p.next[older] = static_cast<uint8_t>(newer);
}

void hist_init(pm2_state &p) {
  for (int x = 0; x < 256; x++) link(p, x, (x + 1) & 0xFF);
  // From the head: 32..127, 0..31, 160..223, 128..159, 224..255.
  link(p, 127, 0);
  link(p, 223, 128);
  link(p, 159, 224);
  link(p, 31, 160);
  link(p, 255, 32);
  p.lastbyte = 32;
}

uint8_t hist_lookup(const pm2_state &p, int n) {
  uint8_t x = p.lastbyte;
  if (n <= 127) {
    for (int i = 0; i < n; i++) x = p.prev[x];
  } else {
    for (int i = n; i < 256; i++) x = p.next[x];
  }
  return x;
}

void hist_update(pm2_state &p, uint8_t data) {
  if (data == p.lastbyte) return;
  const uint8_t head = p.lastbyte;
  link(p, p.next[data], p.prev[data]);  // unlink
  const uint8_t oldest = p.next[head];
  link(p, data, head);
  link(p, oldest, data);
  p.lastbyte = data;
}
