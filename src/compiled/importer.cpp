// The compiled-module reader, and the import operations of the prefix
// classes (declared with their classes, kept here beside the decoding).
// The input is anyone's file: every count is checked against the bytes
// left, nothing recurses deeper than the definitions nest (which is
// bounded), and an input that ends early reads as nothing from there on.
#include "compiled/importer.h"
#include <sys/stat.h>
#include <cstdio>
#include <cstring>
#include "compiled/format.h"
#include "core/chars.h"
#include "diag/errors.h"
#include "diag/logger.h"
#include "program/class.h"
#include "program/functor.h"
#include "program/module.h"
#include "program/names.h"
#include "textio/stream.h"

using namespace zox;

namespace {

// Inline prefixes inside the bodies of inline prefixes: the exporter
// writes no deeper, and each level costs native stack.
constexpr unsigned MAX_INLINE_DEPTH = 64;

Logger& put_unsigned(Logger& l, uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%llu", (unsigned long long)v);
  return l.put_cstr(text);
}

Logger& put_signed(Logger& l, int64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%lld", (long long)v);
  return l.put_cstr(text);
}

// Numbers in definitions are the source's literals, which nothing updates
// in place; a number that is a variable's whole value is what an assignment
// leaves there, which may be.
Expr* new_fixed(int32_t v, bool literal) {
  return literal ? new ("Fixed/im") X_Fixed_L(v) : new ("Fixed/im") X_Fixed(v);
}
Expr* new_float(double v, bool literal) {
  return literal ? new ("Float/im") X_Float_L(v) : new ("Float/im") X_Float(v);
}

}   // namespace

// ---- linkers --------------------------------------------------------------------------

VarLinker::VarLinker(Prefix* o, unsigned n) : owner(o), count(n) {
  entries = n ? new ("Var/Links") Name*[n] : nullptr;
  for (unsigned i = 0; i < n; i++) entries[i] = nullptr;
}

VarLinker::~VarLinker() {
  for (unsigned i = 0; i < count; i++) unlink_name(entries[i]);
  delete[] entries;
}

FuncLinker::FuncLinker(Prefix* o, unsigned n) : owner(o), count(n) {
  prefixes = n ? new ("Functor/Links") Prefix*[n] : nullptr;
  vars = n ? new ("Func.Vars/Links") VarLinker*[n] : nullptr;
  funcs = n ? new ("Func.Funcs/Links") FuncLinker*[n] : nullptr;
  for (unsigned i = 0; i < n; i++) {
    prefixes[i] = nullptr;
    vars[i] = nullptr;
    funcs[i] = nullptr;
  }
}

// The nested linkers go first: they hold entries of the prefixes' tables,
// and a prefix only the linker holds (a redefinition) goes with it.
FuncLinker::~FuncLinker() {
  for (unsigned i = 0; i < count; i++) {
    delete vars[i];
    delete funcs[i];
    unlink_prefix(prefixes[i]);
  }
  delete[] prefixes;
  delete[] vars;
  delete[] funcs;
}

// ---- the importer ------------------------------------------------------------------------

Importer::Importer(Stream* s, RootModule* m, const unsigned char* bytes, size_t length)
    : in(s), module(m), data(bytes), size(length) {}

Importer::~Importer() {
  free_linkers();
  let_go_replaced();
}

void Importer::free_linkers() {
  VarLinker* v = vars;
  FuncLinker* f = funcs;
  vars = nullptr;
  funcs = nullptr;
  delete v;
  delete f;
}

int Importer::get_byte() {
  if (pos < size) return data[pos++];
  exhausted = true;
  return -1;
}

// Groups of 7 bits, lowest first; at most 6 bytes, groups beyond 32 bits
// ignored.
uint32_t Importer::get_varint() {
  uint32_t v = 0;
  for (unsigned i = 0; i < 6; i++) {
    int b = get_byte();
    if (b < 0) return 0;
    if (i * 7 < 32) v |= (uint32_t)(b & 0x7F) << (i * 7);
    if (!(b & 0x80)) break;
  }
  return v;
}

bool Importer::get_bytes(void* dst, size_t n) {
  if (n > remaining()) {
    pos = size;
    exhausted = true;
    return false;
  }
  if (n) std::memcpy(dst, data + pos, n);
  pos += n;
  return true;
}

int32_t Importer::get_int32() {
  unsigned char b[4];
  if (!get_bytes(b, 4)) return 0;
  return (int32_t)((uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24);
}

double Importer::get_float64() {
  unsigned char b[8];
  if (!get_bytes(b, 8)) return 0.0;
  uint64_t u = 0;
  for (int i = 0; i < 8; i++) u |= (uint64_t)b[i] << (8 * i);
  double v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

// The text up to its 0 byte, or 127 bytes of it (then a 0 that follows is
// taken too).
void Importer::get_name(char (&text)[128]) {
  unsigned n = 0;
  while (n < NAME_TEXT_MAX) {
    int b = get_byte();
    if (b <= 0) break;
    text[n++] = (char)b;
  }
  if (n == NAME_TEXT_MAX && pos < size && data[pos] == 0) pos++;
  text[n] = 0;
}

bool Importer::count_fits(uint64_t count, uint64_t each) {
  if (count <= remaining() / (each ? each : 1)) return true;
  pos = size;
  exhausted = true;
  return false;
}

void Importer::illegal_tag(unsigned tag, const char* context) {
  syslog->put_octet('\a').put_cstr("Illegal tag: ").put_hex(2, tag & 0xFF);
  syslog->put_cstr(" (at ").put_cstr(context).put_cstr(")!\n");
}

void Importer::ordinal_error(const char* context, long ordinal, unsigned count) {
  syslog->put_cstr("Ordinal error: at ").put_cstr(context).put_cstr(": ");
  put_signed(*syslog, ordinal).put_cstr(" > ");
  put_unsigned(*syslog, count).put_cstr("!\n");
}

void Importer::ordinal_mismatch(uint32_t read, unsigned expected) {
  syslog->put_octet('\a').put_cstr("Ordinal mismatch: ");
  put_unsigned(*syslog, read).put_cstr(" <> ");
  put_unsigned(*syslog, expected).put_cstr("!\n");
}

// ---- references --------------------------------------------------------------------------

Prefix* Importer::builtin(uint32_t ordinal) {
  if (!builtins_ready) {
    builtins_ready = true;
    if (PrefixScope* sys = system_prefix_scope()) {
      builtins.assign(sys->count, nullptr);
      sys->for_each([this](Name* e) {
        if (e->ordinal < builtins.size()) builtins[e->ordinal] = static_cast<PrefixName*>(e)->prefix;
        return false;
      });
    }
  }
  return ordinal < builtins.size() ? builtins[ordinal] : nullptr;
}

FuncLinker* Importer::anon_funcs() const { return anon_f ? *anon_f : nullptr; }
VarLinker* Importer::anon_vars() const { return anon_v ? *anon_v : nullptr; }

// "3 ref(owner) ordinal" nests: the selectors 3 come first, then the
// outermost owner's reference, then the ordinals from there inwards. An
// entry of the file's tables stays a (linker, ordinal) pair until the
// caller says which of the entry's things it wants.
Importer::PrefixRef Importer::read_ref() {
  PrefixRef r;
  uint64_t hops = 0;
  uint32_t sel = get_varint();
  while (sel == R_OWNER && !exhausted) {
    hops++;
    sel = get_varint();
  }
  if (exhausted) return r;
  switch (sel) {
    case R_NONE: break;
    case R_BUILTIN: r.prefix = builtin(get_varint()); break;
    case R_MODULE:
    case R_ANON:
      r.table = true;
      r.linker = sel == R_MODULE ? funcs : anon_funcs();
      r.index = get_varint();
      break;
    case R_INLINE: r.prefix = read_inline(); break;
    default:
      if (sel > R_CODE_BASE)
        r.prefix = predef(sel - R_CODE_BASE);
      else
        illegal_tag(sel, "func_table");
  }
  for (; hops > 0 && !exhausted; hops--) {
    bool failed = r.failed;
    FuncLinker* nested = failed ? nullptr : owner_funcs(r, failed);
    r = PrefixRef{};
    r.table = true;
    r.failed = failed;
    r.linker = nested;
    r.index = get_varint();
  }
  return r;
}

// A table entry of a reference, checked against its linker (reported once:
// an entry under an owner that failed is none without a second message).
bool Importer::entry_of(const PrefixRef& r, const char* context, bool& failed) {
  if (r.failed) {
    failed = true;
    return false;
  }
  if (r.linker && r.index < r.linker->count) return true;
  ordinal_error(context, (long)r.index, r.linker ? r.linker->count : 0);
  failed = true;
  return false;
}

// The prefix a reference names (floating when it was read inline: the
// caller links or relinks it).
Prefix* Importer::prefix_of(const PrefixRef& r) {
  if (!r.table) return r.prefix;
  bool failed = false;
  return entry_of(r, "FuncScope: Func", failed) ? r.linker->prefixes[r.index] : nullptr;
}

// The tables of the owner a reference names; a prefix that is not an entry
// of the file's tables owns none the file can name.
FuncLinker* Importer::owner_funcs(const PrefixRef& r, bool& failed) {
  if (!r.table) {
    drop_prefix(r.prefix);
    return nullptr;
  }
  return entry_of(r, "FuncScope: FuncScope", failed) ? r.linker->funcs[r.index] : nullptr;
}

VarLinker* Importer::owner_vars(const PrefixRef& r, bool& failed) {
  if (!r.table) {
    drop_prefix(r.prefix);
    return nullptr;
  }
  return entry_of(r, "FuncScope: VarScope", failed) ? r.linker->vars[r.index] : nullptr;
}

Prefix* Importer::read_prefix_ref() { return prefix_of(read_ref()); }

Name* Importer::read_var_ref() {
  uint32_t sel = get_varint();
  VarLinker* l = nullptr;
  bool failed = false;
  switch (sel) {
    case R_MODULE: l = vars; break;
    case R_ANON: l = anon_vars(); break;
    case R_OWNER: l = owner_vars(read_ref(), failed); break;
    default:
      if (!exhausted) illegal_tag(sel, "var_table");
      return nullptr;
  }
  uint32_t ordinal = get_varint();
  if (exhausted || failed) return nullptr;
  if (!l || ordinal >= l->count) {
    ordinal_error("VarScope: Var", (long)ordinal, l ? l->count : 0);
    return nullptr;
  }
  return l->entries[ordinal];
}

// ---- declarations ---------------------------------------------------------------------------

// Room on the scope stacks for the scopes the prefix opens (a class opens
// its bases' too); without it the declarations would land in other tables.
bool Importer::open_scopes(Prefix* p) {
  unsigned chain = 1;
  ScopeStack* own = functor_stack;
  if (P_Class* c = dynamic_cast<P_Class*>(p)) {
    own = class_stack;
    for (P_Class* b = c->base; b; b = b->base) chain++;
  }
  for (ScopeStack* s : {own, var_scopes, prefix_scopes}) {
    if (s->depth + chain > s->capacity) {
      report(new EStackFault(s->array_tag));
      pos = size;
      exhausted = true;
      return false;
    }
  }
  p->scope_in(true);
  return true;
}

// Module variables are resolved through the scopes, as names are, and
// made in the module's global scope when none is found.
static Name* resolve_module_var(const char* text) {
  for (unsigned i = var_scopes->depth; i-- > 0;)
    if (Name* e = static_cast<NameTab*>(var_scopes->at(i))->lookup(text, false)) return e;
  return global_scope ? global_scope->lookup(text, true) : nullptr;
}

VarLinker* Importer::read_var_decls(Prefix* owner, NameTab* table) {
  uint32_t n = get_varint();
  if (!count_fits(n, 1)) n = 0;
  VarLinker* l = new ("Importer/VarTab") VarLinker(owner, n);
  for (uint32_t i = 0; i < n; i++) {
    char text[128];
    get_name(text);
    if (exhausted) break;
    Name* e = table ? table->lookup(text, true) : resolve_module_var(text);
    l->entries[i] = link_name(dynamic_cast<AnyVar*>(e));
  }
  return l;
}

void Importer::read_functor_decls(P_Functor* f, VarLinker*& vslot, FuncLinker*& fslot) {
  if (!open_scopes(f)) {
    close_unopened_functor(f);
    return;
  }
  vslot = read_var_decls(f, f->vars);
  read_prefix_decls(f, fslot);
  complete_functor(f, nullptr, nullptr);
}

void Importer::read_class_decls(P_Class* c, VarLinker*& vslot, FuncLinker*& fslot) {
  if (!open_scopes(c)) {
    close_unopened_class(c);
    return;
  }
  vslot = read_var_decls(c, c->vars);
  read_prefix_decls(c, fslot);
  complete_class(c, nullptr, nullptr, nullptr);
}

// The linker is in its slot before its entries are read: a declaration may
// refer to an earlier one of the same table (a class deriving from its
// sibling).
void Importer::read_prefix_decls(Prefix* owner, FuncLinker*& slot) {
  uint32_t n = get_varint();
  if (!count_fits(n, 2)) n = 0;   // a name's 0 byte and a kind at least
  FuncLinker* l = new ("Importer/FuncTab") FuncLinker(owner, n);
  slot = l;
  for (uint32_t i = 0; i < n && !exhausted; i++) {
    char text[128];
    get_name(text);
    int kind = get_byte();
    if (kind < 0) break;
    if (kind == D_FUNCTOR) {
      P_Functor* f = new ("Functor/im") P_Functor(text);
      l->prefixes[i] = link_prefix(f);
      if (!f->name_text()) module->keep_unnamed(f);
      read_functor_decls(f, l->vars[i], l->funcs[i]);
    } else if (kind == D_CLASS || kind == D_DERIVED) {
      Prefix* base = kind == D_DERIVED ? read_prefix_ref() : nullptr;
      P_Class* c = new ("Class/im") P_Class(text, base);
      drop_prefix(base);   // linked by the class when it is one
      l->prefixes[i] = link_prefix(c);
      if (!c->name_text()) module->keep_unnamed(c);
      read_class_decls(c, l->vars[i], l->funcs[i]);
    } else {
      illegal_tag((unsigned)kind, "func_decls");
    }
  }
}

// An inline prefix is a functor without a name: its declarations, then at
// once its definitions, with selector 5 naming its tables meanwhile.
Prefix* Importer::read_inline() {
  if (inline_depth >= MAX_INLINE_DEPTH) {
    report(new EStackFault(functor_stack->array_tag));
    pos = size;
    exhausted = true;
    return nullptr;
  }
  int kind = get_byte();
  if (kind != D_FUNCTOR) {
    if (kind >= 0) illegal_tag((unsigned)kind, "func_decls");
    return nullptr;
  }
  P_Functor* f = new ("Functor/im") P_Functor();
  link_prefix(f);   // held while it is read
  VarLinker* vl = nullptr;
  FuncLinker* fl = nullptr;
  VarLinker** saved_v = anon_v;
  FuncLinker** saved_f = anon_f;
  anon_v = &vl;
  anon_f = &fl;
  inline_depth++;
  read_functor_decls(f, vl, fl);
  f->impo_pfx_def(*this, vl, fl);
  inline_depth--;
  anon_v = saved_v;
  anon_f = saved_f;
  delete vl;
  delete fl;
  f->ref_count--;   // floating again, for whoever takes it
  return f;
}

// ---- definitions --------------------------------------------------------------------------

void Importer::read_prefix_defs(FuncLinker* l) {
  if (!l) return;
  for (unsigned i = 0; i < l->count && !exhausted; i++) {
    uint32_t ordinal = get_varint();
    if (exhausted) break;
    if (ordinal != i) ordinal_mismatch(ordinal, i);
    if (Prefix* p = l->prefixes[i]) p->impo_pfx_def(*this, l->vars[i], l->funcs[i]);
  }
}

// Parameters by member index + 1 (0 ends the list), each with its flags and
// its default when the flags say so. Only variables of the definition's own
// table become parameters: their slots are inside its frame or object.
Param* Importer::read_params(VarLinker* l, int32_t base, NameTab* own) {
  Param* first = nullptr;
  Param** tail = &first;
  for (;;) {
    uint32_t index = get_varint();
    if (index == 0 || exhausted) break;
    uint32_t flags = get_varint();
    Expr* dflt = (flags & PARAM_DEFAULT) ? read_expr() : nullptr;
    int64_t ordinal = (int64_t)index - 1 - base;
    AnyVar* entry = nullptr;
    if (!l || ordinal < 0 || ordinal >= (int64_t)l->count)
      ordinal_error("VarScope: Var", (long)ordinal, l ? l->count : 0);
    else
      entry = static_cast<AnyVar*>(l->entries[ordinal]);
    SlotVar* slot = dynamic_cast<SlotVar*>(entry);
    if (!slot || slot->table != own) {
      drop(dflt);
      continue;
    }
    Param* p = new ("Param") Param(slot, flags & PARAM_LAZY);
    p->dflt = link(dflt);
    p->index = (int32_t)slot->ordinal + base;
    *tail = p;
    tail = &p->next;
  }
  return first;
}

// ---- expressions ----------------------------------------------------------------------------

// Built bottom-up on two stacks of its own, so that nesting costs no native
// stack. Every child not yet begun needs a byte at least: a count the rest
// of the input cannot hold ends the input.
// The two stacks are the importer's, shared by the nested reads of inline
// prefixes (each works above where the one before it stands), so that
// reading many small expressions allocates for the stacks once.
Expr* Importer::read_expr(bool value) {
  const size_t frames_base = frames_.size(), values_base = values_.size();
  struct Stacks {   // the view of this read: above the bases
    Importer& im;
    size_t fb, vb;
    bool empty() const { return im.frames_.size() == fb; }
    Frame& back() { return im.frames_.back(); }
  } frames{*this, frames_base, values_base};
  std::vector<Expr*>& values = values_;
  uint64_t promised = 0;   // children not yet begun, over this read's frames

  auto fits = [&](uint64_t more) {
    if (promised + more <= remaining()) return true;
    pos = size;
    exhausted = true;
    return false;
  };
  auto abandon = [&]() -> Expr* {
    for (size_t i = values_base; i < values_.size(); i++) drop(values_[i]);
    values_.resize(values_base);
    for (size_t i = frames_base; i < frames_.size(); i++) unhold_prefix(frames_[i].prefix);
    frames_.resize(frames_base);
    return nullptr;
  };
  auto open_frame = [&](uint8_t tag, uint64_t need, Prefix* held) {
    if (!fits(need)) {
      unhold_prefix(held);
      return false;
    }
    frames_.push_back({tag, false, (uint32_t)need, values_.size(), held});
    promised += need;
    return true;
  };

  for (;;) {
    if (!frames.empty() && frames.back().need == 0) {
      Frame& f = frames.back();
      if (f.tag == T_BLOCK && !f.statements) {
        uint32_t n = get_varint();
        if (exhausted || !fits(n)) return abandon();
        f.statements = true;
        f.need = n;
        promised += n;
        continue;
      }
      Expr** v = values.data() + f.base;
      size_t have = values.size() - f.base;
      Expr* node = nullptr;
      switch (f.tag) {
        case T_PAIR: node = new ("List/im") X_List(v[0], v[1]); break;
        case T_CHAIN:
          node = v[have - 1];
          for (size_t i = have - 1; i-- > 0;) node = new ("List/im") X_List(v[i], node);
          break;
        case T_TERM: node = new ("Term/im") X_Term(f.prefix, v[0]); break;
        case T_BLOCK: {
          X_Block* b = new ("Block/im") X_Block();
          b->set_result(v[0]);
          for (size_t i = have; i-- > 1;) {   // written from the last statement to the first
            X_Block::SNode* s = new ("Block/im") X_Block::SNode{link(v[i]), nullptr};
            if (b->last)
              b->last->next = s;
            else
              b->stmts = s;
            b->last = s;
          }
          node = b;
          break;
        }
        case T_OBJECT: {
          X_Object* o = new ("Object/im") X_Object(static_cast<P_Class*>(f.prefix));
          for (size_t i = 0; i < have; i++) {
            if ((int32_t)i < o->count)
              o->members[i] = link(v[i]);
            else
              drop(v[i]);
          }
          node = o;
          break;
        }
      }
      values.resize(f.base);
      unhold_prefix(f.prefix);
      frames_.pop_back();
      if (frames.empty()) return node;
      values.push_back(node);
      frames.back().need--;
      continue;
    }

    int tag = get_byte();
    if (tag < 0) return abandon();
    if (!frames.empty()) promised--;   // this child has begun
    bool literal = !value || !frames.empty();
    Expr* leaf = nullptr;
    switch (tag) {
      case T_NULL: break;
      case T_INT32: leaf = new_fixed(get_int32(), literal); break;
      case T_ZERO: leaf = new_fixed(0, literal); break;
      case T_POS: leaf = new_fixed((int32_t)get_varint(), literal); break;
      case T_NEG: leaf = new_fixed((int32_t)(0u - get_varint()), literal); break;
      case T_FLOAT: leaf = new_float(get_float64(), literal); break;
      case T_EMPTY: leaf = new ("String/im") X_String(nullptr, 0, 0, "String/im"); break;
      case T_CHAR8:
      case T_STR8:
      case T_CHAR16:
      case T_STR16:
      case T_CHAR32:
      case T_STR32: {
        unsigned char size = tag <= T_STR8 ? 0 : tag <= T_STR16 ? 1 : 2;
        bool single = tag == T_CHAR8 || tag == T_CHAR16 || tag == T_CHAR32;
        uint64_t length = single ? 1 : get_varint();
        if (exhausted || length == 0 || length > S_buffer::LENGTH_MASK || !fits(length << size))
          return abandon();
        S_string s;
        char* p = s.alloc("String/im", (unsigned)length, size);
        for (uint64_t i = 0; i < length; i++) {
          uint32_t unit = 0;
          for (unsigned b = 0; b < (1u << size); b++) unit |= (uint32_t)data[pos++] << (8 * b);
          store_unit(p, size, i, unit);
        }
        leaf = new ("String/im") X_String(s);
        break;
      }
      case T_VAR:
        // Linkers hold variable entries only.
        if (AnyVar* var = static_cast<AnyVar*>(read_var_ref())) leaf = new ("Var/im") X_Variable(var);
        break;
      case T_CONST: {
        Prefix* p = read_prefix_ref();
        if (P_Const* c = dynamic_cast<P_Const*>(p)) leaf = new ("Constant/im") X_Const(c);
        drop_prefix(p);
        break;
      }
      case T_PREFIX: {
        Prefix* p = read_prefix_ref();
        if (p) leaf = new ("Prefix/im") X_Prefix(p);
        break;
      }
      case T_DEFFUNC: {
        Prefix* p = read_prefix_ref();
        if (P_Functor* f = dynamic_cast<P_Functor*>(p)) leaf = new ("DefFunc/im") DefFunctor(f);
        drop_prefix(p);
        break;
      }
      case T_DEFCLASS: {
        Prefix* p = read_prefix_ref();
        if (P_Class* c = dynamic_cast<P_Class*>(p)) leaf = new ("DefClass/im") DefClass(c);
        drop_prefix(p);
        break;
      }
      case T_PAIR:
        if (!open_frame(T_PAIR, 2, nullptr)) return abandon();
        continue;
      case T_CHAIN: {
        uint64_t n = get_varint();
        if (exhausted || !open_frame(T_CHAIN, n + 2, nullptr)) return abandon();
        continue;
      }
      case T_TERM: {
        Prefix* p = link_prefix(read_prefix_ref());
        if (exhausted) {
          unhold_prefix(p);
          return abandon();
        }
        if (!open_frame(T_TERM, 1, p)) return abandon();
        continue;
      }
      case T_BLOCK:
        if (!open_frame(T_BLOCK, 1, nullptr)) return abandon();
        continue;
      case T_OBJECT: {
        Prefix* p = read_prefix_ref();
        P_Class* c = dynamic_cast<P_Class*>(p);
        if (!c || exhausted) {   // no class: the object reads as null
          drop_prefix(p);
          if (exhausted) return abandon();
          break;
        }
        link_prefix(c);
        if (!open_frame(T_OBJECT, (uint64_t)(c->nmembers > 0 ? c->nmembers : 0), c)) return abandon();
        continue;
      }
      default: illegal_tag((unsigned)tag, "expr"); break;
    }
    if (exhausted) {   // a leaf cut short
      drop(leaf);
      return abandon();
    }
    if (frames.empty()) return leaf;
    values.push_back(leaf);
    frames.back().need--;
  }
}

// ---- the module -------------------------------------------------------------------------------

bool Importer::read_header() {
  unsigned char head[HEADER_SIZE];
  if (!get_bytes(head, HEADER_SIZE) || std::memcmp(head, HEADER, HEADER_SIZE) != 0) return false;
  char name[128];
  get_name(name);   // the module's name: not used
  return true;
}

void Importer::read_module() {
  vars = read_var_decls(module, nullptr);
  read_prefix_decls(module, funcs);
  for (unsigned i = 0; i < vars->count && !exhausted; i++) {
    Expr* value = read_expr(true);
    AnyVar* var = static_cast<AnyVar*>(vars->entries[i]);
    Expr** place = var ? var->ref() : nullptr;
    if (!place || place == &null_ref) {
      drop(value);
      continue;
    }
    Expr* old = link(*place);   // let go at the end of the import
    mutateR_X(*place, value);
    let_go_later(old);
  }
  read_prefix_defs(funcs);
}

// What the import lets go is released at its end, not at once: a release
// may run a destructor, which is script code, and none runs while the file
// is half read.
void Importer::drop(Expr* e) {
  if (e && e->ref_count == 0) replaced.push_back(link(e));
}

void Importer::drop_prefix(Prefix* p) {
  if (p && p->ref_count == 0) dropped.push_back(link_prefix(p));
}

void Importer::unhold_prefix(Prefix* p) {
  if (!p) return;
  if (p->ref_count == 1)
    dropped.push_back(p);   // the hold becomes the drop's
  else
    p->ref_count--;
}

void Importer::let_go_replaced() {
  std::vector<Expr*> values;
  values.swap(replaced);
  for (Expr* e : values) unlink(e);
  std::vector<Prefix*> prefixes;
  prefixes.swap(dropped);
  for (Prefix* p : prefixes) unlink_prefix(p);
}

bool Importer::read_trailer() {
  unsigned char tail[TRAILER_SIZE];
  return get_bytes(tail, TRAILER_SIZE) && std::memcmp(tail, TRAILER, TRAILER_SIZE) == 0;
}

ImportResult import_module(const char* path, RootModule* module) {
  // Only a regular file: a pipe or a device may never end (or never open).
  struct stat st;
  if (!path || !module || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return ImportResult::Failed;
  Stream* in = new ("Importer/Input") Stream();
  if (!in->open_path(path, IO_RDONLY | IO_BINARY)) {
    relink(in);
    return ImportResult::Failed;
  }
  link(in);
  int length = in->backend()->get_length();
  if (length < 0) {
    unlink(in);
    return ImportResult::Failed;
  }
  unsigned char* bytes = new ("Importer/Data") unsigned char[length ? length : 1];
  int got = 0;
  while (got < length) {
    int n = in->backend()->read(bytes + got, (unsigned)(length - got));
    if (n <= 0) break;
    got += n;
  }
  ImportResult result = ImportResult::Read;
  {
    Importer im(in, module, bytes, (size_t)got);
    if (!im.read_header()) {
      syslog->put_octet('\a').put_cstr("Bad header!\n");
      result = ImportResult::BadHeader;
    } else {
      im.read_module();
      if (!im.read_trailer()) syslog->put_cstr("Bad terminator!\n");
    }
    im.free_linkers();
    im.let_go_replaced();
  }
  delete[] bytes;
  in->close();
  unlink(in);
  return result;
}

// ---- the import operations of the prefixes -------------------------------------------------

void Prefix::impo_pfx_def(Importer&, VarLinker*, FuncLinker*) {}

void P_Functor::impo_pfx_def(Importer& im, VarLinker* v, FuncLinker* f) {
  Param* ps = im.read_params(v, 0, vars);
  im.read_prefix_defs(f);
  Expr* b = im.read_expr();
  free_params(params);
  params = ps;
  set_functor_body(this, b);
}

void P_Class::impo_pfx_def(Importer& im, VarLinker* v, FuncLinker* f) {
  Param* ms = im.read_params(v, base_count(), vars);
  Expr* init = im.read_expr();
  Expr* fini = im.read_expr();
  im.read_prefix_defs(f);
  clear_virtuals(this);
  free_params(members);
  members = ms;
  Expr* old = ctor;
  ctor = link(init);
  im.let_go_later(old);
  old = dtor;
  dtor = link(fini);
  im.let_go_later(old);
}
