// The argument cursor and the value holders.
#include "core/args.h"
#include "diag/errors.h"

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

Expr* Args::next_value(VType& kind, VDatum& cell, bool whole) {
  Expr* e = whole ? (thrown_ ? nullptr : rest()) : node();
  if (!e) return nullptr;
  kind = eval_node(e, cell);
  if (kind != VType::Exception) return e;
  thrown_ = cell.expr;
  relink(e);
  relink(rest_);
  rest_ = nullptr;
  return nullptr;
}

long Args::fixed_from(Expr* e, VType kind, VDatum& cell, long dflt) {
  if (!e) return dflt;
  long answer = self->fixed_of(kind, cell, dflt);
  drop_arg(e, kind, cell);
  relink_value(kind, cell);
  return answer;
}

long Args::fixed(long dflt) {
  VType kind;
  VDatum cell;
  Expr* e = next_value(kind, cell);
  return fixed_from(e, kind, cell, dflt);
}

long Args::rest_fixed(long dflt) {
  VType kind;
  VDatum cell;
  Expr* e = next_value(kind, cell, true);
  return fixed_from(e, kind, cell, dflt);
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

HeldString Args::string_from(Expr* e, VType kind, VDatum& cell) {
  HeldString held;
  if (!e) return held;
  drop_arg(e, kind, cell);
  held.ok = self->string_of(kind, cell, held.str);
  held.str.link();
  return held;
}

HeldString Args::string() {
  VType kind;
  VDatum cell;
  Expr* e = next_value(kind, cell);
  return string_from(e, kind, cell);
}

HeldString Args::rest_string() {
  VType kind;
  VDatum cell;
  Expr* e = next_value(kind, cell, true);
  return string_from(e, kind, cell);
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
