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
    Module* m = current_module;
    Expr* first = get_arg(args);
    int flags = (int)expect_fixed(first, 35);
    if (!m) return VType::Undef;
    if (args) {
      // Echo one expression with the given flags, inline.
      Expr* e = link(args);
      int saved = m->flags;
      VType kind = e->evalV(out, true);
      m->flags = flags | echo::INLINE;
      syslog->log_result(m, e, kind, out);
      m->flags = saved;
      // Drop the count taken on the expression, keeping what the cell holds
      // (often the expression itself) alive and floating for the caller.
      if (kind == VType::String)
        out.str.link();
      else if (kind == VType::Functor)
        link_prefix(out.prefix);
      else if (is_node_kind(kind))
        adjust_count(out.expr, 1);
      unlink(e);
      if (kind == VType::String) {
        if (out.str.buffer) out.str.buffer->ref_count--;
      } else if (kind == VType::Functor) {
        if (out.prefix) out.prefix->ref_count--;
      } else if (is_node_kind(kind))
        adjust_count(out.expr, -1);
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
  P_ShowScope(const char* name, bool p, bool o) : Prefix(name, 0), prefixes(p), ordered(o) {}
  VType evalV(VDatum& out, Expr* args) override {
    bool newest_first = false;
    if (ordered) newest_first = expect_bool(get_arg(args), false);
    Prefix* p = args ? expect_prefix(args) : nullptr;
    if (p) p->scope_in(false);
    NameTab* table = static_cast<NameTab*>(prefixes ? prefix_scopes->top() : var_scopes->top());
    if (p) p->scope_out(false);
    syslog->log_scope(table, ordered ? (newest_first ? 1 : -1) : 0);
    out.fixed = table ? (int32_t)table->count : 0;
    relink_prefix(p);
    return VType::Fixed;
  }
};

class P_Cancel : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum&, Expr* args) override {
    long on = expect_fixed(get_arg(args), 1);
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

// Takes the single path or text argument of the file and parse builtins.
// Answers false (nothing to do) when the argument is not a string; a wide
// string has no 8-bit text, which `narrow` reports as false.
static bool take_text(Prefix* self, Expr* args, S_string& text, bool& narrow) {
  Expr* first = get_arg(args);
  relink(args);   // further arguments are ignored; the rest of an evaluated list is floating
  if (!self->expect_string(first, text)) return false;
  narrow = text.char_size() == 0;
  return true;
}

class P_Include : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    S_string path;
    bool narrow;
    if (!take_text(this, args, path, narrow)) return VType::Undef;
    if (narrow) {
      char* c = path.to_cstring();
      if (!include_file(c)) report(new IncludeError(c));
      delete[] c;
    }
    path.relink();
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
    long shift = expect_fixed(get_arg(args), 1);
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

static int parse_string(Prefix* self, Expr* args, bool wrap, bool& parsed) {
  S_string text;
  bool narrow;
  parsed = false;
  if (!take_text(self, args, text, narrow)) return 0;
  int result = 0;
  if (narrow) {
    unsigned len;
    unsigned char size;
    const char* chars = static_cast<const char*>(text.fetch(len, size));
    // The text is copied by the lexer before the string is let go.
    result = parse_text(chars ? chars : "", len, wrap);
    parsed = true;
  }
  text.relink();
  return result;
}

// Parses the text argument and answers the framed expression the parse left
// (the wrapped form, or framing bytes inside the text itself), keeping the
// one an enclosing parse may be building.
static Expr* parse_framed(Prefix* self, Expr* args, bool wrap, bool& ok) {
  Expr* saved = parsed_expression;
  parsed_expression = nullptr;
  bool parsed;
  int result = parse_string(self, args, wrap, parsed);
  Expr* tree = parsed_expression;
  parsed_expression = saved;
  ok = parsed && result == 0;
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
    {"x_trace", 0, make_with<P_Trace>},
    {"x_vars",
     0,
     [](const char* n, unsigned) -> Prefix* { return new (primary_pfx) P_ShowScope(n, false, false); }},
    {"x_funcs",
     0,
     [](const char* n, unsigned) -> Prefix* { return new (primary_pfx) P_ShowScope(n, true, false); }},
    {"x_vars_ord",
     0,
     [](const char* n, unsigned) -> Prefix* { return new (primary_pfx) P_ShowScope(n, false, true); }},
    {"x_funcs_ord",
     0,
     [](const char* n, unsigned) -> Prefix* { return new (primary_pfx) P_ShowScope(n, true, true); }},
    {"x_cancel", 0, make_with<P_Cancel>},
    {"x_module", 0, make_with<P_Module>},
    {"_arguments", 0, make_with<P_Arguments>},
    {"_environ", 0, make_with<P_Environ>},
    {"_version", 0, make_with<P_Version>},
    {"include", 0, make_with<P_Include>},
    {"__clock", 0, make_with<P_Clock>},
    {"__ticks", 0, make_with<P_Ticks>},
    {"_export", 0, make_with<P_Export>},
    {"_import", 0, make_with<P_Import>},
    {"_parse_code", 0, make_with<P_EvalCode>},
    {"_parse_source", 0, make_with<P_EvalSource>},
    {"_dynamic_load", 0, make_with<P_DynaLoad>},
};

}   // namespace

int kernel_init(int) {
  register_builtins(kernel_builtins);
  return 0;
}
