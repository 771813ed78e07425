// The builtin-module registry: the seventeen modules in their fixed order.
// The order is written out here rather than left to static initialisation,
// whose order across files is unspecified; builtin ordinals depend on it.
#include "program/module.h"

int kernel_init(int index);
int numeric_init(int index);
int control_init(int index);
int mutation_init(int index);
int stream_init(int index);

const BuiltinModule builtin_modules[] = {
    {"debug", nullptr, nullptr},
    {"system", nullptr, nullptr},
    {"exception", nullptr, nullptr},
    {"pattern", nullptr, nullptr},
    {"ring", nullptr, nullptr},
    {"hash", nullptr, nullptr},
    {"array", nullptr, nullptr},
    {"functional", nullptr, nullptr},
    {"object", nullptr, nullptr},
    {"stream", stream_init, nullptr},
    {"mutation", mutation_init, nullptr},
    {"list", nullptr, nullptr},
    {"control", control_init, nullptr},
    {"string", nullptr, nullptr},
    {"numeric", numeric_init, nullptr},
    {"unicode", nullptr, nullptr},
    {"kernel", kernel_init, nullptr},
};

const int builtin_module_count = sizeof builtin_modules / sizeof builtin_modules[0];
