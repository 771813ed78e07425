// Source modules (the script or session being read and the files it
// includes), top-level evaluation, namespaces, and the system set-up and
// tear-down that runs the builtin modules' registration.
#pragma once
#include <cstdio>
#include <vector>
#include "program/builtins.h"
#include "program/names.h"

class Error;

namespace echo {
constexpr int EXPR = 0x01, VALUE = 0x02, COUNT = 0x04, PROMPT = 0x10, TRACE = 0x20, CONTENTS = 0x40,
              INLINE = 0x80;
}
namespace modebit {
constexpr int KEEP_GOING = 1, STRICT = 2, CANCELLED = 4;
}

class Module : public Prefix {
public:
  Module* next = nullptr;
  int32_t line = 0;
  int32_t counter = 0;
  int32_t plain_errors = 0;
  int32_t errors = 0;
  int32_t flags = 0;
  int32_t mode = 0;
  int32_t reserved = 0;
  Expr* args = nullptr;
  bool ended = false;   // left the module stack; freed when nothing refers to it

  Module(const char* path, int flags, int mode);
  VType evalV(VDatum&, Expr*) override { return VType::Undef; }
  void release() override;
  // Drop what the module owns (its name entry, and a root module's tables).
  virtual void dispose();
  virtual void enter() {}
  virtual void leave() {}
  virtual bool is_root() const { return false; }
  const char* path() const;

  static void report(Error* e);
};

class P_Space;
class RootModule : public Module {
public:
  ModuleScope* vars;
  PrefixScope* pfxs;
  // Redefined namespaces whose definitions are still held elsewhere: kept,
  // with their names, until the module ends (see drop_space).
  struct RetiredSpace {
    P_Space* space;
    RetiredSpace* next;
  };
  RetiredSpace* retired = nullptr;
  // Definitions read from compiled modules under names already taken: they
  // have no name, and the module keeps them (and cleans them up) as it does
  // its own definitions, since they may refer to each other.
  std::vector<Prefix*> unnamed;
  RootModule(const char* path, int flags, int mode, Expr* args);
  void keep_unnamed(Prefix* p) { unnamed.push_back(link_prefix(p)); }
  void enter() override;
  void leave() override;
  void dispose() override;
  bool is_root() const override { return true; }
};

class IncludeModule : public Module {
public:
  FILE* file;
  IncludeModule(const char* path, FILE* f);
  void enter() override;
  void leave() override;
};

class P_Space : public Prefix {
public:
  ModuleScope* vars;
  PrefixScope* pfxs;
  explicit P_Space(const char* name);
  VType evalV(VDatum&, Expr*) override { return VType::Undef; }
  void scope_in(bool defining) override;
  void scope_out(bool defining) override;
  void cleanup() override;
  void release() override;
};

extern Module* current_module;
extern int syntax_error_count;

extern void (*uncaught_exception_handler)(Expr* exception);
// Report an exception that nothing can receive ("Uncaught exception" or
// "Return outside functor") and destroy it.
void report_uncaught(Expr* exception);
// Evaluate `body` for effect where no caller can receive an exception (a
// destructor): one it raises is reported as uncaught. An exception already
// in flight is kept aside meanwhile.
void run_detached(Expr* body);
// Functions that let go of what only reference cycles still hold, run when a
// root module has dropped its variables and definitions (a module that
// makes values able to refer to themselves registers one).
void add_cycle_breaker(void (*fn)());

void enter_module(Module* m);
Module* leave_module();
void free_module(Module* m);                // after leave_module
FILE* open_source_file(const char* path);   // null for a missing file or a directory
PrefixScope* system_prefix_scope();
RootModule* current_root();
void eval_top(Expr* e);
void syntax_error(const char* message);
bool include_file(const char* path);
bool end_of_input();
bool with_namespace(const char* name, void (*fn)());
// Let go of a namespace that nothing names (a redefinition), once read.
void drop_space(P_Space* s);

// The builtin modules in their fixed registration order.
struct BuiltinModule {
  const char* name;
  int (*init)(int index);
  void (*cleanup)(int index);
};
extern const BuiltinModule builtin_modules[];
extern const int builtin_module_count;

// Answers the number of builtins. `registered`, when given, learns which
// ordinals of the system prefix scope each builtin module registered.
int system_setup(void (*registered)(const BuiltinModule& module, unsigned first, unsigned end) = nullptr);
void system_teardown();
