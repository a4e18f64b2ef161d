// Process entry point; the driver does the work.
#include "driver.h"

int main(int argc, char *argv[]) { return kesto_main(argc, argv); }
