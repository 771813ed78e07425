// Shapes: what the parser resolves about a term of a common form (an
// arithmetic or a comparison on numbers, the store of a number into a
// variable, the update of a variable's number), kept beside the term so that
// its evaluation can skip the general protocol. The class of each operand (a
// number node, a variable, a term with a shape of its own) is known, so each
// is read directly, and the operation is compiled in.
//
// A shape only reads, except that its last step may write a number into the
// number node a variable holds alone. It gives up (answers Undef) before
// doing anything when a value is not what it expects: an operand that is not
// a number, a divisor of zero (whose report is the general protocol's), a
// place that holds anything but a sole number node of the value's kind. The
// term is then evaluated by the general protocol from the start, with the
// result it has without shapes.
#pragma once
#include "core/value.h"

class Prefix;

// A number returned in registers: Fixed or Float; Undef when a shape gives up.
struct Num {
  union {
    int32_t i;
    double d;
  };
  VType kind;
};
inline Num num_none() {
  Num n;
  n.d = 0;
  n.kind = VType::Undef;
  return n;
}
inline Num num_result(int32_t v) {
  Num n;
  n.i = v;
  n.kind = VType::Fixed;
  return n;
}
inline Num num_result(double v) {
  Num n;
  n.d = v;
  n.kind = VType::Float;
  return n;
}

struct Shape;
using ShapeFn = Num (*)(const Shape*);

// The classes of operand a shape reads directly.
enum ShapeOperand : uint8_t { SO_NUMBER, SO_VARIABLE, SO_SHAPED, SO_COUNT };

// A term's shape: the function that evaluates it and its operands, each a
// number node, a variable's slot field or another term's shape. Kept outside
// the tagged heap: it is the interpreter's own cache of the tree, not a value.
struct Shape {
  ShapeFn run;
  const void* a;
  const void* b;
  const void* target;   // a store's variable when the operation's operands are a and b
  uint64_t epoch;       // shape_epoch when it was resolved
  uint32_t height;      // the shapes evaluated through it, itself included
  uint8_t a_class, b_class;
  bool writes;          // it stores: then it is no operand of another shape,
                        // which may still give up after it has run
};

// The shape functions a prefix offers, by the classes of its operands (for
// one operand the first index only); null where it offers none. A prefix
// with shapes evaluates as a node through Prefix::evalX's default.
struct ShapeTable {
  uint8_t arity;   // 1: the argument is the operand; 2: a source pair of two
  bool writes;     // its shapes store into a variable
  ShapeFn fns[SO_COUNT][SO_COUNT];
  // The same operations with their value stored into a variable (`target`):
  // a store of the term's value takes these instead of two shapes.
  ShapeFn stored[SO_COUNT][SO_COUNT];
  // The store itself (of an operand of any class into variable a).
  bool is_store;
};

// A term's argument can change in place only once a script holds it as a
// value (it is the rest of the term taken apart): that term loses its shape
// (expose_term_args) and every other shape is resolved again when it is next
// used, since it may read through that term. shape_epoch counts such changes.
extern uint64_t shape_epoch;

// The shape of a new term of prefix p over `args` (fresh: held by nothing
// yet), or null; released with free_shape.
Shape* make_shape(Prefix* p, Expr* args, bool fresh);
void free_shape(Shape* s);
// Resolve the shape of term t again (after a change of shape_epoch); false
// when it has none now.
bool refresh_shape(X_Term* t);
// The argument of term t is about to be handed to a script as a value.
void expose_term_args(X_Term* t);

// A shape that gives up: the state of one whose term lost its form.
Num shape_gives_up(const Shape*);

// ---- the shape functions' pieces ---------------------------------------------------

int32_t float_to_fixed(double x);

// Read operand `p` of class K: false when it is not a number now.
template <int K>
__attribute__((always_inline)) inline bool shape_read(const void* p, Num& n) {
  if constexpr (K == SO_NUMBER) {
    const Expr* e = static_cast<const Expr*>(p);
    n.kind = e->number_kind();
    if (n.kind == VType::Fixed)
      n.i = static_cast<const X_Fixed*>(e)->value;
    else
      n.d = static_cast<const X_Float*>(e)->value;
    return true;
  } else if constexpr (K == SO_VARIABLE) {
    Expr** slot = *static_cast<Expr** const*>(p);
    const Expr* held = slot ? *slot : nullptr;
    if (!held) return false;
    n.kind = held->number_kind();
    if (n.kind == VType::Fixed)
      n.i = static_cast<const X_Fixed*>(held)->value;
    else if (n.kind == VType::Float)
      n.d = static_cast<const X_Float*>(held)->value;
    else
      return false;
    return true;
  } else {
    const Shape* s = static_cast<const Shape*>(p);
    n = s->run(s);
    return n.kind != VType::Undef;
  }
}

// The store of number v into the variable whose slot field is p, as
// mutateR_V makes it when the variable holds the only count on a number
// node of the value's kind that takes stores in place (in_place_code): written
// in place.
// False (nothing stored) otherwise.
__attribute__((always_inline)) inline bool store_number_at(const void* p, const Num& v) {
  Expr** slot = *static_cast<Expr** const*>(p);
  Expr* node = slot ? *slot : nullptr;
  if (!node || node->ref_count != 1 || node->in_place_code != (uint8_t)v.kind) return false;
  if (v.kind == VType::Fixed)
    static_cast<X_Fixed*>(node)->value = v.i;
  else
    static_cast<X_Float*>(node)->value = v.d;
  return true;
}

// A binary operation on numbers with integer function I and float function F
// (either may be null), as the numeric module's operations choose between
// them: two Fixed operands go to I, the others to F; without F both are
// taken as integers. DIVIDES: I reports a divisor of zero, so the shape
// leaves that case to the general protocol.
template <auto I, auto F, bool DIVIDES, int KA, int KB>
__attribute__((always_inline)) inline Num binary_numbers(const Shape* s) {
  Num a, b;
  // Reads have no effects, so the operand that is another shape goes first:
  // nothing read before has to be kept across that call.
  if constexpr (KB == SO_SHAPED && KA != SO_SHAPED) {
    if (!shape_read<KB>(s->b, b) || !shape_read<KA>(s->a, a)) return num_none();
  } else {
    if (!shape_read<KA>(s->a, a) || !shape_read<KB>(s->b, b)) return num_none();
  }
  if constexpr (I != nullptr) {
    if (a.kind == VType::Fixed && b.kind == VType::Fixed) {
      if (DIVIDES && b.i == 0) return num_none();
      return num_result(I(a.i, b.i));
    }
  }
  if constexpr (F != nullptr) {
    double x = a.kind == VType::Fixed ? (double)a.i : a.d;
    double y = b.kind == VType::Fixed ? (double)b.i : b.d;
    return num_result(F(x, y));
  } else {
    int32_t x = a.kind == VType::Fixed ? a.i : float_to_fixed(a.d);
    int32_t y = b.kind == VType::Fixed ? b.i : float_to_fixed(b.d);
    if (DIVIDES && y == 0) return num_none();
    return num_result(I(x, y));
  }
}

template <auto I, auto F, bool DIVIDES, int KA, int KB>
Num shape_binary(const Shape* s) {
  return binary_numbers<I, F, DIVIDES, KA, KB>(s);
}
template <auto I, auto F, bool DIVIDES, int KA, int KB>
Num shape_binary_stored(const Shape* s) {
  Num v = binary_numbers<I, F, DIVIDES, KA, KB>(s);
  return v.kind != VType::Undef && store_number_at(s->target, v) ? v : num_none();
}

#define ZOT_SHAPE_ROWS(FN)                                                                       \
  {{FN<I, F, DIVIDES, SO_NUMBER, SO_NUMBER>, FN<I, F, DIVIDES, SO_NUMBER, SO_VARIABLE>,         \
    FN<I, F, DIVIDES, SO_NUMBER, SO_SHAPED>},                                                    \
   {FN<I, F, DIVIDES, SO_VARIABLE, SO_NUMBER>, FN<I, F, DIVIDES, SO_VARIABLE, SO_VARIABLE>,     \
    FN<I, F, DIVIDES, SO_VARIABLE, SO_SHAPED>},                                                  \
   {FN<I, F, DIVIDES, SO_SHAPED, SO_NUMBER>, FN<I, F, DIVIDES, SO_SHAPED, SO_VARIABLE>,         \
    FN<I, F, DIVIDES, SO_SHAPED, SO_SHAPED>}}
template <auto I, auto F, bool DIVIDES>
inline constexpr ShapeTable binary_shapes = {
    2, false, ZOT_SHAPE_ROWS(shape_binary), ZOT_SHAPE_ROWS(shape_binary_stored), false};
#undef ZOT_SHAPE_ROWS

// The node a variable (operand `p`, a slot field) holds when a store may
// change it in place: nobody else holds it.
inline Expr* sole_held(const void* p) {
  Expr** slot = *static_cast<Expr** const*>(p);
  Expr* node = slot ? *slot : nullptr;
  return node && node->ref_count == 1 ? node : nullptr;
}

// The store of value b (class KV) into variable a, as mutateR_V makes it
// when the variable holds the only count on a number node of the value's
// kind that takes stores in place: written in place. The value is the answer.
template <int KV>
Num shape_store(const Shape* s) {
  Num v;
  if (!shape_read<KV>(s->b, v)) return num_none();
  return store_number_at(s->a, v) ? v : num_none();
}

inline constexpr ShapeTable store_shapes = {
    2,
    true,
    {{nullptr, nullptr, nullptr}, {shape_store<SO_NUMBER>, shape_store<SO_VARIABLE>, shape_store<SO_SHAPED>}, {}},
    {},
    true};

// The update of variable a's number in place by STEP_I (integers, on any
// integer node held alone: the increment's rule) or STEP_F (floats, on an
// X_Float held alone); the answer is the old value (POST) or the new one.
template <int32_t (*STEP_I)(int32_t), double (*STEP_F)(double), bool POST>
Num shape_update(const Shape* s) {
  Expr* node = sole_held(s->a);
  if (!node) return num_none();
  if (node->number_kind() == VType::Fixed) {
    X_Fixed* f = static_cast<X_Fixed*>(node);
    if (f >= &predef_fixed[0] && f <= &predef_fixed[5]) return num_none();   // shared, never changed
    int32_t x = f->value;
    f->value = STEP_I(x);
    return num_result(POST ? x : f->value);
  }
  if (&typeid(*node) == &typeid(X_Float)) {
    X_Float* f = static_cast<X_Float*>(node);
    double x = f->value;
    f->value = STEP_F(x);
    return num_result(POST ? x : f->value);
  }
  return num_none();
}

template <int32_t (*STEP_I)(int32_t), double (*STEP_F)(double), bool POST>
inline constexpr ShapeTable update_shapes = {1, true, {{nullptr}, {shape_update<STEP_I, STEP_F, POST>}, {nullptr}}, {}, false};
