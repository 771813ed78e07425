// The evaluation protocol: prefix defaults and variants, argument taking,
// the typed checks and the calls made on another prefix's behalf.
#include "core/prefix.h"
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <typeinfo>
#include "core/args.h"
#include "core/numtext.h"
#include "diag/errors.h"
#include "diag/logger.h"
#include "program/names.h"

Prefix* predef_table[PREDEF_COUNT];
VType arg_kind = VType::Undef;
std::atomic<long long> eval_budget{-1};

bool eval_budget_count(long long left) {
  if (left == 0) return false;
  eval_budget.store(left - 1, std::memory_order_relaxed);
  return true;
}

// Well above the real end of the stack, so that the evaluation that trips
// the check and the report still fit: 512 KiB, or a quarter of a smaller
// stack. Found once, before main, on the thread that runs the interpreter;
// null (no check) where it cannot be.
constexpr size_t NATIVE_MARGIN = 512 * 1024;

#if defined(__GLIBC__)
extern "C" void* __libc_stack_end;   // the stack pointer as the process started
#endif

// The main thread's stack (static initialisation runs on it) from its size
// limit, without the walk of the process's mappings that asking the thread
// library costs: its top lies above the arguments and environment strings,
// which sit just over the stack pointer the process started with.
static char* main_stack_floor() {
#if defined(__GLIBC__)
  struct rlimit limit;
  if (!__libc_stack_end || getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur < 64 * 1024)
    return nullptr;
  char* top = static_cast<char*>(__libc_stack_end);
  for (char** e = environ; e && *e; e++) {
    char* end = *e + std::strlen(*e) + 1;
    if (end > top) top = end;
  }
  if (program_invocation_name) top = std::max(top, program_invocation_name + std::strlen(program_invocation_name) + 1);
  top += 4096;   // the strings' page and what the system put above them
  size_t size = limit.rlim_cur;
  return top - size + std::min(NATIVE_MARGIN, size / 4);
#else
  return nullptr;
#endif
}

static char* find_native_floor() {
  if (char* floor = main_stack_floor()) return floor;
  char* floor = nullptr;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return nullptr;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size >= 64 * 1024)
    floor = static_cast<char*>(addr) + std::min(NATIVE_MARGIN, size / 4);
  pthread_attr_destroy(&attr);
  return floor;
}
char* native_floor = find_native_floor();

void stack_overflow() {
  if (syslog) syslog->put_cstr("Fatal: XStack overflow!\n");
#ifdef ZOT_FUZZING
  // The fuzzing build ends the run instead of the process: with the budget
  // spent, every loop and call from here on stops and evaluation unwinds
  // through its ordinary returns.
  eval_budget = 0;
#else
  mem_set_hooks(nullptr, nullptr);   // no allocation trace of the teardown at exit
  std::exit(1);                      // the system streams are flushed at exit
#endif
}

unsigned predef_code(const Prefix* p) {
  for (unsigned code = 0; code < PREDEF_COUNT; code++)
    if (predef_table[code] == p) return code;
  return 0;
}

int32_t float_to_fixed(double x) {
  if (std::isnan(x) || x >= 2147483648.0 || x <= -2147483649.0) return INT32_MIN;
  return (int32_t)x;
}

int32_t string_to_fixed(const S_string& s) {
  unsigned len;
  unsigned char size;
  const void* chars = s.fetch(len, size);
  ParseChars in(chars, len, size);
  return parse_fixed(in, 10);
}

double string_to_float(const S_string& s) {
  unsigned len;
  unsigned char size;
  const void* chars = s.fetch(len, size);
  ParseChars in(chars, len, size);
  return parse_float(in);
}

bool truth_of(VType kind, const VDatum& cell, bool& ok) {
  ok = true;
  switch (kind) {
    case VType::Undef: return false;
    case VType::Fixed: return cell.fixed != 0;
    case VType::Float: return cell.real != 0.0;
    case VType::String: return cell.str.length != 0;
    default: ok = false; return false;
  }
}

// Let go of an argument expression after its value has been read, keeping the
// value alive: a string, prefix or node payload is protected across the
// release and left floating for its consumer.
void drop_floating_arg(Expr* e, VType kind, VDatum& cell) {
  switch (kind) {
    case VType::String: take_string_from(e, cell.str); return;
    case VType::Functor:
      link_prefix(cell.prefix);
      relink(e);
      cell.prefix->ref_count--;
      return;
    default:
      if (is_node_kind(kind))
        drop_keeping(e, cell.expr);
      else
        relink(e);
  }
}

VType eval_taken(Expr* e, VDatum& out) {
  if (!e) return VType::Undef;
  VType kind = eval_node(e, out);
  drop_arg(e, kind, out);
  return kind;
}

VType eval_borrowed(Expr* e, VDatum& out) {
  if (!e) return VType::Undef;
  link(e);
  VType kind = e->evalV(out, true);
  protect_value(kind, out);
  unlink(e);
  unprotect_value(kind, out);
  return kind;
}

Expr* evalX_borrowed(Expr* e) {
  if (!e) return nullptr;
  link(e);
  Expr* r = e->evalX();
  adjust_count(r, 1);
  unlink(e);
  adjust_count(r, -1);
  return r;
}

Expr* evalX_taken(Expr* e) {
  if (!e) return nullptr;
  Expr* node = e->evalX();
  if (node != e && e->ref_count == 0) {
    adjust_count(node, 1);
    relink(e);
    adjust_count(node, -1);
  }
  return node;
}

VType view_taken(Expr* node, VDatum& out) {
  if (!node) return VType::Undef;
  VType kind = node->evalV(out, false);
  drop_arg(node, kind, out);
  return kind;
}

// ---- construction -------------------------------------------------------------------

Prefix::Prefix(const char* text, unsigned code) {
  if (text) {
    PrefixScope* scope = innermost_open_prefix_scope();
    PrefixName* entry = scope ? static_cast<PrefixName*>(scope->lookup(text, true)) : nullptr;
    if (entry && entry->prefix) {
      report(new RePrefixError(text, entry->prefix));
      return;
    }
    if (entry) {
      entry->prefix = this;
      ref_count = 1;
      name = entry;
    }
  }
  if (code >= 1 && code < PREDEF_COUNT) predef_table[code] = this;
}

Prefix::Prefix(ModuleTag, const char* path) { name = new ("Modular/Name") Name(path); }

unsigned Prefix::hash() const { return name ? name->hash : 0; }
const char* Prefix::name_text() const { return name ? name->text : nullptr; }

// ---- defaults -----------------------------------------------------------------------

Expr* Prefix::evalX(Expr* args) {
  VDatum cell;
  return evalX_V(evalV(cell, args), cell);
}
VType Prefix::evalV(VDatum&, Expr*) { return VType::Undef; }
Expr** Prefix::evalR(Expr*) { return no_place(); }
bool Prefix::mutateX(Expr*, Expr*) { return false; }
bool Prefix::mutateV(VType, VDatum&, Expr*) { return false; }
VType Prefix::eval_comb(VType, VDatum&, Expr*) { return VType::Undef; }
VType Prefix::eval_reduce(VDatum&, Expr*) { return VType::Undef; }
void Prefix::log_ex(Logger& l) { l.put_cstr(name_text() ? name_text() : "").put_cstr(" {native}"); }
void Prefix::scope_in(bool) {}
void Prefix::scope_out(bool) {}
void Prefix::cleanup() {}
void Prefix::release() { delete this; }

Expr* PrefixX::evalX(Expr*) { return nullptr; }
// The node viewed; a floating node that the cell does not hold (an X_Prefix
// answers its prefix, a constant reference its value, a node may view as
// Undef) goes, its payload kept alive.
VType PrefixX::evalV(VDatum& out, Expr* args) { return view_taken(evalX(args), out); }

Expr* PrefixR::evalX(Expr* args) { return *evalR(args); }
VType PrefixR::evalV(VDatum& out, Expr* args) {
  Expr* node = *evalR(args);
  return node ? node->evalV(out, false) : VType::Undef;
}
Expr** PrefixR::evalR(Expr*) { return no_place(); }
// A place whose evaluation threw takes no store (the place answered is only
// a stand-in); the exception is parked and goes on.
bool PrefixR::mutateX(Expr* value, Expr* args) {
  Expr** place = evalR(args);
  return !parked_exception && mutateR_X(*place, value);
}
bool PrefixR::mutateV(VType kind, VDatum& cell, Expr* args) {
  Expr** place = evalR(args);
  return !parked_exception && mutateR_V(*place, kind, cell);
}

void WrapX::thrown(Expr* exception) {
  park_exception(exception);
  none();
}
void WrapX_V::protect_result(bool on) {
  if (on)
    protect_value(result, out);
  else
    unprotect_value(result, out);
}
void WrapX_V::let_go(Expr* body) { drop_arg(body, result, out); }
void WrapX_X::let_go(Expr* body) { drop_keeping(body, result); }

void WrapX_R::eval(Expr* body) {
  if (body)
    result = body->evalR();
  else
    none();
}
void WrapX_R::none() { result = no_place(); }

// Runs a wrapper or an iterator in the context of one evaluation mode.
template <class Host, class Ctx, class Base>
static auto run_in(Host* host, void (Host::*run)(Base&, Expr*), Ctx&& ctx, Expr* args) {
  (host->*run)(ctx, args);
  return ctx.result;
}

Expr* P_Wrapper::evalX(Expr* args) { return run_in(this, &P_Wrapper::wrap, WrapX_X(), args); }
VType P_Wrapper::evalV(VDatum& out, Expr* args) { return run_in(this, &P_Wrapper::wrap, WrapX_V(out), args); }
Expr** P_Wrapper::evalR(Expr* args) { return run_in(this, &P_Wrapper::wrap, WrapX_R(), args); }

void P_Iterator::IterV::finish() {
  if (held) unprotect_value(result, out);
  held = false;
}
bool P_Iterator::IterX::step() {
  if (held)
    unlink(result);
  else
    relink(result);
  held = false;
  if (!eval_budget_spend()) {
    result = nullptr;
    return false;
  }
  result = body ? body->evalX() : nullptr;
  if (!result) return false;
  link(result);
  held = true;
  return true;
}
void P_Iterator::IterX::finish() {
  if (held) adjust_count(result, -1);
  held = false;
}
Expr* P_Iterator::evalX(Expr* args) {
  IterX ctx;
  iterate(ctx, args);
  ctx.finish();
  return ctx.result;
}
VType P_Iterator::evalV(VDatum& out, Expr* args) {
  IterV ctx(out);
  iterate(ctx, args);
  ctx.finish();
  return ctx.result;
}
void P_Iterator::IterX::thrown(Expr* exception) {
  park_exception(exception);   // a node cannot carry it: it travels on from the next term
  result = nullptr;
}
void P_Iterator::iterate(IterContext&, Expr*) {}

LoopPasses::LoopPasses(P_Iterator::IterContext& c, Expr* a, Expr* body)
    : ctx(c),
      as_value(dynamic_cast<P_Iterator::IterV*>(&c)),
      as_node(as_value ? nullptr : dynamic_cast<P_Iterator::IterX*>(&c)),
      held_a(link(a)),
      held_b(link(body)) {
  ctx.body = body;
}

LoopPasses::~LoopPasses() {
  // The last value is still held while the arguments go.
  unlink(held_a);
  unlink(held_b);
  if (holding) let_go();
}

namespace {

// The shapes of a block whose statements and result all have current
// ones (at most `room` of them, the result's last); 0 otherwise.
int block_shapes(X_Block* block, Shape** shapes, int room) {
  int n = 0;
  auto shaped = [&](Expr* e) {
    if (!e || e->form != FORM_TERM || n == room) return false;
    Shape* s = static_cast<X_Term*>(e)->shape;
    if (!s || s->epoch != shape_epoch || s->run == shape_gives_up) return false;
    shapes[n++] = s;
    return true;
  };
  for (X_Block::SNode* sn = block->stmts; sn; sn = sn->next)
    if (!shaped(sn->stmt)) return 0;
  return shaped(block->result) ? n : 0;
}

constexpr int MAX_LOOP_SHAPES = 16;

}   // namespace

// One pass as step() makes it, for a value loop whose block runs through its
// shapes (n of them, current): their values are numbers, which hold nothing.
// A pass whose shape gives up is finished in the general way. False when
// the loop must stop.
__attribute__((always_inline)) inline bool LoopPasses::shaped_step(Shape** shapes, int n, X_Block* block) {
  VDatum& out = as_value->out;
  // What a pass finished in the general way left, let go as step() does.
  if (holding) let_go();
  if (as_value->held) {
    as_value->held = false;
    unlink_value(as_value->result, out);
  } else if (is_counted_kind(as_value->result)) {
    relink_value(as_value->result, out);
  }
  if (!eval_budget_spend()) {
    as_value->result = VType::Undef;
    return false;
  }
  // With an exception parked the pass goes the general way, which hands it up.
  if (__builtin_expect(parked_exception != nullptr, 0)) return finish_pass(0, block);
  Shape** last = shapes + n - 1;
  Shape** s = shapes;
  while (s != last && (*s)->run(*s).kind != VType::Undef) s++;
  Num r;
  if (s == last && (r = (*last)->run(*last)).kind != VType::Undef) {
    as_value->result = r.kind;
    if (r.kind == VType::Fixed)
      out.fixed = r.i;
    else
      out.real = r.d;
    return true;
  }
  return finish_pass(int(s - shapes), block);
}

// The rest of a pass whose statement k (or result, k the last) gave up.
bool LoopPasses::finish_pass(int k, X_Block* block) {
  VDatum& out = as_value->out;
  VType kind;
  X_Block::SNode* sn = block->stmts;
  for (int i = 0; i < k && sn; i++) sn = sn->next;
  if (sn) {   // a statement's shape gave up: the block from there on
    kind = block->run_from(sn, out);
  } else {   // the result's: the result as the block evaluates it
    kind = native_stack_exhausted() ? VType::Undef : eval_unshaped(static_cast<X_Term*>(block->result), out);
  }
  as_value->result = kind;
  if (kind == VType::Exception) return false;
  if (is_counted_kind(kind)) {
    holding = true;
    link_value(kind, out);
  }
  return true;
}

// The shapes of the loop's body when it is a block of shaped statements
// and the loop is in value form: their number, or 0.
#define LOOP_SHAPES(shapes, n)                                                                                \
  Shape* shapes[MAX_LOOP_SHAPES];                                                                             \
  X_Block* block = as_value && ctx.body && ctx.body->form == FORM_BLOCK ? static_cast<X_Block*>(ctx.body) : nullptr; \
  int n = block ? block_shapes(block, shapes, MAX_LOOP_SHAPES) : 0;                                          \
  uint64_t epoch = shape_epoch

void LoopPasses::count(Expr** place, int32_t from, int32_t to, bool down) {
  VDatum cell;
  int32_t i = down ? to : from;
  LOOP_SHAPES(shapes, n);
  // The passes run through the shapes until those may have been resolved
  // again; the rest in the general way, from the counter value reached.
  if (down) {
    do {
      cell.fixed = --i;
      store_at(*place, VType::Fixed, cell);
    } while ((n && epoch == shape_epoch ? shaped_step(shapes, n, block) : step()) && i != from);
  } else {
    do {
      cell.fixed = i;
      store_at(*place, VType::Fixed, cell);
    } while ((n && epoch == shape_epoch ? shaped_step(shapes, n, block) : step()) && ++i != to);
  }
}

// expect_bool(cond, stop_at) != stop_at, with a condition that has a shape
// read through it.
static inline bool condition_holds(Prefix* self, Expr* cond, bool stop_at) {
  if (cond && cond->form == FORM_TERM) {
    VDatum cell;
    VType kind = run_shape(static_cast<X_Term*>(cond), cell);
    if (kind == VType::Fixed) return (cell.fixed != 0) != stop_at;
    if (kind == VType::Float) return (cell.real != 0.0) != stop_at;
  }
  return self->expect_bool(cond, stop_at) != stop_at;
}

void LoopPasses::repeat(Prefix* self, Expr* cond, bool stop_at, bool body_first) {
  LOOP_SHAPES(shapes, n);
  auto pass = [&] { return n && epoch == shape_epoch ? shaped_step(shapes, n, block) : step(); };
  if (body_first) {
    while (pass() && condition_holds(self, cond, stop_at)) {}
  } else {
    while (condition_holds(self, cond, stop_at) && pass()) {}
  }
}
#undef LOOP_SHAPES

// ---- argument access ----------------------------------------------------------------

// Answer the head of a pair and leave its tail in `rest`. A floating pair is
// released with its head and tail protected, so both stay valid and floating.
static Expr* split_floating(X_List* pair, Expr*& rest, Expr* also_drop) {
  Expr* head = pair->head;
  Expr* tail = pair->tail;
  adjust_count(head, 1);
  adjust_count(tail, 1);
  relink(pair);
  if (also_drop && also_drop != pair) relink(also_drop);
  adjust_count(head, -1);
  adjust_count(tail, -1);
  rest = tail;
  return head;
}

static inline Expr* split_pair(X_List* pair, Expr*& rest, Expr* also_drop = nullptr) {
  if (pair->ref_count != 0 && !also_drop) {   // held elsewhere: nothing is released
    rest = pair->tail;
    return pair->head;
  }
  return split_floating(pair, rest, also_drop);
}

Expr* get_arg(Expr*& args, Expr** thrown) {
  if (!args) {
    arg_kind = VType::Undef;
    return nullptr;
  }
  if (args->form == FORM_LIST) {   // the commonest case: a source pair
    arg_kind = VType::List;
    return split_pair(static_cast<X_List*>(args), args);
  }
  VDatum cell;
  if (args->evalV(cell, false) == VType::List) {
    arg_kind = VType::List;
    return split_pair(cell.expr->as_list(), args);
  }
  Expr* last = args;
  VType kind = last->evalV(cell, true);
  arg_kind = kind;
  if (kind == VType::List && cell.expr && cell.expr->as_list()) {
    return split_pair(cell.expr->as_list(), args, last);
  }
  args = nullptr;
  if (kind == VType::Exception && thrown) {
    *thrown = cell.expr;
    relink(last);
    return nullptr;
  }
  Expr* node = drop_keeping(last, evalX_V(kind, cell));
  if (kind == VType::String) cell.str.relink();   // the node holds its own count now
  return node;
}

Expr* take_arg(Expr*& args) {
  if (!args) return nullptr;
  if (args->form == FORM_LIST) return split_pair(static_cast<X_List*>(args), args);
  VDatum cell;
  if (args->evalV(cell, false) == VType::List) return split_pair(cell.expr->as_list(), args);
  Expr* last = args;
  args = nullptr;
  return last;
}

bool scalar_arg_rest(Prefix* self, Expr* node, Expr*& args, VType& kind, VDatum& cell) {
  if (!node) {
    kind = VType::Undef;
  } else if (kind == VType::List && cell.expr && cell.expr->as_list()) {
    node = split_pair(cell.expr->as_list(), args, node);
    kind = node ? node->evalV(cell, false) : VType::Undef;
  } else {
    args = nullptr;
  }
  switch (kind) {
    case VType::Fixed:
    case VType::Float: relink(node); return true;
    case VType::String:
      if (node && node->ref_count == 0) take_string_from(node, cell.str);
      return true;
    default:
      // An exception is no wrong kind: it is parked by the release below.
      if (kind != VType::Exception) report(new ExpectScalarError(kind, cell, self));
      // Letting go of the operand may run a destructor that frees the rest
      // of the arguments (borrowed from the list just split): held across.
      adjust_count(args, 1);
      drop_arg(node, kind, cell);
      relink_value(kind, cell);
      adjust_count(args, -1);
      return false;
  }
}

static inline bool fetch_scalar(Prefix* self, Expr*& args, VType& kind, VDatum& cell) {
  return operand_scalar(self, args, kind, cell);
}

bool Prefix::get_scalar_arg(Expr*& args, VType& kind, VDatum& cell) {
  return fetch_scalar(this, args, kind, cell);
}

VType cons_rest(VType kind, VDatum& out, Expr* rest) {
  if (!rest) return kind;
  Expr* value = evalX_V(kind, out);
  if (kind == VType::String) out.str.relink();
  out.expr = new ("List/cons") X_List(value, rest);
  return VType::List;
}

// ---- typed checks ----------------------------------------------------------------------

void Prefix::refused_store(Expr* target) {
  if (!parked_exception) report(new ImmutableError(this, target));
}

bool scalar_to(VType kind, const VDatum& cell, long& v) {
  switch (kind) {
    case VType::Fixed: v = cell.fixed; return true;
    case VType::Float: v = float_to_fixed(cell.real); return true;
    case VType::String: v = string_to_fixed(cell.str); return true;
    default: return false;
  }
}
bool scalar_to(VType kind, const VDatum& cell, double& v) {
  switch (kind) {
    case VType::Fixed: v = cell.fixed; return true;
    case VType::Float: v = cell.real; return true;
    case VType::String: v = string_to_float(cell.str); return true;
    default: return false;
  }
}

// ---- operands of arithmetic ----------------------------------------------------------

// Let go of an operand cell once it has been read. Only strings (and, from a
// reduce, nodes and prefixes) hold anything.
static inline void drop_operand(VType kind, VDatum& cell) {
  if (kind != VType::Fixed && kind != VType::Float) relink_value(kind, cell);
}

// A converted operand, released once read; any other kind acts as 0.
template <class T>
static T converted_operand(VType kind, VDatum& cell) {
  T v;
  bool ok = scalar_to(kind, cell, v);
  drop_operand(kind, cell);
  return ok ? v : 0;
}
int32_t operand_fixed(VType kind, VDatum& cell) { return (int32_t)converted_operand<long>(kind, cell); }
double operand_float(VType kind, VDatum& cell) { return converted_operand<double>(kind, cell); }

NumOperand classify_operand(VType kind, VDatum& cell) {
  switch (kind) {
    case VType::Fixed: return {true, cell.fixed, 0};
    case VType::Float: return {false, 0, cell.real};
    case VType::String: {
      int32_t i = string_to_fixed(cell.str);
      double d = string_to_float(cell.str);
      cell.str.relink();
      if (d == (double)i) return {true, i, 0};
      return {false, 0, d};
    }
    default: drop_operand(kind, cell); return {true, 0, 0};
  }
}

template <class R>
static VType operate_num_with(FixFn2 ifn, R (*ffn)(double, double), VDatum& out, VType lkind, VDatum& left,
                              VType rkind, VDatum& right) {
  if (lkind == VType::Fixed && rkind == VType::Fixed && ifn)
    return number_answer(out, ifn(left.fixed, right.fixed));
  if (ifn && ffn) {
    NumOperand a = classify_operand(lkind, left);
    NumOperand b = classify_operand(rkind, right);
    if (a.integral && b.integral) return number_answer(out, ifn(a.i, b.i));
    return number_answer(out, ffn(a.as_double(), b.as_double()));
  }
  if (ffn) {
    double a = operand_float(lkind, left);
    double b = operand_float(rkind, right);
    return number_answer(out, ffn(a, b));
  }
  if (ifn) {
    int32_t a = operand_fixed(lkind, left);
    int32_t b = operand_fixed(rkind, right);
    return number_answer(out, ifn(a, b));
  }
  drop_operand(lkind, left);
  drop_operand(rkind, right);
  return VType::Undef;
}

VType operate_num(FixFn2 ifn, FltFn2 ffn, VDatum& out, VType lkind, VDatum& left, VType rkind, VDatum& right) {
  return operate_num_with(ifn, ffn, out, lkind, left, rkind, right);
}
VType operate_num(FixFn2 ifn, FltCmp ffn, VDatum& out, VType lkind, VDatum& left, VType rkind, VDatum& right) {
  return operate_num_with(ifn, ffn, out, lkind, left, rkind, right);
}

template <class T>
static T scalar_or_report(Prefix* self, VType kind, VDatum& cell, T dflt) {
  T v;
  if (scalar_to(kind, cell, v)) return v;
  // An exception is no wrong kind: the caller's release of it parks it.
  if (kind != VType::Exception) report(new ExpectScalarError(kind, cell, self));
  return dflt;
}

long Prefix::fixed_of(VType kind, VDatum& cell, long dflt) {
  return scalar_or_report(this, kind, cell, dflt);
}
double Prefix::float_of(VType kind, VDatum& cell, double dflt) {
  return scalar_or_report(this, kind, cell, dflt);
}

bool Prefix::bool_of(VType kind, VDatum& cell, bool dflt) {
  bool ok;
  bool answer = truth_of(kind, cell, ok);
  if (ok) return answer;
  if (kind != VType::Exception) report(new ExpectBoolError(kind, cell, this));
  return dflt;
}

// expect_fixed and expect_float: a null expression answers the default.
template <class T>
static T expect_number(Prefix* self, Expr* e, T dflt) {
  if (!e) return dflt;
  VDatum cell;
  VType kind = e->evalV(cell, true);
  T answer = scalar_or_report(self, kind, cell, dflt);
  drop_arg(e, kind, cell);
  relink_value(kind, cell);
  return answer;
}

long Prefix::expect_fixed(Expr* e, long dflt) { return expect_number(this, e, dflt); }
double Prefix::expect_float(Expr* e, double dflt) { return expect_number(this, e, dflt); }

// expect_bool for every kind but Fixed, kept out of its fast path (and the
// conditional's, which has that path inline).
bool Prefix::expect_bool_rest(Expr* e, VType kind, VDatum& cell, bool dflt) {
  bool answer = bool_of(kind, cell, dflt);
  drop_arg(e, kind, cell);
  relink_value(kind, cell);
  return answer;
}

bool Prefix::expect_bool(Expr* e, bool dflt) {
  if (!e) return dflt;
  VDatum cell;
  VType kind = eval_node(e, cell);
  if (kind == VType::Fixed) {   // the common case: a comparison
    relink(e);
    return cell.fixed != 0;
  }
  return expect_bool_rest(e, kind, cell, dflt);
}

// The text of a number as a new 8-bit string ("Num/coerce").
static void number_string(VType kind, const VDatum& cell, S_string& out) {
  char buf[48];
  int n = kind == VType::Fixed ? fixed_to_text(buf, cell.fixed) : float_to_text(buf, cell.real);
  char* p = out.alloc("Num/coerce", (unsigned)n, 0);
  if (p) std::memcpy(p, buf, (size_t)n);
}

bool Prefix::string_of(VType kind, VDatum& cell, S_string& out) {
  switch (kind) {
    case VType::String: out = cell.str; return true;
    case VType::Fixed:
    case VType::Float: number_string(kind, cell, out); return true;
    default:
      out.s_clear();
      if (kind != VType::Exception) report(new ExpectScalarError(kind, cell, this));
      return false;
  }
}

bool Prefix::expect_string(Expr* e, S_string& out) {
  out.s_clear();
  if (!e) return false;
  VDatum cell;
  VType kind = e->evalV(cell, true);
  drop_arg(e, kind, cell);
  if (string_of(kind, cell, out)) return true;
  relink_value(kind, cell);
  return false;
}

// One reading of a range for every caller: the argument cursor's.
FixedRange& Prefix::expect_range(Expr* args, FixedRange& range) {
  Args a(this, args);
  range = a.whole().range(range);
  return range;
}

bool Prefix::expect_term(Expr* e, bool evaluate, Prefix*& pfx, Expr*& args) {
  VDatum cell;
  VType kind = e ? e->evalV(cell, evaluate) : VType::Undef;
  X_Term* term = kind == VType::Term && cell.expr ? cell.expr->as_term() : nullptr;
  if (term) {
    pfx = term->prefix;
    args = term->args;
    return true;
  }
  if (kind != VType::Exception) report(new ExpectTypeError(e, VType::Term, kind, cell, this));
  relink_value(kind, cell);
  return false;
}

bool Prefix::expect_block(Expr* e, bool evaluate, X_Block*& block) {
  VDatum cell;
  VType kind = e ? e->evalV(cell, evaluate) : VType::Undef;
  if (kind == VType::Block) {
    block = static_cast<X_Block*>(cell.expr);
    return true;
  }
  if (kind != VType::Exception) report(new ExpectTypeError(e, VType::Block, kind, cell, this));
  relink_value(kind, cell);
  return false;
}

Prefix* Prefix::expect_prefix(Expr* e) {
  VDatum cell;
  VType kind = e ? e->evalV(cell, true) : VType::Undef;
  if (kind == VType::Functor) {
    drop_arg(e, kind, cell);
    return cell.prefix;
  }
  if (kind != VType::Exception) report(new ExpectTypeError(e, VType::Functor, kind, cell, this));
  drop_arg(e, kind, cell);
  relink_value(kind, cell);
  return nullptr;
}

X_Object* Prefix::expect_object(Expr* e) {
  VDatum cell;
  VType kind = e ? e->evalV(cell, true) : VType::Undef;
  if (kind == VType::Object) return reinterpret_cast<X_Object*>(cell.expr);
  if (kind != VType::Exception) report(new ExpectTypeError(e, VType::Object, kind, cell, this));
  drop_arg(e, kind, cell);
  relink_value(kind, cell);
  return nullptr;
}

External* Prefix::expect_external(const char* type, Expr* e) {
  if (!e) return nullptr;
  VDatum cell;
  VType kind = e->evalV(cell, true);
  if (kind == VType::External) {
    // The wrapper is let go like any checked argument; the native object
    // is not the wrapper's, so it stays.
    X_Extern* x = static_cast<X_Extern*>(cell.expr);
    External* found = nullptr;
    if (x->type_name == type || (x->type_name && type && std::strcmp(x->type_name, type) == 0))
      found = x->external;
    else
      report(new WrongExternError(e, this, type, x->type_name));
    drop_arg(e, kind, cell);
    relink_value(kind, cell);
    return found;
  }
  if (kind != VType::Exception) report(new ExpectTypeError(e, VType::External, kind, cell, this));
  drop_arg(e, kind, cell);
  relink_value(kind, cell);
  return nullptr;
}

Expr** Prefix::expectR_X(Expr* e) {
  Expr** place = e ? e->evalR() : no_place();
  if (place == &null_ref) refused_store(e);
  return place;
}

// ---- calls on another prefix's behalf -----------------------------------------------

// A prefix called on another's behalf is usually taken from a value, whose
// holder the call may drop (a lambda that reassigns its own variable): it
// is held for the call and left as the caller had it (floating or owned
// elsewhere) afterwards.
static VType call_held(Prefix* p, VDatum& cell, Expr* args) {
  p->ref_count++;
  VType kind = p->evalV(cell, args);
  p->ref_count--;
  return kind;
}

void invoke(Prefix* p, Expr* args) {
  if (!p) return;
  link(args);
  VDatum cell;
  VType kind = call_held(p, cell, args);
  relink_value(kind, cell);
  unlink(args);
}

bool apply_bool(Prefix* p, Expr* args, Expr** thrown) {
  if (!p) return false;
  VDatum cell;
  VType kind = call_held(p, cell, args);
  if (kind == VType::Exception && thrown) {
    *thrown = cell.expr;
    return false;
  }
  bool ok;
  bool answer = truth_of(kind, cell, ok);
  if (!ok && kind != VType::Exception) report(new ExpectBoolError(kind, cell, nullptr));
  relink_value(kind, cell);
  return answer;
}

// apply_fixed and apply_float: Undef answers the default silently.
template <class T>
static T apply_number(Prefix* p, Expr* args, T dflt, VType want) {
  if (!p) return dflt;
  VDatum cell;
  VType kind = call_held(p, cell, args);
  T answer = dflt, v;
  if (scalar_to(kind, cell, v))
    answer = v;
  else if (kind != VType::Undef && kind != VType::Exception)
    report(new ExpectCallTypeError(p, args, want, kind, cell, nullptr));
  relink_value(kind, cell);
  return answer;
}

long apply_fixed(Prefix* p, Expr* args, long dflt) { return apply_number(p, args, dflt, VType::Fixed); }
double apply_float(Prefix* p, Expr* args, double dflt) { return apply_number(p, args, dflt, VType::Float); }

bool assign_fixed(Expr* target, long v) {
  VDatum cell;
  cell.fixed = (int32_t)v;
  return mutateX_V(target, VType::Fixed, cell);
}

bool assign_float(Expr* target, double v) {
  VDatum cell;
  cell.real = v;
  return mutateX_V(target, VType::Float, cell);
}

const char* eval_cstring(Expr* e, Prefix* p) {
  static Prefix anonymous;
  if (!p) p = &anonymous;
  S_string s;
  if (!p->expect_string(e, s)) return nullptr;
  char* text = s.to_cstring();
  s.relink();
  return text;
}

// ---- standard operation shapes ----------------------------------------------------------

VType P_Unary::operate(VDatum&, VType, VDatum&) { return VType::Undef; }
VType P_Unary::evalV(VDatum& out, Expr* args) {
  VType kind;
  VDatum cell;
  if (!fetch_scalar(this, args, kind, cell)) {
    relink(args);   // the rest of an evaluated list is floating
    return VType::Undef;
  }
  VType r = operate(out, kind, cell);
  return args ? cons_rest(r, out, args) : r;
}
VType P_Unary::eval_comb(VType kind, VDatum& cell, Expr*) {
  if (!is_scalar(kind)) return VType::Undef;
  VDatum copy = cell;
  return operate(cell, kind, copy);
}

VType P_Binary::operate(VDatum&, VType, VDatum&, VType, VDatum&) { return VType::Undef; }

// An operand taken as it was evaluated: a number, or a string its node
// (held by the pair) still holds.
static inline bool taken_as_is(Expr* node, VType kind) {
  return kind == VType::Fixed || kind == VType::Float || (kind == VType::String && node->ref_count != 0);
}

VType P_Binary::evalV(VDatum& out, Expr* args) {
  VType lkind, rkind;
  VDatum left, right;
  // The source pair (a, b) of two scalars, the common case: take_operands'
  // steps without taking anything apart.
  if (X_List* pair = source_pair(args); pair && pair->head && pair->tail) {
    lkind = eval_node(pair->head, left);
    if (!taken_as_is(pair->head, lkind)) return finish_first(pair, lkind, left, out);
    // A string held until both are read, as take_operands holds it.
    S_buffer* held = lkind == VType::String ? left.str.buffer : nullptr;
    if (held) held->ref_count++;
    rkind = eval_node(pair->tail, right);
    if (held) held->ref_count--;
    if (!taken_as_is(pair->tail, rkind)) return finish_second(pair, lkind, left, rkind, right, out);
    return operate(out, lkind, left, rkind, right);
  }
  if (!take_operands(args, lkind, left, rkind, right)) return VType::Undef;
  VType r = operate(out, lkind, left, rkind, right);
  return args ? cons_rest(r, out, args) : r;
}
VType P_Binary::finish_first(X_List* pair, VType lkind, VDatum left, VDatum& out) {
  Expr* first = pair->head;
  Expr* rest = pair->tail;
  VType rkind;
  VDatum right;
  bool left_ok = scalar_taken(this, first, lkind, left);
  if (!take_second(left_ok, first, rest, lkind, left, rkind, right)) return VType::Undef;
  VType r = operate(out, lkind, left, rkind, right);
  return rest ? cons_rest(r, out, rest) : r;
}

VType P_Binary::finish_second(X_List* pair, VType lkind, VDatum left, VType rkind, VDatum right, VDatum& out) {
  Expr* rest = pair->tail;
  bool right_ok = scalar_taken(this, rest, rkind, right);
  if (!operands_taken(true, right_ok, rest, lkind, left, rkind, right)) return VType::Undef;
  VType r = operate(out, lkind, left, rkind, right);
  return rest ? cons_rest(r, out, rest) : r;
}

VType P_Binary::eval_comb(VType kind, VDatum& cell, Expr* args) {
  VType rkind;
  VDatum right;
  if (!is_scalar(kind)) return VType::Undef;
  if (!get_scalar_arg(args, rkind, right)) {
    relink(args);   // the rest of a list the operand evaluated to
    return VType::Undef;
  }
  VDatum copy = cell;
  return cons_rest(operate(cell, kind, copy, rkind, right), cell, args);
}
VType P_Binary::eval_reduce(VDatum& out, Expr* args) {
  Expr* thrown = nullptr;
  Expr* a = get_arg(args, &thrown);
  adjust_count(args, 1);   // the rest, borrowed, outlives each argument's code
  VType kind = a ? a->evalV(out, true) : VType::Undef;
  drop_arg(a, kind, out);
  while (args && kind != VType::Exception && !thrown) {
    adjust_count(args, -1);
    Expr* b = get_arg(args, &thrown);
    adjust_count(args, 1);
    VDatum right;
    // The folded value may be borrowed from what the next argument drops.
    protect_value(kind, out);
    VType rkind = b ? b->evalV(right, true) : VType::Undef;
    unprotect_value(kind, out);
    drop_arg(b, rkind, right);
    if (rkind == VType::Exception || thrown) {
      // An element threw: the fold ends with it.
      relink_value(kind, out);
      if (!thrown) thrown = right.expr;
      break;
    }
    VDatum copy = out;
    kind = operate(out, kind, copy, rkind, right);
  }
  adjust_count(args, -1);
  relink(args);
  if (thrown) {
    out.expr = thrown;
    return VType::Exception;
  }
  return kind;
}

VType P_IsType::evalV(VDatum& out, Expr* args) {
  Args a(this, args);
  VType kind = a.whole().value().kind;
  if (a.thrown()) return a.rethrow(out);
  out.fixed = kind == type ? 1 : 0;
  return VType::Fixed;
}

void P_ExpectType::wrap(WrapX& ctx, Expr* args) {
  Args a(this, args);
  if (a.value(type).kind != type) return a.rethrow(ctx);
  Expr* body = a.rest();
  ctx.eval(body);
  ctx.let_go(body);
}

Expr* FixedRange::eval() const {
  return new ("Range") X_List(new ("Range/From") X_Fixed(from), new ("Range/To") X_Fixed(to));
}
