// The pattern engine: node construction with the facts each node keeps,
// equality and the walk over a pattern, the backtracking matcher with its
// heap stacks, searches and the collection of successive matches.
#include "textio/pattern_engine.h"
#include <cstring>
#include <new>
#include <utility>
#include "diag/logger.h"

namespace {

// A growable array of plain records on the tagged heap; it keeps its room
// when emptied, so a matcher that is used again allocates nothing.
template <class T>
struct Grow {
  const char* tag;
  T* data = nullptr;
  int32_t size = 0, cap = 0;

  explicit Grow(const char* t) : tag(t) {}
  ~Grow() { delete[] reinterpret_cast<char*>(data); }
  Grow(const Grow&) = delete;
  Grow& operator=(const Grow&) = delete;

  T& operator[](int32_t i) { return data[i]; }
  T& top() { return data[size - 1]; }
  int32_t push(const T& v) {
    if (size == cap) grow();
    data[size] = v;
    return size++;
  }
  void grow() {
    int64_t more = cap ? (cap < (1 << 26) ? (int64_t)cap * 2 : (int64_t)cap + (1 << 26)) : 64;
    if (more > INT32_MAX) more = INT32_MAX;
    char* fresh = new (tag) char[sizeof(T) * (size_t)more];
    if (size) std::memcpy(fresh, data, sizeof(T) * (size_t)size);
    delete[] reinterpret_cast<char*>(data);
    data = reinterpret_cast<T*>(fresh);
    cap = (int32_t)more;
  }
};

inline uint32_t wrap_add(int32_t a, int32_t b) { return (uint32_t)a + (uint32_t)b; }
inline uint32_t wrap_mul(int32_t a, int32_t b) { return (uint32_t)a * (uint32_t)b; }

inline bool valid_slot(int32_t slot) { return slot >= 0 && slot < Matcher::SLOTS; }

}   // namespace

// ---- nodes -----------------------------------------------------------------------------

VType X_Pattern::evalV(VDatum& out, bool) {
  out.expr = this;
  return VType::Pattern;
}

bool X_Pattern::ident(VType k, VDatum& cell) {
  if (k != VType::Pattern || !cell.expr) return false;
  return cell.expr == this || equals(static_cast<X_Pattern*>(cell.expr));
}

bool X_Pattern::length_range(FixedRange& out) const {
  out.from = min_length;
  out.to = max_length;
  return unbounded;
}

bool X_Pattern::match(Matcher& m) { return m.attempt(this); }

static void set_length(X_Pattern* p, int32_t lo, int32_t hi) {
  p->min_length = lo;
  p->max_length = hi;
}

Pattern_Null::Pattern_Null() : X_Pattern(PatternKind::NUL) { hash_value = 0xFFFFFFFFu; }
Pattern_Fail::Pattern_Fail() : X_Pattern(PatternKind::FAIL) {}
Pattern_Any::Pattern_Any() : X_Pattern(PatternKind::ANY) { set_length(this, 1, 1); }

Pattern_Char::Pattern_Char(uint32_t c) : X_Pattern(PatternKind::CHAR), code(c) {
  set_length(this, 1, 1);
  hash_value = ~c;
}

Pattern_String::Pattern_String(const S_string& s) : X_Pattern(PatternKind::STRING), text(s) {
  text.link();
  set_length(this, (int32_t)text.length, (int32_t)text.length);
  hash_value = ~string_hash(text);
}
Pattern_String::~Pattern_String() { text.unlink(); }

// The scratch integer never takes an assignment in place: a predicate may
// hold it, but not change what the next test hands over.
CharTest::CharTest(Prefix* p)
    : pred(link_prefix(p)),
      scratch(static_cast<X_Fixed*>(link(new ("Pattern/Code") X_Fixed_L(0)))),
      cls(dynamic_cast<const CodeClass*>(p)),
      bits{0, 0, 0, 0} {
  if (cls) cls->byte_answers(bits);
}

void CharTest::release() {
  release_child(scratch);
  unlink_prefix(pred);
}

Pattern_CTest::Pattern_CTest(Prefix* p, bool in) : X_Pattern(PatternKind::C_TEST), CharTest(p), inside(in) {
  set_length(this, 1, 1);
  pure = cls != nullptr;
  hash_value = p->hash();
}
void Pattern_CTest::release() {
  CharTest::release();
  delete this;
}

Pattern_CBound::Pattern_CBound(Prefix* p, bool in, bool aft)
    : X_Pattern(PatternKind::C_BOUND), CharTest(p), inside(in), after(aft) {
  pure = cls != nullptr;
  hash_value = p->hash();
}
void Pattern_CBound::release() {
  CharTest::release();
  delete this;
}

Pattern_Offset::Pattern_Offset(int32_t n, bool end) : X_Pattern(PatternKind::OFFSET), count(n), at_end(end) {
  hash_value = (unsigned)n;
}

Pattern_StringBound::Pattern_StringBound(const S_string& s, bool i, bool a)
    : X_Pattern(PatternKind::STRING_BOUND), text(s), is(i), after(a) {
  text.link();
  hash_value = ~string_hash(text);
}
Pattern_StringBound::~Pattern_StringBound() { text.unlink(); }

Pattern_Alt::Pattern_Alt(X_Pattern* a, X_Pattern* b) : X_Pattern(PatternKind::ALT), first(a), second(b) {
  link(a);
  link(b);
  set_length(this,
             a->min_length < b->min_length ? a->min_length : b->min_length,
             a->max_length > b->max_length ? a->max_length : b->max_length);
  unbounded = a->unbounded || b->unbounded;
  pure = a->pure && b->pure;
  hash_value = a->hash_value ^ b->hash_value;
}
void Pattern_Alt::release() {
  release_child(first);
  release_child(second);
  delete this;
}

Pattern_Cat::Pattern_Cat(X_Pattern* a, X_Pattern* b) : X_Pattern(PatternKind::CAT), first(a), second(b) {
  link(a);
  link(b);
  set_length(
      this, (int32_t)wrap_add(a->min_length, b->min_length), (int32_t)wrap_add(a->max_length, b->max_length));
  unbounded = a->unbounded || b->unbounded;
  pure = a->pure && b->pure;
  hash_value = a->hash_value ^ b->hash_value;
  second_known = start_set_of(b, second_start, true);
}
void Pattern_Cat::release() {
  release_child(first);
  release_child(second);
  delete this;
}

Pattern_Rep::Pattern_Rep(X_Pattern* s, int32_t lo, int32_t hi, bool g, Expr* c)
    : X_Pattern(PatternKind::REP), sub(s), min(lo), max(hi), greedy(g), counter(c) {
  link(s);
  link(c);
  // A negative minimum repeats at least no times.
  int32_t least = lo < 0 ? 0 : lo;
  set_length(this, (int32_t)wrap_mul(s->min_length, least), (int32_t)wrap_mul(s->max_length, hi));
  unbounded = s->unbounded || max_length < 0 || min_length < 0;
  pure = s->pure;
  hash_value = s->hash_value ^ (unsigned)lo ^ (unsigned)hi;
}
void Pattern_Rep::release() {
  release_child(sub);
  release_child(counter);
  delete this;
}

Pattern_Store::Pattern_Store(int32_t n, Expr* t, X_Pattern* s)
    : X_Pattern(PatternKind::STORE), slot(n), target(t), sub(s) {
  link(t);
  link(s);
  set_length(this, s->min_length, s->max_length);
  unbounded = s->unbounded;
  pure = s->pure && !t;
  hash_value = s->hash_value ^ (unsigned)n;
}
void Pattern_Store::release() {
  release_child(target);
  release_child(sub);
  delete this;
}

Pattern_Recall::Pattern_Recall(int32_t n) : X_Pattern(PatternKind::RECALL), slot(n) {
  unbounded = true;
  hash_value = (unsigned)n;
}

Pattern_Denull::Pattern_Denull(X_Pattern* s) : X_Pattern(PatternKind::DENULL), sub(s) {
  link(s);
  set_length(this, s->min_length == 0 ? 1 : s->min_length, s->max_length);
  unbounded = s->unbounded;
  pure = s->pure;
  hash_value = s->hash_value;
}
void Pattern_Denull::release() {
  release_child(sub);
  delete this;
}

Pattern_Eval::Pattern_Eval(Expr* e) : X_Pattern(PatternKind::EVAL), expr(link(e)) {
  hash_value = e ? e->hash() : 0;
  pure = false;
}
void Pattern_Eval::release() {
  release_child(expr);
  delete this;
}

// ---- equality and the walk --------------------------------------------------------------

namespace {

// A set of pointer pairs, so that comparing or walking a pattern that shares
// its sub-patterns (one built by doubling) looks at each pair once.
class PairSet {
  struct Slot {
    const void *a, *b;
  };
  Slot* slots = nullptr;
  size_t cap = 0, used = 0;

  static size_t spot(const void* a, const void* b, size_t mask) {
    uint64_t h =
        (uint64_t)(uintptr_t)a * 0x9E3779B97F4A7C15ull ^ (uint64_t)(uintptr_t)b * 0xC2B2AE3D27D4EB4Full;
    return (size_t)(h >> 17) & mask;
  }
  void grow() {
    size_t old = cap;
    Slot* was = slots;
    cap = cap ? cap * 2 : 256;
    slots = new ("Pattern/Seen") Slot[cap]();
    used = 0;
    for (size_t i = 0; i < old; i++)
      if (was[i].a) insert(was[i].a, was[i].b);
    delete[] was;
  }

public:
  PairSet() = default;
  PairSet(const PairSet&) = delete;
  PairSet& operator=(const PairSet&) = delete;
  ~PairSet() { delete[] slots; }
  // False when the pair was there already.
  bool insert(const void* a, const void* b) {
    if ((used + 1) * 2 > cap) grow();
    size_t mask = cap - 1;
    for (size_t i = spot(a, b, mask);; i = (i + 1) & mask) {
      if (!slots[i].a) {
        slots[i] = {a, b};
        used++;
        return true;
      }
      if (slots[i].a == a && slots[i].b == b) return false;
    }
  }
};

bool same_text(const S_string& a, const S_string& b) { return a.same_bytes(b); }

// One step of the comparison: the parameters of two nodes of one kind, with
// their pairs of sub-patterns left in `more` for the caller.
bool same_node(X_Pattern* a, X_Pattern* b, X_Pattern* more[4], int& n) {
  n = 0;
  switch (a->kind) {
    case PatternKind::NUL:
    case PatternKind::FAIL:
    case PatternKind::ANY: return true;
    case PatternKind::CHAR: return static_cast<Pattern_Char*>(a)->code == static_cast<Pattern_Char*>(b)->code;
    case PatternKind::STRING:
      return same_text(static_cast<Pattern_String*>(a)->text, static_cast<Pattern_String*>(b)->text);
    case PatternKind::C_TEST: {
      auto *x = static_cast<Pattern_CTest*>(a), *y = static_cast<Pattern_CTest*>(b);
      return x->pred == y->pred && x->inside == y->inside;
    }
    case PatternKind::C_BOUND: {
      auto *x = static_cast<Pattern_CBound*>(a), *y = static_cast<Pattern_CBound*>(b);
      return x->pred == y->pred && x->inside == y->inside && x->after == y->after;
    }
    case PatternKind::OFFSET: {
      auto *x = static_cast<Pattern_Offset*>(a), *y = static_cast<Pattern_Offset*>(b);
      return x->count == y->count && x->at_end == y->at_end;
    }
    case PatternKind::STRING_BOUND: {
      auto *x = static_cast<Pattern_StringBound*>(a), *y = static_cast<Pattern_StringBound*>(b);
      return x->is == y->is && x->after == y->after && same_text(x->text, y->text);
    }
    case PatternKind::ALT: {
      auto *x = static_cast<Pattern_Alt*>(a), *y = static_cast<Pattern_Alt*>(b);
      more[n++] = x->first, more[n++] = y->first, more[n++] = x->second, more[n++] = y->second;
      return true;
    }
    case PatternKind::CAT: {
      auto *x = static_cast<Pattern_Cat*>(a), *y = static_cast<Pattern_Cat*>(b);
      more[n++] = x->first, more[n++] = y->first, more[n++] = x->second, more[n++] = y->second;
      return true;
    }
    case PatternKind::REP: {
      auto *x = static_cast<Pattern_Rep*>(a), *y = static_cast<Pattern_Rep*>(b);
      if (x->min != y->min || x->max != y->max || x->greedy != y->greedy) return false;
      if (x->counter != y->counter && !identX(x->counter, y->counter)) return false;
      more[n++] = x->sub, more[n++] = y->sub;
      return true;
    }
    case PatternKind::STORE: {
      auto *x = static_cast<Pattern_Store*>(a), *y = static_cast<Pattern_Store*>(b);
      if (x->slot != y->slot) return false;
      more[n++] = x->sub, more[n++] = y->sub;
      return true;
    }
    case PatternKind::RECALL:
      return static_cast<Pattern_Recall*>(a)->slot == static_cast<Pattern_Recall*>(b)->slot;
    case PatternKind::DENULL:
      more[n++] = static_cast<Pattern_Denull*>(a)->sub, more[n++] = static_cast<Pattern_Denull*>(b)->sub;
      return true;
    case PatternKind::EVAL: {
      Expr *x = static_cast<Pattern_Eval*>(a)->expr, *y = static_cast<Pattern_Eval*>(b)->expr;
      return x == y || identX(x, y);
    }
  }
  return false;
}

}   // namespace

bool X_Pattern::equals(X_Pattern* other) {
  Grow<X_Pattern*> todo("Pattern/Compare");
  PairSet seen;
  todo.push(this);
  todo.push(other);
  while (todo.size > 0) {
    X_Pattern* b = todo.data[--todo.size];
    X_Pattern* a = todo.data[--todo.size];
    if (a == b) continue;
    if (!a || !b || a->kind != b->kind) return false;
    X_Pattern* more[4];
    int n;
    if (!same_node(a, b, more, n)) return false;
    if (n && !seen.insert(a, b)) continue;
    for (int i = n; i > 0; i -= 2) {
      todo.push(more[i - 2]);
      todo.push(more[i - 1]);
    }
  }
  return true;
}

void X_Pattern::visit(void (*fn)(X_Pattern*, void*), void* arg) {
  struct Step {
    X_Pattern* p;
    bool subs_done;
  };
  Grow<Step> todo("Pattern/Visit");
  PairSet seen;
  todo.push({this, false});
  while (todo.size > 0) {
    Step s = todo.data[--todo.size];
    if (s.subs_done) {
      fn(s.p, arg);
      continue;
    }
    if (!seen.insert(s.p, nullptr)) continue;
    todo.push({s.p, true});
    switch (s.p->kind) {
      case PatternKind::ALT:
        todo.push({static_cast<Pattern_Alt*>(s.p)->second, false});
        todo.push({static_cast<Pattern_Alt*>(s.p)->first, false});
        break;
      case PatternKind::CAT:
        todo.push({static_cast<Pattern_Cat*>(s.p)->second, false});
        todo.push({static_cast<Pattern_Cat*>(s.p)->first, false});
        break;
      case PatternKind::REP: todo.push({static_cast<Pattern_Rep*>(s.p)->sub, false}); break;
      default: break;
    }
  }
}

// ---- the matcher -----------------------------------------------------------------------------

namespace {

// Continuation nodes: what a match goes on with once a node has matched. A
// node's `next` is the rest below it. Nodes never change once pushed except
// for the start of an unbounded repetition's current iteration, which the
// iteration's frame puts back when it is left; a repetition that counts down
// pushes a fresh node for each step instead of changing the old one, and one
// that counts its repetitions keeps the count in a frame of its own.
enum NodeType : uint8_t {
  PLAIN_NODE,      // match the second part of the concatenation `pat`, then the rest below
  Q_REP_FIXED,     // `a` + 1 more of `pat`, then the rest
  Q_REP_INFIN,     // unbounded repetition of `pat`; `a`: where the current iteration began
  Q_REP_LIMIT,     // up to `a` more of `pat`
  DENULL_NODE,     // the rest only when something was consumed since `a`
  STORE_FINALIZE   // end of a capture into slot `a` begun at `b`
};

struct MatchNode {
  uint8_t type;
  bool greedy;
  int32_t next;
  int32_t a, b;
  int32_t counter;   // Q_REP_INFIN, Q_REP_LIMIT: the frame that counts the repetitions, or -1
  X_Pattern* pat;
};

// Frames: the search's pending work. Choice frames keep the position, the
// rest and the node stack's height they were made with, and restore them
// before they try their next way.
enum FrameOp : uint8_t {
  F_ALT,     // choice: the second branch
  F_INFIN,   // node `a`; stage 0: greedy iteration (then the rest), 1: lazy rest (then an
             // iteration), 2: lazy iteration. `b`: the iteration start it replaced
  F_LIMIT,   // node `a`; stages as F_INFIN
  F_FAST,    // single-character repetition: `a` characters now, up (lazy) or down to `b`
  F_STORE,   // slot `a` is cleared when its capture fails
  F_COUNT    // repetition counter: `a` iterations counted, `b` the minimum
};

struct Frame {
  uint8_t op, stage;
  int32_t pos, head, nodes;
  int32_t a, b;
  X_Pattern* p;
};

bool same_at(const Matcher& m, int32_t at, const S_string& text) {
  unsigned n = text.length;
  if (n == 0) return true;
  unsigned char tw = text.char_size();
  const char* t = text.buffer->chars() + ((size_t)text.offset << tw);
  if (tw == m.width && (tw != 0 || !current_codepage))
    return std::memcmp(static_cast<const char*>(m.data) + ((size_t)at << tw), t, (size_t)n << tw) == 0;
  for (unsigned i = 0; i < n; i++)
    if (m.code_at(at + (int32_t)i) != char_code(t, tw, i)) return false;
  return true;
}

// The predicate's answer for a code: 1 or 0, or -1 when it threw.
int call_test(Matcher& m, CharTest& t, uint32_t code) {
  if (t.cls) return t.in_class(code);
  t.scratch->value = (int32_t)code;
  Expr* thrown = nullptr;
  bool yes = apply_bool(t.pred, t.scratch, &thrown);
  if (!thrown) return yes ? 1 : 0;
  m.thrown = thrown;
  return -1;
}

// Pattern_CBound: 1 when the position begins (or ends) a run of class
// characters, 0 when not, -1 when the predicate threw.
int at_bound(Matcher& m, Pattern_CBound* b, int32_t pos) {
  bool after = b->after;
  if (after ? pos <= m.lower : pos >= m.upper) return 0;
  int r = call_test(m, *b, m.code_at(after ? pos - 1 : pos));
  if (r < 0) return -1;
  if ((r == 1) != b->inside) return 0;
  if (pos == (after ? m.upper : m.lower)) return 1;
  r = call_test(m, *b, m.code_at(after ? pos : pos - 1));
  if (r < 0) return -1;
  return (r == 1) != b->inside ? 1 : 0;
}

}   // namespace

struct Matcher::Engine {
  Grow<Frame> frames{"Matcher/Frames"};
  Grow<MatchNode> nodes{"Matcher/Nodes"};
  unsigned ticks = 0;

  bool run(Matcher& m, X_Pattern* start);
  int32_t char_run(Matcher& m, uint32_t code, int32_t limit);
  int32_t test_run(Matcher& m, Pattern_CTest* t, int32_t limit);
};

namespace {
Matcher::Engine* spare_engine = nullptr;
}

void pattern_engine_cleanup() {
  delete spare_engine;
  spare_engine = nullptr;
}

Matcher::Matcher(const S_string& subject) {
  unsigned len;
  data = subject.fetch(len, width);
  length = (int32_t)len;
  end = upper = length;
  reset_slots();
}

Matcher::~Matcher() {
  if (engine && (engine->frames.size || engine->nodes.size))
    if (syslog) syslog->put_cstr("Error: Matcher context not empty!!!\n");
  if (engine) {
    if (!spare_engine)
      spare_engine = engine;
    else
      delete engine;
  }
  if (thrown) thrown->release();
}

void Matcher::reset_slots() {
  for (auto& s : slots) s[0] = s[1] = -1;
}

bool Matcher::attempt(X_Pattern* p) {
  if (p->pure && p->min_length > end - pos) return false;
  if (!engine) engine = std::exchange(spare_engine, nullptr);
  if (!engine) engine = new ("Matcher") Engine();
  return engine->run(*this, p);
}

int32_t Matcher::Engine::char_run(Matcher& m, uint32_t code, int32_t limit) {
  int32_t n = 0;
  if (m.width == 0 && !current_codepage) {
    if (code > 255) return 0;
    const unsigned char* s = static_cast<const unsigned char*>(m.data) + m.pos;
    while (n < limit && s[n] == code) n++;
    return n;
  }
  while (n < limit && m.code_at(m.pos + n) == code) n++;
  return n;
}

int32_t Matcher::Engine::test_run(Matcher& m, Pattern_CTest* t, int32_t limit) {
  int32_t n = 0;
  if (t->cls) {
    if (m.width == 0 && !current_codepage) {
      const unsigned char* s = static_cast<const unsigned char*>(m.data) + m.pos;
      while (n < limit && t->in_class(s[n]) == t->inside) n++;
      return n;
    }
    while (n < limit && t->in_class(m.code_at(m.pos + n)) == t->inside) n++;
    return n;
  }
  while (n < limit) {
    int r = call_test(m, *t, m.code_at(m.pos + n));
    if (r < 0) return -1;
    if ((r == 1) != t->inside) break;
    n++;
  }
  return n;
}

// One match attempt: the search of the continuation-passing matcher with its
// calls and their returns taken apart into the three labelled steps: match a
// pattern at `pos` and go on with the rest `head`; go on with the rest; fail
// back to the newest frame that has another way to try.
bool Matcher::Engine::run(Matcher& m, X_Pattern* p) {
  Grow<Frame>& F = frames;
  Grow<MatchNode>& N = nodes;
  F.size = 0;
  N.size = 0;
  int32_t head = -1;
  int32_t pos = m.pos;
  const int32_t start = pos, end = m.end;
  // Whether the rest `h` can begin at `at`: false only when it is known to
  // need a character there that no match of it begins with, so that trying
  // it would fail without running anything.
  auto rest_can_start = [&](int32_t h, int32_t at) {
    if (h < 0 || N[h].type != PLAIN_NODE) return true;
    auto* c = static_cast<Pattern_Cat*>(N[h].pat);
    return !c->second_known || (at < end && c->second_start.has(m.code_at(at)));
  };

  // A fuzzing build bounds the work of one run: every step of the matcher
  // counts. The product's budget is unlimited.
#define SPEND_STEP()                      \
  if (++ticks >= 256) {                   \
    ticks = 0;                            \
    if (!eval_budget_spend()) goto abort; \
  }

match:
  SPEND_STEP();
  switch (p->kind) {
    case PatternKind::NUL: goto proceed;
    case PatternKind::FAIL: goto fail;
    case PatternKind::ANY:
      if (pos >= end) goto fail;
      pos++;
      goto proceed;
    case PatternKind::CHAR:
      if (pos >= end || m.code_at(pos) != static_cast<Pattern_Char*>(p)->code) goto fail;
      pos++;
      goto proceed;
    case PatternKind::STRING: {
      const S_string& text = static_cast<Pattern_String*>(p)->text;
      if (end - pos < (int32_t)text.length || !same_at(m, pos, text)) goto fail;
      pos += (int32_t)text.length;
      goto proceed;
    }
    case PatternKind::C_TEST: {
      if (pos >= end) goto fail;
      auto* t = static_cast<Pattern_CTest*>(p);
      int r = call_test(m, *t, m.code_at(pos));
      if (r < 0) goto abort;
      if ((r == 1) != t->inside) goto fail;
      pos++;
      goto proceed;
    }
    case PatternKind::C_BOUND: {
      int r = at_bound(m, static_cast<Pattern_CBound*>(p), pos);
      if (r < 0) goto abort;
      if (r == 0) goto fail;
      goto proceed;
    }
    case PatternKind::OFFSET: {
      auto* o = static_cast<Pattern_Offset*>(p);
      if ((o->at_end ? m.upper - pos : pos - m.lower) != o->count) goto fail;
      goto proceed;
    }
    case PatternKind::STRING_BOUND: {
      auto* b = static_cast<Pattern_StringBound*>(p);
      int32_t n = (int32_t)b->text.length;
      bool found = b->after ? m.upper - pos >= n && same_at(m, pos, b->text)
                            : pos - m.lower >= n && same_at(m, pos - n, b->text);
      if (found != b->is) goto fail;
      goto proceed;
    }
    case PatternKind::ALT:
      F.push(Frame{F_ALT, 0, pos, head, N.size, 0, 0, p});
      p = static_cast<Pattern_Alt*>(p)->first;
      goto match;
    case PatternKind::CAT: {
      auto* c = static_cast<Pattern_Cat*>(p);
      head = N.push(MatchNode{PLAIN_NODE, false, head, 0, 0, -1, c});
      p = c->first;
      goto match;
    }
    case PatternKind::REP: {
      auto* r = static_cast<Pattern_Rep*>(p);
      X_Pattern* sub = r->sub;
      int32_t least = r->min < 0 ? 0 : r->min;
      PatternKind sk = sub->kind;
      if (sk == PatternKind::ANY || sk == PatternKind::CHAR || sk == PatternKind::C_TEST) {
        // One frame for the whole run of accepted characters.
        int32_t room = end - pos;
        int32_t limit = r->max >= 0 && r->max <= room ? r->max : room;
        int32_t run = limit;
        m.pos = pos;
        if (sk == PatternKind::CHAR) run = char_run(m, static_cast<Pattern_Char*>(sub)->code, limit);
        if (sk == PatternKind::C_TEST) run = test_run(m, static_cast<Pattern_CTest*>(sub), limit);
        if (run < 0) goto abort;
        if (run < least) goto fail;
        int32_t step = r->greedy ? -1 : 1;
        int32_t n = r->greedy ? run : least, last = r->greedy ? least : run;
        while (!rest_can_start(head, pos + n)) {
          if (n == last) goto fail;
          n += step;
        }
        if (n == last && !r->counter) {   // no other way: no frame
          pos += n;
          goto proceed;
        }
        F.push(Frame{F_FAST, r->greedy, pos, head, N.size, n, last, r});
        pos += n;
        goto proceed;
      }
      int32_t counting = -1;
      if (r->counter) counting = F.push(Frame{F_COUNT, 0, pos, head, N.size, 0, least, r});
      if (r->max < 0)
        head = N.push(MatchNode{Q_REP_INFIN, r->greedy, head, -1, 0, counting, sub});
      else if (least < r->max)
        head = N.push(MatchNode{Q_REP_LIMIT, r->greedy, head, r->max - least, 0, counting, sub});
      if (least < 1) goto proceed;
      if (least == 1) {
        p = sub;
        goto match;
      }
      head = N.push(MatchNode{Q_REP_FIXED, false, head, least - 1, 0, -1, sub});
      goto proceed;
    }
    case PatternKind::STORE: {
      auto* s = static_cast<Pattern_Store*>(p);
      head = N.push(MatchNode{STORE_FINALIZE, false, head, s->slot, pos, -1, s});
      if (valid_slot(s->slot)) {
        m.slots[s->slot][0] = pos;
        F.push(Frame{F_STORE, 0, pos, head, N.size, s->slot, 0, s});
      }
      p = s->sub;
      goto match;
    }
    case PatternKind::RECALL: {
      int32_t slot = static_cast<Pattern_Recall*>(p)->slot;
      if (!valid_slot(slot)) goto fail;
      int32_t from = m.slots[slot][0], to = m.slots[slot][1];
      if (from < 0 || to < 0 || to < from || end - pos < to - from) goto fail;
      size_t unit = (size_t)1 << m.width;
      const char* base = static_cast<const char*>(m.data);
      if (to > from && std::memcmp(base + from * unit, base + pos * unit, (size_t)(to - from) * unit) != 0)
        goto fail;
      pos += to - from;
      goto proceed;
    }
    case PatternKind::DENULL: {
      head = N.push(MatchNode{DENULL_NODE, false, head, pos, 0, -1, nullptr});
      p = static_cast<Pattern_Denull*>(p)->sub;
      goto match;
    }
    case PatternKind::EVAL: {
      if (Expr* thrown = evalZ_X(static_cast<Pattern_Eval*>(p)->expr)) {
        m.thrown = thrown;
        goto abort;
      }
      goto proceed;
    }
  }
  goto fail;

proceed:
  SPEND_STEP();
  if (head < 0) goto success;
  {
    const MatchNode n = N[head];   // a copy: pushing may move the nodes
    switch (n.type) {
      case PLAIN_NODE:
        head = n.next;
        p = static_cast<Pattern_Cat*>(n.pat)->second;
        goto match;
      case Q_REP_FIXED:
        if (n.a == 0) {
          head = n.next;
        } else {
          MatchNode less = n;
          less.a--;
          head = N.push(less);
        }
        p = n.pat;
        goto match;
      case Q_REP_INFIN: {
        int32_t self = head;
        if (!n.greedy) {
          F.push(Frame{F_INFIN, 1, pos, head, N.size, self, 0, nullptr});
          head = n.next;
          goto proceed;
        }
        // An iteration that consumed nothing ends the repetition: the rest follows.
        if (n.a == pos) {
          head = n.next;
          goto proceed;
        }
        F.push(Frame{F_INFIN, 0, pos, head, N.size, self, n.a, nullptr});
        N[self].a = pos;
        p = n.pat;
        goto match;
      }
      case Q_REP_LIMIT: {
        int32_t self = head;
        if (!n.greedy) {
          F.push(Frame{F_LIMIT, 1, pos, head, N.size, self, 0, nullptr});
          head = n.next;
          goto proceed;
        }
        if (n.a <= 0) {
          head = n.next;
          goto proceed;
        }
        F.push(Frame{F_LIMIT, 0, pos, head, N.size, self, 0, nullptr});
        MatchNode less = n;
        less.a--;
        head = N.push(less);
        p = n.pat;
        goto match;
      }
      case DENULL_NODE:
        if (pos <= n.a) goto fail;
        head = n.next;
        goto proceed;
      case STORE_FINALIZE: {
        int32_t from = n.b;
        if (valid_slot(n.a)) {
          m.slots[n.a][1] = pos;
          from = m.slots[n.a][0];
        }
        if (Expr* target = static_cast<Pattern_Store*>(n.pat)->target) {
          Expr* range = FixedRange{from, pos}.eval();
          mutateX_X(target, range);
          relink(range);
        }
        head = n.next;
        goto proceed;
      }
    }
  }
  goto fail;

fail:
  while (F.size > 0) {
    SPEND_STEP();
    Frame& f = F.top();
    switch (f.op) {
      case F_ALT:
        pos = f.pos;
        head = f.head;
        N.size = f.nodes;
        p = static_cast<Pattern_Alt*>(f.p)->second;
        F.size--;
        goto match;
      case F_INFIN: {
        pos = f.pos;
        head = f.head;
        N.size = f.nodes;
        int32_t self = f.a;
        if (f.stage == 0) {   // the greedy iteration failed: the rest
          N[self].a = f.b;
          head = N[self].next;
          F.size--;
          goto proceed;
        }
        if (f.stage == 1) {   // the lazy rest failed: one more iteration
          if (N[self].a == pos) {
            F.size--;
            continue;
          }
          f.stage = 2;
          f.b = N[self].a;
          N[self].a = pos;
          p = N[self].pat;
          goto match;
        }
        N[self].a = f.b;
        F.size--;
        continue;
      }
      case F_LIMIT: {
        pos = f.pos;
        head = f.head;
        N.size = f.nodes;
        MatchNode n = N[f.a];
        if (f.stage == 0) {
          head = n.next;
          F.size--;
          goto proceed;
        }
        if (f.stage == 1 && n.a > 0) {
          if (n.counter < 0)
            F.size--;   // nothing to count: the iteration is the last way left
          else
            f.stage = 2;
          n.a--;
          head = N.push(n);
          p = n.pat;
          goto match;
        }
        F.size--;
        continue;
      }
      case F_FAST: {
        head = f.head;
        N.size = f.nodes;
        int32_t step = f.stage ? -1 : 1, n = f.a;
        bool more = false;
        while (n != f.b && !more) {
          n += step;
          more = rest_can_start(head, f.pos + n);
        }
        if (!more) {
          F.size--;
          continue;
        }
        f.a = n;
        pos = f.pos + n;
        goto proceed;
      }
      case F_STORE:
        m.slots[f.a][0] = m.slots[f.a][1] = -1;
        F.size--;
        continue;
      default: F.size--; continue;
    }
  }
  N.size = 0;
  m.pos = start;
  return false;

success:
  // The frames left are the calls the match went through, newest first:
  // counts are added up and counters assigned as those calls return.
  for (int32_t i = F.size; i-- > 0;) {
    Frame& f = F[i];
    switch (f.op) {
      case F_INFIN:
      case F_LIMIT:
        if (f.stage != 1 && N[f.a].counter >= 0) F[N[f.a].counter].a++;
        break;
      case F_FAST:
        if (Expr* counter = static_cast<Pattern_Rep*>(f.p)->counter) assign_fixed(counter, f.a);
        break;
      case F_COUNT: assign_fixed(static_cast<Pattern_Rep*>(f.p)->counter, (long)f.a + f.b); break;
      default: break;
    }
  }
  F.size = 0;
  N.size = 0;
  m.pos = pos;
  return true;

abort:
  F.size = 0;
  N.size = 0;
  m.pos = start;
  return false;
#undef SPEND_STEP
}

// ---- searching -----------------------------------------------------------------------------

namespace {

enum class First { SET, TRANSPARENT, UNKNOWN };

void add_code(StartSet& set, uint32_t code) {
  if (code < 256)
    set.bits[code >> 6] |= uint64_t(1) << (code & 63);
  else
    set.wide = true;
}

// What a match attempt of p needs at its start before it can succeed or
// run anything a script could see: a character from a set (SET, added to
// `set`), nothing at all because p is a pure zero-width test that leaves it
// to what follows (TRANSPARENT), or no knowledge (UNKNOWN).
First start_codes(X_Pattern* p, StartSet& set, int& budget, bool inside) {
  if (--budget < 0) return First::UNKNOWN;
  switch (p->kind) {
    case PatternKind::NUL:
    case PatternKind::OFFSET:
    case PatternKind::STRING_BOUND: return First::TRANSPARENT;
    case PatternKind::FAIL: return First::SET;
    case PatternKind::ANY:
      for (auto& b : set.bits) b = ~uint64_t(0);
      set.wide = true;
      return First::SET;
    case PatternKind::CHAR: add_code(set, static_cast<Pattern_Char*>(p)->code); return First::SET;
    case PatternKind::STRING: {
      const S_string& t = static_cast<Pattern_String*>(p)->text;
      if (t.length == 0) return First::TRANSPARENT;
      add_code(set, char_code(t, 0));
      return First::SET;
    }
    case PatternKind::C_TEST: {
      auto* t = static_cast<Pattern_CTest*>(p);
      if (!t->cls) return First::UNKNOWN;
      for (int i = 0; i < 4; i++) set.bits[i] |= t->inside ? t->bits[i] : ~t->bits[i];
      set.wide = true;
      return First::SET;
    }
    case PatternKind::CAT: {
      auto* c = static_cast<Pattern_Cat*>(p);
      First k = start_codes(c->first, set, budget, inside);
      return k == First::TRANSPARENT ? start_codes(c->second, set, budget, inside) : k;
    }
    case PatternKind::ALT: {
      auto* a = static_cast<Pattern_Alt*>(p);
      First x = start_codes(a->first, set, budget, inside);
      if (x == First::UNKNOWN) return x;
      First y = start_codes(a->second, set, budget, inside);
      return x == y ? x : First::UNKNOWN;
    }
    case PatternKind::REP: {
      auto* r = static_cast<Pattern_Rep*>(p);
      if (r->min < 1) return First::UNKNOWN;
      return start_codes(r->sub, set, budget, inside) == First::SET ? First::SET : First::UNKNOWN;
    }
    case PatternKind::STORE: {
      // A capture marks its slot before its pattern is tried. At the start
      // of an attempt every slot is unset anyway, but inside a match a
      // skipped capture would leave a slot set that a failed one clears.
      auto* s = static_cast<Pattern_Store*>(p);
      if (inside && valid_slot(s->slot)) return First::UNKNOWN;
      First k = start_codes(s->sub, set, budget, inside);
      return k == First::TRANSPARENT && s->target ? First::UNKNOWN : k;
    }
    case PatternKind::DENULL:
      return start_codes(static_cast<Pattern_Denull*>(p)->sub, set, budget, inside) == First::SET
                 ? First::SET
                 : First::UNKNOWN;
    default: return First::UNKNOWN;
  }
}

}   // namespace

bool start_set_of(X_Pattern* p, StartSet& set, bool inside) {
  set = StartSet{{0, 0, 0, 0}, false, -1};
  int budget = 32;   // the patterns searched are looked into this far
  if (start_codes(p, set, budget, inside) != First::SET) return false;
  int bits = 0;
  for (uint64_t b : set.bits) bits += __builtin_popcountll(b);
  if (bits == 1 && !set.wide)
    for (int i = 0; i < 4; i++)
      if (set.bits[i]) set.single = i * 64 + __builtin_ctzll(set.bits[i]);
  return true;
}

// The first start from `from` on, before `last`, whose character can begin
// a match; -1 when there is none.
int32_t Matcher::next_candidate(int32_t from, int32_t last) const {
  if (from >= last) return -1;
  if (width == 0 && !current_codepage) {
    const unsigned char* base = static_cast<const unsigned char*>(data);
    if (start.single >= 0) {
      const void* hit = std::memchr(base + from, start.single, (size_t)(last - from));
      return hit ? (int32_t)(static_cast<const unsigned char*>(hit) - base) : -1;
    }
    for (int32_t i = from; i < last; i++)
      if (start.has(base[i])) return i;
    return -1;
  }
  for (int32_t i = from; i < last; i++)
    if (start.has(code_at(i))) return i;
  return -1;
}

int32_t Matcher::prev_candidate(int32_t from) const {
  if (from >= end) from = end - 1;
  for (int32_t i = from; i >= 0; i--)
    if (start.has(code_at(i))) return i;
  return -1;
}

int32_t Matcher::search(X_Pattern* p, int32_t from, bool backward) {
  if (start_of != p) {
    start_of = p;
    start_known = start_set_of(p, start, false);
  }
  // The starts that leave room for the shortest match.
  int32_t last = p->pure && p->min_length > 0 ? end - p->min_length : end;
  if (!backward) {
    for (int32_t s = from; s <= last; s++) {
      if (start_known && (s = next_candidate(s, end)) < 0) return -1;
      if (s > last || eval_budget == 0) return -1;
      pos = s;
      if (attempt(p)) return s;
      if (thrown) return -1;
    }
  } else {
    for (int32_t s = from < last ? from : last; s >= 0; s--) {
      if (start_known && (s = prev_candidate(s)) < 0) return -1;
      if (eval_budget == 0) return -1;   // a fuzzing build winding down
      pos = s;
      if (attempt(p)) return s;
      if (thrown) return -1;
    }
  }
  return -1;
}

// ---- collecting --------------------------------------------------------------------------

MatchList::~MatchList() { delete[] records; }

void MatchList::add(int32_t start, int32_t end) {
  if (count == capacity) {
    // At most one record more than the subject has characters.
    int64_t more = capacity ? (int64_t)capacity * 2 : 16;
    if (more > INT32_MAX) more = INT32_MAX;
    Record* fresh = new ("Matcher/Records") Record[(size_t)more];
    if (count) std::memcpy(fresh, records, sizeof(Record) * (size_t)count);
    delete[] records;
    records = fresh;
    capacity = (int32_t)more;
  }
  records[count++] = Record{start, end};
}

Expr* MatchList::run(bool backward) {
  Matcher m(subject);
  const int32_t length = m.length;
  int32_t left = limit;
  int32_t from = backward ? length : 0;
  for (;;) {
    m.reset_slots();
    int32_t s = m.search(pattern, from, backward);
    if (s < 0) break;
    int32_t e = m.pos;
    add(s, e);
    if (left != 0 && --left == 0) break;
    if (!backward) {
      if (e > s)
        from = e;
      else if (s >= length)
        break;
      else
        from = s + 1;
    } else {
      // The next match lies before this one: the window ends at its start.
      m.end = s;
      if (e > s)
        from = s;
      else if (s == 0)
        break;
      else
        from = s - 1;
    }
  }
  if (m.thrown) return m.take_thrown();
  // A spent budget (a fuzzing build winding down) may have cut the
  // collection short: no result is made from it.
  if (eval_budget == 0) return nullptr;
  finished = true;
  finish(backward);
  return nullptr;
}
