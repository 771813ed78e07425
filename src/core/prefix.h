// The evaluation protocol: prefixes (every operation of the language), their
// standard variants, argument taking, the typed checks and the predefined
// prefix table through which the parser builds operator terms.
#pragma once
#include <atomic>
#include <typeinfo>
#include "core/shape.h"
#include "core/value.h"

class PrefixName;
class Importer;
class VarLinker;
class FuncLinker;
class Module;

struct FixedRange {
  int32_t from = 0, to = 0;
  Expr* eval() const;   // a "Range" pair of the two bounds
};

class Prefix : public SynTerm {
public:
  Name* name = nullptr;   // a PrefixName in a scope, a standalone entry for modules, or null
  int32_t ref_count = 0;
  const ShapeTable* shapes = nullptr;   // the shapes its terms may have (core/shape.h)

  Prefix() = default;                        // anonymous
  Prefix(const char* name, unsigned code);   // registers in the innermost open prefix scope
  struct ModuleTag {};
  Prefix(ModuleTag, const char* path);   // standalone name entry ("Modular/Name")

  virtual Expr* evalX(Expr* args);
  virtual VType evalV(VDatum& out, Expr* args);
  virtual Expr** evalR(Expr* args);
  virtual bool mutateX(Expr* value, Expr* args);
  virtual bool mutateV(VType kind, VDatum& cell, Expr* args);
  virtual VType eval_comb(VType kind, VDatum& cell, Expr* args);
  virtual VType eval_reduce(VDatum& out, Expr* args);
  virtual void log_ex(Logger& l);
  // The compiled-module operations; the defaults live with the exporter
  // and the importer (compiled/).
  virtual void expo_decls(Exporter& e);
  virtual void expo_defs(Exporter& e);
  virtual void impo_pfx_def(Importer& i, VarLinker* v, FuncLinker* f);
  virtual void scope_in(bool defining);
  virtual void scope_out(bool defining);
  virtual void cleanup();
  virtual void release();
  // After the operations: their slots are in the interface's order from 0.
  virtual ~Prefix() = default;

  unsigned hash() const;
  const char* name_text() const;   // null when anonymous

  // Typed argument checks: report through the current module and answer
  // the default on a wrong kind.
  long expect_fixed(Expr* e, long dflt);
  double expect_float(Expr* e, double dflt);
  bool expect_bool(Expr* e, bool dflt);
  bool expect_bool_rest(Expr* e, VType kind, VDatum& cell, bool dflt);   // every kind but Fixed
  bool expect_string(Expr* e, S_string& out);
  // The same conversions and reports on a value already evaluated, which
  // they leave to the caller to release; string_of answers a string payload
  // as it is (floating or borrowed).
  long fixed_of(VType kind, VDatum& cell, long dflt);
  double float_of(VType kind, VDatum& cell, double dflt);
  bool bool_of(VType kind, VDatum& cell, bool dflt);
  bool string_of(VType kind, VDatum& cell, S_string& out);
  FixedRange& expect_range(Expr* args, FixedRange& range);
  bool expect_term(Expr* e, bool evaluate, Prefix*& pfx, Expr*& args);
  bool expect_block(Expr* e, bool evaluate, class X_Block*& block);
  Prefix* expect_prefix(Expr* e);
  class X_Object* expect_object(Expr* e);
  External* expect_external(const char* type_name, Expr* e);
  Expr** expectR_X(Expr* e);
  // Reports a target that refused a store (ImmutableError), unless the
  // target's own evaluation threw: that exception is in flight instead.
  void refused_store(Expr* target);
  bool get_scalar_arg(Expr*& args, VType& kind, VDatum& cell);
};

class PrefixX : public Prefix {
public:
  using Prefix::Prefix;
  Expr* evalX(Expr* args) override;
  VType evalV(VDatum& out, Expr* args) override;
};

class PrefixR : public Prefix {
public:
  using Prefix::Prefix;
  Expr* evalX(Expr* args) override;
  VType evalV(VDatum& out, Expr* args) override;
  Expr** evalR(Expr* args) override;
  bool mutateX(Expr* value, Expr* args) override;
  bool mutateV(VType kind, VDatum& cell, Expr* args) override;
};

// Keep a value alive across the release of a node that may own it, and
// lower that count again afterwards without releasing anything.
inline void protect_value(VType kind, VDatum& cell) {
  if (is_counted_kind(kind)) link_value(kind, cell);
}
inline void unprotect_value(VType kind, VDatum& cell) {
  if (!is_counted_kind(kind)) return;   // the commonest results, numbers
  if (kind == VType::String) {
    if (cell.str.buffer) cell.str.buffer->ref_count--;
  } else if (kind == VType::Functor) {
    if (cell.prefix) cell.prefix->ref_count--;
  } else if (is_node_kind(kind)) {
    adjust_count(cell.expr, -1);
  }
}

// Wrappers set up a context, evaluate their body once in whichever mode the
// caller asked for, and restore the context: one `wrap` serves all modes.
struct WrapX {
  virtual void eval(Expr* body) = 0;
  virtual void none() = 0;
  // An exception raised before the body ran (while the wrapper took its own
  // arguments): a value carries it on; a node or a place cannot, so there
  // it is parked (it travels on from the next term) and the result is none.
  virtual void thrown(Expr* exception);
  // Let go of an evaluated body that nobody holds (the rest of a list the
  // arguments spread from), keeping the result it produced.
  virtual void let_go(Expr* body) = 0;
  // Hold the result (on) across the release of something that may own it,
  // then give that hold up again without releasing (off). A place cannot be
  // held: the place form holds nothing.
  virtual void protect_result(bool on) = 0;
};
struct WrapX_V : WrapX {
  VDatum& out;
  VType result = VType::Undef;
  explicit WrapX_V(VDatum& o) : out(o) {}
  void eval(Expr* body) override { result = body ? body->evalV(out, true) : VType::Undef; }
  void none() override { result = VType::Undef; }
  void protect_result(bool on) override;
  void thrown(Expr* exception) override {
    out.expr = exception;
    result = VType::Exception;
  }
  void let_go(Expr* body) override;
};
struct WrapX_X : WrapX {
  Expr* result = nullptr;
  void eval(Expr* body) override { result = body ? body->evalX() : nullptr; }
  void none() override { result = nullptr; }
  void protect_result(bool on) override { adjust_count(result, on ? 1 : -1); }
  void let_go(Expr* body) override;
};
struct WrapX_R : WrapX {
  Expr** result = &null_ref;
  void eval(Expr* body) override;
  void none() override;
  void protect_result(bool) override {}
  // A place answered into a floating body must stay valid: that body stays,
  // unless the answer is no place.
  void let_go(Expr* body) override {
    if (result == &null_ref) relink(body);
  }
};

class P_Wrapper : public PrefixR {
public:
  using PrefixR::PrefixR;
  Expr* evalX(Expr* args) override;
  VType evalV(VDatum& out, Expr* args) override;
  Expr** evalR(Expr* args) override;
  virtual void wrap(WrapX& ctx, Expr* args) = 0;
};

class P_Iterator : public Prefix {
public:
  using Prefix::Prefix;
  // A pass's value is held from its pass to the next one (or the end of
  // the loop): what the iterator does between passes (storing the next
  // element into its place) may drop whatever else held it.
  struct IterContext {
    Expr* body = nullptr;
    bool held = false;
    virtual bool step() = 0;
    virtual void finish() = 0;   // hands the last value on, floating or owned elsewhere
    // An exception raised by the iterator's own arguments, before any pass:
    // the loop's result in value form; in node form it ends there.
    virtual void thrown(Expr* exception) = 0;
  };
  struct IterV : IterContext {
    VDatum& out;
    VType result = VType::Undef;
    explicit IterV(VDatum& o) : out(o) {}
    bool step() override;
    void finish() override;
    void thrown(Expr* exception) override {
      out.expr = exception;
      result = VType::Exception;
    }
  };
  struct IterX : IterContext {
    Expr* result = nullptr;
    bool step() override;
    void finish() override;
    void thrown(Expr* exception) override;
  };
  Expr* evalX(Expr* args) override;
  VType evalV(VDatum& out, Expr* args) override;
  virtual void iterate(IterContext& ctx, Expr* args);
};

// The passes of an iterator's loop: the loop's variable (or other argument)
// and body are held for its length, and each pass's value is held until the
// next pass replaces it, so a body that drops what it produced (or the loop
// variable's old value) cannot free the value the loop will answer.
class LoopPasses {
  P_Iterator::IterContext& ctx;
  P_Iterator::IterV* as_value;
  P_Iterator::IterX* as_node;
  Expr* held_a;
  Expr* held_b;
  bool holding = false;

  bool shaped_step(Shape** shapes, int n, X_Block* block);
  __attribute__((noinline)) bool finish_pass(int k, X_Block* block);
  void let_go() {
    holding = false;
    if (as_value)
      unprotect_value(as_value->result, as_value->out);
    else if (as_node)
      adjust_count(as_node->result, -1);
  }

public:
  LoopPasses(P_Iterator::IterContext& c, Expr* a, Expr* body);
  LoopPasses(const LoopPasses&) = delete;
  LoopPasses& operator=(const LoopPasses&) = delete;
  ~LoopPasses();
  // The passes of a counting loop over [from, to), upwards or downwards:
  // the counter is stored into `place` before each pass, as the loop
  // `do { store i } while (step() && next i)` does. A block of statements
  // that all have shapes runs them without walking the block.
  void count(Expr** place, int32_t from, int32_t to, bool down);
  // The passes of a loop on a condition (`self` reports its truth): while
  // it is not `stop_at`, checked before each pass or, body_first, after.
  void repeat(Prefix* self, Expr* cond, bool stop_at, bool body_first);

  // One pass of the body; false when the loop must stop.
  __attribute__((always_inline)) bool step() {
    if (holding) let_go();
    // A loop in value form, the common one, runs its pass without the
    // virtual call; a number holds nothing.
    if (as_value) {
      if (!as_value->IterV::step()) return false;
      if (is_counted_kind(as_value->result)) {
        holding = true;
        link_value(as_value->result, as_value->out);
      }
      return true;
    }
    if (!ctx.step()) return false;
    if (as_node) {
      holding = true;
      link(as_node->result);
    }
    return true;
  }
};

class P_Unary : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override;
  VType eval_comb(VType kind, VDatum& cell, Expr* args) override;
  virtual VType operate(VDatum& out, VType kind, VDatum& in);
};

class P_Binary : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override;
  VType eval_comb(VType kind, VDatum& cell, Expr* args) override;
  VType eval_reduce(VDatum& out, Expr* args) override;
  virtual VType operate(VDatum& out, VType lkind, VDatum& left, VType rkind, VDatum& right);
  // Steps 1 to 4 of evalV: take both scalar operands, leaving the surplus in
  // `args`; false (everything released) when one is not a scalar.
  bool take_operands(Expr*& args, VType& lkind, VDatum& left, VType& rkind, VDatum& right);
  // The same steps from where a caller stands: the first operand taken
  // (left_ok, with `first` the rest of a list it evaluated to); both taken.
  bool take_second(bool left_ok, Expr* first, Expr*& args, VType& lkind, VDatum& left, VType& rkind,
                   VDatum& right);
  bool operands_taken(bool left_ok, bool right_ok, Expr*& args, VType& lkind, VDatum& left, VType& rkind,
                      VDatum& right);
  // The rest of evalV for a source pair (a, b) once its first operand has
  // been evaluated to a value that is not a number; or to a number and the
  // second to a value that is not one. The operand cells are copies: `out`
  // may be where the first was evaluated.
  VType finish_first(X_List* pair, VType lkind, VDatum left, VDatum& out);
  VType finish_second(X_List* pair, VType lkind, VDatum left, VType rkind, VDatum right, VDatum& out);
};

class P_IsType : public Prefix {
public:
  VType type;
  P_IsType(const char* name, unsigned code, VType t) : Prefix(name, code), type(t) {}
  VType evalV(VDatum& out, Expr* args) override;
};

class P_ExpectType : public P_Wrapper {
public:
  VType type;
  P_ExpectType(const char* name, unsigned code, VType t) : P_Wrapper(name, code), type(t) {}
  void wrap(WrapX& ctx, Expr* args) override;
};

// ---- evaluation budget ----------------------------------------------------------
// Unlimited (negative) in the product. A fuzzing build sets a step budget so
// that endless loops and runaway recursion end; loops spend one step per pass.
// ^C in the interactive session spends it from a signal handler (hence the
// atomic, whose relaxed loads and stores are plain moves), so stopping a
// statement costs the loops and calls no check of their own.
extern std::atomic<long long> eval_budget;
// ---- native stack ----------------------------------------------------------------
// Evaluation recurses on the native stack as deep as the tree (a chain of
// a hundred thousand "+" in one source line is that deep), and so do calls.
// Below `native_floor` no evaluation descends further: the interpreter's
// stacks are reported exhausted, as for the value stack.
extern char* native_floor;
// The stack pointer is read directly where the platform allows: taking the
// frame's address would make every function on the evaluation path set up
// a frame pointer.
inline char* native_stack_pointer() {
#if defined(__x86_64__)
  char* sp;
  asm("mov %%rsp, %0" : "=r"(sp));
  return sp;
#else
  return static_cast<char*>(__builtin_frame_address(0));
#endif
}
inline bool native_stack_low() { return native_stack_pointer() < native_floor; }
// "Fatal: XStack overflow!" and the end of the process with exit code 1: the
// one report of an exhausted value stack or native stack. A fuzzing build
// (ZOT_FUZZING) ends only the current run: it spends the evaluation budget
// and returns.
#ifdef ZOT_FUZZING
void stack_overflow();
#else
[[noreturn]] void stack_overflow();
#endif
inline VType native_stack_overflow() {
  stack_overflow();
  return VType::Undef;
}
// For the other recursive paths: true when the overflow has been reported.
// A fuzzing build goes on after the report with its budget spent, and a run
// in that state (wound down) descends no further at all: otherwise each
// level of a deep recursion would try again on its way back (a block that
// re-evaluates itself twice), and the unwinding would take exponential time.
// The product's budget is spent only by ^C, which stops the statement.
inline bool native_stack_exhausted() {
  long long budget = eval_budget.load(std::memory_order_relaxed);
  if (__builtin_expect(!native_stack_low() && budget != 0, 1)) return false;
  if (budget != 0) native_stack_overflow();
  return true;
}

// e->evalV(out, true) for a non-null node, with the commonest nodes done
// without the virtual call: numbers, variables, and an operator or call term
// of the source, handed to its prefix directly. Only exact classes are
// recognised, so the result is the virtual call's. Numbers and variables are
// read without descending, so the native stack is checked only for the rest.
// A term evaluated through its shape: the number, or Undef when it has none
// or the shape gave up (nothing has been evaluated then). With an exception
// parked the shape is not tried: the general evaluation hands it up.
inline VType run_shape(X_Term* term, VDatum& out) {
  Shape* s = term->shape;
  if (!s || __builtin_expect(parked_exception != nullptr, 0)) return VType::Undef;
  if (s->epoch != shape_epoch && !refresh_shape(term)) return VType::Undef;
  Num n = s->run(s);
  if (n.kind == VType::Fixed)
    out.fixed = n.i;
  else if (n.kind == VType::Float)
    out.real = n.d;
  return n.kind;
}

// X_Term::evalV(out, true) once the native stack has been checked; without
// the shape when that has been tried.
inline VType eval_unshaped(X_Term* term, VDatum& out) {
  if (!term->prefix) return VType::Undef;
  VType kind;
  {
    RunningHold hold(term);   // as X_Term::evalV: its prefix may run code that drops it
    kind = term->prefix->evalV(out, term->args);
  }
  if (__builtin_expect(parked_exception != nullptr, 0)) return surface_parked(kind, out);
  return kind;
}
__attribute__((always_inline)) inline VType eval_term(X_Term* term, VDatum& out) {
  VType kind = run_shape(term, out);
  return kind != VType::Undef ? kind : eval_unshaped(term, out);
}

__attribute__((always_inline)) inline VType eval_node(Expr* e, VDatum& out) {
  // Tests in the order of how often each form is met, not a jump table.
  uint8_t form = e->form;
  if (form == FORM_TERM) return native_stack_exhausted() ? VType::Undef : eval_term(static_cast<X_Term*>(e), out);
  if (form == FORM_VARIABLE) return read_variable(static_cast<X_Variable*>(e), out);
  if (form == FORM_NUMBER) return number_of(e, out);
  if (form == FORM_STRING) return string_of_node(e, out);
  if (native_stack_exhausted()) return VType::Undef;
  return form == FORM_BLOCK ? static_cast<X_Block*>(e)->run(out) : e->evalV(out, true);
}

// The argument of an operator as the grammar builds it for two operands, a
// source pair (a, b) held by its term; null for any other argument. Its
// head and tail are the operands as written (either may be null).
inline X_List* source_pair(Expr* args) {
  return args && args->form == FORM_LIST && args->ref_count != 0 ? static_cast<X_List*>(args) : nullptr;
}

// eval_node for a node that its caller holds (a call's body, the body of
// an object context, a try's expression), once the native-stack check has
// been made (by the call, or the term just entered): the same evaluation
// without the check, the running hold and handing up a parked exception.
__attribute__((always_inline)) inline VType eval_node_unchecked(Expr* e, VDatum& out) {
  if (e->form == FORM_TERM) {
    X_Term* term = static_cast<X_Term*>(e);
    VType kind = run_shape(term, out);
    if (kind != VType::Undef || !term->prefix) return kind;
    return term->prefix->evalV(out, term->args);
  }
  return eval_node(e, out);
}

// A spent budget (0) stays spent: it must never count on into "unlimited".
// Counting (a fuzzing build) and stopping take the call; the product's path
// is one load and one test.
bool eval_budget_count(long long left);
inline bool eval_budget_spend() {
  long long left = eval_budget.load(std::memory_order_relaxed);
  if (__builtin_expect(left < 0, 1)) return true;
  return eval_budget_count(left);
}

// One pass of a loop in value form: the previous pass's value goes, the
// body's value is kept; a term body goes to its prefix directly.
__attribute__((always_inline)) inline bool P_Iterator::IterV::step() {
  if (held) {
    held = false;
    unlink_value(result, out);
  } else if (is_counted_kind(result)) {
    relink_value(result, out);
  }
  if (!eval_budget_spend()) {
    result = VType::Undef;
    return false;
  }
  // A block body runs without the dispatch: the loop has checked the native stack.
  result = !body ? VType::Undef : body->form == FORM_BLOCK ? static_cast<X_Block*>(body)->run(out)
                                                            : eval_node(body, out);
  if (result == VType::Exception) return false;
  if (is_counted_kind(result)) {   // a number holds nothing
    link_value(result, out);
    held = true;
  }
  return true;
}

// ---- argument access -----------------------------------------------------------

extern VType arg_kind;   // kind seen by the last get_arg, for expect_range
// With `thrown`, an exception raised by evaluating the last argument is
// handed back there (the answer is null) instead of being dropped.
Expr* get_arg(Expr*& args, Expr** thrown = nullptr);
Expr* take_arg(Expr*& args);
VType cons_rest(VType kind, VDatum& out, Expr* rest);

// The part of a scalar argument's taking after the node has been evaluated
// to anything but a number (node null: there was none): split a list, check
// the kind, release the node.
bool scalar_arg_rest(Prefix* self, Expr* node, Expr*& args, VType& kind, VDatum& cell);

// A scalar argument's taking once its node (`args`, not a list of them) has
// been evaluated to (kind, cell): a number is the common case.
inline bool scalar_taken(Prefix* self, Expr*& args, VType& kind, VDatum& cell) {
  Expr* node = args;
  if (kind == VType::Fixed || kind == VType::Float) {
    args = nullptr;
    relink(node);
    return true;
  }
  if (kind == VType::String && node->ref_count != 0) {   // a string held elsewhere: nothing to move
    args = nullptr;
    return true;
  }
  return scalar_arg_rest(self, node, args, kind, cell);
}

// Take the scalar operand `args` (a node, not a list of them) as
// get_scalar_arg does.
inline bool operand_scalar(Prefix* self, Expr*& args, VType& kind, VDatum& cell) {
  if (!args) return scalar_arg_rest(self, nullptr, args, kind, cell);
  kind = eval_node(args, cell);
  return scalar_taken(self, args, kind, cell);
}

// Inline, so that each operator's evalV has the steps for the source pair
// (a, b) in place.
inline bool P_Binary::take_operands(Expr*& args, VType& lkind, VDatum& left, VType& rkind, VDatum& right) {
  Expr* first;
  bool left_ok;
  // The source pair (a, b), held by its term; get_arg treats it the same way.
  if (X_List* pair = source_pair(args)) {
    first = pair->head;
    args = pair->tail;
    arg_kind = VType::List;
    left_ok = operand_scalar(this, first, lkind, left);
  } else {
    first = get_arg(args);
    // The rest may be borrowed from a list value that the first operand's
    // code drops.
    adjust_count(args, 1);
    left_ok = operand_scalar(this, first, lkind, left);
    adjust_count(args, -1);
  }
  return take_second(left_ok, first, args, lkind, left, rkind, right);
}

inline bool P_Binary::take_second(bool left_ok, Expr* first, Expr*& args, VType& lkind, VDatum& left,
                                  VType& rkind, VDatum& right) {
  relink(first);   // the rest of a list that the first argument evaluated to
  if (__builtin_expect(!left_ok && parked_exception != nullptr, 0)) {
    relink(args);   // the left operand threw: the right one is not evaluated
    return false;
  }
  // A string operand may be borrowed from a variable that the second
  // operand's code reassigns ("x + (x = 5)"): held until both are read.
  bool held = left_ok && lkind == VType::String && left.str.buffer;
  if (held) left.str.buffer->ref_count++;
  bool right_ok = operand_scalar(this, args, rkind, right);
  if (held) left.str.buffer->ref_count--;
  return operands_taken(left_ok, right_ok, args, lkind, left, rkind, right);
}

inline bool P_Binary::operands_taken(bool left_ok, bool right_ok, Expr*& args, VType& lkind, VDatum& left,
                                     VType& rkind, VDatum& right) {
  if (left_ok && right_ok) return true;
  if (left_ok) relink_value(lkind, left);
  if (right_ok) relink_value(rkind, right);
  relink(args);
  return false;
}

// ---- arithmetic and comparisons -----------------------------------------------
// The binary operations on numbers (the numeric module's arithmetic and
// comparisons): an integer function and a float function, either of which
// may be missing; an arithmetic float function answers a double, a
// comparison's an integer.

using FixFn2 = int32_t (*)(int32_t, int32_t);
using FltFn2 = double (*)(double, double);
using FltCmp = int32_t (*)(double, double);

// A result: an integer function's answer and a comparison's are Fixed, an
// arithmetic float function's is a Float.
inline VType number_answer(VDatum& out, int32_t v) {
  out.fixed = v;
  return VType::Fixed;
}
inline VType number_answer(VDatum& out, double v) {
  out.real = v;
  return VType::Float;
}

// Operand conversion: to an integer, to a double (other kinds act as 0);
// the cell is released once read.
int32_t operand_fixed(VType kind, VDatum& cell);
double operand_float(VType kind, VDatum& cell);
// An operand classified: integral (a Fixed) or not (a Float). A string
// counts as integral when its float reading equals its decimal integer
// reading ("3.0", "12abc", "abc"); any other kind acts as the Fixed 0.
struct NumOperand {
  bool integral;
  int32_t i;
  double d;
  double as_double() const { return integral ? (double)i : d; }
};
NumOperand classify_operand(VType kind, VDatum& cell);

// The choice between the two functions: two Fixed operands (or two integral
// ones, when both functions exist) go to the integer function, the others
// to the float function; strings count as the numbers they read as, any
// other kind as the Fixed 0. The operand cells are consumed.
VType operate_num(FixFn2 ifn, FltFn2 ffn, VDatum& out, VType lkind, VDatum& left, VType rkind, VDatum& right);
VType operate_num(FixFn2 ifn, FltCmp ffn, VDatum& out, VType lkind, VDatum& left, VType rkind, VDatum& right);

// Both operands numbers (Fixed or Float): operate_num with the functions
// known at compile time.
template <auto I, auto F>
inline VType numbers_answer(VDatum& out, VType lkind, VDatum& left, VType rkind, VDatum& right) {
  if constexpr (I != nullptr) {
    if (lkind == VType::Fixed && rkind == VType::Fixed) return number_answer(out, I(left.fixed, right.fixed));
  }
  if constexpr (F != nullptr) {   // a Float among them is never integral
    double a = lkind == VType::Fixed ? (double)left.fixed : left.real;
    double b = rkind == VType::Fixed ? (double)right.fixed : right.real;
    return number_answer(out, F(a, b));
  } else {
    int32_t a = lkind == VType::Fixed ? left.fixed : float_to_fixed(left.real);
    int32_t b = rkind == VType::Fixed ? right.fixed : float_to_fixed(right.real);
    return number_answer(out, I(a, b));
  }
}

// The evaluation of a term of a binary operation on numbers with integer
// function I and float function F (`self` is its prefix, whose operate is
// operate_num with the same functions): P_Binary::evalV, with the operands
// of a source pair that are numbers combined at once; any other operand
// carries on with the protocol's general steps from where it stands.
template <auto I, auto F>
VType eval_arith(P_Binary* self, Expr* args, VDatum& out) {
  X_List* pair = source_pair(args);
  if (!pair || !pair->head || !pair->tail) return self->P_Binary::evalV(out, args);
  // The first operand is evaluated into `out`, which is the caller's.
  VType lkind = eval_node(pair->head, out);
  if (lkind != VType::Fixed && lkind != VType::Float) return self->finish_first(pair, lkind, out, out);
  VDatum right;
  VType rkind = eval_node(pair->tail, right);
  if (rkind != VType::Fixed && rkind != VType::Float)
    return self->finish_second(pair, lkind, out, rkind, right, out);
  return numbers_answer<I, F>(out, lkind, out, rkind, right);
}

// Evaluate a node that the caller borrowed (read out of a place or a
// definition) and whose holder the node's own code may drop: it is held
// across the run and let go afterwards, the value kept alive for the caller
// (floating or owned elsewhere).
VType eval_borrowed(Expr* e, VDatum& out);
Expr* evalX_borrowed(Expr* e);

// Let go of an argument node that the caller owns (it is floating) once its
// value has been read into `cell`, keeping the value itself alive (and
// floating) for the consumer.
void drop_floating_arg(Expr* e, VType kind, VDatum& cell);
inline void drop_arg(Expr* e, VType kind, VDatum& cell) {
  if (e && e->ref_count == 0) drop_floating_arg(e, kind, cell);
}
// Let go of a node the caller owns, keeping `kept` (a node it may hold)
// alive and floating for the consumer; answers `kept`.
inline Expr* drop_keeping(Expr* dying, Expr* kept) {
  if (dying == kept) return kept;   // a node that is its own value stays with the consumer
  adjust_count(kept, 1);
  relink(dying);
  adjust_count(kept, -1);
  return kept;
}
// Evaluate an argument into `out`, then drop it as drop_arg does.
VType eval_taken(Expr* e, VDatum& out);
// View a node that an evalX produced as the value an evalV answers, then drop it.
VType view_taken(Expr* node, VDatum& out);
// Evaluate an argument to a node (evalX), then let go of it as drop_arg does,
// keeping the node alive (floating or owned elsewhere).
Expr* evalX_taken(Expr* e);

// ---- calls on another prefix's behalf ------------------------------------------

void invoke(Prefix* p, Expr* args);
// With `thrown`, an exception the prefix raised is handed back there (the
// answer is false) instead of being taken for a wrong kind.
bool apply_bool(Prefix* p, Expr* args, Expr** thrown = nullptr);
long apply_fixed(Prefix* p, Expr* args, long dflt);
double apply_float(Prefix* p, Expr* args, double dflt);
bool assign_fixed(Expr* target, long v);
bool assign_float(Expr* target, double v);
const char* eval_cstring(Expr* e, Prefix* p);   // caller frees with delete[]

// ---- predefined prefix table -----------------------------------------------------

constexpr unsigned PREDEF_COUNT = 135;
extern Prefix* predef_table[PREDEF_COUNT];
inline Prefix* predef(unsigned code) { return code < PREDEF_COUNT ? predef_table[code] : nullptr; }
unsigned predef_code(const Prefix* p);

// Truth value of a viewed scalar (Undef false, numbers non-zero, strings non-empty);
// answers false in `ok` for other kinds.
bool truth_of(VType kind, const VDatum& cell, bool& ok);

// Number conversions of the language: NaN and floats outside the 32-bit
// range give INT32_MIN (float_to_fixed, core/shape.h); strings are read as
// decimal text.
// A scalar (Fixed, Float or String) as a number; false for any other kind.
bool scalar_to(VType kind, const VDatum& cell, long& v);
bool scalar_to(VType kind, const VDatum& cell, double& v);
int32_t string_to_fixed(const S_string& s);
double string_to_float(const S_string& s);
