// Classes, their objects and virtual operations: member tables, virtual
// tables, construction and destruction, and the current-object binding.
#pragma once
#include <cstdint>
#include <typeinfo>
#include "core/prefix.h"

class ClassScope;
class PrefixScope;
struct Param;
class P_Functor;
class P_Virtual;

class P_Class : public Prefix {
public:
  P_Class* base = nullptr;   // linked
  ClassScope* vars;
  PrefixScope* pfxs;
  Param* members = nullptr;
  Expr* ctor = nullptr;            // linked
  Expr* dtor = nullptr;            // linked
  int32_t nmembers = 0;            // including the base classes' members
  Expr**** member_tab = nullptr;   // per member slot, the address of the entry's slot field
  P_Virtual* virtuals = nullptr;   // declared here, in order, each linked
  int32_t nvirtuals = 0;           // including the base's
  Prefix** vft = nullptr;          // each entry linked
  // Implementations of this class's table that were replaced while others
  // still held them (a running call, a "C # v" value, the replaced body's
  // own reference to itself): each linked, kept until the class is cleaned
  // up, where the cycles among them are broken.
  struct Retired {
    Prefix* impl;
    Retired* next;
  };
  Retired* retired = nullptr;
  class X_Object* current = nullptr;
  bool doomed = false;     // released while an object was current
  bool printing = false;   // its definition is being printed

  // The base is checked here: anything but a class is reported and ignored.
  P_Class(const char* name, Prefix* base_pfx);

  VType evalV(VDatum& out, Expr* args) override;
  void log_ex(Logger& l) override;
  void expo_decls(Exporter& e) override;
  void expo_defs(Exporter& e) override;
  void impo_pfx_def(Importer& i, VarLinker* v, FuncLinker* f) override;
  void scope_in(bool defining) override;
  void scope_out(bool defining) override;
  void cleanup() override;
  void release() override;

  int32_t base_count() const { return base ? base->nmembers : 0; }
  uint8_t* own = nullptr;   // per slot of the table: 1 when this class defined its implementation
  bool cleaning = false;    // cleanup is running (nested definitions may lead back here)
  // Whether slot i of the table holds an implementation of this class's
  // own (not one it inherited).
  bool owns_slot(int32_t i) const { return vft[i] && own && own[i]; }
  // Let go of a replaced implementation of this class's own.
  void retire(Prefix* impl);
  void drop_retired();
  bool derives_from(const P_Class* other) const;
};

class P_Virtual : public Prefix {
public:
  P_Class* cls = nullptr;   // declaring class, not linked
  int32_t vindex = 0;
  P_Virtual* next = nullptr;
  explicit P_Virtual(const char* name) : Prefix(name, 0) {}
  VType evalV(VDatum& out, Expr* args) override;
  void log_ex(Logger& l) override;
  // The call of an implementation found in a virtual table (not null).
  // The call holds it: its code may replace it in the table, and then the
  // call is the last to let go of it.
  static VType call(Prefix* entry, VDatum& out, Expr* args) {
    entry->ref_count++;
    VType kind = entry->evalV(out, args);
    if (__builtin_expect(--entry->ref_count == 0, 0)) last_call_ended(entry, kind, out);
    return kind;
  }
  static void last_call_ended(Prefix* entry, VType kind, VDatum& out);
};

class X_Object : public Expr {
public:
  P_Class* cls;            // linked
  Expr** members;          // one per member slot, each linked
  int32_t count;           // slots allocated: the class's member count at construction
  bool printing = false;   // being printed: a field that leads back to it prints "..."
  // The most derived class (cls or a base) whose construction completed; only
  // its destructor and its bases' run. Null until the root class is built,
  // and again once the destructors have run.
  P_Class* built = nullptr;
  X_Object* live_prev = nullptr;   // the list of the objects that exist
  X_Object* live_next = nullptr;
  explicit X_Object(P_Class* c);
  void log(Logger& l) override;
  void expo(Exporter& e) override;
  VType evalV(VDatum& out, bool) override {
    out.expr = this;
    return VType::Object;
  }
  Expr* evalX() override { return this; }
  bool ident(VType kind, VDatum& cell) override;
  unsigned hash() override;
  void release() override;
};

// When a root module has dropped its variables and definitions, an object
// that still exists is held only by a cycle of references (an object's field
// holding itself, through "." or "self"). Each one's destructors run, then
// its fields are let go, which releases it.
void release_object_cycles();

// Parser hooks.
P_Virtual* add_virtual(const char* name, P_Virtual* chain);   // chain: newest first
void attach_virtuals(P_Class* c, P_Virtual* chain);
void free_virtual_chain(P_Virtual* chain);   // an abandoned, unattached chain
void complete_class(P_Class* c, Param* members, Expr* ctor, Expr* dtor);
// Complete a class whose scopes were never opened: its member table, closed tables.
void close_unopened_class(P_Class* c);
// Drop the class's own virtuals and its virtual table.
void clear_virtuals(P_Class* c);
// The implementation slot for `virt` in the class being defined, or null
// (reported) when there is none to fill.
P_Functor* define_virtual(Prefix* virt);
// "C # v": the entry C's table holds for v, null (reported) on a wrong kind.
Prefix* devirtualise(Prefix* cls, Prefix* virt);

// The class and virtual checks of the parser and the object builtins: p
// itself when it is one, null silently for null, otherwise reported
// (ExpectClassError, ExpectVirtualError, with `context`) and null.
P_Class* expect_class(Prefix* p, Prefix* context);
P_Virtual* expect_virtual(Prefix* p, Prefix* context);
// The implementation c's table holds for v; null when there is none, and
// reported (ExpectVirtualError with c) when v is no virtual of c's.
Prefix* virtual_entry(P_Class* c, P_Virtual* v);

// Used by the object builtins.
void bind_members(P_Class* c, X_Object* obj, int32_t from);
void with_object(P_Class* c, X_Object* obj, WrapX& ctx, Expr* body);
// All of obj's members bound, then with_object in value form (below).
VType with_value_general(X_Object* obj, Expr* body, VDatum& out);

void log_class_def(Logger& l, P_Class* c);
void log_vtable(Logger& l, P_Class* c);

// All of obj's members bound, then with_object in value form: the general
// path (with_value_general) and, inline, the commonest case ("o.method()" on an
// object of a class without a base) run directly, without the context.
VType with_value_general(X_Object* obj, Expr* body, VDatum& out);
// The prefix as a virtual when it is exactly one.
inline P_Virtual* dynamic_cast_virtual(Prefix* p) {
  return p && &typeid(*p) == &typeid(P_Virtual) ? static_cast<P_Virtual*>(p) : nullptr;
}
__attribute__((always_inline)) inline VType with_value(X_Object* obj, Expr* body, VDatum& out) {
  P_Class* c = obj->cls;
  int32_t n = c->nmembers;
  if (c->base || c->doomed || n > obj->count) return with_value_general(obj, body, out);
  Expr**** tab = c->member_tab;
  Expr** members = obj->members;
  for (int32_t i = 0; i < n; i++) *tab[i] = members + i;
  X_Object* saved = c->current;
  c->current = obj;
  // The body is held by the object context's term (or is the caller's to
  // drop), which has made the native-stack check. A call of one of c's own
  // virtuals ("o.method()") goes to c's implementation at once, as the
  // virtual's dispatch on the object just made current would.
  VType kind;
  P_Virtual* v;
  if (body && &typeid(*body) == &typeid(X_Term) &&
      (v = dynamic_cast_virtual(static_cast<X_Term*>(body)->prefix)) && v->cls == c && v->vindex < c->nvirtuals &&
      c->vft[v->vindex])
    kind = P_Virtual::call(c->vft[v->vindex], out, static_cast<X_Term*>(body)->args);
  else
    kind = body ? eval_node_unchecked(body, out) : VType::Undef;
  if (__builtin_expect(parked_exception != nullptr, 0)) kind = surface_parked(kind, out);
  if (body && body->ref_count == 0) drop_arg(body, kind, out);
  c->current = saved;
  if (saved)
    bind_members(c, saved, 0);
  else
    for (int32_t i = 0; i < n; i++) *tab[i] = nullptr;
  if (__builtin_expect(c->doomed, 0) && !c->current) c->release();
  return kind;
}
