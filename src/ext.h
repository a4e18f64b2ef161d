// The extract, print and test commands x, e, p and t.
#pragma once

#include "common.h"
