// The pattern builtin module ("rx_" names, "is_pattern", "expect_pattern"):
// building pattern values, anchored matching, searching forwards and
// backwards, locating, splitting and replacing by the matches, measuring
// and walking patterns. The engine is textio/pattern_engine.
#include <cstring>
#include "core/args.h"
#include "diag/errors.h"
#include "program/builtins.h"
#include "textio/pattern_engine.h"

namespace {

// ---- arguments ------------------------------------------------------------------------------

// The next argument as a pattern, held: a pattern as it is, a string of one
// character or an integer as that character, any other string as itself;
// anything else is reported and stands in as a pattern that never matches.
// Empty when the argument threw (the cursor keeps the exception).
Held<X_Pattern> pattern_arg(Prefix* self, Args& a) {
  VType kind = VType::Undef;
  VDatum cell;
  cell.expr = nullptr;
  Expr* e = a.evaluated(kind, cell);
  if (!e && a.thrown()) return Held<X_Pattern>();
  X_Pattern* made = nullptr;
  bool own = kind == VType::Pattern && cell.expr;
  if (own) {
    // the argument's own value
  } else if (kind == VType::String) {
    if (cell.str.length == 1)
      made = new ("Pattern/Char[Auto]") Pattern_Char(char_code(cell.str, 0));
    else
      made = new ("Pattern/String[Auto]") Pattern_String(cell.str);
  } else if (kind == VType::Fixed) {
    made = new ("Pattern/Char[Auto]") Pattern_Char((uint32_t)cell.fixed);
  } else {
    report(new ExpectTypeError(e, VType::Pattern, kind, cell, self));
    made = new ("Pattern/Stub") Pattern_Fail();
  }
  drop_arg(e, kind, cell);
  Held<X_Pattern> held(own ? static_cast<X_Pattern*>(cell.expr) : made);
  if (!own) relink_value(kind, cell);
  return held;
}

// ---- constructors ---------------------------------------------------------------------------

class P_RX_Create;
using PatternFactory = X_Pattern* (*)(P_RX_Create* self, Args& a, int p1, int p2);

// Every constructor: a factory and the two small parameters of its row.
class P_RX_Create : public Prefix {
public:
  PatternFactory factory;
  int p1, p2;
  P_RX_Create(const char* name, unsigned code, PatternFactory f, int a = 0, int b = 0)
      : Prefix(name, code), factory(f), p1(a), p2(b) {}
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    X_Pattern* made = factory(this, a, p1, p2);
    if (a.thrown()) {
      relink(made);
      return a.rethrow(out);
    }
    if (!made) return VType::Undef;
    out.expr = made;
    return VType::Pattern;
  }
};

X_Pattern* make_null(P_RX_Create*, Args&, int, int) { return new ("Pattern/Null") Pattern_Null(); }
X_Pattern* make_fail(P_RX_Create*, Args&, int, int) { return new ("Pattern/Fail") Pattern_Fail(); }
X_Pattern* make_any(P_RX_Create*, Args&, int, int) { return new ("Pattern/Any") Pattern_Any(); }

X_Pattern* make_char(P_RX_Create*, Args& a, int, int) {
  return new ("Pattern/Char") Pattern_Char((uint32_t)a.fixed(0));
}

X_Pattern* make_string(P_RX_Create*, Args& a, int, int) {
  HeldString s = a.string();
  return s ? new ("Pattern/String") Pattern_String(s.str) : nullptr;
}

X_Pattern* make_test(P_RX_Create*, Args& a, int inside, int) {
  Held<Prefix> pred = a.prefix();
  return pred ? new ("Pattern/CTest") Pattern_CTest(pred.get(), inside) : nullptr;
}

X_Pattern* make_bound(P_RX_Create*, Args& a, int inside, int after) {
  Held<Prefix> pred = a.prefix();
  return pred ? new ("Pattern/CBound") Pattern_CBound(pred.get(), inside, after) : nullptr;
}

X_Pattern* make_offset(P_RX_Create*, Args& a, int at_end, int) {
  return new ("Pattern/Offset") Pattern_Offset((int32_t)a.fixed(0), at_end);
}

X_Pattern* make_string_bound(P_RX_Create*, Args& a, int is, int after) {
  HeldString s = a.string();
  return s ? new ("Pattern/StrBound") Pattern_StringBound(s.str, is, after) : nullptr;
}

X_Pattern* make_alt(P_RX_Create* self, Args& a, int, int) {
  Held<X_Pattern> first = pattern_arg(self, a);
  Held<X_Pattern> second = pattern_arg(self, a);
  if (a.thrown()) return nullptr;
  return new ("Pattern/Alt") Pattern_Alt(first.get(), second.get());
}

X_Pattern* make_cat(P_RX_Create* self, Args& a, int, int) {
  Held<X_Pattern> first = pattern_arg(self, a);
  Held<X_Pattern> second = pattern_arg(self, a);
  if (a.thrown()) return nullptr;
  return new ("Pattern/Cat") Pattern_Cat(first.get(), second.get());
}

X_Pattern* make_rep(P_RX_Create* self, Args& a, int, int) {
  FixedRange r = a.range(FixedRange{0, -1});
  bool greedy = a.truth(false);
  Held<X_Pattern> sub = pattern_arg(self, a);
  if (a.thrown()) return nullptr;
  return new ("Pattern/Rep") Pattern_Rep(sub.get(), r.from, r.to, greedy, nullptr);
}

// The counter is the first argument's value, taken as an expression (a
// variable given as @v) that the number of repetitions is assigned to.
X_Pattern* make_rep_count(P_RX_Create* self, Args& a, int, int) {
  HeldValue place = a.value();
  Held<Expr> counter(evalX_V(place.kind, place.cell));
  FixedRange r = a.range(FixedRange{0, -1});
  bool greedy = a.truth(false);
  Held<X_Pattern> sub = pattern_arg(self, a);
  if (a.thrown()) return nullptr;
  return new ("Pattern/Rep") Pattern_Rep(sub.get(), r.from, r.to, greedy, counter.get());
}

// rx_rep_inc (lazy) and rx_rep_dec (greedy), the operator forms.
X_Pattern* make_rep_by(P_RX_Create* self, Args& a, int greedy, int) {
  FixedRange r = a.range(FixedRange{0, -1});
  Held<X_Pattern> sub = pattern_arg(self, a);
  if (a.thrown()) return nullptr;
  return new ("Pattern/Rep") Pattern_Rep(sub.get(), r.from, r.to, greedy, nullptr);
}

X_Pattern* make_denull(P_RX_Create* self, Args& a, int, int) {
  Held<X_Pattern> sub = pattern_arg(self, a);
  if (a.thrown()) return nullptr;
  return new ("Pattern/Denull") Pattern_Denull(sub.get());
}

X_Pattern* make_store(P_RX_Create* self, Args& a, int with_target, int) {
  Held<Expr> target(with_target ? a.unevaluated() : nullptr);
  int32_t slot = (int32_t)a.fixed(0);
  Held<X_Pattern> sub = pattern_arg(self, a);
  if (a.thrown()) return nullptr;
  return new ("Pattern/Store") Pattern_Store(slot, target.get(), sub.get());
}

X_Pattern* make_recall(P_RX_Create*, Args& a, int, int) {
  return new ("Pattern/Recall") Pattern_Recall((int32_t)a.fixed(0));
}

X_Pattern* make_eval(P_RX_Create*, Args& a, int, int) {
  Held<Expr> expr(a.unevaluated());
  return new ("Pattern/Evaluate") Pattern_Eval(expr.get());
}

// ---- measuring, matching, searching ---------------------------------------------------------

class P_RX_Length : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Held<X_Pattern> p = pattern_arg(this, a);
    if (a.thrown()) return a.rethrow(out);
    FixedRange r;
    bool unbounded = p->length_range(r);
    Expr* most = unbounded ? nullptr : new ("RX/Range.to") X_Fixed(r.to);
    out.expr = new ("RX/Length") X_List(new ("RX/Range.from") X_Fixed(r.from), most);
    return VType::List;
  }
};

class P_RX_Match : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Held<X_Pattern> p = pattern_arg(this, a);
    HeldString s = a.string();
    if (a.thrown()) return a.rethrow(out);
    if (!s) return VType::Undef;
    Matcher m(s.str);
    bool found = m.attempt(p.get());
    if (m.thrown) return exception_result(out, m.take_thrown());
    out.fixed = found ? m.pos : -1;
    return VType::Fixed;
  }
};

class P_RX_Search : public Prefix {
public:
  bool backward;
  P_RX_Search(const char* name, unsigned code, bool back) : Prefix(name, code), backward(back) {}
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Held<X_Pattern> p = pattern_arg(this, a);
    HeldString s = a.string();
    if (a.thrown()) return a.rethrow(out);
    if (!s) return VType::Undef;
    Matcher m(s.str);
    int32_t start = m.search(p.get(), backward ? m.length : 0, backward);
    if (m.thrown) return exception_result(out, m.take_thrown());
    if (start < 0) return VType::Undef;
    out.expr = FixedRange{start, m.pos}.eval();
    return VType::List;
  }
};

// ---- collecting ------------------------------------------------------------------------------

// rx_locate: the (start . end) pairs of the used matches.
class MatchListBuilder : public MatchList {
public:
  Expr* result = nullptr;
  using MatchList::MatchList;

protected:
  void finish(bool) override {
    const Record* r = used();
    for (int32_t i = used_count(); i-- > 0;)
      result = new ("List/matcher") X_List(FixedRange{r[i].start, r[i].end}.eval(), result);
  }
};

// rx_split: the pieces between the used matches, sharing the subject's
// characters; the last piece is the last pair's tail.
class MatchListSplitter : public MatchList {
public:
  Expr* result = nullptr;
  using MatchList::MatchList;

protected:
  void finish(bool backward) override {
    int32_t n = used_count();
    if (n == 0) return;
    const Record* r = used();
    int32_t length = (int32_t)subject.length;
    for (int32_t k = n; k >= 0; k--) {
      int32_t from, to;
      if (!backward) {
        from = k == 0 ? 0 : r[k - 1].end;
        to = k == n ? length : r[k].start;
      } else {
        from = k == n ? 0 : r[k].end;
        to = k == 0 ? length : r[k - 1].start;
      }
      Expr* piece = this->piece(from, to);
      result = k == n ? piece : new ("List/split") X_List(piece, result);
    }
  }

private:
  Expr* piece(int32_t from, int32_t to) {
    S_string view = subject;
    if (to <= from) {
      view.s_clear();
    } else {
      view.offset += (uint32_t)from;
      view.length = (uint32_t)(to - from);
    }
    return new ("String/split") X_String(view);
  }
};

// rx_replace: the subject with every used match replaced, made at its final size.
class MatchListReplacer : public MatchList {
public:
  const S_string& replacement;
  S_string result;
  bool too_long = false;
  MatchListReplacer(const S_string& s, X_Pattern* p, int32_t skip, int32_t lim, const S_string& with)
      : MatchList(s, p, skip, lim), replacement(with) {
    result.s_clear();
  }

protected:
  void finish(bool backward) override {
    int32_t n = used_count();
    const Record* r = used();
    int64_t total = subject.length;
    for (int32_t i = 0; i < n; i++) total += (int64_t)replacement.length - (r[i].end - r[i].start);
    if (total > (int64_t)S_buffer::LENGTH_MASK) {
      too_long = true;
      return;
    }
    unsigned len;
    unsigned char sw, rw;
    const char* src = static_cast<const char*>(subject.fetch(len, sw));
    const void* with = replacement.fetch(len, rw);
    char* dst = result.alloc("String/replace", (unsigned)total, sw);
    size_t at = 0;
    int32_t from = 0;
    for (int32_t k = 0; k < n; k++) {
      const Record& m = r[backward ? n - 1 - k : k];   // left to right
      copy_codes(dst, sw, at, src + ((size_t)from << sw), sw, (size_t)(m.start - from));
      at += (size_t)(m.start - from);
      copy_codes(dst, sw, at, with, rw, replacement.length);
      at += replacement.length;
      from = m.end;
    }
    copy_codes(dst, sw, at, src + ((size_t)from << sw), sw, subject.length - (size_t)from);
  }
};

// The list a collector of the used matches builds (rx_split, rx_locate);
// with no match, the subject itself where `subject_if_none`, else nothing.
template <class Collector, bool subject_if_none>
class P_RX_Collect : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Held<X_Pattern> p = pattern_arg(this, a);
    HeldString s = a.string();
    FixedRange r = a.range(FixedRange{0, 0});
    bool backward = a.truth(false);
    if (a.thrown()) return a.rethrow(out);
    if (!s) return VType::Undef;
    Collector list(s.str, p.get(), r.from, r.to);
    if (Expr* thrown = list.run(backward)) return exception_result(out, thrown);
    if (!list.result) return subject_if_none ? s.hand_to(out) : VType::Undef;
    out.expr = list.result;
    return VType::List;
  }
};

class P_RX_Replace : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Held<X_Pattern> p = pattern_arg(this, a);
    HeldString s = a.string();
    HeldString with = a.string();
    FixedRange r = a.range(FixedRange{0, 0});
    bool backward = a.truth(false);
    if (a.thrown()) return a.rethrow(out);
    if (!s || !with) return VType::Undef;
    MatchListReplacer list(s.str, p.get(), r.from, r.to, with.str);
    if (Expr* thrown = list.run(backward)) return exception_result(out, thrown);
    if (list.too_long || !list.finished) return VType::Undef;
    out.str = list.result;
    return VType::String;
  }
};

class P_RX_Enum : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Held<X_Pattern> p = pattern_arg(this, a);
    if (a.thrown()) return a.rethrow(out);
    p->visit([](X_Pattern*, void*) {}, nullptr);
    return VType::Undef;
  }
};

// ---- registration ----------------------------------------------------------------------------

const BuiltinEntry pattern_builtins[] = {
    {"is_pattern", OP_NONE, make_with<P_IsType, VType::Pattern>},
    {"expect_pattern", OP_NONE, make_with<P_ExpectType, VType::Pattern>},
    {"rx_null", OP_NONE, make_with<P_RX_Create, &make_null>},
    {"rx_fail", OP_NONE, make_with<P_RX_Create, &make_fail>},
    {"rx_char", OP_NONE, make_with<P_RX_Create, &make_char>},
    {"rx_string", OP_NONE, make_with<P_RX_Create, &make_string>},
    {"rx_any", OP_NONE, make_with<P_RX_Create, &make_any>},
    {"rx_any_in", OP_NONE, make_with<P_RX_Create, &make_test, 1>},
    {"rx_any_ex", OP_NONE, make_with<P_RX_Create, &make_test, 0>},
    {"rx_before_in", OP_NONE, make_with<P_RX_Create, &make_bound, 1, 0>},
    {"rx_before_ex", OP_NONE, make_with<P_RX_Create, &make_bound, 0, 0>},
    {"rx_after_in", OP_NONE, make_with<P_RX_Create, &make_bound, 1, 1>},
    {"rx_after_ex", OP_NONE, make_with<P_RX_Create, &make_bound, 0, 1>},
    {"rx_at_start", OP_NONE, make_with<P_RX_Create, &make_offset, 0>},
    {"rx_at_end", OP_NONE, make_with<P_RX_Create, &make_offset, 1>},
    {"rx_is_before", OP_NONE, make_with<P_RX_Create, &make_string_bound, 1, 0>},
    {"rx_not_before", OP_NONE, make_with<P_RX_Create, &make_string_bound, 0, 0>},
    {"rx_is_after", OP_NONE, make_with<P_RX_Create, &make_string_bound, 1, 1>},
    {"rx_not_after", OP_NONE, make_with<P_RX_Create, &make_string_bound, 0, 1>},
    {"rx_alt", OP_RX_ALT, make_with<P_RX_Create, &make_alt>},
    {"rx_cat", OP_RX_CAT, make_with<P_RX_Create, &make_cat>},
    {"rx_rep", OP_NONE, make_with<P_RX_Create, &make_rep>},
    {"rx_rep_count", OP_NONE, make_with<P_RX_Create, &make_rep_count>},
    {"rx_rep_inc", OP_RX_REP_INC, make_with<P_RX_Create, &make_rep_by, 0>},
    {"rx_rep_dec", OP_RX_REP_DEC, make_with<P_RX_Create, &make_rep_by, 1>},
    {"rx_denull", OP_NONE, make_with<P_RX_Create, &make_denull>},
    {"rx_store", OP_NONE, make_with<P_RX_Create, &make_store, 0>},
    {"rx_store_to", OP_NONE, make_with<P_RX_Create, &make_store, 1>},
    {"rx_recall", OP_NONE, make_with<P_RX_Create, &make_recall>},
    {"rx_eval", OP_NONE, make_with<P_RX_Create, &make_eval>},
    {"rx_length", OP_NONE, make_with<P_RX_Length>},
    {"rx_match", OP_NONE, make_with<P_RX_Match>},
    {"rx_findfirst", OP_NONE, make_with<P_RX_Search, false>},
    {"rx_findlast", OP_NONE, make_with<P_RX_Search, true>},
    {"rx_split", OP_NONE, make_with<P_RX_Collect<MatchListSplitter, true>>},
    {"rx_locate", OP_NONE, make_with<P_RX_Collect<MatchListBuilder, false>>},
    {"rx_replace", OP_NONE, make_with<P_RX_Replace>},
    {"rx_enum", OP_NONE, make_with<P_RX_Enum>},
};

}   // namespace

int pattern_init(int) {
  register_builtins(pattern_builtins);
  return 0;
}

void pattern_cleanup(int) { pattern_engine_cleanup(); }
