// Method tables, codec-wide variables, the dictionary encoder and decoder.
#pragma once

#include "slidehuf.h"
