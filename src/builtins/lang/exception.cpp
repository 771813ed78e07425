// The exception builtin module: throw, raise and return make an exception
// value, try and try_catch end its propagation; the functors' hook that
// turns a return into the call's value and the top level's report of an
// exception that nothing caught.
#include "builtins/lang/exception.h"
#include "core/args.h"
#include "diag/errors.h"
#include "diag/logger.h"
#include "program/functor.h"
#include "program/module.h"

void Except::log(Logger& l) { l.put_cstr("Exception:").put_fixed(is_return).put_octet(':').log_expr(value); }

void Except::release() {
  release_child(value);
  delete this;
}

VType catch_exception(Expr* exception, VDatum& out) {
  Except* ex = as_except(exception);
  if (!ex) {   // no exception of ours: nothing to hand on
    if (exception) release_now(exception);
    return VType::Undef;
  }
  Expr* value = ex->value;
  VType kind = value ? value->evalV(out, false) : VType::Undef;
  protect_value(kind, out);   // the value outlives the exception that held it
  release_now(ex);
  unprotect_value(kind, out);
  return kind;
}

namespace {

// The functors' hook: a return's value, detached from the exception.
Expr* catch_return_value(Expr* exception, bool& caught) {
  Except* ex = as_except(exception);
  if (!ex || !ex->is_return) return nullptr;
  Expr* value = ex->value;
  ex->value = nullptr;
  adjust_count(value, -1);   // the exception's count, given up without releasing
  release_now(ex);
  caught = true;
  return value;
}

void report_exception(Expr* exception) {
  Except* ex = as_except(exception);
  if (ex) report(new ExceptionUncaughtError(ex->value, ex->is_return != 0));
  if (exception) release_now(exception);
}

class P_XcptThrow : public Prefix {
public:
  uint8_t is_return;
  P_XcptThrow(const char* name, unsigned code, int r) : Prefix(name, code), is_return((uint8_t)r) {}
  VType evalV(VDatum& out, Expr* args) override {
    Expr* value = evalX_taken(args);
    if (parked_exception) {   // the value itself threw: that one travels on
      relink(value);
      out.expr = take_parked_exception();
      return VType::Exception;
    }
    out.expr = new ("Exception") Except(is_return, value);
    return VType::Exception;
  }
  // Where a place is asked for (the target of a store, a loop's variable)
  // a throw throws all the same: the exception is parked, and there is no
  // place and no store.
  Expr** evalR(Expr* args) override {
    VDatum cell;
    if (evalV(cell, args) == VType::Exception) park_exception(cell.expr);
    return no_place();
  }
  bool mutateX(Expr*, Expr* args) override {
    evalR(args);
    return false;
  }
  bool mutateV(VType, VDatum&, Expr* args) override {
    evalR(args);
    return false;
  }
};

class P_XcptTry : public Prefix {
public:
  uint8_t catch_into;   // try_catch: store the caught value into the target
  P_XcptTry(const char* name, unsigned code, int c) : Prefix(name, code), catch_into((uint8_t)c) {}
  VType evalV(VDatum& out, Expr* args) override {
    // Nothing thrown and nothing in flight: the expression's value, at the
    // cost of evaluating it (the try's own term has made the native-stack
    // check).
    if (!catch_into && args && !parked_exception) {
      VType kind = eval_node_unchecked(args, out);
      if (__builtin_expect(kind != VType::Exception && !parked_exception && args->ref_count != 0, 1))
        return kind;
      return evaluated(out, args, kind);
    }
    return general(out, args);
  }

private:
  // The rest of the simple case once the expression has been evaluated.
  __attribute__((noinline)) VType evaluated(VDatum& out, Expr* args, VType kind) {
    drop_arg(args, kind, out);
    if (parked_exception) kind = surface_parked(kind, out);
    return kind == VType::Exception ? catch_exception(out.expr, out) : kind;
  }

  __attribute__((noinline)) VType general(VDatum& out, Expr* args) {
    // An exception parked before this try began is not the try's to catch.
    Expr* outer = take_parked_exception();
    Expr* target = nullptr;
    Expr* thrown = nullptr;
    Expr* expr = args;
    if (catch_into) {
      expr = get_arg(args, &thrown);
      target = args;
    }
    VType kind = thrown ? VType::Exception : eval_taken(expr, out);
    if (thrown) out.expr = thrown;
    if (parked_exception) kind = surface_parked(kind, out);
    if (kind == VType::Exception) {
      kind = catch_exception(out.expr, out);
      if (catch_into) {
        // The caught value goes to the target; the try answers nothing.
        protect_value(kind, out);
        if (!mutateX_V(target, kind, out)) refused_store(target);
        unlink_value(kind, out);
        kind = VType::Undef;
      }
    }
    relink(target);
    park_exception(outer);
    return kind;
  }
};

const BuiltinEntry exception_builtins[] = {
    {"throw", OP_NONE, make_with<P_XcptThrow, 0>},
    {"raise", OP_NONE, make_with<P_XcptThrow, 0>},
    {"return", OP_NONE, make_with<P_XcptThrow, 1>},
    {"try", OP_NONE, make_with<P_XcptTry, 0>},
    {"try_catch", OP_NONE, make_with<P_XcptTry, 1>},
};

}   // namespace

int exception_init(int) {
  register_builtins(exception_builtins);
  catch_return = catch_return_value;
  uncaught_exception_handler = report_exception;
  return 0;
}

void exception_cleanup(int) {
  catch_return = nullptr;
  uncaught_exception_handler = nullptr;
}
