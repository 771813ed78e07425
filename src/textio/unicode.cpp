// The unicode builtin module (not built yet: it registers nothing).
#include "program/builtins.h"

int unicode_init(int) { return 0; }
void unicode_cleanup(int) {}
