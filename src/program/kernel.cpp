// The kernel builtin module: tracing, scope listings, the session's
// arguments and environment, include, clocks, and the parse builtins.
#include <cstring>
#include <x86intrin.h>
#include "compiled/exporter.h"
#include "compiled/importer.h"
#include "core/args.h"
#include "core/session.h"
#include "diag/errors.h"
#include "diag/logger.h"
#include "front/lexer.h"
#include "front/parser.h"
#include "program/extension.h"
#include "program/module.h"

namespace {

class P_Trace : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    int flags = (int)a.fixed(35);
    if (a.thrown()) return a.rethrow(out);
    Module* m = current_module;
    if (!m) return VType::Undef;
    if (a.more()) {
      // Echo one expression with the given flags, inline. The expression is
      // printed after its evaluation, so it is held across it.
      Held<Expr> e(a.rest());
      int saved = m->flags;
      VType kind = e->evalV(out, true);
      m->flags = flags | echo::INLINE;
      syslog->log_result(m, e.get(), kind, out);
      m->flags = saved;
      // The value (often the expression itself) stays alive and floating
      // for the caller when the expression goes.
      protect_value(kind, out);
      e.reset();
      unprotect_value(kind, out);
      return kind;
    }
    int old = m->flags;
    bool was_tracing = old & echo::TRACE, tracing = flags & echo::TRACE;
    if (was_tracing && !tracing) syslog->log_module_leave(m, false);
    m->flags = flags;
    if (!was_tracing && tracing) syslog->log_module_enter(m, false);
    out.fixed = old;
    return VType::Fixed;
  }
};

class P_ShowScope : public Prefix {
public:
  bool prefixes, ordered;
  P_ShowScope(const char* name, unsigned code, bool p, bool o)
      : Prefix(name, code), prefixes(p), ordered(o) {}
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    bool newest_first = ordered && a.truth(false);
    Held<Prefix> p = a.more() ? a.whole().prefix() : Held<Prefix>();
    if (a.thrown()) return a.rethrow(out);
    if (p) p->scope_in(false);
    NameTab* table = static_cast<NameTab*>(prefixes ? prefix_scopes->top() : var_scopes->top());
    if (p) p->scope_out(false);
    syslog->log_scope(table, ordered ? (newest_first ? 1 : -1) : 0);
    out.fixed = table ? (int32_t)table->count : 0;
    return VType::Fixed;
  }
};

class P_Cancel : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    long on = a.fixed(1);
    if (a.thrown()) return a.rethrow(out);
    if (current_module) {
      if (on)
        current_module->mode |= modebit::CANCELLED;
      else
        current_module->mode &= ~modebit::CANCELLED;
    }
    return VType::Undef;
  }
};

class P_Module : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr*) override {
    if (!current_module) return VType::Undef;
    out.prefix = current_module;
    return VType::Functor;
  }
};

class P_Arguments : public PrefixX {
public:
  using PrefixX::PrefixX;
  Expr* evalX(Expr*) override { return current_module ? current_module->args : nullptr; }
};

class P_Environ : public PrefixX {
public:
  using PrefixX::PrefixX;
  Expr* evalX(Expr*) override { return environment_hash; }
};

class P_Version : public PrefixX {
public:
  using PrefixX::PrefixX;
  Expr* evalX(Expr*) override {
    Expr* patch = new ("Version.patch") X_Fixed(ZOT_VERSION & 0xFF);
    Expr* minor = new ("Version.minor") X_Fixed((ZOT_VERSION >> 8) & 0xFF);
    Expr* major = new ("Version.major") X_Fixed((ZOT_VERSION >> 16) & 0xFF);
    return new ("List/version") X_List(major, new ("List/version") X_List(minor, patch));
  }
};

class P_Include : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    HeldString path = a.string();
    if (a.thrown()) return a.rethrow(out);
    if (!path) return VType::Undef;
    if (char* c = path.str.to_cstring()) {   // null for a wide string, which has no 8-bit text
      if (!include_file(c)) report(new IncludeError(c));
      delete[] c;
    }
    out.fixed = 0;
    return VType::Fixed;
  }
};

class P_Clock : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr*) override {
    out.fixed = (int32_t)clock_ticks();
    return VType::Fixed;
  }
};

class P_Ticks : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    long shift = a.fixed(1);
    if (a.thrown()) return a.rethrow(out);
    out.fixed = (int32_t)(uint32_t)(__rdtsc() >> (shift & 63));
    return VType::Fixed;
  }
};

// The path of a file builtin as C text; null for a wide string (no C
// form) and for a text with a NUL inside (it would name another file).
static char* path_text(const HeldString& path) {
  char* c = path.str.to_cstring();
  if (c && std::strlen(c) != path.str.length) {
    delete[] c;
    c = nullptr;
  }
  return c;
}

// The current root module written to a compiled-module file (compiled/).
class P_Export : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    HeldString path = a.string();
    if (a.thrown()) return a.rethrow(out);
    if (!path) return VType::Undef;
    char* c = path_text(path);
    ExportResult r = export_module(c, current_module);
    delete[] c;
    if (r == ExportResult::NotRoot)
      report(new ExportIncludedError());
    else if (r == ExportResult::Failed)
      syslog->put_cstr("Module export failure!\n");
    out.fixed = r == ExportResult::Written ? 1 : 0;
    return VType::Fixed;
  }
};

// A compiled-module file read into the current root module (compiled/).
class P_Import : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    HeldString path = a.string();
    if (a.thrown()) return a.rethrow(out);
    if (!path) return VType::Undef;
    char* c = path_text(path);
    ImportResult r = import_module(c, current_root());
    delete[] c;
    if (r == ImportResult::Failed) syslog->put_cstr("Module import failure!\n");
    out.fixed = r == ImportResult::Read ? 1 : 0;
    return VType::Fixed;
  }
};

// Parses the text argument and answers the framed expression the parse left
// (the wrapped form, or framing bytes inside the text itself), keeping the
// one an enclosing parse may be building. `ok` is false when the argument
// was no 8-bit string or the text did not parse.
Expr* parse_framed(Prefix* self, Expr* args, bool wrap, bool& ok) {
  Args a(self, args);
  HeldString text = a.string();
  ok = false;
  if (!text || text.str.char_size() != 0) return nullptr;
  Expr* saved = parsed_expression;
  parsed_expression = nullptr;
  unsigned len;
  unsigned char size;
  const char* chars = static_cast<const char*>(text.str.fetch(len, size));
  // The text is copied by the lexer: the string may go while it is parsed.
  ok = parse_text(chars ? chars : "", len, wrap) == 0;
  Expr* tree = parsed_expression;
  parsed_expression = saved;
  return tree;
}

class P_EvalCode : public PrefixX {
public:
  using PrefixX::PrefixX;
  Expr* evalX(Expr* args) override {
    bool ok;
    Expr* tree = parse_framed(this, args, true, ok);
    if (!ok) {
      relink(tree);
      return nullptr;
    }
    return tree;
  }
};

class P_EvalSource : public PrefixX {
public:
  using PrefixX::PrefixX;
  Expr* evalX(Expr* args) override {
    bool ok;
    relink(parse_framed(this, args, false, ok));   // statements only: a framed tree is not its result
    return nullptr;
  }
};

// A native extension library loaded and started (program/extension.cpp).
class P_DynaLoad : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    HeldString lib = a.string();
    HeldString entry = a.string();
    long verbosity = a.fixed(0);
    if (a.thrown()) return a.rethrow(out);
    if (!lib || !entry) return VType::Undef;
    char* l = path_text(lib);
    char* e = path_text(entry);
    out.fixed = dynamic_load(l, e, verbosity);
    delete[] l;
    delete[] e;
    return VType::Fixed;
  }
};

const BuiltinEntry kernel_builtins[] = {
    {"x_trace", OP_NONE, make_with<P_Trace>},
    {"x_vars", OP_NONE, make_with<P_ShowScope, false, false>},
    {"x_funcs", OP_NONE, make_with<P_ShowScope, true, false>},
    {"x_vars_ord", OP_NONE, make_with<P_ShowScope, false, true>},
    {"x_funcs_ord", OP_NONE, make_with<P_ShowScope, true, true>},
    {"x_cancel", OP_NONE, make_with<P_Cancel>},
    {"x_module", OP_NONE, make_with<P_Module>},
    {"_arguments", OP_NONE, make_with<P_Arguments>},
    {"_environ", OP_NONE, make_with<P_Environ>},
    {"_version", OP_NONE, make_with<P_Version>},
    {"include", OP_NONE, make_with<P_Include>},
    {"__clock", OP_NONE, make_with<P_Clock>},
    {"__ticks", OP_NONE, make_with<P_Ticks>},
    {"_export", OP_NONE, make_with<P_Export>},
    {"_import", OP_NONE, make_with<P_Import>},
    {"_parse_code", OP_NONE, make_with<P_EvalCode>},
    {"_parse_source", OP_NONE, make_with<P_EvalSource>},
    {"_dynamic_load", OP_NONE, make_with<P_DynaLoad>},
};

}   // namespace

int kernel_init(int) {
  register_builtins(kernel_builtins);
  return 0;
}
