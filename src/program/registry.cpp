// The builtin-module registry: the seventeen modules in their fixed order.
// The order is written out here rather than left to static initialisation,
// whose order across files is unspecified; builtin ordinals depend on it.
#include "program/module.h"

int kernel_init(int index);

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
    {"stream", nullptr, nullptr},
    {"mutation", nullptr, nullptr},
    {"list", nullptr, nullptr},
    {"control", nullptr, nullptr},
    {"string", nullptr, nullptr},
    {"numeric", nullptr, nullptr},
    {"unicode", nullptr, nullptr},
    {"kernel", kernel_init, nullptr},
};

const int builtin_module_count = sizeof builtin_modules / sizeof builtin_modules[0];
