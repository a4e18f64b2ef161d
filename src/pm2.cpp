#include "pm2.h"

#include "common.h"

void decode_start_pm2() { fatal_error("-pm2- is not built yet"); }
uint16_t decode_c_pm2() { fatal_error("-pm2- is not built yet"); }
uint16_t decode_p_pm2() { fatal_error("-pm2- is not built yet"); }
