#include "add.h"

FILE *temporary_fp;

void cmd_add() { fatal_error("the add commands are not built yet"); }
void cmd_delete() { fatal_error("the delete command is not built yet"); }
