// The mutation builtin module: assignment in its forms, increment and
// decrement, reduction, explicit evaluation control, the watch wrapper and
// integer bit-field access.
#include <cstdint>
#include <typeinfo>
#include "core/args.h"
#include "diag/errors.h"
#include "diag/logger.h"
#include "program/module.h"

namespace {

// The integer node a place holds, when it may be changed in place: one that
// nobody else holds. The shared small integers never are.
inline X_Fixed* sole_fixed(Expr* node) {
  X_Fixed* f = dynamic_cast<X_Fixed*>(node);
  if (!f || f->ref_count != 1) return nullptr;
  if (f >= &predef_fixed[0] && f <= &predef_fixed[5]) return nullptr;
  return f;
}

// Store an integer into a place: in place into a sole-owner integer node
// (`update_in_place`), otherwise through the place protocol.
inline void store_fixed(Expr** place, int32_t v, bool update_in_place) {
  if (update_in_place) {
    if (X_Fixed* f = sole_fixed(*place)) {
      f->value = v;
      return;
    }
  }
  VDatum cell;
  cell.fixed = v;
  mutateR_V(*place, VType::Fixed, cell);
}

class P_IsMutable : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    out.fixed = args && args->evalR() != &null_ref;
    return VType::Fixed;
  }
};

class P_Assign : public Prefix {
public:
  uint8_t by_value;   // 0 let: store the expression itself
  P_Assign(const char* name, unsigned code, int v) : Prefix(name, code), by_value((uint8_t)v) {
    if (by_value) shapes = &store_shapes;   // a number stored into a variable
  }
  VType evalV(VDatum& out, Expr* args) override {
    if (!args) return VType::Undef;
    // The source shape (target, expression): the steps below without the
    // cursor, since the pair and both parts are held by the tree.
    if (X_List* pair = source_pair(args); pair && by_value && pair->tail) {
      Expr* target = pair->head;
      Held<Expr> place(target);
      VType kind = eval_node(pair->tail, out);
      if (kind == VType::Exception) return kind;
      if (kind == VType::Fixed || kind == VType::Float) {   // a number holds nothing
        if (!store_value(target, kind, out)) refused_store(target);
        return kind;
      }
      // A string taken in place runs no code: the value needs no hold for it.
      if (kind == VType::String && store_string_in_place(target, out)) return kind;
      HeldValue value(kind, out);
      if (!store_value(target, value.kind, value.cell)) refused_store(target);
      return value.hand_to(out);
    }
    Args a(this, args);
    Expr* target = a.unevaluated();
    if (!by_value) {
      Held<Expr> expr(a.rest());
      if (!mutateX_X(target, expr.get())) refused_store(target);
      return target ? target->evalV(out, false) : VType::Undef;
    }
    Held<Expr> place(target);
    // Held: the store may release what holds a borrowed value ("(a, b) =
    // b"), which is kept alive for the caller across it.
    HeldValue value = a.whole().value();
    if (a.thrown()) return a.rethrow(out);
    if (!mutateX_V(target, value.kind, value.cell)) refused_store(target);
    return value.hand_to(out);
  }
};

// comb and reduce: the argument, viewed without evaluation, is the
// combined-operator term the grammar builds, whose operator (possibly none)
// and argument the class combines; any other argument is reported and
// evaluated as the result.
class P_CombTerm : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Prefix* op;
    Expr* rest;
    if (!expect_term(args, false, op, rest)) return args ? args->evalV(out, true) : VType::Undef;
    return combine(out, op, rest);
  }
  virtual VType combine(VDatum& out, Prefix* op, Expr* rest) = 0;
};

class P_Combine : public P_CombTerm {
public:
  using P_CombTerm::P_CombTerm;
  VType combine(VDatum& out, Prefix* op, Expr* rest) override {
    Args term(this, rest);
    Expr** place = expectR_X(term.unevaluated());
    term.keep_parked();
    if (term.thrown()) return term.rethrow(out);
    if (!*place || !op) return VType::Undef;
    VType kind = (*place)->evalV(out, false);
    // The operands may drop the node in the place before the combination
    // has read it, so the current value is held until it has been replaced.
    HeldValue old(kind, out);
    kind = op->eval_comb(kind, out, term.rest());
    // An operand that threw (parked where the operator could not carry it)
    // leaves the place as it was.
    if (kind != VType::Exception && !parked_exception) mutateR_V(*place, kind, out);
    return kind;
  }
};

class P_Reduce : public P_CombTerm {
public:
  using P_CombTerm::P_CombTerm;
  VType combine(VDatum& out, Prefix* op, Expr* rest) override {
    return op ? op->eval_reduce(out, rest) : VType::Undef;
  }
};

class P_Clear : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Expr** place = expectR_X(args);
    if (parked_exception) return VType::Undef;   // the place's evaluation threw: the term hands it on
    VType kind = *place ? (*place)->evalV(out, false) : VType::Undef;
    switch (kind) {
      case VType::Undef:
      case VType::Fixed:
        out.fixed = 0;
        mutateR_V(*place, VType::Fixed, out);
        return VType::Fixed;
      case VType::Float:
        out.real = 0.0;
        mutateR_V(*place, VType::Float, out);
        return VType::Float;
      default: return VType::Undef;
    }
  }
};

// The steps of increment and decrement; integers wrap at 32 bits.
inline int32_t step_up(int32_t x) { return (int32_t)((uint32_t)x + 1u); }
inline int32_t step_down(int32_t x) { return (int32_t)((uint32_t)x - 1u); }
inline double step_up_f(double x) { return x + 1.0; }
inline double step_down_f(double x) { return x - 1.0; }

class P_IncDec : public Prefix {
public:
  uint8_t down, post;
  P_IncDec(const char* name, unsigned code, int d, int p)
      : Prefix(name, code), down((uint8_t)d), post((uint8_t)p) {
    // A variable's number updated in place.
    static constexpr const ShapeTable* tables[2][2] = {
        {&update_shapes<step_up, step_up_f, false>, &update_shapes<step_up, step_up_f, true>},
        {&update_shapes<step_down, step_down_f, false>, &update_shapes<step_down, step_down_f, true>}};
    shapes = tables[down][post];
  }
  VType evalV(VDatum& out, Expr* args) override {
    Expr** place = expectR_X(args);
    if (parked_exception) return VType::Undef;   // the place's evaluation threw: the term hands it on
    VDatum cur;
    VType kind = *place ? (*place)->evalV(cur, false) : VType::Undef;
    if (kind == VType::Float) {
      double x = cur.real;
      cur.real = down ? step_down_f(x) : step_up_f(x);
      mutateR_V(*place, VType::Float, cur);
      out.real = post ? x : cur.real;
      return VType::Float;
    }
    if (kind != VType::Undef && kind != VType::Fixed) return VType::Undef;
    int32_t x = kind == VType::Fixed ? cur.fixed : 0;
    int32_t y = down ? step_down(x) : step_up(x);
    store_fixed(place, y, kind == VType::Fixed);
    out.fixed = post ? x : y;
    return VType::Fixed;
  }
};

class P_Swap : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum&, Expr* args) override {
    Args in(this, args);
    Held<Expr> a(in.unevaluated()), b(in.rest());
    Expr** pa = expectR_X(a.get());
    if (parked_exception) return VType::Undef;   // the first place threw: the second is not evaluated
    Expr** pb = expectR_X(b.get());
    if (pa != &null_ref && pb != &null_ref) {
      note_slot_store(pa, *pb);
      note_slot_store(pb, *pa);
      Expr* t = *pa;
      *pa = *pb;
      *pb = t;
    }
    return VType::Undef;
  }
};

class P_DeVal : public Prefix {
public:
  using Prefix::Prefix;
  Expr* evalX(Expr* args) override { return args; }
  VType evalV(VDatum& out, Expr* args) override { return args ? args->evalV(out, false) : VType::Undef; }
};

// The node to evaluate again is usually read out of a variable that its own
// code may reassign: it is evaluated as a borrowed node (held while it runs).
class P_ReVal : public PrefixR {
public:
  using PrefixR::PrefixR;
  VType evalV(VDatum& out, Expr* args) override { return eval_borrowed(evalX_X(args), out); }
  Expr* evalX(Expr* args) override { return evalX_borrowed(evalX_X(args)); }
  Expr** evalR(Expr* args) override {
    Expr* n = link(evalX_X(args));
    if (!n) return no_place();
    Expr** place = n->evalR();
    unlink(n);
    return place;
  }
};

class P_EvalV : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override { return args ? args->evalV(out, true) : VType::Undef; }
};

class P_EvalX : public PrefixX {
public:
  using PrefixX::PrefixX;
  Expr* evalX(Expr* args) override { return evalX_X(args); }
  VType evalV(VDatum& out, Expr* args) override { return view_taken(evalX_X(args), out); }
};

class P_EvalR : public PrefixR {
public:
  using PrefixR::PrefixR;
  Expr** evalR(Expr* args) override { return args ? args->evalR() : no_place(); }
};

class P_Void : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum&, Expr* args) override {
    run_ending_exception(args);   // an exception ends its propagation here
    return VType::Undef;
  }
};

// A node that announces every value stored into it, for debugging stores.
class Watched : public Expr {
public:
  Expr* held;
  explicit Watched(Expr* e) : held(link(e)) {}
  VType evalV(VDatum& out, bool evaluate) override {
    return held ? held->evalV(out, evaluate) : VType::Undef;
  }
  bool mutateV(VType kind, VDatum& cell) override {
    syslog->put_cstr("Watched!\n");
    return held && held->mutateV(kind, cell);
  }
  void release() override {
    release_child(held);
    delete this;
  }
};

class P_Watch : public PrefixX {
public:
  using PrefixX::PrefixX;
  Expr* evalX(Expr* args) override { return new ("Watched") Watched(evalX_X(args)); }
  VType evalV(VDatum& out, Expr* args) override { return view_taken(evalX(args), out); }
};

// ---- integer parts ----------------------------------------------------------------
// Indexes are read as unsigned, so a negative index is out of range.

using PartGet = int32_t (*)(int32_t n, uint32_t i);
using PartSet = int32_t (*)(int32_t n, uint32_t i, int32_t v);

int32_t get_byte(int32_t n, uint32_t i) { return i > 3 ? 0 : (int32_t)(((uint32_t)n >> (8 * i)) & 0xFFu); }
int32_t set_byte(int32_t n, uint32_t i, int32_t v) {
  if (i > 3) return n;
  uint32_t mask = 0xFFu << (8 * i);
  return (int32_t)(((uint32_t)n & ~mask) | (((uint32_t)v & 0xFFu) << (8 * i)));
}
int32_t get_word(int32_t n, uint32_t i) {
  if (i > 1) return 0;
  return (int32_t)(i ? (uint32_t)n >> 16 : (uint32_t)n & 0xFFFFu);
}
int32_t set_word(int32_t n, uint32_t i, int32_t v) {
  if (i > 1) return n;
  if (i == 1) return (int32_t)(((uint32_t)v << 16) | ((uint32_t)n & 0xFFFFu));
  return (int32_t)(((uint32_t)n & 0xFFFF0000u) | ((uint32_t)v & 0xFFFFu));
}
int32_t get_long(int32_t n, uint32_t i) { return i ? 0 : n; }
int32_t set_long(int32_t n, uint32_t i, int32_t v) { return i ? n : v; }

class P_PGetter : public Prefix {
public:
  PartGet get;
  P_PGetter(const char* name, unsigned code, PartGet g) : Prefix(name, code), get(g) {}
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    int32_t n = (int32_t)a.fixed(0);
    uint32_t i = (uint32_t)a.whole().fixed(0);
    if (a.thrown()) return a.rethrow(out);
    out.fixed = get(n, i);
    return VType::Fixed;
  }
};

// The (place, index) pair that the setters and mappers take first; answers
// the place and reads the index.
Expr** part_place(Args& a, uint32_t& index) {
  Args pair = a.inner();
  Held<Expr> target(pair.unevaluated());
  Expr** place = a.self->expectR_X(target.get());
  pair.keep_parked();
  index = (uint32_t)pair.whole().fixed(0);
  return place;
}

class P_PSetter : public Prefix {
public:
  PartSet set;
  P_PSetter(const char* name, unsigned code, PartSet s) : Prefix(name, code), set(s) {}
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    uint32_t i;
    Expr** place = part_place(a, i);
    int32_t v = (int32_t)a.whole().fixed(0);
    if (a.thrown()) return a.rethrow(out);
    X_Fixed* node = dynamic_cast<X_Fixed*>(*place);
    if (!node) return VType::Undef;
    int32_t n = set(node->value, i, v);
    store_fixed(place, n, true);
    out.fixed = n;
    return VType::Fixed;
  }
};

class P_PMapper : public Prefix {
public:
  PartGet get;
  PartSet set;
  X_Fixed* operand;   // the part handed to the function, shared by all calls
  X_List* call;       // (operand, extra operands...), owned for the prefix's life
  P_PMapper(const char* name, unsigned code, PartGet g, PartSet s) : Prefix(name, code), get(g), set(s) {
    operand = new ("PAlter/operand1") X_Fixed(0);
    call = new ("PAlter/operand") X_List(operand, nullptr);
    link(call);
  }
  void release() override {
    unlink(call);
    Prefix::release();
  }
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    uint32_t i;
    Expr** place = part_place(a, i);
    Held<Prefix> f = a.prefix();
    if (a.thrown()) return a.rethrow(out);
    Held<Expr> extras(a.rest());
    X_Fixed* node = dynamic_cast<X_Fixed*>(*place);
    if (!node || !f) return VType::Undef;
    int32_t n = node->value;
    operand->value = get(n, i);
    // A nested call of this prefix from inside f puts its own operands
    // here; each call restores what it found.
    Expr* outer = call->tail;
    call->tail = link(extras.get());
    int32_t r = (int32_t)apply_fixed(f.get(), call, 0);
    unlink(call->tail);
    call->tail = outer;
    VDatum cell;
    cell.fixed = set(n, i, r);
    mutateR_V(*place, VType::Fixed, cell);
    out.fixed = cell.fixed;
    return VType::Fixed;
  }
};

const BuiltinEntry mutation_builtins[] = {
    {"is_mut", OP_NONE, make_with<P_IsMutable>},
    {"let", OP_LET, make_with<P_Assign, 0>},
    {"set", OP_SET, make_with<P_Assign, 1>},
    {"set_a", OP_SET_A, make_with<P_Assign, 1>},
    {"comb", OP_COMB, make_with<P_Combine>},
    {"comb_a", OP_COMB_A, make_with<P_Combine>},
    {"reduce", OP_REDUCE, make_with<P_Reduce>},
    {"clr", OP_NONE, make_with<P_Clear>},
    {"inc", OP_INC, make_with<P_IncDec, 0, 0>},
    {"inc_p", OP_INC_P, make_with<P_IncDec, 0, 1>},
    {"dec", OP_DEC, make_with<P_IncDec, 1, 0>},
    {"dec_p", OP_DEC_P, make_with<P_IncDec, 1, 1>},
    {"swap", OP_SWAP, make_with<P_Swap>},
    {"deval", OP_DEVAL, make_with<P_DeVal>},
    {"reval", OP_REVAL, make_with<P_ReVal>},
    {"eval_v", OP_NONE, make_with<P_EvalV>},
    {"eval_x", OP_NONE, make_with<P_EvalX>},
    {"eval_r", OP_NONE, make_with<P_EvalR>},
    {"void", OP_NONE, make_with<P_Void>},
    {"_watch", OP_NONE, make_with<P_Watch>},
    {"_fp_get_b", OP_NONE, make_with<P_PGetter, get_byte>},
    {"_fp_get_w", OP_NONE, make_with<P_PGetter, get_word>},
    {"_fp_get_l", OP_NONE, make_with<P_PGetter, get_long>},
    {"_fp_set_b", OP_NONE, make_with<P_PSetter, set_byte>},
    {"_fp_set_w", OP_NONE, make_with<P_PSetter, set_word>},
    {"_fp_set_l", OP_NONE, make_with<P_PSetter, set_long>},
    {"_fp_alt_b", OP_NONE, make_with<P_PMapper, get_byte, set_byte>},
    {"_fp_alt_w", OP_NONE, make_with<P_PMapper, get_word, set_word>},
    {"_fp_alt_l", OP_NONE, make_with<P_PMapper, get_long, set_long>},
};

}   // namespace

int mutation_init(int) {
  register_builtins(mutation_builtins);
  return 0;
}
