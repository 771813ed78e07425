// The ring builtin module (not built yet: it registers nothing).
#include "program/builtins.h"

int ring_init(int) { return 0; }
void ring_cleanup(int) {}
