// The value model: strings, the Expr defaults, the value nodes and the
// generic conversions, with releases that never recurse on the native stack.
#include "core/value.h"
#include "core/chars.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>
#include <utility>
#include "core/prefix.h"
#include "diag/logger.h"

Expr* null_ref = nullptr;
UC_CodePage* current_codepage = nullptr;

// ---- iterative release ---------------------------------------------------------
// Children let go inside a release() are queued here instead of being
// released recursively; release_now drains exactly what its own release
// queued, so nested releases (say, a destructor that runs script code) keep
// their synchronous meaning.

static Expr** pending = nullptr;
static size_t pending_len = 0, pending_cap = 0;

void release_child(Expr* e) {
  if (!e || --e->ref_count != 0) return;
  if (pending_len == pending_cap) {
    size_t cap = pending_cap ? pending_cap * 2 : 1024;
    Expr** grown = static_cast<Expr**>(std::realloc(pending, cap * sizeof(Expr*)));
    if (!grown) {
      e->release();
      return;
    }   // no room: fall back to recursion
    pending = grown;
    pending_cap = cap;
  }
  pending[pending_len++] = e;
}

// Puts many node pointers in address order (a radix sort, 16 bits a pass
// over the 48 that vary); false when there is no room to sort.
static bool address_order(Expr** nodes, size_t n) {
  Expr** other = static_cast<Expr**>(std::malloc(n * sizeof(Expr*)));
  uint32_t* count = static_cast<uint32_t*>(std::malloc(65537 * sizeof(uint32_t)));
  bool ok = other && count;
  if (ok) {
    Expr** from = nodes;
    Expr** to = other;
    for (int shift = 0; shift < 48; shift += 16) {
      std::memset(count, 0, 65537 * sizeof(uint32_t));
      for (size_t i = 0; i < n; i++) count[((reinterpret_cast<uintptr_t>(from[i]) >> shift) & 0xFFFF) + 1]++;
      for (int b = 0; b < 65536; b++) count[b + 1] += count[b];
      for (size_t i = 0; i < n; i++)
        to[count[(reinterpret_cast<uintptr_t>(from[i]) >> shift) & 0xFFFF]++] = from[i];
      std::swap(from, to);
    }
    if (from != nodes) std::memcpy(nodes, from, n * sizeof(Expr*));
  }
  std::free(other);
  std::free(count);
  return ok;
}

// Nodes let go in bulk go in the order they lie in memory, however they
// were ordered: the allocator's work then stays local.
constexpr size_t BULK = 4096;

void release_children(Expr** children, size_t n) {
  if (n >= BULK && address_order(children, n)) {
    // The pending releases are drained last first: queued from the highest
    // address down, they run from the lowest up.
    for (size_t i = n; i-- > 0;) release_child(children[i]);
    return;
  }
  for (size_t i = 0; i < n; i++) release_child(children[i]);
}

void unlink_all(Expr** nodes, size_t n) {
  if (n >= BULK) address_order(nodes, n);
  for (size_t i = 0; i < n; i++) unlink(nodes[i]);
}

void release_now(Expr* e) {
  size_t mark = pending_len;
  e->release();
  while (pending_len > mark) pending[--pending_len]->release();
}

void release_machinery_shutdown() {
  std::free(pending);
  pending = nullptr;
  pending_len = pending_cap = 0;
}

// ---- walks and temporary places -----------------------------------------------------

bool DescentPath::holds(Expr* e) const {
  for (int i = depth; i-- > 0;)
    if (nodes[i] == e) return true;
  return false;
}

bool DescentPath::enter(Expr* e) {
  if (depth >= MAX_DEPTH || native_stack_low()) return false;
  for (int i = depth; i-- > 0;)
    if (nodes[i] == e) return false;
  nodes[depth++] = e;
  return true;
}

static Expr* kept_element = nullptr;

Expr** temporary_place(Expr* container, Expr* element) {
  link(element);
  relink(container);
  Expr* old = kept_element;
  kept_element = element;
  unlink(old);
  null_ref = element;
  return &null_ref;
}

static constexpr int KEPT_CONTAINERS = 8;
static Expr* kept_containers[KEPT_CONTAINERS];
static int kept_next = 0, statement_depth = 0;

static struct Retired {
  Expr** slots;
  size_t n;
} retired[KEPT_CONTAINERS];
static int retired_next = 0;

static void free_retired(Retired& r) {
  Expr** slots = r.slots;
  size_t n = r.n;
  r = {nullptr, 0};
  if (!slots) return;
  for (size_t i = 0; i < n; i++) unlink(slots[i]);
  delete[] slots;
}

static void release_kept_containers() {
  for (Expr*& c : kept_containers) {
    Expr* old = c;
    c = nullptr;
    unlink(old);
  }
  for (Retired& r : retired) free_retired(r);
}

void retire_storage(Expr** storage, size_t n) {
  if (!storage) return;
  Retired old = retired[retired_next];
  retired[retired_next] = {storage, n};
  retired_next = (retired_next + 1) % KEPT_CONTAINERS;
  free_retired(old);
}

bool cycle_possible = false;
// The element slots answered last (only compared, never followed: a slot
// whose container has gone may stay here).
static Expr** recent_slots[KEPT_CONTAINERS];
static int recent_next = 0;

void note_container_store(Expr* value) {
  if (!value || cycle_possible) return;
  VDatum view;
  switch (value->evalV(view, false)) {
    case VType::List:
    case VType::Hash:
    case VType::Array:
    case VType::Ring:
    case VType::Object: cycle_possible = true; break;
    default: break;
  }
}

void note_slot_store(Expr** slot, Expr* value) {
  if (cycle_possible || !value) return;
  for (Expr** recent : recent_slots)
    if (recent == slot) {
      note_container_store(value);
      return;
    }
}

Expr** container_place(Expr* container, Expr** slot) {
  recent_slots[recent_next] = slot;
  recent_next = (recent_next + 1) % KEPT_CONTAINERS;
  int last = (kept_next + KEPT_CONTAINERS - 1) % KEPT_CONTAINERS;
  if (kept_containers[last] != container) {
    Expr* old = kept_containers[kept_next];
    kept_containers[kept_next] = link(container);
    kept_next = (kept_next + 1) % KEPT_CONTAINERS;
    unlink(old);
  }
  return slot;
}

void statement_enter() { statement_depth++; }
void statement_leave() {
  if (--statement_depth == 0) release_kept_containers();
}

void temporary_place_shutdown() {
  Expr* old = kept_element;
  kept_element = nullptr;
  null_ref = nullptr;
  unlink(old);
  release_kept_containers();
}

// ---- S_string -----------------------------------------------------------------

static inline uint32_t size_bits(unsigned char size) {
  return size == 1 ? S_buffer::WIDE : size == 2 ? (S_buffer::WIDE | S_buffer::WIDE32) : 0;
}

char* S_string::alloc(const char* tag, unsigned len, unsigned char size) {
  offset = 0;
  length = len;
  if (len == 0) {
    buffer = nullptr;
    return nullptr;
  }
  char* raw = new (tag) char[sizeof(S_buffer) + ((size_t)len << size)];
  buffer = reinterpret_cast<S_buffer*>(raw);
  buffer->ref_count = 0;
  buffer->header = size_bits(size);
  buffer->capacity = len;
  buffer->used = len;
  return buffer->chars();
}

char* S_string::alloc_room(const char* tag, unsigned len, unsigned capacity, unsigned char size) {
  if (capacity < len) capacity = len;
  offset = 0;
  length = len;
  if (len == 0) {   // the empty string never has a buffer
    buffer = nullptr;
    return nullptr;
  }
  char* raw = new (tag) char[sizeof(S_buffer) + ((size_t)capacity << size)];
  buffer = reinterpret_cast<S_buffer*>(raw);
  buffer->ref_count = 0;
  buffer->header = size_bits(size) | S_buffer::GROWN;
  buffer->capacity = capacity;
  buffer->used = len;
  return buffer->chars();
}

// ---- character copies and concatenation ------------------------------------------

namespace {
// Without a code page a code is its unit, and storing keeps its low bits.
template <int F, int T>
void copy_units(char* d, const void* s, size_t n) {
  for (size_t i = 0; i < n; i++) store_unit(d, T, i, unit_at(s, F, i));
}
}   // namespace

void copy_codes(void* dst, unsigned char to, size_t at, const void* src, unsigned char from, size_t n) {
  if (n == 0) return;
  char* d = static_cast<char*>(dst) + (at << to);
  if (to == from) {
    std::memcpy(d, src, n << to);
    return;
  }
  if (!current_codepage) {
    switch (from * 3 + to) {
      case 1: copy_units<0, 1>(d, src, n); return;
      case 2: copy_units<0, 2>(d, src, n); return;
      case 3: copy_units<1, 0>(d, src, n); return;
      case 5: copy_units<1, 2>(d, src, n); return;
      case 6: copy_units<2, 0>(d, src, n); return;
      case 7: copy_units<2, 1>(d, src, n); return;
    }
  }
  for (size_t i = 0; i < n; i++) store_code(d, to, i, char_code(src, from, i));
}

bool string_append_new(const S_string& a, const void* chars, unsigned n, unsigned char size, S_string& out) {
  unsigned char asize = a.char_size();
  unsigned char rsize = a.length && asize > size ? asize : size;
  if (a.length == 0) rsize = size;
  uint64_t total = (uint64_t)a.length + n;
  if (!string_length_ok(total, rsize)) {
    out.s_clear();
    return false;
  }
  if (n == 0) {
    out = a;
    return true;
  }
  S_buffer* buf = a.length ? a.buffer : nullptr;
  if (buf && rsize == asize && a.offset + a.length == buf->used && buf->capacity - buf->used >= n) {
    copy_codes(buf->chars(), asize, buf->used, chars, size, n);
    buf->used += n;
    out = a;
    out.length = (uint32_t)total;
    return true;
  }
  uint64_t room = total;
  if (buf && buf->grown()) {
    room = total * 2;
    if (room > max_string_length(rsize)) room = max_string_length(rsize);
  }
  S_string r;
  char* p = r.alloc_room("String/cat", (unsigned)total, (unsigned)room, rsize);
  if (buf) copy_codes(p, rsize, 0, buf->chars() + ((size_t)a.offset << asize), asize, a.length);
  copy_codes(p, rsize, a.length, chars, size, n);
  out = r;
  return true;
}

bool string_concat(const S_string& a, const S_string& b, S_string& out) {
  if (a.length == 0) {
    out = b;
    return true;
  }
  if (b.length == 0) {
    out = a;
    return true;
  }
  if (a.buffer == b.buffer && b.offset == a.offset + a.length) {
    out = a;
    out.length += b.length;
    return true;
  }
  unsigned char bsize = b.char_size();
  return string_append(a, b.buffer->chars() + ((size_t)b.offset << bsize), b.length, bsize, out);
}

void S_string::from_cstr(const char* text) {
  unsigned n = text ? (unsigned)std::strlen(text) : 0;
  char* p = alloc("c_str", n, 0);
  if (p) std::memcpy(p, text, n);
}

void* S_string::fetch(unsigned& len, unsigned char& size) const {
  if (!buffer || length == 0) {
    len = 0;
    size = buffer ? buffer->char_size() : 0;
    return nullptr;
  }
  size = buffer->char_size();
  len = length;
  return buffer->chars() + ((size_t)offset << size);
}

uint32_t S_string::char_at(unsigned i) const {
  return unit_at(buffer->chars(), buffer->char_size(), (size_t)offset + i);
}

void S_string::free_buffer() {
  delete[] reinterpret_cast<char*>(buffer);
  buffer = nullptr;
}

void S_string::s_set(const X_String* s) { *this = s->str; }

char* S_string::to_cstring() const {
  if (char_size() != 0) return nullptr;
  char* out = new ("C/String") char[length + 1];
  if (length) std::memcpy(out, buffer->chars() + offset, length);
  out[length] = 0;
  return out;
}

bool S_string::to_buffer(char* dst, unsigned dst_len) const {
  if (char_size() != 0) return false;
  if (dst_len == 0) return false;
  unsigned n = length < dst_len - 1 ? length : dst_len - 1;
  if (n) std::memcpy(dst, buffer->chars() + offset, n);
  dst[n] = 0;
  return length < dst_len;
}

bool S_string::equality(const S_string& o) const {
  if (buffer == o.buffer && offset == o.offset && length == o.length) return true;
  if (length != o.length) return false;
  if (char_size() == o.char_size() && (char_size() != 0 || !current_codepage)) return same_bytes(o);
  for (unsigned i = 0; i < length; i++)
    if (char_code(*this, i) != char_code(o, i)) return false;
  return true;
}

bool S_string::same_bytes(const S_string& o) const {
  if (length != o.length || char_size() != o.char_size()) return false;
  if (length == 0) return true;
  unsigned char cs = char_size();
  return std::memcmp(buffer->chars() + ((size_t)offset << cs),
                     o.buffer->chars() + ((size_t)o.offset << cs),
                     (size_t)length << cs) == 0;
}

unsigned string_hash(const S_string& s) {
  uint32_t h = s.length * 1009u;
  if (s.length && s.buffer->char_size() == 0) {   // the common case, byte by byte
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.buffer->chars()) + s.offset;
    for (unsigned i = 0; i < s.length; i++) h = h ^ (p[i] * 7103u + h * 2393u);
    return h;
  }
  for (unsigned i = 0; i < s.length; i++) {
    uint32_t c = s.char_at(i);
    h = h ^ (c * 7103u + h * 2393u);
  }
  return h;
}

unsigned float_hash(double v) {
  // Every NaN is identical to every other, and the infinities to
  // themselves: each gets one fixed code (frexp leaves their exponent open).
  if (std::isnan(v)) return 0x7FF80000u;
  if (std::isinf(v)) return v > 0 ? 0x7FF00000u : 0xFFF00000u;
  int e = 0;
  double m = std::frexp(v, &e);
  double scaled = m * 16777216.0;
  int32_t mi = std::isfinite(scaled) ? (int32_t)scaled : 0;
  return (uint32_t)mi ^ ((uint32_t)e << 8);
}

// ---- counting for values and prefixes ------------------------------------------

Prefix* link_prefix(Prefix* p) {
  if (p) p->ref_count++;
  return p;
}
void unlink_prefix(Prefix* p) {
  if (p && --p->ref_count == 0) p->release();
}
void relink_prefix(Prefix* p) {
  if (p && p->ref_count == 0) p->release();
}

// ---- exceptions in flight ---------------------------------------------------------

Expr* parked_exception = nullptr;

void park_exception(Expr* exception) {
  if (!exception) return;
  if (!parked_exception)
    parked_exception = exception;
  else if (exception != parked_exception)
    release_now(exception);   // raised after the first: that one goes on
}

VType surface_parked(VType kind, VDatum& out, Expr* own) {
  Expr* exception = take_parked_exception();
  if (kind == VType::Exception) {
    if (out.expr && out.expr != exception) release_now(out.expr);
  } else if (!(is_node_kind(kind) && own && out.expr == own)) {
    relink_value(kind, out);
  }
  out.expr = exception;
  return VType::Exception;
}

void take_string_from(Expr* dying, S_string& str) {
  str.link();
  relink(dying);
  if (str.buffer) str.buffer->ref_count--;
}

// ---- Expr defaults ----------------------------------------------------------------

bool Expr::put(Stream&) { return false; }
X_List* Expr::as_list() { return nullptr; }
X_Term* Expr::as_term() { return nullptr; }
Expr* Expr::evalX() {
  VDatum cell;
  return evalX_V(evalV(cell, true), cell);
}
VType Expr::evalV(VDatum&, bool) { return VType::Undef; }
Expr** Expr::evalR() { return no_place(); }
bool Expr::mutateX(Expr*) { return false; }
bool Expr::mutateV(VType, VDatum&) { return false; }
bool Expr::ident(VType kind, VDatum&) { return kind == VType::Undef; }
unsigned Expr::hash() { return 0; }
void Expr::release() { delete this; }

Expr* ExprR::evalX() { return *evalR(); }
VType ExprR::evalV(VDatum& out, bool evaluate) {
  if (!evaluate) return evalV_self(out);
  Expr* held = *evalR();
  return held ? held->evalV(out, false) : VType::Undef;
}
bool ExprR::mutateX(Expr* value) { return mutateR_X(*evalR(), value); }
bool ExprR::mutateV(VType kind, VDatum& cell) { return mutateR_V(*evalR(), kind, cell); }
VType ExprR::evalV_self(VDatum&) { return VType::Undef; }

// ---- generic operations --------------------------------------------------------------

X_Fixed_Shared predef_fixed[6];

void predef_fixed_setup() {
  for (int i = 0; i < 6; i++) {
    predef_fixed[i].value = i - 3;
    predef_fixed[i].ref_count = 1;
  }
}

void predef_fixed_check() {
  for (int i = 5; i >= 0; i--) {
    if (predef_fixed[i].ref_count == 1) continue;
    syslog->put_cstr("Predef fixed count error: ").put_fixed(predef_fixed[i].ref_count);
    syslog->put_cstr(" (at ").put_fixed(predef_fixed[i].value).put_cstr(").\n");
  }
}

Expr* evalX_V(VType kind, VDatum& cell) {
  switch (kind) {
    case VType::Undef: return nullptr;
    case VType::Fixed:
      if (cell.fixed >= -3 && cell.fixed <= 2) return &predef_fixed[cell.fixed + 3];
      return new ("Fixed/eval") X_Fixed(cell.fixed);
    case VType::Float: return new ("Float/eval") X_Float(cell.real);
    case VType::String: return new ("String/cons") X_String_V(cell.str);
    case VType::Functor: return new ("Prefix/eval") X_Prefix(cell.prefix);
    case VType::Exception:
      // A node cannot carry an exception: it is parked, and the node is null.
      park_exception(cell.expr);
      return nullptr;
    default: return is_node_kind(kind) ? cell.expr : nullptr;
  }
}

// Evaluate for effect and answer an exception it raised (to be handed on);
// evalZ_X, inlined into the statement loop of blocks.
static inline Expr* run_passing_exception(Expr* e) {
  if (!e) return nullptr;
  VDatum cell;
  VType kind = eval_node(e, cell);
  if (kind == VType::Exception) return cell.expr;
  if (is_counted_kind(kind)) relink_value(kind, cell);
  return nullptr;
}

Expr* evalZ_X(Expr* e) { return run_passing_exception(e); }

void run_ending_exception(Expr* e) {
  if (Expr* ex = run_passing_exception(e)) release_now(ex);
}

// The containers that identity tests and hashing are inside of: a value
// that holds itself is compared by its node there, and hashes as 0.
static DescentPath ident_path, hash_path;

bool identX(Expr* a, Expr* b) {
  if (!a || !b) {
    bool same = a == b;
    relink(a);
    relink(b);
    return same;
  }
  bool same;
  Descent into(ident_path, a);
  // A wound-down run (a fuzzing build's spent budget) compares no deeper.
  if (into.ok() && eval_budget != 0) {
    VDatum cell;
    VType kind = b->evalV(cell, false);
    same = a->ident(kind, cell);
  } else {
    same = a == b;
  }
  relink(a);
  relink(b);
  return same;
}

unsigned hashX(Expr* e) {
  if (!e) return 0;
  unsigned h = 0;
  {
    Descent into(hash_path, e);
    if (into.ok() && eval_budget != 0) h = e->hash();
  }
  relink(e);
  return h;
}

bool mutateR_X(Expr*& place, Expr* value) {
  if (&place == &null_ref) return false;
  note_slot_store(&place, value);
  if (value != place) {
    Expr* old = place;
    place = link(value);
    unlink(old);
  }
  return true;
}

bool mutateR_V_general(Expr*& place, VType kind, VDatum& cell) {
  if (&place == &null_ref) return false;
  if (place && place->in_place_code) {
    // X_Fixed's and X_Float's mutateV without the virtual call: the in-place
    // update of a sole-owner number, the commonest store of all.
    if (place->ref_count == 1 && (uint8_t)kind == place->in_place_code) {
      if (kind == VType::Fixed)
        static_cast<X_Fixed*>(place)->value = cell.fixed;
      else
        static_cast<X_Float*>(place)->value = cell.real;
      return true;
    }
  } else if (place && &typeid(*place) == &typeid(X_String_V)) {
    // The same for a sole-owner string node (a string variable appended to).
    if (place->ref_count == 1 && kind == VType::String)
      return static_cast<X_String_V*>(place)->mutateV(kind, cell);
  } else if (place && !place->as_list()) {
    // A list held in the place is a value, not a target to destructure
    // into: walking it would cost its depth in time and native stack.
    // A place may hold another place (a variable bound with ":="), and such
    // chains can loop back: past a depth no real chain reaches, the value
    // replaces the node instead of being passed on.
    static int chain_depth = 0;
    if (chain_depth < 64) {
      chain_depth++;
      // The store may run code (a term in the place) that replaces what the
      // place holds: the node is held until it has taken the value.
      Expr* node = link(place);
      bool taken = node->mutateV(kind, cell);
      unlink(node);
      chain_depth--;
      if (taken) return true;
    }
  }
  return mutateR_X(place, evalX_V(kind, cell));
}

// ---- X_Fixed / X_Float ---------------------------------------------------------------

VType X_Fixed::evalV(VDatum& out, bool) {
  out.fixed = value;
  return VType::Fixed;
}
bool X_Fixed::mutateV(VType kind, VDatum& cell) {
  if (ref_count != 1 || kind != VType::Fixed) return false;
  value = cell.fixed;
  return true;
}
bool X_Fixed::ident(VType kind, VDatum& cell) { return kind == VType::Fixed && cell.fixed == value; }

VType X_Float::evalV(VDatum& out, bool) {
  out.real = value;
  return VType::Float;
}
bool X_Float::mutateV(VType kind, VDatum& cell) {
  if (ref_count != 1 || kind != VType::Float) return false;
  value = cell.real;
  return true;
}
bool X_Float::ident(VType kind, VDatum& cell) {
  return kind == VType::Float && (cell.real == value || (std::isnan(cell.real) && std::isnan(value)));
}
unsigned X_Float::hash() { return float_hash(value); }

// ---- X_String ---------------------------------------------------------------------------

X_String::X_String(const char* text) {
  form = FORM_STRING;
  str.from_cstr(text);
  str.link();
}
X_String::X_String(unsigned length, unsigned char char_size) {
  form = FORM_STRING;
  str.alloc("alloc", length, char_size);
  str.link();
}
X_String::X_String(const void* chars, unsigned length, unsigned char char_size, const char* tag) {
  form = FORM_STRING;
  char* p = str.alloc(tag, length, char_size);
  if (p) std::memcpy(p, chars, (size_t)length << char_size);
  str.link();
}
X_String::X_String(const X_String* from, unsigned offset, unsigned length) {
  form = FORM_STRING;
  str = from->str;
  str.offset += offset;
  str.length = length;
  if (length == 0) str.s_clear();
  str.link();
}
X_String::X_String(const S_string& s) : str(s) {
  form = FORM_STRING;
  str.link();
}
X_String::~X_String() { str.unlink(); }

VType X_String::evalV(VDatum& out, bool) {
  out.str = str;
  return VType::String;
}
bool X_String::ident(VType kind, VDatum& cell) { return kind == VType::String && str.same_bytes(cell.str); }

bool X_String_V::mutateV(VType kind, VDatum& cell) {
  if (ref_count != 1 || kind != VType::String) return false;
  if (cell.str.buffer == str.buffer) {   // the same buffer: its count stays
    str = cell.str;
    return true;
  }
  S_string old = str;
  str = cell.str;
  str.link();   // before the old one goes: the two may share a buffer
  old.unlink();
  return true;
}

X_String* X_String::uniq() {
  X_String* s = this;
  if (ref_count != 1) s = new ("X_String/uniq") X_String_V(str);
  if (s->str.buffer && s->str.buffer->ref_count != 1) {
    unsigned char cs = s->str.char_size();
    S_string fresh;
    char* p = fresh.alloc("String/uniq", s->str.length, cs);
    std::memcpy(p, s->str.buffer->chars() + ((size_t)s->str.offset << cs), (size_t)s->str.length << cs);
    fresh.link();
    s->str.unlink();
    s->str = fresh;
  }
  return s;
}

// ---- X_List -------------------------------------------------------------------------------

// A list evaluates its heads in order and then its last tail; pairs that
// change are rebuilt from the end. The chain of pairs is walked in a loop
// (a list value may be millions of pairs long), keeping the pairs and their
// evaluated heads in a scratch array outside the tagged heap.
// The lists whose heads are being evaluated: a list met again among them
// holds itself (made so through an element place), and is answered as it is.
static DescentPath list_eval_path;

Expr* X_List::evalX() {
  // Heads nest as deep as a value can (a list built inside out in a loop),
  // and each level of them costs a call.
  if (native_stack_exhausted()) return nullptr;
  // The list and every evaluated head are held until the result is built:
  // a later head may run code that drops the list or the holder of an
  // earlier head's value ("(x, x = 5)").
  RunningHold self(this);
  Descent into(list_eval_path, this);
  if (!into.ok() && list_eval_path.holds(this)) return this;
  struct Step {
    X_List* pair;
    Expr* head;
  };
  Step local[16];
  Step* steps = local;
  size_t count = 0, capacity = 16;
  Expr* last_tail = nullptr;
  TailCycle cycle;
  for (X_List* pair = this;;) {
    if (count == capacity) {
      size_t grown = capacity * 2;
      Step* bigger = static_cast<Step*>(std::malloc(grown * sizeof(Step)));
      if (!bigger) {
        std::fputs("Fatal: out of memory\n", stderr);
        std::_Exit(2);
      }
      std::memcpy(bigger, steps, count * sizeof(Step));
      if (steps != local) std::free(steps);
      steps = bigger;
      capacity = grown;
    }
    link(pair);
    steps[count++] = {pair, link(evalX_X(pair->head))};
    if (parked_exception) break;   // an element threw: the rest is not evaluated
    Expr* tail = pair->tail;
    if (tail && tail->form == FORM_LIST) {
      // A chain that loops is evaluated once round: the result ends there.
      if (cycle.seen(tail)) break;
      pair = static_cast<X_List*>(tail);
      continue;
    }
    last_tail = evalX_X(tail);
    break;
  }
  Expr* rest = last_tail;
  for (size_t i = count; i-- > 0;) {
    X_List* pair = steps[i].pair;
    Expr* h = steps[i].head;
    rest = (h == pair->head && rest == pair->tail) ? pair : new ("List/eval") X_List(h, rest);
  }
  // The result holds the heads now; pairs that it did not reuse and that
  // lost their holders meanwhile go (the first is the caller's to drop).
  adjust_count(rest, 1);
  for (size_t i = 0; i < count; i++) {
    adjust_count(steps[i].head, -1);
    if (i > 0)
      unlink(steps[i].pair);
    else
      adjust_count(steps[i].pair, -1);
  }
  adjust_count(rest, -1);
  if (steps != local) std::free(steps);
  return rest;
}

VType X_List::evalV(VDatum& out, bool evaluate) {
  if (!evaluate) {
    out.expr = this;
    return VType::List;
  }
  out.expr = evalX();
  if (__builtin_expect(parked_exception != nullptr, 0)) return surface_parked(VType::List, out, this);
  return VType::List;
}

bool X_List::mutateX(Expr* value) {
  X_List* pair = value ? value->as_list() : nullptr;
  if (pair) {
    if (!mutateX_X(tail, pair->tail)) return false;
    return mutateX_X(head, pair->head);
  }
  bool t = mutateX_X(tail, nullptr);
  bool h = mutateX_X(head, value);
  return t && h;
}

bool X_List::mutateV(VType kind, VDatum& cell) {
  if (kind == VType::List && cell.expr) {
    X_List* pair = cell.expr->as_list();
    if (pair) {
      if (!mutateX_X(tail, pair->tail)) return false;
      return mutateX_X(head, pair->head);
    }
  }
  VDatum none;
  bool t = mutateX_V(tail, VType::Undef, none);
  bool h = mutateX_V(head, kind, cell);
  return t && h;
}

// Pairs are compared along the tails in a loop and into the heads by
// recursion (identX bounds its depth). Chains of tails that loop are
// compared once round: two such lists are identical there only when they
// have reached the very same pairs.
bool X_List::ident(VType kind, VDatum& cell) {
  if (kind != VType::List || !cell.expr) return false;
  X_List* other = cell.expr->as_list();
  if (!other) return false;
  X_List* self = this;
  TailCycle mine, theirs;
  for (;;) {
    if (!identX(self->head, other->head)) return false;
    X_List* a = self->tail ? self->tail->as_list() : nullptr;
    X_List* b = other->tail ? other->tail->as_list() : nullptr;
    if (!a || !b) return identX(self->tail, other->tail);
    bool looped_a = mine.seen(a), looped_b = theirs.seen(b);
    if (looped_a || looped_b) return a == b;
    self = a;
    other = b;
  }
}

// hash(pair) = hash(head) ^ (hash(tail) << 4), folded from the last pair
// back to the first so that a long list is hashed in a loop.
unsigned X_List::hash() {
  unsigned local[16];
  unsigned* heads = local;
  size_t count = 0, capacity = 16;
  X_List* pair = this;
  TailCycle cycle;
  bool looped = false;
  for (;;) {
    if (count == capacity) {
      unsigned* bigger = static_cast<unsigned*>(std::malloc(capacity * 2 * sizeof(unsigned)));
      if (!bigger) {
        std::fputs("Fatal: out of memory\n", stderr);
        std::_Exit(2);
      }
      std::memcpy(bigger, heads, count * sizeof(unsigned));
      if (heads != local) std::free(heads);
      heads = bigger;
      capacity *= 2;
    }
    heads[count++] = hashX(pair->head);
    Expr* tail = pair->tail;
    if (!tail || tail->form != FORM_LIST) break;
    // A chain of tails that loops is hashed once round, ending in 0.
    if (cycle.seen(tail)) {
      looped = true;
      break;
    }
    pair = static_cast<X_List*>(tail);
  }
  unsigned h = looped ? 0 : hashX(pair->tail);
  while (count) h = heads[--count] ^ (h << 4);
  if (heads != local) std::free(heads);
  return h;
}

void X_List::release() {
  release_child(head);
  release_child(tail);
  delete this;
}

// ---- X_Term ---------------------------------------------------------------------------------

X_Term::X_Term(Prefix* p, Expr* a) : prefix(link_prefix(p)), args(a), shape(make_shape(p, a, a && a->ref_count == 0)) {
  form = FORM_TERM;
  link(a);
}

// A term evaluates through its prefix, which may evaluate further terms: a
// tree (or a value that evaluates to itself again, "x := ^x") can go deeper
// than the native stack, so every way in checks it.
// Each way in holds the term while its prefix runs (see RunningHold).
Expr* X_Term::evalX() {
  if (native_stack_exhausted() || !prefix) return nullptr;
  VDatum cell;   // a shape runs no script code: the term needs no hold for it
  if (VType kind = run_shape(this, cell); kind != VType::Undef) return evalX_V(kind, cell);
  RunningHold hold(this);
  return prefix->evalX(args);
}
VType X_Term::evalV(VDatum& out, bool evaluate) {
  if (!evaluate) {
    out.expr = this;
    return VType::Term;
  }
  if (native_stack_exhausted()) return VType::Undef;
  return eval_term(this, out);
}
Expr** X_Term::evalR() {
  if (prefix && !native_stack_exhausted()) {
    RunningHold hold(this);
    return prefix->evalR(args);
  }
  return no_place();
}
bool X_Term::mutateX(Expr* value) {
  if (!prefix || native_stack_exhausted()) return false;
  RunningHold hold(this);
  return prefix->mutateX(value, args);
}
bool X_Term::mutateV(VType kind, VDatum& cell) {
  if (!prefix || native_stack_exhausted()) return false;
  RunningHold hold(this);
  return prefix->mutateV(kind, cell, args);
}
bool X_Term::ident(VType kind, VDatum& cell) {
  if (kind != VType::Term || !cell.expr) return false;
  X_Term* other = cell.expr->as_term();
  return other && other->prefix == prefix && identX(args, other->args);
}
unsigned X_Term::hash() { return (prefix ? prefix->hash() : 0) ^ hashX(args); }
void X_Term::release() {
  free_shape(shape);
  unlink_prefix(prefix);
  release_child(args);
  delete this;
}

// ---- X_Block ------------------------------------------------------------------------------

void X_Block::append(Expr* stmt) {
  SNode* n = new ("SNode") SNode{link(stmt), nullptr};
  if (last)
    last->next = n;
  else
    stmts = n;
  last = n;
}

VType X_Block::evalV(VDatum& out, bool evaluate) {
  if (!evaluate) {
    out.expr = this;
    return VType::Block;
  }
  return run(out);
}

// A statement that its shape did not evaluate: evaluated for effect; an
// exception it raised is answered.
static __attribute__((noinline)) Expr* run_statement(Expr* stmt) {
  VDatum cell;
  // A term's prefix may run a block again (a re-evaluation of itself): the
  // native-stack check of eval_node is made here too.
  VType kind;
  if (stmt->form != FORM_TERM)
    kind = eval_node(stmt, cell);
  else if (native_stack_exhausted())
    return nullptr;
  else
    kind = eval_unshaped(static_cast<X_Term*>(stmt), cell);
  if (kind == VType::Exception) return cell.expr;
  if (is_counted_kind(kind)) relink_value(kind, cell);
  return nullptr;
}

// A shape's number for a term that has a current one: the statement's
// common case, whose value is dropped at once.
static inline bool ran_shape(Expr* e) {
  if (e->form != FORM_TERM) return false;
  const Shape* s = static_cast<X_Term*>(e)->shape;
  return s && s->epoch == shape_epoch && !parked_exception && s->run(s).kind != VType::Undef;
}

// The statements run on the native stack of the block's own evaluation:
// the shapes go no deeper than their height, and everything else checks.
// The block holds itself while it runs (see RunningHold).
VType X_Block::run_from(SNode* n, VDatum& out) {
  RunningHold hold(this);
  for (; n; n = n->next) {
    Expr* stmt = n->stmt;
    if (!stmt || ran_shape(stmt)) continue;
    if (Expr* ex = run_statement(stmt)) {
      out.expr = ex;
      return VType::Exception;
    }
  }
  return result ? eval_node(result, out) : VType::Undef;
}

Expr* X_Block::evalX() {
  RunningHold hold(this);
  VDatum cell;
  for (SNode* n = stmts; n; n = n->next) {
    if (Expr* ex = evalZ_X(n->stmt)) {
      cell.expr = ex;
      return evalX_V(VType::Exception, cell);
    }
  }
  return evalX_X(result);
}

bool X_Block::ident(VType kind, VDatum& cell) {
  if (kind != VType::Block || !cell.expr) return false;
  X_Block* other = static_cast<X_Block*>(cell.expr);
  SNode *a = stmts, *b = other->stmts;
  for (; a && b; a = a->next, b = b->next)
    if (!identX(a->stmt, b->stmt)) return false;
  return !a && !b && identX(result, other->result);
}

unsigned X_Block::hash() {
  unsigned h = hashX(result);
  for (SNode* n = stmts; n; n = n->next) h ^= hashX(n->stmt);
  return h;
}

void X_Block::release() {
  for (SNode* n = stmts; n;) {
    SNode* next = n->next;
    release_child(n->stmt);
    delete n;
    n = next;
  }
  release_child(result);
  delete this;
}

// ---- X_Prefix / X_Extern / External ------------------------------------------------------

X_Prefix::X_Prefix(Prefix* p) : prefix(link_prefix(p)) {}
VType X_Prefix::evalV(VDatum& out, bool) {
  out.prefix = prefix;
  return VType::Functor;
}
bool X_Prefix::ident(VType kind, VDatum& cell) { return kind == VType::Functor && cell.prefix == prefix; }
unsigned X_Prefix::hash() { return prefix ? prefix->hash() : 0; }
void X_Prefix::release() {
  unlink_prefix(prefix);
  delete this;
}

VType X_Extern::evalV(VDatum& out, bool) {
  out.expr = this;
  return VType::External;
}
void External::log(Logger&) {}
