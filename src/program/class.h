// Classes, their objects and virtual operations: member tables, virtual
// tables, construction and destruction, and the current-object binding.
#pragma once
#include <cstdint>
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
};

class X_Object : public Expr {
public:
  P_Class* cls;     // linked
  Expr** members;   // one per member slot, each linked
  int32_t count;    // slots allocated: the class's member count at construction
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

// Used by the object builtins.
void bind_members(P_Class* c, X_Object* obj, int32_t from);
void with_object(P_Class* c, X_Object* obj, WrapX& ctx, Expr* body);

void log_class_def(Logger& l, P_Class* c);
void log_vtable(Logger& l, P_Class* c);
