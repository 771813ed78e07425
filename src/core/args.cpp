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

void Args::end_thrown() {
  if (outer_)
    outer_->keep_thrown(std::exchange(thrown_, nullptr));
  else
    park_exception(std::exchange(thrown_, nullptr));   // not handed on: it travels on from the next term
}

void Args::keep_thrown(Expr* exception) {
  if (thrown_) {   // the first one is handed on; a later one ends here
    release_now(exception);
    return;
  }
  thrown_ = exception;
  relink(rest());
}

// An exception raised by a taken argument: kept, and the taking ends.
Expr* Args::threw(Expr* e, VDatum& cell) {
  relink(e);
  keep_thrown(cell.expr);
  return nullptr;
}

// The node a taken expression evaluates to, floating or owned elsewhere;
// a floating expression is let go with that node kept alive. Values and
// variables are their own evaluation; anything else is evaluated as a
// value, so that an exception can be kept (in `thrown`).
static Expr* evaluate_to_node(Expr* e, Expr*& thrown) {
  if (!e) return nullptr;
  const std::type_info* t = &typeid(*e);
  Expr* node;
  if (t == &typeid(X_Variable) || t == &typeid(X_Fixed_L) || t == &typeid(X_Fixed) ||
      t == &typeid(X_String) || t == &typeid(X_Float_L) || t == &typeid(X_List)) {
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
  return drop_keeping(e, node);
}

bool Args::at_last() const {
  if (!more()) return false;
  VDatum view;
  return &typeid(*rest_) != &typeid(X_List) && rest_->evalV(view, false) != VType::List;
}

Expr* Args::value_node() {
  if (thrown_ || !rest_) return nullptr;
  if (at_last()) return node();
  Expr* thrown = nullptr;
  Expr* n = evaluate_to_node(as_written().node(), thrown);
  if (thrown) keep_thrown(thrown);
  return n;
}

Expr* Args::rest_node() {
  if (thrown_) return nullptr;
  Expr* thrown = nullptr;
  Expr* n = evaluate_to_node(whole().node(), thrown);
  if (thrown) keep_thrown(thrown);
  return n;
}

HeldString Args::string() {
  HeldString held;
  VType kind;
  VDatum cell;
  Expr* e = next_value(kind, cell);
  if (!e) return held;
  drop_arg(e, kind, cell);
  held.ok = self->string_of(kind, cell, held.str);
  if (held.ok)
    held.str.link();
  else
    relink_value(kind, cell);
  return held;
}

HeldValue Args::checked(VType want, bool report_missing) {
  VType kind = VType::Undef;
  VDatum cell;
  cell.expr = nullptr;
  Expr* e = next_value(kind, cell);
  if (!e && (!missing_ || !report_missing)) return HeldValue();
  // A node or prefix kind needs its payload: a null one is no value.
  bool ok = e && kind == want &&
            (want == VType::Functor ? cell.prefix != nullptr : !is_node_kind(want) || cell.expr != nullptr);
  if (!ok) report(new ExpectTypeError(e, want, kind, cell, self));
  drop_arg(e, kind, cell);
  if (ok) return HeldValue(kind, cell);
  relink_value(kind, cell);
  return HeldValue();
}

Held<Prefix> Args::prefix() {
  HeldValue v = checked(VType::Functor, true);
  return v.kind == VType::Functor ? Held<Prefix>(v.cell.prefix) : Held<Prefix>();
}

FixedRange Args::range(FixedRange r) {
  Args part = inner();
  if (thrown_) return r;
  Expr* first = part.node();
  VType kind = arg_kind;
  if (part.rest_) {
    r.from = (int32_t)part.converted(first, (long)r.from, &Prefix::fixed_of);
    r.to = (int32_t)part.whole().fixed(r.to);
  } else if (kind == VType::List) {
    r.from = (int32_t)part.converted(first, (long)r.from, &Prefix::fixed_of);
  } else if (!part.thrown_) {
    r.from = 0;
    r.to = (int32_t)part.converted(first, (long)r.to, &Prefix::fixed_of);
  }
  return r;   // the part's exception, if any, becomes this cursor's as it ends
}

VType Args::rethrow(VDatum& out) {
  out.expr = std::exchange(thrown_, nullptr);
  return out.expr ? VType::Exception : VType::Undef;
}

void Args::rethrow(WrapX& ctx) {
  if (Expr* ex = std::exchange(thrown_, nullptr))
    ctx.thrown(ex);
  else
    ctx.none();
}

void Args::rethrow(P_Iterator::IterContext& ctx) {
  if (Expr* ex = std::exchange(thrown_, nullptr)) ctx.thrown(ex);
}

Expr* NodeMaker::evalX(Expr* args) {
  Expr* thrown = nullptr;
  Expr* r;
  {
    Args a(this, args);
    r = make(a, thrown);
  }
  if (thrown) park_exception(thrown);   // a node cannot carry it: it travels on from the next term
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
      if (thrown) release_now(thrown);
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
