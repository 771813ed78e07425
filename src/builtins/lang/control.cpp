// The control builtin module.
#include "program/module.h"

int control_init(int) { return 0; }
