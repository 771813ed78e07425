// The debug builtin module (not built yet: it registers nothing).
#include "program/builtins.h"

int debug_init(int) { return 0; }
void debug_cleanup(int) {}
