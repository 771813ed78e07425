// Names and scopes: name-table entries, the 16-bucket tables, the scope
// classes and the four fixed-capacity scope stacks used while parsing.
#pragma once
#include "core/prefix.h"

class NameTab;

class Name : public SynTerm {
public:
  const char* text;
  NameTab* table = nullptr;
  unsigned hash = 0;
  unsigned ordinal = 0;
  int32_t ref_count = 1;   // held by the table
  Name* next = nullptr;

  explicit Name(const char* text);
  virtual void log(Logger& l);
  // Writes the entry to a compiled module: its name in a declaration,
  // otherwise a reference to it (with the exporter, compiled/exporter.cpp).
  virtual void expo(Exporter& e, bool declaration);
  virtual void release() { delete this; }
  virtual ~Name();   // after the operations: their slots are in order from 0
};

inline Name* link_name(Name* n) {
  if (n) n->ref_count++;
  return n;
}
inline void unlink_name(Name* n) {
  if (n && --n->ref_count == 0) n->release();
}

// A variable's place is `slot`: fixed for a module variable, rebound to the
// current frame or object for the others, null (no place) while unbound.
// Reading it is not a virtual call: variables are read on every pass.
class AnyVar : public Name {
public:
  Expr** slot = nullptr;
  using Name::Name;
  void log(Logger& l) override;
  void expo(Exporter& e, bool declaration) override;
  Expr** ref() { return slot ? slot : no_place(); }
};

class ModuleVar : public AnyVar {
public:
  Expr* value = nullptr;
  explicit ModuleVar(const char* text) : AnyVar(text) { slot = &value; }
  ~ModuleVar() override;
};

// Locals of functors and members of classes: the slot is rebound to the
// current frame or object at run time.
class SlotVar : public AnyVar {
public:
  using AnyVar::AnyVar;
};
class FunctorVar : public SlotVar {
public:
  using SlotVar::SlotVar;
};
class ClassVar : public SlotVar {
public:
  using SlotVar::SlotVar;
};

class PrefixName : public Name {
public:
  Prefix* prefix = nullptr;   // linked
  using Name::Name;
  ~PrefixName() override;
  void log(Logger& l) override;
  void expo(Exporter& e, bool declaration) override;
};

unsigned name_hash(const char* text);

class NameTab : public SynTerm {
public:
  static constexpr unsigned BUCKETS = 16;
  Name** buckets;
  unsigned bucket_count = BUCKETS;
  unsigned count = 0;
  unsigned char closed = 0;

  NameTab();
  virtual Name* make_entry(const char* text);
  virtual Prefix* owner() { return nullptr; }
  virtual ~NameTab();   // after the operations: their slots are in order from 0

  Name* lookup(const char* text, bool create);

private:
  // An index of the entries by hash for the large tables (the system
  // scope holds every builtin), so that their lookups need not walk long
  // chains; outside the tagged heap, since the table is the same without it.
  Name** index = nullptr;
  unsigned index_mask = 0;
  void index_add(Name* e);

public:
  template <class F>
  int for_each(F fn) {
    int n = 0;
    for (unsigned b = 0; b < bucket_count; b++)
      for (Name* e = buckets[b]; e; e = e->next) n += fn(e) ? 1 : 0;
    return n;
  }
  int for_each_ordered(bool (*fn)(Name*, void*), void* data, bool newest_first);
  Name* find_ordinal(unsigned ordinal);
};

class PrefixScope : public NameTab {
public:
  Prefix* owner_pfx;
  explicit PrefixScope(Prefix* owner) : owner_pfx(owner) {}
  Name* make_entry(const char* text) override;
  Prefix* owner() override { return owner_pfx; }
};

class VarScope : public NameTab {
public:
  Name* make_entry(const char* text) override;
};

class ModuleScope : public VarScope {
public:
  Prefix* owner_pfx;
  explicit ModuleScope(Prefix* owner) : owner_pfx(owner) {}
  Name* make_entry(const char* text) override;
  Prefix* owner() override { return owner_pfx; }
};

class FunctorScope : public VarScope {
public:
  Prefix* owner_pfx;
  explicit FunctorScope(Prefix* owner) : owner_pfx(owner) {}
  Name* make_entry(const char* text) override;
  Prefix* owner() override { return owner_pfx; }
};

class ClassScope : public VarScope {
public:
  Prefix* owner_pfx;
  explicit ClassScope(Prefix* owner) : owner_pfx(owner) {}
  Name* make_entry(const char* text) override;
  Prefix* owner() override { return owner_pfx; }
};

// A fixed-capacity stack of pointers; faults are reported, never fatal.
class ScopeStack {
public:
  void** items;
  unsigned capacity;
  unsigned depth = 0;
  unsigned lost = 0;       // pushes refused at full capacity, whose pops are not to pop
  const char* array_tag;   // the stack's name in fault reports

  ScopeStack(unsigned capacity, const char* array_tag);
  ~ScopeStack();
  void push(void* item);
  void pop(void* expected);
  void* top() const { return depth ? items[depth - 1] : nullptr; }
  void* at(unsigned i) const { return items[i]; }   // 0 is the bottom
};

extern ScopeStack* var_scopes;
extern ScopeStack* prefix_scopes;
extern ScopeStack* functor_stack;
extern ScopeStack* class_stack;
extern ModuleScope* global_scope;

void scope_stacks_create();
void scope_stacks_destroy();

Name* declare_var(const char* text);
Name* resolve_var(const char* text);
Expr* make_var_ref(const char* text);
Prefix* resolve_prefix(const char* text);
Prefix* find_prefix(const char* text);   // like resolve_prefix, silently
PrefixScope* innermost_open_prefix_scope();
