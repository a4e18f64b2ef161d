#include "dhuf.h"

#include "common.h"

void start_c_dyn() { fatal_error("start_c_dyn: not built yet"); }
void start_p_dyn() { fatal_error("start_p_dyn: not built yet"); }
void decode_start_dyn() { fatal_error("-lh2- is not built yet"); }
uint16_t decode_c_dyn() { fatal_error("-lh2- is not built yet"); }
uint16_t decode_p_dyn() { fatal_error("-lh2- is not built yet"); }
void output_dyn(uint16_t, uint16_t) { fatal_error("-lh1- is not built yet"); }
void encode_end_dyn() { fatal_error("-lh1- is not built yet"); }
