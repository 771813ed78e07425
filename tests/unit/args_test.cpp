// The argument cursor and its holders, driven from scripts through a probe
// builtin that takes its arguments by a plan and prints what each take gave
// only after the last take: spreading of a last list, defaults, reports of
// wrong kinds, exception capture, the release of what was not taken, and
// values kept alive across a later argument that frees their holder.
#include <gtest/gtest.h>
#include "capture_log.h"
#include <cstring>
#include <ostream>
#include <string>
#include <vector>
#include "core/args.h"
#include "front/lexer.h"
#include "front/parser.h"
#include "program/module.h"

namespace {

int live_tracked = 0;      // Tracked nodes alive
int ticks = 0;             // evaluations of tick()
bool thrown_dead = true;   // the last FakeExcept has been destroyed

// A number node that counts itself.
struct Tracked : X_Fixed {
  explicit Tracked(int32_t v) : X_Fixed(v) { live_tracked++; }
  ~Tracked() override { live_tracked--; }
};

// A stand-in for the exception object: kind Exception, destroyed by whoever
// ends its propagation.
struct FakeExcept : Expr {
  FakeExcept() {
    ref_count = 1;
    thrown_dead = false;
  }
  ~FakeExcept() override { thrown_dead = true; }
  VType evalV(VDatum& out, bool) override {
    out.expr = this;
    return VType::Exception;
  }
};

// spread(): a fresh floating list of Tracked 1, 2, 3.
class Spread : public PrefixX {
public:
  using PrefixX::PrefixX;
  Expr* evalX(Expr*) override {
    return new X_List(new Tracked(1), new X_List(new Tracked(2), new Tracked(3)));
  }
};

// raise(): an exception.
class Raise : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr*) override {
    out.expr = new FakeExcept();
    return VType::Exception;
  }
};

// tick(): counts its evaluations, answers the count.
class Tick : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr*) override {
    out.fixed = ++ticks;
    return VType::Fixed;
  }
};

// probe(...): takes its arguments by `plan`, one letter a take (see below);
// the results are printed from their holders after the last take, into
// `record`, and the probe answers 0 or hands on an exception.
class Probe : public Prefix {
public:
  std::string plan, record;
  CaptureLog out;
  using Prefix::Prefix;

  VType evalV(VDatum& result, Expr* args) override {
    Args a(this, args);
    std::vector<std::string> texts;   // filled at the end, from the holders
    std::vector<HeldValue> values;
    std::vector<HeldString> strings;
    std::vector<Held<Prefix>> prefixes;
    std::vector<int> order;   // 0 text, 1 value, 2 string, 3 prefix
    auto text = [&](std::string t) {
      texts.push_back(t);
      order.push_back(0);
    };
    for (char c : plan) {
      switch (c) {
        case 'W': a.whole(); break;
        case 'A': a.as_written(); break;
        case 'f': text("f:" + std::to_string(a.fixed(-1))); break;
        case 'r': text("r:" + std::to_string(a.real(-1.5))); break;
        case 't': text(std::string("t:") + (a.truth(true) ? "1" : "0")); break;
        case 'm': text(std::string("m:") + (a.more() ? "1" : "0")); break;
        case 'v':
          values.push_back(a.value());
          order.push_back(1);
          break;
        case 'k':
          values.push_back(a.value(VType::Fixed));
          order.push_back(1);
          break;
        case 's':
          strings.push_back(a.string());
          order.push_back(2);
          break;
        case 'p':
          prefixes.push_back(a.prefix());
          order.push_back(3);
          break;
        case 'R': {
          FixedRange r = a.range(FixedRange{-7, 7});
          text("R:" + std::to_string(r.from) + ".." + std::to_string(r.to));
          break;
        }
        case 'I': {   // an inner cursor over the next argument: two integers
          Args inner = a.inner();
          long x = inner.fixed(-1);
          long y = inner.fixed(-1);
          text("I:" + std::to_string(x) + "," + std::to_string(y));
          break;
        }
      }
    }
    size_t t = 0, v = 0, s = 0, p = 0;
    for (int kind : order) {
      if (!record.empty()) record += ' ';
      if (kind == 0) {
        record += texts[t++];
      } else if (kind == 1) {
        HeldValue& h = values[v++];
        out.take();
        out.log_type(h.kind).put_octet(':').log_value(h.kind, h.cell);
        record += "v:" + out.take();
      } else if (kind == 2) {
        HeldString& h = strings[s++];
        char* c = h ? h.str.to_cstring() : nullptr;
        record += std::string("s:") + (c ? c : "-");
        delete[] c;
      } else {
        Held<Prefix>& h = prefixes[p++];
        record += std::string("p:") + (h ? (h->name_text() ? h->name_text() : "anonymous") : "-");
      }
    }
    if (a.thrown()) record += " thrown";
    result.fixed = 0;
    return a.thrown() ? a.rethrow(result) : VType::Fixed;
  }
};

struct Case {
  const char* script;   // statements; the last calls probe
  const char* plan;
  const char* record;   // what the probe printed
  const char* report;   // a text the log must hold ("" for none)
  int ticks;            // tick() evaluations
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.script << " [" << c.plan << "]"; }

class ArgsCursor : public ::testing::TestWithParam<Case> {
protected:
  CaptureLog log;
  Logger* saved = nullptr;
  Probe* probe = nullptr;
  void SetUp() override {
    saved = syslog;
    syslog = &log;
    lexer_run_parser = parse;
    system_setup();
    enter_module(new RootModule("unit", 0, 0, nullptr));
    probe = new Probe("probe", 0);
    new Spread("spread", 0);
    new Raise("raise", 0);
    new Tick("tick", 0);
    live_tracked = 0;
    ticks = 0;
  }
  void TearDown() override {
    free_module(leave_module());
    system_teardown();
    syslog = saved;
  }
  void run(const char* text) { parse_text(text, (unsigned)std::strlen(text), false); }
};

TEST_P(ArgsCursor, TakesAsPlanned) {
  const Case& c = GetParam();
  probe->plan = c.plan;
  run(c.script);
  EXPECT_EQ(probe->record, c.record) << c.script;
  if (*c.report)
    EXPECT_NE(log.text.find(c.report), std::string::npos) << log.text;
  else
    EXPECT_EQ(log.text.find("Expecting"), std::string::npos) << log.text;
  EXPECT_EQ(ticks, c.ticks) << c.script;
  EXPECT_EQ(live_tracked, 0) << "the rest of a spread list was not released: " << c.script;
  EXPECT_TRUE(thrown_dead) << "an exception was not ended: " << c.script;
}

const Case CASES[] = {
    // One take per argument, in order; what is not taken is let go.
    {"probe(4, 2.5, \"x\");", "frs", "f:4 r:2.500000 s:x", "", 0},
    {"probe(4, tick(), tick());", "f", "f:4", "", 0},
    // A list value in last position spreads into the following takes.
    {"probe(1, spread());", "ffff", "f:1 f:1 f:2 f:3", "", 0},
    {"probe(spread());", "fm", "f:1 m:1", "", 0},
    {"probe(spread());", "v", "v:Fixed:1", "", 0},
    // whole(): everything left as one expression; as_written(): the next
    // argument evaluated once, a list value staying one value.
    {"probe(1, 2, 3);", "fWv", "f:1 v:List:(2, 3)", "", 0},
    {"probe(spread());", "Av", "v:List:(1, 2, 3)", "", 0},
    {"probe(spread(), 9);", "Avf", "v:List:(1, 2, 3) f:9", "", 0},
    // Missing arguments answer the defaults silently.
    {"probe(7);", "ffrtsm", "f:7 f:-1 r:-1.500000 t:1 s:- m:0", "", 0},
    {"probe();", "vf", "v:Undef:() f:-1", "", 0},
    // Wrong kinds are reported through the probe and answer the defaults.
    {"probe(!spread, 1);", "f", "f:-1", "Expecting scalar instead of Functor", 0},
    {"probe(\"a\");", "p", "p:-", "Expecting Functor in probe", 0},
    {"probe();", "p", "p:-", "Expecting Functor in probe", 0},
    {"probe(!tick);", "p", "p:tick", "", 0},
    {"probe(2.5);", "k", "v:Undef:()", "Expecting Fixed in probe", 0},
    {"probe(3);", "k", "v:Fixed:3", "", 0},
    // Ranges: one argument, a pair, a "from.." pair, the whole rest.
    {"probe(5);", "R", "R:0..5", "", 0},
    {"probe((2..5), 1);", "Rf", "R:2..5 f:1", "", 0},
    {"probe(2.., 1);", "Rf", "R:2..7 f:1", "", 0},
    {"probe(2, 5);", "WR", "R:2..5", "", 0},
    // An exception raised by an argument is kept: no further argument is
    // evaluated, every later take answers its default, the probe hands it on.
    {"probe(1, raise(), tick());", "fff", "f:1 f:-1 f:-1 thrown", "", 0},
    {"probe(raise(), tick());", "vv", "v:Undef:() v:Undef:() thrown", "", 0},
    {"probe(tick(), raise());", "ff", "f:1 f:-1 thrown", "", 1},
    {"probe(1, raise(), spread());", "fff", "f:1 f:-1 f:-1 thrown", "", 0},
    {"probe((1, raise()), tick());", "If", "I:1,-1 f:-1 thrown", "", 0},
    {"probe(raise()..4, tick());", "Rf", "R:-7..7 f:-1 thrown", "", 0},
    {"probe(raise());", "Ws", "s:- thrown", "", 0},
    // Values stay alive across a later argument that frees their holder.
    {"s = \"ab\" ; probe(s, s = 5);", "sv", "s:ab v:Fixed:5", "", 0},
    {"l = (1, tick()); probe(l, l = 0);", "vv", "v:List:(1, 1) v:Fixed:0", "", 1},
    {"g = !tick; probe(g, g = 0, g);", "pvf", "p:tick v:Fixed:0 f:0", "", 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, ArgsCursor, ::testing::ValuesIn(CASES));

// The holders on their own: a count while held, none after hand_on/hand_to.
class Holders : public ::testing::Test {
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

TEST_F(Holders, HeldNodeCountsAndHandsOn) {
  live_tracked = 0;
  Expr* n = new Tracked(3);
  {
    Held<Expr> h(n);
    EXPECT_EQ(n->ref_count, 1);
    Held<Expr> moved(std::move(h));
    EXPECT_FALSE(h);
    EXPECT_EQ(n->ref_count, 1);
  }
  EXPECT_EQ(live_tracked, 0);   // the last holder released it
  n = new Tracked(4);
  Expr* back;
  {
    Held<Expr> h(n);
    back = h.hand_on();
  }
  EXPECT_EQ(back, n);
  EXPECT_EQ(n->ref_count, 0);   // floating again, not released
  EXPECT_EQ(live_tracked, 1);
  relink(n);
  EXPECT_EQ(live_tracked, 0);
}

TEST_F(Holders, HeldValueAndStringHandTheirValueOnFloating) {
  VDatum cell;
  cell.expr = new Tracked(5);
  live_tracked = 1;
  VDatum out;
  VType kind;
  {
    HeldValue v(VType::Fixed, cell);   // a number holds nothing
    HeldValue node(VType::List, cell);
    EXPECT_EQ(cell.expr->ref_count, 1);
    kind = node.hand_to(out);
  }
  EXPECT_EQ(kind, VType::List);
  EXPECT_EQ(out.expr, cell.expr);
  EXPECT_EQ(out.expr->ref_count, 0);
  relink(out.expr);
  EXPECT_EQ(live_tracked, 0);

  HeldString s;
  s.str.from_cstr("text");
  s.str.link();
  s.ok = true;
  HeldString t(std::move(s));
  EXPECT_EQ(s.str.buffer, nullptr);
  ASSERT_NE(t.str.buffer, nullptr);
  EXPECT_EQ(t.str.buffer->ref_count, 1);
  EXPECT_EQ(t.hand_to(out), VType::String);
  EXPECT_EQ(out.str.buffer->ref_count, 0);
  EXPECT_EQ(t.str.buffer, nullptr);
  out.str.relink();
}

}   // namespace
