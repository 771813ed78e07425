// The argument cursor of a builtin and the holders it hands out: every
// argument is taken through one cursor, each with the calling prefix's
// typed check, and whatever the builtin did not take is let go when the
// cursor goes out of scope. A value taken is held (counted) by its holder
// for as long as the builtin uses it, so evaluating a later argument cannot
// free it. Beside it, the answer of an exception a builtin's own call raised.
#pragma once
#include <type_traits>
#include <utility>
#include "core/prefix.h"

// A count held on a node or a prefix for the holder's lifetime.
template <class T>
class Held {
  T* p = nullptr;

  static void up(T* x) {
    if constexpr (std::is_base_of_v<Prefix, T>)
      link_prefix(x);
    else
      link(x);
  }
  static void down(T* x) {
    if constexpr (std::is_base_of_v<Prefix, T>)
      unlink_prefix(x);
    else
      unlink(x);
  }

public:
  Held() = default;
  explicit Held(T* x) : p(x) { up(p); }
  Held(Held&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  Held& operator=(Held&& o) noexcept {
    if (this != &o) {
      down(p);
      p = std::exchange(o.p, nullptr);
    }
    return *this;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { down(p); }

  T* get() const { return p; }
  T* operator->() const { return p; }
  T& operator*() const { return *p; }
  explicit operator bool() const { return p != nullptr; }
  // Hand the node on (as a result, or to a container that links it): the
  // count is given up without releasing, so it is floating again unless
  // somebody else holds it.
  T* hand_on() {
    T* x = std::exchange(p, nullptr);
    if (x) x->ref_count--;
    return x;
  }
  // Let go now.
  void reset() { down(std::exchange(p, nullptr)); }
};

// A value of any kind held for the holder's lifetime: its string buffer,
// prefix or node is counted. An exception is never held here: the cursor
// keeps it apart.
class HeldValue {
public:
  VType kind = VType::Undef;
  VDatum cell;

  HeldValue() { cell.expr = nullptr; }
  HeldValue(VType k, const VDatum& c) : kind(k), cell(c) {
    if (is_counted_kind(kind)) link_value(kind, cell);
  }
  HeldValue(HeldValue&& o) noexcept : kind(std::exchange(o.kind, VType::Undef)), cell(o.cell) {}
  HeldValue& operator=(HeldValue&& o) noexcept;
  HeldValue(const HeldValue&) = delete;
  HeldValue& operator=(const HeldValue&) = delete;
  ~HeldValue() {
    if (is_counted_kind(kind)) unlink_value(kind, cell);
  }

  // Hand the value on as a result: left floating (or owned elsewhere).
  VType hand_to(VDatum& out) {
    VType k = std::exchange(kind, VType::Undef);
    out = cell;
    if (is_counted_kind(k)) unprotect_value(k, out);
    return k;
  }
};

// A string held for the holder's lifetime; `ok` false when the argument was
// missing or not a string or number (reported).
class HeldString {
public:
  S_string str;
  bool ok = false;

  HeldString() { str.s_clear(); }
  HeldString(HeldString&& o) noexcept : str(o.str), ok(o.ok) { o.str.s_clear(); }
  HeldString& operator=(HeldString&& o) noexcept;
  HeldString(const HeldString&) = delete;
  HeldString& operator=(const HeldString&) = delete;
  ~HeldString() { str.unlink(); }

  explicit operator bool() const { return ok; }
  unsigned length() const { return str.length; }
  // Hand the string on as a result: left floating (or owned elsewhere).
  VType hand_to(VDatum& out);
};

// Usage: `Args a(this, args);` then one take per argument, in order; a take
// of a missing argument answers its default silently. Once an argument has
// raised an exception no further argument is evaluated, every take answers
// its default, and the builtin hands the exception on: `if (a.thrown())
// return a.rethrow(out);` (or `a.rethrow(ctx)` in a wrapper or iterator).
class Args {
public:
  Prefix* const self;   // named in the reports

  // The rest not yet taken is held by the cursor between takes: the
  // builtin's own work, or the code of one argument, may drop the list value
  // that the rest was borrowed from.
  Args(Prefix* self, Expr* args) : self(self), rest_(args) { adjust_count(rest_, 1); }
  // A cursor over the next argument's own list (a pair argument such as
  // (place, index)); an exception raised there becomes this cursor's when
  // the inner cursor ends.
  Args inner() { return Args(self, node(), this); }
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
  // Lets go of the arguments not taken, and of an exception not handed on.
  ~Args() {
    relink(rest());
    if (thrown_) end_thrown();
  }

  bool more() const { return rest_ != nullptr && !thrown_; }
  // True when what is left is one (last) argument, not a list of them.
  bool at_last() const;

  // How the next take finds its argument. By default as get_arg does: the
  // next element of the argument list, or the last expression evaluated, a
  // list value there spreading into the following takes.
  // whole(): everything left, as one expression (a list of several
  // arguments is then one list value).
  Args& whole() {
    how_ = WHOLE;
    return *this;
  }
  // as_written(): the next argument expression as written (take_arg),
  // evaluated once by the take: a list value it gives is one value, and an
  // expression that gives Undef is an Undef argument, not a missing one.
  Args& as_written() {
    how_ = AS_WRITTEN;
    return *this;
  }

  // The next argument as get_arg answers it: its expression, or its value
  // as a node when it is the last one. Floating or owned elsewhere: hold it
  // while later arguments are taken. With whole() the rest, unevaluated.
  Expr* node();
  // The next argument unevaluated, for places and bodies (take_arg).
  Expr* unevaluated() { return as_written().node(); }
  // The next argument node, held.
  Held<Expr> held() { return Held<Expr>(node()); }
  // The next argument evaluated once to a node: an expression taken from
  // the argument list is evaluated now; the last argument is evaluated as
  // get_arg has it (a list value there spreads). Floating or owned
  // elsewhere; null for none or an exception (kept by the cursor).
  Expr* value_node();
  // The rest of the arguments as one expression, evaluated once to a node
  // (a list value stays whole); as value_node otherwise.
  Expr* rest_node();

  // The next argument evaluated and checked: a missing argument answers the
  // default silently, a wrong kind is reported and answers the default.
  long fixed(long dflt = 0);
  double real(double dflt = 0.0);
  bool truth(bool dflt = false);
  HeldString string();
  // The next argument evaluated, of any kind, held.
  HeldValue value();
  // The same, of the given kind: another kind, or none, is reported
  // (ExpectTypeError, as the expect_ checks of a kind do) and gives an
  // empty holder (kind Undef).
  HeldValue value(VType want) { return checked(want, true); }
  // The next argument as a prefix (a functor value), held for the call; as
  // value(Functor) for another kind or none.
  Held<Prefix> prefix();
  // The next argument as a node of the given kind, held; as value(kind)
  // for another kind or none.
  template <class T>
  Held<T> node_of(VType kind) {
    HeldValue v = checked(kind, true);
    return Held<T>(v.kind == kind ? static_cast<T*>(v.cell.expr) : nullptr);
  }
  // The same, but a missing argument gives `dflt` (which may be null),
  // silently.
  template <class T>
  Held<T> node_of(VType kind, T* dflt) {
    HeldValue v = checked(kind, false);
    if (v.kind == kind) return Held<T>(static_cast<T*>(v.cell.expr));
    return Held<T>(missing_ ? dflt : nullptr);
  }

  // The next argument evaluated into `cell`, for a check of the caller's
  // own: answers its expression, to report with and then let go of with
  // drop_arg, or null when there is none or it threw.
  Expr* evaluated(VType& kind, VDatum& cell) { return next_value(kind, cell); }

  // The next argument (the rest with whole()) read as a range, as
  // expect_range reads an argument list: its first element and the rest, a
  // "from.." pair, or a plain upper bound; missing parts keep r's values.
  FixedRange range(FixedRange r);

  // Hand over what is left (floating or owned elsewhere); the cursor no
  // longer lets go of it.
  Expr* rest() {
    how_ = SPREAD;
    adjust_count(rest_, -1);
    return std::exchange(rest_, nullptr);
  }

  // An exception raised while an argument was evaluated. Hand it on as the
  // result (Undef when there is none), or into a wrapper's or an
  // iterator's context, which ends it where it cannot be carried.
  bool thrown() const { return thrown_ != nullptr; }
  VType rethrow(VDatum& out);
  void rethrow(WrapX& ctx);
  void rethrow(P_Iterator::IterContext& ctx);
  // Keep an exception that arose outside the cursor's own takes; no further
  // argument is taken.
  void keep_thrown(Expr* exception);
  // An exception that an evaluation the builtin made itself (a place, say)
  // could not carry, and parked, becomes the cursor's.
  void keep_parked() {
    if (parked_exception) keep_thrown(take_parked_exception());
  }

private:
  enum How : unsigned char { SPREAD, WHOLE, AS_WRITTEN };
  Args(Prefix* self, Expr* args, Args* outer) : self(self), rest_(args), outer_(outer) {
    adjust_count(rest_, 1);
  }
  Expr* rest_;   // carries a count of the cursor's, except while a take splits it
  Args* outer_ = nullptr;
  Expr* thrown_ = nullptr;
  How how_ = SPREAD;
  bool missing_ = false;   // the last take found no argument

  // Evaluate the next argument into a cell; answers its node, for the
  // caller to report and drop, or null when there is none or it threw.
  Expr* next_value(VType& kind, VDatum& cell);
  Expr* evaluate(Expr* e, VType& kind, VDatum& cell) {
    kind = eval_node(e, cell);
    return kind == VType::Exception ? threw(e, cell) : e;
  }
  Expr* threw(Expr* e, VDatum& cell);
  void end_thrown();
  HeldValue checked(VType want, bool report_missing);
  template <class T>
  T converted(Expr* e, T dflt, T (Prefix::*convert)(VType, VDatum&, T)) {
    VType kind;
    VDatum cell;
    if (!e || !evaluate(e, kind, cell)) return dflt;
    T answer = (self->*convert)(kind, cell, dflt);
    drop_arg(e, kind, cell);
    relink_value(kind, cell);
    return answer;
  }
};

// The hot paths of the cursor, inline: an assignment takes its value
// through it on every pass of a loop.

inline Expr* Args::node() {
  How how = how_;
  how_ = SPREAD;
  Expr* e = nullptr;
  if (!thrown_) {
    // get_arg and take_arg see the rest with its own count, so that a
    // floating pair is taken apart (and released) as usual.
    adjust_count(rest_, -1);
    if (how == WHOLE)
      e = std::exchange(rest_, nullptr);
    else if (how == AS_WRITTEN)
      e = take_arg(rest_);
    else
      e = get_arg(rest_, &thrown_);
    adjust_count(rest_, 1);
  }
  missing_ = !e && !thrown_;
  return e;
}

inline Expr* Args::next_value(VType& kind, VDatum& cell) {
  Expr* e = node();
  return e ? evaluate(e, kind, cell) : nullptr;
}

inline long Args::fixed(long dflt) { return converted(node(), dflt, &Prefix::fixed_of); }
inline double Args::real(double dflt) { return converted(node(), dflt, &Prefix::float_of); }
inline bool Args::truth(bool dflt) { return converted(node(), dflt, &Prefix::bool_of); }

inline HeldValue Args::value() {
  VType kind;
  VDatum cell;
  Expr* e = next_value(kind, cell);
  if (!e) return HeldValue();
  drop_arg(e, kind, cell);
  return HeldValue(kind, cell);
}

// Answers an exception that a builtin's own call (of a predicate, a
// mapping function) raised: the value handed up unchanged.
inline VType exception_result(VDatum& out, Expr* thrown) {
  out.expr = thrown;
  return VType::Exception;
}

// The shape of a builtin that makes a node: `make` does the work through
// the cursor in either evaluation mode. An exception raised by an argument,
// or one that `make` leaves in `thrown` (raised by a function it called), is
// the value when a value is asked for, and is dropped when a node is.
class NodeMaker : public PrefixX {
public:
  using PrefixX::PrefixX;
  virtual Expr* make(Args& a, Expr*& thrown) = 0;
  Expr* evalX(Expr* args) override;
  VType evalV(VDatum& out, Expr* args) override;
};
