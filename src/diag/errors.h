// The error family: one small object per problem found, printed as one
// report line by Module::report and destroyed at once.
#pragma once
#include "core/prefix.h"

class Logger;

class Error {
public:
  int32_t kind;
  explicit Error(int32_t k = 0) : kind(k) {}
  virtual ~Error() = default;
  virtual void print(Logger& l);
};

class ExecError : public Error {
public:
  ExecError() : Error(1) {}
  void print(Logger& l) override;
};

// Fatal errors carry kind 3: reported with "!" and counted with the errors.
class FatalError : public Error {
public:
  FatalError() : Error(3) {}
  void print(Logger& l) override;
};

class SyntaxError : public Error {
public:
  const char* message;
  explicit SyntaxError(const char* m) : Error(2), message(m) {}
  void print(Logger& l) override;
};

class AssertError : public ExecError {
public:
  Expr* expr;
  explicit AssertError(Expr* e) : expr(e) {}
  void print(Logger& l) override;
};

class BadRangeError : public ExecError {
public:
  int32_t first, last, count;
  BadRangeError(int32_t f, int32_t l, int32_t c) : first(f), last(l), count(c) {}
  void print(Logger& l) override;
};

class CharTypeError : public ExecError {
public:
  S_string a, b;
  Prefix* context;
  CharTypeError(const S_string& x, const S_string& y, Prefix* p) : a(x), b(y), context(p) {}
  void print(Logger& l) override;
};

class ExceptionUncaughtError : public ExecError {
public:
  Expr* value;
  bool is_return;
  ExceptionUncaughtError(Expr* v, bool r) : value(v), is_return(r) {}
  void print(Logger& l) override;
};

class ExpectBoolError : public ExecError {
public:
  VType type;
  VDatum cell;
  Prefix* context;
  ExpectBoolError(VType t, const VDatum& c, Prefix* p) : type(t), cell(c), context(p) {}
  void print(Logger& l) override;
};

class ExpectScalarError : public ExecError {
public:
  VType type;
  VDatum cell;
  Prefix* context;
  ExpectScalarError(VType t, const VDatum& c, Prefix* p) : type(t), cell(c), context(p) {}
  void print(Logger& l) override;
};

class ExpectTypeError : public ExecError {
public:
  Expr* expr;
  VType expected;
  VType type;
  VDatum cell;
  Prefix* context;
  ExpectTypeError(Expr* e, VType exp, VType t, const VDatum& c, Prefix* p)
      : expr(e), expected(exp), type(t), cell(c), context(p) {}
  void print(Logger& l) override;
};

class ExpectCallTypeError : public ExecError {
public:
  Prefix* called;
  Expr* args;
  VType expected;
  VType type;
  VDatum cell;
  Prefix* context;
  ExpectCallTypeError(Prefix* f, Expr* a, VType exp, VType t, const VDatum& c, Prefix* p)
      : called(f), args(a), expected(exp), type(t), cell(c), context(p) {}
  void print(Logger& l) override;
};

class ExpectClassError : public ExecError {
public:
  Prefix* found;
  Prefix* context;
  ExpectClassError(Prefix* f, Prefix* p) : found(f), context(p) {}
  void print(Logger& l) override;
};

class ExpectVirtualError : public ExecError {
public:
  Prefix* found;
  Prefix* context;
  ExpectVirtualError(Prefix* f, Prefix* p) : found(f), context(p) {}
  void print(Logger& l) override;
};

class ImmutableError : public ExecError {
public:
  Prefix* context;
  Expr* expr;
  ImmutableError(Prefix* p, Expr* e) : context(p), expr(e) {}
  void print(Logger& l) override;
};

// Errors that name a text copy it: the caller's buffer may not outlive the report.
class NamedError : public ExecError {
public:
  char* text;
  explicit NamedError(const char* t);
  ~NamedError() override;
};

class IncludeError : public NamedError {
public:
  using NamedError::NamedError;
  void print(Logger& l) override;
};

class NoGlobalError : public NamedError {
public:
  using NamedError::NamedError;
  void print(Logger& l) override;
};

class NoPrefixError : public NamedError {
public:
  using NamedError::NamedError;
  void print(Logger& l) override;
};

class RePrefixError : public NamedError {
public:
  Prefix* existing;
  RePrefixError(const char* t, Prefix* p) : NamedError(t), existing(p) {}
  void print(Logger& l) override;
};

class WrongExternError : public ExecError {
public:
  Expr* expr;
  Prefix* context;
  const char* expected;
  const char* actual;
  WrongExternError(Expr* e, Prefix* p, const char* exp, const char* act)
      : expr(e), context(p), expected(exp), actual(act) {}
  void print(Logger& l) override;
};

class ZeroDivError : public ExecError {
public:
  int32_t dividend;
  explicit ZeroDivError(int32_t d) : dividend(d) {}
  void print(Logger& l) override;
};

class ClassCOPFault : public FatalError {
public:
  Prefix* cls;
  explicit ClassCOPFault(Prefix* c) : cls(c) {}
  void print(Logger& l) override;
};

class EStackFault : public FatalError {
public:
  const char* stack_name;
  explicit EStackFault(const char* n) : stack_name(n) {}
  void print(Logger& l) override;
};

class FunctorCFPFault : public FatalError {
public:
  Prefix* functor;
  explicit FunctorCFPFault(Prefix* f) : functor(f) {}
  void print(Logger& l) override;
};

// Report through the current module.
void report(Error* e);

// ---- string module -------------------------------------------------------------------

// A string whose characters would pass 2 GiB (or whose length a Fixed cannot
// hold) is not built.
class StringLengthError : public ExecError {
public:
  Prefix* context;
  uint64_t length;   // characters asked for
  unsigned char char_size;
  StringLengthError(Prefix* p, uint64_t n, unsigned char size) : context(p), length(n), char_size(size) {}
  void print(Logger& l) override;
};

// ---- interactive session (^C) --------------------------------------------------------

// ^C stopped the statement being evaluated.
class InterruptError : public ExecError {
public:
  void print(Logger& l) override;
};

// ---- containers: list, hash, ring and array modules ----

// A value that holds itself (a list or table stored into its own element
// place), met where the operation must go all through it.
class CycleError : public ExecError {
public:
  Prefix* context;
  explicit CycleError(Prefix* p) : context(p) {}
  void print(Logger& l) override;
};

// An index that is not below the size it indexes.
class IndexRangeError : public ExecError {
public:
  long index, size;
  Prefix* context;
  IndexRangeError(long i, long n, Prefix* p) : index(i), size(n), context(p) {}
  void print(Logger& l) override;
};

// Array sizes that are negative, or whose product is more elements than an
// array can hold.
class ArraySizeError : public ExecError {
public:
  static constexpr int MAX = 16;
  long sizes[MAX];
  int count;
  Prefix* context;
  ArraySizeError(const long* s, int n, Prefix* p);
  void print(Logger& l) override;
};

// A range of more integers than can be held at once.
class RangeSizeError : public ExecError {
public:
  long from, to;
  Prefix* context;
  RangeSizeError(long f, long t, Prefix* p) : from(f), to(t), context(p) {}
  void print(Logger& l) override;
};

// A bucket count that is negative or more than a table may have.
class TableSizeError : public ExecError {
public:
  long size;
  Prefix* context;
  TableSizeError(long n, Prefix* p) : size(n), context(p) {}
  void print(Logger& l) override;
};

// ---- compiled modules ----------------------------------------------------------

// "_export" from an included file: only a root module can be written.
class ExportIncludedError : public ExecError {
public:
  void print(Logger& l) override;
};
