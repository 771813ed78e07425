// The functional builtin module: prefix values applied to arguments ("!"
// between two operands), terms and blocks built and taken apart, and new
// nameless prefixes made from existing ones: composition, negation,
// conjunction and disjunction of predicates, closures over a functor's
// locals, and partial application.
#include <cstdint>
#include <vector>
#include "core/args.h"
#include "diag/errors.h"
#include "diag/logger.h"
#include "program/functor.h"
#include "program/module.h"

namespace {

// ---- made prefixes: what they share ---------------------------------------------------
// A made prefix refers to other prefixes, made ones among them: a chain built
// in a loop is as long as the loop. Releasing one lets go of its parts through
// a queue, so a long chain goes without recursion; evaluating and printing
// one check the native stack and the printing depth.

// Every way to a made prefix's release (its last count dropped by a value,
// a term, another made prefix) goes through one queue: while a release runs,
// the made prefixes it lets go of wait their turn instead of nesting.
class P_Made : public Prefix {
public:
  P_Made* queued = nullptr;   // next in the release queue
  bool printing = false;      // its form is being printed (a part may lead back to it)
  void release() final;
  // Let go of the parts and free the prefix.
  virtual void destroy() = 0;
};

P_Made* release_queue = nullptr;
bool releasing = false;

void P_Made::release() {
  if (releasing) {
    queued = release_queue;
    release_queue = this;
    return;
  }
  releasing = true;
  destroy();
  while (release_queue) {
    P_Made* next = release_queue;
    release_queue = next->queued;
    next->destroy();
  }
  releasing = false;
}

// Printing a made prefix prints its parts, which may be made ones again.
constexpr int MAX_FORM_DEPTH = 4000;
int form_depth = 0;

class FormGuard {
  P_Made* made;
  bool ok;

public:
  FormGuard(Logger& l, P_Made* m) : made(m) {
    ok = !m->printing && form_depth < MAX_FORM_DEPTH && !native_stack_low();
    if (!ok) {
      l.put_cstr("...");
      return;
    }
    m->printing = true;
    form_depth++;
  }
  ~FormGuard() {
    if (!ok) return;
    made->printing = false;
    form_depth--;
  }
  explicit operator bool() const { return ok; }
};

// A part of a made prefix printed by its simple name, or its full form.
void log_part(Logger& l, Prefix* p) {
  if (p) l.log_pfx_name(p);
}

// A floating prefix handed out as a Functor value.
VType prefix_value(VDatum& out, Prefix* p) {
  if (!p) return VType::Undef;
  out.prefix = p;
  return VType::Functor;
}

// Apply `f` to `a` for its truth value: a missing f stands for the
// argument itself. An exception is answered (in `out`), else Fixed.
VType truth_of_call(Prefix* self, Prefix* f, Expr* a, bool& d, VDatum& out) {
  VDatum cell;
  VType kind = f ? f->evalV(cell, a) : eval_taken(a, cell);
  if (kind == VType::Exception) {
    out.expr = cell.expr;
    return kind;
  }
  bool ok;
  d = truth_of(kind, cell, ok);
  if (!ok) report(new ExpectBoolError(kind, cell, self));
  relink_value(kind, cell);
  return VType::Fixed;
}

// ---- type tests and apply ---------------------------------------------------------------

class P_Apply : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Held<Prefix> f = a.prefix();
    if (a.thrown()) return a.rethrow(out);
    Expr* rest = a.rest();
    if (!f) return eval_taken(rest, out);
    // f evaluates its own arguments; it is held for the call, and its
    // result is kept alive while that hold goes.
    VType kind = f->evalV(out, rest);
    protect_value(kind, out);
    f = Held<Prefix>();
    unprotect_value(kind, out);
    return kind;
  }
  Expr* evalX(Expr* args) override {
    Args a(this, args);
    Held<Prefix> f = a.prefix();
    if (a.thrown()) return nullptr;   // parked by the cursor
    Expr* rest = a.rest();
    if (!f) return evalX_taken(rest);
    Expr* node = f->evalX(rest);
    adjust_count(node, 1);
    f = Held<Prefix>();
    adjust_count(node, -1);
    return node;
  }
};

// ---- terms and blocks ---------------------------------------------------------------------

class P_EnTerm : public PrefixX {
public:
  using PrefixX::PrefixX;
  Expr* evalX(Expr* args) override {
    Args a(this, args);
    Held<Prefix> f = a.prefix();
    if (a.thrown()) return nullptr;
    Expr* arg = evalX_taken(a.rest());
    if (parked_exception) {
      relink(arg);
      return nullptr;
    }
    return new ("Term/enterm") X_Term(f.get(), arg);   // a null prefix makes a term of nothing
  }
};

// The whole argument expression evaluated as a value of `want` (a node
// kind): the node, or null after a report (ExpectTypeError) or with an
// exception parked. The caller relinks the node when done.
Expr* whole_of_kind(Prefix* self, Expr* args, VType want) {
  VDatum cell;
  VType kind = args ? eval_node(args, cell) : VType::Undef;
  bool ok = kind == want && cell.expr;
  if (!ok && kind != VType::Exception) report(new ExpectTypeError(args, want, kind, cell, self));
  drop_arg(args, kind, cell);
  if (!ok) {
    relink_value(kind, cell);   // an exception is parked here
    return nullptr;
  }
  return cell.expr;
}

class P_DeTerm : public PrefixX {
public:
  using PrefixX::PrefixX;
  Expr* evalX(Expr* args) override {
    Expr* node = whole_of_kind(this, args, VType::Term);
    X_Term* term = node ? node->as_term() : nullptr;
    if (!term) {
      relink(node);
      return nullptr;
    }
    Expr* head = term->prefix ? new ("Prefix/determ") X_Prefix(term->prefix) : nullptr;
    Expr* pair = new ("List/determ") X_List(head, term->args);
    relink(term);
    return pair;
  }
};

class P_EnBlock : public PrefixX {
public:
  using PrefixX::PrefixX;
  Expr* evalX(Expr* args) override {
    Expr* n = evalX_taken(args);
    if (parked_exception) {
      relink(n);
      return nullptr;
    }
    // The heads become the statements and the final tail, null included,
    // the result; so this walk stops at the last pair, not at its tail.
    X_Block* block = new ("Block/enblock") X_Block();
    Expr* at = n;
    while (X_List* pair = at ? at->as_list() : nullptr) {
      block->append(pair->head);
      at = pair->tail;
    }
    block->set_result(at);
    relink(n);
    return block;
  }
};

class P_DeBlock : public PrefixX {
public:
  using PrefixX::PrefixX;
  Expr* evalX(Expr* args) override {
    Expr* node = whole_of_kind(this, args, VType::Block);
    if (!node) return nullptr;
    X_Block* block = static_cast<X_Block*>(node);
    // (s1, (s2, ... (sk, r))), built front to back.
    Expr* first = nullptr;
    X_List* last = nullptr;
    for (X_Block::SNode* n = block->stmts; n; n = n->next) {
      X_List* pair = new ("List/deblock") X_List(n->stmt, nullptr);
      if (last)
        last->tail = link(pair);
      else
        first = pair;
      last = pair;
    }
    if (last)
      last->tail = link(block->result);
    else
      first = block->result;
    return drop_keeping(block, first);   // the result may be all there is of the block
  }
};

class P_FunIdent : public PrefixX {
public:
  using PrefixX::PrefixX;
  Expr* evalX(Expr* args) override { return args; }
};

// ---- composition ------------------------------------------------------------------------------

class P_FunComposition : public P_Made {
public:
  Prefix* f;   // applied first; linked, may be null (then it passes its argument on)
  Prefix* g;   // applied to f's result
  P_FunComposition(Prefix* first, Prefix* second) : f(link_prefix(first)), g(link_prefix(second)) {}
  Expr* evalX(Expr* a) override {
    if (native_stack_exhausted()) {
      relink(a);
      return nullptr;
    }
    Expr* t = f ? f->evalX(a) : evalX_taken(a);
    if (parked_exception) {
      relink(t);
      return nullptr;
    }
    link(t);
    Expr* r = g ? g->evalX(t) : t;
    adjust_count(r, 1);   // the result may be t itself, or a part of it
    unlink(t);
    adjust_count(r, -1);
    return r;
  }
  VType evalV(VDatum& out, Expr* a) override { return view_taken(evalX(a), out); }
  void log_ex(Logger& l) override {
    if (FormGuard guard{l, this}) {
      log_part(l, g);
      l.put_cstr(" <*> ");
      log_part(l, f);
    }
  }
  void destroy() override {
    unlink_prefix(f);
    unlink_prefix(g);
    delete this;
  }
};

class P_FunCompose : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Held<Prefix> f = a.prefix();
    Held<Prefix> g = a.prefix();
    if (a.thrown()) return a.rethrow(out);
    return prefix_value(out, new ("Fun/Composition") P_FunComposition(f.get(), g.get()));
  }
};

// ---- negation, conjunction, disjunction ----------------------------------------------------------

class P_FunNegated : public P_Made {
public:
  Prefix* f;   // linked, may be null (then the argument's own truth is negated)
  explicit P_FunNegated(Prefix* p) : f(link_prefix(p)) {}
  VType evalV(VDatum& out, Expr* a) override {
    if (native_stack_exhausted()) {
      relink(a);
      return VType::Undef;
    }
    bool d = false;
    if (truth_of_call(this, f, a, d, out) == VType::Exception) return VType::Exception;
    out.fixed = d ? 0 : 1;
    return VType::Fixed;
  }
  void log_ex(Logger& l) override {
    if (FormGuard guard{l, this}) {
      l.put_cstr(" <~~> ");
      log_part(l, f);
    }
  }
  void destroy() override {
    unlink_prefix(f);
    delete this;
  }
};

class P_FunNot : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Held<Prefix> f = a.prefix();
    if (a.thrown()) return a.rethrow(out);
    return prefix_value(out, new ("Fun/Negated") P_FunNegated(f.get()));
  }
};

class P_FunConditional : public P_Made {
public:
  uint8_t flag;   // 0 and, 1 or: the truth of f that decides without g
  Prefix* f;
  Prefix* g;
  P_FunConditional(int fl, Prefix* first, Prefix* second)
      : flag((uint8_t)fl), f(link_prefix(first)), g(link_prefix(second)) {}
  VType evalV(VDatum& out, Expr* a) override {
    if (native_stack_exhausted()) {
      relink(a);
      return VType::Undef;
    }
    // Both predicates evaluate the same arguments: they are held for both.
    link(a);
    bool d = false;
    VType kind = truth_of_call(this, f, a, d, out);
    if (kind != VType::Exception && d != (bool)flag) kind = truth_of_call(this, g, a, d, out);
    unlink(a);
    if (kind == VType::Exception) return kind;
    out.fixed = d ? 1 : 0;
    return VType::Fixed;
  }
  void log_ex(Logger& l) override {
    if (FormGuard guard{l, this}) {
      log_part(l, f);
      l.put_cstr(flag ? " <||> " : " <&&> ");
      log_part(l, g);
    }
  }
  void destroy() override {
    unlink_prefix(f);
    unlink_prefix(g);
    delete this;
  }
};

class P_FunCond : public Prefix {
public:
  uint8_t flag;
  P_FunCond(const char* name, unsigned code, int fl) : Prefix(name, code), flag((uint8_t)fl) {}
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Held<Prefix> f = a.prefix();
    Held<Prefix> g = a.prefix();
    if (a.thrown()) return a.rethrow(out);
    return prefix_value(out, new ("Fun/Conditional") P_FunConditional(flag, f.get(), g.get()));
  }
};

// ---- closures -------------------------------------------------------------------------------------

class P_Closure;
P_Closure* live_closures = nullptr;   // newest first

// g evaluated with F's locals bound to the environment captured when the
// closure was made (while F ran). The bindings found are put back afterwards,
// so a closure called inside F, or inside itself, leaves F's frame as it was.
class P_Closure : public P_Made {
public:
  P_Functor* F;   // linked
  Expr** env;     // one linked node per local of F, or null (made while F was not running)
  int32_t nenv;
  Prefix* g;   // linked

  P_Closure* live_prev = nullptr;   // the list of the closures that exist
  P_Closure* live_next = nullptr;

  P_Closure(P_Functor* fn, Prefix* body)
      : F(static_cast<P_Functor*>(link_prefix(fn))), env(nullptr), nenv(0) {
    g = link_prefix(body);
    live_next = live_closures;
    if (live_closures) live_closures->live_prev = this;
    live_closures = this;
    if (fn->frame != -1 && fn->nlocals > 0) {
      nenv = fn->nlocals;
      env = new ("Closure/Environ") Expr*[nenv];
      for (int32_t i = 0; i < nenv; i++) {
        Expr** slot = *fn->local_tab[i];
        env[i] = link(slot ? *slot : nullptr);
      }
    }
  }

  // Bind F's locals to the environment for the lifetime of the binding.
  class Binding {
    P_Closure* c;
    Expr** local[16];
    Expr*** saved;

  public:
    explicit Binding(P_Closure* cl)
        : c(cl), saved(cl->nenv > 16 ? new ("Closure/saved") Expr**[cl->nenv] : local) {
      for (int32_t i = 0; i < c->nenv; i++) {
        saved[i] = *c->F->local_tab[i];
        *c->F->local_tab[i] = &c->env[i];
      }
    }
    ~Binding() {
      for (int32_t i = 0; i < c->nenv; i++) *c->F->local_tab[i] = saved[i];
      if (saved != local) delete[] saved;
    }
  };

  VType evalV(VDatum& out, Expr* a) override {
    if (native_stack_exhausted()) {
      relink(a);
      return VType::Undef;
    }
    Binding bound(this);
    return g->evalV(out, a);
  }
  Expr* evalX(Expr* a) override {
    if (native_stack_exhausted()) {
      relink(a);
      return nullptr;
    }
    Binding bound(this);
    return g->evalX(a);
  }
  Expr** evalR(Expr* a) override {
    if (native_stack_exhausted()) {
      relink(a);
      return no_place();
    }
    Binding bound(this);
    return g->evalR(a);
  }
  void log_ex(Logger& l) override {
    if (FormGuard guard{l, this}) {
      log_part(l, F);
      l.put_cstr(":<");
      for (int32_t i = 0; i < nenv; i++) {
        if (i) l.put_cstr(", ");
        l.log_expr(env[i]);
      }
      l.put_cstr("> => ");
      log_part(l, g);
    }
  }
  void destroy() override {
    if (live_prev)
      live_prev->live_next = live_next;
    else
      live_closures = live_next;
    if (live_next) live_next->live_prev = live_prev;
    for (int32_t i = 0; i < nenv; i++) unlink(env[i]);
    delete[] env;
    unlink_prefix(F);
    unlink_prefix(g);
    delete this;
  }
};

// A closure's environment can come to hold the closure itself (g storing
// it into one of F's locals): once a root module's values are gone, every
// environment still there lets go of what it holds.
void release_closure_cycles() {
  std::vector<P_Closure*> held;
  for (P_Closure* c = live_closures; c; c = c->live_next)
    held.push_back(static_cast<P_Closure*>(link_prefix(c)));
  for (P_Closure* c : held) {
    for (int32_t i = 0; i < c->nenv; i++) {
      Expr* e = c->env[i];
      c->env[i] = nullptr;
      unlink(e);
    }
  }
  for (P_Closure* c : held) unlink_prefix(c);
}

class P_Closure_Cons : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Held<Prefix> F = a.prefix();
    Held<Prefix> g = a.prefix();
    if (a.thrown()) return a.rethrow(out);
    P_Functor* fn = dynamic_cast<P_Functor*>(F.get());
    if (!fn || !g) return VType::Undef;
    return prefix_value(out, new ("Prefix/Closure") P_Closure(fn, g.get()));
  }
};

// ---- partial application ------------------------------------------------------------------------------

// f applied to a template whose holes (null heads, and a null last tail)
// are filled, in order, from the arguments of each call. The template's
// pairs are the curried prefix's own copy, so filling a hole never writes
// into a list that anything else holds. The holes are put back as they
// were after each call, so a call inside a call keeps its own arguments.
class P_Curried : public P_Made {
public:
  Prefix* f;     // linked
  Expr* templ;   // linked
  int32_t nholes = 0;
  Expr*** holes;   // the null slots of the template, in chain order

  P_Curried(Prefix* fn, Expr* t) : f(link_prefix(fn)), templ(nullptr), holes(nullptr) {
    std::vector<Expr**> found;
    Expr** at = &templ;
    Expr* e = t;
    bool any_pair = false;
    while (X_List* pair = e ? e->as_list() : nullptr) {
      X_List* copy = new ("Curried/template") X_List(pair->head, nullptr);
      *at = link(copy);
      if (!pair->head) found.push_back(&copy->head);
      at = &copy->tail;
      e = pair->tail;
      any_pair = true;
    }
    *at = link(e);
    if (any_pair && !e) found.push_back(at);
    nholes = (int32_t)found.size();
    if (nholes) {
      holes = new ("Curried/argrefs") Expr**[nholes];
      for (int32_t i = 0; i < nholes; i++) holes[i] = found[i];
    }
  }

  // Fill the holes from `a` into a call, run it, and empty them again.
  template <class Run>
  auto call(Expr* a, Run run, decltype(run()) none) {
    Expr* local[16];
    Expr** saved = nholes > 16 ? new ("Curried/saved") Expr*[nholes] : local;
    int32_t filled = 0;
    Expr* thrown = nullptr;
    for (; filled < nholes; filled++) {
      Expr* v = get_arg(a, &thrown);
      if (thrown) break;
      saved[filled] = *holes[filled];
      *holes[filled] = link(v);
    }
    relink(a);   // arguments beyond the holes are not used
    auto result = none;
    if (thrown)
      park_exception(thrown);
    else
      result = run();
    for (int32_t i = filled; i-- > 0;) {
      Expr* v = *holes[i];
      *holes[i] = saved[i];
      unlink(v);
    }
    if (saved != local) delete[] saved;
    return result;
  }

  VType evalV(VDatum& out, Expr* a) override {
    if (native_stack_exhausted()) {
      relink(a);
      return VType::Undef;
    }
    VType kind = call(
        a, [&] { return f->evalV(out, templ); }, VType::Undef);
    // An argument that threw was parked; it is answered here.
    if (parked_exception) kind = surface_parked(kind, out);
    return kind;
  }
  Expr* evalX(Expr* a) override {
    if (native_stack_exhausted()) {
      relink(a);
      return nullptr;
    }
    return call(
        a, [&] { return f->evalX(templ); }, static_cast<Expr*>(nullptr));
  }
  Expr** evalR(Expr* a) override {
    if (native_stack_exhausted()) {
      relink(a);
      return no_place();
    }
    Expr** place = call(
        a, [&] { return f->evalR(templ); }, static_cast<Expr**>(nullptr));
    return place ? place : no_place();
  }
  void log_ex(Logger& l) override {
    if (FormGuard guard{l, this}) {
      l.put_octet('<');
      log_part(l, f);
      l.put_cstr(":[").put_fixed(nholes).put_cstr("]:").log_expr(templ).put_octet('>');
    }
  }
  void destroy() override {
    unlink(templ);
    delete[] holes;
    unlink_prefix(f);
    delete this;
  }
};

class P_Curry : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Held<Prefix> f = a.prefix();
    if (a.thrown()) return a.rethrow(out);
    Expr* t = evalX_taken(a.rest());
    if (parked_exception || !f) {
      relink(t);
      return VType::Undef;   // a parked exception is answered by the term
    }
    Prefix* curried = new ("Prefix/Curried") P_Curried(f.get(), t);
    relink(t);
    return prefix_value(out, curried);
  }
};

const BuiltinEntry functional_builtins[] = {
    {"is_term", OP_NONE, make_with<P_IsType, VType::Term>},
    {"is_block", OP_NONE, make_with<P_IsType, VType::Block>},
    {"is_var", OP_NONE, make_with<P_IsType, VType::Variable>},
    {"is_func", OP_NONE, make_with<P_IsType, VType::Functor>},
    {"apply", OP_APPLY, make_with<P_Apply>},
    {"enterm", OP_NONE, make_with<P_EnTerm>},
    {"determ", OP_NONE, make_with<P_DeTerm>},
    {"enblock", OP_NONE, make_with<P_EnBlock>},
    {"deblock", OP_NONE, make_with<P_DeBlock>},
    {"f_ident", OP_NONE, make_with<P_FunIdent>},
    {"f_compose", OP_NONE, make_with<P_FunCompose>},
    {"f_not", OP_NONE, make_with<P_FunNot>},
    {"f_and", OP_NONE, make_with<P_FunCond, 0>},
    {"f_or", OP_NONE, make_with<P_FunCond, 1>},
    {"closure", OP_NONE, make_with<P_Closure_Cons>},
    {"f_curry", OP_NONE, make_with<P_Curry>},
};

}   // namespace

int functional_init(int) {
  register_builtins(functional_builtins);
  add_cycle_breaker(release_closure_cycles);
  return 0;
}

void functional_cleanup(int) {}
