// Process entry point; the driver does the work.
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "driver.h"

int main(int argc, char *argv[]) { return kesto_main(argc, argv); }
