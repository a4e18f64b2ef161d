// Rewriting archives and the commands a, u, m, c and d.
#pragma once

#include "common.h"
