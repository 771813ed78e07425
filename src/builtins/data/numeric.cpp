// The numeric builtin module: number tests and guards, integer and float
// arithmetic with promotion, bit operations, comparisons, maths and random numbers.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <typeinfo>
#include "diag/errors.h"
#include "program/functor.h"
#include "program/module.h"
#include "program/names.h"

namespace {

using FixFn1 = int32_t (*)(int32_t);
using FltFn1 = double (*)(double);
using FixFn2 = int32_t (*)(int32_t, int32_t);
using FltFn2 = double (*)(double, double);
using FixCmp = int32_t (*)(int32_t, int32_t);
using FltCmp = int32_t (*)(double, double);

// Integer arithmetic wraps modulo 2^32: it is done on unsigned words.
inline int32_t wrap(uint32_t v) { return (int32_t)v; }
inline uint32_t u(int32_t v) { return (uint32_t)v; }

// ---- operand conversion ----------------------------------------------------------
// An operand after conversion: integral (a Fixed) or not (a Float).
struct Num {
  bool integral;
  int32_t i;
  double d;
};

// Let go of an operand cell once it has been read. Only strings (and, from a
// reduce, nodes and prefixes) hold anything.
inline void drop_operand(VType kind, VDatum& cell) {
  if (kind != VType::Fixed && kind != VType::Float) relink_value(kind, cell);
}

int32_t to_fixed(VType kind, VDatum& cell) {
  switch (kind) {
    case VType::Fixed: return cell.fixed;
    case VType::Float: return float_to_fixed(cell.real);
    case VType::String: {
      int32_t v = string_to_fixed(cell.str);
      cell.str.relink();
      return v;
    }
    default: drop_operand(kind, cell); return 0;
  }
}

double to_float(VType kind, VDatum& cell) {
  switch (kind) {
    case VType::Fixed: return cell.fixed;
    case VType::Float: return cell.real;
    case VType::String: {
      double v = string_to_float(cell.str);
      cell.str.relink();
      return v;
    }
    default: drop_operand(kind, cell); return 0;
  }
}

// A string counts as integral when its float reading equals its decimal
// integer reading ("3.0", "12abc", "abc"); any other kind acts as the Fixed 0.
Num classify(VType kind, VDatum& cell) {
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

inline double as_double(const Num& n) { return n.integral ? (double)n.i : n.d; }

// ---- prefix classes --------------------------------------------------------------

class P_IsNum : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    VDatum cell;
    VType kind = args ? args->evalV(cell, true) : VType::Undef;
    // Keep the value alive across the release of a floating argument, then drop it.
    link_value(kind, cell);
    relink(args);
    if (kind == VType::String) {
      if (cell.str.buffer) cell.str.buffer->ref_count--;
    } else if (kind == VType::Functor) {
      cell.prefix->ref_count--;
    } else if (is_node_kind(kind)) {
      adjust_count(cell.expr, -1);
    }
    relink_value(kind, cell);
    out.fixed = kind == VType::Fixed || kind == VType::Float ? 1 : 0;
    return VType::Fixed;
  }
};

class P_UnaryNum : public P_Unary {
public:
  FixFn1 ifn;
  FltFn1 ffn;
  P_UnaryNum(const char* name, unsigned code, FixFn1 i, FltFn1 f) : P_Unary(name, code), ifn(i), ffn(f) {}
  VType operate(VDatum& out, VType kind, VDatum& in) override {
    if (kind == VType::Fixed && ifn) {   // the common case first
      out.fixed = ifn(in.fixed);
      return VType::Fixed;
    }
    if (ifn && ffn) {
      Num n = classify(kind, in);
      if (n.integral) {
        out.fixed = ifn(n.i);
        return VType::Fixed;
      }
      out.real = ffn(n.d);
      return VType::Float;
    }
    if (ffn) {
      out.real = ffn(to_float(kind, in));
      return VType::Float;
    }
    if (ifn) {
      out.fixed = ifn(to_fixed(kind, in));
      return VType::Fixed;
    }
    drop_operand(kind, in);
    return VType::Undef;
  }
};

class P_BinaryNum : public P_Binary {
public:
  FixFn2 ifn;
  FltFn2 ffn;
  P_BinaryNum(const char* name, unsigned code, FixFn2 i, FltFn2 f) : P_Binary(name, code), ifn(i), ffn(f) {}
  VType operate(VDatum& out, VType lkind, VDatum& left, VType rkind, VDatum& right) override {
    if (lkind == VType::Fixed && rkind == VType::Fixed && ifn) {
      out.fixed = ifn(left.fixed, right.fixed);
      return VType::Fixed;
    }
    if (ifn && ffn) {
      Num a = classify(lkind, left);
      Num b = classify(rkind, right);
      if (a.integral && b.integral) {
        out.fixed = ifn(a.i, b.i);
        return VType::Fixed;
      }
      out.real = ffn(as_double(a), as_double(b));
      return VType::Float;
    }
    if (ffn) {
      double a = to_float(lkind, left);
      double b = to_float(rkind, right);
      out.real = ffn(a, b);
      return VType::Float;
    }
    if (ifn) {
      int32_t a = to_fixed(lkind, left);
      int32_t b = to_fixed(rkind, right);
      out.fixed = ifn(a, b);
      return VType::Fixed;
    }
    drop_operand(lkind, left);
    drop_operand(rkind, right);
    return VType::Undef;
  }
};

class P_CmpNum : public P_Binary {
public:
  FixCmp ifn;
  FltCmp ffn;
  P_CmpNum(const char* name, unsigned code, FixCmp i, FltCmp f) : P_Binary(name, code), ifn(i), ffn(f) {}
  VType operate(VDatum& out, VType lkind, VDatum& left, VType rkind, VDatum& right) override {
    if (lkind == VType::Fixed && rkind == VType::Fixed && ifn) {
      out.fixed = ifn(left.fixed, right.fixed);
      return VType::Fixed;
    }
    if (ifn && ffn) {
      Num a = classify(lkind, left);
      Num b = classify(rkind, right);
      out.fixed = a.integral && b.integral ? ifn(a.i, b.i) : ffn(as_double(a), as_double(b));
    } else if (ffn) {
      double a = to_float(lkind, left);
      double b = to_float(rkind, right);
      out.fixed = ffn(a, b);
    } else {
      int32_t a = to_fixed(lkind, left);
      int32_t b = to_fixed(rkind, right);
      out.fixed = ifn ? ifn(a, b) : 0;
    }
    return VType::Fixed;
  }
};

class P_Rand : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    long n = expect_fixed(get_arg(args), 0);
    relink(args);
    long r = std::rand();
    out.fixed = (int32_t)(n == 0 ? r : r % n);   // C remainder; long, so -1 cannot trap
    return VType::Fixed;
  }
};

class P_Randomize : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    int32_t seed;
    if (args) {
      seed = (int32_t)expect_fixed(get_arg(args), 0);
      relink(args);
    } else {
      seed = (int32_t)std::time(nullptr);
    }
    std::srand((unsigned)seed);
    out.fixed = seed;
    return VType::Fixed;
  }
};

class P_IntLit : public Prefix {
public:
  int32_t selector;
  P_IntLit(const char* name, unsigned code, int32_t s) : Prefix(name, code), selector(s) {}
  VType evalV(VDatum& out, Expr*) override {
    out.fixed = selector > 0 ? INT32_MAX : INT32_MIN;
    return VType::Fixed;
  }
};

class P_FloatLit : public Prefix {
public:
  int32_t selector;
  P_FloatLit(const char* name, unsigned code, int32_t s) : Prefix(name, code), selector(s) {}
  VType evalV(VDatum& out, Expr*) override {
    out.real = selector > 0 ? HUGE_VAL : selector < 0 ? -HUGE_VAL : std::nan("");
    return VType::Float;
  }
};

// ---- integer functions -------------------------------------------------------------

int32_t f_neg(int32_t a) { return wrap(0u - u(a)); }
int32_t f_not(int32_t a) { return ~a; }
int32_t f_abs(int32_t a) { return a < 0 ? f_neg(a) : a; }
int32_t f_sgn(int32_t a) { return a < 0 ? -1 : a > 0 ? 1 : 0; }
int32_t f_ident(int32_t a) { return a; }

// Bit scans by halving: upper 16, 8 and 4 bits, then single bits.
int32_t f_bitset_hi(int32_t a) {
  uint32_t v = u(a);
  if (!v) return -1;
  int32_t pos = 0;
  if (v & 0xFFFF0000u) {
    v >>= 16;
    pos += 16;
  }
  if (v & 0xFF00u) {
    v >>= 8;
    pos += 8;
  }
  if (v & 0xF0u) {
    v >>= 4;
    pos += 4;
  }
  while (v > 1) {
    v >>= 1;
    pos++;
  }
  return pos;
}
int32_t f_bitset_lo(int32_t a) {
  uint32_t v = u(a);
  if (!v) return -1;
  int32_t pos = 0;
  if (!(v & 0xFFFFu)) {
    v >>= 16;
    pos += 16;
  }
  if (!(v & 0xFFu)) {
    v >>= 8;
    pos += 8;
  }
  if (!(v & 0xFu)) {
    v >>= 4;
    pos += 4;
  }
  while (!(v & 1u)) {
    v >>= 1;
    pos++;
  }
  return pos;
}
int32_t f_bitclr_hi(int32_t a) { return f_bitset_hi(~a); }
int32_t f_bitclr_lo(int32_t a) { return f_bitset_lo(~a); }

const uint8_t nibble_count[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
const uint8_t nibble_rev[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

int32_t f_bitset_count(int32_t a) {
  uint32_t v = u(a);
  int32_t n = 0;
  for (int k = 0; k < 8; k++, v >>= 4) n += nibble_count[v & 15u];
  return n;
}
int32_t f_bitclr_count(int32_t a) { return f_bitset_count(~a); }
int32_t f_bitrev(int32_t a) {
  uint32_t v = u(a), r = 0;
  for (int k = 0; k < 8; k++, v >>= 4) r = (r << 4) | nibble_rev[v & 15u];
  return wrap(r);
}

int32_t f_add(int32_t a, int32_t b) { return wrap(u(a) + u(b)); }
int32_t f_sub(int32_t a, int32_t b) { return wrap(u(a) - u(b)); }
int32_t f_mul(int32_t a, int32_t b) { return wrap(u(a) * u(b)); }

// Division by -1 is negation (INT_MIN / -1 wraps to INT_MIN), remainder 0.
inline int32_t quot(int32_t a, int32_t b) { return b == -1 ? f_neg(a) : a / b; }
inline int32_t rem(int32_t a, int32_t b) { return b == -1 ? 0 : a % b; }
inline bool zero_divisor(int32_t a, int32_t b) {
  if (b != 0) return false;
  report(new ZeroDivError(a));
  return true;
}

int32_t f_idiv(int32_t a, int32_t b) { return zero_divisor(a, b) ? 0 : quot(a, b); }
int32_t f_irem(int32_t a, int32_t b) { return zero_divisor(a, b) ? 0 : rem(a, b); }
int32_t f_rdiv(int32_t a, int32_t b) {
  if (zero_divisor(a, b)) return 0;
  return quot(a < 0 ? wrap(u(a) - u(b) + 1u) : a, b);
}
int32_t f_rrem(int32_t a, int32_t b) {
  if (zero_divisor(a, b)) return 0;
  if (a >= 0) return rem(a, b);
  return wrap(u(b) - u(rem(~a, b)) - 1u);
}

int32_t f_min(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t f_max(int32_t a, int32_t b) { return b < a ? a : b; }

// Shift counts: the sign picks the direction, the magnitude is taken mod 32.
inline uint32_t shift_count(int32_t b) { return (b >= 0 ? u(b) : 0u - u(b)) & 31u; }
int32_t f_shl(int32_t a, int32_t b) { return b >= 0 ? wrap(u(a) << shift_count(b)) : a >> shift_count(b); }
int32_t f_shr(int32_t a, int32_t b) { return b >= 0 ? a >> shift_count(b) : wrap(u(a) << shift_count(b)); }
int32_t f_sll(int32_t a, int32_t b) { return wrap(b >= 0 ? u(a) << shift_count(b) : u(a) >> shift_count(b)); }
int32_t f_slr(int32_t a, int32_t b) { return wrap(b >= 0 ? u(a) >> shift_count(b) : u(a) << shift_count(b)); }
int32_t f_and(int32_t a, int32_t b) { return a & b; }
int32_t f_or(int32_t a, int32_t b) { return a | b; }
int32_t f_xor(int32_t a, int32_t b) { return a ^ b; }

int32_t c_lt(int32_t a, int32_t b) { return a < b; }
int32_t c_le(int32_t a, int32_t b) { return a <= b; }
int32_t c_gt(int32_t a, int32_t b) { return a > b; }
int32_t c_ge(int32_t a, int32_t b) { return a >= b; }
int32_t c_eq(int32_t a, int32_t b) { return a == b; }
int32_t c_ne(int32_t a, int32_t b) { return a != b; }
int32_t c_cmp(int32_t a, int32_t b) { return a < b ? -1 : a > b ? 1 : 0; }
int32_t c_ucmp(int32_t a, int32_t b) { return u(a) < u(b) ? -1 : u(a) > u(b) ? 1 : 0; }

// ---- float functions ----------------------------------------------------------------

double g_neg(double x) { return -x; }
double g_abs(double x) { return std::fabs(x); }
double g_sgn(double x) { return x < 0 ? -1.0 : x > 0 ? 1.0 : 0.0; }
double g_floor(double x) { return std::floor(x); }
double g_ceil(double x) { return std::ceil(x); }
double g_sqr(double x) { return std::sqrt(x); }
double g_exp(double x) { return std::exp(x); }
double g_log(double x) { return std::log(x); }
double g_pi(double x) { return x * 3.141592653589793; }
double g_sin(double x) { return std::sin(x); }
double g_cos(double x) { return std::cos(x); }
double g_tan(double x) { return std::tan(x); }
double g_asin(double x) { return std::asin(x); }
double g_acos(double x) { return std::acos(x); }
double g_atan(double x) { return std::atan(x); }
double g_sinh(double x) { return std::sinh(x); }
double g_cosh(double x) { return std::cosh(x); }
double g_tanh(double x) { return std::tanh(x); }
double g_ident(double x) { return x; }

double g_add(double a, double b) { return a + b; }
double g_sub(double a, double b) { return a - b; }
double g_mul(double a, double b) { return a * b; }
double g_div(double a, double b) { return a / b; }
double g_min(double a, double b) { return b > a ? a : b; }
double g_max(double a, double b) { return a > b ? a : b; }
double g_exp_by(double a, double b) { return std::pow(a, b); }
double g_log_by(double a, double b) { return std::log(b) / std::log(a); }
double g_rad(double a, double b) { return std::sqrt(a * a + b * b); }
double g_ang(double a, double b) { return a == 0 && b == 0 ? std::nan("") : std::atan2(b, a); }

int32_t d_lt(double a, double b) { return a < b; }
int32_t d_le(double a, double b) { return a <= b; }
int32_t d_gt(double a, double b) { return a > b; }
int32_t d_ge(double a, double b) { return a >= b; }
int32_t d_eq(double a, double b) { return a == b; }
int32_t d_ne(double a, double b) { return a != b; }
int32_t d_cmp(double a, double b) { return a < b ? -1 : a > b ? 1 : 0; }

// ---- fast shapes -------------------------------------------------------------------
// The same operations with the integer function known at compile time: two
// Fixed operands are combined inline, everything else goes through operate.

// The integer an operand stands for when it can be read without evaluating
// anything: an integer literal, or a variable holding an integer node. Only
// the exact classes are recognised; for anything else the answer is false
// and nothing has been touched, so the caller's general path starts afresh.
inline bool plain_fixed(Expr* e, int32_t& v) {
  const std::type_info* type = &typeid(*e);
  if (type == &typeid(X_Variable)) {
    e = *static_cast<X_Variable*>(e)->var->ref();
    if (!e) return false;
    type = &typeid(*e);
    if (type != &typeid(X_Fixed) && type != &typeid(X_Fixed_Frame) && type != &typeid(X_Fixed_Shared) &&
        type != &typeid(X_Fixed_L))
      return false;
  } else if (type != &typeid(X_Fixed_L)) {
    return false;
  }
  v = static_cast<X_Fixed*>(e)->value;
  return true;
}

// Both operands of a source pair (a, b) held by its term, when both are plain.
inline bool plain_operands(Expr* args, int32_t& a, int32_t& b) {
  if (!args || &typeid(*args) != &typeid(X_List) || args->ref_count == 0) return false;
  X_List* pair = static_cast<X_List*>(args);
  return pair->head && pair->tail && plain_fixed(pair->head, a) && plain_fixed(pair->tail, b);
}

// An operation or comparison with its integer function compiled in: the
// plain shape (two integers) is computed at once, every other shape goes
// through the general operand protocol.
template <class Base, auto I, auto F>
class P_PlainNum final : public Base {
public:
  P_PlainNum(const char* name, unsigned code) : Base(name, code, I, F) {}
  VType evalV(VDatum& out, Expr* args) override {
    int32_t a, b;
    if (plain_operands(args, a, b)) {
      out.fixed = I(a, b);
      return VType::Fixed;
    }
    return general(out, args);
  }

private:
  // Apart, so that the plain shape above pays for none of its registers.
  __attribute__((noinline)) VType general(VDatum& out, Expr* args) {
    VType lkind, rkind;
    VDatum left, right;
    if (!this->take_operands(args, lkind, left, rkind, right)) return VType::Undef;
    VType r;
    if (lkind == VType::Fixed && rkind == VType::Fixed) {
      out.fixed = I(left.fixed, right.fixed);
      r = VType::Fixed;
    } else {
      r = this->operate(out, lkind, left, rkind, right);
    }
    return args ? cons_rest(r, out, args) : r;
  }
};

// ---- registration --------------------------------------------------------------------

template <FixFn1 I, FltFn1 F>
Prefix* unary(const char* name, unsigned code) {
  return new (primary_pfx) P_UnaryNum(name, code, I, F);
}
template <FixFn2 I, FltFn2 F>
Prefix* binary(const char* name, unsigned code) {
  if constexpr (I != nullptr)
    return new (primary_pfx) P_PlainNum<P_BinaryNum, I, F>(name, code);
  else
    return new (primary_pfx) P_BinaryNum(name, code, I, F);
}
template <FixCmp I, FltCmp F>
Prefix* compare(const char* name, unsigned code) {
  return new (primary_pfx) P_PlainNum<P_CmpNum, I, F>(name, code);
}
template <VType T>
Prefix* is_type(const char* name, unsigned code) {
  return new (primary_pfx) P_IsType(name, code, T);
}
template <VType T>
Prefix* expect_type(const char* name, unsigned code) {
  return new (primary_pfx) P_ExpectType(name, code, T);
}
template <int32_t S>
Prefix* int_lit(const char* name, unsigned code) {
  return new (primary_pfx) P_IntLit(name, code, S);
}
template <int32_t S>
Prefix* float_lit(const char* name, unsigned code) {
  return new (primary_pfx) P_FloatLit(name, code, S);
}

const BuiltinEntry numeric_builtins[] = {
    {"is_int", 0, is_type<VType::Fixed>},
    {"is_float", 0, is_type<VType::Float>},
    {"is_num", 0, make_with<P_IsNum>},
    {"expect_int", 0, expect_type<VType::Fixed>},
    {"expect_float", 0, expect_type<VType::Float>},

    {"neg", 2, unary<f_neg, g_neg>},
    {"not", 5, unary<f_not, nullptr>},
    {"abs", 1, unary<f_abs, g_abs>},
    {"sgn", 3, unary<f_sgn, g_sgn>},
    {"floor", 6, unary<nullptr, g_floor>},
    {"ceil", 7, unary<nullptr, g_ceil>},
    {"sqr", 8, unary<nullptr, g_sqr>},
    {"exp", 9, unary<nullptr, g_exp>},
    {"log", 10, unary<nullptr, g_log>},
    {"pi", 24, unary<nullptr, g_pi>},
    {"sin", 11, unary<nullptr, g_sin>},
    {"cos", 12, unary<nullptr, g_cos>},
    {"tan", 13, unary<nullptr, g_tan>},
    {"asin", 17, unary<nullptr, g_asin>},
    {"acos", 18, unary<nullptr, g_acos>},
    {"atan", 19, unary<nullptr, g_atan>},
    {"sinh", 14, unary<nullptr, g_sinh>},
    {"cosh", 15, unary<nullptr, g_cosh>},
    {"tanh", 16, unary<nullptr, g_tanh>},
    {"int", 25, unary<f_ident, nullptr>},
    {"float", 26, unary<nullptr, g_ident>},
    {"num", 27, unary<f_ident, g_ident>},
    {"bitset_hi", 0, unary<f_bitset_hi, nullptr>},
    {"bitset_lo", 0, unary<f_bitset_lo, nullptr>},
    {"bitclr_hi", 0, unary<f_bitclr_hi, nullptr>},
    {"bitclr_lo", 0, unary<f_bitclr_lo, nullptr>},
    {"bitset_count", 0, unary<f_bitset_count, nullptr>},
    {"bitclr_count", 0, unary<f_bitclr_count, nullptr>},
    {"bitrev", 0, unary<f_bitrev, nullptr>},

    {"add", 28, binary<f_add, g_add>},
    {"sub", 29, binary<f_sub, g_sub>},
    {"mul", 30, binary<f_mul, g_mul>},
    {"div", 31, binary<nullptr, g_div>},
    {"idiv", 32, binary<f_idiv, nullptr>},
    {"irem", 33, binary<f_irem, nullptr>},
    {"rdiv", 0, binary<f_rdiv, nullptr>},
    {"rrem", 0, binary<f_rrem, nullptr>},
    {"min", 34, binary<f_min, g_min>},
    {"max", 35, binary<f_max, g_max>},
    {"shl", 51, binary<f_shl, nullptr>},
    {"shr", 52, binary<f_shr, nullptr>},
    {"sll", 0, binary<f_sll, nullptr>},
    {"slr", 0, binary<f_slr, nullptr>},
    {"exp_by", 37, binary<nullptr, g_exp_by>},
    {"log_by", 38, binary<nullptr, g_log_by>},
    {"and", 48, binary<f_and, nullptr>},
    {"or", 49, binary<f_or, nullptr>},
    {"xor", 50, binary<f_xor, nullptr>},
    {"rad", 39, binary<nullptr, g_rad>},
    {"ang", 40, binary<nullptr, g_ang>},

    {"lt", 41, compare<c_lt, d_lt>},
    {"le", 42, compare<c_le, d_le>},
    {"gt", 43, compare<c_gt, d_gt>},
    {"ge", 44, compare<c_ge, d_ge>},
    {"eq", 45, compare<c_eq, d_eq>},
    {"ne", 46, compare<c_ne, d_ne>},
    {"cmp", 47, compare<c_cmp, d_cmp>},
    {"u_cmp", 0, compare<c_ucmp, d_cmp>},

    {"rand", 0, make_with<P_Rand>},
    {"randomize", 0, make_with<P_Randomize>},
    {"min_int", 0, int_lit<-1>},
    {"max_int", 0, int_lit<1>},
    {"inf_pos", 0, float_lit<1>},
    {"inf_neg", 0, float_lit<-1>},
    {"nan", 0, float_lit<0>},
};

}   // namespace

int numeric_init(int) {
  register_builtins(numeric_builtins);
  return 0;
}
