#include "ext.h"

void cmd_extract() { fatal_error("the extract commands are not built yet"); }
