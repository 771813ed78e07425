// The numeric builtin module.
#include "program/module.h"

int numeric_init(int) { return 0; }
