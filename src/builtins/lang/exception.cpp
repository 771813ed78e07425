// The exception builtin module (not built yet: it registers nothing).
#include "program/builtins.h"

int exception_init(int) { return 0; }
void exception_cleanup(int) {}
