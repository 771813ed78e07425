// The list builtin module (not built yet: it registers nothing).
#include "program/builtins.h"

int list_init(int) { return 0; }
void list_cleanup(int) {}
