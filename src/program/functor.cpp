// Constants, user functors with their frames on the value stack, parameter
// binding, and the definition nodes that keep definitions in the tree.
#include "program/functor.h"
#include <typeinfo>
#include "core/opcodes.h"
#include <cstdint>
#include <cstdlib>
#include <typeinfo>
#include "diag/errors.h"
#include "diag/logger.h"
#include "program/class.h"
#include "program/names.h"

// ---- constants ------------------------------------------------------------------

void P_Const::set_value(Expr* e) {
  Expr* old = value;
  value = link(e);
  unlink(old);
}

void P_Const::release() {
  set_value(nullptr);
  delete this;
}

void P_Const::log_ex(Logger& l) { l.log_prefix(this).put_cstr(" -> ").log_expr(value); }

X_Const::X_Const(P_Const* c) : constant(c) { link_prefix(c); }
Expr* X_Const::evalX() { return constant->value; }
VType X_Const::evalV(VDatum& out, bool) {
  return constant->value ? constant->value->evalV(out, false) : VType::Undef;
}
bool X_Const::ident(VType kind, VDatum& cell) {
  return constant->value ? constant->value->ident(kind, cell) : kind == VType::Undef;
}
unsigned X_Const::hash() { return constant->hash(); }
void X_Const::release() {
  unlink_prefix(constant);
  delete this;
}

// ---- the value stack ----------------------------------------------------------------

// Integer arguments of calls are kept in nodes that belong to the value
// stack, one per slot, so that a call allocates nothing for them. Such a node
// is taken only while nothing else holds it; if a value escapes (stored into
// a list, say), the next call at that slot makes an ordinary node instead.
// The nodes are static: a release leaves them for reuse.
// Float arguments likewise.
static X_Fixed_Frame frame_fixed[xstack::SIZE];
static X_Float_Frame frame_float[xstack::SIZE];

namespace xstack {
inline bool is_frame_node(const Expr* e) {
  auto at = reinterpret_cast<uintptr_t>(e);
  auto fixed = reinterpret_cast<uintptr_t>(frame_fixed), floats = reinterpret_cast<uintptr_t>(frame_float);
  return (at >= fixed && at < fixed + sizeof frame_fixed) || (at >= floats && at < floats + sizeof frame_float);
}

Expr* slots[SIZE];
int32_t top = 0;

bool fits(int32_t n) {
  if (top + n <= SIZE && !native_stack_low()) return true;
  stack_overflow();
  return false;
}

int32_t reserve(int32_t n) {
  if (!fits(n)) return -1;   // only where overflow() returns (fuzzing builds)
  int32_t base = top;
  for (int32_t i = 0; i < n; i++) slots[base + i] = nullptr;
  top += n;
  return base;
}

// Inlined into the call path; release_slots is the same for other callers.
__attribute__((always_inline)) static inline void drop_slots(int32_t n) {
  for (int32_t i = 0; i < n; i++) {
    Expr* e = slots[--top];
    // Cleared: no place handed out earlier may see a freed node, and a
    // new frame finds its slots null.
    slots[top] = nullptr;
    // unlink; a frame's own integer node is never freed (its release does nothing).
    if (e && --e->ref_count == 0 && !is_frame_node(e)) release_now(e);
  }
}

void release_slots(int32_t n) { drop_slots(n); }
}   // namespace xstack

Expr* (*catch_return)(Expr* exception, bool& caught) = nullptr;

// ---- parameters ----------------------------------------------------------------------

Param::Param(SlotVar* e, bool by_ref) : entry(e), lazy(by_ref ? 1 : 0) { link_name(e); }
Param::~Param() {
  unlink(dflt);
  unlink_name(entry);
}

void free_params(Param* p) {
  while (p) {
    Param* next = p->next;
    delete p;
    p = next;
  }
}

Param* own_params(Param* params, const NameTab* own) {
  Param* kept = nullptr;
  Param** tail = &kept;
  while (params) {
    Param* next = params->next;
    params->next = nullptr;
    if (params->entry && params->entry->table == own) {
      *tail = params;
      tail = &params->next;
    } else {
      delete params;
    }
    params = next;
  }
  return kept;
}

// A by-reference argument that names a functor variable is bound to the
// place that variable denotes now, a slot of an older frame. Kept as a
// name, it would follow the variable into the new frame, and a parameter
// passed on to a recursive call would then refer to itself.
class X_FrameRef : public X_Variable {
public:
  Expr** place;
  X_FrameRef(AnyVar* v, Expr** p) : X_Variable(v), place(p) { form = FORM_OTHER; }   // evalR differs
  Expr** evalR() override { return place; }
};

// What a lazy parameter receives for `v`. `frame` is the new frame and
// `index` the parameter's slot; a default may refer only to parameters
// bound before this one, so that no chain of references loops.
static Expr* by_reference(P_Functor* self, Expr* v, bool from_caller, Expr** frame, int32_t index) {
  X_Variable* xv = dynamic_cast<X_Variable*>(v);
  if (!xv || dynamic_cast<X_FrameRef*>(v)) return v;
  FunctorVar* fv = dynamic_cast<FunctorVar*>(xv->var);
  if (!fv) return v;
  Expr** place;
  if (from_caller && fv->slot) {
    place = fv->slot;
  } else if (fv->table == self->vars) {
    int32_t i = (int32_t)fv->ordinal;
    if (i >= index) return nullptr;
    place = frame + i;
  } else {
    return v;
  }
  // A place that holds a reference already passes that reference on, so
  // a by-reference parameter handed down stays one reference deep.
  if (*place && dynamic_cast<X_Variable*>(*place)) return *place;
  return new ("Variable/frame") X_FrameRef(fv, place);
}

static void store_slot(Expr*& slot, Expr* value) {
  Expr* old = slot;
  slot = link(value);
  unlink(old);
}

using xstack::is_frame_node;

// The node an argument evaluates to; `slot` is its value-stack index, or -1.
// An exception is handed back in `thrown` (the answer is then null).
__attribute__((always_inline)) static inline Expr* eval_arg(Expr* e, int32_t slot, Expr*& thrown) {
  VDatum cell;
  VType kind = eval_node(e, cell);
  if (kind == VType::Fixed) {
    if (cell.fixed >= -3 && cell.fixed <= 2) return &predef_fixed[cell.fixed + 3];   // as evalX_V
    if (slot >= 0) {
      X_Fixed_Frame& node = frame_fixed[slot];
      if (node.ref_count == 0) {
        node.value = cell.fixed;
        return &node;
      }
    }
  } else if (kind == VType::Float && slot >= 0) {
    X_Float_Frame& node = frame_float[slot];
    if (node.ref_count == 0) {
      node.value = cell.real;
      return &node;
    }
  }
  if (kind == VType::Exception) {
    thrown = cell.expr;
    return nullptr;
  }
  return evalX_V(kind, cell);
}

__attribute__((always_inline)) static inline Expr* bind_into(Param* params, Expr* args, Expr** slots,
                                                             P_Functor* self) {
  int32_t frame_base = self ? (int32_t)(slots - xstack::slots) : -1;
  for (Param* p = params; p; p = p->next) {
    Expr* thrown = nullptr;
    Expr* a;
    if (p->next) {
      if (X_List* pair = source_pair(args)) {   // get_arg's commonest case, inline
        arg_kind = VType::List;
        a = pair->head;
        args = pair->tail;
      } else {
        a = get_arg(args, &thrown);
        if (__builtin_expect(thrown != nullptr, 0)) return thrown;   // the rest is gone with it
      }
    } else {
      a = args;   // the last parameter takes every remaining argument
      args = nullptr;
    }
    // The rest may be borrowed from a list value that this argument's code
    // drops; it is held until the argument is bound.
    adjust_count(args, 1);
    Expr* v = a ? a : p->dflt;
    if (v && !p->lazy)
      v = eval_arg(v, self ? frame_base + p->index : -1, thrown);
    else if (v && self)
      v = by_reference(self, v, a != nullptr, slots, p->index);
    if (__builtin_expect(thrown != nullptr, 0)) {
      adjust_count(args, -1);
      relink(a);
      relink(args);
      return thrown;
    }
    store_slot(slots[p->index], v);
    if (a && a != v) relink(a);
    adjust_count(args, -1);
  }
  return nullptr;
}

Expr* bind_params(Param* params, Expr* args, Expr** slots, P_Functor* self) {
  if (params) return bind_into(params, args, slots, self);
  relink(args);
  return nullptr;
}

// ---- functors ----------------------------------------------------------------------------

P_Functor::P_Functor(const char* name) : PrefixR(name, 0) {
  vars = new ("VarScope/Functor") FunctorScope(this);
  pfxs = new ("PrefixScope/Functor") PrefixScope(this);
}

P_Functor::P_Functor() {
  vars = new ("VarScope/Functor") FunctorScope(this);
  pfxs = new ("PrefixScope/Functor") PrefixScope(this);
}

// Point every local's slot field at its slot of the frame at `frame_slots`.
// A single local is the commonest case and skips the loop's set-up.
__attribute__((always_inline)) static inline void point_locals(Expr**** tab, int32_t n, Expr** frame_slots) {
  if (n == 1) {
    *tab[0] = frame_slots;
    return;
  }
  for (int32_t i = 0; i < n; i++) *tab[i] = frame_slots + i;
}

// The frame's size where the call path knows it (N > 0: a functor of N
// locals, whose loops over them the compiler unrolls), else the functor's.
template <int N>
__attribute__((always_inline)) inline int32_t locals_of(const P_Functor* f) {
  return N > 0 ? N : f->nlocals;
}

// The call path: call_allowed has checked that the frame fits, and slots
// above the top are always null (release_slots clears them), so entering
// needs neither check nor clearing.
template <int N>
__attribute__((always_inline)) inline int32_t P_Functor::enter_frame(Expr* args, Expr*& thrown) {
  int32_t old = frame;
  int32_t base = xstack::top;
  int32_t n = locals_of<N>(this);
  xstack::top = base + (N > 0 ? N : frame_size());
  Expr** frame_slots = xstack::slots + base;
  // Arguments are evaluated while the locals still denote the caller's frame.
  if (params)
    thrown = bind_into(params, args, frame_slots, this);
  else
    relink(args);
  point_locals(local_tab, n, frame_slots);
  frame = base;
  return old;
}

template <int N>
__attribute__((always_inline)) inline void P_Functor::leave_frame(int32_t old) {
  int32_t n = locals_of<N>(this);
  if (old >= 0) {
    point_locals(local_tab, n, xstack::slots + old);
  } else {
    for (int32_t i = 0; i < n; i++) *local_tab[i] = nullptr;
  }
  frame = old;
  xstack::drop_slots(N > 0 ? N : frame_size());
}

// Every call spends a step of the evaluation budget (unlimited in the
// product; a fuzzing build ends runaway recursion with it) and must fit on
// the value stack. A refused call yields nothing.
[[gnu::always_inline]] static inline bool call_allowed(P_Functor* f, Expr* args) {
  if (eval_budget_spend() && xstack::fits(f->frame_size())) return true;
  relink(args);
  return false;
}

// A return raised in the body ends the call with its value.
static inline VType catch_own_return(VType kind, VDatum& out) {
  if (kind == VType::Exception && catch_return) {
    bool caught = false;
    Expr* value = catch_return(out.expr, caught);
    if (caught) {
      kind = value ? value->evalV(out, false) : VType::Undef;
      drop_arg(value, kind, out);
    }
  }
  return kind;
}

// A call that binds nothing (no parameters, no locals: a method that works
// on its object's fields): its frame is the one slot that counts it, and
// there are no locals to point at it or back.
[[gnu::always_inline]] inline VType P_Functor::call_binding_nothing(VDatum& out, Expr* args) {
  relink(args);   // no parameter takes them
  int32_t old = frame;
  frame = xstack::top++;
  Expr* running = link(body);
  // call_allowed has made the native-stack check.
  VType kind = running ? eval_node_unchecked(running, out) : VType::Undef;
  if (__builtin_expect(parked_exception != nullptr, 0)) kind = surface_parked(kind, out);
  kind = catch_own_return(kind, out);
  protect_value(kind, out);
  frame = old;
  xstack::drop_slots(1);
  unlink(running);
  unprotect_value(kind, out);
  if (doomed && frame == -1) release();
  return kind;
}

// A call holds the body it runs: the body may replace the functor's body
// (":=" read by a parse builtin, a destructor that redefines it), and the
// old one lives until the calls that run it have returned. An exception
// parked before the call began is the caller's: it is kept aside meanwhile
// (`outer`), so that the call neither catches it as its own return nor loses it.
VType P_Functor::evalV(VDatum& out, Expr* args) {
  if (!call_allowed(this, args)) return VType::Undef;
  Expr* outer = parked_exception;
  if (__builtin_expect(outer != nullptr, 0)) {
    parked_exception = nullptr;
    return call<0>(out, args, outer);
  }
  // The commonest frames, of none to three locals, with their loops unrolled.
  switch (nlocals) {
    case 0:
      if (!params) return call_binding_nothing(out, args);
      break;
    case 1: return call<1>(out, args, nullptr);
    case 2: return call<2>(out, args, nullptr);
    case 3: return call<3>(out, args, nullptr);
    default: break;
  }
  return call<0>(out, args, nullptr);
}

template <int N>
VType P_Functor::call(VDatum& out, Expr* args, Expr* outer) {
  Expr* thrown = nullptr;
  int32_t old = enter_frame<N>(args, thrown);
  Expr* running = nullptr;
  VType kind;
  if (__builtin_expect(thrown != nullptr, 0)) {
    // An argument threw: the body does not run, and the exception (a return
    // included) belongs to the caller.
    out.expr = thrown;
    kind = VType::Exception;
  } else {
    running = link(body);
    // call_allowed has made the native-stack check.
    kind = running ? eval_node_unchecked(running, out) : VType::Undef;
    if (__builtin_expect(parked_exception != nullptr, 0)) kind = surface_parked(kind, out);
    kind = catch_own_return(kind, out);
  }
  protect_value(kind, out);   // a number holds nothing: no steps for it
  leave_frame<N>(old);
  unlink(running);
  unprotect_value(kind, out);
  if (__builtin_expect(outer != nullptr, 0)) {
    park_exception(outer);
    kind = surface_parked(kind, out);
  }
  if (doomed && frame == -1) release();
  return kind;
}

Expr* P_Functor::evalX(Expr* args) {
  if (!call_allowed(this, args)) return nullptr;
  Expr* outer = parked_exception;
  if (outer) parked_exception = nullptr;
  Expr* thrown = nullptr;
  int32_t old = enter_frame<0>(args, thrown);
  Expr* running = nullptr;
  Expr* node = nullptr;
  if (__builtin_expect(thrown != nullptr, 0)) {
    park_exception(thrown);   // the caller's, as in evalV
  } else {
    running = link(body);
    node = running ? running->evalX() : nullptr;
    // In node form a return in the body was parked: it is caught here.
    if (parked_exception && catch_return) {
      bool caught = false;
      Expr* value = catch_return(parked_exception, caught);
      if (caught) {
        parked_exception = nullptr;
        relink(node);
        node = value;
      }
    }
  }
  adjust_count(node, 1);
  leave_frame<0>(old);
  unlink(running);
  adjust_count(node, -1);
  // A frame's number node handed back floating would be taken again by the
  // next call at its slot: hand back a node of its own instead.
  if (is_frame_node(node) && node->ref_count == 0) {
    if (node->number_kind() == VType::Fixed)
      node = new ("Fixed/eval") X_Fixed(static_cast<X_Fixed*>(node)->value);
    else
      node = new ("Float/eval") X_Float(static_cast<X_Float*>(node)->value);
  }
  if (outer) {
    Expr* inner = take_parked_exception();
    park_exception(outer);
    park_exception(inner);   // the older one is kept
  }
  if (doomed && frame == -1) release();
  return node;
}

Expr** P_Functor::evalR(Expr* args) {
  if (!call_allowed(this, args)) return no_place();
  Expr* thrown = nullptr;
  int32_t old = enter_frame<0>(args, thrown);
  int32_t base = frame;
  Expr* running = nullptr;
  Expr** place;
  if (thrown) {
    park_exception(thrown);
    place = no_place();
  } else {
    running = link(body);
    place = running ? running->evalR() : no_place();
  }
  leave_frame<0>(old);
  unlink(running);
  // A place inside the released frame no longer exists: answer none.
  if (place >= xstack::slots + base && place < xstack::slots + base + frame_size()) place = no_place();
  if (doomed && frame == -1) release();
  return place;
}

void P_Functor::scope_in(bool defining) {
  if (defining) reading = true;
  functor_stack->push(this);
  var_scopes->push(vars);
  prefix_scopes->push(pfxs);
}

void P_Functor::scope_out(bool) {
  prefix_scopes->pop(pfxs);
  var_scopes->pop(vars);
  functor_stack->pop(this);
}

static void cleanup_scope(PrefixScope* scope) {
  if (!scope) return;
  scope->for_each([](Name* e) {
    if (Prefix* p = static_cast<PrefixName*>(e)->prefix) p->cleanup();
    return false;
  });
}

void drop_prefix_scope(PrefixScope* scope) {
  if (!scope) return;
  cleanup_scope(scope);
  scope->for_each([](Name* e) {
    Prefix* p = static_cast<PrefixName*>(e)->prefix;
    if (p && p->ref_count > 1) p->name = nullptr;
    return false;
  });
  delete scope;
}

void P_Functor::cleanup() {
  if (cleaning) return;
  cleaning = true;
  Expr* b = body;
  body = nullptr;
  unlink(b);
  for (Param* p = params; p; p = p->next) {
    Expr* d = p->dflt;
    p->dflt = nullptr;
    unlink(d);
  }
  cleanup_scope(pfxs);
  cleaning = false;
}

void P_Functor::release() {
  if (frame != -1) {
    // A call is still running: its frame, locals and body are in use, so the
    // release is finished when the outermost call returns.
    report(new FunctorCFPFault(this));
    doomed = true;
    return;
  }
  Expr* b = body;
  body = nullptr;
  unlink(b);
  free_params(params);
  params = nullptr;
  delete vars;
  vars = nullptr;
  drop_prefix_scope(pfxs);
  pfxs = nullptr;
  delete[] local_tab;
  local_tab = nullptr;
  delete this;
}

int plain_order(Prefix* f) {
  P_Functor* fn = dynamic_cast<P_Functor*>(f);
  if (!fn || !fn->body || typeid(*fn->body) != typeid(X_Term)) return 0;
  Param* p = fn->params;
  if (!p || !p->next || p->next->next || p->lazy || p->next->lazy) return 0;
  X_Term* term = static_cast<X_Term*>(fn->body);
  if (!term->prefix || term->prefix != predef(OP_CMP)) return 0;
  Expr* args = term->args;
  if (!args || typeid(*args) != typeid(X_List)) return 0;
  X_List* pair = static_cast<X_List*>(args);
  auto var = [](Expr* e) -> AnyVar* {
    return e && typeid(*e) == typeid(X_Variable) ? static_cast<X_Variable*>(e)->var : nullptr;
  };
  AnyVar *a = var(pair->head), *b = var(pair->tail);
  if (!a || !b) return 0;
  if (a == p->entry && b == p->next->entry) return 1;
  if (a == p->next->entry && b == p->entry) return -1;
  return 0;
}

// An expression whose evaluation (or place) runs no script code: variables,
// literals, pairs of such, and the element places of the container modules
// on such arguments. The depth is bounded; deeper counts as impure.
static bool pure_expression(Expr* e, int depth) {
  if (!e) return true;
  if (depth > 16) return false;
  const std::type_info* t = &typeid(*e);
  if (t == &typeid(X_Variable) || t == &typeid(X_Fixed_L) || t == &typeid(X_String) ||
      t == &typeid(X_Float_L))
    return true;
  if (t == &typeid(X_List)) {
    X_List* pair = static_cast<X_List*>(e);
    return pure_expression(pair->head, depth + 1) && pure_expression(pair->tail, depth + 1);
  }
  if (t == &typeid(X_Term)) {
    X_Term* term = static_cast<X_Term*>(e);
    Prefix* p = term->prefix;
    bool place = p && (p == predef(OP_A_ELEM) || p == predef(OP_L_ITEM) || p == predef(OP_H_ELEM) ||
                       p == predef(OP_L_HEAD) || p == predef(OP_L_TAIL));
    return place && pure_expression(term->args, depth + 1);
  }
  return false;
}

bool pure_place_function(Prefix* g) {
  P_Functor* fn = dynamic_cast<P_Functor*>(g);
  if (!fn || !fn->body || !fn->params || fn->params->next || fn->params->lazy) return false;
  return pure_expression(fn->body, 0);
}

Expr* element_place_container(Prefix* g) {
  P_Functor* fn = dynamic_cast<P_Functor*>(g);
  if (!fn || !fn->body || !fn->params || fn->params->next || fn->params->lazy) return nullptr;
  if (typeid(*fn->body) != typeid(X_Term)) return nullptr;
  X_Term* term = static_cast<X_Term*>(fn->body);
  if (!term->prefix || term->prefix != predef(OP_A_ELEM) || !term->args ||
      typeid(*term->args) != typeid(X_List))
    return nullptr;
  X_List* pair = static_cast<X_List*>(term->args);
  Expr *c = pair->head, *k = pair->tail;
  if (!c || !k || typeid(*c) != typeid(X_Variable) || typeid(*k) != typeid(X_Variable)) return nullptr;
  if (static_cast<X_Variable*>(k)->var != fn->params->entry ||
      static_cast<X_Variable*>(c)->var == fn->params->entry)
    return nullptr;
  return c;
}

bool plain_integer(Expr* e, int32_t& v) {
  if (!e) return false;
  const std::type_info* t = &typeid(*e);
  if (t == &typeid(X_Variable)) {
    e = *static_cast<X_Variable*>(e)->var->ref();
    if (!plain_fixed_node(e)) return false;
  } else if (t != &typeid(X_Fixed_L)) {
    return false;
  }
  v = static_cast<X_Fixed*>(e)->value;
  return true;
}

bool plain_fixed_node(const Expr* e) {
  if (!e) return false;
  const std::type_info* t = &typeid(*e);
  return t == &typeid(X_Fixed) || t == &typeid(X_Fixed_Shared) || t == &typeid(X_Fixed_Frame) ||
         t == &typeid(X_Fixed_L);
}

void complete_functor(P_Functor* f, Param* params, Expr* body) {
  if (!f) {
    free_params(params);
    relink(body);
    return;
  }
  f->nlocals = (int32_t)f->vars->count;
  f->local_tab = f->nlocals ? new ("P_Functor::local_tab") Expr***[f->nlocals] : nullptr;
  f->vars->for_each([f](Name* e) {
    f->local_tab[e->ordinal] = &static_cast<SlotVar*>(e)->slot;
    return false;
  });
  f->scope_out(true);
  f->reading = false;
  f->pfxs->closed = 1;
  f->vars->closed = 1;
  f->params = own_params(params, f->vars);
  params = f->params;
  for (Param* p = params; p; p = p->next) p->index = (int32_t)p->entry->ordinal;
  Expr* old = f->body;
  f->body = link(body);
  unlink(old);
  f->frame = -1;
}

void close_unopened_functor(P_Functor* f) {
  f->pfxs->closed = 1;
  f->vars->closed = 1;
}

void set_functor_body(P_Functor* f, Expr* body) {
  Expr* old = f->body;
  f->body = link(body);
  unlink(old);
}

// ---- printing ----------------------------------------------------------------------------

void log_params(Logger& l, Param* params) {
  l.put_octet('(');
  for (Param* p = params; p; p = p->next) {
    if (p != params) l.put_octet(' ');
    if (p->lazy) l.put_octet('@');
    l.put_cstr(p->entry && p->entry->text ? p->entry->text : "");
    if (p->dflt) l.put_cstr(" = ").log_expr(p->dflt);
  }
  l.put_octet(')');
}

void log_functor_def(Logger& l, P_Functor* f) {
  l.put_cstr("! ");
  if (f->name_text()) l.log_prefix(f);
  // An anonymous functor's own names cannot be qualified by its name (that
  // would print the definition inside itself without end): in its
  // parameter defaults they print bare.
  Prefix* outer = l.context_pfx;
  if (!f->name_text()) l.context_pfx = f;
  log_params(l, f->params);
  l.context_pfx = outer;
  l.put_cstr(" [").put_fixed(f->nlocals).put_cstr("]");
  // The names of an anonymous definition print through the definition
  // itself; inside its own body only the header is printed again.
  if (f->printing) return;
  f->printing = true;
  l.put_cstr(" = ");
  Prefix* saved = l.context_pfx;
  l.context_pfx = f;
  l.log_expr(f->body);
  l.context_pfx = saved;
  f->printing = false;
}

void P_Functor::log_ex(Logger& l) { log_functor_def(l, this); }

// ---- definition nodes ------------------------------------------------------------------------

void DefVars::log(Logger& l) { l.put_cstr("[]"); }

// A definition node holds its prefix: the node outlives the definition's
// scope whenever the tree it is in is kept elsewhere (a block stored with
// ":=", a body that is still running).
DefFunctor::DefFunctor(P_Functor* f) : functor(f), owns(f && f->ref_count == 0) { link_prefix(f); }
void DefFunctor::log(Logger& l) {
  if (functor && functor->name_text()) log_functor_def(l, functor);
}
void DefFunctor::release() {
  unlink_prefix(functor);
  delete this;
}

GroupDefFunctor::GroupDefFunctor(P_Functor* f) : functor(f), owns(f && f->ref_count == 0) {
  link_prefix(f);
}
void GroupDefFunctor::log(Logger& l) {
  l.put_octet('{').log_nl().indent_in();
  for (GroupDefFunctor* g = this; g; g = g->next) {
    l.log_indent();
    if (g->functor) log_functor_def(l, g->functor);
    l.put_octet(';').log_nl();
  }
  l.indent_out().log_indent().put_octet('}');
}
VType GroupDefFunctor::evalV(VDatum& out, bool) {
  if (!next) {
    out.prefix = functor;
    return VType::Functor;
  }
  VDatum cell;
  cell.prefix = functor;
  Expr* head = evalX_V(VType::Functor, cell);
  out.expr = new ("List/make") X_List(head, next->evalX());
  return VType::List;
}
void GroupDefFunctor::release() {
  unlink_prefix(functor);
  release_child(next);
  delete this;
}

// An anonymous class (a redefinition) is reachable only through this node
// and through values of itself made in its own definition ("!."), which
// form cycles: the node owns it and breaks those when it goes.
DefClass::DefClass(P_Class* c) : cls(c), owns(c && !c->name_text()) { link_prefix(c); }
void DefClass::log(Logger& l) {
  if (cls) log_class_def(l, cls);
}
VType DefClass::evalV(VDatum& out, bool) {
  out.prefix = cls;
  return VType::Functor;
}
void DefClass::release() {
  if (owns) cls->cleanup();
  unlink_prefix(cls);
  delete this;
}
