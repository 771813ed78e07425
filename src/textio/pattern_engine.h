// Pattern values and the matching engine: the node classes of pattern trees,
// the matcher that runs a tree against a string by backtracking, and the
// searches and match collections the pattern operations are built on.
//
// Matching follows the continuation-passing model (every node, having
// matched its part, goes on with the rest of the match: a stack of
// continuation nodes), but the continuation nodes and the call records of
// the search live on the heap, in the matcher's own stacks, so neither a long
// subject nor a long repetition deepens the native stack.
#pragma once
#include <cstdint>
#include "core/chars.h"
#include "core/prefix.h"

class Matcher;
class X_Pattern;

// The codes a match of a pattern (or anything an attempt of it runs that a
// script could see) must begin with: codes 0..255 one by one, the others all
// at once. A search skips the starts whose character is not in the set.
struct StartSet {
  uint64_t bits[4];
  bool wide;
  int32_t single;   // the one code below 256 when the set holds no other, or -1
  bool has(uint32_t code) const { return code < 256 ? (bits[code >> 6] >> (code & 63)) & 1 : wide; }
};
// False when nothing is known about how p's matches begin; `inside`: for a
// p tried in the middle of a match rather than at the start of an attempt.
bool start_set_of(X_Pattern* p, StartSet& set, bool inside);

enum class PatternKind : uint8_t {
  NUL,
  FAIL,
  ANY,
  CHAR,
  STRING,
  C_TEST,
  C_BOUND,
  OFFSET,
  STRING_BOUND,
  ALT,
  CAT,
  REP,
  STORE,
  RECALL,
  DENULL,
  EVAL
};

// A pattern: an immutable tree (or shared graph) of nodes, one class per
// construct. The length range and the hash are worked out once, from the
// sub-patterns' own, when a node is made, so no query walks the tree; the
// printing of every class lives with the logger (diag/logger.cpp).
class X_Pattern : public Expr {
public:
  const PatternKind kind;
  int32_t min_length = 0, max_length = 0;
  bool unbounded = false;
  // No attempt that fails runs anything a script could see (no script
  // predicate, evaluation or capture target), so one that cannot succeed
  // (too little subject left for the minimum length) need not be made.
  bool pure = true;
  unsigned hash_value = 0;

  explicit X_Pattern(PatternKind k) : kind(k) {}
  VType evalV(VDatum& out, bool evaluate) override;
  Expr* evalX() override { return this; }
  bool ident(VType kind, VDatum& cell) override;
  unsigned hash() override { return hash_value; }

  // Minimum and maximum length of the strings the pattern matches; true
  // when the maximum is unbounded (out.to is then meaningless).
  bool length_range(FixedRange& out) const;
  // Structural equality: same classes and parameters all through.
  bool equals(X_Pattern* other);
  // Calls fn for every node, sub-patterns of alternations, concatenations
  // and repetitions first; a node shared in several places is visited once.
  void visit(void (*fn)(X_Pattern*, void*), void* arg);
  // Matches at the matcher's position with nothing after it; true on a
  // match, the matcher's position is then its end.
  bool match(Matcher& m);
};

class Pattern_Null : public X_Pattern {
public:
  Pattern_Null();
  void log(Logger& l) override;
};

class Pattern_Fail : public X_Pattern {
public:
  Pattern_Fail();
  void log(Logger& l) override;
};

class Pattern_Any : public X_Pattern {
public:
  Pattern_Any();
  void log(Logger& l) override;
};

class Pattern_Char : public X_Pattern {
public:
  uint32_t code;
  explicit Pattern_Char(uint32_t c);
  void log(Logger& l) override;
};

class Pattern_String : public X_Pattern {
public:
  S_string text;   // holds one count on the buffer
  explicit Pattern_String(const S_string& s);
  ~Pattern_String() override;
  void log(Logger& l) override;
};

// How the character tests ask their predicate: a call with the code of one
// character, handed over in a scratch integer the pattern owns, or, for a
// predicate that is a character class, the class's answers (those for the
// codes 0..255 worked out when the pattern is made).
struct CharTest {
  Prefix* pred;
  X_Fixed* scratch;
  const CodeClass* cls;
  uint64_t bits[4];
  explicit CharTest(Prefix* p);
  void release();
  bool in_class(uint32_t code) const {
    return code < 256 ? (bits[code >> 6] >> (code & 63)) & 1 : cls->contains(code);
  }
};

class Pattern_CTest : public X_Pattern, public CharTest {
public:
  bool inside;
  Pattern_CTest(Prefix* p, bool in);
  void log(Logger& l) override;
  void release() override;
};

class Pattern_CBound : public X_Pattern, public CharTest {
public:
  bool inside, after;
  Pattern_CBound(Prefix* p, bool in, bool aft);
  void log(Logger& l) override;
  void release() override;
};

class Pattern_Offset : public X_Pattern {
public:
  int32_t count;
  bool at_end;
  Pattern_Offset(int32_t n, bool end);
  void log(Logger& l) override;
};

class Pattern_StringBound : public X_Pattern {
public:
  S_string text;
  bool is, after;
  Pattern_StringBound(const S_string& s, bool is, bool after);
  ~Pattern_StringBound() override;
  void log(Logger& l) override;
};

class Pattern_Alt : public X_Pattern {
public:
  X_Pattern *first, *second;
  Pattern_Alt(X_Pattern* a, X_Pattern* b);
  void log(Logger& l) override;
  void release() override;
};

class Pattern_Cat : public X_Pattern {
public:
  X_Pattern *first, *second;
  // How a match of `second` begins, when that is known: a repetition before
  // it need not give back characters to a rest that cannot start there.
  bool second_known;
  StartSet second_start;
  Pattern_Cat(X_Pattern* a, X_Pattern* b);
  void log(Logger& l) override;
  void release() override;
};

class Pattern_Rep : public X_Pattern {
public:
  X_Pattern* sub;
  int32_t min, max;   // max < 0: unbounded
  bool greedy;
  Expr* counter;   // receives the number of repetitions of a match, or null
  Pattern_Rep(X_Pattern* s, int32_t lo, int32_t hi, bool g, Expr* c);
  void log(Logger& l) override;
  void release() override;
};

class Pattern_Store : public X_Pattern {
public:
  int32_t slot;
  Expr* target;   // receives the slot's range each time the sub-pattern has matched, or null
  X_Pattern* sub;
  Pattern_Store(int32_t n, Expr* t, X_Pattern* s);
  void log(Logger& l) override;
  void release() override;
};

class Pattern_Recall : public X_Pattern {
public:
  int32_t slot;
  explicit Pattern_Recall(int32_t n);
  void log(Logger& l) override;
};

class Pattern_Denull : public X_Pattern {
public:
  X_Pattern* sub;
  explicit Pattern_Denull(X_Pattern* s);
  void log(Logger& l) override;
  void release() override;
};

class Pattern_Eval : public X_Pattern {
public:
  Expr* expr;
  explicit Pattern_Eval(Expr* e);
  void log(Logger& l) override;
  void release() override;
};

// The state of matching one string. Positions are character indices; the
// window end bounds what a match may consume, while the zero-width tests see
// the region from `lower` to `upper`.
class Matcher {
public:
  static constexpr int SLOTS = 8;

  const void* data;
  unsigned char width;   // 0: 1 byte, 1: 2 bytes, 2: 4 bytes a character
  int32_t length;
  int32_t pos = 0;
  int32_t end;   // window end: `remaining` is end - pos
  int32_t lower = 0, upper;
  int32_t slots[SLOTS][2];
  // An exception raised by script code that the pattern ran (a predicate,
  // an evaluation): the match ended there. The matcher releases one that
  // nobody took.
  Expr* thrown = nullptr;

  explicit Matcher(const S_string& subject);
  ~Matcher();
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  int32_t remaining() const { return end - pos; }
  uint32_t code_at(int32_t i) const { return char_code(data, width, (size_t)i); }
  void reset_slots();
  Expr* take_thrown() {
    Expr* e = thrown;
    thrown = nullptr;
    return e;
  }

  // One anchored attempt of p at `pos` within the window; on success `pos`
  // is the end of the match.
  bool attempt(X_Pattern* p);

  // The first match trying the starts from, from + 1, ..., the window end
  // (forward) or from, from - 1, ..., 0 (backward), each with the window
  // as it stands; answers its start (and `pos` its end), or -1.
  int32_t search(X_Pattern* p, int32_t from, bool backward);

  struct Engine;

private:
  Engine* engine = nullptr;
  // What a search may skip, worked out once per pattern searched.
  X_Pattern* start_of = nullptr;
  bool start_known = false;
  StartSet start;
  int32_t next_candidate(int32_t from, int32_t last) const;
  int32_t prev_candidate(int32_t from) const;
};

// The collector behind splitting, locating and replacing: finds the matches
// one after another (forward, or backward from the end) and keeps their
// ranges, in search order, on the heap; `finish` makes the result once the
// collection is complete.
class MatchList {
public:
  struct Record {
    int32_t start, end;
  };
  const S_string& subject;
  X_Pattern* pattern;
  int32_t limit;     // matches to collect, 0: no limit
  int32_t skipped;   // the first matches collected that are not used
  Record* records = nullptr;
  int32_t count = 0;
  bool finished = false;   // the result was made

  MatchList(const S_string& s, X_Pattern* p, int32_t skip, int32_t lim)
      : subject(s), pattern(p), limit(lim), skipped(skip < 0 ? 0 : skip) {}
  virtual ~MatchList();
  MatchList(const MatchList&) = delete;
  MatchList& operator=(const MatchList&) = delete;

  // Collects and finishes; answers the exception a pattern's script code
  // raised instead (the collection then stops and nothing is finished).
  // A fuzzing build whose budget ran out finishes nothing either.
  Expr* run(bool backward);
  // The used records, in search order.
  const Record* used() const { return records + (skipped < count ? skipped : count); }
  int32_t used_count() const { return skipped < count ? count - skipped : 0; }

protected:
  virtual void finish(bool backward) = 0;

private:
  int32_t capacity = 0;
  void add(int32_t start, int32_t end);
};

// The spare stacks of finished matchers, kept for the next one (module clean-up).
void pattern_engine_cleanup();
