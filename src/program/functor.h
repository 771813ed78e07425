// User definitions that live in prefix scopes: constants, functors with
// their call frames on the value stack, and the definition nodes of the tree.
#pragma once
#include "core/prefix.h"

class FunctorScope;
class PrefixScope;
class SlotVar;
class P_Class;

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
inline void set_const_value(P_Const* c, Expr* e) {
  if (c) c->set_value(e);
}

// One formal parameter or member declaration (tag "Param").
struct Param {
  SlotVar* entry;           // linked (name count)
  int32_t index = 0;        // frame or member slot
  unsigned char lazy = 0;   // passed unevaluated
  Expr* dflt = nullptr;     // linked
  Param* next = nullptr;
  Param(SlotVar* e, bool by_ref);
  ~Param();
};
void free_params(Param* p);
// The parameters (or members) whose variables belong to `own`, the rest
// freed: when a definition's scope could not be opened (the scope stacks
// were full, reported), a name lands in an enclosing definition's table
// and would index that one's slots.
Param* own_params(Param* params, const class NameTab* own);

// Bind arguments to parameters into `slots` exactly as a call frame is
// bound: every parameter but the last takes the next argument, the last one
// the whole rest; defaults fill missing ones; non-lazy values are evaluated.
// Floating pieces of `args` are consumed. `self` is the functor whose frame
// is bound (null for object members). An argument (or default) that throws
// ends the binding: the exception is answered (else null), the parameters
// after it stay null and the arguments after it are not evaluated.
class P_Functor;
Expr* bind_params(Param* params, Expr* args, Expr** slots, P_Functor* self = nullptr);

// The integer node of a value-stack slot that carries a call's argument
// (see functor.cpp); static, so a release leaves it for reuse. Read like
// any X_Fixed.
class X_Fixed_Frame : public X_Fixed {
public:
  X_Fixed_Frame() : X_Fixed(0) {}
  void release() override {}
};
// The same for a float argument.
class X_Float_Frame : public X_Float {
public:
  X_Float_Frame() : X_Float(0) {}
  void release() override {}
};

// ---- the value stack ----------------------------------------------------------
namespace xstack {
constexpr int32_t SIZE = 1024;
extern Expr* slots[SIZE];
extern int32_t top;
// Reserve n null slots and answer the old top; exhaustion (of the slots, or
// of the native stack that nested calls use) ends the process with
// "Fatal: XStack overflow!" and exit code 1 (a fuzzing build answers -1).
int32_t reserve(int32_t n);
void release_slots(int32_t n);
// Whether a call of n slots may start (n = 0: only the native stack). When
// it may not, the overflow has been reported - which ends the process, or
// in a fuzzing build (ZOT_FUZZING) only the current run - and the call is
// not to be made.
bool fits(int32_t n);
}   // namespace xstack

// Set by the exception module: when `exception` was made by return, detach
// its value (the exception holds it no longer), destroy the exception, set
// `caught` and answer the value (floating or owned elsewhere).
extern Expr* (*catch_return)(Expr* exception, bool& caught);

class P_Functor : public PrefixR {
public:
  FunctorScope* vars;
  PrefixScope* pfxs;
  Param* params = nullptr;
  Expr* body = nullptr;   // linked
  int32_t nlocals = 0;
  Expr**** local_tab = nullptr;   // per ordinal, the address of the entry's slot field
  int32_t frame = -1;             // value-stack index of the innermost active call
  bool doomed = false;            // released during a call: finished when it returns
  bool printing = false;          // its definition is being printed
  bool reading = false;           // its definition is being read (from its head to its end)
  bool cleaning = false;          // cleanup is running (nested definitions may lead back here)

  explicit P_Functor(const char* name);   // named: registers in the open prefix scope
  P_Functor();                            // anonymous (lambdas, virtual implementations)

  VType evalV(VDatum& out, Expr* args) override;
  Expr* evalX(Expr* args) override;
  Expr** evalR(Expr* args) override;
  void log_ex(Logger& l) override;
  void expo_decls(Exporter& e) override;
  void expo_defs(Exporter& e) override;
  void impo_pfx_def(Importer& i, VarLinker* v, FuncLinker* f) override;
  void scope_in(bool defining) override;
  void scope_out(bool defining) override;
  void cleanup() override;
  void release() override;

  // An exception raised while the arguments are bound is left in `thrown`.
  template <int N>
  int32_t enter_frame(Expr* args, Expr*& thrown);
  template <int N>
  void leave_frame(int32_t old);
  template <int N>
  VType call(VDatum& out, Expr* args, Expr* outer);
  VType call_binding_nothing(VDatum& out, Expr* args);
  // Slots a call reserves: never 0, so that every active call counts
  // against the value stack and recursion always ends in its report.
  int32_t frame_size() const { return nlocals > 0 ? nlocals : 1; }
};

// The order a comparison gives two integers without being called: 1 for a
// functor written !(p q) = (p <?> q), -1 for !(p q) = (q <?> p), 0 for any
// other prefix (which must be called). Sorts of integers spend nearly all
// their time in such comparisons.
int plain_order(Prefix* f);
// Whether the place of g (a functor of one parameter) is taken without any
// script code running: its body only reads variables and literals and takes
// element places of arrays, lists and tables. Such places stay valid while
// no script code runs.
bool pure_place_function(Prefix* g);
// Whether g is written !(k) = (c{k}) with c a variable: its places are then
// the elements of the array c holds. Answers c's expression.
Expr* element_place_container(Prefix* g);
// The integer an operand stands for when it can be read without evaluating
// anything: an integer literal, or a variable holding an integer node (the
// exact classes); false, with nothing touched, otherwise.
bool plain_integer(Expr* e, int32_t& v);
// Whether `e` is an integer node that plain_order's comparison reads
// without a call (the exact integer node classes).
bool plain_fixed_node(const Expr* e);

void complete_functor(P_Functor* f, Param* params, Expr* body);
// Close a functor whose scopes were never opened (a group name without a member).
void close_unopened_functor(P_Functor* f);
void set_functor_body(P_Functor* f, Expr* body);
void log_functor_def(Logger& l, P_Functor* f);
void log_params(Logger& l, Param* params);

// Cleans up every prefix of a table, then destroys it. Prefixes that others
// still hold lose their name first, so nothing refers to the freed entries.
void drop_prefix_scope(PrefixScope* scope);

// ---- definition nodes ----------------------------------------------------------
// Each holds a count on its prefix; one that failed to get a name (a
// redefinition, `owns`) is owned by the node alone.

class DefVars : public Expr {
public:
  void log(Logger& l) override;
  VType evalV(VDatum&, bool) override { return VType::Undef; }
};

class DefFunctor : public Expr {
public:
  P_Functor* functor;
  bool owns;
  explicit DefFunctor(P_Functor* f);
  void log(Logger& l) override;
  void expo(Exporter& e) override;
  VType evalV(VDatum& out, bool) override {
    out.prefix = functor;
    return VType::Functor;
  }
  void release() override;
};

class GroupDefFunctor : public Expr {
public:
  P_Functor* functor;
  GroupDefFunctor* next = nullptr;   // linked
  bool owns;
  explicit GroupDefFunctor(P_Functor* f);
  void log(Logger& l) override;
  void expo(Exporter& e) override;
  VType evalV(VDatum& out, bool evaluate) override;
  void release() override;
};

class DefClass : public Expr {
public:
  P_Class* cls;
  bool owns;
  explicit DefClass(P_Class* c);
  void log(Logger& l) override;
  void expo(Exporter& e) override;
  VType evalV(VDatum& out, bool) override;
  void release() override;
};
