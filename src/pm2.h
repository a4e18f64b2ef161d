// The -pm2- decoder.
#pragma once

#include "slidehuf.h"
