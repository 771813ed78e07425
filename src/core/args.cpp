// The argument cursor and the value holders.
#include "core/args.h"
#include "diag/errors.h"
#include <typeinfo>

HeldValue& HeldValue::operator=(HeldValue&& o) noexcept {
  if (this != &o) {
    unlink_value(kind, cell);
    kind = std::exchange(o.kind, VType::Undef);
    cell = o.cell;
  }
  return *this;
}

VType HeldValue::hand_to(VDatum& out) {
  VType k = std::exchange(kind, VType::Undef);
  out = cell;
  unprotect_value(k, out);
  return k;
}

HeldString& HeldString::operator=(HeldString&& o) noexcept {
  if (this != &o) {
    str.unlink();
    str = o.str;
    ok = o.ok;
    o.str.s_clear();
  }
  return *this;
}

VType HeldString::hand_to(VDatum& out) {
  out.str = str;
  if (str.buffer) str.buffer->ref_count--;
  str.s_clear();
  return VType::String;
}

Args::~Args() {
  relink(rest_);
  if (thrown_) thrown_->release();
}

Expr* Args::node() {
  if (thrown_) return nullptr;
  return get_arg(rest_, &thrown_);
}

Expr* Args::unevaluated() {
  if (thrown_) return nullptr;
  return take_arg(rest_);
}

// The node a taken expression evaluates to, floating or owned elsewhere;
// a floating expression is let go with that node kept alive. Values and
// variables are their own evaluation; anything else is evaluated as a
// value, so that an exception can be kept (in `thrown`).
static Expr* evaluate_to_node(Expr* e, Expr*& thrown) {
  if (!e) return nullptr;
  const std::type_info* t = &typeid(*e);
  Expr* node;
  if (t == &typeid(X_Variable) || t == &typeid(X_Fixed_L) || t == &typeid(X_Fixed) || t == &typeid(X_String) ||
      t == &typeid(X_Float_L) || t == &typeid(X_List)) {
    node = e->evalX();
  } else {
    VDatum cell;
    VType kind = eval_node(e, cell);
    if (kind == VType::Exception) {
      thrown = cell.expr;
      relink(e);
      return nullptr;
    }
    node = is_node_kind(kind) ? cell.expr : evalX_V(kind, cell);
  }
  if (e != node && e->ref_count == 0) {
    adjust_count(node, 1);
    relink(e);
    adjust_count(node, -1);
  }
  return node;
}

bool Args::at_last() const {
  if (!more()) return false;
  VDatum view;
  return &typeid(*rest_) != &typeid(X_List) && rest_->evalV(view, false) != VType::List;
}

Expr* Args::value_node() {
  if (thrown_ || !rest_) return nullptr;
  VDatum view;
  if (&typeid(*rest_) != &typeid(X_List) && rest_->evalV(view, false) != VType::List) return node();
  Expr* node = evaluate_to_node(take_arg(rest_), thrown_);
  if (thrown_) {
    relink(rest_);
    rest_ = nullptr;
  }
  return node;
}

Expr* Args::rest_node() {
  if (thrown_) return nullptr;
  return evaluate_to_node(rest(), thrown_);
}

// As node() and an evaluation of what it answers; the last argument is
// evaluated once into the cell, without making a node of its value, unless
// that value is a list (which spreads as get_arg has it).
Expr* Args::next_value(VType& kind, VDatum& cell) {
  if (thrown_ || !rest_) return nullptr;
  Expr* e;
  VDatum view;
  if (&typeid(*rest_) == &typeid(X_List) || rest_->evalV(view, false) == VType::List) {
    e = take_arg(rest_);
    if (!e) return nullptr;
    kind = eval_node(e, cell);
  } else {
    e = rest_;
    rest_ = nullptr;
    kind = eval_node(e, cell);
    if (kind == VType::List && cell.expr && cell.expr->as_list()) {
      e = split_evaluated(rest_, e, cell.expr->as_list());
      if (!e) return nullptr;
      kind = eval_node(e, cell);
    }
  }
  if (kind != VType::Exception) return e;
  thrown_ = cell.expr;
  relink(e);
  relink(rest_);
  rest_ = nullptr;
  return nullptr;
}

long Args::fixed(long dflt) {
  VType kind;
  VDatum cell;
  Expr* e = next_value(kind, cell);
  if (!e) return dflt;
  long answer = self->fixed_of(kind, cell, dflt);
  drop_arg(e, kind, cell);
  relink_value(kind, cell);
  return answer;
}

double Args::real(double dflt) {
  VType kind;
  VDatum cell;
  Expr* e = next_value(kind, cell);
  if (!e) return dflt;
  double answer = self->float_of(kind, cell, dflt);
  drop_arg(e, kind, cell);
  relink_value(kind, cell);
  return answer;
}

bool Args::truth(bool dflt) {
  VType kind;
  VDatum cell;
  Expr* e = next_value(kind, cell);
  if (!e) return dflt;
  bool answer = self->bool_of(kind, cell, dflt);
  drop_arg(e, kind, cell);
  relink_value(kind, cell);
  return answer;
}

HeldString Args::string() {
  HeldString held;
  VType kind;
  VDatum cell;
  Expr* e = next_value(kind, cell);
  if (!e) return held;
  drop_arg(e, kind, cell);
  held.ok = self->string_of(kind, cell, held.str);
  held.str.link();
  return held;
}

HeldValue Args::value() {
  VType kind;
  VDatum cell;
  Expr* e = next_value(kind, cell);
  if (!e) return HeldValue();
  drop_arg(e, kind, cell);
  return HeldValue(kind, cell);
}

// The value of the next argument when it is of the wanted kind (a node kind
// or Functor), left floating or owned elsewhere; otherwise reported.
bool Args::checked(VType want, VDatum& cell) {
  VType kind;
  Expr* e = next_value(kind, cell);
  if (!e) return false;
  bool ok = kind == want && (want == VType::Functor ? cell.prefix != nullptr : cell.expr != nullptr);
  if (!ok) report(new ExpectTypeError(e, want, kind, cell, self));
  drop_arg(e, kind, cell);
  if (!ok) relink_value(kind, cell);
  return ok;
}

Held<Prefix> Args::prefix() {
  VDatum cell;
  return checked(VType::Functor, cell) ? Held<Prefix>(cell.prefix) : Held<Prefix>();
}

Expr* Args::checked_node(VType want) {
  VDatum cell;
  return checked(want, cell) ? cell.expr : nullptr;
}

FixedRange Args::range(FixedRange r) {
  if (thrown_) return r;
  self->expect_range(rest(), r);
  return r;
}

VType Args::rethrow(VDatum& out) {
  out.expr = std::exchange(thrown_, nullptr);
  return out.expr ? VType::Exception : VType::Undef;
}

Expr* NodeMaker::evalX(Expr* args) {
  Expr* thrown = nullptr;
  Expr* r;
  {
    Args a(this, args);
    r = make(a, thrown);
  }
  if (thrown) thrown->release();
  return r;
}

VType NodeMaker::evalV(VDatum& out, Expr* args) {
  Expr* thrown = nullptr;
  Expr* r;
  {
    Args a(this, args);
    r = make(a, thrown);
    if (a.thrown()) {
      relink(r);
      if (thrown) thrown->release();
      return a.rethrow(out);
    }
  }
  if (thrown) {
    relink(r);
    out.expr = thrown;
    return VType::Exception;
  }
  return view_taken(r, out);
}
