// The ring builtin module ("ring" and the "r_" names): circular chains of
// nodes, each holding one element, with insertion and removal beside a node,
// walks, element places, counting, reversal, listing, loops, and cutting,
// splicing and moving by relinking nodes.
#include "builtins/data/ring.h"
#include <vector>
#include "core/args.h"
#include "diag/errors.h"
#include "program/builtins.h"
#include "textio/stream.h"

// ---- the node ------------------------------------------------------------------------

VType X_Ring::evalV(VDatum& out, bool) {
  out.expr = this;
  return VType::Ring;
}

// Each element from this node forward, written as itself; a ring met again
// inside itself writes nothing more there.
static DescentPath put_path;

bool X_Ring::put(Stream& s) {
  Descent into(put_path, this);
  if (!into.ok()) return false;
  bool any = false;
  X_Ring* q = this;
  do {
    if (q->value) {
      VDatum cell;
      VType kind = q->value->evalV(cell, false);
      any = put_value(s, kind, cell) > 0 || any;
    }
    q = q->next;
  } while (q != this);
  return any;
}

// Every step is taken, but a count beyond the ring's length comes round
// to the same node: once the walk is back where it started, only the
// remainder is walked.
X_Ring* X_Ring::walk(long n) {
  bool forward = n > 0;
  long steps = forward ? n : -n;
  X_Ring* q = this;
  for (long k = 0; k < steps;) {
    q = forward ? q->next : q->prev;
    k++;
    if (q == this) {
      steps = (steps - k) % k;
      k = 0;
    }
  }
  return q;
}

int32_t X_Ring::node_count() {
  int32_t n = 1;
  for (X_Ring* q = next; q != this; q = q->next) n++;
  return n;
}

X_Ring* X_Ring::insert_before(Expr* v) {
  X_Ring* n = new ("Ring/insert") X_Ring(v);
  n->next = this;
  n->prev = prev;
  prev->next = n;
  prev = n;
  return n;
}

X_Ring* X_Ring::insert_after(Expr* v) {
  X_Ring* n = new ("Ring/insert") X_Ring(v);
  n->prev = this;
  n->next = next;
  next->prev = n;
  next = n;
  return n;
}

// The node leaves its ring, which is freed when none of its nodes is held;
// the node itself (held by the caller) keeps its element.
Expr* X_Ring::extract() {
  if (next != this) {
    // Held and let go again: a ring that nothing else holds is released.
    Held<X_Ring> rest(next);
    prev->next = next;
    next->prev = prev;
    prev = next = this;
  }
  return value;
}

void X_Ring::reverse() {
  X_Ring* p = this;
  for (;;) {
    X_Ring* o = p->next;
    p->next = p->prev;
    p->prev = o;
    if (o == this) break;
    p = o;
  }
}

X_Ring* X_Ring::join_before(X_Ring* b) {
  X_Ring *p = prev, *q = b->next;
  p->next = q;
  q->prev = p;
  prev = b;
  b->next = this;
  return p;
}

X_Ring* X_Ring::join_after(X_Ring* b) {
  X_Ring *p = next, *q = b->prev;
  p->prev = q;
  q->next = p;
  next = b;
  b->prev = this;
  return p;
}

X_Ring* X_Ring::cut_out(X_Ring* a, X_Ring* b) {
  X_Ring *p = a->prev, *q = b->next;
  a->prev = b;
  b->next = a;
  p->next = q;
  q->prev = p;
  return p;
}

void X_Ring::move_by(long n) {
  if (n == 0) return;
  X_Ring* t = walk(n);
  if (t == this) return;
  next->prev = prev;
  prev->next = next;
  if (n > 0) {
    prev = t;
    next = t->next;
    t->next->prev = this;
    t->next = this;
  } else {
    next = t;
    prev = t->prev;
    t->prev->next = this;
    t->prev = this;
  }
}

bool X_Ring::in_use() {
  X_Ring* q = this;
  do {
    if (q->ref_count != 0) return true;
    q = q->next;
  } while (q != this);
  return false;
}

// A node's count has reached 0. Unless another node of its ring is held,
// every node goes with its element; a node whose own release is still to
// come (handed to a script, on its way to a holder) is left as an empty
// ring of its own for that release to free.
void X_Ring::release() {
  if (in_use()) {
    handed = false;   // the node stays, owned by its ring from now on
    return;
  }
  for (X_Ring* q = next; q != this;) {
    X_Ring* n = q->next;
    release_child(q->value);
    q->value = nullptr;
    if (q->handed)
      q->prev = q->next = q;
    else
      delete q;
    q = n;
  }
  release_child(value);
  delete this;
}

namespace {

// ---- taking a ring ---------------------------------------------------------------------

// The ring an argument expression evaluates to, held for the call; another
// kind (a missing argument included) is reported and gives none, and an
// exception goes to `thrown`.
Held<X_Ring> ring_of(Prefix* self, Expr* e, Expr*& thrown) {
  VDatum cell;
  VType kind = e ? eval_node(e, cell) : VType::Undef;
  if (kind == VType::Exception) {
    thrown = cell.expr;
    relink(e);
    return Held<X_Ring>();
  }
  if (kind == VType::Ring && cell.expr) {
    Held<X_Ring> r(static_cast<X_Ring*>(cell.expr));
    drop_arg(e, kind, cell);
    return r;
  }
  report(new ExpectTypeError(e, VType::Ring, kind, cell, self));
  drop_arg(e, kind, cell);
  relink_value(kind, cell);
  return Held<X_Ring>();
}

// The next argument as a ring, or the whole rest of them.
Held<X_Ring> ring_arg(Prefix* self, Args& a, Expr*& thrown) {
  Expr* e = a.node();
  if (a.thrown()) return Held<X_Ring>();
  return ring_of(self, e, thrown);
}
Held<X_Ring> whole_ring(Prefix* self, Args& a, Expr*& thrown) { return ring_of(self, a.rest(), thrown); }

// A node answered to the script, kept alive while the arguments go.
Expr* answer(X_Ring* node) { return node ? node->hand() : nullptr; }

// ---- the prefixes ----------------------------------------------------------------------

class P_Ring_Create : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*&) override {
    Held<Expr> v(a.rest_node());
    if (a.thrown()) return nullptr;
    return (new ("Ring") X_Ring(v.get()))->hand();
  }
};

class P_Ring_Insert : public NodeMaker {
public:
  uint8_t after;
  P_Ring_Insert(const char* name, unsigned code, int f) : NodeMaker(name, code), after((uint8_t)f) {}
  Expr* make(Args& a, Expr*& thrown) override {
    Held<X_Ring> x = ring_arg(this, a, thrown);
    Held<Expr> v(a.rest_node());
    if (!x || a.thrown()) return nullptr;
    note_container_store(v.get());
    if (after)
      x->insert_after(v.get());
    else
      x->insert_before(v.get());
    answer(x.get());
    return x.hand_on();
  }
};

class P_Ring_Extract : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*& thrown) override {
    Held<X_Ring> x = whole_ring(this, a, thrown);
    if (!x) return nullptr;
    Held<Expr> e(x->extract());
    x = Held<X_Ring>();
    return e.hand_on();
  }
};

class P_Ring_Elem : public PrefixR {
public:
  using PrefixR::PrefixR;
  Expr** evalR(Expr* args) override {
    Args a(this, args);
    Expr* thrown = nullptr;
    Held<X_Ring> x = ring_arg(this, a, thrown);
    long n = a.fixed(0);
    if (thrown) park_exception(thrown);   // a place cannot carry it: it travels on from the next term
    if (!x) return no_place();
    X_Ring* at = x->walk(n);
    x->ref_count--;
    bool held = x->in_use();
    x->ref_count++;
    if (!held) return temporary_place(x.hand_on(), at->value);
    return container_place(at, &at->value);
  }
};

class P_Ring_Seek : public NodeMaker {
public:
  uint8_t reverse;
  P_Ring_Seek(const char* name, unsigned code, int r) : NodeMaker(name, code), reverse((uint8_t)r) {}
  Expr* make(Args& a, Expr*& thrown) override {
    Held<X_Ring> x = ring_arg(this, a, thrown);
    long n = a.fixed(1);
    if (!x || a.thrown()) return nullptr;
    Held<X_Ring> to(x->walk(reverse ? -n : n));
    x = Held<X_Ring>();
    answer(to.get());
    return to.hand_on();
  }
};

class P_Ring_Count : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Expr* thrown = nullptr;
    Held<X_Ring> x = ring_arg(this, a, thrown);
    if (a.thrown()) return a.rethrow(out);
    if (thrown) return exception_result(out, thrown);
    if (!x) return VType::Undef;
    out.fixed = x->node_count();
    return VType::Fixed;
  }
};

class P_Ring_Reverse : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*& thrown) override {
    Held<X_Ring> x = whole_ring(this, a, thrown);
    if (!x) return nullptr;
    x->reverse();
    answer(x.get());
    return x.hand_on();
  }
};

class P_Ring_Loop : public P_Iterator {
public:
  uint8_t reverse;
  P_Ring_Loop(const char* name, unsigned code, int r) : P_Iterator(name, code), reverse((uint8_t)r) {}
  void iterate(IterContext& ctx, Expr* args) override {
    Args a(this, args);
    Held<Expr> target(a.unevaluated());
    Expr** place = expectR_X(target.get());
    Expr* thrown = nullptr;
    Held<X_Ring> x = a.at_last() ? whole_ring(this, a, thrown) : ring_arg(this, a, thrown);
    if (thrown) a.keep_thrown(thrown);
    Held<Expr> body(a.rest());
    if (a.thrown()) return a.rethrow(ctx);
    if (!x || !body || place == &null_ref) return;
    ctx.body = body.get();
    // The node the walk stands on is held while the body runs: the body may
    // take it out of the ring, or free the rest.
    Held<X_Ring> q(x.get());
    for (;;) {
      mutateR_X(*place, q->value);
      if (!ctx.step()) break;
      X_Ring* next = reverse ? q->prev : q->next;
      if (next == x.get()) break;
      if (x->next == x.get() && q.get() != x.get()) break;   // the start has left the ring
      q = Held<X_Ring>(next);
    }
  }
};

class P_Ring_List : public NodeMaker {
public:
  uint8_t reverse;
  P_Ring_List(const char* name, unsigned code, int r) : NodeMaker(name, code), reverse((uint8_t)r) {}
  Expr* make(Args& a, Expr*& thrown) override {
    Held<X_Ring> x = ring_arg(this, a, thrown);
    if (!x) return nullptr;
    Held<Expr> result;
    X_Ring* q = x.get();
    do {
      q = reverse ? q->next : q->prev;
      result = Held<Expr>(new ("X_List") X_List(q->value, result.get()));
    } while (q != x.get());
    return result.hand_on();
  }
};

class P_Ring_Split : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*& thrown) override {
    Held<X_Ring> x = ring_arg(this, a, thrown);
    if (!x) return nullptr;
    long i = a.fixed(0);
    long j = a.fixed(0);
    if (a.thrown()) return nullptr;
    // Both parts are held and let go again: a part that nothing else holds
    // is released.
    Held<X_Ring> from(x->walk(i));
    X_Ring* to = x->walk(j);
    Held<X_Ring> p(x->cut_out(from.get(), to));
    answer(p.get());
    x = Held<X_Ring>();
    from = Held<X_Ring>();
    return p.hand_on();
  }
};

class P_Ring_Join : public NodeMaker {
public:
  uint8_t after;
  P_Ring_Join(const char* name, unsigned code, int f) : NodeMaker(name, code), after((uint8_t)f) {}
  Expr* make(Args& a, Expr*& thrown) override {
    Held<X_Ring> x = ring_arg(this, a, thrown);
    if (!x) return nullptr;
    Held<X_Ring> b = whole_ring(this, a, thrown);
    if (!b) return nullptr;
    Held<X_Ring> p(after ? x->join_after(b.get()) : x->join_before(b.get()));
    answer(p.get());
    // Joining nodes of one ring splits it: a part that nothing else holds
    // is released as the nodes are let go.
    x = Held<X_Ring>();
    b = Held<X_Ring>();
    return p.hand_on();
  }
};

class P_Ring_Move : public NodeMaker {
public:
  uint8_t after;
  P_Ring_Move(const char* name, unsigned code, int f) : NodeMaker(name, code), after((uint8_t)f) {}
  Expr* make(Args& a, Expr*& thrown) override {
    Held<X_Ring> x = ring_arg(this, a, thrown);
    if (!x) return nullptr;
    long n = a.fixed(1);
    if (a.thrown()) return nullptr;
    x->move_by(after ? -n : n);
    answer(x.get());
    return x.hand_on();
  }
};

const BuiltinEntry ring_builtins[] = {
    {"ring", OP_NONE, make_with<P_Ring_Create>},
    {"r_create", OP_NONE, make_with<P_Ring_Create>},
    {"r_ins_before", OP_NONE, make_with<P_Ring_Insert, 0>},
    {"r_ins_after", OP_NONE, make_with<P_Ring_Insert, 1>},
    {"r_del", OP_NONE, make_with<P_Ring_Extract>},
    {"r_elem", OP_NONE, make_with<P_Ring_Elem>},
    {"r_seek", OP_NONE, make_with<P_Ring_Seek, 0>},
    {"r_seek_r", OP_NONE, make_with<P_Ring_Seek, 1>},
    {"r_count", OP_NONE, make_with<P_Ring_Count>},
    {"r_reverse", OP_NONE, make_with<P_Ring_Reverse>},
    {"r_loop", OP_NONE, make_with<P_Ring_Loop, 0>},
    {"r_loop_r", OP_NONE, make_with<P_Ring_Loop, 1>},
    {"r_list", OP_NONE, make_with<P_Ring_List, 0>},
    {"r_list_r", OP_NONE, make_with<P_Ring_List, 1>},
    {"r_split", OP_NONE, make_with<P_Ring_Split>},
    {"r_join_before", OP_NONE, make_with<P_Ring_Join, 0>},
    {"r_join_after", OP_NONE, make_with<P_Ring_Join, 1>},
    {"r_move_before", OP_NONE, make_with<P_Ring_Move, 0>},
    {"r_move_after", OP_NONE, make_with<P_Ring_Move, 1>},
};

}   // namespace

int ring_init(int) {
  register_builtins(ring_builtins);
  return 0;
}
void ring_cleanup(int) {}
