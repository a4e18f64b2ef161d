// Decoding lookup tables from code lengths.
#pragma once

#include "slidehuf.h"
