// The pattern matcher: a table of patterns, subjects and the matches an
// anchored attempt and the two searches find; then the behaviours a table
// cannot show (predicate calls in order, counters, captures, code pages,
// exceptions, long subjects and deep patterns on the heap stacks), and the
// facts each node keeps (lengths, hashes, equality, printing).
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <vector>
#include "capture_log.h"
#include "core/args.h"
#include "textio/pattern_engine.h"

namespace {

// ---- building patterns ----------------------------------------------------------------------

X_Pattern* Nul() { return new ("test") Pattern_Null(); }
X_Pattern* Fail() { return new ("test") Pattern_Fail(); }
X_Pattern* Any() { return new ("test") Pattern_Any(); }
X_Pattern* C(uint32_t c) { return new ("test") Pattern_Char(c); }
S_string text_of(const char* t) {
  S_string s;
  s.from_cstr(t);
  return s;
}
X_Pattern* S(const char* t) {
  S_string s = text_of(t);
  X_Pattern* p = new ("test") Pattern_String(s);
  s.relink();
  return p;
}
X_Pattern* Alt(X_Pattern* a, X_Pattern* b) { return new ("test") Pattern_Alt(a, b); }
X_Pattern* Cat(X_Pattern* a, X_Pattern* b) { return new ("test") Pattern_Cat(a, b); }
X_Pattern* Greedy(X_Pattern* p, int32_t lo, int32_t hi = -1) {
  return new ("test") Pattern_Rep(p, lo, hi, true, nullptr);
}
X_Pattern* Lazy(X_Pattern* p, int32_t lo, int32_t hi = -1) {
  return new ("test") Pattern_Rep(p, lo, hi, false, nullptr);
}
X_Pattern* Store(int32_t slot, X_Pattern* p) { return new ("test") Pattern_Store(slot, nullptr, p); }
X_Pattern* Recall(int32_t slot) { return new ("test") Pattern_Recall(slot); }
X_Pattern* Denull(X_Pattern* p) { return new ("test") Pattern_Denull(p); }
X_Pattern* AtStart(int32_t n = 0) { return new ("test") Pattern_Offset(n, false); }
X_Pattern* AtEnd(int32_t n = 0) { return new ("test") Pattern_Offset(n, true); }
X_Pattern* Behind(const char* t, bool is = true) {
  S_string s = text_of(t);
  X_Pattern* p = new ("test") Pattern_StringBound(s, is, false);
  s.relink();
  return p;
}
X_Pattern* Ahead(const char* t, bool is = true) {
  S_string s = text_of(t);
  X_Pattern* p = new ("test") Pattern_StringBound(s, is, true);
  s.relink();
  return p;
}

// A character test written in C++: answers fn(code) and notes each call.
class CodeTest : public Prefix {
public:
  std::function<int(uint32_t)> fn;
  std::vector<uint32_t> calls;
  explicit CodeTest(std::function<int(uint32_t)> f) : fn(std::move(f)) { ref_count = 1; }
  VType evalV(VDatum& out, Expr* args) override {
    VDatum cell;
    EXPECT_EQ(args->evalV(cell, false), VType::Fixed);
    calls.push_back((uint32_t)cell.fixed);
    out.fixed = fn((uint32_t)cell.fixed);
    return VType::Fixed;
  }
};

CodeTest digit([](uint32_t c) { return c >= '0' && c <= '9'; });
CodeTest letter([](uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });

X_Pattern* In(Prefix* p) { return new ("test") Pattern_CTest(p, true); }
X_Pattern* Ex(Prefix* p) { return new ("test") Pattern_CTest(p, false); }
X_Pattern* Before(Prefix* p, bool in = true) { return new ("test") Pattern_CBound(p, in, false); }
X_Pattern* After(Prefix* p, bool in = true) { return new ("test") Pattern_CBound(p, in, true); }

// ---- running ----------------------------------------------------------------------------------

struct Subject {
  S_string s;
  explicit Subject(const char* t) {
    s = text_of(t);
    s.link();
  }
  Subject(const std::vector<uint32_t>& codes, unsigned char width) {
    char* p = s.alloc("test", (unsigned)codes.size(), width);
    for (size_t i = 0; i < codes.size(); i++) store_unit(p, width, i, codes[i]);
    s.link();
  }
  ~Subject() { s.unlink(); }
};

int32_t match_end(X_Pattern* p, const Subject& subject) {
  Matcher m(subject.s);
  return m.attempt(p) ? m.pos : -1;
}

std::string search(X_Pattern* p, const Subject& subject, bool backward) {
  Matcher m(subject.s);
  int32_t at = m.search(p, backward ? m.length : 0, backward);
  return at < 0 ? "none" : std::to_string(at) + ".." + std::to_string(m.pos);
}

std::string print(Expr* e) {
  CaptureLog log;
  log.log_expr(e);
  return log.text;
}

struct Case {
  const char* what;
  std::function<X_Pattern*()> make;
  const char* subject;
  int32_t match;       // end of the anchored match at 0, or -1
  const char* first;   // forward search
  const char* last;    // backward search
};

const Case cases[] = {
    {"null matches empty", [] { return Nul(); }, "abc", 0, "0..0", "3..3"},
    {"fail never matches", [] { return Fail(); }, "abc", -1, "none", "none"},
    {"any takes one character", [] { return Any(); }, "abc", 1, "0..1", "2..3"},
    {"any needs a character", [] { return Any(); }, "", -1, "none", "none"},
    {"char", [] { return C('b'); }, "abcb", -1, "1..2", "3..4"},
    {"string is anchored but need not reach the end", [] { return S("ab"); }, "abc", 2, "0..2", "0..2"},
    {"string elsewhere", [] { return S("ab"); }, "xab", -1, "1..3", "1..3"},
    {"empty string", [] { return S(""); }, "ab", 0, "0..0", "2..2"},
    {"alternation tries the first branch with the whole rest first",
     [] { return Cat(Alt(C('a'), S("ab")), C('c')); },
     "abc",
     3,
     "0..3",
     "0..3"},
    {"alternation keeps the first branch that lets the rest match",
     [] { return Alt(C('a'), S("ab")); },
     "abc",
     1,
     "0..1",
     "0..1"},
    {"greedy any-run takes everything", [] { return Greedy(Any(), 0); }, "abc", 3, "0..3", "3..3"},
    {"lazy any-run takes nothing", [] { return Lazy(Any(), 0); }, "abc", 0, "0..0", "3..3"},
    {"lazy any-run grows as the rest demands",
     [] { return Cat(Lazy(Any(), 0), C('c')); },
     "abcbc",
     3,
     "0..3",
     "4..5"},
    {"greedy any-run gives back for the rest",
     [] { return Cat(Greedy(Any(), 0), C('c')); },
     "abcbc",
     5,
     "0..5",
     "4..5"},
    {"bounded greedy", [] { return Greedy(C('a'), 1, 2); }, "aaaa", 2, "0..2", "3..4"},
    {"bounded lazy", [] { return Lazy(C('a'), 1, 2); }, "aaaa", 1, "0..1", "3..4"},
    {"exactly three", [] { return Greedy(S("ab"), 3, 3); }, "abababab", 6, "0..6", "2..8"},
    {"minimum not reached", [] { return Greedy(S("ab"), 3); }, "ababx", -1, "none", "none"},
    {"general repetition greedy", [] { return Greedy(S("ab"), 0); }, "ababa", 4, "0..4", "5..5"},
    {"general repetition lazy with the rest",
     [] { return Cat(Lazy(S("ab"), 1), C('!')); },
     "ababab!",
     7,
     "0..7",
     "4..7"},
    {"general bounded greedy", [] { return Greedy(S("ab"), 1, 2); }, "ababab", 4, "0..4", "4..6"},
    {"general bounded lazy then the rest",
     [] { return Cat(Lazy(S("ab"), 1, 3), C('x')); },
     "ababx",
     5,
     "0..5",
     "2..5"},
    {"general bounded gives up beyond its maximum",
     [] { return Cat(Lazy(S("ab"), 1, 2), C('x')); },
     "abababx",
     -1,
     "2..7",
     "4..7"},
    {"a maximum below the minimum: exactly the minimum",
     [] { return Greedy(S("ab"), 2, 1); },
     "ababab",
     4,
     "0..4",
     "2..6"},
    {"a maximum below the minimum: the single-character run fails",
     [] { return Greedy(C('a'), 2, 1); },
     "aaaa",
     -1,
     "none",
     "none"},
    {"a negative minimum counts as none", [] { return Greedy(S("ab"), -3, 1); }, "abab", 2, "0..2", "4..4"},
    {"nested repetitions backtrack",
     [] { return Cat(Greedy(Greedy(C('a'), 1, 2), 1), S("ab")); },
     "aaaab",
     5,
     "0..5",
     "2..5"},
    {"an empty iteration ends an unbounded repetition",
     [] { return Greedy(Alt(Nul(), C('a')), 0); },
     "aaa",
     0,
     "0..0",
     "3..3"},
    {"an empty iteration gives way to the other branch when the rest fails",
     [] { return Cat(Greedy(Alt(Nul(), C('a')), 0), AtEnd()); },
     "aaa",
     3,
     "0..3",
     "3..3"},
    {"an empty iteration last in a lazy repetition",
     [] { return Cat(Lazy(Alt(C('a'), Nul()), 0), C('b')); },
     "aab",
     3,
     "0..3",
     "2..3"},
    {"a repetition of nothing", [] { return Greedy(Greedy(C('x'), 0), 0); }, "abc", 0, "0..0", "3..3"},
    {"denull makes an empty iteration fail",
     [] { return Greedy(Denull(Greedy(C('a'), 0)), 0); },
     "aab",
     2,
     "0..2",
     "3..3"},
    {"denull alone", [] { return Denull(Greedy(C('a'), 0)); }, "bab", -1, "1..2", "1..2"},
    {"store and recall", [] { return Cat(Store(3, S("ab")), Recall(3)); }, "abab", 4, "0..4", "0..4"},
    {"recall of another text fails",
     [] { return Cat(Store(3, S("ab")), Recall(3)); },
     "abac",
     -1,
     "none",
     "none"},
    {"recall of an unset slot", [] { return Recall(3); }, "abc", -1, "none", "none"},
    {"recall of a slot outside 0..7",
     [] { return Cat(Store(9, S("ab")), Recall(9)); },
     "abab",
     -1,
     "none",
     "none"},
    {"doubled letters", [] { return Cat(Store(0, Any()), Recall(0)); }, "abccd", -1, "2..4", "2..4"},
    {"a capture reset by its failed store",
     [] { return Cat(Store(0, C('a')), Alt(Cat(Store(0, C('x')), Fail()), Recall(0))); },
     "aa",
     -1,
     "none",
     "none"},
    {"a capture skipped by no shortcut: the failed store clears its slot for the recall",
     [] { return Cat(Store(0, C('x')), Alt(Cat(Greedy(C('y'), 0), Store(0, S("ab"))), Recall(0))); },
     "xx",
     -1,
     "none",
     "none"},
    {"at start", [] { return Cat(AtStart(), C('a')); }, "aa", 1, "0..1", "0..1"},
    {"offset from the start", [] { return Cat(AtStart(2), C('c')); }, "abcc", -1, "2..3", "2..3"},
    {"at end", [] { return Cat(S("ab"), AtEnd()); }, "abab", -1, "2..4", "2..4"},
    {"offset from the end", [] { return Cat(AtEnd(1), Any()); }, "abc", -1, "2..3", "2..3"},
    {"look-behind", [] { return Cat(Behind("a"), C('b')); }, "cbab", -1, "3..4", "3..4"},
    {"negative look-behind", [] { return Cat(Behind("a", false), C('b')); }, "abcb", -1, "3..4", "3..4"},
    {"look-ahead", [] { return Cat(C('b'), Ahead("c")); }, "bdbc", -1, "2..3", "2..3"},
    {"negative look-ahead", [] { return Cat(C('b'), Ahead("c", false)); }, "bcbd", -1, "2..3", "2..3"},
    {"class run then a class run",
     [] { return Cat(Greedy(In(&letter), 1), Greedy(In(&digit), 1)); },
     "ab12 x9",
     4,
     "0..4",
     "5..7"},
    {"excluded class", [] { return Greedy(Ex(&digit), 1); }, "12ab3", -1, "2..4", "3..4"},
    {"word start", [] { return Before(&letter); }, "12ab cd", -1, "2..2", "5..5"},
    {"word end", [] { return After(&letter); }, "ab cd12", -1, "2..2", "5..5"},
    {"start of a run of non-letters", [] { return Before(&letter, false); }, "ab cd", -1, "2..2", "2..2"},
};

TEST(PatternTable, EveryCase) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Held<X_Pattern> p(c.make());
    Subject s(c.subject);
    EXPECT_EQ(match_end(p.get(), s), c.match);
    EXPECT_EQ(search(p.get(), s, false), c.first);
    EXPECT_EQ(search(p.get(), s, true), c.last);
  }
}

// ---- calls and side effects -------------------------------------------------------------

TEST(PatternEngine, ClassRunCallsThePredicateOncePerCharacterUpToTheFirstMiss) {
  CodeTest t([](uint32_t c) { return c == 'a'; });
  Held<X_Pattern> p(Cat(Lazy(In(&t), 0), C('b')));
  Subject s("aab");
  EXPECT_EQ(match_end(p.get(), s), 3);
  EXPECT_EQ(t.calls, (std::vector<uint32_t>{'a', 'a', 'b'}));
}

TEST(PatternEngine, BoundTestsLookAtTheCharacterAndItsNeighbour) {
  CodeTest t([](uint32_t c) { return c == 'x'; });
  Held<X_Pattern> p(Before(&t));
  Subject s("ax");
  Matcher m(s.s);
  m.pos = 1;
  EXPECT_TRUE(m.attempt(p.get()));
  EXPECT_EQ(t.calls, (std::vector<uint32_t>{'x', 'a'}));
  t.calls.clear();
  m.pos = 0;
  EXPECT_FALSE(m.attempt(p.get()));
  EXPECT_EQ(t.calls, (std::vector<uint32_t>{'a'}));
}

// A counter assigned the number of repetitions of the successful match.
class Counter : public X_Fixed {
public:
  std::vector<int32_t> got;
  Counter() : X_Fixed(0) { ref_count = 1; }
  bool mutateV(VType kind, VDatum& cell) override {
    EXPECT_EQ(kind, VType::Fixed);
    got.push_back(cell.fixed);
    return true;
  }
};

TEST(PatternEngine, CountersGetTheRepetitionsOfTheMatch) {
  struct Row {
    bool greedy;
    int32_t lo, hi;
    const char* sub;   // one character: the single-character run
    const char* subject;
    int32_t end, count;
  } rows[] = {
      {true, 0, -1, "ab", "ababab!", 6, 3},
      {false, 1, -1, "ab", "ababab!", 2, 1},
      {true, 1, 2, "ab", "ababab", 4, 2},
      {false, 2, 3, "ab", "ababab", 4, 2},
      {true, 2, 2, "ab", "ababab", 4, 2},
      {true, 0, -1, "a", "aaab", 3, 3},
      {false, 1, 5, "a", "aaab", 1, 1},
      {true, 0, 2, "a", "aaab", 2, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.subject);
    Counter n;
    X_Pattern* sub = r.sub[1] ? S(r.sub) : C((unsigned char)r.sub[0]);
    Held<X_Pattern> p(new ("test") Pattern_Rep(sub, r.lo, r.hi, r.greedy, &n));
    Subject s(r.subject);
    EXPECT_EQ(match_end(p.get(), s), r.end);
    EXPECT_EQ(n.got, std::vector<int32_t>{r.count});
  }
}

TEST(PatternEngine, CountsSettleWhenTheWholeMatchSucceeds) {
  // The inner counter is assigned once per outer iteration, newest first, so
  // it ends with the first iteration's count.
  Counter inner;
  X_Pattern* word = new ("test") Pattern_Rep(C('a'), 1, -1, true, &inner);
  Held<X_Pattern> p(Greedy(Cat(word, C(',')), 0));
  Subject s("aaa,a,aa,");
  EXPECT_EQ(match_end(p.get(), s), 9);
  EXPECT_EQ(inner.got, (std::vector<int32_t>{2, 1, 3}));
  Counter none;
  Held<X_Pattern> q(Cat(new ("test") Pattern_Rep(C('a'), 1, -1, true, &none), C('!')));
  EXPECT_EQ(match_end(q.get(), s), -1);
  EXPECT_TRUE(none.got.empty());
}

// A place that records the ranges assigned to it.
class RangeTarget : public X_Fixed {
public:
  std::vector<std::string> got;
  RangeTarget() : X_Fixed(0) { ref_count = 1; }
  bool mutateX(Expr* value) override {
    got.push_back(print(value));
    return true;
  }
};

TEST(PatternEngine, StoreTargetsGetEveryTriedRange) {
  RangeTarget t;
  Held<X_Pattern> p(Cat(new ("test") Pattern_Store(1, &t, Greedy(C('x'), 1)), C('b')));
  Subject s("axxb");
  EXPECT_EQ(search(p.get(), s, false), "1..4");
  EXPECT_EQ(t.got, (std::vector<std::string>{"(1, 3)"}));
  t.got.clear();
  Held<X_Pattern> q(Cat(new ("test") Pattern_Store(1, &t, Greedy(S("x"), 1)), C('y')));
  Subject u("xxb");
  EXPECT_EQ(match_end(q.get(), u), -1);
  EXPECT_EQ(t.got, (std::vector<std::string>{"(0, 2)", "(0, 1)"}));
}

// A stand-in exception: kind Exception, destroyed by whoever ends it.
struct Thrown : Expr {
  bool* dead;
  explicit Thrown(bool* d) : dead(d) {
    ref_count = 1;
    *d = false;
  }
  VType evalV(VDatum& out, bool) override {
    out.expr = this;
    return VType::Exception;
  }
  void release() override {
    *dead = true;
    delete this;
  }
};

class Thrower : public Prefix {
public:
  bool dead = true;
  int after = 0;   // calls answered before the exception
  Thrower() { ref_count = 1; }
  VType evalV(VDatum& out, Expr*) override {
    if (after-- > 0) {
      out.fixed = 1;
      return VType::Fixed;
    }
    out.expr = new Thrown(&dead);
    return VType::Exception;
  }
};

TEST(PatternEngine, AnExceptionFromAPredicateEndsTheMatch) {
  Thrower t;
  t.after = 2;
  Held<X_Pattern> p(Cat(Greedy(In(&t), 0), C('z')));
  Subject s("abcdef");
  Matcher m(s.s);
  EXPECT_EQ(m.search(p.get(), 0, false), -1);
  ASSERT_NE(m.thrown, nullptr);
  Expr* e = m.take_thrown();
  EXPECT_FALSE(t.dead);
  e->release();
  EXPECT_TRUE(t.dead);
}

TEST(PatternEngine, AnExceptionNobodyTookGoesWithTheMatcher) {
  Thrower t;
  Held<X_Pattern> p(In(&t));
  Subject s("a");
  {
    Matcher m(s.s);
    EXPECT_FALSE(m.attempt(p.get()));
    EXPECT_NE(m.thrown, nullptr);
  }
  EXPECT_TRUE(t.dead);
}

// A character class: asked through `contains`, never called as a prefix.
class ClassTest : public Prefix, public CodeClass {
public:
  std::function<bool(uint32_t)> fn;
  mutable int asked = 0;
  int called = 0;
  explicit ClassTest(std::function<bool(uint32_t)> f) : fn(std::move(f)) { ref_count = 1; }
  bool contains(uint32_t code) const override {
    asked++;
    return fn(code);
  }
  VType evalV(VDatum& out, Expr*) override {
    called++;
    out.fixed = 0;
    return VType::Fixed;
  }
};

TEST(PatternEngine, ClassesGiveTheSameMatchesWithoutCallsPerCharacter) {
  ClassTest lower([](uint32_t c) { return c >= 'a' && c <= 'z'; });
  ClassTest digits([](uint32_t c) { return c >= '0' && c <= '9'; });
  CodeTest lower_called([](uint32_t c) { return c >= 'a' && c <= 'z'; });
  CodeTest digits_called([](uint32_t c) { return c >= '0' && c <= '9'; });
  auto word = [](Prefix* l, Prefix* d) { return Cat(Greedy(In(l), 1), Greedy(In(d), 1)); };
  auto bounds = [](Prefix* l, Prefix*) { return Cat(Before(l), Greedy(Ex(l), 1)); };
  auto lazy = [](Prefix* l, Prefix* d) { return Cat(Lazy(Ex(d), 0), Cat(After(l), In(d))); };
  std::function<X_Pattern*(Prefix*, Prefix*)> shapes[] = {word, bounds, lazy};
  const char* subjects[] = {"ab12 cd x9 77 q", "1a2bb3", "", "zz"};
  for (auto& shape : shapes) {
    for (const char* text : subjects) {
      SCOPED_TRACE(text);
      Held<X_Pattern> fast(shape(&lower, &digits)), slow(shape(&lower_called, &digits_called));
      Subject s(text);
      EXPECT_EQ(match_end(fast.get(), s), match_end(slow.get(), s));
      EXPECT_EQ(search(fast.get(), s, false), search(slow.get(), s, false));
      EXPECT_EQ(search(fast.get(), s, true), search(slow.get(), s, true));
    }
  }
  EXPECT_EQ(lower.called + digits.called, 0);
  // The answers for 0..255 are kept when the pattern is made; wider codes are asked.
  int before = lower.asked;
  Held<X_Pattern> p(Greedy(In(&lower), 1));
  EXPECT_EQ(lower.asked, before + 256);
  Subject wide({'a', 0x263A, 'b'}, 1);
  EXPECT_EQ(match_end(p.get(), wide), 1);
  EXPECT_EQ(lower.asked, before + 257);
}

// ---- characters ---------------------------------------------------------------------------

TEST(PatternEngine, WideSubjectsCompareFullCodes) {
  Subject s32({'a', 0x1F600, 'b'}, 2);
  Held<X_Pattern> smile(C(0x1F600));
  EXPECT_EQ(search(smile.get(), s32, false), "1..2");
  Held<X_Pattern> low(C(0xF600));
  EXPECT_EQ(search(low.get(), s32, false), "none");
  Subject s16({'x', 0x263A, 'a', 'b'}, 1);
  Held<X_Pattern> ab(S("ab"));   // an 8-bit text against 16-bit characters
  EXPECT_EQ(search(ab.get(), s16, false), "2..4");
  Held<X_Pattern> run(Greedy(C(0x263A), 1));
  EXPECT_EQ(search(run.get(), s16, false), "1..2");
  // Recall compares the subject's own units.
  Held<X_Pattern> twice(Cat(Store(2, Any()), Recall(2)));
  Subject pair({0x263A, 0x263A}, 1);
  EXPECT_EQ(match_end(twice.get(), pair), 2);
}

// Bytes 0x80..0x9F stand for 0x2000 + the byte; the rest are themselves.
class TestPage : public UC_CodePage {
public:
  unsigned to_byte(unsigned code) override {
    if (code >= 0x2080 && code <= 0x209F) return code - 0x2000;
    return code < 0x80 || (code >= 0xA0 && code <= 0xFF) ? code : 0;
  }
  unsigned to_char(unsigned char b) override { return b >= 0x80 && b <= 0x9F ? 0x2000u + b : b; }
  void dump(Logger&) override {}
};

TEST(PatternEngine, ByteSubjectsAreReadThroughTheCurrentCodePage) {
  TestPage page;
  Subject s({'a', 0x85, 0x85, 'b'}, 0);
  Held<X_Pattern> mapped(C(0x2085));
  Held<X_Pattern> raw(C(0x85));
  Held<X_Pattern> run(Cat(C('a'), Greedy(C(0x2085), 1)));
  EXPECT_EQ(search(raw.get(), s, false), "1..2");
  EXPECT_EQ(search(mapped.get(), s, false), "none");
  current_codepage = &page;
  EXPECT_EQ(search(raw.get(), s, false), "none");
  EXPECT_EQ(search(mapped.get(), s, false), "1..2");
  EXPECT_EQ(match_end(run.get(), s), 3);
  Subject wide({0x2085}, 1);
  Held<X_Pattern> text(new ("test") Pattern_String(wide.s));   // a 16-bit text against bytes
  EXPECT_EQ(search(text.get(), s, true), "2..3");
  current_codepage = nullptr;
  EXPECT_EQ(search(text.get(), s, true), "none");
}

// ---- long subjects and deep patterns ---------------------------------------------------------

TEST(PatternEngine, LongRepetitionsOfAMultiCharacterPattern) {
  // A million iterations, each a choice on the matcher's heap stacks.
  std::string text;
  for (int i = 0; i < 1000000; i++) text += "ab";
  text += "!";
  Subject s(text.c_str());
  Held<X_Pattern> greedy(Cat(Greedy(Cat(C('a'), C('b')), 0), C('!')));
  EXPECT_EQ(match_end(greedy.get(), s), 2000001);
  Held<X_Pattern> lazy(Cat(Lazy(Alt(S("ab"), S("a")), 1), C('!')));
  EXPECT_EQ(match_end(lazy.get(), s), 2000001);
  Held<X_Pattern> fixed(Greedy(S("ab"), 999999, 999999));
  EXPECT_EQ(match_end(fixed.get(), s), 1999998);
}

TEST(PatternEngine, DeepPatternsAreComparedHashedAndReleasedWithoutRecursion) {
  auto chain = [] {
    X_Pattern* p = C('a');
    for (int i = 0; i < 300000; i++) p = Cat(C('a'), p);
    return p;
  };
  Held<X_Pattern> x(chain()), y(chain());
  EXPECT_TRUE(x->equals(y.get()));
  EXPECT_EQ(x->hash(), y->hash());
  FixedRange r;
  EXPECT_FALSE(x->length_range(r));
  EXPECT_EQ(r.from, 300001);
  std::string text(300001, 'a');
  Subject s(text.c_str());
  EXPECT_EQ(match_end(x.get(), s), 300001);
  int visited = 0;
  x->visit([](X_Pattern*, void* n) { ++*static_cast<int*>(n); }, &visited);
  EXPECT_EQ(visited, 600001);
}

TEST(PatternEngine, SharedPartsAreComparedAndVisitedOnce) {
  // Doubled sixty times: far too many paths to walk one by one.
  auto doubled = [](uint32_t last) {
    X_Pattern* p = C(last);
    for (int i = 0; i < 60; i++) p = Cat(p, p);
    return p;
  };
  Held<X_Pattern> x(doubled('a')), y(doubled('a')), z(doubled('b'));
  EXPECT_TRUE(x->equals(y.get()));
  EXPECT_FALSE(x->equals(z.get()));
  int visited = 0;
  x->visit([](X_Pattern*, void* n) { ++*static_cast<int*>(n); }, &visited);
  EXPECT_EQ(visited, 61);
}

// ---- facts of the nodes ------------------------------------------------------------------

TEST(PatternNodes, LengthRanges) {
  struct Row {
    std::function<X_Pattern*()> make;
    int32_t lo, hi;
    bool unbounded;
  } rows[] = {
      {[] { return Greedy(S("ab"), 2, 5); }, 4, 10, false},
      {[] { return Greedy(S("ab"), 0); }, 0, 0, true},
      {[] { return Greedy(Nul(), 0); }, 0, 0, false},
      {[] { return Recall(0); }, 0, 0, true},
      {[] { return Cat(S("abc"), Alt(C('x'), S("yz"))); }, 4, 5, false},
      {[] { return Denull(Greedy(C('a'), 0, 3)); }, 1, 3, false},
      {[] { return Store(1, Alt(Any(), Greedy(C('a'), 1))); }, 1, 1, true},
      {[] { return Cat(AtStart(), Behind("xyz")); }, 0, 0, false},
  };
  for (const Row& r : rows) {
    Held<X_Pattern> p(r.make());
    FixedRange got;
    bool unbounded = p->length_range(got);
    EXPECT_EQ(unbounded, r.unbounded) << print(p.get());
    EXPECT_EQ(got.from, r.lo) << print(p.get());
    if (!r.unbounded) { EXPECT_EQ(got.to, r.hi) << print(p.get()); }
  }
}

TEST(PatternNodes, HashesFollowTheirParts) {
  Held<X_Pattern> n(Nul()), c(C('a')), s(S("ab")), alt(Alt(C('a'), S("ab"))), rep(Greedy(C('a'), 2, 5));
  EXPECT_EQ(n->hash(), 0xFFFFFFFFu);
  EXPECT_EQ(c->hash(), ~(unsigned)'a');
  S_string ab = text_of("ab");
  EXPECT_EQ(s->hash(), ~string_hash(ab));
  ab.relink();
  EXPECT_EQ(alt->hash(), c->hash() ^ s->hash());
  EXPECT_EQ(rep->hash(), c->hash() ^ 2u ^ 5u);
}

TEST(PatternNodes, EqualityIsStructural) {
  struct Row {
    std::function<X_Pattern*()> a, b;
    bool equal;
  } rows[] = {
      {[] { return Alt(C('a'), S("bc")); }, [] { return Alt(C('a'), S("bc")); }, true},
      {[] { return Alt(C('a'), S("bc")); }, [] { return Alt(C('a'), S("bd")); }, false},
      {[] { return Alt(C('a'), S("bc")); }, [] { return Cat(C('a'), S("bc")); }, false},
      {[] { return Greedy(C('a'), 1, 2); }, [] { return Lazy(C('a'), 1, 2); }, false},
      {[] { return Greedy(C('a'), 1, 2); }, [] { return Greedy(C('a'), 1, 3); }, false},
      {[] { return In(&digit); }, [] { return In(&digit); }, true},
      {[] { return In(&digit); }, [] { return Ex(&digit); }, false},
      {[] { return In(&digit); }, [] { return In(&letter); }, false},
      {[] { return Store(1, C('a')); }, [] { return Store(2, C('a')); }, false},
      {[] { return AtEnd(1); }, [] { return AtStart(1); }, false},
      {[] { return Behind("ab"); }, [] { return Ahead("ab"); }, false},
      {[] { return Nul(); }, [] { return Fail(); }, false},
  };
  for (const Row& r : rows) {
    Held<X_Pattern> a(r.a()), b(r.b());
    VDatum cell;
    cell.expr = b.get();
    EXPECT_EQ(a->ident(VType::Pattern, cell), r.equal) << print(a.get()) << " " << print(b.get());
    cell.expr = a.get();
    EXPECT_TRUE(a->ident(VType::Pattern, cell));
    cell.fixed = 5;
    EXPECT_FALSE(a->ident(VType::Fixed, cell));
  }
}

TEST(PatternNodes, Printing) {
  struct Row {
    std::function<X_Pattern*()> make;
    const char* text;
  } rows[] = {
      {[] { return Nul(); }, "<>"},
      {[] { return Fail(); }, "<!>"},
      {[] { return Any(); }, "<.>"},
      {[] { return C('a'); }, "'a'"},
      {[] { return C(7); }, "0007"},
      {[] { return C(0x1F600); }, "F600"},
      {[] { return S("a\"b"); }, "\"a\\\"b\""},
      {[] { return AtStart(0); }, "<@+0>"},
      {[] { return AtEnd(2); }, "<@-2>"},
      {[] { return Behind("ab"); }, "<=\"ab\"->"},
      {[] { return Ahead("ab", false); }, "<~=\"ab\"+>"},
      {[] { return Alt(C('a'), Cat(C('b'), Any())); }, "<'a' | <'b' & <.>>>"},
      {[] { return Greedy(C('a'), 3, 3); }, "<'a' * 3>"},
      {[] { return Greedy(C('a'), 0); }, "<'a' * 0..->"},
      {[] { return Lazy(C('a'), -1, 4); }, "<'a' * ..4+>"},
      {[] { return Store(3, C('a')); }, "<#3 = 'a'>"},
      {[] { return Recall(3); }, "<#?3>"},
      {[] { return Denull(Any()); }, "<~'': <.>>"},
  };
  for (const Row& r : rows) {
    Held<X_Pattern> p(r.make());
    EXPECT_EQ(print(p.get()), r.text);
  }
}

}   // namespace
