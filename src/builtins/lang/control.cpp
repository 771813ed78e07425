// The control builtin module: truth constants, assertions, short-circuit
// logic, conditionals, the loop forms and integer range tests.
#include <cstdint>
#include <typeinfo>
#include "core/args.h"
#include "diag/errors.h"
#include "program/module.h"

namespace {

// The passes of one loop are run by the core's LoopPasses: between two
// passes the loop evaluates its condition or stores its counter, which may
// drop the holder of the last pass's value, so that value is held from the
// end of one pass to the start of the next; the loop's own argument nodes
// are held for the whole loop, since a floating condition is evaluated many
// times.
using Passes = LoopPasses;

class P_Boolean : public Prefix {
public:
  uint8_t value;
  P_Boolean(const char* name, unsigned code, int v) : Prefix(name, code), value((uint8_t)v) {}
  VType evalV(VDatum& out, Expr*) override {
    out.fixed = value;
    return VType::Fixed;
  }
};

// The truth of the whole argument expression (false when there is none) as
// the Fixed 1 or 0; an exception raised there is handed on instead.
VType whole_truth(Prefix* self, Expr* args, VDatum& out) {
  Args a(self, args);
  bool d = a.whole().truth(false);
  if (a.thrown()) return a.rethrow(out);
  out.fixed = d;
  return VType::Fixed;
}

class P_Assert : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    // The expression is reported after its evaluation, so it is held across it.
    Held<Expr> expr(args);
    VType kind = whole_truth(this, args, out);
    if (kind == VType::Fixed && !out.fixed) report(new AssertError(args));
    return kind;
  }
};

class P_NotCnd : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    VType kind = whole_truth(this, args, out);
    if (kind == VType::Fixed) out.fixed = !out.fixed;
    return kind;
  }
};

// The first step of c_and, c_or, if and unless (flag F): the truth `d` of
// the condition, with default F. Without a rest the result is the Fixed
// (d != F), and an exception is handed on: then false, with the result in
// `result`; true when the rest decides.
bool condition(Args& a, uint8_t flag, bool& d, VDatum& out, VType& result) {
  d = a.truth(flag);
  if (a.thrown()) {
    result = a.rethrow(out);
    return false;
  }
  if (a.more()) return true;
  out.fixed = d != (bool)flag;
  result = VType::Fixed;
  return false;
}

class P_BinaryCond : public Prefix {
public:
  uint8_t flag;   // 0 and, 1 or: the truth that decides without the rest
  P_BinaryCond(const char* name, unsigned code, int f) : Prefix(name, code), flag((uint8_t)f) {}
  VType evalV(VDatum& out, Expr* args) override {
    if (!args) return VType::Undef;
    Args a(this, args);
    bool d;
    VType result;
    if (!condition(a, flag, d, out, result)) return result;
    if (d == (bool)flag) {   // the rest is not evaluated
      out.fixed = flag;
      return VType::Fixed;
    }
    return eval_taken(a.rest(), out);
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
    if (X_List* pair = source_pair(args)) {
      Expr* rest = pair->tail;
      if (rest && rest->form == FORM_LIST) {
        arg_kind = VType::List;
        bool d = flag;
        if (Expr* cond = pair->head) {   // the cursor's truth, its common case inline
          VDatum cell;
          VType kind = eval_node(cond, cell);
          if (kind == VType::Fixed) {
            relink(cond);
            d = cell.fixed != 0;
          } else if (kind == VType::Exception) {
            out = cell;
            return kind;
          } else {
            d = expect_bool_rest(cond, kind, cell, flag);
          }
        }
        X_List* parts = static_cast<X_List*>(rest);
        if (parts->ref_count == 0) {
          Args a(this, rest);
          return branch(d, a, out);
        }
        Expr* chosen = d == (bool)flag ? parts->tail : parts->head;
        if (!chosen) return VType::Undef;   // eval_taken, its common case inline
        VType kind = eval_node(chosen, out);
        if (chosen->ref_count == 0) drop_arg(chosen, kind, out);
        return kind;
      }
    }
    Args a(this, args);
    bool d;
    VType result;
    return condition(a, flag, d, out, result) ? branch(d, a, out) : result;
  }

private:
  // The then part, and the else part when the rest is a pair, once the
  // condition is `d`: the part not chosen goes first (the two parts of a
  // computed list may be one node), then the chosen one is evaluated.
  VType branch(bool d, Args& a, VDatum& out) {
    Held<Expr> then_part(a.unevaluated()), else_part(a.rest());
    bool take_else = d == (bool)flag;
    (take_else ? then_part : else_part).reset();
    return eval_taken((take_else ? else_part : then_part).hand_on(), out);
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
    Args a(this, args);
    Expr* cond = a.unevaluated();
    Expr* body = a.rest();
    bool stop_at = negate;
    LoopPasses passes(ctx, cond, body);
    if (!body) {
      while (eval_budget_spend() && expect_bool(cond, stop_at) != stop_at) {}
      return;
    }
    passes.repeat(this, cond, stop_at, body_first);
  }
};

class P_ForIter : public P_Iterator {
public:
  uint8_t down;   // 1 for for_dec
  P_ForIter(const char* name, unsigned code, int d) : P_Iterator(name, code), down((uint8_t)d) {}
  void iterate(IterContext& ctx, Expr* args) override {
    Args a(this, args);
    Held<Expr> var(a.unevaluated());
    Expr** place = expectR_X(var.get());
    a.keep_parked();   // the place's own evaluation threw
    FixedRange range = a.range(FixedRange());
    if (a.thrown()) return a.rethrow(ctx);
    Expr* body = a.rest();
    LoopPasses passes(ctx, nullptr, body);
    if (range.from >= range.to) return;
    VDatum cell;
    if (!body) {
      cell.fixed = down ? range.to - 1 : range.from;
      store_at(*place, VType::Fixed, cell);
      return;
    }
    passes.count(place, range.from, range.to, down);
  }
};

class P_TimesIter : public P_Iterator {
public:
  using P_Iterator::P_Iterator;
  void iterate(IterContext& ctx, Expr* args) override {
    Args a(this, args);
    long n = a.fixed(0);
    if (a.thrown()) return a.rethrow(ctx);
    Expr* body = a.rest();
    LoopPasses passes(ctx, nullptr, body);
    if (!body || n < 0) return;
    while (n-- > 0 && passes.step()) {}
  }
};

class P_EverIter : public P_Iterator {
public:
  using P_Iterator::P_Iterator;
  void iterate(IterContext& ctx, Expr* args) override {
    LoopPasses passes(ctx, nullptr, args);
    if (!args) return;
    while (passes.step()) {}
  }
};

class P_RangeCheck : public Prefix {
public:
  uint8_t inside;   // 1 inside, 0 outside
  P_RangeCheck(const char* name, unsigned code, int in) : Prefix(name, code), inside((uint8_t)in) {}
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    long x = a.fixed(0);
    FixedRange range{INT32_MIN, INT32_MAX};
    if (a.more()) range = a.whole().range(range);   // no range at all keeps both defaults
    if (a.thrown()) return a.rethrow(out);
    bool in = range.from <= x && x < range.to;
    out.fixed = in == (bool)inside;
    return VType::Fixed;
  }
};

class P_RangeBy : public PrefixX {
public:
  using PrefixX::PrefixX;
  Expr* evalX(Expr* args) override {
    Args a(this, args);
    FixedRange range;
    range.from = (int32_t)a.fixed(0);
    int32_t count = (int32_t)a.whole().fixed(1);
    range.to = (int32_t)((uint32_t)range.from + (uint32_t)count);   // wraps like all integers
    return range.eval();
  }
};

const BuiltinEntry control_builtins[] = {
    {"false", OP_FALSE, make_with<P_Boolean, 0>},
    {"true", OP_TRUE, make_with<P_Boolean, 1>},
    {"assert", OP_NONE, make_with<P_Assert>},
    {"c_not", OP_C_NOT, make_with<P_NotCnd>},
    {"c_and", OP_C_AND, make_with<P_BinaryCond, 0>},
    {"c_or", OP_C_OR, make_with<P_BinaryCond, 1>},
    {"if", OP_IF, make_with<P_TernaryCond, 0>},
    {"unless", OP_UNLESS, make_with<P_TernaryCond, 1>},
    {"while", OP_WHILE, make_with<P_CondIter, 0, 0>},
    {"until", OP_UNTIL, make_with<P_CondIter, 1, 0>},
    {"do_while", OP_DO_WHILE, make_with<P_CondIter, 0, 1>},
    {"do_until", OP_DO_UNTIL, make_with<P_CondIter, 1, 1>},
    {"for_inc", OP_FOR_INC, make_with<P_ForIter, 0>},
    {"for_dec", OP_FOR_DEC, make_with<P_ForIter, 1>},
    {"times", OP_TIMES, make_with<P_TimesIter>},
    {"ever", OP_NONE, make_with<P_EverIter>},
    {"inside", OP_INSIDE, make_with<P_RangeCheck, 1>},
    {"outside", OP_OUTSIDE, make_with<P_RangeCheck, 0>},
    {"range", OP_NONE, make_with<P_RangeBy>},
};

}   // namespace

int control_init(int) {
  register_builtins(control_builtins);
  return 0;
}
