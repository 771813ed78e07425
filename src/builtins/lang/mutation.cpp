// The mutation builtin module.
#include "program/module.h"

int mutation_init(int) { return 0; }
