// The -lzs- and -lz5- decoders.
#pragma once

#include "slidehuf.h"
