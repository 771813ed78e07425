// The pattern builtin module (not built yet: it registers nothing).
#include "program/builtins.h"

int pattern_init(int) { return 0; }
void pattern_cleanup(int) {}
