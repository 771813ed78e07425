// Classes and objects: construction and destruction along the base chain,
// member binding to the current object, virtual tables and dispatch.
#include "program/class.h"
#include <vector>
#include "diag/errors.h"
#include "diag/logger.h"
#include "program/functor.h"
#include "program/module.h"
#include "program/names.h"

// ---- classes ------------------------------------------------------------------------

P_Class::P_Class(const char* name, Prefix* base_pfx) : Prefix(name, 0) {
  vars = new ("VarScope/Class") ClassScope(this);
  pfxs = new ("PrefixScope/Class") PrefixScope(this);
  if (base_pfx) {
    P_Class* b = expect_class(base_pfx, this);
    // A class still being defined has no member table yet to derive from.
    if (b && b->vars->closed)
      base = static_cast<P_Class*>(link_prefix(b));
    else if (b)
      report(new ExpectClassError(base_pfx, this));
  }
}

P_Class* expect_class(Prefix* p, Prefix* context) {
  if (!p) return nullptr;
  if (P_Class* c = dynamic_cast<P_Class*>(p)) return c;
  report(new ExpectClassError(p, context));
  return nullptr;
}

P_Virtual* expect_virtual(Prefix* p, Prefix* context) {
  if (!p) return nullptr;
  if (P_Virtual* v = dynamic_cast<P_Virtual*>(p)) return v;
  report(new ExpectVirtualError(p, context));
  return nullptr;
}

Prefix* virtual_entry(P_Class* c, P_Virtual* v) {
  if (!c || !v) return nullptr;
  if (!v->cls || v->vindex >= c->nvirtuals || !c->derives_from(v->cls)) {
    report(new ExpectVirtualError(v, c));
    return nullptr;
  }
  return c->vft[v->vindex];
}

bool P_Class::derives_from(const P_Class* other) const {
  for (const P_Class* c = this; c; c = c->base)
    if (c == other) return true;
  return false;
}

void bind_members(P_Class* c, X_Object* obj, int32_t from) {
  if (!c->member_tab) return;
  int32_t have = obj ? obj->count : 0;
  for (int32_t i = from; i < c->nmembers; i++) *c->member_tab[i] = i < have ? obj->members + i : nullptr;
}

// A class released while one of its objects is current is still in use:
// the release is finished when that object context ends.
static void finish_if_doomed(P_Class* c) {
  if (c->doomed && !c->current) c->release();
}

// Constructor code is held while it runs: it may redefine the class it
// belongs to. An exception it raises is answered.
static Expr* run_held(Expr* e) {
  link(e);
  Expr* thrown = evalZ_X(e);
  unlink(e);
  return thrown;
}

// Builds obj as an object of c: the base part first (from the first
// argument), then c's members from the rest, then c's constructor. An
// argument or constructor that throws ends the construction; the exception
// is answered.
static Expr* construct(P_Class* c, X_Object* obj, Expr* args) {
  if (c->base) {
    Expr* thrown = nullptr;
    Expr* first = get_arg(args, &thrown);
    if (!thrown) thrown = construct(c->base, obj, first);
    if (thrown) {
      relink(args);
      return thrown;
    }
  }
  Expr* thrown;
  if (c->nmembers <= obj->count) {
    thrown = bind_params(c->members, args, obj->members);
  } else {
    relink(args);
    thrown = nullptr;
  }
  if (thrown) return thrown;
  X_Object* saved = c->current;
  c->current = obj;
  bind_members(c, obj, c->base_count());
  thrown = run_held(c->ctor);
  c->current = saved;
  if (!thrown) obj->built = c;
  return thrown;
}

VType P_Class::evalV(VDatum& out, Expr* args) {
  // Constructors may recurse without functor frames: each one spends a step
  // of the evaluation budget and needs native stack.
  if (!eval_budget_spend() || !xstack::fits(0)) {
    relink(args);
    return VType::Undef;
  }
  Expr* outer = take_parked_exception();   // the caller's, kept aside as in a call
  X_Object* obj = new ("Object") X_Object(this);
  adjust_count(obj, 1);   // constructor code may link and drop it meanwhile
  Expr* thrown = construct(this, obj, args);
  if (!thrown) thrown = take_parked_exception();
  for (P_Class* c = this; c; c = c->base) bind_members(c, c->current, c->base_count());
  adjust_count(obj, -1);
  VType kind;
  if (thrown) {
    // No half-built object is handed out: it goes at once (unless the
    // constructor kept it somewhere), with the destructors of the classes
    // whose construction completed.
    relink(obj);
    out.expr = thrown;
    kind = VType::Exception;
  } else {
    out.expr = obj;
    kind = VType::Object;
  }
  if (outer) {
    park_exception(outer);
    kind = surface_parked(kind, out);
  }
  finish_if_doomed(this);
  return kind;
}

void P_Class::scope_in(bool defining) {
  if (base) base->scope_in(defining);
  class_stack->push(this);
  var_scopes->push(vars);
  prefix_scopes->push(pfxs);
}

void P_Class::scope_out(bool defining) {
  prefix_scopes->pop(pfxs);
  var_scopes->pop(vars);
  class_stack->pop(this);
  if (base) base->scope_out(defining);
}

void P_Class::cleanup() {
  if (cleaning) return;
  cleaning = true;
  Expr* c = ctor;
  ctor = nullptr;
  unlink(c);
  Expr* d = dtor;
  dtor = nullptr;
  unlink(d);
  for (Param* p = members; p; p = p->next) {
    Expr* x = p->dflt;
    p->dflt = nullptr;
    unlink(x);
  }
  // Virtual implementations belong to no scope; their bodies may refer back,
  // and their nested definitions may hold this class (a class derived from
  // it, whose table holds the implementation in turn): the table lets go of
  // every entry, which breaks such cycles. Only this class's own are
  // cleaned up: the inherited ones are its base's. A call still running one
  // holds it itself.
  for (int32_t i = 0; i < nvirtuals; i++) {
    Prefix* impl = vft[i];
    if (!impl) continue;
    bool mine = owns_slot(i);
    vft[i] = nullptr;
    own[i] = 0;
    if (mine) impl->cleanup();
    unlink_prefix(impl);
  }
  drop_retired();
  pfxs->for_each([](Name* e) {
    if (Prefix* p = static_cast<PrefixName*>(e)->prefix) p->cleanup();
    return false;
  });
  cleaning = false;
}

void P_Class::release() {
  if (current) {
    report(new ClassCOPFault(this));
    doomed = true;
    return;
  }
  P_Class* b = base;
  base = nullptr;
  unlink_prefix(b);
  free_params(members);
  members = nullptr;
  delete vars;
  vars = nullptr;
  drop_prefix_scope(pfxs);
  pfxs = nullptr;
  delete[] member_tab;
  member_tab = nullptr;
  Expr* c = ctor;
  ctor = nullptr;
  unlink(c);
  Expr* d = dtor;
  dtor = nullptr;
  unlink(d);
  clear_virtuals(this);
  drop_retired();
  delete this;
}

void clear_virtuals(P_Class* c) {
  for (P_Virtual* v = c->virtuals; v;) {
    P_Virtual* next = v->next;
    v->cls = nullptr;   // a virtual that outlives its class dispatches to nothing
    v->next = nullptr;
    unlink_prefix(v);
    v = next;
  }
  c->virtuals = nullptr;
  int32_t n = c->nvirtuals;
  Prefix** table = c->vft;
  c->nvirtuals = 0;
  c->vft = nullptr;
  for (int32_t i = 0; i < n; i++) unlink_prefix(table[i]);
  delete[] table;
  delete[] c->own;
  c->own = nullptr;
}

void P_Class::drop_retired() {
  while (retired) {
    Retired* r = retired;
    retired = r->next;
    r->impl->cleanup();
    unlink_prefix(r->impl);
    delete r;
  }
}

void P_Class::retire(Prefix* impl) {
  if (!impl) return;
  if (impl->ref_count == 1) {   // the table's count alone: no cycle, no other holder
    unlink_prefix(impl);
    return;
  }
  retired = new ("VFT/retired") Retired{impl, retired};
}

// ---- parser hooks ----------------------------------------------------------------------

P_Virtual* add_virtual(const char* name, P_Virtual* chain) {
  P_Virtual* v = new ("P_Virtual") P_Virtual(name);
  v->next = chain;
  return v;
}

void free_virtual_chain(P_Virtual* chain) {
  while (chain) {
    P_Virtual* next = chain->next;
    chain->next = nullptr;
    relink_prefix(chain);   // named ones stay with their scope
    chain = next;
  }
}

void attach_virtuals(P_Class* c, P_Virtual* chain) {
  P_Virtual* ordered = nullptr;   // earliest declaration first
  while (chain) {
    P_Virtual* next = chain->next;
    chain->next = ordered;
    ordered = chain;
    chain = next;
  }
  int32_t inherited = c->base ? c->base->nvirtuals : 0;
  int32_t size = inherited;
  for (P_Virtual* v = ordered; v; v = v->next) {
    v->cls = c;
    v->vindex = size++;
    link_prefix(v);
  }
  c->virtuals = ordered;
  c->nvirtuals = size;
  if (size == 0) return;
  c->vft = new ("VFT") Prefix*[size];
  c->own = new ("VFT/own") uint8_t[size];
  for (int32_t i = 0; i < size; i++) {
    c->vft[i] = i < inherited ? link_prefix(c->base->vft[i]) : nullptr;
    c->own[i] = 0;
  }
}

static void make_member_table(P_Class* c) {
  int32_t basecount = c->base_count();
  c->nmembers = basecount + (int32_t)c->vars->count;
  c->member_tab = new ("P_Class::member_tab") Expr***[c->nmembers ? c->nmembers : 1];
  for (int32_t i = 0; i < basecount; i++) c->member_tab[i] = c->base->member_tab[i];
  c->vars->for_each([c, basecount](Name* e) {
    c->member_tab[basecount + e->ordinal] = &static_cast<SlotVar*>(e)->slot;
    return false;
  });
}

void close_unopened_class(P_Class* c) {
  make_member_table(c);
  c->pfxs->closed = 1;
  c->vars->closed = 1;
}

void complete_class(P_Class* c, Param* members, Expr* ctor, Expr* dtor) {
  if (!c) {
    free_params(members);
    relink(ctor);
    relink(dtor);
    return;
  }
  int32_t basecount = c->base_count();
  make_member_table(c);
  c->scope_out(true);
  c->pfxs->closed = 1;
  c->vars->closed = 1;
  members = own_params(members, c->vars);
  c->members = members;
  for (Param* p = members; p; p = p->next) p->index = (int32_t)p->entry->ordinal + basecount;
  c->ctor = link(ctor);
  c->dtor = link(dtor);
  c->current = nullptr;
}

P_Functor* define_virtual(Prefix* virt) {
  if (!virt) return nullptr;   // an unknown name has been reported already
  P_Class* c = static_cast<P_Class*>(class_stack->top());
  P_Virtual* v = expect_virtual(virt, c);
  if (!v) return nullptr;
  if (!c) {
    report(new ExpectClassError(nullptr, v));
    return nullptr;
  }
  if (!v->cls || v->vindex >= c->nvirtuals || !c->derives_from(v->cls)) {
    report(new ExpectVirtualError(v, c));
    return nullptr;
  }
  P_Functor* f = new ("Virtual/Def") P_Functor();
  bool own = c->owns_slot(v->vindex);
  Prefix* old = c->vft[v->vindex];
  c->vft[v->vindex] = link_prefix(f);
  c->own[v->vindex] = 1;
  // An implementation still being read (the same virtual defined again
  // inside its own body, however deep: the scope stacks have a fixed
  // capacity) is kept with the class whatever its count: the parser lets
  // go of it when it is complete, and a definition nested in it may name it
  // ("C # v"), a cycle that the class breaks when it is cleaned up.
  P_Functor* reading = dynamic_cast<P_Functor*>(old);
  if (reading && reading->reading)
    c->retired = new ("VFT/retired") P_Class::Retired{old, c->retired};
  else if (own)
    c->retire(old);
  else
    unlink_prefix(old);   // the base's, which the base still holds
  return f;
}

Prefix* devirtualise(Prefix* cls, Prefix* virt) {
  if (!cls || !virt) return nullptr;   // reported by name resolution
  P_Virtual* v = expect_virtual(virt, dynamic_cast<P_Class*>(cls));
  if (!v) return nullptr;
  P_Class* c = expect_class(cls, nullptr);
  return c ? virtual_entry(c, v) : nullptr;
}

void with_object(P_Class* c, X_Object* obj, WrapX& ctx, Expr* body) {
  X_Object* saved = c->current;
  c->current = obj;
  if (c->base)
    with_object(c->base, obj, ctx, body);
  else {
    ctx.eval(body);
    ctx.let_go(body);
  }
  c->current = saved;
  bind_members(c, saved, c->base_count());
  finish_if_doomed(c);
}

VType with_value_general(X_Object* obj, Expr* body, VDatum& out) {
  bind_members(obj->cls, obj, 0);
  WrapX_V ctx(out);
  with_object(obj->cls, obj, ctx, body);
  return ctx.result;
}

// ---- virtuals ----------------------------------------------------------------------------

VType P_Virtual::evalV(VDatum& out, Expr* args) {
  X_Object* obj = cls ? cls->current : nullptr;
  P_Class* dynamic = obj ? obj->cls : nullptr;
  Prefix* entry = dynamic && vindex < dynamic->nvirtuals ? dynamic->vft[vindex] : nullptr;
  if (!entry) {   // nothing to call: the arguments are not evaluated
    relink(args);
    return VType::Undef;
  }
  return call(entry, out, args);
}

// An implementation replaced while it ran goes when its last call ends;
// the result is kept alive meanwhile.
void P_Virtual::last_call_ended(Prefix* entry, VType kind, VDatum& out) {
  protect_value(kind, out);
  entry->release();
  unprotect_value(kind, out);
}

// ---- objects -------------------------------------------------------------------------------

// The object holds a count on its class: a class must outlive every object
// that still names it, however the last reference to the class goes.
static X_Object* live_objects = nullptr;   // newest first

X_Object::X_Object(P_Class* c) : cls(static_cast<P_Class*>(link_prefix(c))), count(c->nmembers) {
  members = count ? new ("Object/data") Expr*[count] : nullptr;
  for (int32_t i = 0; i < count; i++) members[i] = nullptr;
  live_next = live_objects;
  if (live_objects) live_objects->live_prev = this;
  live_objects = this;
}

static void destruct(P_Class* c, X_Object* obj) {
  X_Object* saved = c->current;
  c->current = obj;
  run_detached(c->dtor);   // a release cannot hand an exception on: reported
  if (c->base) destruct(c->base, obj);
  c->current = saved;
  bind_members(c, saved, c->base_count());
}

// Runs the object's destructors, once.
static void run_destructors(X_Object* obj) {
  P_Class* cls = obj->cls;
  if (!cls) return;
  P_Class* built = obj->built;
  obj->built = nullptr;
  bind_members(cls, obj, 0);
  if (built) destruct(built, obj);
  // The classes whose construction did not complete ran no destructor;
  // their members are bound back all the same.
  for (P_Class* c = cls; c && c != built; c = c->base) bind_members(c, c->current, c->base_count());
}

void X_Object::release() {
  // Destructor code may link and drop the object meanwhile; hold it.
  ref_count = 1;
  run_destructors(this);
  if (ref_count > 1) {
    // A destructor kept the object ("self"): it lives on, destroyed.
    ref_count--;
    return;
  }
  if (live_prev)
    live_prev->live_next = live_next;
  else
    live_objects = live_next;
  if (live_next) live_next->live_prev = live_prev;
  for (int32_t i = 0; i < count; i++) release_child(members[i]);
  delete[] members;
  P_Class* c = cls;
  cls = nullptr;
  delete this;
  unlink_prefix(c);
}

void release_object_cycles() {
  // Destructors may make objects again; a few rounds see to those, and a
  // destructor that makes objects without end stops being served.
  for (int round = 0; live_objects && round < 8; round++) {
    std::vector<X_Object*> held;
    for (X_Object* o = live_objects; o; o = o->live_next) held.push_back(static_cast<X_Object*>(link(o)));
    for (X_Object* o : held) run_destructors(o);
    for (X_Object* o : held) {
      for (int32_t i = 0; i < o->count; i++) {
        Expr* m = o->members[i];
        o->members[i] = nullptr;
        unlink(m);
      }
    }
    for (X_Object* o : held) unlink(o);
  }
}

bool X_Object::ident(VType kind, VDatum& cell) {
  if (kind != VType::Object || !cell.expr) return false;
  X_Object* other = static_cast<X_Object*>(cell.expr);
  if (other == this) return true;
  if (other->cls != cls || other->count != count) return false;
  for (int32_t i = 0; i < count; i++)
    if (!identX(members[i], other->members[i])) return false;
  return true;
}

unsigned X_Object::hash() {
  unsigned h = 0;
  for (int32_t i = 0; i < count; i++) h ^= hashX(members[i]);
  return h;
}

// ---- printing ------------------------------------------------------------------------------

static void log_object_part(Logger& l, X_Object* o, P_Class* c) {
  if (c->base) {
    log_object_part(l, o, c->base);
    l.put_cstr("->");
  }
  l.log_pfx_name(c).put_cstr(":{");
  int32_t from = c->base_count();
  for (int32_t i = from; i < c->nmembers && i < o->count; i++) {
    if (i > from) l.put_cstr(", ");
    l.log_expr(o->members[i]);
  }
  l.put_octet('}');
}

void X_Object::log(Logger& l) {
  if (!cls) return;
  if (printing) {
    l.put_cstr("...");
    return;
  }
  printing = true;
  log_object_part(l, this, cls);
  printing = false;
}

void P_Virtual::log_ex(Logger& l) {
  if (name_text()) l.log_prefix(this);   // an anonymous one would print itself without end
  if (cls && cls->name_text()) l.put_cstr(cls->name_text());
  l.put_octet('#').put_fixed(vindex);
}

// The virtual that owns slot i of c's table (declared in c or a base).
static P_Virtual* virtual_of_slot(P_Class* c, int32_t i) {
  for (; c; c = c->base)
    for (P_Virtual* v = c->virtuals; v; v = v->next)
      if (v->vindex == i) return v;
  return nullptr;
}

void log_vtable(Logger& l, P_Class* c) {
  l.log_nl().log_indent().put_cstr("# {").log_nl().indent_in();
  int32_t inherited = c->base ? c->base->nvirtuals : 0;
  for (int32_t i = 0; i < c->nvirtuals; i++) {
    if (i < inherited && c->vft[i] == c->base->vft[i]) continue;
    l.log_indent();
    if (P_Virtual* v = virtual_of_slot(c, i)) v->log_ex(l);
    if (P_Functor* f = dynamic_cast<P_Functor*>(c->vft[i])) {
      l.put_cstr(" => ");
      log_functor_def(l, f);
    }
    l.put_octet(';').log_nl();
  }
  l.log_indent().put_octet('}').log_nl().indent_out();
}

// The class whose parameter list is being printed: a default that is the
// class itself ("!.") prints it without that list again, or it never ends.
static const P_Class* listing_params = nullptr;

void log_class_def(Logger& l, P_Class* c) {
  l.put_cstr("!! ");
  if (c->base) l.log_prefix(c->base).put_cstr("->");
  if (c->name_text()) l.log_prefix(c);
  if (c != listing_params) {
    const P_Class* outer = listing_params;
    listing_params = c;
    log_params(l, c->members);
    listing_params = outer;
  }
  l.put_cstr(" {").put_fixed(c->nmembers).put_octet('}');
  if (c->printing) return;   // inside its own definition: the header only
  c->printing = true;
  Prefix* saved = l.context_pfx;
  l.context_pfx = c;
  l.indent_in();
  if (c->ctor) l.log_nl().log_indent().put_cstr("= ").log_expr(c->ctor);
  if (c->dtor) l.log_nl().log_indent().put_cstr("~ ").log_expr(c->dtor);
  if (c->virtuals) {
    l.log_nl().log_indent().put_cstr("# [ ");
    for (P_Virtual* v = c->virtuals; v; v = v->next) {
      v->log_ex(l);
      l.put_octet(' ');
    }
    l.put_octet(']');
  }
  if (c->nvirtuals) log_vtable(l, c);
  l.indent_out();
  l.context_pfx = saved;
  c->printing = false;
}

void P_Class::log_ex(Logger& l) { log_class_def(l, this); }
