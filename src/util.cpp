#include "util.h"

// ---- not built yet ----
int my_toupper(int) { fatal_error("my_toupper: not built yet"); }
int strucmp(const char *, const char *) { fatal_error("strucmp: not built yet"); }
boolean archive_is_msdos_sfx1(const char *) { fatal_error("archive_is_msdos_sfx1: not built yet"); }
boolean skip_msdos_sfx1_code(FILE *) { fatal_error("skip_msdos_sfx1_code: not built yet"); }
char *convdelim(char *, char) { fatal_error("convdelim: not built yet"); }

// ---- stored copy (not built yet) ----
long copyfile(FILE *, FILE *, long, int) { fatal_error("copyfile: not built yet"); }
int encode_stored_crc(FILE *, FILE *, long, long *, long *) { fatal_error("encode_stored_crc: not built yet"); }
