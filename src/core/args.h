// The argument cursor of a builtin and the holders it hands out: every
// argument is taken through one cursor, each with the calling prefix's
// typed check, and whatever the builtin did not take is let go when the
// cursor goes out of scope. A value taken is held (counted) by its holder
// for as long as the builtin uses it, so evaluating a later argument cannot
// free it.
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
  explicit operator bool() const { return p != nullptr; }
  // Hand the node on (as a result, or to a container that links it): the
  // count is given up without releasing, so it is floating again unless
  // somebody else holds it.
  T* hand_on() {
    T* x = std::exchange(p, nullptr);
    if (x) x->ref_count--;
    return x;
  }
};

// A value of any kind held for the holder's lifetime: its string buffer,
// prefix or node is counted. An exception is never held here: the cursor
// keeps it apart.
class HeldValue {
public:
  VType kind = VType::Undef;
  VDatum cell;

  HeldValue() { cell.expr = nullptr; }
  HeldValue(VType k, const VDatum& c) : kind(k), cell(c) { link_value(kind, cell); }
  HeldValue(HeldValue&& o) noexcept : kind(std::exchange(o.kind, VType::Undef)), cell(o.cell) {}
  HeldValue& operator=(HeldValue&& o) noexcept;
  HeldValue(const HeldValue&) = delete;
  HeldValue& operator=(const HeldValue&) = delete;
  ~HeldValue() { unlink_value(kind, cell); }

  // Hand the value on as a result: left floating (or owned elsewhere).
  VType hand_to(VDatum& out);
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

class Args {
public:
  Prefix* const self;   // named in the reports

  Args(Prefix* self, Expr* args) : self(self), rest_(args) {}
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
  // Lets go of the arguments not taken, and of an exception not handed on.
  ~Args();

  bool more() const { return rest_ != nullptr && !thrown_; }

  // The next argument as get_arg answers it: its expression, or its value
  // as a node when it is the last one (a list value there spreads into the
  // following arguments). Floating or owned elsewhere: hold it while later
  // arguments are taken.
  Expr* node();
  // The next argument unevaluated, for places and bodies (take_arg).
  Expr* unevaluated();
  // The next argument node, held.
  Held<Expr> held() { return Held<Expr>(node()); }

  // The next argument evaluated and checked: a missing argument answers the
  // default silently, a wrong kind is reported and answers the default.
  long fixed(long dflt = 0);
  double real(double dflt = 0.0);
  bool truth(bool dflt = false);
  HeldString string();
  // The next argument evaluated, of any kind, held.
  HeldValue value();
  // The next argument as a prefix (a functor value), held for the call.
  Held<Prefix> prefix();
  // The next argument as a node of the given kind; another kind is reported
  // (ExpectTypeError) and gives an empty holder.
  template <class T>
  Held<T> node_of(VType kind) {
    return Held<T>(static_cast<T*>(checked_node(kind)));
  }

  // The rest of the arguments as a range (expect_range on what is left).
  FixedRange range(FixedRange r);

  // The whole rest of the arguments read as one operand, for the builtins
  // whose last operand is "the rest": several remaining arguments evaluate
  // to a list, which is a wrong kind. No rest answers the default silently.
  long rest_fixed(long dflt = 0);
  HeldString rest_string();

  // Hand over what is left; the cursor no longer lets go of it.
  Expr* rest() { return std::exchange(rest_, nullptr); }

  // An exception raised while an argument was evaluated: once there is
  // one, no further argument is evaluated and every take answers its
  // default. Hand it on with rethrow.
  bool thrown() const { return thrown_ != nullptr; }
  VType rethrow(VDatum& out);

private:
  Expr* rest_;
  Expr* thrown_ = nullptr;

  // Evaluate the next argument (or, with `whole`, the whole rest) into a
  // cell; answers its node, for the caller to report and drop, or null when
  // there is none or it threw.
  Expr* next_value(VType& kind, VDatum& cell, bool whole = false);
  long fixed_from(Expr* e, VType kind, VDatum& cell, long dflt);
  HeldString string_from(Expr* e, VType kind, VDatum& cell);
  bool checked(VType want, VDatum& cell);
  Expr* checked_node(VType kind);
};
