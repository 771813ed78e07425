// Names and scopes: entries, 16-bucket tables, scope classes, the four
// scope stacks and parse-time resolution of variables and prefixes.
#include "program/names.h"
#include <cstring>
#include <typeinfo>
#include "diag/errors.h"
#include "diag/logger.h"
#include "program/functor.h"
#include "program/module.h"

// One-character names share these texts: byte, terminator.
static char single_char_names[256][2];
static bool single_char_ready = false;

Name::Name(const char* t) {
  if (!t) {
    text = nullptr;
    return;
  }
  size_t n = std::strlen(t);
  if (n == 1) {
    if (!single_char_ready) {
      for (int i = 0; i < 256; i++) {
        single_char_names[i][0] = (char)i;
        single_char_names[i][1] = 0;
      }
      single_char_ready = true;
    }
    text = single_char_names[(unsigned char)t[0]];
  } else {
    char* copy = new ("Name::name") char[n + 1];
    std::memcpy(copy, t, n + 1);
    text = copy;
  }
}

Name::~Name() {
  if (text &&
      !(text >= &single_char_names[0][0] && text < &single_char_names[0][0] + sizeof single_char_names))
    delete[] text;
}

ModuleVar::~ModuleVar() { unlink(value); }
PrefixName::~PrefixName() {
  Prefix* p = prefix;
  prefix = nullptr;
  unlink_prefix(p);
}

unsigned name_hash(const char* text) {
  unsigned h = 0;
  unsigned i = 0;
  for (; text[i]; i++) h = ((h + i) << 4) ^ (unsigned)(int)(signed char)text[i];
  return h ^ i;
}

// ---- tables --------------------------------------------------------------------------

NameTab::NameTab() {
  buckets = new ("Name []") Name*[BUCKETS];
  for (unsigned b = 0; b < BUCKETS; b++) buckets[b] = nullptr;
}

NameTab::~NameTab() {
  for (unsigned b = 0; b < bucket_count; b++) {
    for (Name* e = buckets[b]; e;) {
      Name* next = e->next;
      e->table = nullptr;   // the entry may outlive its table through references
      e->next = nullptr;
      unlink_name(e);
      e = next;
    }
  }
  delete[] buckets;
  std::free(index);
}

Name* NameTab::make_entry(const char* text) { return new ("Name") Name(text); }
Name* PrefixScope::make_entry(const char* text) { return new ("PrefixName") PrefixName(text); }
Name* VarScope::make_entry(const char* text) { return new ("Name") AnyVar(text); }
Name* ModuleScope::make_entry(const char* text) { return new ("ModuleVar") ModuleVar(text); }
Name* FunctorScope::make_entry(const char* text) { return new ("FunctorVar") FunctorVar(text); }
Name* ClassScope::make_entry(const char* text) { return new ("ClassVar") ClassVar(text); }

// Tables with more entries than this are indexed.
constexpr unsigned INDEXED_FROM = 128;

void NameTab::index_add(Name* e) {
  if (!index || 2 * count > index_mask + 1) {   // (re)build at half load
    unsigned size = 1024;
    while (size < 4 * count) size *= 2;
    Name** fresh = static_cast<Name**>(std::calloc(size, sizeof(Name*)));
    if (!fresh) return;   // no index: the chains still answer
    std::free(index);
    index = fresh;
    index_mask = size - 1;
    for (unsigned b = 0; b < bucket_count; b++)
      for (Name* n = buckets[b]; n; n = n->next) {
        unsigned i = n->hash & index_mask;
        while (index[i]) i = (i + 1) & index_mask;
        index[i] = n;
      }
    return;   // e is in its chain already
  }
  unsigned i = e->hash & index_mask;
  while (index[i]) i = (i + 1) & index_mask;
  index[i] = e;
}

Name* NameTab::lookup(const char* text, bool create) {
  unsigned h = name_hash(text);
  unsigned b = h % bucket_count;
  if (index) {
    for (unsigned i = h & index_mask; index[i]; i = (i + 1) & index_mask)
      if (index[i]->hash == h && std::strcmp(index[i]->text, text) == 0) return index[i];
  } else {
    for (Name* e = buckets[b]; e; e = e->next)
      if (e->hash == h && std::strcmp(e->text, text) == 0) return e;
  }
  if (!create || closed) return nullptr;
  Name* e = make_entry(text);
  e->table = this;
  e->hash = h;
  e->ordinal = count++;
  e->ref_count = 1;
  e->next = buckets[b];
  buckets[b] = e;
  if (count > INDEXED_FROM) index_add(e);
  return e;
}

int NameTab::for_each_ordered(bool (*fn)(Name*, void*), void* data, bool newest_first) {
  if (count == 0) return 0;
  Name** by_ordinal = new ("NameTab/tmp") Name*[count];
  for (unsigned i = 0; i < count; i++) by_ordinal[i] = nullptr;
  for (unsigned b = 0; b < bucket_count; b++)
    for (Name* e = buckets[b]; e; e = e->next)
      if (e->ordinal < count) by_ordinal[e->ordinal] = e;
  int n = 0;
  for (unsigned i = 0; i < count; i++) {
    Name* e = by_ordinal[newest_first ? count - 1 - i : i];
    if (e && fn(e, data)) n++;
  }
  delete[] by_ordinal;
  return n;
}

Name* NameTab::find_ordinal(unsigned ordinal) {
  for (unsigned b = 0; b < bucket_count; b++)
    for (Name* e = buckets[b]; e; e = e->next)
      if (e->ordinal == ordinal) return e;
  return nullptr;
}

// ---- stacks ---------------------------------------------------------------------------

ScopeStack* var_scopes = nullptr;
ScopeStack* prefix_scopes = nullptr;
ScopeStack* functor_stack = nullptr;
ScopeStack* class_stack = nullptr;
ModuleScope* global_scope = nullptr;

ScopeStack::ScopeStack(unsigned cap, const char* tag) : capacity(cap), array_tag(tag) {
  items = new (tag) void*[cap];
}

ScopeStack::~ScopeStack() {
  if (depth) report(new EStackFault(array_tag));
  delete[] items;
}

void ScopeStack::push(void* item) {
  if (depth == capacity) {
    report(new EStackFault(array_tag));
    lost++;
    return;
  }
  items[depth++] = item;
}

// Definitions nested deeper than the capacity were reported when their
// push was refused; their pops leave the stack as it is, so that the scopes
// below (the module's, the system's) stay.
void ScopeStack::pop(void* expected) {
  if (lost > 0) {
    lost--;
    return;
  }
  if (depth == 0) {
    report(new EStackFault(array_tag));
    return;
  }
  if (items[--depth] != expected) report(new EStackFault(array_tag));
}

void scope_stacks_create() {
  var_scopes = new ("Stack/VarScope") ScopeStack(16, "Stack [VarScope]");
  prefix_scopes = new ("Stack/PrefixScope") ScopeStack(16, "Stack [PrefixScope]");
  functor_stack = new ("Stack/Functor") ScopeStack(8, "Stack [Functor]");
  class_stack = new ("Stack/Class") ScopeStack(8, "Stack [Class]");
}

void scope_stacks_destroy() {
  delete class_stack;
  class_stack = nullptr;
  delete functor_stack;
  functor_stack = nullptr;
  delete prefix_scopes;
  prefix_scopes = nullptr;
  delete var_scopes;
  var_scopes = nullptr;
}

// ---- resolution -------------------------------------------------------------------------

Name* declare_var(const char* text) {
  for (unsigned i = var_scopes->depth; i-- > 0;) {
    NameTab* t = static_cast<NameTab*>(var_scopes->at(i));
    if (!t->closed) return t->lookup(text, true);
  }
  return nullptr;
}

Name* resolve_var(const char* text) {
  for (unsigned i = var_scopes->depth; i-- > 0;)
    if (Name* e = static_cast<NameTab*>(var_scopes->at(i))->lookup(text, false)) return e;
  if (current_module && (current_module->mode & modebit::STRICT)) return nullptr;
  return global_scope ? global_scope->lookup(text, true) : nullptr;
}

Prefix* find_prefix(const char* text) {
  for (unsigned i = prefix_scopes->depth; i-- > 0;)
    if (Name* e = static_cast<NameTab*>(prefix_scopes->at(i))->lookup(text, false))
      return static_cast<PrefixName*>(e)->prefix;
  return nullptr;
}

Expr* make_var_ref(const char* text) {
  if (Name* e = resolve_var(text)) return new ("Variable/ref") X_Variable(static_cast<AnyVar*>(e));
  if (P_Const* c = dynamic_cast<P_Const*>(find_prefix(text))) return new ("Constant/ref") X_Const(c);
  report(new NoGlobalError(text));
  return nullptr;
}

Prefix* resolve_prefix(const char* text) {
  for (unsigned i = prefix_scopes->depth; i-- > 0;)
    if (Name* e = static_cast<NameTab*>(prefix_scopes->at(i))->lookup(text, false))
      return static_cast<PrefixName*>(e)->prefix;
  report(new NoPrefixError(text));
  return nullptr;
}

PrefixScope* innermost_open_prefix_scope() {
  if (!prefix_scopes) return nullptr;
  for (unsigned i = prefix_scopes->depth; i-- > 0;) {
    PrefixScope* t = static_cast<PrefixScope*>(prefix_scopes->at(i));
    if (!t->closed) return t;
  }
  return nullptr;
}

// ---- variable nodes -------------------------------------------------------------------

X_Variable::X_Variable(AnyVar* v) : var(v), slot_field(&v->slot) {
  form = FORM_VARIABLE;
  link_name(v);
}
Expr** X_Variable::evalR() { return var->ref(); }
// Reading a variable is the commonest evaluation of all: ExprR's evalV and
// mutateV without the hop through evalR.
VType X_Variable::evalV(VDatum& out, bool evaluate) {
  if (!evaluate) {
    out.expr = this;
    return VType::Variable;
  }
  return read_variable(this, out);   // the values variables hold most, viewed without a call
}
bool X_Variable::mutateV(VType kind, VDatum& cell) { return mutateR_V(*var->ref(), kind, cell); }
VType X_Variable::evalV_self(VDatum& out) {
  out.expr = this;
  return VType::Variable;
}
bool X_Variable::ident(VType kind, VDatum& cell) {
  return kind == VType::Variable && cell.expr && static_cast<X_Variable*>(cell.expr)->var == var;
}
unsigned X_Variable::hash() { return var->hash; }
void X_Variable::release() {
  unlink_name(var);
  delete this;
}
