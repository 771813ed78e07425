// Source modules and their stack, top-level evaluation, the error report
// line, includes, namespaces, and the system set-up and tear-down.
#include "program/module.h"
#include <cstring>
#include <sys/stat.h>
#include "core/session.h"
#include "core/terminal.h"
#include "diag/errors.h"
#include "diag/logger.h"
#include "program/class.h"
#include "front/lexer.h"
#include "program/functor.h"
#include "textio/stream.h"

Module* current_module = nullptr;
int syntax_error_count = 0;
void (*uncaught_exception_handler)(Expr* exception) = nullptr;

// ---- modules ------------------------------------------------------------------------

Module::Module(const char* path, int f, int m) : Prefix(ModuleTag{}, path), flags(f), mode(m) {}

const char* Module::path() const { return name ? name->text : nullptr; }

// A module lives as long as the module stack holds it; values that refer to
// it (x_module) only keep the object itself alive after it ended.
void Module::release() {
  if (ended) delete this;
}

void Module::dispose() {
  unlink_name(name);
  name = nullptr;
}

RootModule::RootModule(const char* path, int f, int m, Expr* a) : Module(path, f, m) {
  args = link(a);
  vars = new ("ModuleVarScope") ModuleScope(this);
  pfxs = new ("ModulePrefixScope") PrefixScope(this);
}

void RootModule::enter() {
  prefix_scopes->push(pfxs);
  var_scopes->push(vars);
  global_scope = vars;
}

void RootModule::leave() {
  global_scope = nullptr;
  var_scopes->pop(vars);
  prefix_scopes->pop(pfxs);
  Expr* a = args;
  args = nullptr;
  unlink(a);
}

// Drop the values held by the variables of a module or namespace.
static void clear_values(NameTab* vars) {
  vars->for_each([](Name* e) {
    Expr** place = static_cast<AnyVar*>(e)->ref();
    if (place != &null_ref) mutateR_X(*place, nullptr);
    return false;
  });
}

static void (*cycle_breakers[8])();
static int cycle_breaker_count = 0;

void add_cycle_breaker(void (*fn)()) {
  for (int i = 0; i < cycle_breaker_count; i++)
    if (cycle_breakers[i] == fn) return;
  if (cycle_breaker_count < 8) cycle_breakers[cycle_breaker_count++] = fn;
}

// What is left once a root module's values are gone is held only by cycles;
// objects go first (their destructors may still call anything), then what
// the builtin modules hold, then objects again.
static void break_cycles() {
  release_object_cycles();
  for (int i = 0; i < cycle_breaker_count; i++) cycle_breakers[i]();
  release_object_cycles();
}

static void cleanup_prefixes(PrefixScope* pfxs) {
  pfxs->for_each([](Name* e) {
    if (Prefix* p = static_cast<PrefixName*>(e)->prefix) p->cleanup();
    return false;
  });
}

void RootModule::dispose() {
  // The values go first, while every definition is intact, so that the
  // destructor of each object they hold runs. A value may refer back to
  // its own variable (a lambda stored in it), a cycle that only this breaks.
  clear_values(vars);
  // What only cycles hold now goes too, while the destructors are intact.
  break_cycles();
  // Then the definitions drop the trees they hold, which breaks the cycles
  // through them (a functor naming itself); values that the destructors
  // stored meanwhile go with them.
  cleanup_prefixes(pfxs);
  for (Prefix* p : unnamed) p->cleanup();
  while (retired) {
    RetiredSpace* r = retired;
    retired = r->next;
    r->space->cleanup();
    unlink_prefix(r->space);
    delete r;
  }
  clear_values(vars);
  break_cycles();   // cycles the destructors made meanwhile
  delete vars;
  vars = nullptr;
  // Definitions still held elsewhere lose their names with the table.
  drop_prefix_scope(pfxs);
  pfxs = nullptr;
  for (Prefix* p : unnamed) unlink_prefix(p);
  std::vector<Prefix*>().swap(unnamed);
  Module::dispose();
}

IncludeModule::IncludeModule(const char* path, FILE* f) : Module(path, 0, 0), file(f) {}

void IncludeModule::enter() { push_file_source(file); }

void IncludeModule::leave() {
  pop_file_source();
  std::fclose(file);
  file = nullptr;
}

void enter_module(Module* m) {
  m->next = current_module;
  syslog->log_module_enter(m, true);
  syslog->log_prompt(m);
  m->enter();
  current_module = m;
}

Module* leave_module() {
  Module* m = current_module;
  if (!m) return nullptr;
  current_module = m->next;
  m->leave();
  syslog->log_module_leave(m, true);
  m->dispose();
  return m;
}

void free_module(Module* m) {
  if (!m) return;
  m->ended = true;
  if (m->ref_count == 0) delete m;
}

RootModule* current_root() {
  for (Module* m = current_module; m; m = m->next)
    if (m->is_root()) return static_cast<RootModule*>(m);
  return nullptr;
}

// ---- reporting -------------------------------------------------------------------------

void Module::report(Error* e) {
  Module* m = current_module;
  Logger& l = *syslog;
  int32_t number = 0;
  if (e->kind == 0) {
    l.put_octet('?');
    number = m ? ++m->plain_errors : 0;
  } else {
    l.put_octet('!');
    number = m ? ++m->errors : 0;
  }
  l.put_fixed(number).put_octet(' ');
  if (m)
    l.log_module_head(m);
  else
    l.put_cstr("<>");
  l.put_octet(':');
  e->print(l);
  l.log_nl();
  delete e;
}

void report(Error* e) { Module::report(e); }

// ---- top level -------------------------------------------------------------------------

void eval_top(Expr* e) {
  if (!e) {
    syslog->log_prompt_again(current_module);
    return;
  }
  Module* m = current_module;
  // The text of "_parse_code" is parsed, never run: statements that error
  // recovery finds in it are dropped.
  if (!m || (m->mode & modebit::CANCELLED) || reading_code_text()) {
    relink(e);
    return;
  }
  // Statements nested in another one's evaluation (an include, the parse
  // builtins) are part of it: ^C is the outermost statement's.
  static int nesting = 0;
  bool outermost = nesting++ == 0;
  if (outermost) interrupt_taken();   // a ^C while the statement was read
  active_clock_enter();
  statement_enter();
  link(e);
  // A statement run from inside another one (a text parsed and run by the
  // parse builtins) keeps the outer one's exception in flight aside.
  Expr* outer = take_parked_exception();
  VDatum cell;
  // Through eval_node, so that statements nested by the parse builtins
  // (a text that parses itself again) meet the native stack check too.
  VType kind = eval_node(e, cell);
  if (parked_exception) kind = surface_parked(kind, cell);
  if (kind == VType::Exception) {
    report_uncaught(cell.expr);
    kind = VType::Undef;
  }
  // A statement that ^C stopped has no value to echo: its report instead.
  if (outermost && interrupt_taken())
    report_interrupt();
  else
    syslog->log_result(m, e, kind, cell);
  relink_value(kind, cell);
  unlink(e);
  park_exception(outer);
  statement_leave();
  active_clock_leave();
  nesting--;
  syslog->log_prompt(m);
  if (SysOut) SysOut->flush();
}

void report_uncaught(Expr* exception) {
  if (!exception) return;
  if (uncaught_exception_handler)
    uncaught_exception_handler(exception);
  else
    release_now(exception);
}

void run_detached(Expr* body) {
  if (!body) return;
  Expr* outer = take_parked_exception();
  link(body);   // held while it runs: it may redefine what it belongs to
  Expr* thrown = evalZ_X(body);
  unlink(body);
  if (Expr* inner = take_parked_exception()) {
    report_uncaught(thrown);
    thrown = inner;
  }
  report_uncaught(thrown);
  park_exception(outer);
}

void syntax_error(const char* message) {
  report(new SyntaxError(message));
  syslog->log_prompt_again(current_module);
  syntax_error_count++;
  if (current_module && !(current_module->mode & modebit::KEEP_GOING))
    current_module->mode |= modebit::CANCELLED;
}

FILE* open_source_file(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0 || S_ISDIR(st.st_mode)) return nullptr;
  return std::fopen(path, "re");   // close-on-exec: started programs do not inherit it
}

bool include_file(const char* path) {
  FILE* f = open_source_file(path);
  if (!f) return false;
  enter_module(new ("Include") IncludeModule(path, f));
  return true;
}

bool end_of_input() {
  if (include_depth() <= 0) return false;
  free_module(leave_module());
  return true;
}

// ---- namespaces ----------------------------------------------------------------------------

P_Space::P_Space(const char* text) : Prefix(text, 0) {
  vars = new ("VarScope/Space") ModuleScope(current_module);
  pfxs = new ("PrefixScope/Space") PrefixScope(this);
}

void P_Space::scope_in(bool) {
  var_scopes->push(vars);
  prefix_scopes->push(pfxs);
}

void P_Space::scope_out(bool) {
  prefix_scopes->pop(pfxs);
  var_scopes->pop(vars);
  vars->closed = 1;
  pfxs->closed = 1;
}

// As for a module: the values first (their destructors run), then the
// definitions.
void P_Space::cleanup() {
  clear_values(vars);
  cleanup_prefixes(pfxs);
  clear_values(vars);
}

void P_Space::release() {
  delete vars;
  drop_prefix_scope(pfxs);   // definitions held elsewhere lose their names
  delete this;
}

void drop_space(P_Space* s) {
  clear_values(s->vars);
  // A definition of it that a value still holds (a functor, a class whose
  // objects live on) keeps the namespace, names and all, until the module
  // ends; its objects' destructors run then.
  bool held = s->pfxs->for_each([](Name* e) {
    Prefix* p = static_cast<PrefixName*>(e)->prefix;
    return p && p->ref_count > 1;
  }) > 0;
  RootModule* root = current_root();
  if (held && root) {
    link_prefix(s);
    root->retired = new ("RootModule/retired") RootModule::RetiredSpace{s, root->retired};
    return;
  }
  s->cleanup();
  s->release();
}

bool with_namespace(const char* text, void (*fn)()) {
  P_Space* space = new (primary_pfx) P_Space(text);
  space->scope_in(true);
  fn();
  space->scope_out(true);
  return true;
}

// ---- system set-up and tear-down -------------------------------------------------------------

static PrefixScope* system_scope = nullptr;

int system_setup(void (*registered)(const BuiltinModule& module, unsigned first, unsigned end)) {
  scope_stacks_create();
  system_scope = new ("SystemPrefixScope") PrefixScope(nullptr);
  prefix_scopes->push(system_scope);
  predef_fixed_setup();
  int index = 0;
  for (int i = 0; i < builtin_module_count; i++) {
    unsigned first = system_scope->count;
    if (builtin_modules[i].init) builtin_modules[i].init(index++);
    if (registered) registered(builtin_modules[i], first, system_scope->count);
  }
  return (int)system_scope->count;
}

void system_teardown() {
  if (Expr* ex = take_parked_exception()) release_now(ex);
  int index = 0;
  for (int i = builtin_module_count; i-- > 0;)
    if (builtin_modules[i].cleanup) builtin_modules[i].cleanup(index++);
  predef_fixed_check();
  prefix_scopes->pop(system_scope);
  system_scope->for_each([](Name* e) {
    if (Prefix* p = static_cast<PrefixName*>(e)->prefix) p->cleanup();
    return false;
  });
  delete system_scope;
  system_scope = nullptr;
  for (unsigned i = 0; i < PREDEF_COUNT; i++) predef_table[i] = nullptr;
  scope_stacks_destroy();
}

PrefixScope* system_prefix_scope() { return system_scope; }
