// Functors, frames and objects beyond what scripts can reach: returns caught
// through the exception hook, places inside a released frame, object identity.
#include <gtest/gtest.h>
#include "capture_log.h"
#include <cstring>
#include <string>
#include "diag/logger.h"
#include "front/lexer.h"
#include "front/parser.h"
#include "program/class.h"
#include "program/functor.h"
#include "program/module.h"
#include "program/names.h"

namespace {

// A stand-in for the exception object: kind Exception, a linked value, a
// return flag, destroyed by whoever ends its propagation.
struct FakeExcept : Expr {
  Expr* value;
  bool is_return;
  bool* dead;
  FakeExcept(Expr* v, bool r, bool* d) : value(link(v)), is_return(r), dead(d) {
    ref_count = 1;
    *d = false;
  }
  VType evalV(VDatum& out, bool) override {
    out.expr = this;
    return VType::Exception;
  }
  void release() override {
    unlink(value);
    *dead = true;
    delete this;
  }
};

Expr* fake_catch(Expr* e, bool& caught) {
  FakeExcept* x = dynamic_cast<FakeExcept*>(e);
  caught = x && x->is_return;
  if (!caught) return nullptr;
  Expr* v = x->value;
  x->value = nullptr;
  adjust_count(v, -1);   // the exception's count goes, the value stays
  x->release();
  return v;
}

// Throws its argument's value, as a return or a plain exception; in node
// form, which cannot carry it, the exception is parked and the node is null.
class Thrower : public Prefix {
public:
  bool as_return;
  bool* dead;
  Thrower(bool r, bool* d) : as_return(r), dead(d) {}
  VType evalV(VDatum& out, Expr* args) override {
    out.expr = new FakeExcept(args ? args->evalX() : nullptr, as_return, dead);
    return VType::Exception;
  }
  Expr* evalX(Expr* args) override {
    VDatum cell;
    evalV(cell, args);
    park_exception(cell.expr);
    return nullptr;
  }
};

// Drops the one count on a prefix, as an assignment over the last variable
// holding a lambda would, while that prefix may be running.
class Dropper : public Prefix {
public:
  Prefix* victim = nullptr;
  VType evalV(VDatum& out, Expr*) override {
    unlink_prefix(victim);
    out.fixed = 3;
    return VType::Fixed;
  }
};

class Functors : public ::testing::Test {
protected:
  CaptureLog log;
  Logger* saved = nullptr;
  void SetUp() override {
    saved = syslog;
    syslog = &log;
    lexer_run_parser = parse;
    system_setup();
    enter_module(new RootModule("unit", 0, 0, nullptr));
  }
  void TearDown() override {
    catch_return = nullptr;
    free_module(leave_module());
    system_teardown();
    syslog = saved;
  }
  void run(const char* text) { parse_text(text, (unsigned)std::strlen(text), false); }
  // A functor without parameters whose body is given.
  P_Functor* functor_with(Expr* body) {
    P_Functor* f = new P_Functor();
    f->scope_in(true);
    complete_functor(f, nullptr, body);
    link_prefix(f);
    return f;
  }
};

TEST_F(Functors, ReturnBecomesTheCallsValueInBothForms) {
  catch_return = fake_catch;
  bool dead = false;
  Thrower* ret = new Thrower(true, &dead);
  P_Functor* f = functor_with(new X_Term(ret, new X_Fixed(7)));
  VDatum cell;
  ASSERT_EQ(f->evalV(cell, nullptr), VType::Fixed);
  EXPECT_EQ(cell.fixed, 7);
  EXPECT_TRUE(dead);

  Expr* node = f->evalX(nullptr);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->ref_count, 1);   // the tree's count only: the exception's is gone
  VDatum v;
  EXPECT_EQ(node->evalV(v, false), VType::Fixed);
  EXPECT_EQ(v.fixed, 7);
  EXPECT_TRUE(dead);
  relink(node);
  EXPECT_EQ(xstack::top, 0);
  unlink_prefix(f);
}

TEST_F(Functors, PlainExceptionPassesThroughTheCall) {
  catch_return = fake_catch;
  bool dead = false;
  P_Functor* f = functor_with(new X_Term(new Thrower(false, &dead), new X_Fixed(1)));
  VDatum cell;
  ASSERT_EQ(f->evalV(cell, nullptr), VType::Exception);
  EXPECT_FALSE(dead);
  cell.expr->release();
  EXPECT_TRUE(dead);
  unlink_prefix(f);
}

TEST_F(Functors, PlaceInsideTheReleasedFrameIsNotAnswered) {
  run("!own(x) = x; !outer = g; g = 5;");
  P_Functor* own = dynamic_cast<P_Functor*>(find_prefix("own"));
  P_Functor* outer = dynamic_cast<P_Functor*>(find_prefix("outer"));
  ASSERT_TRUE(own && outer);
  Expr* arg = link(new X_Fixed(9));
  EXPECT_EQ(own->evalR(arg), &null_ref);
  EXPECT_EQ(null_ref, nullptr);
  Expr** global = outer->evalR(nullptr);   // a module variable outlives the call
  ASSERT_NE(global, &null_ref);
  ASSERT_NE(*global, nullptr);
  EXPECT_EQ(static_cast<X_Fixed*>(*global)->value, 5);
  unlink(arg);
  EXPECT_EQ(xstack::top, 0);
  EXPECT_EQ(xstack::slots[0], nullptr);
}

TEST_F(Functors, ObjectsWithEqualMembersAreIdentical) {
  run("!! P (a b);");
  P_Class* c = dynamic_cast<P_Class*>(find_prefix("P"));
  ASSERT_NE(c, nullptr);
  Expr* args12 = link(new X_List(new X_Fixed(1), new X_Fixed(2)));
  Expr* args13 = link(new X_List(new X_Fixed(1), new X_Fixed(3)));
  VDatum a, b, d;
  ASSERT_EQ(c->evalV(a, args12), VType::Object);
  ASSERT_EQ(c->evalV(b, args12), VType::Object);
  ASSERT_EQ(c->evalV(d, args13), VType::Object);
  EXPECT_TRUE(a.expr->ident(VType::Object, b));
  EXPECT_FALSE(a.expr->ident(VType::Object, d));
  EXPECT_EQ(a.expr->hash(), b.expr->hash());
  relink(a.expr);
  relink(b.expr);
  relink(d.expr);
  unlink(args12);
  unlink(args13);
  EXPECT_EQ(c->current, nullptr);
}

TEST_F(Functors, ReleaseDuringACallIsReportedAndFinishedAfterIt) {
  Dropper* drop = new Dropper;
  P_Functor* f = functor_with(new X_Term(drop, nullptr));
  drop->victim = f;
  VDatum cell;
  ASSERT_EQ(f->evalV(cell, nullptr), VType::Fixed);   // f is gone after this
  EXPECT_EQ(cell.fixed, 3);
  EXPECT_NE(log.text.find("Bad CFP closing functor "), std::string::npos);
  EXPECT_EQ(xstack::top, 0);
}

TEST_F(Functors, ObjectKeepsItsClassAlive) {
  P_Class* c = new P_Class(nullptr, nullptr);
  c->scope_in(true);
  attach_virtuals(c, nullptr);
  complete_class(c, nullptr, nullptr, nullptr);
  link_prefix(c);
  VDatum cell;
  ASSERT_EQ(c->evalV(cell, nullptr), VType::Object);
  Expr* obj = link(cell.expr);
  unlink_prefix(c);   // the last reference to the class but the object's
  EXPECT_EQ(static_cast<X_Object*>(obj)->cls, c);
  EXPECT_EQ(c->ref_count, 1);
  unlink(obj);   // frees the object, then the class
}

// A definition cut off by a syntax error is abandoned; a class that was a
// redefinition (anonymous, nobody's) goes with everything it holds, also
// members whose bodies refer back to themselves. Found by fuzzing.
TEST_F(Functors, AbandonedRedefinedClassLeavesNothing) {
  const char* cases[] = {"!! P; !! P {!h = 1 ;", "!! P; !! P {!h = !. ;", "!! P; !! P {!h = !., !k = h ;"};
  // A first parse allocates what every later one reuses (the lexer's buffers).
  run("!! Q; !! Q {!h = 1 ;");
  for (const char* text : cases) {
    int before = mem_live_blocks();
    enter_module(new RootModule("abandoned", 0, 0, nullptr));
    run(text);
    free_module(leave_module());
    EXPECT_EQ(mem_live_blocks(), before) << text;
  }
}

}   // namespace
