// The shape of every builtin module's registration table: one row per
// builtin (name, operator code, factory), created in table order in the
// system prefix scope; the factory is the one `make_with` template.
#pragma once
#include "core/memory.h"
#include "core/opcodes.h"
#include "core/prefix.h"

struct BuiltinEntry {
  const char* name;
  unsigned code;   // predefined operator code, OP_NONE for none
  Prefix* (*make)(const char* name, unsigned code);
};

// Creates a builtin of class P; the values V (integers, enumerators,
// function or object pointers) are passed to its constructor after the
// name and the code.
template <class P, auto... V>
Prefix* make_with(const char* name, unsigned code) {
  return new (primary_pfx) P(name, code, V...);
}

template <size_t N>
void register_builtins(const BuiltinEntry (&table)[N]) {
  for (const BuiltinEntry& e : table) e.make(e.name, e.code);
}
