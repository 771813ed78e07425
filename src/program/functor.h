// User definitions that live in prefix scopes: constants (and, with the
// definition syntax, functors and the definition nodes of the tree).
#pragma once
#include "core/prefix.h"

class P_Const : public PrefixX {
public:
  Expr* value = nullptr;   // linked, unevaluated
  explicit P_Const(const char* name) : PrefixX(name, 0) {}
  Expr* evalX(Expr*) override { return value; }
  void log_ex(Logger& l) override;
  void cleanup() override { set_value(nullptr); }
  void release() override;
  void set_value(Expr* e);
};
