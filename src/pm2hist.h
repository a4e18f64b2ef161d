// Byte history of the -pm2- decoder.
#pragma once

#include <cstdint>

void hist_init();
uint8_t hist_lookup(int n);
void hist_update(uint8_t data);
