// Native extension modules: the record an extension library exports, the
// loader over the platform's dynamic loader, and the one header an
// extension includes to reach the interpreter's exported interface (the
// value nodes, prefixes and argument checks, the logger, errors, streams,
// namespaces and the tagged allocator).
#pragma once
#include <cstdint>
#include "core/args.h"
#include "core/memory.h"
#include "core/prefix.h"
#include "core/value.h"
#include "diag/errors.h"
#include "diag/logger.h"
#include "program/module.h"
#include "textio/stream.h"

// The data symbol an extension exports under its entry-point name: seven
// pointer-sized words, copied by the loader. Only the layout binds a library.
struct ModuleRecord {
  const char* name;          // the module's name
  const char* description;   // one line
  uintptr_t version;         // major, minor, patch in bits 16-23, 8-15, 0-7
  const char* date;          // the module's date text
  uintptr_t verbosity;       // the loader's own: the verbosity flag before the copy
  void (*init)();            // called once after a successful load; may be null
  uintptr_t spare;
};
static_assert(sizeof(ModuleRecord) == 7 * sizeof(void*), "seven pointer-sized words");

constexpr uintptr_t module_version(unsigned major, unsigned minor, unsigned patch) {
  return (uintptr_t)((major & 0xFF) << 16 | (minor & 0xFF) << 8 | (patch & 0xFF));
}

// Load `lib` and copy the record found under `entry` into `rec`; 0 on
// success, -1 when the library cannot be loaded (with verbosity: the
// loader's message), the entry is missing or is no module record. With
// verbosity (rec.verbosity non-zero before the call) the steps are printed.
// Libraries are never unloaded.
int load_module(const char* lib, const char* entry, ModuleRecord& rec);

// "_dynamic_load": load, print the module's lines and run its init;
// answers the loader's answer.
int dynamic_load(const char* lib, const char* entry, long verbosity);
