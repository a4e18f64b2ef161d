#include "larc.h"

#include "common.h"

void decode_start_lzs() { fatal_error("-lzs- is not built yet"); }
uint16_t decode_c_lzs() { fatal_error("-lzs- is not built yet"); }
uint16_t decode_p_lzs() { fatal_error("-lzs- is not built yet"); }
void decode_start_lz5() { fatal_error("-lz5- is not built yet"); }
uint16_t decode_c_lz5() { fatal_error("-lz5- is not built yet"); }
uint16_t decode_p_lz5() { fatal_error("-lz5- is not built yet"); }
