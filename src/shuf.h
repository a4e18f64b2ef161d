// Fixed and transmitted tables: -lh1- positions and -lh3-.
#pragma once

#include "slidehuf.h"
