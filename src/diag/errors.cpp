// The texts of the error family.
#include "diag/errors.h"
#include <cstdio>
#include <cstring>
#include "diag/logger.h"

static void in_prefix(Logger& l, Prefix* p) {
  if (p) l.put_cstr(" in ").log_prefix(p);
}

void Error::print(Logger& l) { l.put_cstr("Unknown error"); }
void ExecError::print(Logger& l) { l.put_cstr("Unknown execution error"); }
void FatalError::print(Logger& l) { l.put_cstr("Fatal error"); }
void SyntaxError::print(Logger& l) { l.put_cstr("Parser error: ").put_cstr(message); }

void AssertError::print(Logger& l) { l.put_cstr("Assertion failed: ").log_expr(expr); }

void BadRangeError::print(Logger& l) {
  l.put_cstr("Bad codepage range: ").put_fixed(first).put_cstr("..").put_fixed(last);
  l.put_cstr(" [").put_fixed(count).put_cstr("]\n");
}

void CharTypeError::print(Logger& l) {
  l.put_cstr("String types mismatch");
  in_prefix(l, context);
  l.put_cstr(": ");
  a.log(l);
  l.put_cstr(" <> ");
  b.log(l);
}

void ExceptionUncaughtError::print(Logger& l) {
  l.put_cstr(is_return ? "Return outside functor: " : "Uncaught exception: ").log_expr(value);
}

void ExpectBoolError::print(Logger& l) {
  l.put_cstr("Expecting boolean instead of ").log_type(type).put_octet(':').log_value(type, cell);
  in_prefix(l, context);
}

void ExpectScalarError::print(Logger& l) {
  l.put_cstr("Expecting scalar instead of ").log_type(type).put_octet(':').log_value(type, cell);
  in_prefix(l, context);
}

void ExpectTypeError::print(Logger& l) {
  l.put_cstr("Expecting ").log_type(expected);
  in_prefix(l, context);
  l.put_cstr(" (instead of ").log_expr(expr).put_octet(':').log_value(type, cell).put_octet(')');
}

void ExpectCallTypeError::print(Logger& l) {
  l.put_cstr("Expecting ").log_type(expected);
  in_prefix(l, context);
  l.put_cstr(" (instead of ").log_prefix(called).put_octet('^').log_expr(args);
  l.put_octet(':').log_value(type, cell).put_octet(')');
}

void ExpectClassError::print(Logger& l) {
  l.put_cstr("Expecting class");
  in_prefix(l, context);
  l.put_cstr(" (instead of ").log_prefix(found).put_octet(')');
}

void ExpectVirtualError::print(Logger& l) {
  l.put_cstr("Expecting virtual");
  in_prefix(l, context);
  l.put_cstr(" (instead of ").log_prefix(found).put_octet(')');
}

void ImmutableError::print(Logger& l) {
  l.put_cstr("Expecting mutable");
  in_prefix(l, context);
  l.put_cstr(" (instead of ").log_expr(expr).put_octet(')');
}

NamedError::NamedError(const char* t) {
  size_t n = t ? std::strlen(t) : 0;
  text = new char[n + 1];
  if (n) std::memcpy(text, t, n);
  text[n] = 0;
}
NamedError::~NamedError() { delete[] text; }

void IncludeError::print(Logger& l) { l.put_cstr("Failed to include file: ").put_cstr(text); }
void NoGlobalError::print(Logger& l) { l.put_cstr("Undeclared variable: ").put_cstr(text); }
void NoPrefixError::print(Logger& l) { l.put_cstr("Undefined functor: ").put_cstr(text); }
void RePrefixError::print(Logger& l) { l.put_cstr("Redefined functor: ").put_cstr(text); }

void WrongExternError::print(Logger& l) {
  l.put_cstr("Expecting external ").log_expr(expr);
  in_prefix(l, context);
  l.put_cstr(" type: ")
      .put_cstr(expected ? expected : "")
      .put_cstr(" instead of: ")
      .put_cstr(actual ? actual : "");
}

void ZeroDivError::print(Logger& l) { l.put_cstr("Zero division of ").put_fixed(dividend); }

void ClassCOPFault::print(Logger& l) { l.put_cstr("Bad COP closing class ").log_prefix(cls); }
void EStackFault::print(Logger& l) { l.put_cstr("Stack fault of ").put_cstr(stack_name); }
void FunctorCFPFault::print(Logger& l) { l.put_cstr("Bad CFP closing functor ").log_prefix(functor); }

// ---- string module -------------------------------------------------------------------

void StringLengthError::print(Logger& l) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%llu", (unsigned long long)length);
  l.put_cstr("String too long");
  in_prefix(l, context);
  l.put_cstr(" (").put_cstr(digits).put_cstr(" characters of ");
  l.put_cstr(char_size == 0 ? "8" : char_size == 1 ? "16" : "32").put_cstr(" bits)");
}

// ---- interactive session (^C) --------------------------------------------------------

void InterruptError::print(Logger& l) { l.put_cstr("Interrupted"); }

// ---- containers: list, hash, ring and array modules ----

void CycleError::print(Logger& l) {
  l.put_cstr("Cyclic value");
  in_prefix(l, context);
}

void IndexRangeError::print(Logger& l) {
  l.put_cstr("Index ").put_fixed(index).put_cstr(" beyond size ").put_fixed(size);
  in_prefix(l, context);
}

ArraySizeError::ArraySizeError(const long* s, int n, Prefix* p) : count(n < MAX ? n : MAX), context(p) {
  for (int i = 0; i < count; i++) sizes[i] = s[i];
}

void ArraySizeError::print(Logger& l) {
  l.put_cstr("Bad array size [");
  for (int i = 0; i < count; i++) {
    if (i) l.put_octet(' ');
    l.put_fixed(sizes[i]);
  }
  l.put_octet(']');
  in_prefix(l, context);
}

void RangeSizeError::print(Logger& l) {
  l.put_cstr("Range too large: ").put_fixed(from).put_cstr("..").put_fixed(to);
  in_prefix(l, context);
}

void TableSizeError::print(Logger& l) {
  l.put_cstr("Bad table size ").put_fixed(size);
  in_prefix(l, context);
}

// ---- compiled modules ----------------------------------------------------------

void ExportIncludedError::print(Logger& l) { l.put_cstr("Module export refused: not a root module"); }
