// Constants and their reference nodes.
#include "program/functor.h"
#include "diag/logger.h"

void P_Const::set_value(Expr* e) {
  Expr* old = value;
  value = link(e);
  unlink(old);
}

void P_Const::release() {
  set_value(nullptr);
  delete this;
}

void P_Const::log_ex(Logger& l) {
  l.log_prefix(this).put_cstr(" -> ").log_expr(value);
}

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
