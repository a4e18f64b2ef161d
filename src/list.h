// The list commands l and v.
#pragma once

#include "common.h"
