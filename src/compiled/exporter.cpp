// The compiled-module writer, and the export operations of the node, name
// and prefix classes (declared with their classes, kept here beside the
// encoding they write, as the printing routines live with the logger).
#include "compiled/exporter.h"
#include <sys/stat.h>
#include <cstring>
#include "compiled/format.h"
#include "program/class.h"
#include "program/functor.h"
#include "program/module.h"
#include "program/names.h"
#include "textio/stream.h"

using namespace zox;

namespace {

// Shared values are written as trees: a value that shares its parts
// (a list built as [l l] again and again) can stand for more nodes than any
// file should hold. Past this many visits of shared nodes with parts the
// rest is not written. Unshared data (a list of millions of elements)
// counts nothing against it.
constexpr uint64_t MAX_SHARED = uint64_t(1) << 22;

// Inline prefixes nest as deep as definitions nest in one source; the
// reader refuses deeper nesting, so the writer does not write it.
constexpr unsigned MAX_INLINE_DEPTH = 64;

template <class F>
void for_each_by_ordinal(NameTab* t, F fn) {
  if (!t || t->count == 0) return;
  std::vector<Name*> by_ordinal(t->count, nullptr);
  t->for_each([&](Name* e) {
    if (e->ordinal < by_ordinal.size()) by_ordinal[e->ordinal] = e;
    return false;
  });
  for (Name* e : by_ordinal) fn(e);
}

// The variable and prefix tables of a definition that has them.
bool tables_of(Prefix* p, NameTab*& vars, NameTab*& pfxs) {
  if (P_Functor* f = dynamic_cast<P_Functor*>(p)) {
    vars = f->vars;
    pfxs = f->pfxs;
    return true;
  }
  if (P_Class* c = dynamic_cast<P_Class*>(p)) {
    vars = c->vars;
    pfxs = c->pfxs;
    return true;
  }
  return false;
}

}   // namespace

// ---- the pointer set ----------------------------------------------------------------

size_t PointerSet::home(const void* p) const {
  uint64_t h = (uint64_t)(uintptr_t)p * 0x9E3779B97F4A7C15ull;
  return (size_t)(h >> 20) & (slots.size() - 1);
}

bool PointerSet::contains(const void* p) const {
  if (slots.empty()) return false;
  for (size_t i = home(p);; i = (i + 1) & (slots.size() - 1)) {
    if (slots[i] == p) return true;
    if (!slots[i]) return false;
  }
}

void PointerSet::insert(const void* p) {
  if ((used + 1) * 2 > slots.size()) {
    std::vector<const void*> old;
    old.swap(slots);
    slots.assign(old.empty() ? 64 : old.size() * 2, nullptr);
    used = 0;
    for (const void* q : old)
      if (q) insert(q);
  }
  size_t i = home(p);
  while (slots[i] && slots[i] != p) i = (i + 1) & (slots.size() - 1);
  if (!slots[i]) used++;
  slots[i] = p;
}

// Removal shifts back the entries of the run after the hole, so that every
// entry stays reachable from its home slot.
void PointerSet::erase(const void* p) {
  if (slots.empty()) return;
  size_t mask = slots.size() - 1, i = home(p);
  while (slots[i] != p) {
    if (!slots[i]) return;
    i = (i + 1) & mask;
  }
  slots[i] = nullptr;
  used--;
  for (size_t j = (i + 1) & mask; slots[j]; j = (j + 1) & mask) {
    size_t h = home(slots[j]);
    // The entry at j may fill the hole at i when its home is not in (i, j].
    if ((j > i && (h <= i || h > j)) || (j < i && (h <= i && h > j))) {
      slots[i] = slots[j];
      slots[j] = nullptr;
      i = j;
    }
  }
}

// The predefined prefixes by address, looked up for every reference to a
// builtin instead of scanning the table.
Exporter::Exporter(Stream* s, RootModule* m) : out(s), module(m) {
  for (unsigned code = PREDEF_COUNT; code-- > 1;)
    if (predef_table[code]) codes[predef_table[code]] = code;   // the lowest code wins, as predef_code
}

Exporter::~Exporter() { flush(); }

unsigned Exporter::code_of(const Prefix* p) const {
  auto at = codes.find(p);
  return at == codes.end() ? 0 : at->second;
}

// ---- primitives ------------------------------------------------------------------

// Bytes collect in the exporter's own buffer and go to the stream in blocks.
void Exporter::flush() {
  if (used) ok_ = out->put_chars(buffer, used) && ok_;
  used = 0;
}

void Exporter::put_byte(unsigned b) {
  if (used == sizeof buffer) flush();
  buffer[used++] = (char)(unsigned char)b;
}

void Exporter::put_varint(uint32_t v) {
  unsigned char buf[5];
  unsigned n = 0;
  while (v >= 0x80) {
    buf[n++] = (unsigned char)(v | 0x80);
    v >>= 7;
  }
  buf[n++] = (unsigned char)v;
  put_bytes(buf, n);
}

void Exporter::put_int32(int32_t v) {
  uint32_t u = (uint32_t)v;
  unsigned char buf[4] = {
      (unsigned char)u, (unsigned char)(u >> 8), (unsigned char)(u >> 16), (unsigned char)(u >> 24)};
  put_bytes(buf, 4);
}

void Exporter::put_float64(double v) {
  uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  unsigned char buf[8];
  for (int i = 0; i < 8; i++) buf[i] = (unsigned char)(u >> (8 * i));
  put_bytes(buf, 8);
}

void Exporter::put_bytes(const void* data, size_t n) {
  if (n == 0) return;   // a missing name has no text to copy
  const char* p = static_cast<const char*>(data);
  if (n <= sizeof buffer - used) {
    std::memcpy(buffer + used, p, n);
    used += (unsigned)n;
    return;
  }
  flush();
  while (n > 0) {
    unsigned chunk = n > 0x40000000u ? 0x40000000u : (unsigned)n;
    ok_ = out->put_chars(p, chunk) && ok_;
    p += chunk;
    n -= chunk;
  }
}

void Exporter::put_name(const char* text) {
  size_t n = text ? std::strlen(text) : 0;
  if (n > NAME_TEXT_MAX) n = NAME_TEXT_MAX;
  put_bytes(text, n);
  put_byte(0);
}

void Exporter::put_marker(const char* text) { put_bytes(text, std::strlen(text) + 1); }

void Exporter::message(const char* text) {
  if (!SysErr) return;
  SysErr->put_cstr(text);
  SysErr->put_octet('\n');
}

// ---- expressions -------------------------------------------------------------------

void Exporter::then(Expr* child) {
  if (children) children->push_back({child, 0, Item::EXPR});
}

void Exporter::then_varint(uint32_t v) {
  if (children) children->push_back({nullptr, v, Item::VARINT});
}

void Exporter::put_expr(Expr* root) {
  std::vector<Item> work;
  std::vector<Item> kids;
  std::vector<Item>* saved = children;
  children = &kids;
  work.push_back({root, 0, Item::EXPR});
  while (!work.empty()) {
    Item t = work.back();
    work.pop_back();
    if (t.kind == Item::CLOSE) {
      open.erase(t.e);
      continue;
    }
    if (t.kind == Item::VARINT) {
      put_varint(t.value);
      continue;
    }
    if (!t.e) {
      put_byte(T_NULL);
      continue;
    }
    // A node inside itself: a cycle reachable from here enters it through a
    // node held twice (by the way here and by the cycle), so only those
    // need to be looked for.
    bool shared = t.e->ref_count >= 2;
    if (shared && open.contains(t.e)) {
      message("Exporting: cyclic Expr");
      continue;
    }
    // Writing costs evaluation steps too (unlimited but in a fuzzing build).
    if ((++nodes & 1023) == 0 && !eval_budget_spend()) oversized_now();
    if (oversized) continue;
    kids.clear();
    t.e->expo(*this);
    if (kids.empty()) continue;
    if (shared) {
      if (++shared_visits > MAX_SHARED) oversized_now();
      open.insert(t.e);
      work.push_back({t.e, 0, Item::CLOSE});
    }
    for (size_t i = kids.size(); i-- > 0;) work.push_back(kids[i]);
  }
  children = saved;
}

void Exporter::oversized_now() {
  if (!oversized) message("Exporting: oversized Expr");
  oversized = true;
}

// ---- references ----------------------------------------------------------------------

// Where a named prefix lives: the base table (module, inline prefix or
// system scope) and the ordinals from there down to the prefix.
struct Exporter::Path {
  uint32_t base = R_NONE;
  std::vector<uint32_t> ordinals;   // innermost first; the last one is in the base table
};

// A named prefix's way from a table a reference can name. Owners are
// never written inline here: an anonymous owner is only reachable while it
// is the inline prefix being written.
bool Exporter::resolve(Prefix* p, Path& path) {
  for (Prefix* at = p; at;) {
    Name* n = at->name;
    NameTab* t = n ? n->table : nullptr;
    if (!t) return false;
    path.ordinals.push_back(n->ordinal);
    if (t == static_cast<NameTab*>(module->pfxs)) {
      path.base = R_MODULE;
      return true;
    }
    NameTab *avars, *apfxs;
    if (anon && tables_of(anon, avars, apfxs) && t == apfxs) {
      path.base = R_ANON;
      return true;
    }
    if (t == static_cast<NameTab*>(system_prefix_scope())) {
      if (at != p) return false;
      path.base = R_BUILTIN;
      return true;
    }
    Prefix* owner = t->owner();
    NameTab *ovars, *opfxs;
    if (!owner || !tables_of(owner, ovars, opfxs) || t != opfxs) return false;
    at = owner;
  }
  return false;
}

void Exporter::put_path(const Path& path) {
  size_t hops = path.ordinals.size() - 1;
  for (size_t i = 0; i < hops; i++) put_varint(R_OWNER);
  put_varint(path.base);
  for (size_t i = path.ordinals.size(); i-- > 0;) put_varint(path.ordinals[i]);
}

void Exporter::put_prefix_ref(Prefix* p) {
  if (!p) {
    put_varint(R_NONE);
    return;
  }
  // Only builtins (and anonymous prefixes) can be predefined ones: the
  // table is not scanned for every reference to a definition.
  NameTab* t = p->name ? p->name->table : nullptr;
  if (!t || t == static_cast<NameTab*>(system_prefix_scope())) {
    if (unsigned code = code_of(p)) {
      put_varint(R_CODE_BASE + code);
      return;
    }
  }
  if (!p->name) {
    put_inline(p);
    return;
  }
  Path path;
  if (resolve(p, path)) {
    put_path(path);
    return;
  }
  message("Exporting: unknown Name");
  put_varint(R_NONE);
}

void Exporter::put_inline(Prefix* p) {
  // An anonymous prefix inside its own definition (a virtual implementation
  // that names itself) cannot be written as a tree.
  if (inlining.contains(p)) {
    message("Exporting: cyclic Expr");
    put_varint(R_NONE);
    return;
  }
  if (inline_depth >= MAX_INLINE_DEPTH || native_stack_low()) {
    oversized_now();
    put_varint(R_NONE);
    return;
  }
  put_varint(R_INLINE);
  Prefix* saved = anon;
  anon = p;
  inlining.insert(p);
  inline_depth++;
  p->expo_decls(*this);
  p->expo_defs(*this);
  inline_depth--;
  inlining.erase(p);
  anon = saved;
}

bool Exporter::can_reference(AnyVar* var) {
  NameTab* t = var ? var->table : nullptr;
  if (!t) return false;
  if (t == static_cast<NameTab*>(module->vars)) return true;
  NameTab *vars, *pfxs;
  if (anon && tables_of(anon, vars, pfxs) && t == vars) return true;
  Prefix* owner = t->owner();
  if (!owner || !tables_of(owner, vars, pfxs) || t != vars) return false;
  if (!owner->name) return false;   // an anonymous owner other than the inline one
  Path path;
  return resolve(owner, path);
}

bool Exporter::put_var_ref(AnyVar* var) {
  if (!can_reference(var)) return false;
  NameTab* t = var->table;
  NameTab *vars, *pfxs;
  if (t == static_cast<NameTab*>(module->vars)) {
    put_varint(R_MODULE);
  } else if (anon && tables_of(anon, vars, pfxs) && t == vars) {
    put_varint(R_ANON);
  } else {
    put_varint(R_OWNER);
    Path path;
    resolve(t->owner(), path);
    put_path(path);
  }
  put_varint(var->ordinal);
  return true;
}

// ---- tables ---------------------------------------------------------------------------

void Exporter::put_decls(NameTab* names) {
  put_varint(names ? names->count : 0);
  for_each_by_ordinal(names, [this](Name* e) {
    if (e)
      e->expo(*this, true);
    else
      put_name(nullptr);
  });
}

void Exporter::put_prefix_defs(PrefixScope* pfxs) {
  unsigned ordinal = 0;
  for_each_by_ordinal(pfxs, [this, &ordinal](Name* e) {
    put_varint(ordinal++);
    Prefix* p = e ? static_cast<PrefixName*>(e)->prefix : nullptr;
    if (p)
      p->expo_defs(*this);
    else
      message("Exporting: base Prefix");
  });
}

// Member index + 1 and the flags of each parameter, then 0. A default
// value follows its parameter's flags.
void Exporter::put_params(Param* params) {
  for (Param* p = params; p; p = p->next) {
    put_varint((uint32_t)p->index + 1);
    put_varint((p->lazy ? PARAM_LAZY : 0) | (p->dflt ? PARAM_DEFAULT : 0));
    if (p->dflt) put_expr(p->dflt);
  }
  put_varint(0);
}

void Exporter::write_module() {
  put_marker(HEADER);
  put_name(module->path());
  put_decls(module->vars);
  put_decls(module->pfxs);
  for_each_by_ordinal(module->vars, [this](Name* e) {
    AnyVar* v = dynamic_cast<AnyVar*>(e);
    Expr** place = v ? v->ref() : nullptr;
    put_expr(place && place != &null_ref ? *place : nullptr);
  });
  put_prefix_defs(module->pfxs);
  put_marker(TRAILER);
}

ExportResult export_module(const char* path, Module* current) {
  if (!current || !current->is_root()) return ExportResult::NotRoot;
  if (!path) return ExportResult::Failed;
  // A pipe would hold the export until something reads it.
  struct stat st;
  if (stat(path, &st) == 0 && S_ISFIFO(st.st_mode)) return ExportResult::Failed;
  Stream* out = new ("Exporter/Output") Stream();
  // Truncated: a shorter module written over a longer file leaves nothing behind.
  if (!out->open_path(path, IO_WRONLY | IO_CREAT | IO_TRUNC | IO_BINARY)) {
    relink(out);
    return ExportResult::Failed;
  }
  link(out);
  bool ok;
  {
    Exporter e(out, static_cast<RootModule*>(current));
    e.write_module();
    e.flush();
    ok = e.ok();
  }
  ok = out->flush() && ok;
  ok = out->close() && ok;
  unlink(out);
  return ok ? ExportResult::Written : ExportResult::Failed;
}

// ---- the export operations of the nodes ---------------------------------------------------

void Expr::expo(Exporter& e) { e.message("Exporting: unknown Expr"); }

void X_Fixed::expo(Exporter& e) {
  if (value == 0) {
    e.put_byte(T_ZERO);
  } else if (value > 0 && value <= SMALL_INT) {
    e.put_byte(T_POS);
    e.put_varint((uint32_t)value);
  } else if (value < 0 && value >= -SMALL_INT) {
    e.put_byte(T_NEG);
    e.put_varint((uint32_t)-value);
  } else {
    e.put_byte(T_INT32);
    e.put_int32(value);
  }
}

void X_Float::expo(Exporter& e) {
  e.put_byte(T_FLOAT);
  e.put_float64(value);
}

void X_String::expo(Exporter& e) {
  unsigned length;
  unsigned char size;
  const void* chars = str.fetch(length, size);
  if (length == 0) {
    e.put_byte(T_EMPTY);
    return;
  }
  static const uint8_t one[] = {T_CHAR8, T_CHAR16, T_CHAR32};
  static const uint8_t many[] = {T_STR8, T_STR16, T_STR32};
  if (size > 2) size = 2;
  if (length == 1) {
    e.put_byte(one[size]);
  } else {
    e.put_byte(many[size]);
    e.put_varint(length);
  }
  // Characters little-endian, whatever the host's order.
  if (size == 0) {
    e.put_bytes(chars, length);
    return;
  }
  unsigned char buf[256];
  unsigned width = 1u << size, used = 0;
  for (unsigned i = 0; i < length; i++) {
    uint32_t c = str.char_at(i);
    for (unsigned b = 0; b < width; b++) buf[used++] = (unsigned char)(c >> (8 * b));
    if (used + width > sizeof buf) {
      e.put_bytes(buf, used);
      used = 0;
    }
  }
  e.put_bytes(buf, used);
}

// A pair whose tail is not a pair is one pair; otherwise the whole chain
// of pairs along the tails, its heads and its last tail.
void X_List::expo(Exporter& e) {
  X_List* next = tail ? tail->as_list() : nullptr;
  if (!next) {
    e.put_byte(T_PAIR);
    e.then(head);
    e.then(tail);
    return;
  }
  uint32_t n = 0;
  for (X_List* p = next; p; p = p->tail ? p->tail->as_list() : nullptr) n++;
  e.put_byte(T_CHAIN);
  e.put_varint(n);
  X_List* p = this;
  for (;;) {
    e.then(p->head);
    X_List* q = p->tail ? p->tail->as_list() : nullptr;
    if (!q) break;
    p = q;
  }
  e.then(p->tail);
}

void X_Term::expo(Exporter& e) {
  e.put_byte(T_TERM);
  e.put_prefix_ref(prefix);
  e.then(args);
}

// The result, then the statements from the last to the first.
void X_Block::expo(Exporter& e) {
  e.put_byte(T_BLOCK);
  e.then(result);
  std::vector<Expr*> in_order;
  for (SNode* n = stmts; n; n = n->next) in_order.push_back(n->stmt);
  e.then_varint((uint32_t)in_order.size());
  for (size_t i = in_order.size(); i-- > 0;) e.then(in_order[i]);
}

void X_Variable::expo(Exporter& e) {
  if (!e.can_reference(var)) {
    e.message("Exporting: unknown Name");
    e.put_byte(T_NULL);
    return;
  }
  e.put_byte(T_VAR);
  e.put_var_ref(var);
}

void X_Const::expo(Exporter& e) {
  e.put_byte(T_CONST);
  e.put_prefix_ref(constant);
}

void X_Prefix::expo(Exporter& e) {
  e.put_byte(T_PREFIX);
  e.put_prefix_ref(prefix);
}

void X_Object::expo(Exporter& e) {
  e.put_byte(T_OBJECT);
  e.put_prefix_ref(cls);
  int32_t n = cls ? cls->nmembers : 0;
  for (int32_t i = 0; i < n; i++) e.then(i < count ? members[i] : nullptr);
}

void DefFunctor::expo(Exporter& e) {
  e.put_byte(T_DEFFUNC);
  e.put_prefix_ref(functor);
}

void DefClass::expo(Exporter& e) {
  e.put_byte(T_DEFCLASS);
  e.put_prefix_ref(cls);
}

// A group definition has no node in the file; its functors are declared
// where they live. It stands as null, so that the file stays readable.
void GroupDefFunctor::expo(Exporter& e) { e.put_byte(T_NULL); }

// ---- names --------------------------------------------------------------------------------

void Name::expo(Exporter& e, bool) { e.message("Exporting: unknown Name"); }

void AnyVar::expo(Exporter& e, bool declaration) {
  if (declaration)
    e.put_name(text);
  else if (!e.put_var_ref(this))
    e.message("Exporting: unknown Name");
}

void PrefixName::expo(Exporter& e, bool declaration) {
  if (!declaration) {
    e.put_prefix_ref(prefix);
    return;
  }
  e.put_name(text);
  if (prefix)
    prefix->expo_decls(e);
  else
    e.message("Exporting (pre): base Prefix");
}

// ---- prefixes -------------------------------------------------------------------------------

void Prefix::expo_decls(Exporter& e) { e.message("Exporting (pre): base Prefix"); }
void Prefix::expo_defs(Exporter& e) { e.message("Exporting: base Prefix"); }

void P_Functor::expo_decls(Exporter& e) {
  e.put_byte(D_FUNCTOR);
  e.put_decls(vars);
  e.put_decls(pfxs);
}

void P_Functor::expo_defs(Exporter& e) {
  e.put_params(params);
  e.put_prefix_defs(pfxs);
  e.put_expr(body);
}

void P_Class::expo_decls(Exporter& e) {
  if (base) {
    e.put_byte(D_DERIVED);
    e.put_prefix_ref(base);
  } else {
    e.put_byte(D_CLASS);
  }
  e.put_decls(vars);
  e.put_decls(pfxs);
}

void P_Class::expo_defs(Exporter& e) {
  e.put_params(members);
  e.put_expr(ctor);
  e.put_expr(dtor);
  e.put_prefix_defs(pfxs);
}
