// The string builtin module (not built yet: it registers nothing).
#include "program/builtins.h"

int string_init(int) { return 0; }
void string_cleanup(int) {}
