// The stream builtin module.
#include "program/module.h"

int stream_init(int) { return 0; }
