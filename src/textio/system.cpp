// The system builtin module (not built yet: it registers nothing).
#include "program/builtins.h"

int system_init(int) { return 0; }
void system_cleanup(int) {}
