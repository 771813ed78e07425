// The control builtin module: truth constants, assertions, short-circuit
// logic, conditionals, the loop forms and integer range tests.
#include <cstdint>
#include <typeinfo>
#include "diag/errors.h"
#include "program/module.h"

namespace {

class P_Boolean : public Prefix {
public:
  uint8_t value;
  P_Boolean(const char* name, unsigned code, int v) : Prefix(name, code), value((uint8_t)v) {}
  VType evalV(VDatum& out, Expr*) override {
    out.fixed = value;
    return VType::Fixed;
  }
};

class P_Assert : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    // The expression is reported after its evaluation, so it is held across it.
    link(args);
    bool d = expect_bool(args, false);
    if (!d) report(new AssertError(args));
    unlink(args);
    out.fixed = d;
    return VType::Fixed;
  }
};

class P_NotCnd : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    out.fixed = !expect_bool(args, false);
    return VType::Fixed;
  }
};

class P_BinaryCond : public Prefix {
public:
  uint8_t flag;   // 0 and, 1 or: the truth that decides without the rest
  P_BinaryCond(const char* name, unsigned code, int f) : Prefix(name, code), flag((uint8_t)f) {}
  VType evalV(VDatum& out, Expr* args) override {
    if (!args) return VType::Undef;
    bool d = expect_bool(get_arg(args), flag);
    if (!args) {
      out.fixed = d != (bool)flag;
      return VType::Fixed;
    }
    if (d == (bool)flag) {
      relink(args);
      out.fixed = flag;
      return VType::Fixed;
    }
    return eval_taken(args, out);
  }
};

class P_TernaryCond : public Prefix {
public:
  uint8_t flag;   // 0 if, 1 unless
  P_TernaryCond(const char* name, unsigned code, int f) : Prefix(name, code), flag((uint8_t)f) {}
  VType evalV(VDatum& out, Expr* args) override {
    if (!args) return VType::Undef;
    // The source shape (c, (t, e)), both pairs held by the tree: the steps
    // below without taking anything apart, since nothing is to be released.
    if (&typeid(*args) == &typeid(X_List) && args->ref_count != 0) {
      X_List* pair = static_cast<X_List*>(args);
      Expr* rest = pair->tail;
      if (rest && &typeid(*rest) == &typeid(X_List)) {
        arg_kind = VType::List;
        bool d = flag;
        if (Expr* cond = pair->head) {   // expect_bool, its common case inline
          VDatum cell;
          VType kind = eval_node(cond, cell);
          if (kind == VType::Fixed) {
            relink(cond);
            d = cell.fixed != 0;
          } else {
            d = expect_bool_rest(cond, kind, cell, flag);
          }
        }
        X_List* parts = static_cast<X_List*>(rest);
        if (parts->ref_count == 0) return branch(d, rest, out);
        Expr* chosen = d == (bool)flag ? parts->tail : parts->head;
        if (!chosen) return VType::Undef;   // eval_taken, its common case inline
        VType kind = eval_node(chosen, out);
        if (chosen->ref_count == 0) drop_arg(chosen, kind, out);
        return kind;
      }
    }
    bool d = expect_bool(get_arg(args), flag);
    if (!args) {
      out.fixed = d != (bool)flag;
      return VType::Fixed;
    }
    return branch(d, args, out);
  }

private:
  // The then and else parts in `args` (not null) once the condition is `d`.
  VType branch(bool d, Expr* args, VDatum& out) {
    VDatum view;
    if (args->evalV(view, false) != VType::List) {
      // The then part alone.
      if (d == (bool)flag) {
        relink(args);
        return VType::Undef;
      }
      return eval_taken(args, out);
    }
    Expr* rest = args;
    Expr* then_part = take_arg(rest);
    Expr* chosen = d == (bool)flag ? rest : then_part;
    Expr* other = chosen == rest ? then_part : rest;
    adjust_count(chosen, 1);   // the two parts of a computed list may be one node
    relink(other);
    adjust_count(chosen, -1);
    return eval_taken(chosen, out);
  }
};

class P_CondIter : public P_Iterator {
public:
  uint8_t negate;       // 1 for until / do_until: run while the condition is false
  uint8_t body_first;   // 1 for do_while / do_until
  P_CondIter(const char* name, unsigned code, int n, int b)
      : P_Iterator(name, code), negate((uint8_t)n), body_first((uint8_t)b) {}
  void iterate(IterContext& ctx, Expr* args) override {
    // The condition is evaluated afresh on every pass, so it is taken
    // unevaluated even when it is the only argument.
    Expr* cond = take_arg(args);
    Expr* body = args;
    bool stop_at = negate;
    Passes passes(ctx, cond, body);
    if (!body) {
      while (eval_budget_spend() && expect_bool(cond, stop_at) != stop_at) {}
      return;
    }
    if (body_first) {
      while (passes.step() && expect_bool(cond, stop_at) != stop_at) {}
    } else {
      while (expect_bool(cond, stop_at) != stop_at && passes.step()) {}
    }
  }
};

class P_ForIter : public P_Iterator {
public:
  uint8_t down;   // 1 for for_dec
  P_ForIter(const char* name, unsigned code, int d) : P_Iterator(name, code), down((uint8_t)d) {}
  void iterate(IterContext& ctx, Expr* args) override {
    Expr* var = take_arg(args);
    Expr** place = expectR_X(var);
    FixedRange range;
    expect_range(get_arg(args), range);
    Expr* body = args;
    Passes passes(ctx, var, body);
    if (range.from >= range.to) return;
    VDatum cell;
    if (!body) {
      cell.fixed = down ? range.to - 1 : range.from;
      mutateR_V(*place, VType::Fixed, cell);
      return;
    }
    if (down) {
      int32_t i = range.to;
      do {
        cell.fixed = --i;
        mutateR_V(*place, VType::Fixed, cell);
      } while (passes.step() && i != range.from);
    } else {
      int32_t i = range.from;
      do {
        cell.fixed = i;
        mutateR_V(*place, VType::Fixed, cell);
      } while (passes.step() && ++i != range.to);
    }
  }
};

class P_TimesIter : public P_Iterator {
public:
  using P_Iterator::P_Iterator;
  void iterate(IterContext& ctx, Expr* args) override {
    long n = expect_fixed(get_arg(args), 0);
    Expr* body = args;
    Passes passes(ctx, nullptr, body);
    if (!body || n < 0) return;
    while (n-- > 0 && passes.step()) {}
  }
};

class P_EverIter : public P_Iterator {
public:
  using P_Iterator::P_Iterator;
  void iterate(IterContext& ctx, Expr* args) override {
    Passes passes(ctx, nullptr, args);
    if (!args) return;
    while (passes.step()) {}
  }
};

class P_RangeCheck : public Prefix {
public:
  uint8_t inside;   // 1 inside, 0 outside
  P_RangeCheck(const char* name, unsigned code, int in) : Prefix(name, code), inside((uint8_t)in) {}
  VType evalV(VDatum& out, Expr* args) override {
    long x = expect_fixed(get_arg(args), 0);
    FixedRange range;
    range.from = INT32_MIN;
    range.to = INT32_MAX;
    if (args) expect_range(args, range);   // no range at all keeps both defaults
    bool in = range.from <= x && x < range.to;
    out.fixed = in == (bool)inside;
    return VType::Fixed;
  }
};

class P_RangeBy : public PrefixX {
public:
  using PrefixX::PrefixX;
  Expr* evalX(Expr* args) override {
    FixedRange range;
    range.from = (int32_t)expect_fixed(get_arg(args), 0);
    int32_t count = (int32_t)expect_fixed(args, 1);
    range.to = (int32_t)((uint32_t)range.from + (uint32_t)count);   // wraps like all integers
    return range.eval();
  }
};

const BuiltinEntry control_builtins[] = {
    {"false", 105, make_with<P_Boolean, 0>},
    {"true", 106, make_with<P_Boolean, 1>},
    {"assert", 0, make_with<P_Assert>},
    {"c_not", 107, make_with<P_NotCnd>},
    {"c_and", 110, make_with<P_BinaryCond, 0>},
    {"c_or", 111, make_with<P_BinaryCond, 1>},
    {"if", 112, make_with<P_TernaryCond, 0>},
    {"unless", 113, make_with<P_TernaryCond, 1>},
    {"while", 114, make_with<P_CondIter, 0, 0>},
    {"until", 116, make_with<P_CondIter, 1, 0>},
    {"do_while", 115, make_with<P_CondIter, 0, 1>},
    {"do_until", 117, make_with<P_CondIter, 1, 1>},
    {"for_inc", 118, make_with<P_ForIter, 0>},
    {"for_dec", 119, make_with<P_ForIter, 1>},
    {"times", 120, make_with<P_TimesIter>},
    {"ever", 0, make_with<P_EverIter>},
    {"inside", 108, make_with<P_RangeCheck, 1>},
    {"outside", 109, make_with<P_RangeCheck, 0>},
    {"range", 0, make_with<P_RangeBy>},
};

}   // namespace

int control_init(int) {
  register_builtins(control_builtins);
  return 0;
}
