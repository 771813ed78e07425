// The string builtin module: names "is_string", "expect_string", "string",
// "s_" (strings built, converted, joined, repeated, compared, sliced,
// searched, mapped and edited in place), "dc_" and "ec_" (integers packed
// into bytes and read back), "cc_" (ASCII character classes and character
// sets) and "n_" with the "s_" number formatters (number text). The engines
// behind them are in strtext.*, the codecs in textio/codec.*.
#include <cstring>
#include "core/numtext.h"
#include "builtins/data/strtext.h"
#include "core/args.h"
#include "diag/errors.h"
#include "diag/logger.h"
#include "program/builtins.h"
#include "textio/codec.h"

namespace {

inline VType give(VDatum& out, const S_string& s) {
  out.str = s;
  return VType::String;
}

inline VType give_empty(VDatum& out) {
  out.str.s_clear();
  return VType::String;
}

inline VType give_fixed(VDatum& out, int64_t v) {
  out.fixed = (int32_t)v;
  return VType::Fixed;
}

inline char* chars_of(const S_string& s) {
  return s.buffer ? s.buffer->chars() + ((size_t)s.offset << s.char_size()) : nullptr;
}

// A view of part of a string (no copy); the empty view has no buffer.
inline S_string view(const S_string& s, uint32_t from, uint32_t length) {
  S_string v = s;
  v.offset += from;
  v.length = length;
  if (length == 0) v.s_clear();
  return v;
}

// Operands are converted by the core's arithmetic (operand_fixed, operand_float).

// A new string of `length` characters, or a report when it would pass the
// size any string may have (then null and `out` empty).
char* new_string(Prefix* self, S_string& out, uint64_t length, unsigned char size, const char* tag) {
  if (!string_length_ok(length, size)) {
    report(new StringLengthError(self, length, size));
    out.s_clear();
    return nullptr;
  }
  return out.alloc(tag, (unsigned)length, size);
}

// ---- calls of predicates and mapping functions --------------------------------------------

// The one Fixed argument node of a function called once per character. It
// is reused between calls; a node the callee kept (its count grew) is left
// to it and a fresh one taken, so a kept value never changes under it.
class CodeArg {
  X_Fixed* node;

public:
  CodeArg() : node(static_cast<X_Fixed*>(link(new ("Char/arg") X_Fixed(0)))) {}
  ~CodeArg() { unlink(node); }
  CodeArg(const CodeArg&) = delete;
  CodeArg& operator=(const CodeArg&) = delete;
  Expr* set(uint32_t code) {
    if (node->ref_count != 1) {
      unlink(node);
      node = static_cast<X_Fixed*>(link(new ("Char/arg") X_Fixed(0)));
    }
    node->value = (int32_t)code;
    return node;
  }
};

// A run whose evaluation budget is spent (only a bounded run has one) is
// being wound down: a walk over a long string stops instead of calling on.
inline bool wound_down() { return eval_budget == 0; }

// Asks a predicate about a code: 1 or 0; -1 with the exception it raised in
// `thrown`, or -1 with none when the run is wound down. A non-boolean answer
// is reported and counts as false.
int ask(Prefix* p, CodeArg& arg, uint32_t code, Expr*& thrown) {
  if (wound_down()) {
    thrown = nullptr;
    return -1;
  }
  VDatum cell;
  VType kind = p->evalV(cell, arg.set(code));
  if (kind == VType::Exception) {
    thrown = cell.expr;
    return -1;
  }
  bool ok;
  bool answer = truth_of(kind, cell, ok);
  if (!ok) report(new ExpectBoolError(kind, cell, nullptr));
  relink_value(kind, cell);
  return answer ? 1 : 0;
}

inline VType throw_on(VDatum& out, Expr* thrown) {
  if (!thrown) return VType::Undef;   // wound down
  return exception_result(out, thrown);
}

// ---- tests, guards and the empty string --------------------------------------------------

class P_String_Empty : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    relink(args);   // the arguments are not looked at
    return give_empty(out);
  }
};

// ---- unary operations on an operand's text -------------------------------------------------

class P_String_Type : public P_Unary {
public:
  using P_Unary::P_Unary;
  VType operate(VDatum& out, VType kind, VDatum& in) override {
    if (kind != VType::String) {   // a number's text is 8-bit
      if (!is_scalar(kind)) relink_value(kind, in);
      return give_fixed(out, 0);
    }
    int size = in.str.char_size();
    in.str.relink();
    return give_fixed(out, size);
  }
};

class P_String_Len : public P_Unary {
public:
  using P_Unary::P_Unary;
  VType operate(VDatum& out, VType kind, VDatum& in) override {
    char buf[48];
    if (kind == VType::Fixed) return give_fixed(out, fixed_to_text(buf, in.fixed));
    if (kind == VType::Float) return give_fixed(out, float_to_text(buf, in.real));
    S_string t = operand_text(kind, in);
    uint32_t n = t.length;
    let_go(t, S_string{});
    return give_fixed(out, n);
  }
};

class P_String_Rev : public P_Unary {
public:
  using P_Unary::P_Unary;
  VType operate(VDatum& out, VType kind, VDatum& in) override {
    S_string t = operand_text(kind, in);
    if (t.length < 2) return give(out, t);
    unsigned char size = t.char_size();
    S_string r;
    char* p = r.alloc("String/reverse", t.length, size);
    const char* src = chars_of(t);
    for (uint32_t i = 0, n = t.length; i < n; i++) store_unit(p, size, n - 1 - i, unit_at(src, size, i));
    let_go(t, r);
    return give(out, r);
  }
};

class P_String_Coerce : public P_Unary {
public:
  using P_Unary::P_Unary;
  VType operate(VDatum& out, VType kind, VDatum& in) override { return give(out, operand_text(kind, in)); }
};

using CodeMap = uint32_t (*)(uint32_t);

class P_String_ReCase : public P_Unary {
public:
  CodeMap map;
  uint32_t first_only;
  P_String_ReCase(const char* name, unsigned code, CodeMap m, int first)
      : P_Unary(name, code), map(m), first_only((uint32_t)first) {}
  VType operate(VDatum& out, VType kind, VDatum& in) override {
    S_string t = operand_text(kind, in);
    if (t.length == 0) return give(out, t);
    unsigned char size = t.char_size();
    S_string r;
    char* p = r.alloc("String/recase", t.length, size);
    const char* src = chars_of(t);
    std::memcpy(p, src, (size_t)t.length << size);
    uint32_t n = first_only ? 1 : t.length;
    for (uint32_t i = 0; i < n; i++) store_code(p, size, i, map(char_code(src, size, i)));
    let_go(t, r);
    return give(out, r);
  }
};

// ---- binary operations on the operands' texts ---------------------------------------------

class P_String_Retype : public P_Binary {
public:
  using P_Binary::P_Binary;
  VType operate(VDatum& out, VType lkind, VDatum& left, VType rkind, VDatum& right) override {
    unsigned char size = size_of(operand_fixed(lkind, left));
    S_string a = operand_text(rkind, right);
    if (a.length == 0 || a.char_size() == size) return give(out, a);
    if (!string_length_ok(a.length, size)) {
      report(new StringLengthError(this, a.length, size));
      let_go(a, S_string{});
      return VType::Undef;
    }
    S_string r = string_retype(a, size, "String/retype");
    let_go(a, r);
    return give(out, r);
  }
};

class P_String_Cat : public P_Binary {
public:
  using P_Binary::P_Binary;
  VType operate(VDatum& out, VType lkind, VDatum& left, VType rkind, VDatum& right) override {
    // A number appended to a byte string with room for it: its text goes
    // straight into the room (the loop that builds a string piece by piece).
    if (lkind == VType::String && rkind == VType::Fixed && left.str.char_size() == 0) {
      unsigned length = fixed_text_length(right.fixed);
      if (char* at = string_append_room(left.str, length, out.str)) {
        fixed_text_write(at, right.fixed, length);
        return VType::String;
      }
    }
    return cat(out, lkind, left, rkind, right);
  }

private:
  [[gnu::noinline]] VType cat(VDatum& out, VType lkind, VDatum& left, VType rkind, VDatum& right) {
    S_string a = operand_text(lkind, left);
    S_string r;
    if (rkind == VType::Fixed) {   // a number appended: its text needs no string of its own
      char buf[16];
      int n = fixed_to_text(buf, right.fixed);
      if (!string_append(a, buf, (unsigned)n, 0, r)) return too_long(a, S_string{}, (uint64_t)a.length + n);
      let_go(a, r);
      return give(out, r);
    }
    S_string b = operand_text(rkind, right);
    if (!string_concat(a, b, r)) return too_long(a, b, (uint64_t)a.length + b.length);
    let_go(a, b, r);
    return give(out, r);
  }

  VType too_long(S_string& a, S_string b, uint64_t length) {
    report(
        new StringLengthError(this, length, a.char_size() > b.char_size() ? a.char_size() : b.char_size()));
    let_go(a, b, S_string{});
    return VType::Undef;
  }
};

class P_String_Rep : public P_Binary {
public:
  using P_Binary::P_Binary;
  VType operate(VDatum& out, VType lkind, VDatum& left, VType rkind, VDatum& right) override {
    S_string a = operand_text(lkind, left);
    int32_t n = operand_fixed(rkind, right);
    if (n <= 0 || a.length == 0) {
      let_go(a, S_string{});
      return give_empty(out);
    }
    if (n == 1) return give(out, a);
    unsigned char size = a.char_size();
    S_string r;
    char* p = new_string(this, r, (uint64_t)n * a.length, size, "String/rep");
    if (!p) {
      let_go(a, S_string{});
      return VType::Undef;
    }
    const char* src = chars_of(a);
    size_t unit = (size_t)1 << size, total = (size_t)r.length << size;
    if (a.length == 1) {
      uint32_t code = char_code(src, size, 0);
      if (size == 0) {
        std::memset(p, code_byte(code), r.length);
      } else {
        for (uint32_t i = 0; i < r.length; i++) store_code(p, size, i, code);
      }
    } else {   // the text once, then the copy doubled until it fills the string
      size_t have = (size_t)a.length * unit;
      std::memcpy(p, src, have);
      while (have < total) {
        size_t step = have < total - have ? have : total - have;
        std::memcpy(p + have, p, step);
        have += step;
      }
    }
    let_go(a, r);
    return give(out, r);
  }
};

using CmpTest = int32_t (*)(int);
int32_t t_lt(int r) { return r < 0; }
int32_t t_le(int r) { return r <= 0; }
int32_t t_gt(int r) { return r > 0; }
int32_t t_ge(int r) { return r >= 0; }
int32_t t_eq(int r) { return r == 0; }
int32_t t_ne(int r) { return r != 0; }
int32_t t_cmp(int r) { return r; }

class P_String_Compare : public P_Binary {
public:
  CmpTest test;
  P_String_Compare(const char* name, unsigned code, CmpTest t) : P_Binary(name, code), test(t) {}
  VType operate(VDatum& out, VType lkind, VDatum& left, VType rkind, VDatum& right) override {
    S_string a = operand_text(lkind, left);
    S_string b = operand_text(rkind, right);
    int r = string_compare(a, b);
    let_go(a, b, S_string{});
    return give_fixed(out, test(r));
  }
};

class P_String_MinMax : public P_Binary {
public:
  uint8_t max;
  P_String_MinMax(const char* name, unsigned code, int m) : P_Binary(name, code), max((uint8_t)m) {}
  VType operate(VDatum& out, VType lkind, VDatum& left, VType rkind, VDatum& right) override {
    S_string a = operand_text(lkind, left);
    S_string b = operand_text(rkind, right);
    int r = string_compare(a, b);
    S_string pick = (max ? r >= 0 : r <= 0) ? a : b;
    let_go(a, b, pick);
    return give(out, pick);
  }
};

class P_String_Search : public P_Binary {
public:
  uint8_t last;
  P_String_Search(const char* name, unsigned code, int l) : P_Binary(name, code), last((uint8_t)l) {}
  VType operate(VDatum& out, VType lkind, VDatum& left, VType rkind, VDatum& right) override {
    S_string s = operand_text(lkind, left);
    S_string p = operand_text(rkind, right);
    int64_t at = string_find(s, p, last);
    let_go(s, p, S_string{});
    return give_fixed(out, at);
  }
};

class P_String_Common : public P_Binary {
public:
  uint8_t tail;
  P_String_Common(const char* name, unsigned code, int t) : P_Binary(name, code), tail((uint8_t)t) {}
  VType operate(VDatum& out, VType lkind, VDatum& left, VType rkind, VDatum& right) override {
    S_string a = operand_text(lkind, left);
    S_string b = operand_text(rkind, right);
    uint32_t k = common_run(a, b, tail);
    const S_string& shorter = a.length < b.length ? a : b;
    S_string r = k == 0 ? S_string{} : view(shorter, tail ? shorter.length - k : 0, k);
    let_go(a, b, r);
    return give(out, r);
  }
};

// ---- slicing and character access ---------------------------------------------------------

class P_String_Slice : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Expr* range_expr = a.unevaluated();
    HeldString s = a.string();
    if (a.thrown() || !s) {
      relink(range_expr);
      return a.rethrow(out);
    }
    FixedRange range;
    range.from = 0;
    range.to = (int32_t)s.length();
    expect_range(range_expr, range);   // takes and lets go of the range
    int64_t from = range.from, to = range.to, length = s.length();
    if (to < from) return give_empty(out);
    if (from >= 0 && to <= length) {
      if (to == from) return give_empty(out);
      s.hand_to(out);
      out.str = view(out.str, (uint32_t)from, (uint32_t)(to - from));
      return VType::String;
    }
    unsigned char size = s.str.char_size();
    S_string r;
    char* p = new_string(this, r, (uint64_t)(to - from), size, "String/slice");
    if (!p) return VType::Undef;
    // The part inside the source is copied; the rest is filled with spaces.
    int64_t lo = from < 0 ? 0 : from, hi = to > length ? length : to;
    for (int64_t i = from; i < to && i < lo; i++) store_code(p, size, (size_t)(i - from), ' ');
    if (lo < hi)
      copy_codes(
          p, size, (size_t)(lo - from), chars_of(s.str) + ((size_t)lo << size), size, (size_t)(hi - lo));
    for (int64_t i = hi > lo ? hi : lo; i < to; i++) store_code(p, size, (size_t)(i - from), ' ');
    return give(out, r);
  }
};

class P_String_Ord : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    HeldString s = a.string();
    int64_t i = a.fixed(0);
    if (a.thrown()) return a.rethrow(out);
    if (!s) return VType::Undef;
    if (i < 0) i += s.length();
    if (i < 0 || i >= s.length()) return VType::Undef;
    uint32_t code = char_code(s.str, (unsigned)i);
    if (code == 0xFFFFFFFFu) return VType::Undef;
    return give_fixed(out, (int32_t)code);
  }
};

// Integers read from (dc_) and packed into (ec_) the bytes of a string.
class P_String_DC : public Prefix {
public:
  int16_t width;   // bytes; negative: sign-extended
  P_String_DC(const char* name, unsigned code, int w) : Prefix(name, code), width((int16_t)w) {}
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    HeldString s = a.string();
    int64_t i = a.fixed(0);
    if (a.thrown()) return a.rethrow(out);
    if (!s) return VType::Undef;
    if (i < 0 || i >= s.length()) return give_fixed(out, 0);
    unsigned char size = s.str.char_size();
    size_t at = (size_t)i << size, bytes = (size_t)s.length() << size;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(chars_of(s.str));
    int n = width < 0 ? -width : width;
    uint32_t v = 0;
    for (int k = 0; k < n; k++) v = (v << 8) | (at + k < bytes ? p[at + k] : 0);
    if (width == -1) v = (uint32_t)(int32_t)(int8_t)v;
    if (width == -2) v = (uint32_t)(int32_t)(int16_t)v;
    return give_fixed(out, (int32_t)v);
  }
};

class P_String_EC : public Prefix {
public:
  int16_t width;
  P_String_EC(const char* name, unsigned code, int w) : Prefix(name, code), width((int16_t)w) {}
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    if (!a.more()) return VType::Undef;
    uint32_t n = (uint32_t)a.fixed(0);
    if (a.thrown()) return a.rethrow(out);
    S_string r;
    char* p = r.alloc("String/EC", (unsigned)width, 0);
    for (int k = 0; k < width; k++) p[k] = (char)(n >> (8 * (width - 1 - k)));
    return give(out, r);
  }
};

// ---- building strings -----------------------------------------------------------------------

// The elements of a list value (heads, then a last tail that is not a
// pair), each held: reading them may run script code that changes the list.
class HeldElements {
public:
  Expr** items = nullptr;
  size_t count = 0;
  explicit HeldElements(Expr* list) {
    for (ListWalk w(list); w.more();) {
      w.next();
      count++;
    }
    if (!count) return;
    items = new ("String/elements") Expr*[count];
    size_t i = 0;
    for (ListWalk w(list); w.more();) items[i++] = link(w.next());
  }
  ~HeldElements() {
    for (size_t i = 0; i < count; i++) unlink(items[i]);
    delete[] items;
  }
  HeldElements(const HeldElements&) = delete;
  HeldElements& operator=(const HeldElements&) = delete;
};

// The rest of the arguments evaluated to one node, held.
Held<Expr> rest_as_node(Args& a) {
  Expr* rest = a.rest();
  Held<Expr> node(evalX_X(rest));
  relink(rest);
  return node;
}

class P_String_Chars : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    unsigned char size = size_of(a.fixed(0));
    if (a.thrown()) return a.rethrow(out);
    Held<Expr> list = rest_as_node(a);
    HeldElements codes(list.get());
    S_string r;
    char* p = new_string(this, r, codes.count, size, "String/chars");
    if (!p && codes.count) return VType::Undef;
    for (size_t i = 0; i < codes.count; i++) {
      Expr* e = codes.items[i];
      long code = 0;
      if (e) {
        VDatum cell;
        VType kind = e->evalV(cell, true);
        if (kind == VType::Exception) {
          r.relink();
          return throw_on(out, cell.expr);
        }
        code = fixed_of(kind, cell, 0);
        relink_value(kind, cell);
      }
      store_code(p, size, i, (uint32_t)code);
    }
    return give(out, r);
  }
};

class P_String_Range : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    unsigned char size = size_of(a.fixed(0));
    bool reverse = a.truth(false);
    FixedRange range = a.whole().range(FixedRange{});
    if (a.thrown()) return a.rethrow(out);
    if (range.from >= range.to) return give_empty(out);
    uint64_t n = (uint64_t)((int64_t)range.to - range.from);
    S_string r;
    char* p = new_string(this, r, n, size, "String/range");
    if (!p) return VType::Undef;
    for (uint64_t i = 0; i < n; i++) {
      int64_t code = reverse ? range.to - 1 - (int64_t)i : range.from + (int64_t)i;
      store_code(p, size, i, (uint32_t)code);
    }
    return give(out, r);
  }
};

class P_String_Create : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    unsigned char size = size_of(a.fixed(0));
    long length = a.fixed(1);
    Held<Prefix> f = a.prefix();
    if (a.thrown()) return a.rethrow(out);
    if (length <= 0 || !f) return give_empty(out);
    S_string r;
    char* p = new_string(this, r, (uint64_t)length, size, "String/create");
    if (!p) return VType::Undef;
    r.link();   // held while the function runs
    CodeArg arg;
    for (long i = 0; i < length; i++) {
      if (wound_down()) {   // the rest stays 0
        for (; i < length; i++) store_code(p, size, (size_t)i, 0);
        break;
      }
      VDatum cell;
      VType kind = f->evalV(cell, arg.set((uint32_t)i));
      if (kind == VType::Exception) {
        r.unlink();
        return throw_on(out, cell.expr);
      }
      uint32_t code = kind == VType::Fixed ? (uint32_t)cell.fixed : 0;
      relink_value(kind, cell);
      store_code(p, size, (size_t)i, code);
    }
    r.buffer->ref_count--;
    return give(out, r);
  }
};

class P_String_Join : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    HeldString sep = a.string();
    if (a.thrown()) return a.rethrow(out);
    if (!sep) return VType::Undef;
    Held<Expr> list = rest_as_node(a);
    // Elements are viewed, not evaluated: the walk runs no script code.
    if (!list || !list->as_list()) {
      VDatum cell;
      if (!list || list->evalV(cell, false) != VType::String) return give_empty(out);
      S_string single = cell.str;   // shared, not copied
      single.link();
      list = Held<Expr>();   // the buffer outlives the node
      if (single.buffer) single.buffer->ref_count--;
      return give(out, single);
    }
    uint64_t total = 0;
    unsigned char size = sep.str.char_size();
    for (Walk w(list.get()); w.more();) {
      Piece piece = w.next();
      if (piece.text.length) {
        total += piece.text.length;
        if (piece.text.char_size() > size) size = piece.text.char_size();
      }
      if (piece.separated) total += sep.length();
    }
    S_string r;
    char* p = new_string(this, r, total, size, "String/join");
    if (!p && total) return VType::Undef;
    size_t at = 0;
    for (Walk w(list.get()); w.more();) {
      Piece piece = w.next();
      copy_codes(p, size, at, chars_of(piece.text), piece.text.char_size(), piece.text.length);
      at += piece.text.length;
      if (piece.separated) {
        copy_codes(p, size, at, chars_of(sep.str), sep.str.char_size(), sep.length());
        at += sep.length();
      }
    }
    return give(out, r);
  }

private:
  struct Piece {
    S_string text;    // empty for an element that is not a string
    bool separated;   // a pair's head: a separator follows it
  };
  // Each pair's head with a separator after it, then a last tail that is
  // not a pair without one.
  class Walk {
    Expr* at;

  public:
    explicit Walk(Expr* list) : at(list) {}
    bool more() const { return at != nullptr; }
    Piece next() {
      Piece piece{S_string{}, false};
      Expr* element = at;
      if (X_List* pair = at->as_list()) {
        element = pair->head;
        at = pair->tail;
        piece.separated = true;
      } else {
        at = nullptr;
      }
      VDatum cell;
      if (element && element->evalV(cell, false) == VType::String) piece.text = cell.str;
      return piece;
    }
  };
};

// ---- editing a string in place ------------------------------------------------------------

// The string node in the place an edit works on, made the edit's own: a
// node or buffer that others share is copied first (copy on write), and a
// new node is stored into the place. Null after a report when the place
// holds no string node.
X_String* own_string(Prefix* self, Expr* target) {
  Expr** place = self->expectR_X(target);
  if (place == &null_ref) return nullptr;
  X_String* node = *place ? dynamic_cast<X_String*>(*place) : nullptr;
  if (!node) {
    VDatum cell;
    VType kind = *place ? (*place)->evalV(cell, false) : VType::Undef;
    report(new ExpectTypeError(target, VType::String, kind, cell, self));
    return nullptr;
  }
  X_String* own = node->uniq();
  if (own != node) mutateR_X(*place, own);
  return own;
}

// The index and code (the range and text) are read before the place is
// looked at, so the place is not held across the evaluation of script code.
class P_StringPoke : public PrefixX {
public:
  using PrefixX::PrefixX;
  Expr* evalX(Expr* args) override {
    Args a(this, args);
    Expr* target = a.unevaluated();
    int64_t index = a.fixed(0);
    uint32_t code = (uint32_t)a.fixed(0);
    if (a.thrown()) {
      relink(target);
      return nullptr;
    }
    X_String* node = own_string(this, target);
    if (!node) {
      relink(target);
      return nullptr;
    }
    if (index >= 0 && index < node->str.length)
      store_code(node->chars(), node->str.char_size(), node->str.offset + (size_t)index, code);
    return drop_keeping(target, node);   // the edited node outlives the place expression
  }
};

class P_StringPatch : public PrefixX {
public:
  using PrefixX::PrefixX;
  Expr* evalX(Expr* args) override {
    Args a(this, args);
    Expr* target = a.unevaluated();
    Expr* range_expr = a.unevaluated();
    FixedRange range;
    expect_range(range_expr, range);
    HeldString text = a.string();
    if (a.thrown()) {
      relink(target);
      return nullptr;
    }
    X_String* node = own_string(this, target);
    if (!node) {
      relink(target);
      return nullptr;
    }
    int64_t from = range.from, n = text.length();
    unsigned char size = node->str.char_size();
    if (text && n && text.str.char_size() == size && (int64_t)range.to - from == n && from >= 0 &&
        from + n <= node->str.length)
      std::memmove(
          node->chars() + ((size_t)(node->str.offset + from) << size), chars_of(text.str), (size_t)n << size);
    return drop_keeping(target, node);   // the edited node outlives the place expression
  }
};

// ---- number text ----------------------------------------------------------------------------

// The number `parse` reads from the text of an operand, which is let go.
template <class Parse>
inline auto number_of_text(VType kind, VDatum& in, Parse parse) {
  S_string t = operand_text(kind, in);
  unsigned length;
  unsigned char size;
  const void* chars = t.fetch(length, size);
  ParseChars src(chars, length, size);
  auto v = parse(src);
  let_go(t, S_string{});
  return v;
}

class P_ParseFixed : public P_Unary {
public:
  int base;
  P_ParseFixed(const char* name, unsigned code, int b) : P_Unary(name, code), base(b) {}
  VType operate(VDatum& out, VType kind, VDatum& in) override {
    return give_fixed(out,
                      number_of_text(kind, in, [this](ParseChars& src) { return parse_fixed(src, base); }));
  }
};

class P_ParseFixedBase : public P_Binary {
public:
  using P_Binary::P_Binary;
  VType operate(VDatum& out, VType lkind, VDatum& left, VType rkind, VDatum& right) override {
    int32_t base = operand_fixed(lkind, left);
    return give_fixed(
        out, number_of_text(rkind, right, [base](ParseChars& src) { return parse_fixed(src, base); }));
  }
};

class P_ParseFloat : public P_Binary {
public:
  using P_Binary::P_Binary;
  VType operate(VDatum& out, VType lkind, VDatum& left, VType rkind, VDatum& right) override {
    out.real = number_of_text(lkind, left, [](ParseChars& src) { return parse_float(src); });
    if (rkind != VType::Fixed && rkind != VType::Float) relink_value(rkind, right);   // read, not used
    return VType::Float;
  }
};

// The text a formatter wrote, as a new 8-bit string.
S_string finish(const FormatString& f, const char* tag) {
  S_string r;
  char* p = r.alloc(tag, f.length(), 0);
  if (p) std::memcpy(p, f.data(), f.length());
  return r;
}

// The digits of `v` in `base` as a new string; a base outside 2..36 writes nothing.
VType give_unsigned(VDatum& out, uint32_t v, int base, bool upper, const char* tag) {
  char buf[32];
  FormatString f(buf, sizeof buf);
  format_unsigned(f, v, base, upper);
  return give(out, finish(f, tag));
}

class P_FormatNum : public P_Unary {
public:
  int base;
  uint8_t upper;
  P_FormatNum(const char* name, unsigned code, int b, int u)
      : P_Unary(name, code), base(b), upper((uint8_t)u) {}
  VType operate(VDatum& out, VType kind, VDatum& in) override {
    return give_unsigned(out, (uint32_t)operand_fixed(kind, in), base, upper, "Format/Num");
  }
};

class P_FormatNumBase : public P_Binary {
public:
  uint8_t upper;
  P_FormatNumBase(const char* name, unsigned code, int u) : P_Binary(name, code), upper((uint8_t)u) {}
  VType operate(VDatum& out, VType lkind, VDatum& left, VType rkind, VDatum& right) override {
    int32_t base = operand_fixed(lkind, left);
    return give_unsigned(out, (uint32_t)operand_fixed(rkind, right), base, upper, "Format/NumBase");
  }
};

class P_FormatFloat : public P_Binary {
public:
  int notation;
  P_FormatFloat(const char* name, unsigned code, int n) : P_Binary(name, code), notation(n) {}
  VType operate(VDatum& out, VType lkind, VDatum& left, VType rkind, VDatum& right) override {
    double x = operand_float(lkind, left);
    int32_t layout = operand_fixed(rkind, right);
    int32_t digits = (int16_t)(layout & 0xFFFF);
    int32_t lead = layout >> 16;
    char buf[36];
    FormatString f(buf, sizeof buf);
    format_float(f, x, notation, digits, lead);
    return give(out, finish(f, "Format/Float"));
  }
};

// ---- character-wise operations ---------------------------------------------------------------

class P_String_Map : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Held<Prefix> f = a.prefix();
    HeldString s = a.string();
    if (a.thrown()) return a.rethrow(out);
    if (!s) return VType::Undef;
    if (!f || s.length() == 0) return s.hand_to(out);
    unsigned char size = s.str.char_size();
    S_string r;
    char* p = r.alloc("String/cmap", s.length(), size);
    r.link();   // held while the function runs
    const char* src = chars_of(s.str);
    CodeArg arg;
    for (uint32_t i = 0; i < s.length(); i++) {
      uint32_t code = char_code(src, size, i);
      if (wound_down()) {   // the rest unchanged
        store_code(p, size, i, code);
        continue;
      }
      VDatum cell;
      VType kind = f->evalV(cell, arg.set(code));
      if (kind == VType::Exception) {
        r.unlink();
        return throw_on(out, cell.expr);
      }
      if (kind == VType::Fixed) code = (uint32_t)cell.fixed;
      relink_value(kind, cell);
      store_code(p, size, i, code);
    }
    r.buffer->ref_count--;
    return give(out, r);
  }
};

// The subject string and the predicate of a span, filter or count; false
// when either is missing (the operation gives no value) or an argument threw.
struct PredicateArgs {
  Args a;
  HeldString s;
  Held<Prefix> p;
  PredicateArgs(Prefix* self, Expr* args) : a(self, args), s(a.string()), p(a.prefix()) {}
  bool ok() const { return !a.thrown() && s && p; }
};

class P_String_Span : public Prefix {
public:
  uint8_t reverse, wanted;
  P_String_Span(const char* name, unsigned code, int r, int w)
      : Prefix(name, code), reverse((uint8_t)r), wanted((uint8_t)w) {}
  VType evalV(VDatum& out, Expr* args) override {
    PredicateArgs in(this, args);
    if (!in.ok()) return in.a.rethrow(out);
    const char* src = chars_of(in.s.str);
    unsigned char size = in.s.str.char_size();
    uint32_t n = in.s.length();
    CodeArg arg;
    Expr* thrown = nullptr;
    uint32_t i = 0;
    for (; i < n; i++) {
      uint32_t at = reverse ? n - 1 - i : i;
      int answer = ask(in.p.get(), arg, char_code(src, size, at), thrown);
      if (answer < 0) return throw_on(out, thrown);
      if (answer != wanted) break;
    }
    return give_fixed(out, reverse ? n - i : i);
  }
};

class P_String_Filter : public Prefix {
public:
  uint8_t wanted;
  P_String_Filter(const char* name, unsigned code, int w) : Prefix(name, code), wanted((uint8_t)w) {}
  VType evalV(VDatum& out, Expr* args) override {
    PredicateArgs in(this, args);
    if (!in.ok()) return in.a.rethrow(out);
    uint32_t n = in.s.length();
    if (n == 0) return give_empty(out);
    const char* src = chars_of(in.s.str);
    unsigned char size = in.s.str.char_size();
    // One bit per character, least significant first: the predicate is
    // asked once per character.
    unsigned char* map = new ("String/filter_map") unsigned char[(n + 7) / 8]();
    uint32_t matches = 0;
    CodeArg arg;
    Expr* thrown = nullptr;
    for (uint32_t i = 0; i < n; i++) {
      int answer = ask(in.p.get(), arg, char_code(src, size, i), thrown);
      if (answer < 0) {
        delete[] map;
        return throw_on(out, thrown);
      }
      if (answer == wanted) {
        map[i >> 3] |= (unsigned char)(1u << (i & 7));
        matches++;
      }
    }
    S_string r;
    char* p = r.alloc("String/filter", matches, size);
    for (uint32_t i = 0, k = 0; i < n; i++)
      if (map[i >> 3] & (1u << (i & 7))) store_code(p, size, k++, char_code(src, size, i));
    delete[] map;
    return give(out, r);
  }
};

class P_String_Count : public Prefix {
public:
  uint8_t wanted;
  P_String_Count(const char* name, unsigned code, int w) : Prefix(name, code), wanted((uint8_t)w) {}
  VType evalV(VDatum& out, Expr* args) override {
    PredicateArgs in(this, args);
    if (!in.ok()) return in.a.rethrow(out);
    const char* src = chars_of(in.s.str);
    unsigned char size = in.s.str.char_size();
    CodeArg arg;
    Expr* thrown = nullptr;
    int64_t count = 0;
    for (uint32_t i = 0; i < in.s.length(); i++) {
      int answer = ask(in.p.get(), arg, char_code(src, size, i), thrown);
      if (answer < 0) return throw_on(out, thrown);
      if (answer == wanted) count++;
    }
    return give_fixed(out, count);
  }
};

// ---- character sets as predicates -----------------------------------------------------------

// The sets are character classes (core/chars.h): the pattern matcher asks
// them directly.
class P_CheckCC : public Prefix, public CodeClass {
public:
  uint8_t include;
  explicit P_CheckCC(bool inc) : include(inc) {}
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    uint32_t code = (uint32_t)a.fixed(0);
    if (a.thrown()) return a.rethrow(out);
    return give_fixed(out, contains(code) ? 1 : 0);
  }
  virtual bool member(uint32_t code) const = 0;
  bool contains(uint32_t code) const override { return member(code) == (bool)include; }

protected:
  void head(Logger& l, const char* what) { l.put_octet('<').put_cstr(what).put_sign(include); }
};

class P_CheckCC_Nul : public P_CheckCC {
public:
  using P_CheckCC::P_CheckCC;
  bool member(uint32_t) const override { return false; }
  void log_ex(Logger& l) override {
    head(l, "cc_nul ");
    l.put_octet('>');
  }
};

class P_CheckCC_Chr : public P_CheckCC {
public:
  uint32_t code;
  P_CheckCC_Chr(uint32_t c, bool inc) : P_CheckCC(inc), code(c) {}
  bool member(uint32_t c) const override { return c == code; }
  void log_ex(Logger& l) override {
    head(l, "cc_chr ");
    l.put_fixed((long)code).put_octet('>');
  }
};

class P_CheckCC_Str : public P_CheckCC {
public:
  S_string set;   // holds one count on its buffer
  P_CheckCC_Str(const S_string& s, bool inc) : P_CheckCC(inc), set(s) { set.link(); }
  ~P_CheckCC_Str() override { set.unlink(); }
  bool member(uint32_t c) const override {
    const char* p = chars_of(set);
    unsigned char size = set.char_size();
    for (uint32_t i = 0; i < set.length; i++)
      if (char_code(p, size, i) == c) return true;
    return false;
  }
  // One walk over the set instead of one per code.
  void byte_answers(uint64_t bits[4]) const override {
    uint64_t in[4] = {0, 0, 0, 0};
    const char* p = chars_of(set);
    unsigned char size = set.char_size();
    for (uint32_t i = 0; i < set.length; i++) {
      uint32_t c = char_code(p, size, i);
      if (c < 256) in[c >> 6] |= uint64_t(1) << (c & 63);
    }
    for (int k = 0; k < 4; k++) bits[k] = include ? in[k] : ~in[k];
  }
  void log_ex(Logger& l) override {
    head(l, "cc_str ");
    set.log(l);
    l.put_octet('>');
  }
};

class P_CC_String : public Prefix {
public:
  uint8_t include;
  P_CC_String(const char* name, unsigned code, int inc) : Prefix(name, code), include((uint8_t)inc) {}
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    HeldString s = a.string();
    if (a.thrown()) return a.rethrow(out);
    if (!s) return VType::Undef;
    Prefix* p;
    if (s.length() == 0)
      p = new ("CC/Null") P_CheckCC_Nul(include);
    else if (s.length() == 1)
      p = new ("CC/Char") P_CheckCC_Chr(char_code(s.str, 0), include);
    else
      p = new ("CC/String") P_CheckCC_Str(s.str, include);
    out.prefix = p;
    return VType::Functor;
  }
};

class P_CC_Func : public Prefix, public CodeClass {
public:
  CharClass cls;
  P_CC_Func(const char* name, unsigned code, CharClass c) : Prefix(name, code), cls(c) {}
  bool contains(uint32_t code) const override { return cc_test(cls, (int32_t)code); }
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    int32_t code = (int32_t)a.fixed(0);
    if (a.thrown()) return a.rethrow(out);
    return give_fixed(out, cc_test(cls, code) ? 1 : 0);
  }
};

// ---- loops over the characters --------------------------------------------------------------

class P_String_Loop : public P_Iterator {
public:
  uint8_t reverse;
  P_String_Loop(const char* name, unsigned code, int r) : P_Iterator(name, code), reverse((uint8_t)r) {}
  void iterate(IterContext& ctx, Expr* args) override {
    Args a(this, args);
    Expr* var = a.node();
    Expr** place = expectR_X(var);
    HeldString s = a.string();
    if (a.thrown()) {
      relink(var);
      return a.rethrow(ctx);
    }
    Expr* body = a.rest();
    LoopPasses passes(ctx, var, body);
    if (!s || s.length() == 0 || !body) return;
    const char* src = chars_of(s.str);
    unsigned char size = s.str.char_size();
    uint32_t n = s.length();
    for (uint32_t i = 0; i < n; i++) {
      VDatum cell;
      cell.fixed = (int32_t)char_code(src, size, reverse ? n - 1 - i : i);
      mutateR_V(*place, VType::Fixed, cell);
      if (!passes.step()) break;
    }
  }
};

// ---- codecs -----------------------------------------------------------------------------------

class P_String_Encode : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Held<SCodec> codec = a.node_of<SCodec>(VType::S_Codec);
    if (!codec) return a.rethrow(out);
    HeldString s = a.string();
    if (a.thrown()) return a.rethrow(out);
    if (!s) return VType::Undef;
    S_string r;
    uint64_t needed;
    if (!codec_encode_string(*codec.get(), s.str, r, needed)) {
      report(new StringLengthError(this, needed, 0));
      return VType::Undef;
    }
    return give(out, r);
  }
};

class P_String_Decode : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Held<SCodec> codec = a.node_of<SCodec>(VType::S_Codec);
    if (!codec) return a.rethrow(out);
    HeldString s = a.string();
    unsigned char size = size_of(a.fixed(0));
    if (a.thrown()) return a.rethrow(out);
    if (!s) return VType::Undef;
    S_string r;
    uint64_t needed;
    if (!codec_decode_bytes(
            *codec.get(), chars_of(s.str), (size_t)s.length() << s.str.char_size(), size, r, needed)) {
      report(new StringLengthError(this, needed, size));
      return VType::Undef;
    }
    return give(out, r);
  }
};

// ---- registration ---------------------------------------------------------------------------

const BuiltinEntry string_builtins[] = {
    {"is_string", OP_NONE, make_with<P_IsType, VType::String>},
    {"expect_string", OP_NONE, make_with<P_ExpectType, VType::String>},
    {"s_empty", OP_NONE, make_with<P_String_Empty>},
    {"s_type", OP_S_TYPE, make_with<P_String_Type>},
    {"s_retype", OP_NONE, make_with<P_String_Retype>},
    {"s_len", OP_S_LEN, make_with<P_String_Len>},
    {"s_cat", OP_S_CAT, make_with<P_String_Cat>},
    {"s_rep", OP_S_REP, make_with<P_String_Rep>},
    {"s_lt", OP_S_LT, make_with<P_String_Compare, t_lt>},
    {"s_le", OP_S_LE, make_with<P_String_Compare, t_le>},
    {"s_gt", OP_S_GT, make_with<P_String_Compare, t_gt>},
    {"s_ge", OP_S_GE, make_with<P_String_Compare, t_ge>},
    {"s_eq", OP_S_EQ, make_with<P_String_Compare, t_eq>},
    {"s_ne", OP_S_NE, make_with<P_String_Compare, t_ne>},
    {"s_cmp", OP_S_CMP, make_with<P_String_Compare, t_cmp>},
    {"s_min", OP_S_MIN, make_with<P_String_MinMax, 0>},
    {"s_max", OP_S_MAX, make_with<P_String_MinMax, 1>},
    {"s_slice", OP_S_SLICE, make_with<P_String_Slice>},
    {"s_findfirst", OP_S_FINDFIRST, make_with<P_String_Search, 0>},
    {"s_findlast", OP_S_FINDLAST, make_with<P_String_Search, 1>},
    {"string", OP_STRING, make_with<P_String_Coerce>},
    {"dc_sb", OP_NONE, make_with<P_String_DC, -1>},
    {"dc_sw", OP_NONE, make_with<P_String_DC, -2>},
    {"dc_b", OP_NONE, make_with<P_String_DC, 1>},
    {"dc_w", OP_NONE, make_with<P_String_DC, 2>},
    {"dc_l", OP_NONE, make_with<P_String_DC, 4>},
    {"ec_b", OP_NONE, make_with<P_String_EC, 1>},
    {"ec_w", OP_NONE, make_with<P_String_EC, 2>},
    {"ec_l", OP_NONE, make_with<P_String_EC, 4>},
    {"s_map", OP_NONE, make_with<P_String_Map>},
    {"s_create", OP_NONE, make_with<P_String_Create>},
    {"s_join", OP_NONE, make_with<P_String_Join>},
    {"s_range", OP_NONE, make_with<P_String_Range>},
    {"s_rev", OP_S_REV, make_with<P_String_Rev>},
    {"s_span_in", OP_NONE, make_with<P_String_Span, 0, 1>},
    {"s_span_ex", OP_NONE, make_with<P_String_Span, 0, 0>},
    {"s_rspan_in", OP_NONE, make_with<P_String_Span, 1, 1>},
    {"s_rspan_ex", OP_NONE, make_with<P_String_Span, 1, 0>},
    {"s_filter_in", OP_NONE, make_with<P_String_Filter, 1>},
    {"s_filter_ex", OP_NONE, make_with<P_String_Filter, 0>},
    {"s_count_in", OP_NONE, make_with<P_String_Count, 1>},
    {"s_count_ex", OP_NONE, make_with<P_String_Count, 0>},
    {"cc_excl", OP_NONE, make_with<P_CC_String, 0>},
    {"cc_incl", OP_NONE, make_with<P_CC_String, 1>},
    {"s_loop", OP_NONE, make_with<P_String_Loop, 0>},
    {"s_loop_r", OP_NONE, make_with<P_String_Loop, 1>},
    {"s_ord", OP_NONE, make_with<P_String_Ord>},
    {"s_ucase", OP_NONE, make_with<P_String_ReCase, ascii_upper, 0>},
    {"s_lcase", OP_NONE, make_with<P_String_ReCase, ascii_lower, 0>},
    {"s_icase", OP_NONE, make_with<P_String_ReCase, ascii_invert, 0>},
    {"s_ucfirst", OP_NONE, make_with<P_String_ReCase, ascii_upper, 1>},
    {"s_lcfirst", OP_NONE, make_with<P_String_ReCase, ascii_lower, 1>},
    {"s_icfirst", OP_NONE, make_with<P_String_ReCase, ascii_invert, 1>},
    {"n_hex", OP_NONE, make_with<P_ParseFixed, 16>},
    {"n_dec", OP_NONE, make_with<P_ParseFixed, 10>},
    {"n_oct", OP_NONE, make_with<P_ParseFixed, 8>},
    {"n_bin", OP_NONE, make_with<P_ParseFixed, 2>},
    {"n__base", OP_NONE, make_with<P_ParseFixedBase>},
    {"n_float", OP_NONE, make_with<P_ParseFloat>},
    {"s_hex", OP_NONE, make_with<P_FormatNum, 16, 0>},
    {"s_Hex", OP_NONE, make_with<P_FormatNum, 16, 1>},
    {"s_dec", OP_NONE, make_with<P_FormatNum, 10, 0>},
    {"s_oct", OP_NONE, make_with<P_FormatNum, 8, 0>},
    {"s_bin", OP_NONE, make_with<P_FormatNum, 2, 0>},
    {"s__base", OP_NONE, make_with<P_FormatNumBase, 0>},
    {"s__Base", OP_NONE, make_with<P_FormatNumBase, 1>},
    {"s_ffloat", OP_NONE, make_with<P_FormatFloat, 0>},
    {"s_efloat", OP_NONE, make_with<P_FormatFloat, 1>},
    {"s_gfloat", OP_NONE, make_with<P_FormatFloat, 2>},
    {"s_poke", OP_NONE, make_with<P_StringPoke>},
    {"s_patch", OP_NONE, make_with<P_StringPatch>},
    {"s_common_head", OP_NONE, make_with<P_String_Common, 0>},
    {"s_common_tail", OP_NONE, make_with<P_String_Common, 1>},
    {"cc_lower", OP_NONE, make_with<P_CC_Func, CharClass::Lower>},
    {"cc_upper", OP_NONE, make_with<P_CC_Func, CharClass::Upper>},
    {"cc_alpha", OP_NONE, make_with<P_CC_Func, CharClass::Alpha>},
    {"cc_digit", OP_NONE, make_with<P_CC_Func, CharClass::Digit>},
    {"cc_odigit", OP_NONE, make_with<P_CC_Func, CharClass::ODigit>},
    {"cc_xdigit", OP_NONE, make_with<P_CC_Func, CharClass::XDigit>},
    {"cc_blank", OP_NONE, make_with<P_CC_Func, CharClass::Blank>},
    {"cc_print", OP_NONE, make_with<P_CC_Func, CharClass::Print>},
    {"s_encode", OP_NONE, make_with<P_String_Encode>},
    {"s_decode", OP_NONE, make_with<P_String_Decode>},
    {"s_chars", OP_NONE, make_with<P_String_Chars>},
};

}   // namespace

int string_init(int) {
  register_builtins(string_builtins);
  return 0;
}
void string_cleanup(int) {}
