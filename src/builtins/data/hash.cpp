// The hash builtin module (not built yet: it registers nothing).
#include "program/builtins.h"

int hash_init(int) { return 0; }
void hash_cleanup(int) {}
