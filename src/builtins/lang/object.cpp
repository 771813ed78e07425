// The object builtin module (not built yet: it registers nothing).
#include "program/builtins.h"

int object_init(int) { return 0; }
void object_cleanup(int) {}
