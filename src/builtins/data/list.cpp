// The list builtin module ("l_" names, with "is_undef", "is_list" and
// "expect_list"): length, element places, concatenation, repetition,
// reversal, copying, splitting, push and pop, integer ranges, mapping,
// filtering, counting and scanning, comparison, zipping, resizing, loops and
// the two sorts over the sorting driver.
#include "builtins/data/list.h"
#include "builtins/data/array.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <typeinfo>
#include <unordered_set>
#include <vector>
#include "core/args.h"
#include "diag/errors.h"
#include "program/builtins.h"
#include "program/functor.h"
#include "program/names.h"

namespace {

inline X_List* pair_of(Expr* e) {
  if (!e) return nullptr;
  if (&typeid(*e) == &typeid(X_List)) return static_cast<X_List*>(e);
  return e->as_list();
}

// A fuzzing build that has spent its budget winds long builds down too.
inline bool wound_down() { return eval_budget == 0; }

// ---- building lists --------------------------------------------------------------
// Appends elements; the list is either in source style (the last element
// is the final tail) or open (it ends in an empty tail). Everything is held
// while it is built, since building may call script code.
class ListBuilder {
  const char* tag;
  Expr* first = nullptr;   // linked
  X_List* last = nullptr;
  Expr* pending = nullptr;   // the newest element, not yet in a pair; linked
  bool has_pending = false;

  void wrap_pending() {
    X_List* pair = new (tag) X_List(pending, nullptr);
    unlink(pending);
    pending = nullptr;
    has_pending = false;
    if (last)
      last->tail = link(pair);
    else
      first = link(pair);
    last = pair;
  }

public:
  explicit ListBuilder(const char* t) : tag(t) {}
  ListBuilder(const ListBuilder&) = delete;
  ListBuilder& operator=(const ListBuilder&) = delete;
  ~ListBuilder() {
    if (has_pending) unlink(pending);
    unlink(first);
  }
  bool empty() const { return !first && !has_pending; }
  void add(Expr* e) {
    if (has_pending) wrap_pending();
    pending = link(e);
    has_pending = true;
  }
  // The list in source style, floating (or owned elsewhere: a single element).
  Expr* source() {
    Expr* result;
    if (!has_pending) {
      result = first;
    } else if (!first) {
      result = pending;
    } else {
      last->tail = pending;   // the builder's count moves to the tail
      result = first;
    }
    has_pending = false;
    pending = nullptr;
    first = nullptr;
    if (result) result->ref_count--;
    return result;
  }
  // The list ending in an empty tail, floating.
  Expr* open() {
    if (has_pending) wrap_pending();
    Expr* result = first;
    first = nullptr;
    if (result) result->ref_count--;
    return result;
  }
};

// The elements of a list taken out for a walk that calls script code: each
// one is held, so that the script may change or drop the list meanwhile.
struct Snapshot {
  std::vector<Expr*> items;
  bool open = false;     // the list ended in an empty tail
  bool cyclic = false;   // its chain of tails looped (walked once round)
  explicit Snapshot(Expr* list) {
    ListWalk w(list);
    Expr* at = list;
    while (w.more()) {
      X_List* pair = pair_of(at);
      Expr* e = w.next();
      if (pair && !pair->tail) open = true;
      at = pair ? pair->tail : nullptr;
      items.push_back(link(e));
      if (wound_down()) break;
    }
    cyclic = w.cyclic();
  }
  ~Snapshot() {
    for (Expr* e : items) unlink(e);
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
};

// ---- calling script functions ------------------------------------------------------

// f applied to `args` (consumed as a call consumes its argument
// expression) as a node; an exception goes to `thrown` (answer null).
Expr* call_node(Prefix* f, Expr* args, Expr*& thrown) {
  VDatum cell;
  VType kind = f->evalV(cell, args);
  if (kind == VType::Exception) {
    thrown = cell.expr;
    return nullptr;
  }
  return evalX_V(kind, cell);
}

// The truth of f applied to `args`, as apply_bool has it, but an exception
// goes to `thrown` (answer false).
bool call_truth(Prefix* f, Expr* args, Expr*& thrown) {
  VDatum cell;
  VType kind = f->evalV(cell, args);
  if (kind == VType::Exception) {
    thrown = cell.expr;
    return false;
  }
  bool ok;
  bool answer = truth_of(kind, cell, ok);
  if (!ok) report(new ExpectBoolError(kind, cell, nullptr));
  relink_value(kind, cell);
  return answer;
}

// A pair for handing two values to a comparison, reused from call to call
// unless the script keeps it.
class ComparePair {
  const char* tag;
  X_List* pair;

public:
  explicit ComparePair(const char* t)
      : tag(t), pair(static_cast<X_List*>(link(new (t) X_List(nullptr, nullptr)))) {}
  ~ComparePair() { unlink(pair); }
  ComparePair(const ComparePair&) = delete;
  ComparePair& operator=(const ComparePair&) = delete;
  X_List* fill(Expr* a, Expr* b) {
    pair->head = link(a);
    pair->tail = link(b);
    return pair;
  }
  void clear() {
    if (pair->ref_count > 1) {   // kept by the script: it keeps what it holds
      unlink(pair);
      pair = static_cast<X_List*>(link(new (tag) X_List(nullptr, nullptr)));
      return;
    }
    Expr *h = pair->head, *t = pair->tail;
    pair->head = pair->tail = nullptr;
    unlink(h);
    unlink(t);
  }
};

// The neutral answer of an operation that found a list holding itself.
Expr* cyclic(Prefix* self, Held<Expr>& list) {
  (void)list;
  report(new CycleError(self));
  return nullptr;
}

// ---- length, reference, copy ---------------------------------------------------------

class P_List_Length : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Held<Expr> list(a.rest_node());
    if (a.thrown()) return a.rethrow(out);
    ListWalk w(list.get());
    int32_t n = 0;
    while (w.more()) {
      w.next();
      n++;
    }
    if (w.cyclic()) {
      report(new CycleError(this));
      n = 0;
    }
    out.fixed = n;
    return VType::Fixed;
  }
};

class P_List_Ref : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*&) override { return a.rest_node(); }
};

// A deep copy: the chains of pairs are copied in a loop, and pairs in head
// positions are copied through a stack of the chains still to copy, so
// neither length nor depth costs native stack. A head that leads back into
// a chain being copied is a value holding itself: it is reported and shared.
Expr* deep_copy(Prefix* self, Expr* list) {
  if (!pair_of(list)) return list;
  struct Work {
    X_List* from;   // the first pair of the chain
    Expr** into;    // the slot its copy goes into
    size_t depth;   // how many chains enclose it
  };
  std::vector<Work> todo;
  std::vector<X_List*> path;   // the chains enclosing the one being copied
  std::unordered_set<X_List*> on_path;
  bool reported = false;
  Expr* result = nullptr;
  todo.push_back({pair_of(list), &result, 0});
  while (!todo.empty() && !wound_down()) {
    Work w = todo.back();
    todo.pop_back();
    while (path.size() > w.depth) {
      on_path.erase(path.back());
      path.pop_back();
    }
    path.push_back(w.from);
    on_path.insert(w.from);
    Expr** into = w.into;
    X_List* at = w.from;
    TailCycle cycle;
    for (;;) {
      X_List* copy = new ("List/clone") X_List(nullptr, nullptr);
      *into = link(copy);
      X_List* head = pair_of(at->head);
      if (head && !on_path.count(head)) {
        todo.push_back({head, &copy->head, path.size()});
      } else {
        if (head && !reported) {
          report(new CycleError(self));
          reported = true;
        }
        copy->head = link(at->head);
      }
      into = &copy->tail;
      X_List* next = pair_of(at->tail);
      if (!next) {
        *into = link(at->tail);
        break;
      }
      if (cycle.seen(next) || on_path.count(next)) {
        if (!reported) {
          report(new CycleError(self));
          reported = true;
        }
        *into = link(next);
        break;
      }
      at = next;
      if (wound_down()) break;
    }
  }
  if (result) result->ref_count--;
  return result;
}

class P_List_Clone : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*&) override {
    Held<Expr> list(a.rest_node());
    if (a.thrown()) return nullptr;
    Expr* copy = deep_copy(this, list.get());
    if (copy == list.get()) return list.hand_on();
    return copy;
  }
};

// ---- concatenation, repetition, reversal -------------------------------------------

// The elements of `a` in new pairs followed by `b` (never copied); an empty
// tail at the end of `a` disappears.
Expr* concatenate(Prefix* self, Expr* a, Expr* b, const char* tag) {
  if (!a) return b;
  Held<Expr> keep_b(b);
  Expr* result = nullptr;
  Expr** into = &result;
  ListWalk w(a);
  while (w.more()) {
    X_List* pair = new (tag) X_List(w.next(), nullptr);
    *into = link(pair);
    into = &pair->tail;
    if (wound_down()) break;
  }
  if (w.cyclic()) report(new CycleError(self));
  *into = link(b);
  if (result) result->ref_count--;
  return result;
}

// The pairs of `a` copied as they are: the same elements, the same end.
Expr* copy_chain(Prefix* self, Expr* a, const char* tag) {
  if (!pair_of(a)) return a;
  Expr* result = nullptr;
  Expr** into = &result;
  Expr* at = a;
  TailCycle cycle;
  while (X_List* pair = pair_of(at)) {
    X_List* copy = new (tag) X_List(pair->head, nullptr);
    *into = link(copy);
    into = &copy->tail;
    at = pair->tail;
    if (at && cycle.seen(at)) {
      report(new CycleError(self));
      at = nullptr;
    }
    if (wound_down()) break;
  }
  *into = link(at);
  if (result) result->ref_count--;
  return result;
}

class P_List_Cat : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*&) override {
    Held<Expr> first(a.value_node());
    Held<Expr> second(a.rest_node());
    if (a.thrown()) return nullptr;
    if (!first) return second.hand_on();
    // A copy of the first; one that is no list is answered itself, and so
    // is handed on rather than let go with its hold.
    if (!second) return pair_of(first.get()) ? copy_chain(this, first.get(), "List/rcat") : first.hand_on();
    return concatenate(this, first.get(), second.hand_on(), "List/rcat");
  }
};

class P_List_Rep : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*&) override {
    long n = a.fixed(1);
    Held<Expr> list(a.rest_node());
    if (a.thrown() || n <= 0 || !list) return nullptr;
    Held<Expr> result(list.get());
    for (long i = 1; i < n && !wound_down(); i++)
      result = Held<Expr>(concatenate(this, list.get(), result.get(), "List/rcat"));
    return result.hand_on();
  }
};

class P_List_Rev : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*&) override {
    Held<Expr> list(a.rest_node());
    if (a.thrown()) return nullptr;
    X_List* first = pair_of(list.get());
    if (!first) return list.hand_on();
    ListWalk w(list.get());
    Expr* e = w.next();
    if (!w.more()) return list.hand_on();   // a single element: unchanged
    Held<Expr> result(e);
    while (w.more()) {
      result = Held<Expr>(new ("List/rev") X_List(w.next(), result.get()));
      if (wound_down()) break;
    }
    if (w.cyclic()) return cyclic(this, list);
    return result.hand_on();
  }
};

// ---- element places -------------------------------------------------------------------

// The list of a place operation: the slot that holds it, when the list is
// given as a variable (so that its first position has a place too), and the
// list itself; `temp` when the list is a temporary nobody holds.
struct ListSource {
  Expr** slot = nullptr;
  Expr* list = nullptr;
  bool temp = false;
};

ListSource list_source(Expr* e) {
  ListSource src;
  if (!e) return src;
  if (dynamic_cast<X_Variable*>(e)) {
    Expr** place = e->evalR();
    src.list = *place;
    if (place != &null_ref) src.slot = place;
    relink(e);
    return src;
  }
  Expr* list = e->evalX();
  drop_keeping(e, list);
  src.list = list;
  src.temp = list && list->ref_count == 0;
  return src;
}

// The answer for the slot found in (or for) the list of `src`, a slot of
// the pair `owner` (null for the slot that holds the list itself): the slot,
// or for a temporary list its content through null_ref.
Expr** answer_slot(ListSource& src, Expr** slot, X_List* owner = nullptr) {
  if (src.temp) {
    if (slot) return temporary_place(src.list, *slot);
    relink(src.list);
    return no_place();
  }
  if (!slot) return no_place();
  return owner ? container_place(owner, slot) : slot;
}

// Positions: the heads of the pairs, then the final tail slot. With no slot
// for the list itself, a list that is not a pair has its one position as a
// value only (read through null_ref).
Expr** position(Prefix* self, ListSource& src, long index) {
  if (index < 0) {
    long count = 1;
    Expr* at = src.list;
    TailCycle cycle;
    while (X_List* pair = pair_of(at)) {
      count++;
      at = pair->tail;
      if (at && cycle.seen(at)) {
        report(new CycleError(self));
        return answer_slot(src, nullptr);
      }
    }
    index += count;
    if (index < 0) return answer_slot(src, nullptr);
  }
  Expr** slot = src.slot;
  X_List* owner = nullptr;
  Expr* at = src.list;
  TailCycle cycle;
  for (;;) {
    X_List* pair = pair_of(at);
    if (!pair) break;
    if (index == 0) return answer_slot(src, &pair->head, pair);
    index--;
    slot = &pair->tail;
    owner = pair;
    at = pair->tail;
    if (at && cycle.seen(at)) {
      report(new CycleError(self));
      return answer_slot(src, nullptr);
    }
  }
  if (index != 0) return answer_slot(src, nullptr);
  if (slot || src.temp) return answer_slot(src, slot ? slot : &src.list, owner);
  // A value that is a one-element list, with no slot to name: read-only.
  return temporary_place(nullptr, at);
}

class P_List_Item : public PrefixR {
public:
  using PrefixR::PrefixR;
  Expr** evalR(Expr* args) override {
    Args a(this, args);
    long index = a.fixed(-1);
    if (a.thrown()) return no_place();
    ListSource src = list_source(a.rest());
    return position(this, src, index);
  }
};

// "l_head", "l_tail" (one step) and "l_head_by", "l_tail_by" (a count
// first): steps into the head or tail slot of the pair in the current slot.
class P_List_Node : public PrefixR {
public:
  uint8_t counted, tail;
  P_List_Node(const char* name, unsigned code, int c, int t)
      : PrefixR(name, code), counted((uint8_t)c), tail((uint8_t)t) {}
  Expr** evalR(Expr* args) override {
    Args a(this, args);
    long k = counted ? a.fixed(-1) : 1;
    if (a.thrown()) return no_place();
    ListSource src = list_source(a.rest());
    if (k < 0) return answer_slot(src, nullptr);
    Expr** slot = src.slot;
    X_List* owner = nullptr;
    Expr* at = src.list;
    TailCycle cycle;
    for (long i = 0; i < k && at; i++) {
      X_List* pair = pair_of(at);
      if (!pair) return answer_slot(src, nullptr);
      slot = tail ? &pair->tail : &pair->head;
      owner = pair;
      at = *slot;
      // Steps that come round again would go on for the whole count.
      if (at && cycle.seen(at)) {
        report(new CycleError(this));
        return answer_slot(src, nullptr);
      }
    }
    if (slot) return answer_slot(src, slot, owner);
    if (src.temp) return answer_slot(src, &src.list);
    return temporary_place(nullptr, at);
  }
};

class P_List_Split : public PrefixR {
public:
  using PrefixR::PrefixR;
  Expr** evalR(Expr* args) override {
    Args a(this, args);
    long n = a.fixed(-1);
    if (a.thrown()) return no_place();
    Expr* target = a.rest();
    Expr** place = expectR_X(target);
    relink(target);
    if (place == &null_ref || n < 1) return place;
    X_List* first = pair_of(*place);
    if (!first) return place;
    Expr** holder = &first->tail;   // the slot holding the pair at position n
    TailCycle cycle;
    for (long i = 1; i < n; i++) {
      X_List* pair = pair_of(*holder);
      if (!pair) return place;
      holder = &pair->tail;
      if (*holder && cycle.seen(*holder)) {
        report(new CycleError(this));
        return place;
      }
    }
    X_List* cut = pair_of(*holder);
    if (!cut || cut == first) return place;
    // Three slots change hands; no count changes.
    *holder = cut->head;
    cut->head = *place;
    *place = cut;
    return place;
  }
};

// ---- push and pop ------------------------------------------------------------------------

class P_List_Push : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*&) override {
    Expr* target = a.unevaluated();
    // The values are evaluated before the place is taken, as an assignment
    // does: evaluating them may change what holds the place.
    std::vector<Held<Expr>> values;
    while (a.more()) {
      Expr* v = a.value_node();
      if (a.thrown()) break;
      values.emplace_back(v);
    }
    if (a.thrown()) {
      relink(target);
      return nullptr;
    }
    Expr** place = expectR_X(target);
    relink(target);
    if (place == &null_ref) return nullptr;
    Held<Expr> list(*place);
    for (Held<Expr>& v : values) {
      if (!list)
        list = Held<Expr>(v.get());
      else
        list = Held<Expr>(new ("List/push") X_List(v.get(), list.get()));
    }
    mutateR_X(*place, list.get());
    return *place;
  }
};

class P_List_Pop : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*&) override {
    Expr* target = a.unevaluated();
    Expr** place = expectR_X(target);
    a.keep_parked();   // the target's own evaluation threw
    if (place == &null_ref || a.thrown()) {
      relink(target);
      return nullptr;
    }
    Held<Expr> keep_target(target);
    Held<Expr> list(*place);
    while (a.more()) {
      Expr* into = a.unevaluated();
      Held<Expr> keep_into(into);
      X_List* pair = pair_of(list.get());
      Expr* value = pair ? pair->head : list.get();
      if (!mutateX_X(into, value)) {
        refused_store(into);
        // A target that threw ends the popping; the variable keeps its list.
        a.keep_parked();
        if (a.thrown()) return nullptr;
      }
      list = Held<Expr>(pair ? pair->tail : nullptr);
    }
    // The targets may have changed what holds a place other than a
    // variable: such a place is taken again.
    if (!dynamic_cast<X_Variable*>(target)) place = target->evalR();
    if (place == &null_ref) return nullptr;
    mutateR_X(*place, list.get());
    return *place;
  }
};

// ---- loops ------------------------------------------------------------------------------

class P_List_Loop : public P_Iterator {
public:
  uint8_t reverse;
  P_List_Loop(const char* name, unsigned code, int r) : P_Iterator(name, code), reverse((uint8_t)r) {}
  void iterate(IterContext& ctx, Expr* args) override {
    Args a(this, args);
    Held<Expr> target(a.unevaluated());
    Expr** place = expectR_X(target.get());
    Held<Expr> list(a.at_last() ? a.rest_node() : a.value_node());
    Held<Expr> body(a.rest());
    if (a.thrown() || !body || place == &null_ref) return;
    ctx.body = body.get();
    Snapshot items(list.get());
    if (items.cyclic) report(new CycleError(this));
    size_t n = items.items.size();
    for (size_t k = 0; k < n; k++) {
      Expr* e = items.items[reverse ? n - 1 - k : k];
      mutateR_X(*place, e);
      if (!ctx.step()) break;
    }
  }
};

// ---- ranges ------------------------------------------------------------------------------

class P_List_Range : public NodeMaker {
public:
  uint8_t reverse, open;
  P_List_Range(const char* name, unsigned code, int r, int o)
      : NodeMaker(name, code), reverse((uint8_t)r), open((uint8_t)o) {}
  Expr* make(Args& a, Expr*& thrown) override {
    FixedRange range;
    expect_range(a.node(), range);
    Held<Prefix> f;
    if (a.more()) f = a.prefix();
    if (a.thrown()) return nullptr;
    ListBuilder out("List/range");
    int64_t from = range.from, to = range.to;
    for (int64_t i = 0; i < to - from && !wound_down(); i++) {
      int32_t c = (int32_t)(reverse ? to - 1 - i : from + i);
      Expr* node = new ("Fixed/range") X_Fixed(c);
      if (f) {
        node = call_node(f.get(), node, thrown);
        if (thrown) return nullptr;
      }
      out.add(node);
    }
    return open ? out.open() : out.source();
  }
};

// ---- mapping, scanning, filtering, counting ----------------------------------------------

class P_List_Map : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*& thrown) override {
    Held<Prefix> f = a.prefix();
    Held<Expr> list(a.rest_node());
    if (a.thrown()) return nullptr;
    if (!f) return list.hand_on();
    Snapshot items(list.get());
    if (items.cyclic) return cyclic(this, list);
    ListBuilder out("List/fmap");
    for (Expr* e : items.items) {
      Expr* r = nullptr;
      if (e) {
        r = call_node(f.get(), e, thrown);
        if (thrown) return nullptr;
      }
      out.add(r);
    }
    return items.open ? out.open() : out.source();
  }
};

class P_List_Scan : public Prefix {
public:
  uint8_t reverse, stop;
  P_List_Scan(const char* name, unsigned code, int r, int s)
      : Prefix(name, code), reverse((uint8_t)r), stop((uint8_t)s) {}
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Held<Prefix> f = a.prefix();
    Held<Expr> list(a.rest_node());
    if (a.thrown()) return a.rethrow(out);
    out.fixed = 0;
    if (!f) return VType::Fixed;
    Snapshot items(list.get());
    if (items.cyclic) {
      report(new CycleError(this));
      return VType::Fixed;
    }
    Expr* thrown = nullptr;
    size_t n = items.items.size();
    // k elements passed from the front (from the back when reversed).
    size_t k = 0;
    for (; k < n; k++) {
      bool answer = call_truth(f.get(), items.items[reverse ? n - 1 - k : k], thrown);
      if (thrown) break;
      if (answer == (bool)stop) break;
    }
    out.fixed = (int32_t)(reverse ? n - k : k);
    if (thrown) return exception_result(out, thrown);
    return VType::Fixed;
  }
};

class P_List_Filter : public NodeMaker {
public:
  uint8_t wanted;
  P_List_Filter(const char* name, unsigned code, int w) : NodeMaker(name, code), wanted((uint8_t)w) {}
  Expr* make(Args& a, Expr*& thrown) override {
    Held<Prefix> f = a.prefix();
    Held<Expr> list(a.rest_node());
    if (a.thrown() || !f) return nullptr;
    Snapshot items(list.get());
    if (items.cyclic) return cyclic(this, list);
    // Called from the last element to the first; matches are put in front.
    Held<Expr> result;
    bool any = false;
    for (size_t k = items.items.size(); k > 0; k--) {
      Expr* e = items.items[k - 1];
      bool answer = call_truth(f.get(), e, thrown);
      if (thrown) return nullptr;
      if (answer != (bool)wanted) continue;
      result = Held<Expr>(any ? new ("List/filter") X_List(e, result.get()) : e);
      any = true;
    }
    return result.hand_on();
  }
};

class P_List_Count : public Prefix {
public:
  uint8_t wanted;
  P_List_Count(const char* name, unsigned code, int w) : Prefix(name, code), wanted((uint8_t)w) {}
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Held<Prefix> f = a.prefix();
    Held<Expr> list(a.rest_node());
    if (a.thrown()) return a.rethrow(out);
    out.fixed = 0;
    if (!f) return VType::Fixed;
    Snapshot items(list.get());
    if (items.cyclic) {
      report(new CycleError(this));
      return VType::Fixed;
    }
    Expr* thrown = nullptr;
    int32_t n = 0;
    for (Expr* e : items.items) {
      bool answer = call_truth(f.get(), e, thrown);
      if (thrown) return exception_result(out, thrown);
      if (answer == (bool)wanted) n++;
    }
    out.fixed = n;
    return VType::Fixed;
  }
};

// ---- sorting ----------------------------------------------------------------------------

// What a comparison answered: its integer, a float by its sign; anything
// else ends the sort (an exception is handed up, another kind reported).
struct CompareCall {
  Prefix* self;
  Prefix* f;
  Expr* thrown = nullptr;
  bool failed = false;

  int32_t answer(VType kind, VDatum& cell, Expr* args) {
    switch (kind) {
      case VType::Fixed: return cell.fixed;
      case VType::Float: return cell.real < 0 ? -1 : cell.real > 0 ? 1 : 0;
      case VType::Exception:
        thrown = cell.expr;
        failed = true;
        return 0;
      default:
        report(new ExpectCallTypeError(f, args, VType::Fixed, kind, cell, self));
        relink_value(kind, cell);
        failed = true;
        return 0;
    }
  }
};

inline int32_t order_of(int32_t a, int32_t b) { return (a > b) - (a < b); }

// Integer nodes (all plain) put in order by a comparison that needs no
// call; false, with nothing changed, when there is no room to sort.
bool sort_plain_nodes(Expr** nodes, int32_t n, int order) {
  int32_t* values = new (std::nothrow) int32_t[n];
  uint32_t* perm = new (std::nothrow) uint32_t[n];
  Expr** sorted = new (std::nothrow) Expr*[n];
  bool ok = values && perm && sorted;
  if (ok) {
    for (int32_t i = 0; i < n; i++) values[i] = static_cast<X_Fixed*>(nodes[i])->value;
    ok = plain_permutation(values, perm, (uint32_t)n, order);
  }
  if (ok) {
    for (int32_t i = 0; i < n; i++) sorted[i] = nodes[perm[i]];
    std::memcpy(nodes, sorted, (size_t)n * sizeof(Expr*));
  }
  delete[] values;
  delete[] perm;
  delete[] sorted;
  return ok;
}

// Sorts integers by a script comparison, handed a pair of two integer
// nodes that are reused while the script keeps neither.
class Indexer : public Sortable {
  int32_t* values;
  CompareCall call;
  ComparePair pair{"List/Indexer"};
  X_Fixed* a;
  X_Fixed* b;

  X_Fixed* fresh(X_Fixed* old, int32_t v) {
    if (old && old->ref_count == 1) {
      old->value = v;
      return old;
    }
    unlink(old);
    return static_cast<X_Fixed*>(link(new ("Fixed/Indexer") X_Fixed(v)));
  }

public:
  Indexer(int32_t* v, int32_t n, Prefix* self, Prefix* f)
      : Sortable(n), values(v), call{self, f}, a(nullptr), b(nullptr) {}
  ~Indexer() override {
    unlink(a);
    unlink(b);
  }
  Expr* thrown() const { return call.thrown; }
  int32_t compare(int32_t i, int32_t j) override {
    a = fresh(a, values[i]);
    b = fresh(b, values[j]);
    X_List* args = pair.fill(a, b);
    VDatum cell;
    VType kind = call.f->evalV(cell, args);
    int32_t r = call.answer(kind, cell, args);
    pair.clear();
    return r;
  }
  void swap(int32_t i, int32_t j) override {
    int32_t t = values[i];
    values[i] = values[j];
    values[j] = t;
  }
  bool stopped() override { return call.failed; }
};

// Sorts the values of n places by a script comparison. The values are taken
// out of the places (each held), sorted among themselves, and stored back
// into the places afresh: a place is only ever used at once after the place
// function gave it, since script code run in between (the comparisons, the
// place function itself) may move or free what holds it.
class Reorderer : public Sortable {
  Expr** nodes;
  CompareCall call;
  ComparePair pair{"List/Reorder"};
  int order;

public:
  Reorderer(Expr** n, int32_t count, Prefix* self, Prefix* f)
      : Sortable(count), nodes(n), call{self, f}, order(plain_order(f)) {}
  Expr* thrown() const { return call.thrown; }
  int32_t compare(int32_t i, int32_t j) override {
    Expr *x = nodes[i], *y = nodes[j];
    if (order && plain_fixed_node(x) && plain_fixed_node(y))
      return order * order_of(static_cast<X_Fixed*>(x)->value, static_cast<X_Fixed*>(y)->value);
    X_List* args = pair.fill(x, y);
    VDatum cell;
    VType kind = call.f->evalV(cell, args);
    int32_t r = call.answer(kind, cell, args);
    pair.clear();
    return r;
  }
  void swap(int32_t i, int32_t j) override {
    Expr* t = nodes[i];
    nodes[i] = nodes[j];
    nodes[j] = t;
  }
  bool stopped() override { return call.failed; }
};

// The integers of a range, with a report when they cannot all be held.
int32_t* range_values(Prefix* self, const FixedRange& range, int32_t& count) {
  int64_t n = (int64_t)range.to - range.from;
  count = 0;
  if (n <= 0) return nullptr;
  int32_t* values = n <= (int64_t)MAX_ARRAY_ELEMENTS ? new ("<temp>", std::nothrow) int32_t[n] : nullptr;
  if (!values) {
    report(new RangeSizeError(range.from, range.to, self));
    return nullptr;
  }
  count = (int32_t)n;
  for (int32_t i = 0; i < count; i++) values[i] = range.from + i;
  return values;
}

class P_List_SortIndex : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*& thrown) override {
    Held<Prefix> f;
    if (Expr* e = a.node()) f = Held<Prefix>(expect_prefix(e));
    FixedRange range;
    range = a.whole().range(range);
    if (a.thrown()) return nullptr;
    int32_t n;
    int32_t* values = range_values(this, range, n);
    if (!values) return nullptr;
    if (f) {
      if (int order = plain_order(f.get())) {
        // The integers come in ascending order already.
        if (order < 0) std::reverse(values, values + n);
      } else {
        Indexer sorter(values, n, this, f.get());
        sorter.sort();
        thrown = sorter.thrown();
      }
    }
    Expr* result = nullptr;
    if (!thrown) {
      Held<Expr> list(new ("Fixed/sort") X_Fixed(values[n - 1]));
      for (int32_t i = n - 1; i-- > 0 && !wound_down();)
        list = Held<Expr>(new ("List/sort") X_List(new ("Fixed/sort") X_Fixed(values[i]), list.get()));
      result = list.hand_on();
    }
    delete[] values;
    return result;
  }
};

// With g written !(k) = (c{k}) for a one-dimensional array in c, the
// places g(0) .. g(n-1) are the array's first n elements: when they are all
// integers, they are sorted where they are (no script code runs). False,
// with nothing done, otherwise.
bool sort_array_elements(Prefix* g, int32_t n, int order) {
  Expr* c = element_place_container(g);
  Expr* held = c ? *static_cast<X_Variable*>(c)->var->ref() : nullptr;
  if (!held || &typeid(*held) != &typeid(X_Array)) return false;
  X_Array* arr = static_cast<X_Array*>(held);
  if (arr->rank != 1 || (uint32_t)n > arr->dims[0]) return false;
  for (int32_t i = 0; i < n; i++)
    if (!plain_fixed_node(arr->elems[i])) return false;
  return sort_plain_nodes(arr->elems, n, order);
}

// Sorts the values of the places g(0) .. g(n-1). In general every node is
// held while the sort runs and stored back through places taken afresh
// (see Reorderer). A place function that runs no script code (it only reads
// variables and takes element places) gives places that stay valid while no
// script code runs: with a comparison that needs no call either, the places
// are kept, and when they are distinct slots in rising order (an array's
// elements) the sorted nodes are simply written back, without a count
// changing, since the slots then hold the same nodes as before in a new order.
class P_List_SortMut : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*& thrown) override {
    long count = a.fixed(0);
    Held<Prefix> g = a.prefix();
    Held<Prefix> f = a.prefix();
    if (a.thrown() || !g || !f || count <= 0) return nullptr;
    if (count > (long)MAX_ARRAY_ELEMENTS) {
      report(new RangeSizeError(0, count, this));
      return nullptr;
    }
    int32_t n = (int32_t)count;
    int order = plain_order(f.get());
    if (order && sort_array_elements(g.get(), n, order)) return nullptr;
    Expr** nodes = new ("Reorder", std::nothrow) Expr*[n];
    if (!nodes) {
      report(new RangeSizeError(0, count, this));
      return nullptr;
    }
    // The place function is handed one integer node, reused while the
    // script keeps none of them.
    Held<X_Fixed> index(new ("Fixed/Reorder") X_Fixed(0));
    auto place_of = [&](int32_t i) {
      if (index->ref_count > 1) index = Held<X_Fixed>(new ("Fixed/Reorder") X_Fixed(0));
      index->value = i;
      return g->evalR(index.get());
    };
    bool quiet = order && pure_place_function(g.get());
    bool plain = order != 0, rising = quiet;
    Expr*** places = quiet ? new ("Reorder", std::nothrow) Expr**[n] : nullptr;
    if (quiet && !places) quiet = rising = false;
    for (int32_t i = 0; i < n; i++) {
      Expr** place = place_of(i);
      if (parked_exception) {
        // The place function threw: nothing is moved, and the exception is
        // handed up.
        if (!quiet)
          for (int32_t j = 0; j < i; j++) unlink(nodes[j]);
        delete[] places;
        delete[] nodes;
        a.keep_parked();
        thrown = nullptr;
        return nullptr;
      }
      Expr* node = *place;
      if (quiet) {
        places[i] = place;
        if (place == &null_ref || (i && place <= places[i - 1])) rising = false;
      } else {
        link(node);
      }
      nodes[i] = node;
      plain = plain && plain_fixed_node(node);
    }
    if (quiet && plain && rising && sort_plain_nodes(nodes, n, order)) {
      for (int32_t i = 0; i < n; i++) *places[i] = nodes[i];
    } else {
      if (quiet)
        for (int32_t i = 0; i < n; i++) link(nodes[i]);
      bool store = true;
      if (!plain || !sort_plain_nodes(nodes, n, order)) {
        Reorderer sorter(nodes, n, this, f.get());
        sorter.sort();
        thrown = sorter.thrown();
        // A failed comparison leaves the places as they were.
        store = !sorter.stopped();
        if (!plain) quiet = false;   // the comparisons ran script code: the places are taken afresh
      }
      for (int32_t i = 0; i < n; i++) {
        if (store) mutateR_X(quiet ? *places[i] : *place_of(i), nodes[i]);
        unlink(nodes[i]);
      }
    }
    delete[] places;
    delete[] nodes;
    return nullptr;
  }
};

// ---- comparison, zipping, resizing --------------------------------------------------------

class P_List_Compare : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Held<Prefix> f = a.prefix();
    Held<Expr> first(a.value_node());
    Held<Expr> second(a.rest_node());
    if (a.thrown()) return a.rethrow(out);
    if (!f) return VType::Undef;
    Snapshot xs(first.get()), ys(second.get());
    if (xs.cyclic || ys.cyclic) report(new CycleError(this));
    ComparePair pair("List/compare");
    size_t k = 0, nx = xs.items.size(), ny = ys.items.size();
    for (; k < nx && k < ny; k++) {
      X_List* call = pair.fill(xs.items[k], ys.items[k]);
      VDatum cell;
      VType kind = f->evalV(cell, call);
      pair.clear();
      if (kind == VType::Exception) {
        out.expr = cell.expr;
        return kind;
      }
      if (kind != VType::Fixed) {
        relink_value(kind, cell);
        k++;
        break;
      }
      if (cell.fixed != 0) {
        out.fixed = cell.fixed;
        return VType::Fixed;
      }
    }
    out.fixed = k < nx ? 1 : k < ny ? -1 : 0;
    return VType::Fixed;
  }
};

class P_List_Zip : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*&) override {
    Held<Expr> first(a.value_node());
    Held<Expr> second(a.rest_node());
    if (a.thrown()) return nullptr;
    ListWalk x(first.get()), y(second.get());
    ListBuilder out("List/zip");
    while ((x.more() || y.more()) && !wound_down()) {
      Expr* h = x.more() ? x.next() : nullptr;
      Expr* t = y.more() ? y.next() : nullptr;
      out.add(new ("List/zip") X_List(h, t));
    }
    if (x.cyclic() || y.cyclic()) report(new CycleError(this));
    return out.open();
  }
};

class P_List_Resize : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*&) override {
    Expr* target = a.unevaluated();
    long n = a.fixed(0);
    if (a.thrown()) {
      relink(target);
      return nullptr;
    }
    Expr** place = expectR_X(target);
    relink(target);
    if (place == &null_ref) return nullptr;
    if (n <= 0) {
      mutateR_X(*place, nullptr);
      return nullptr;
    }
    Expr** slot = place;
    long walked = 0;
    TailCycle cycle;
    while (walked < n) {
      X_List* pair = pair_of(*slot);
      if (!pair) break;
      slot = &pair->tail;
      walked++;
      // A list that comes round again has as many pairs as are asked for;
      // the cut below ends the loop.
      if (*slot && cycle.seen(*slot) && walked < n) {
        report(new CycleError(this));
        return *place;
      }
    }
    if (walked == n) {
      mutateR_X(*slot, nullptr);
      return *place;
    }
    // The slot holds a value (or nothing): it becomes the first of the
    // elements still wanted, and empty ones follow.
    Held<Expr> v(*slot);
    Expr* rest = nullptr;
    for (long i = walked + 1; i < n && !wound_down(); i++) rest = new ("List/resize") X_List(nullptr, rest);
    mutateR_X(*slot, new ("List/resize") X_List(v.get(), rest));
    return *place;
  }
};

// ---- registration -----------------------------------------------------------------------

const BuiltinEntry list_builtins[] = {
    {"is_undef", OP_NONE, make_with<P_IsType, VType::Undef>},
    {"is_list", OP_NONE, make_with<P_IsType, VType::List>},
    {"expect_list", OP_NONE, make_with<P_ExpectType, VType::List>},
    {"l_len", OP_L_LEN, make_with<P_List_Length>},
    {"l_ref", OP_L_REF, make_with<P_List_Ref>},
    {"l_copy", OP_L_COPY, make_with<P_List_Clone>},
    {"l_cat", OP_L_CAT, make_with<P_List_Cat>},
    {"l_rep", OP_L_REP, make_with<P_List_Rep>},
    {"l_rev", OP_L_REV, make_with<P_List_Rev>},
    {"l_item", OP_L_ITEM, make_with<P_List_Item>},
    {"l_head", OP_L_HEAD, make_with<P_List_Node, 0, 0>},
    {"l_tail", OP_L_TAIL, make_with<P_List_Node, 0, 1>},
    {"l_head_by", OP_L_HEAD_BY, make_with<P_List_Node, 1, 0>},
    {"l_tail_by", OP_L_TAIL_BY, make_with<P_List_Node, 1, 1>},
    {"l_split", OP_L_SPLIT, make_with<P_List_Split>},
    {"l_push", OP_L_PUSH, make_with<P_List_Push>},
    {"l_pop", OP_L_POP, make_with<P_List_Pop>},
    {"l_loop", OP_L_LOOP, make_with<P_List_Loop, 0>},
    {"l_loop_r", OP_L_LOOP_R, make_with<P_List_Loop, 1>},
    {"l_range", OP_NONE, make_with<P_List_Range, 0, 0>},
    {"l_range_r", OP_NONE, make_with<P_List_Range, 1, 0>},
    {"l_open_range", OP_NONE, make_with<P_List_Range, 0, 1>},
    {"l_open_range_r", OP_NONE, make_with<P_List_Range, 1, 1>},
    {"l_map", OP_NONE, make_with<P_List_Map>},
    {"l_while", OP_NONE, make_with<P_List_Scan, 0, 0>},
    {"l_until", OP_NONE, make_with<P_List_Scan, 0, 1>},
    {"l_while_r", OP_NONE, make_with<P_List_Scan, 1, 0>},
    {"l_until_r", OP_NONE, make_with<P_List_Scan, 1, 1>},
    {"l_filter_in", OP_NONE, make_with<P_List_Filter, 1>},
    {"l_filter_ex", OP_NONE, make_with<P_List_Filter, 0>},
    {"l_count_in", OP_NONE, make_with<P_List_Count, 1>},
    {"l_count_ex", OP_NONE, make_with<P_List_Count, 0>},
    {"l_sort_index", OP_NONE, make_with<P_List_SortIndex>},
    {"l_cmp", OP_NONE, make_with<P_List_Compare>},
    {"l_zip", OP_NONE, make_with<P_List_Zip>},
    {"l_resize", OP_NONE, make_with<P_List_Resize>},
    {"l_sort_mutator", OP_NONE, make_with<P_List_SortMut>},
};

}   // namespace

int list_init(int) {
  register_builtins(list_builtins);
  return 0;
}

// Lets go of the element a temporary list left behind in a read-only place.
void list_cleanup(int) { temporary_place_shutdown(); }
