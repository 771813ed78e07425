// The exception value of the language, `Except`: what throw, raise and return
// make, and what try, a functor (for a return) and the top level consume.
#pragma once
#include <typeinfo>
#include "core/value.h"

class Except : public Expr {
public:
  int32_t is_return;   // 1 when made by return
  Expr* value;         // linked, may be null
  // Made with a count of 1, held by the propagation itself: whoever ends the
  // propagation destroys it with release_now, never by a count drop.
  Except(int32_t ret, Expr* v) : is_return(ret), value(link(v)) { ref_count = 1; }
  void log(Logger& l) override;
  VType evalV(VDatum& out, bool) override {
    out.expr = this;
    return VType::Exception;
  }
  Expr* evalX() override { return nullptr; }   // a node cannot carry it
  void release() override;
};

inline Except* as_except(Expr* e) {
  return e && typeid(*e) == typeid(Except) ? static_cast<Except*>(e) : nullptr;
}

// End the propagation of `exception` as try does: its value is left in `out`
// (floating or owned elsewhere) and the exception is destroyed.
VType catch_exception(Expr* exception, VDatum& out);
