// Rings (value kind Ring): circular, doubly linked chains of nodes, each
// node holding one element. Nodes hold no counts on each other; a node's
// count is the references from outside its ring, and a ring lives while
// any of its nodes has one. The printed form is written by the logger
// (diag/logger.cpp).
#pragma once
#include "core/args.h"

class X_Ring : public Expr {
public:
  Expr* value;   // linked, may be null
  X_Ring* prev;
  X_Ring* next;
  // Whether a release of this node may still come: true once the node has
  // been handed to a script (it is then released when its last reference
  // goes); false for a node that only its ring owns. A ring that is freed
  // while a release of one of its nodes is still to come leaves that node
  // alone, as an empty ring of its own, for that release to free.
  bool handed = false;

  explicit X_Ring(Expr* v) : value(link(v)), prev(this), next(this) {}

  bool put(Stream& s) override;
  void log(Logger& l) override;
  VType evalV(VDatum& out, bool evaluate) override;
  void release() override;

  X_Ring* walk(long n);
  int32_t node_count();
  X_Ring* insert_before(Expr* v);
  X_Ring* insert_after(Expr* v);
  Expr* extract();   // the element, floating (or owned elsewhere)
  void reverse();
  X_Ring* join_before(X_Ring* b);
  X_Ring* join_after(X_Ring* b);
  X_Ring* cut_out(X_Ring* a, X_Ring* b);   // the stretch a .. b becomes a ring of its own
  void move_by(long n);
  bool in_use();
  // Marks the node as handed to a script, and answers it.
  X_Ring* hand() {
    handed = true;
    return this;
  }
};
