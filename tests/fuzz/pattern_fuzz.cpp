// Fuzz target for patterns: the input is a subject and a small byte-code of
// pattern constructor calls. It becomes a script that builds the patterns
// (by the constructors and by the operator forms), then runs every pattern
// operation with the last of them against the subject as a byte string and
// as a 16-bit and a 32-bit string and under a code page, and prints the
// results; the script runs as one whole session (`zot input.zot`).
//
// Input: one byte n, then n bytes of subject (fewer when the input ends),
// then the code. Each code byte picks a constructor (its value modulo the
// number of constructors) and takes the operand bytes it needs; patterns
// go on a stack, the constructors of two take the two newest.
#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"

namespace {

struct Reader {
  const uint8_t* data;
  size_t size, at = 0;
  bool more() const { return at < size; }
  uint8_t next() { return at < size ? data[at++] : 0; }
};

std::string hex_text(const uint8_t* bytes, size_t n, bool wide) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s = wide ? "\\u\"" : "\"";
  for (size_t i = 0; i < n; i++) {
    s += "\\h";
    if (wide) s += "00";
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s + "\"";
}

std::string text_operand(Reader& in) {
  uint8_t n = in.next() % 4;
  uint8_t bytes[4];
  for (uint8_t i = 0; i < n; i++) bytes[i] = in.next();
  return hex_text(bytes, n, false);
}

std::string range_operand(Reader& in) {
  int lo = (int8_t)in.next(), hi = (int8_t)in.next();
  switch (in.next() % 4) {
    case 0: return std::to_string(lo) + ".." + std::to_string(hi);
    case 1: return std::to_string(lo) + "..";
    case 2: return std::to_string(hi);
    default: return "(" + std::to_string(lo % 8) + ".." + std::to_string(hi % 8) + ")";
  }
}

const char* const predicates[] = {"!digit",
                                  "!lower",
                                  "!spy",
                                  "!odd",
                                  "!nested",
                                  "!thirds",
                                  "!cc_alpha",
                                  "!cc_digit",
                                  "!cc_blank",
                                  "cc_incl(\"ab1\")",
                                  "cc_excl(\"a\")",
                                  "cc_incl(\"\")"};

std::string predicate(Reader& in) { return predicates[in.next() % (sizeof predicates / sizeof *predicates)]; }

// The script for one input; "p" names the stack of patterns.
std::string script_for(const uint8_t* data, size_t size) {
  Reader in{data, size};
  size_t n = in.next();
  if (n > size - 1) n = size - 1;
  std::string s =
      "!digit(c) = c >= 48 && c <= 57;\n"
      "!lower(c) = c >= 97 && c <= 122;\n"
      "calls = 0; count = 0; range = 0; evals = 0;\n"
      "!spy(c) = {calls++; c % 3 == 0};\n"
      "!odd(c) = (c, c);\n"
      "!nested(c) = rx_match(rx_rep(0.., 1, \"a\"), \"aa\") == c % 3;\n"
      "!thirds(c) = c % 3;\n";
  s += "s = " + hex_text(data + 1, n, false) + ";\n";
  s += "w = " + hex_text(data + 1, n, true) + ";\n";
  in.at = 1 + n;

  std::vector<std::string> stack;
  auto pop = [&]() {
    if (stack.empty()) return std::string("rx_null()");
    std::string top = stack.back();
    stack.pop_back();
    return top;
  };
  int made = 0;
  auto push = [&](const std::string& expr) {
    std::string name = "p" + std::to_string(made++);
    s += name + " = " + expr + ";\n";
    stack.push_back(name);
  };
  while (in.more() && made < 200) {
    switch (in.next() % 30) {
      case 0: push("rx_null()"); break;
      case 1: push("rx_fail()"); break;
      case 2: push("rx_any()"); break;
      case 3: push("rx_char(" + std::to_string(in.next()) + ")"); break;
      case 4: push("rx_string(" + text_operand(in) + ")"); break;
      case 5: push("rx_any_in(" + predicate(in) + ")"); break;
      case 6: push("rx_any_ex(" + predicate(in) + ")"); break;
      case 7: push("rx_before_in(" + predicate(in) + ")"); break;
      case 8: push("rx_before_ex(" + predicate(in) + ")"); break;
      case 9: push("rx_after_in(" + predicate(in) + ")"); break;
      case 10: push("rx_after_ex(" + predicate(in) + ")"); break;
      case 11: push("rx_at_start(" + std::to_string(in.next() % 5) + ")"); break;
      case 12: push("rx_at_end(" + std::to_string(in.next() % 5) + ")"); break;
      case 13: push("rx_is_before(" + text_operand(in) + ")"); break;
      case 14: push("rx_not_before(" + text_operand(in) + ")"); break;
      case 15: push("rx_is_after(" + text_operand(in) + ")"); break;
      case 16: push("rx_not_after(" + text_operand(in) + ")"); break;
      case 17: {
        std::string b = pop(), a = pop();
        push(in.next() & 1 ? "rx_alt(" + a + ", " + b + ")" : a + " |$ " + b);
        break;
      }
      case 18: {
        std::string b = pop(), a = pop();
        push(in.next() & 1 ? "rx_cat(" + a + ", " + b + ")" : a + " &$ " + b);
        break;
      }
      case 19: {
        std::string r = range_operand(in);
        push("rx_rep(" + r + ", " + std::to_string(in.next() & 1) + ", " + pop() + ")");
        break;
      }
      case 20: {
        std::string r = range_operand(in);
        push("rx_rep_count(@count, " + r + ", " + std::to_string(in.next() & 1) + ", " + pop() + ")");
        break;
      }
      case 21: {
        std::string r = range_operand(in);
        push(pop() + (in.next() & 1 ? " *++$ (" : " *--$ (") + r + ")");
        break;
      }
      case 22: push("rx_denull(" + pop() + ")"); break;
      case 23: push("rx_store(" + std::to_string(in.next() % 10) + ", " + pop() + ")"); break;
      case 24: push("rx_store_to(range, " + std::to_string(in.next() % 10) + ", " + pop() + ")"); break;
      case 25: push("rx_recall(" + std::to_string(in.next() % 10) + ")"); break;
      case 26: push("rx_eval(evals++)"); break;
      case 27:   // the same pattern in two places: shared parts
        if (!stack.empty()) push(stack[in.next() % stack.size()]);
        break;
      case 28: push(std::to_string(in.next())); break;   // a code, converted where used
      default: push(text_operand(in)); break;            // a string, converted where used
    }
  }
  std::string p = stack.empty() ? "rx_null()" : stack.back();
  std::string q = stack.size() > 1 ? stack[stack.size() - 2] : "rx_any()";
  s += "x_trace(3);\n";
  s += p + ";\n";
  s += "rx_length(" + p + "); rx_enum(" + p + "); is_pattern(" + p + ");\n";
  for (const char* subject : {"s", "w"}) {
    std::string on = std::string(", ") + subject;
    s += "rx_match(" + p + on + "); rx_findfirst(" + p + on + "); rx_findlast(" + p + on + ");\n";
    for (const char* how : {"(0..0), 0", "(0..0), 1", "(1..3), 0", "2, 1"}) {
      std::string tail = std::string(", ") + how + ")";
      s += "rx_split(" + p + on + tail + "; rx_locate(" + p + on + tail + ";\n";
      s += "rx_replace(" + p + on + ", \"<>\"" + tail + "; rx_replace(" + p + on + ", \\u\"\\h263A\"" + tail +
           ";\n";
    }
  }
  s += "rx_match(" + q + " &$ " + p + ", s); rx_locate(" + p + " |$ " + q + ", w);\n";
  // 32-bit characters, and bytes under a code page that moves 0x80..0xBF.
  s += "v = s_retype(2, w); rx_locate(" + p + ", v); rx_split(" + p + ", v, 0, 1);\n";
  s += "U_WithCodePage((\"fz\", (\\h80, \\h100, 64), ), (rx_locate(" + p + ", s), rx_split(" + p +
       ", s), rx_replace(" + p + ", s, \\u\"\\h263A\"), rx_findlast(" + p + ", s)));\n";
  s += "calls; count; range; evals;\n";
  return s;
}

}   // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static char zot[] = "zot", script[] = "input.zot";
  static char* argv[] = {zot, script, nullptr};
  if (size == 0) return 0;
  std::string text = script_for(data, size);
  if (!fuzz_write_file(script, reinterpret_cast<const uint8_t*>(text.data()), text.size())) return 0;
  fuzz_session(2, argv);
  return 0;
}
