// Exceptions in flight where the form being evaluated cannot carry them: a
// node, a value let go unseen, an argument the cursor took. They are parked,
// the first raised is kept, and the next term or list evaluated in value
// form hands the parked one up as its result.
#include <gtest/gtest.h>
#include "core/args.h"
#include "core/prefix.h"

namespace {

// An exception stand-in that records its release.
struct Probe : Expr {
  bool* dead;
  explicit Probe(bool* d) : dead(d) {
    ref_count = 1;   // held by the propagation, as every exception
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

// Throws a new Probe in value form; in node form the default turns it into
// a null node.
class Raiser : public Prefix {
public:
  bool* dead;
  explicit Raiser(bool* d) : dead(d) {}
  VType evalV(VDatum& out, Expr*) override {
    out.expr = new Probe(dead);
    return VType::Exception;
  }
};

// Takes one argument through the cursor and answers 5 without handing on
// what it raised.
class Forgetful : public Prefix {
public:
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    a.fixed(0);
    out.fixed = 5;
    return VType::Fixed;
  }
};

class Exceptions : public ::testing::Test {
protected:
  void TearDown() override {
    if (Expr* e = take_parked_exception()) release_now(e);
  }
};

TEST_F(Exceptions, TheFirstParkedIsKeptAndALaterOneDestroyed) {
  bool first_dead, second_dead;
  Probe* first = new Probe(&first_dead);
  Probe* second = new Probe(&second_dead);
  park_exception(first);
  park_exception(second);
  EXPECT_EQ(parked_exception, first);
  EXPECT_FALSE(first_dead);
  EXPECT_TRUE(second_dead);
  EXPECT_EQ(take_parked_exception(), first);
  EXPECT_EQ(parked_exception, nullptr);
  release_now(first);
  EXPECT_TRUE(first_dead);
}

TEST_F(Exceptions, NodeFormAndUnseenValuesPark) {
  bool dead;
  VDatum cell;
  cell.expr = new Probe(&dead);
  EXPECT_EQ(evalX_V(VType::Exception, cell), nullptr);
  EXPECT_EQ(parked_exception, cell.expr);
  EXPECT_FALSE(dead);
  release_now(take_parked_exception());

  cell.expr = new Probe(&dead);
  relink_value(VType::Exception, cell);
  EXPECT_EQ(parked_exception, cell.expr);
  EXPECT_FALSE(dead);
}

TEST_F(Exceptions, SurfacingReplacesTheValueAndKeepsTheOlderException) {
  bool older, newer;
  Probe* parked = new Probe(&older);
  park_exception(parked);
  VDatum out;
  out.expr = new Probe(&newer);
  EXPECT_EQ(surface_parked(VType::Exception, out), VType::Exception);
  EXPECT_EQ(out.expr, parked);
  EXPECT_TRUE(newer);
  EXPECT_EQ(parked_exception, nullptr);
  release_now(parked);

  park_exception(parked = new Probe(&older));
  out.expr = link(new X_Fixed(7));   // a value somebody holds stays
  Expr* held = out.expr;
  EXPECT_EQ(surface_parked(VType::Fixed, out), VType::Exception);
  EXPECT_EQ(out.expr, parked);
  unlink(held);
  release_now(parked);
}

TEST_F(Exceptions, AListStopsAtAnElementThatThrowsAndHandsItUp) {
  bool dead;
  Raiser* raiser = new Raiser(&dead);
  link_prefix(raiser);
  bool later_ran = false;
  struct Later : Prefix {
    bool* ran;
    explicit Later(bool* r) : ran(r) {}
    VType evalV(VDatum& out, Expr*) override {
      *ran = true;
      out.fixed = 1;
      return VType::Fixed;
    }
  };
  Later* later = new Later(&later_ran);
  link_prefix(later);
  Expr* list = link(new X_List(new X_Term(raiser, nullptr), new X_Term(later, nullptr)));
  VDatum out;
  EXPECT_EQ(list->evalV(out, true), VType::Exception);
  EXPECT_FALSE(later_ran);
  EXPECT_FALSE(dead);
  EXPECT_EQ(parked_exception, nullptr);
  release_now(out.expr);
  EXPECT_TRUE(dead);
  unlink(list);
  unlink_prefix(raiser);
  unlink_prefix(later);
}

TEST_F(Exceptions, ACursorThatDoesNotHandItOnParksItForTheTerm) {
  bool dead;
  Raiser* raiser = new Raiser(&dead);
  Forgetful* forgetful = new Forgetful();
  Expr* term = link(new X_Term(forgetful, new X_Term(raiser, nullptr)));
  VDatum out;
  EXPECT_EQ(term->evalV(out, true), VType::Exception);   // the term hands it up
  EXPECT_FALSE(dead);
  release_now(out.expr);
  EXPECT_TRUE(dead);
  unlink(term);
}

}   // namespace
