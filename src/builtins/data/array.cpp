// The array builtin module (not built yet: it registers nothing).
#include "program/builtins.h"

int array_init(int) { return 0; }
void array_cleanup(int) {}
