// The numeric builtin module: number tests and guards, integer and float
// arithmetic with promotion, bit operations, comparisons, maths and random numbers.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <typeinfo>
#include "core/args.h"
#include "diag/errors.h"
#include "program/functor.h"
#include "program/module.h"
#include "program/names.h"

namespace {

using FixFn1 = int32_t (*)(int32_t);
using FltFn1 = double (*)(double);

// Integer arithmetic wraps modulo 2^32: it is done on unsigned words.
inline int32_t wrap(uint32_t v) { return (int32_t)v; }
inline uint32_t u(int32_t v) { return (uint32_t)v; }

// Operands are converted and classified by the core's arithmetic
// (operand_fixed, operand_float, classify_operand, operate_num).
inline void drop_operand(VType kind, VDatum& cell) {
  if (kind != VType::Fixed && kind != VType::Float) relink_value(kind, cell);
}

// ---- prefix classes --------------------------------------------------------------

class P_IsNum : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    VType kind = a.whole().value().kind;
    if (a.thrown()) return a.rethrow(out);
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
      NumOperand n = classify_operand(kind, in);
      if (n.integral) {
        out.fixed = ifn(n.i);
        return VType::Fixed;
      }
      out.real = ffn(n.d);
      return VType::Float;
    }
    if (ffn) {
      out.real = ffn(operand_float(kind, in));
      return VType::Float;
    }
    if (ifn) {
      out.fixed = ifn(operand_fixed(kind, in));
      return VType::Fixed;
    }
    drop_operand(kind, in);
    return VType::Undef;
  }
};

// P_BinaryNum (arithmetic) and P_CmpNum (comparisons) differ only in what
// the float function answers.
template <class FltFn>
class P_NumOp : public P_Binary {
public:
  FixFn2 ifn;
  FltFn ffn;
  P_NumOp(const char* name, unsigned code, FixFn2 i, FltFn f) : P_Binary(name, code), ifn(i), ffn(f) {}
  VType operate(VDatum& out, VType lkind, VDatum& left, VType rkind, VDatum& right) override {
    return operate_num(ifn, ffn, out, lkind, left, rkind, right);
  }
};
using P_BinaryNum = P_NumOp<FltFn2>;
using P_CmpNum = P_NumOp<FltCmp>;

class P_Rand : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    long n = a.fixed(0);
    if (a.thrown()) return a.rethrow(out);
    long r = std::rand();
    out.fixed = (int32_t)(n == 0 ? r : r % n);   // C remainder; long, so -1 cannot trap
    return VType::Fixed;
  }
};

class P_Randomize : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    int32_t seed = a.more() ? (int32_t)a.fixed(0) : (int32_t)std::time(nullptr);
    if (a.thrown()) return a.rethrow(out);
    std::srand((unsigned)seed);
    out.fixed = seed;
    return VType::Fixed;
  }
};

class P_IntLit : public Prefix {
public:
  int32_t selector;
  P_IntLit(const char* name, unsigned code, int32_t s) : Prefix(name, code), selector(s) {}
  VType evalV(VDatum& out, Expr*) override { return number_answer(out, selector > 0 ? INT32_MAX : INT32_MIN); }
};

class P_FloatLit : public Prefix {
public:
  int32_t selector;
  P_FloatLit(const char* name, unsigned code, int32_t s) : Prefix(name, code), selector(s) {}
  VType evalV(VDatum& out, Expr*) override {
    return number_answer(out, selector > 0 ? HUGE_VAL : selector < 0 ? -HUGE_VAL : std::nan(""));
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
// The report of a zero divisor, apart: the divisions stay small enough to
// be compiled into their callers.
__attribute__((noinline, cold)) void report_zero_division(int32_t a) { report(new ZeroDivError(a)); }
inline bool zero_divisor(int32_t a, int32_t b) {
  if (__builtin_expect(b != 0, 1)) return false;
  report_zero_division(a);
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

// An operation or comparison with its functions compiled in, evaluated by
// the core's arithmetic on terms (eval_arith), and with shapes for its
// terms on numbers (DIVIDES: the integer function reports a zero divisor).
template <class Base, auto I, auto F, bool DIVIDES = false>
class P_PlainNum final : public Base {
public:
  P_PlainNum(const char* name, unsigned code) : Base(name, code, I, F) {
    this->shapes = &binary_shapes<I, F, DIVIDES>;
  }
  VType evalV(VDatum& out, Expr* args) override { return eval_arith<I, F>(this, args, out); }
};

// ---- registration --------------------------------------------------------------------

const BuiltinEntry numeric_builtins[] = {
    {"is_int", OP_NONE, make_with<P_IsType, VType::Fixed>},
    {"is_float", OP_NONE, make_with<P_IsType, VType::Float>},
    {"is_num", OP_NONE, make_with<P_IsNum>},
    {"expect_int", OP_NONE, make_with<P_ExpectType, VType::Fixed>},
    {"expect_float", OP_NONE, make_with<P_ExpectType, VType::Float>},

    {"neg", OP_NEG, make_with<P_UnaryNum, f_neg, g_neg>},
    {"not", OP_NOT, make_with<P_UnaryNum, f_not, nullptr>},
    {"abs", OP_ABS, make_with<P_UnaryNum, f_abs, g_abs>},
    {"sgn", OP_SGN, make_with<P_UnaryNum, f_sgn, g_sgn>},
    {"floor", OP_FLOOR, make_with<P_UnaryNum, nullptr, g_floor>},
    {"ceil", OP_CEIL, make_with<P_UnaryNum, nullptr, g_ceil>},
    {"sqr", OP_SQR, make_with<P_UnaryNum, nullptr, g_sqr>},
    {"exp", OP_EXP, make_with<P_UnaryNum, nullptr, g_exp>},
    {"log", OP_LOG, make_with<P_UnaryNum, nullptr, g_log>},
    {"pi", OP_PI, make_with<P_UnaryNum, nullptr, g_pi>},
    {"sin", OP_SIN, make_with<P_UnaryNum, nullptr, g_sin>},
    {"cos", OP_COS, make_with<P_UnaryNum, nullptr, g_cos>},
    {"tan", OP_TAN, make_with<P_UnaryNum, nullptr, g_tan>},
    {"asin", OP_ASIN, make_with<P_UnaryNum, nullptr, g_asin>},
    {"acos", OP_ACOS, make_with<P_UnaryNum, nullptr, g_acos>},
    {"atan", OP_ATAN, make_with<P_UnaryNum, nullptr, g_atan>},
    {"sinh", OP_SINH, make_with<P_UnaryNum, nullptr, g_sinh>},
    {"cosh", OP_COSH, make_with<P_UnaryNum, nullptr, g_cosh>},
    {"tanh", OP_TANH, make_with<P_UnaryNum, nullptr, g_tanh>},
    {"int", OP_INT, make_with<P_UnaryNum, f_ident, nullptr>},
    {"float", OP_FLOAT, make_with<P_UnaryNum, nullptr, g_ident>},
    {"num", OP_NUM, make_with<P_UnaryNum, f_ident, g_ident>},
    {"bitset_hi", OP_NONE, make_with<P_UnaryNum, f_bitset_hi, nullptr>},
    {"bitset_lo", OP_NONE, make_with<P_UnaryNum, f_bitset_lo, nullptr>},
    {"bitclr_hi", OP_NONE, make_with<P_UnaryNum, f_bitclr_hi, nullptr>},
    {"bitclr_lo", OP_NONE, make_with<P_UnaryNum, f_bitclr_lo, nullptr>},
    {"bitset_count", OP_NONE, make_with<P_UnaryNum, f_bitset_count, nullptr>},
    {"bitclr_count", OP_NONE, make_with<P_UnaryNum, f_bitclr_count, nullptr>},
    {"bitrev", OP_NONE, make_with<P_UnaryNum, f_bitrev, nullptr>},

    {"add", OP_ADD, make_with<P_PlainNum<P_BinaryNum, f_add, g_add>>},
    {"sub", OP_SUB, make_with<P_PlainNum<P_BinaryNum, f_sub, g_sub>>},
    {"mul", OP_MUL, make_with<P_PlainNum<P_BinaryNum, f_mul, g_mul>>},
    {"div", OP_DIV, make_with<P_PlainNum<P_BinaryNum, nullptr, g_div>>},
    {"idiv", OP_IDIV, make_with<P_PlainNum<P_BinaryNum, f_idiv, nullptr, true>>},
    {"irem", OP_IREM, make_with<P_PlainNum<P_BinaryNum, f_irem, nullptr, true>>},
    {"rdiv", OP_NONE, make_with<P_PlainNum<P_BinaryNum, f_rdiv, nullptr, true>>},
    {"rrem", OP_NONE, make_with<P_PlainNum<P_BinaryNum, f_rrem, nullptr, true>>},
    {"min", OP_MIN, make_with<P_PlainNum<P_BinaryNum, f_min, g_min>>},
    {"max", OP_MAX, make_with<P_PlainNum<P_BinaryNum, f_max, g_max>>},
    {"shl", OP_SHL, make_with<P_PlainNum<P_BinaryNum, f_shl, nullptr>>},
    {"shr", OP_SHR, make_with<P_PlainNum<P_BinaryNum, f_shr, nullptr>>},
    {"sll", OP_NONE, make_with<P_PlainNum<P_BinaryNum, f_sll, nullptr>>},
    {"slr", OP_NONE, make_with<P_PlainNum<P_BinaryNum, f_slr, nullptr>>},
    {"exp_by", OP_EXP_BY, make_with<P_PlainNum<P_BinaryNum, nullptr, g_exp_by>>},
    {"log_by", OP_LOG_BY, make_with<P_PlainNum<P_BinaryNum, nullptr, g_log_by>>},
    {"and", OP_AND, make_with<P_PlainNum<P_BinaryNum, f_and, nullptr>>},
    {"or", OP_OR, make_with<P_PlainNum<P_BinaryNum, f_or, nullptr>>},
    {"xor", OP_XOR, make_with<P_PlainNum<P_BinaryNum, f_xor, nullptr>>},
    {"rad", OP_RAD, make_with<P_PlainNum<P_BinaryNum, nullptr, g_rad>>},
    {"ang", OP_ANG, make_with<P_PlainNum<P_BinaryNum, nullptr, g_ang>>},

    {"lt", OP_LT, make_with<P_PlainNum<P_CmpNum, c_lt, d_lt>>},
    {"le", OP_LE, make_with<P_PlainNum<P_CmpNum, c_le, d_le>>},
    {"gt", OP_GT, make_with<P_PlainNum<P_CmpNum, c_gt, d_gt>>},
    {"ge", OP_GE, make_with<P_PlainNum<P_CmpNum, c_ge, d_ge>>},
    {"eq", OP_EQ, make_with<P_PlainNum<P_CmpNum, c_eq, d_eq>>},
    {"ne", OP_NE, make_with<P_PlainNum<P_CmpNum, c_ne, d_ne>>},
    {"cmp", OP_CMP, make_with<P_PlainNum<P_CmpNum, c_cmp, d_cmp>>},
    {"u_cmp", OP_NONE, make_with<P_PlainNum<P_CmpNum, c_ucmp, d_cmp>>},

    {"rand", OP_NONE, make_with<P_Rand>},
    {"randomize", OP_NONE, make_with<P_Randomize>},
    {"min_int", OP_NONE, make_with<P_IntLit, -1>},
    {"max_int", OP_NONE, make_with<P_IntLit, 1>},
    {"inf_pos", OP_NONE, make_with<P_FloatLit, 1>},
    {"inf_neg", OP_NONE, make_with<P_FloatLit, -1>},
    {"nan", OP_NONE, make_with<P_FloatLit, 0>},
};

}   // namespace

int numeric_init(int) {
  register_builtins(numeric_builtins);
  return 0;
}
