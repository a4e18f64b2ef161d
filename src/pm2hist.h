// Byte history of the -pm2- decoder: all 256 byte values in a circular
// doubly linked list, most recently produced first.
#pragma once

#include <cstdint>

void hist_init();
// The byte of rank n (0 = most recent).
uint8_t hist_lookup(int n);
// Makes `data` the most recent byte.
void hist_update(uint8_t data);
