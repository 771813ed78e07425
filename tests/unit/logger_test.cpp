// The printed notation and the texts of every error.
#include <gtest/gtest.h>
#include "capture_log.h"
#include <cmath>
#include <string>
#include "core/prefix.h"
#include "diag/errors.h"
#include "diag/logger.h"
#include "program/module.h"

namespace {

TEST(Logger, CharacterNotation) {
  struct Case {
    unsigned char c;
    const char* shown;
  };
  const Case cases[] = {{'a', "a"},
                        {'"', "\\\""},
                        {'\\', "\\"},
                        {0, "\\0"},
                        {7, "\\a"},
                        {9, "\\t"},
                        {10, "\\n"},
                        {11, "\\B"},
                        {13, "\\r"},
                        {27, "\\e"},
                        {14, "\\E"},
                        {31, "\\x1F"},
                        {127, "\\x7F"},
                        {200, "\\xC8"},
                        {255, "\\xFF"}};
  CaptureLog l;
  for (const Case& c : cases) {
    l.log_ch(c.c);
    EXPECT_EQ(l.take(), c.shown) << int(c.c);
  }
  l.log_wch(0xE9);
  EXPECT_EQ(l.take(), "\\xE9");
  l.log_wch(0x263A);
  EXPECT_EQ(l.take(), "\\X263A");
  l.log_wch(0x1F600);
  EXPECT_EQ(l.take(), "\\X0001F600");
}

TEST(Logger, DigitPrinters) {
  CaptureLog l;
  l.put_dec(3, 12345);
  EXPECT_EQ(l.take(), "345");
  l.put_hex(2, 0x1A5);
  EXPECT_EQ(l.take(), "A5");
  l.put_bin(4, 5);
  EXPECT_EQ(l.take(), "0101");
  l.put_oct(0, 7);
  EXPECT_EQ(l.take(), "");
  l.put_oct(3, 8);
  EXPECT_EQ(l.take(), "010");
}

TEST(Logger, IndentationUsesTabsForEightColumns) {
  CaptureLog l;
  const char* expected[] = {"", "  ", "    ", "      ", "\t", "\t  ", "\t\t"};
  for (int level = 0; level < 7; level++) {
    l.indent = level == 6 ? 8 : level;
    l.log_indent();
    EXPECT_EQ(l.take(), expected[level]) << level;
  }
}

TEST(Logger, StringsOfEachCharacterSize) {
  CaptureLog l;
  X_String* narrow = static_cast<X_String*>(link(new X_String("a\"b\\")));
  l.log_expr(narrow);
  EXPECT_EQ(l.take(), "\"a\\\"b\\\"");
  unlink(narrow);
  uint16_t units16[2] = {0xE9, 0x263A};
  X_String* s16 = static_cast<X_String*>(link(new X_String(units16, 2, 1)));
  l.log_expr(s16);
  EXPECT_EQ(l.take(), "_\"\\xE9\\X263A\"");
  unlink(s16);
  uint32_t units32[1] = {0x1F600};
  X_String* s32 = static_cast<X_String*>(link(new X_String(units32, 1, 2)));
  l.log_expr(s32);
  EXPECT_EQ(l.take(), "__\"\\X0001F600\"");
  unlink(s32);
  X_String* empty16 = static_cast<X_String*>(link(new X_String(units16, 0, 1)));
  l.log_expr(empty16);
  EXPECT_EQ(l.take(), "\"\"");   // an empty string has no buffer, hence no size
  unlink(empty16);
}

TEST(Logger, ListsTermsAndBlocks) {
  CaptureLog l;
  Expr* list = link(new X_List(new X_Fixed(1), new X_List(new X_Fixed(2), nullptr)));
  l.log_expr(list);
  EXPECT_EQ(l.take(), "(1, 2, )");
  unlink(list);
  l.log_expr(nullptr);
  EXPECT_EQ(l.take(), "()");
  X_Block* inner = new X_Block();
  inner->append(new X_Fixed(1));
  inner->set_result(new X_Fixed(2));
  X_Block* outer = static_cast<X_Block*>(link(new X_Block()));
  outer->append(inner);
  outer->set_result(new X_Fixed(3));
  l.log_expr(outer);
  EXPECT_EQ(l.take(), "{\n  {\n    1;\n    2 };\n  3 }");
  unlink(outer);
  l.log_version(0x800);
  EXPECT_EQ(l.take(), "0.8.0");
  EXPECT_STREQ(type_name(VType::S_Codec), "S_Codec");
  EXPECT_STREQ(type_name(static_cast<VType>(42)), "???");
}

TEST(Logger, AWoundDownRunPrintsNoFurtherParts) {
  // A list shared by both halves of each pair prints 2^20 leaves as a tree;
  // once the evaluation budget is spent, the parts print as "...".
  Expr* shared = new X_Fixed(7);
  for (int i = 0; i < 20; i++) shared = new X_List(shared, shared);
  link(shared);
  CaptureLog l;
  long long saved = eval_budget;
  eval_budget = 0;
  l.log_expr(shared);
  eval_budget = saved;
  EXPECT_EQ(l.take(), "...");
  Expr* small = link(new X_List(new X_Fixed(1), new X_Fixed(2)));
  l.log_expr(small);
  EXPECT_EQ(l.take(), "(1, 2)");
  unlink(small);
  unlink(shared);
}

TEST(Errors, EveryText) {
  CaptureLog l;
  Prefix* none = nullptr;
  VDatum five;
  five.fixed = 5;
  VDatum undef;
  undef.expr = nullptr;
  Expr* expr = link(new X_Fixed(7));
  S_string a, b;
  a.from_cstr("x");
  b.from_cstr("y");
  a.link();
  b.link();
  struct Case {
    Error* e;
    const char* text;
  };
  const Case cases[] = {
      {new Error(), "Unknown error"},
      {new ExecError(), "Unknown execution error"},
      {new FatalError(), "Fatal error"},
      {new SyntaxError("syntax error"), "Parser error: syntax error"},
      {new AssertError(expr), "Assertion failed: 7"},
      {new BadRangeError(1, 9, 3), "Bad codepage range: 1..9 [3]\n"},
      {new CharTypeError(a, b, none), "String types mismatch: \"x\" <> \"y\""},
      {new ExceptionUncaughtError(expr, false), "Uncaught exception: 7"},
      {new ExceptionUncaughtError(expr, true), "Return outside functor: 7"},
      {new ExpectBoolError(VType::Fixed, five, none), "Expecting boolean instead of Fixed:5"},
      {new ExpectScalarError(VType::Undef, undef, none), "Expecting scalar instead of Undef:()"},
      {new ExpectTypeError(expr, VType::Term, VType::Fixed, five, none), "Expecting Term (instead of 7:5)"},
      {new ExpectCallTypeError(none, expr, VType::Fixed, VType::Undef, undef, none),
       "Expecting Fixed (instead of ^7:())"},
      {new ExpectClassError(none, none), "Expecting class (instead of )"},
      {new ExpectVirtualError(none, none), "Expecting virtual (instead of )"},
      {new ImmutableError(none, expr), "Expecting mutable (instead of 7)"},
      {new IncludeError("f.zot"), "Failed to include file: f.zot"},
      {new NoGlobalError("v"), "Undeclared variable: v"},
      {new NoPrefixError("f"), "Undefined functor: f"},
      {new RePrefixError("g", none), "Redefined functor: g"},
      {new WrongExternError(expr, none, "A", "B"), "Expecting external 7 type: A instead of: B"},
      {new ZeroDivError(-4), "Zero division of -4"},
      {new ClassCOPFault(none), "Bad COP closing class "},
      {new EStackFault("Stack [Functor]"), "Stack fault of Stack [Functor]"},
      {new FunctorCFPFault(none), "Bad CFP closing functor "},
  };
  for (const Case& c : cases) {
    c.e->print(l);
    EXPECT_EQ(l.take(), c.text);
    delete c.e;
  }
  a.unlink();
  b.unlink();
  unlink(expr);
}

}   // namespace
