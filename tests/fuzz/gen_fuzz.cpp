// Fuzz target: the input bytes choose a program of the language's statement
// shapes - assignments of every form, references and re-evaluation,
// functor, class, virtual and namespace definitions and redefinitions
// (also inside bodies and through the parse builtins), lambdas, objects
// with destructors, loops and stream output - which runs as a script (or,
// when the first byte is odd, as an interactive session). Nearly every
// program parses, so the fuzzer spends its time on evaluation and on who
// holds what, where the byte-level targets mostly find syntax errors.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness.h"

namespace {

// The choices: one byte each, zero once the input is used up, so that every
// program ends (option 0 of each choice is the simplest, never recursive).
class Choices {
  const uint8_t* at;
  const uint8_t* end;

public:
  Choices(const uint8_t* data, size_t size) : at(data), end(data + size) {}
  bool more() const { return at < end; }
  unsigned pick(unsigned n) { return at < end ? *at++ % n : 0; }
};

const char* const VARS[] = {"x", "y", "z", "w", "q", "o", "l"};
const char* const FUNCS[] = {"f", "g", "h"};
const char* const CLASSES[] = {"A", "B", "C"};
const char* const SPACES[] = {"N", "M"};

class Generator {
  Choices& in;
  std::string out;
  int depth = 0;
  int nesting = 0;   // parse builtins inside parse builtins
  int spaces = 0;    // namespace bodies open

  void put(const std::string& s) { out += s; }
  const char* var() { return VARS[in.pick(7)]; }
  const char* func() { return FUNCS[in.pick(3)]; }
  const char* cls() { return CLASSES[in.pick(3)]; }

  // A text for a parse builtin: generated like any other, then quoted.
  void quoted(bool statements) {
    Generator inner(in, depth + 2, nesting + 1);
    std::string text = statements ? inner.statements(1 + in.pick(3)) : inner.expression();
    put("\"");
    for (char c : text) {
      if (c == '"')
        put("\\x22");
      else if (c == '\\')
        put("\\x5c");
      else if (c == '\n')
        put("\\n");
      else
        out += c;
    }
    put("\"");
  }

  void block() {
    put("{");
    unsigned n = in.pick(3);
    for (unsigned i = 0; i < n; i++) {
      statement();
      put("; ");
    }
    expr();
    put("}");
  }

  // An expression where an operator takes it: assignments bind loosest.
  void operand() {
    put("(");
    expr();
    put(")");
  }

public:
  Generator(Choices& c, int d = 0, int n = 0) : in(c), depth(d), nesting(n) {}

  void expr() {
    if (++depth > 6) {
      put(in.pick(2) ? var() : "1");
      --depth;
      return;
    }
    switch (in.pick(38)) {
      case 0: put(std::to_string((int)in.pick(7) - 2)); break;
      case 1: put(var()); break;
      case 2: put("\"s"), put(std::to_string(in.pick(10))), put("\""); break;
      case 3: put("("), expr(), put(", "), expr(), put(")"); break;
      case 4: block(); break;
      case 5: put(var()), put(" = "), expr(); break;
      case 6: put(var()), put(" := "), expr(); break;
      case 7: put("("), put(var()), put(", "), put(var()), put(") = "), expr(); break;
      case 8: put(var()), put(" =+: "), expr(); break;
      case 9: put(var()), put(in.pick(2) ? "++" : "--"); break;
      case 10: put("^"), put(var()); break;
      case 11: put("@"), operand(); break;
      case 12: put(func()), put("("), expr(), put(")"); break;
      case 13: put(func()), put("("), expr(), put(", "), expr(), put(")"); break;
      case 14: put(in.pick(2) ? "!(a) = " : "!(@a b) = "), block(); break;
      case 15: operand(), put(" + "), operand(); break;
      case 16: operand(), put(" < "), operand(); break;
      case 17: operand(), put(" ? "), operand(), put(" : "), operand(); break;
      case 18: put("?? "), put(std::to_string(in.pick(4))), put(" : "), operand(); break;
      case 19: put("?? "), put(var()), put(" = (0..3) ++ : "), operand(); break;
      case 20: operand(), put(" ?? "), operand(); break;
      case 21: put(cls()), put("("), expr(), put(")"); break;
      case 22:
        if (nesting < 3)
          put("_parse_source("), quoted(true), put(")");
        else
          put(var());
        break;
      case 23:
        if (nesting < 3)
          put("_parse_code("), quoted(false), put(")");
        else
          put(var());
        break;
      case 24: put("f_put((), "), expr(), put(")"); break;
      case 25: put("x_trace(3, "), expr(), put(")"); break;
      case 26: put("void("), expr(), put(")"); break;
      case 27: put("eval_x("), expr(), put(")"); break;
      case 28: put("_fp_alt_b(("), put(var()), put(", 0), "), put(var()), put(")"); break;
      case 29: put("!"), put(func()); break;
      case 30: put(cls()), put(" !! v()"); break;
      case 31: put(cls()), put(" !! ("), put(cls()), put(" # v)"); break;
      case 32: put("^(^"), put(var()), put(")"); break;
      case 33: put("("), put(var()), put(", "), put(var()), put(" = "), expr(), put(")"); break;
      case 34: put("with_output(f_create(\"g.txt\"), "), expr(), put(")"); break;
      case 35: put("with_input(f_open(\"g.txt\"), (f_getline(f_in()), "), expr(), put("))"); break;
      case 36: put("("), put(var()), put(" = f_open(\"g.txt\"), f_getline("), put(var()), put("), f_close(o))"); break;
      case 37: put("f_putline(f_err(), "), expr(), put(")"); break;
    }
    --depth;
  }

  void statement() {
    switch (in.pick(16)) {
      case 0:
      case 1:
      case 2:
      case 3: expr(); break;
      case 4: {
        put("!"), put(func());
        unsigned shape = in.pick(3);
        put(shape == 0 ? "" : shape == 1 ? "(a)" : "(a @b)");
        put(" = "), block();
        break;
      }
      case 5: put("!"), put(func()), put(" := "), expr(); break;
      case 6: {
        const char* name = cls();
        put("!! ");
        if (in.pick(3) == 0) put("["), put(cls()), put("] ");
        put(name), put(" (m) = "), block();
        put(" ~ "), block();
        put(" #{v} {!#v = "), block(), put("}");
        break;
      }
      case 7: put(cls()), put(" !! {!#v = "), block(), put("}"); break;
      case 8:
        put("!%"), put(SPACES[in.pick(2)]), put(" {");
        spaces++;
        if (in.pick(2)) put(":[n]; ");
        statement();
        put("; "), statement();
        spaces--;
        put("}");
        break;
      case 9: put("x = "), put(cls()), put("("), expr(), put(")"); break;
      case 10: put("!"), put(func()), put("(a) = "), expr(); break;
      case 11: put(":(k"), put(std::to_string(in.pick(4))), put(" = "), expr(), put(")"); break;
      case 12: put("!"), put(func()), put(" = !"), put(func()); break;
      case 13: put(var()), put(" := {"), put(var()), put(" = 0; "), expr(), put("}"); break;
      case 14: put("o = "), put(cls()), put("(!(a) = {o = 0; a})"); break;
      case 15:   // now and then, at the top level, a syntax error to recover from
        if (depth == 0 && nesting == 0 && spaces == 0 && in.pick(4) == 0)
          put(in.pick(2) ? "}" : "1 +");
        else
          expr();
        break;
    }
  }

  std::string statements(unsigned most) {
    for (unsigned i = 0; i < most && (i == 0 || in.more()); i++) {
      statement();
      put(";\n");
    }
    return out;
  }

  std::string expression() {
    expr();
    return out;
  }
};

// Every name the programs use exists from the start, so that calls and
// redefinitions find something to call and replace.
const char PRELUDE[] =
    "x = 0; y = 0; z = 0; w = 0; q = 0; o = 0; l = 0;\n"
    "!f = 0;\n!g(a) = a;\n!h(a b) = b;\n"
    "!! A (m) = {m} ~ {f_put((), \"~A\")} #{v} {!#v = 1};\n"
    "!! [A] B (n) ~ {f_put((), \"~B\")} {!#v = 2};\n"
    "!! C #{v} {!#v = 3};\n"
    "!%N {!nf = 1};\n";

}   // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool session = data[0] & 1;
  Choices choices(data + 1, size - 1);
  Generator gen(choices);
  std::string program = std::string(PRELUDE) + gen.statements(64);
  // ZOT_FUZZ_SHOW_PROGRAM=1 prints each program, to reproduce a finding.
  static const bool show = std::getenv("ZOT_FUZZ_SHOW_PROGRAM") != nullptr;
  if (show) std::fprintf(stderr, "---- %s\n%s", session ? "session" : "script", program.c_str());
  const char* name = session ? "gen.in" : "gen.zot";
  if (!fuzz_write_file(name, reinterpret_cast<const uint8_t*>(program.data()), program.size())) return 0;
  if (!session) {
    static char zot[] = "zot", script[] = "gen.zot";
    static char* argv[] = {zot, script, nullptr};
    fuzz_session(2, argv);
    return 0;
  }
  char path[1024];
  std::snprintf(path, sizeof path, "%s/gen.in", fuzz_sandbox());
  FILE* input = std::fopen(path, "r");
  if (!input) return 0;
  static char zot[] = "zot";
  static char* argv[] = {zot, nullptr};
  FILE* saved = stdin;
  stdin = input;
  fuzz_session(1, argv);
  stdin = saved;
  return 0;
}
