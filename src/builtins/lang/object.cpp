// The object builtin module: type tests, the class of an object, the
// current object of a class, the base class, running an expression with an
// object's fields bound ("." builds "with") or with no object, and virtual
// lookup. The class machinery itself lives with the classes.
#include <typeinfo>
#include "core/args.h"
#include "diag/errors.h"
#include "program/class.h"
#include "program/module.h"
#include "program/names.h"

namespace {

// A prefix handed out as a Functor value once the holders it came from are
// gone: `result` holds it meanwhile.
VType hand_prefix(VDatum& out, Held<Prefix>& result) {
  if (!result) return VType::Undef;
  out.prefix = result.hand_on();
  return VType::Functor;
}

bool is_class_prefix(Prefix* p) { return dynamic_cast<P_Class*>(p) != nullptr; }
bool is_virtual_prefix(Prefix* p) { return dynamic_cast<P_Virtual*>(p) != nullptr; }

class P_FunctorPred : public Prefix {
public:
  bool (*test)(Prefix*);
  P_FunctorPred(const char* name, unsigned code, bool (*t)(Prefix*)) : Prefix(name, code), test(t) {}
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Held<Prefix> p = a.prefix();
    if (a.thrown()) return a.rethrow(out);
    if (!p) return VType::Undef;
    out.fixed = test(p.get()) ? 1 : 0;
    return VType::Fixed;
  }
};

class P_ClassOf : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Held<Prefix> result;
    {
      Args a(this, args);
      Held<X_Object> o = a.node_of<X_Object>(VType::Object);
      if (a.thrown()) return a.rethrow(out);
      if (o) result = Held<Prefix>(o->cls);
    }
    return hand_prefix(out, result);
  }
};

// The class named by the next prefix argument (reported when it is none).
P_Class* class_arg(Args& a, Held<Prefix>& holder) {
  holder = a.prefix();
  return holder ? expect_class(holder.get(), a.self) : nullptr;
}

class P_Self : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Held<Prefix> holder;
    P_Class* c = class_arg(a, holder);
    if (a.thrown()) return a.rethrow(out);
    if (!c || !c->current) return VType::Undef;
    out.expr = c->current;   // held by the object context that made it current
    return VType::Object;
  }
};

class P_SuperOf : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Held<Prefix> result;
    {
      Args a(this, args);
      Held<Prefix> holder;
      P_Class* c = class_arg(a, holder);
      if (a.thrown()) return a.rethrow(out);
      if (c && c->base) result = Held<Prefix>(c->base);
    }
    return hand_prefix(out, result);
  }
};

// The body run through the context with the object's class chain current,
// then the object let go: the result is held across that, and a place
// inside an object that goes with it is no place any more.
void run_with(WrapX& ctx, X_Object* o, P_Class* c, Expr* body) {
  bind_members(c, o, 0);
  with_object(c, o, ctx, body);
  if (o->ref_count == 1 && dynamic_cast<WrapX_R*>(&ctx)) ctx.none();
  ctx.protect_result(true);
  unlink(o);
  ctx.protect_result(false);
}

class P_With : public P_Wrapper {
public:
  using P_Wrapper::P_Wrapper;
  void wrap(WrapX& ctx, Expr* args) override {
    VDatum cell;
    if (X_Object* o = take_object(ctx, args, cell)) run_with(ctx, o, o->cls, args);
  }
  // The value form, the commonest ("o.method()"), runs through with_value.
  VType evalV(VDatum& out, Expr* args) override {
    // The source shape (o, body), o a variable that holds an object: the
    // object is read as evaluating o would read it, without the steps of
    // the argument protocol, which change nothing for it.
    if (args && &typeid(*args) == &typeid(X_List) && args->ref_count != 0) {
      X_List* pair = static_cast<X_List*>(args);
      Expr* first = pair->head;
      if (first && &typeid(*first) == &typeid(X_Variable)) {
        Expr* held = *static_cast<X_Variable*>(first)->var->ref();
        if (held && &typeid(*held) == &typeid(X_Object) && static_cast<X_Object*>(held)->cls)
          return with_held(static_cast<X_Object*>(link(held)), pair->tail, out);
      }
    }
    return general_value(out, args);
  }

private:
  // Apart, so that the shape above pays for none of its registers.
  __attribute__((noinline)) VType general_value(VDatum& out, Expr* args) {
    WrapX_V ctx(out);
    VDatum cell;
    X_Object* o = take_object(ctx, args, cell);
    if (!o) return ctx.result;
    return with_held(o, args, out);
  }

  // The body run with o, which the caller has linked (the body may drop
  // the last other count); the result is held while o goes.
  static VType with_held(X_Object* o, Expr* body, VDatum& out) {
    VType kind = with_value(o, body, out);
    if (__builtin_expect(o->ref_count > 1, 1)) {   // somebody else holds it still: nothing goes
      o->ref_count--;
      return kind;
    }
    protect_value(kind, out);
    unlink(o);
    unprotect_value(kind, out);
    return kind;
  }

  // The object of the first argument, linked, with the body left in `args`;
  // otherwise null, and the context has its result: the body evaluated
  // plainly (no object, reported) or the exception the argument raised.
  X_Object* take_object(WrapX& ctx, Expr*& args, VDatum& cell) {
    Expr* thrown = nullptr;
    Expr* first = get_arg(args, &thrown);
    if (thrown) {
      ctx.thrown(thrown);
      return nullptr;
    }
    VType kind = first ? eval_node(first, cell) : VType::Undef;
    if (kind == VType::Object && cell.expr && static_cast<X_Object*>(cell.expr)->cls) {
      X_Object* o = static_cast<X_Object*>(link(cell.expr));
      drop_arg(first, kind, cell);
      return o;
    }
    if (kind != VType::Exception) report(new ExpectTypeError(first, VType::Object, kind, cell, this));
    drop_arg(first, kind, cell);
    if (kind == VType::Exception) {
      relink(args);
      ctx.thrown(cell.expr);
      return nullptr;
    }
    relink_value(kind, cell);
    ctx.eval(args);   // no object: the body runs as it is
    ctx.let_go(args);
    return nullptr;
  }
};

class P_WithOut : public P_Wrapper {
public:
  using P_Wrapper::P_Wrapper;
  void wrap(WrapX& ctx, Expr* args) override {
    Expr* thrown = nullptr;
    Expr* first = get_arg(args, &thrown);
    if (thrown) {
      ctx.thrown(thrown);
      return;
    }
    Prefix* p = expect_prefix(first);
    if (parked_exception) {
      relink(args);
      ctx.thrown(take_parked_exception());
      return;
    }
    Held<Prefix> holder(p);
    P_Class* c = expect_class(p, this);
    if (!c) {
      ctx.eval(args);
      ctx.let_go(args);
      return;
    }
    bind_members(c, nullptr, 0);
    with_object(c, nullptr, ctx, args);
  }
};

class P_OrgVirt : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Held<Prefix> result;
    {
      Args a(this, args);
      Held<Prefix> holder = a.prefix();
      if (a.thrown()) return a.rethrow(out);
      P_Virtual* v = holder ? expect_virtual(holder.get(), this) : nullptr;
      if (v && v->cls) result = Held<Prefix>(v->cls);
    }
    return hand_prefix(out, result);
  }
};

class P_DeVirt : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Held<Prefix> result;
    {
      Args a(this, args);
      Held<Prefix> vh = a.prefix();
      P_Virtual* v = vh ? expect_virtual(vh.get(), this) : nullptr;
      Held<Prefix> ch;
      // Without a class: the innermost one whose scope is open, as "!." names it.
      P_Class* c = a.more() ? class_arg(a, ch) : static_cast<P_Class*>(class_stack->top());
      if (a.thrown()) return a.rethrow(out);
      if (v && c) result = Held<Prefix>(virtual_entry(c, v));
    }
    return hand_prefix(out, result);
  }
};

const BuiltinEntry object_builtins[] = {
    {"is_object", OP_NONE, make_with<P_IsType, VType::Object>},
    {"expect_object", OP_NONE, make_with<P_ExpectType, VType::Object>},
    {"is_class", OP_NONE, make_with<P_FunctorPred, is_class_prefix>},
    {"is_virtual", OP_NONE, make_with<P_FunctorPred, is_virtual_prefix>},
    {"class_of", OP_NONE, make_with<P_ClassOf>},
    {"self", OP_NONE, make_with<P_Self>},
    {"super_of", OP_NONE, make_with<P_SuperOf>},
    {"with", OP_WITH, make_with<P_With>},
    {"without", OP_NONE, make_with<P_WithOut>},
    {"originator", OP_NONE, make_with<P_OrgVirt>},
    {"devirt", OP_NONE, make_with<P_DeVirt>},
};

}   // namespace

int object_init(int) {
  register_builtins(object_builtins);
  return 0;
}

void object_cleanup(int) {}
