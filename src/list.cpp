#include "list.h"

void cmd_list() { fatal_error("the list command is not built yet"); }
