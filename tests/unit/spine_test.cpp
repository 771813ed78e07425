// The value model and evaluation protocol: ownership, argument taking, the
// typed checks, destructuring, releases without recursion, the command line.
#include <gtest/gtest.h>
#include "capture_log.h"
#include <string>
#include <utility>
#include "core/args.h"
#include "core/prefix.h"
#include "core/session.h"
#include "diag/logger.h"
#include "program/module.h"
#include "program/names.h"
#include "textio/stream.h"

namespace {

// Nodes that record their own release.
struct ProbeFixed : X_Fixed {
  bool* dead;
  ProbeFixed(int32_t v, bool* d) : X_Fixed(v), dead(d) { *d = false; }
  ~ProbeFixed() override { *dead = true; }
};
struct ProbeList : X_List {
  bool* dead;
  ProbeList(Expr* h, Expr* t, bool* d) : X_List(h, t), dead(d) { *d = false; }
  ~ProbeList() override { *dead = true; }
};

// Answers a fresh floating list of 1, 2, 3 each time it is called.
class ListMaker : public PrefixX {
public:
  ListMaker() : PrefixX(nullptr, 0) {}
  Expr* evalX(Expr*) override {
    return new X_List(new X_Fixed(1), new X_List(new X_Fixed(2), new X_Fixed(3)));
  }
};

class Negate : public P_Unary {
public:
  Negate() : P_Unary(nullptr, 0) {}
  VType operate(VDatum& out, VType, VDatum& in) override {
    out.fixed = -in.fixed;
    return VType::Fixed;
  }
};

class Subtract : public P_Binary {
public:
  Subtract() : P_Binary(nullptr, 0) {}
  VType operate(VDatum& out, VType, VDatum& l, VType, VDatum& r) override {
    out.fixed = l.fixed - r.fixed;
    return VType::Fixed;
  }
};

class Checker : public Prefix {};

class Spine : public ::testing::Test {
protected:
  CaptureLog log;
  Logger* saved = nullptr;
  void SetUp() override {
    saved = syslog;
    syslog = &log;
    system_setup();
  }
  void TearDown() override {
    system_teardown();
    syslog = saved;
  }
};

TEST_F(Spine, FloatingNodesAreReleasedByRelinkAndKeptByLinks) {
  bool dead;
  Expr* n = new ProbeFixed(5, &dead);
  relink(n);
  EXPECT_TRUE(dead);

  n = new ProbeFixed(5, &dead);
  link(n);
  relink(n);
  EXPECT_FALSE(dead);
  unlink(n);
  EXPECT_TRUE(dead);
}

TEST_F(Spine, SharedSmallIntegersAreNotAllocated) {
  VDatum cell;
  cell.fixed = 2;
  EXPECT_EQ(evalX_V(VType::Fixed, cell), &predef_fixed[5]);
  cell.fixed = -3;
  EXPECT_EQ(evalX_V(VType::Fixed, cell), &predef_fixed[0]);
  cell.fixed = 3;
  Expr* three = evalX_V(VType::Fixed, cell);
  EXPECT_NE(three, &predef_fixed[5]);
  EXPECT_EQ(three->ref_count, 0);
  relink(three);
  link(&predef_fixed[5]);
  unlink(&predef_fixed[5]);
  EXPECT_EQ(predef_fixed[5].ref_count, 1);
}

TEST_F(Spine, GetArgProtectsTheHeadAndTailOfAFloatingPair) {
  bool head_dead, tail_dead, pair_dead;
  Expr* head = new ProbeFixed(1, &head_dead);
  Expr* tail = new ProbeFixed(2, &tail_dead);
  Expr* args = new ProbeList(head, tail, &pair_dead);
  Expr* first = get_arg(args);
  EXPECT_TRUE(pair_dead);
  EXPECT_EQ(first, head);
  EXPECT_EQ(args, tail);
  EXPECT_FALSE(head_dead);
  EXPECT_FALSE(tail_dead);
  EXPECT_EQ(head->ref_count, 0);
  EXPECT_EQ(tail->ref_count, 0);
  relink(first);
  relink(args);
  EXPECT_TRUE(head_dead && tail_dead);
}

// The ownership rule while evaluating: whoever keeps a borrowed node across
// further work holds it, and a running node holds itself.
TEST_F(Spine, TheCursorHoldsTheRestOfABorrowedListBetweenTakes) {
  bool pair_dead, tail_dead;
  Expr* tail = new ProbeList(new X_Fixed(20), new X_Fixed(30), &tail_dead);
  Expr* list = link(new ProbeList(new X_Fixed(10), tail, &pair_dead));   // held as a variable holds it
  Checker self;
  {
    Args a(&self, list);
    EXPECT_EQ(a.fixed(), 10);
    unlink(list);   // the holder lets go while the builtin still takes arguments
    EXPECT_TRUE(pair_dead);
    EXPECT_FALSE(tail_dead);
    EXPECT_EQ(a.fixed(), 20);
    EXPECT_EQ(a.fixed(), 30);
    EXPECT_FALSE(a.more());
  }
  EXPECT_TRUE(tail_dead);
}

TEST_F(Spine, ARunningTermLeftWithoutHoldersEndsFloatingForItsEvaluator) {
  // A prefix whose work drops the (only) holder of the term that calls it.
  struct Dropper : Prefix {
    Expr** holder = nullptr;
    VType evalV(VDatum& out, Expr* args) override {
      unlink(std::exchange(*holder, nullptr));
      VType kind = args ? args->evalV(out, true) : VType::Undef;   // the arguments are still there
      return kind;
    }
  } dropper;
  link_prefix(&dropper);
  Expr* holder = link(new X_Term(&dropper, new X_Fixed(7)));
  dropper.holder = &holder;
  Expr* term = holder;
  VDatum cell;
  EXPECT_EQ(eval_node(term, cell), VType::Fixed);
  EXPECT_EQ(cell.fixed, 7);
  EXPECT_EQ(term->ref_count, 0);   // floating: the evaluator lets go of it
  relink(term);
  EXPECT_EQ(dropper.ref_count, 1);
}

TEST_F(Spine, AWoundDownRunEvaluatesNothingFurther) {
  struct Count : Prefix {
    int calls = 0;
    VType evalV(VDatum& out, Expr*) override {
      calls++;
      out.fixed = 1;
      return VType::Fixed;
    }
  } count;
  link_prefix(&count);
  Expr* term = link(new X_Term(&count, nullptr));
  VDatum cell;
  EXPECT_EQ(eval_node(term, cell), VType::Fixed);
  long long saved = eval_budget;
  eval_budget = 0;   // spent: a fuzzing build's limits, or its report of an overflow
  EXPECT_EQ(eval_node(term, cell), VType::Undef);
  EXPECT_EQ(term->evalV(cell, true), VType::Undef);
  eval_budget = saved;
  EXPECT_EQ(count.calls, 1);
  unlink(term);
}

TEST_F(Spine, AListBeingEvaluatedHoldsTheHeadsItHasEvaluated) {
  // (v, v = 5) where v holds a string: the first head's value is v's node.
  ModuleVar v("v");
  v.value = link(new X_String("kept"));
  Expr* store = new X_Term(predef(73), new X_List(new X_Variable(&v), new X_Fixed_L(5)));
  Expr* list = link(new X_List(new X_Variable(&v), store));
  Expr* result = list->evalX();
  ASSERT_NE(result, nullptr);
  link(result);
  X_List* pair = result->as_list();
  ASSERT_NE(pair, nullptr);
  VDatum cell;
  ASSERT_EQ(pair->head->evalV(cell, false), VType::String);
  EXPECT_EQ(std::string(cell.str.buffer->chars() + cell.str.offset, cell.str.length), "kept");
  unlink(result);
  unlink(list);
}

TEST_F(Spine, AStringMovedOutOfADyingNodeOutlivesIt) {
  Expr* node = new X_String("moved");
  VDatum cell;
  ASSERT_EQ(node->evalV(cell, true), VType::String);
  take_string_from(node, cell.str);
  ASSERT_NE(cell.str.buffer, nullptr);
  EXPECT_EQ(cell.str.buffer->ref_count, 0);
  char* text = cell.str.to_cstring();
  EXPECT_STREQ(text, "moved");
  delete[] text;
  cell.str.relink();
  EXPECT_EQ(cell.str.buffer, nullptr);
}

TEST_F(Spine, ALastArgumentThatIsAListSpreadsIntoFurtherArguments) {
  ListMaker maker;
  link_prefix(&maker);   // held here: terms must never release it
  Expr* args = link(new X_Term(&maker, nullptr));
  Expr* rest = args;
  int32_t seen[3] = {0, 0, 0};
  for (int i = 0; i < 3; i++) {
    Expr* a = get_arg(rest);
    ASSERT_NE(a, nullptr);
    VDatum cell;
    ASSERT_EQ(a->evalV(cell, true), VType::Fixed);
    seen[i] = cell.fixed;
    relink(a);
  }
  EXPECT_EQ(rest, nullptr);
  EXPECT_EQ(seen[0], 1);
  EXPECT_EQ(seen[1], 2);
  EXPECT_EQ(seen[2], 3);
  unlink(args);
}

TEST_F(Spine, SurplusArgumentsFollowAUnaryResult) {
  Negate neg;
  Expr* args = link(new X_List(new X_Fixed(1), new X_List(new X_Fixed(2), new X_Fixed(3))));
  VDatum out;
  ASSERT_EQ(neg.evalV(out, args), VType::List);
  log.text.clear();
  log.log_value(VType::List, out);
  EXPECT_EQ(log.text, "(-1, 2, 3)");
  relink_value(VType::List, out);
  unlink(args);
}

TEST_F(Spine, ABinaryOperationTakesTheHeadOfAListFirstArgument) {
  Subtract sub;
  Expr* args = link(new X_List(new X_List(new X_Fixed(1), new X_Fixed(2)), new X_Fixed(3)));
  VDatum out;
  ASSERT_EQ(sub.evalV(out, args), VType::Fixed);
  EXPECT_EQ(out.fixed, -2);
  unlink(args);
}

TEST_F(Spine, ExpectRangeOnOneAndTwoArguments) {
  Checker check;
  FixedRange r;
  Expr* five = link(new X_Fixed(5));
  check.expect_range(five, r);
  EXPECT_EQ(r.from, 0);
  EXPECT_EQ(r.to, 5);
  unlink(five);
  Expr* two_five = link(new X_List(new X_Fixed(2), new X_Fixed(5)));
  FixedRange r2;
  check.expect_range(two_five, r2);
  EXPECT_EQ(r2.from, 2);
  EXPECT_EQ(r2.to, 5);
  unlink(two_five);
}

TEST_F(Spine, TypedChecksConvertAndReport) {
  Checker check;
  log.text.clear();
  EXPECT_EQ(check.expect_fixed(new X_String("12"), 0), 12);
  EXPECT_EQ(check.expect_fixed(new X_Float(-2.9), 0), -2);
  EXPECT_EQ(log.text, "");
  Expr* undef = new X_Variable(static_cast<AnyVar*>(new ModuleVar("u")));
  unlink_name(static_cast<X_Variable*>(undef)->var);   // the node holds the entry alone
  EXPECT_EQ(check.expect_fixed(undef, 7), 7);
  EXPECT_NE(log.text.find("Expecting scalar instead of Undef:()"), std::string::npos);
  log.text.clear();
  EXPECT_FALSE(check.expect_bool(new X_String(""), true));
  EXPECT_TRUE(check.expect_bool(new X_Float(0.5), false));
  EXPECT_EQ(log.text, "");
  S_string s;
  EXPECT_TRUE(check.expect_string(new X_Fixed(-42), s));
  char* text = s.to_cstring();
  EXPECT_STREQ(text, "-42");
  delete[] text;
  s.relink();
}

TEST_F(Spine, DestructuringAssignsHeadAndTail) {
  ModuleScope scope(nullptr);
  AnyVar* a = static_cast<AnyVar*>(scope.lookup("a", true));
  AnyVar* b = static_cast<AnyVar*>(scope.lookup("b", true));
  Expr* target = link(new X_List(new X_Variable(a), new X_Variable(b)));
  VDatum cell;
  cell.fixed = 5;
  EXPECT_TRUE(target->mutateV(VType::Fixed, cell));
  VDatum view;
  ASSERT_EQ((*a->ref())->evalV(view, false), VType::Fixed);
  EXPECT_EQ(view.fixed, 5);
  EXPECT_EQ(*b->ref(), nullptr);

  Expr* value = link(new X_List(new X_Fixed(1), new X_List(new X_Fixed(2), new X_Fixed(3))));
  EXPECT_TRUE(target->mutateX(value));
  log.text.clear();
  log.log_expr(*a->ref()).put_cstr(" ").log_expr(*b->ref());
  EXPECT_EQ(log.text, "1 (2, 3)");
  unlink(value);
  unlink(target);
}

TEST_F(Spine, SoleOwnerNumbersUpdateInPlaceAndLiteralsAreReplaced) {
  Expr* place = link(new X_Fixed(10));
  Expr* before = place;
  VDatum cell;
  cell.fixed = 11;
  EXPECT_TRUE(mutateR_V(place, VType::Fixed, cell));
  EXPECT_EQ(place, before);
  unlink(place);

  place = link(new X_Fixed_L(10));
  before = place;
  link(before);   // keep the literal to compare with
  EXPECT_TRUE(mutateR_V(place, VType::Fixed, cell));
  EXPECT_NE(place, before);
  unlink(before);
  unlink(place);
  EXPECT_FALSE(mutateR_X(null_ref, nullptr));
}

TEST_F(Spine, IdentityRules) {
  EXPECT_TRUE(identX(nullptr, nullptr));
  EXPECT_FALSE(identX(new X_Fixed(1), nullptr));
  X_Extern* ext = static_cast<X_Extern*>(link(new X_Extern("T", nullptr)));
  EXPECT_FALSE(identX(ext, ext));
  unlink(ext);
  EXPECT_TRUE(identX(new X_Float(__builtin_nan("")), new X_Float(__builtin_nan(""))));
  // 8-bit and 16-bit strings of the same letters: equal as text, not identical.
  X_String* narrow = static_cast<X_String*>(link(new X_String("abc")));
  uint16_t units[3] = {'a', 'b', 'c'};
  X_String* wide = static_cast<X_String*>(link(new X_String(units, 3, 1)));
  EXPECT_TRUE(narrow->str.equality(wide->str));
  EXPECT_FALSE(identX(narrow, wide));
  unlink(narrow);
  unlink(wide);
}

// A statement that throws: answers an exception object with count 1.
class Thrower : public Prefix {
public:
  VType evalV(VDatum& out, Expr*) override {
    out.expr = link(new X_Fixed(99));
    return VType::Exception;
  }
};
class Counter : public Prefix {
public:
  int calls = 0;
  VType evalV(VDatum&, Expr*) override {
    calls++;
    return VType::Undef;
  }
};

TEST_F(Spine, ABlockStopsAtTheFirstException) {
  Thrower thrower;
  Counter counter;
  link_prefix(&thrower);   // held here: terms must never release them
  link_prefix(&counter);
  X_Block* block = static_cast<X_Block*>(link(new X_Block()));
  block->append(new X_Term(&counter, nullptr));
  block->append(new X_Term(&thrower, nullptr));
  block->append(new X_Term(&counter, nullptr));
  VDatum out;
  EXPECT_EQ(block->evalV(out, true), VType::Exception);
  EXPECT_EQ(counter.calls, 1);
  unlink(out.expr);
  unlink(block);
}

TEST_F(Spine, ReleasingTenMillionPairsDoesNotRecurse) {
  Expr* list = nullptr;
  for (int i = 0; i < 10'000'000; i++) list = new X_List(&predef_fixed[3], list);
  link(list);
  int before = mem_live_blocks();
  unlink(list);
  EXPECT_EQ(mem_live_blocks(), before - 10'000'000);
}

TEST_F(Spine, ReleasingAMillionDeepHeadNestingDoesNotRecurse) {
  Expr* tree = nullptr;
  for (int i = 0; i < 1'000'000; i++) tree = new X_List(tree, nullptr);
  link(tree);
  int before = mem_live_blocks();
  unlink(tree);
  EXPECT_EQ(mem_live_blocks(), before - 1'000'000);
}

TEST_F(Spine, IdentityOfLongAndDeepListsDoesNotRecursePerPair) {
  Expr* a = nullptr;
  Expr* b = nullptr;
  for (int i = 0; i < 1'000'000; i++) {
    a = new X_List(&predef_fixed[4], a);
    b = new X_List(&predef_fixed[4], b);
  }
  link(a);
  link(b);
  EXPECT_TRUE(identX(a, b));
  unlink(b);
  b = link(new X_List(&predef_fixed[4], nullptr));
  EXPECT_FALSE(identX(a, b));
  unlink(a);
  unlink(b);
  // Nesting through the heads: equal up to the depth limit, taken as
  // different beyond it (rather than overflowing the native stack).
  for (int depth : {100, 100'000}) {
    Expr* deep_a = nullptr;
    Expr* deep_b = nullptr;
    for (int i = 0; i < depth; i++) {
      deep_a = new X_List(deep_a, nullptr);
      deep_b = new X_List(deep_b, nullptr);
    }
    link(deep_a);
    link(deep_b);
    EXPECT_EQ(identX(deep_a, deep_b), depth == 100);
    unlink(deep_a);
    unlink(deep_b);
  }
}

TEST_F(Spine, ListHashFollowsItsDefinitionAndLoopsAlongTails) {
  Expr* three = link(new X_List(new X_Fixed(7), new X_List(new X_Fixed(8), new X_Fixed(9))));
  EXPECT_EQ(hashX(three), 7u ^ ((8u ^ (9u << 4)) << 4));
  unlink(three);
  Expr* long_list = nullptr;
  for (int i = 0; i < 1'000'000; i++) long_list = new X_List(&predef_fixed[4], long_list);
  link(long_list);
  unsigned h = 0;
  for (int i = 0; i < 1'000'000; i++) h = 1u ^ (h << 4);
  EXPECT_EQ(hashX(long_list), h);
  unlink(long_list);
}

TEST_F(Spine, ARedefinedPrefixStaysAnonymousAndOutOfThePredefinedTable) {
  Prefix* first = new Prefix("twice", 130);
  EXPECT_EQ(predef(130), first);
  log.text.clear();
  Prefix* held = predef(131);   // the builtin registered under that code, if any
  Prefix* second = new Prefix("twice", 131);
  EXPECT_NE(log.text.find("Redefined functor: twice"), std::string::npos);
  EXPECT_EQ(second->name, nullptr);
  EXPECT_EQ(predef(131), held);
  EXPECT_EQ(find_prefix("twice"), first);
  relink_prefix(second);
}

TEST_F(Spine, AFullScopeStackReportsAFault) {
  ModuleScope extra(nullptr);
  unsigned depth = var_scopes->depth;
  for (unsigned i = depth; i < 16; i++) var_scopes->push(&extra);
  log.text.clear();
  var_scopes->push(&extra);
  EXPECT_NE(log.text.find("Stack fault of Stack [VarScope]"), std::string::npos);
  EXPECT_EQ(var_scopes->depth, 16u);
  for (unsigned i = depth; i < 16; i++) var_scopes->pop(&extra);
}

TEST(Names, HashBucketsAndOrdinals) {
  // h = ((h + i) << 4) ^ c, then XOR the length.
  unsigned h = 0;
  const char* text = "abc";
  for (unsigned i = 0; i < 3; i++) h = ((h + i) << 4) ^ (unsigned)text[i];
  EXPECT_EQ(name_hash("abc"), h ^ 3u);
  NameTab table;
  // Find two names that share a bucket; both must be found.
  std::string a = "n0", b;
  for (int i = 1; b.empty(); i++) {
    std::string c = "n" + std::to_string(i);
    if (name_hash(c.c_str()) % 16 == name_hash(a.c_str()) % 16) b = c;
  }
  Name* ea = table.lookup(a.c_str(), true);
  Name* eb = table.lookup(b.c_str(), true);
  EXPECT_EQ(table.lookup(a.c_str(), false), ea);
  EXPECT_EQ(table.lookup(b.c_str(), false), eb);
  EXPECT_EQ(ea->ordinal, 0u);
  EXPECT_EQ(eb->ordinal, 1u);
  table.closed = 1;
  EXPECT_EQ(table.lookup("other", true), nullptr);
}

// Command-line argument lists.
class CommandLine : public ::testing::Test {
protected:
  CaptureLog log;
  std::string show(Expr* e) {
    log.text.clear();
    log.log_expr(e);
    relink(e);
    return log.text;
  }
};

TEST_F(CommandLine, PlainFormIsANullTerminatedList) {
  char x[] = "x", y[] = "y";
  char* words[] = {x, y};
  EXPECT_EQ(show(argument_list(words, 2)), "(\"x\", \"y\", )");
  EXPECT_EQ(argument_list(words, 0), nullptr);
}

TEST_F(CommandLine, GroupsNestAndHaveNoTerminatingNull) {
  struct Case {
    std::vector<std::string> words;
    std::string shown;
    int next;
  };
  const Case cases[] = {
      // pair(x, pair(y, z)): the nested group is the tail, so it prints flat
      {{"x", "(", "y", "z", ")", ")", "b.src"}, "(\"x\", \"y\", \"z\")", 6},
      {{"(", "y", "z", ")", "x", ")"}, "((\"y\", \"z\"), \"x\")", 6},
      {{"w", ")"}, "\"w\"", 2},
      {{")", "b.src"}, "()", 1},
      {{"a", "(", "b"}, "(\"a\", \"b\")", 3},   // left open at the end
      {{"a", "(", ")", ")"}, "(\"a\", )", 4},   // an empty group is null
  };
  for (const Case& c : cases) {
    std::vector<char*> words;
    for (const std::string& w : c.words) words.push_back(const_cast<char*>(w.c_str()));
    int index = 0;
    Expr* group = argument_group(words.data(), (int)words.size(), index);
    EXPECT_EQ(show(group), c.shown);
    EXPECT_EQ(index, c.next);
  }
}

TEST_F(CommandLine, DeeplyNestedGroupsCostNoNativeStack) {
  // "( ( ... ( x ) a ) a ... ) a": each group is the pair (inner group, "a").
  const int depth = 200000;
  char open[] = "(", close[] = ")", x[] = "x", a[] = "a";
  std::vector<char*> words(depth, open);
  words.push_back(x);
  for (int i = 0; i < depth; i++) {
    words.push_back(close);
    words.push_back(a);
  }
  int index = 0;
  Expr* group = argument_group(words.data(), (int)words.size(), index);
  EXPECT_EQ(index, (int)words.size());
  int heads = 0;
  Expr* e = group;
  for (; e && &typeid(*e) == &typeid(X_List); e = static_cast<X_List*>(e)->head) heads++;
  EXPECT_EQ(heads, depth);
  EXPECT_EQ(show(e), "\"x\"");
  relink(group);
}

}   // namespace
