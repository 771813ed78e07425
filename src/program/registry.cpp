// The builtin-module registry: the seventeen modules in their fixed order.
// The order is written out here rather than left to static initialisation,
// whose order across files is unspecified; builtin ordinals depend on it.
#include "program/module.h"

int kernel_init(int index);
int numeric_init(int index);
int control_init(int index);
int mutation_init(int index);
int stream_init(int index);
int string_init(int index);
void string_cleanup(int index);
int list_init(int index);
void list_cleanup(int index);
int hash_init(int index);
void hash_cleanup(int index);
int ring_init(int index);
void ring_cleanup(int index);
int array_init(int index);
void array_cleanup(int index);
int functional_init(int index);
void functional_cleanup(int index);
int object_init(int index);
void object_cleanup(int index);
int exception_init(int index);
void exception_cleanup(int index);
int pattern_init(int index);
void pattern_cleanup(int index);
int system_init(int index);
void system_cleanup(int index);
int debug_init(int index);
void debug_cleanup(int index);
int unicode_init(int index);
void unicode_cleanup(int index);

const BuiltinModule builtin_modules[] = {
    {"debug", debug_init, debug_cleanup},
    {"system", system_init, system_cleanup},
    {"exception", exception_init, exception_cleanup},
    {"pattern", pattern_init, pattern_cleanup},
    {"ring", ring_init, ring_cleanup},
    {"hash", hash_init, hash_cleanup},
    {"array", array_init, array_cleanup},
    {"functional", functional_init, functional_cleanup},
    {"object", object_init, object_cleanup},
    {"stream", stream_init, nullptr},
    {"mutation", mutation_init, nullptr},
    {"list", list_init, list_cleanup},
    {"control", control_init, nullptr},
    {"string", string_init, string_cleanup},
    {"numeric", numeric_init, nullptr},
    {"unicode", unicode_init, unicode_cleanup},
    {"kernel", kernel_init, nullptr},
};

const int builtin_module_count = sizeof builtin_modules / sizeof builtin_modules[0];
