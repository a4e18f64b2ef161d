#include "shuf.h"

#include "common.h"

void encode_start_fix() { fatal_error("-lh1- is not built yet"); }
void decode_start_fix() { fatal_error("-lh1- is not built yet"); }
void encode_p_st0(uint16_t) { fatal_error("-lh1- is not built yet"); }
uint16_t decode_p_st0() { fatal_error("-lh1- is not built yet"); }
void decode_start_st0() { fatal_error("-lh3- is not built yet"); }
uint16_t decode_c_st0() { fatal_error("-lh3- is not built yet"); }
