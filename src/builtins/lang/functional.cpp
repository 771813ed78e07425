// The functional builtin module (not built yet: it registers nothing).
#include "program/builtins.h"

int functional_init(int) { return 0; }
void functional_cleanup(int) {}
