// Byte history of the -pm2- decoder: all 256 byte values in a circular
// doubly linked list (in pm2_state), most recently produced first.
#pragma once

#include <cstdint>

#include "slidehuf.h"

void hist_init(pm2_state &p);
// The byte of rank n (0 = most recent).
uint8_t hist_lookup(const pm2_state &p, int n);
// Makes `data` the most recent byte.
void hist_update(pm2_state &p, uint8_t data);
