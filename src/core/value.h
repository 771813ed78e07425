// The value model: value kinds, the untagged value cell, the shared string
// record and the Expr node family, with the reference-counting discipline.
#pragma once
#include <cstdint>
#include <cstddef>
#include <typeinfo>
#include "core/memory.h"

class Logger;
class Stream;
class Exporter;
class Prefix;
class Name;
class X_List;
class X_Term;
class X_String;

// Empty root of everything the interpreter handles at run time.
struct SynTerm {};

// The 32-bit value kind carried beside every VDatum.
enum class VType : int32_t {
  Undef = 0,
  Fixed,
  Float,
  String,
  List,
  Term,
  Variable,
  Functor,
  Block,
  Object,
  Array,
  Hash,
  Pattern,
  Ring,
  Stream,
  S_Codec,
  Exception,
  External
};
constexpr int VTYPE_COUNT = 18;

inline bool is_scalar(VType t) { return t == VType::Fixed || t == VType::Float || t == VType::String; }
// Kinds whose payload is an Expr node.
inline bool is_node_kind(VType t) {
  return (t >= VType::List && t <= VType::Variable) || (t >= VType::Block && t <= VType::External);
}

// A shared, counted buffer of 8-, 16- or 32-bit characters. The characters
// follow the header words. `used` is the number of characters ever written
// from the start: every view of the buffer lies within them, so characters
// appended beyond `used` are seen by no view but the one that appends them.
struct S_buffer {
  int32_t ref_count;
  uint32_t header;     // bit 31 wide, bit 30 (with 31) 32-bit, bit 29 grown by appends
  uint32_t capacity;   // characters the buffer has room for
  uint32_t used;       // characters written so far (at most capacity)

  static constexpr uint32_t WIDE = 0x80000000u, WIDE32 = 0x40000000u, GROWN = 0x20000000u;
  static constexpr uint32_t LENGTH_MASK = 0x3FFFFFFFu;   // the longest line a stream reads
  char* chars() { return reinterpret_cast<char*>(this + 1); }
  unsigned char char_size() const { return (header & WIDE) ? ((header & WIDE32) ? 2 : 1) : 0; }
  bool grown() const { return (header & GROWN) != 0; }
};

// The longest string of a character size: its characters stay within 2 GiB
// and its length within a Fixed. Longer results are refused by whoever
// would build them.
inline uint32_t max_string_length(unsigned char size) {
#ifdef ZOT_FUZZING
  return 0x4000000u >> size;   // 64 MiB: a fuzzed session stays within its memory
#else
  return size == 0 ? 0x7FFFFFFFu : (0x80000000u >> size);
#endif
}
inline bool string_length_ok(uint64_t length, unsigned char size) {
  return length <= max_string_length(size);
}

// A view (buffer, offset, length) of a string buffer. Plain data: it lives in
// unions, so it has no constructors; the empty string has no buffer.
struct S_string {
  S_buffer* buffer;
  uint32_t offset;   // first viewed character
  uint32_t length;   // in characters

  unsigned char char_size() const { return buffer ? buffer->char_size() : 0; }
  char* alloc(const char* tag, unsigned length, unsigned char char_size);
  // As alloc, with room for `capacity` characters (at least `length`) for
  // later appends; the buffer is marked as one that appends grow.
  char* alloc_room(const char* tag, unsigned length, unsigned capacity, unsigned char char_size);
  void from_cstr(const char* text);
  void* fetch(unsigned& length, unsigned char& char_size) const;
  // Character i of the view as an unsigned code unit.
  uint32_t char_at(unsigned i) const;

  void link() {
    if (buffer) buffer->ref_count++;
  }
  // Let go of one count (unlink), or of a buffer nobody counts (relink):
  // a buffer left without a count is freed and the record emptied.
  void unlink() {
    if (buffer && --buffer->ref_count <= 0) free_buffer();
  }
  void relink() {
    if (buffer && buffer->ref_count <= 0) free_buffer();
  }
  void free_buffer();
  void s_set(const X_String* s);
  void s_copy(const S_string& s) { *this = s; }
  void s_clear() {
    buffer = nullptr;
    offset = 0;
    length = 0;
  }

  char* to_cstring() const;   // caller frees with delete[]
  bool to_buffer(char* dst, unsigned dst_len) const;
  bool equality(const S_string& other) const;
  bool same_bytes(const S_string& other) const;   // same size code and same units
  void log(Logger& l) const;
};

// Concatenation, the one place where strings are joined end to end: `out`
// becomes `a` followed by `n` characters of size code `size` at `chars`, in
// the larger of the two sizes (codes converted through char_code and
// store_code). When a's view ends at the last character its buffer holds and
// the buffer has room, the characters are appended there, where no other
// view can see them, and `out` shares a's buffer; otherwise `out` is a new
// buffer ("String/cat"), with twice the room needed when a's buffer was
// itself grown by appends, so that repeated appends take amortised linear
// time. `out` is left floating (or sharing a's buffer); false, with `out`
// empty, when the result would be too long.
bool string_append_new(const S_string& a, const void* chars, unsigned n, unsigned char size, S_string& out);
// The room string_append would write n characters of a's own size into in
// place: their address, with `out` covering them; null (nothing changed)
// when a's buffer has no room there.
inline char* string_append_room(const S_string& a, unsigned n, S_string& out) {
  S_buffer* buf = a.buffer;
  if (!n || !a.length || !buf || a.offset + a.length != buf->used || buf->capacity - buf->used < n)
    return nullptr;
  char* at = buf->chars() + ((size_t)buf->used << buf->char_size());
  buf->used += n;
  out = a;
  out.length += n;
  return at;
}
inline bool string_append(const S_string& a, const void* chars, unsigned n, unsigned char size,
                          S_string& out) {
  S_buffer* buf = a.buffer;
  if (n && a.length && buf) {
    unsigned char asize = buf->char_size();
    // Room was only ever made within the longest length a string may have.
    if (size == asize && a.offset + a.length == buf->used && buf->capacity - buf->used >= n) {
      __builtin_memcpy(buf->chars() + ((size_t)buf->used << asize), chars, (size_t)n << size);
      buf->used += n;
      out = a;
      out.length += n;
      return true;
    }
  }
  return string_append_new(a, chars, n, size, out);
}
// a followed by b: either one when the other is empty, a's record extended
// when b's characters follow a's in the same buffer, else string_append.
bool string_concat(const S_string& a, const S_string& b, S_string& out);

// The untagged value cell; its kind always travels beside it.
union VDatum {
  int32_t fixed;
  double real;
  S_string str;
  class Expr* expr;
  Prefix* prefix;
};

// The class of the commonest nodes, read by core's evaluations that go
// without a virtual call. Set by the constructor of the class named; a
// subclass that evaluates, stores or splits differently sets FORM_OTHER
// (the term and block classes are final).
enum NodeForm : uint8_t { FORM_OTHER, FORM_NUMBER, FORM_STRING, FORM_VARIABLE, FORM_TERM, FORM_LIST, FORM_BLOCK };

// The export operations (`expo`) of the node classes live with the
// exporter (compiled/exporter.cpp), beside the encoding they write.
class Expr : public SynTerm {
public:
  int32_t ref_count = 0;
  uint8_t form = FORM_OTHER;
  // Fixed for the integer nodes (X_Fixed and its kin), Float for the float
  // nodes (whose evalV is final), Undef for every other node.
  uint8_t number_code = 0;
  VType number_kind() const { return static_cast<VType>(number_code); }
  // The same for the number nodes whose value a store may overwrite when it
  // holds the only count (mutateR_V's update in place): 0 for the literals,
  // the shared integers and every other node. A number class whose mutateV
  // refuses a store of its own kind sets 0.
  uint8_t in_place_code = 0;

  virtual bool put(Stream& s);
  virtual void log(Logger& l);
  virtual void expo(Exporter& e);
  virtual X_List* as_list();
  virtual X_Term* as_term();
  virtual Expr* evalX();
  virtual VType evalV(VDatum& out, bool evaluate);
  virtual Expr** evalR();
  virtual bool mutateX(Expr* value);
  virtual bool mutateV(VType kind, VDatum& cell);
  virtual bool ident(VType kind, VDatum& cell);
  virtual unsigned hash();
  // Destroy the node. Children are handed to release_child so that releasing
  // a long list or a deep tree never recurses on the native stack.
  virtual void release();
  virtual ~Expr() = default;
};

// Nodes that denote a mutable place.
class ExprR : public Expr {
public:
  Expr* evalX() override;
  VType evalV(VDatum& out, bool evaluate) override;
  bool mutateX(Expr* value) override;
  bool mutateV(VType kind, VDatum& cell) override;
  virtual VType evalV_self(VDatum& out);
};

// ---- reference counting ----------------------------------------------------

void release_now(Expr* e);     // run e->release() and drain what it let go
void release_child(Expr* e);   // inside release(): unlink a child without recursion
// Inside release(): release_child on many children (the array is reordered
// and may not be used again). Many are let go in the order they lie in
// memory, which keeps the allocator's work local however they were ordered.
void release_children(Expr** children, size_t n);
// The same outside a release: unlink on each (the array is reordered).
void unlink_all(Expr** nodes, size_t n);

inline Expr* link(Expr* e) {
  if (e) e->ref_count++;
  return e;
}
inline void unlink(Expr* e) {
  if (e && --e->ref_count == 0) release_now(e);
}
inline void relink(Expr* e) {
  if (e && e->ref_count == 0) release_now(e);
}
inline void adjust_count(Expr* e, int delta) {
  if (e) e->ref_count += delta;
}

// The ownership rule for evaluation. A node that runs code (a term, a block,
// a list whose heads are evaluated) holds itself while it runs: the code may
// drop whatever else held it (a value read out of a variable that the code
// then reassigns). The count is only taken back, never released: a node that
// lost its other holders meanwhile is floating afterwards, and its evaluator
// lets go of it as it lets go of any node it could not know to be held.
struct RunningHold {
  Expr* node;
  explicit RunningHold(Expr* e) : node(e) { e->ref_count++; }
  RunningHold(const RunningHold&) = delete;
  RunningHold& operator=(const RunningHold&) = delete;
  ~RunningHold() { node->ref_count--; }
};

Prefix* link_prefix(Prefix* p);
void unlink_prefix(Prefix* p);
void relink_prefix(Prefix* p);

// Kinds whose payload holds a count: strings, prefixes and nodes.
inline bool is_counted_kind(VType t) { return t >= VType::String; }

// Counting by kind: strings count their buffer, functors their prefix,
// node kinds their node; numbers and Undef hold nothing.
inline void link_value(VType kind, VDatum& cell) {
  if (kind == VType::String)
    cell.str.link();
  else if (kind == VType::Functor)
    link_prefix(cell.prefix);
  else if (is_node_kind(kind))
    link(cell.expr);
}
inline void unlink_value(VType kind, VDatum& cell) {
  if (kind == VType::String)
    cell.str.unlink();
  else if (kind == VType::Functor)
    unlink_prefix(cell.prefix);
  else if (is_node_kind(kind))
    unlink(cell.expr);
}
void park_exception(Expr* exception);   // below, with the exceptions in flight
inline void relink_value(VType kind, VDatum& cell) {
  if (kind == VType::String)
    cell.str.relink();
  else if (kind == VType::Functor)
    relink_prefix(cell.prefix);
  else if (kind == VType::Exception)
    park_exception(cell.expr);   // dropped unseen: it travels on
  else if (is_node_kind(kind))
    relink(cell.expr);
}

// Frees the side stack used for iterative releases (shutdown).
void release_machinery_shutdown();

// ---- shared constants --------------------------------------------------------

extern Expr* null_ref;   // the place of everything that has none
// That place, emptied: what every evalR without a place answers.
inline Expr** no_place() {
  null_ref = nullptr;
  return &null_ref;
}

// The place of an element of a container that nobody holds (a temporary
// result): the element is kept alive (held until the next such answer, or
// the end of the run), the container is let go, and the element is
// answered through null_ref, where it can be read but not assigned.
Expr** temporary_place(Expr* container, Expr* element);
void temporary_place_shutdown();
// The place of an element of a container that is held: the container is
// kept alive (held) while a few more containers have places taken, until
// the top-level statement ends. One who takes a place and evaluates more
// before using it (swap, a combined assignment, a loop's body) then still
// finds the container there, even if that evaluation let go of it.
Expr** container_place(Expr* container, Expr** slot);
// Set once a value that holds others (a list, table, array, ring or
// object) has been stored into an element of a container: a cycle, which
// reference counts never release, may exist from then on. The fuzzing
// harness does not count what such a run leaves over as a leak.
extern bool cycle_possible;
void note_container_store(Expr* value);
// The same for a store into `slot` when it is one of the element slots
// answered last (a store that goes around mutateR_X, like a swap, tells it).
void note_slot_store(Expr** slot, Expr* value);

// Element storage of n slots that a container has replaced (an array grown
// or cut), emptied: freed once a few more have been retired or the
// statement ends, since a place taken into it may still be used. What such
// a place stored there is let go then.
void retire_storage(Expr** storage, size_t n);
// Around each top-level statement: what was kept during the outermost
// one is let go when it ends.
void statement_enter();
void statement_leave();

// ---- exceptions in flight ------------------------------------------------------
// An exception that reaches a place that cannot carry it (a node or a place is
// being evaluated, or an operation lets go of a value it did not look at) is
// parked here rather than lost. The next evaluation of a term or a list in
// value form hands it up as its own result, so it still travels to the
// nearest handler. One is parked at a time: the first raised is kept.
extern Expr* parked_exception;
void park_exception(Expr* exception);
inline Expr* take_parked_exception() {
  Expr* e = parked_exception;
  parked_exception = nullptr;
  return e;
}
// The value in `out` (of `kind`) gives way to the parked exception: the value
// is let go and `out` holds the exception. Called only when one is parked.
// A value that is `own` (the node evaluated, which its caller still holds
// and lets go of) is not let go here.
VType surface_parked(VType kind, VDatum& out, Expr* own = nullptr);

// ---- generic operations ------------------------------------------------------

Expr* evalX_V(VType kind, VDatum& cell);
inline Expr* evalX_X(Expr* e) { return e ? e->evalX() : nullptr; }
// Evaluate for effect, releasing the value; an exception raised is answered
// for the caller to hand on.
Expr* evalZ_X(Expr* e);
// Evaluate for effect where an exception ends (void, constructors and
// destructors): it is destroyed here.
void run_ending_exception(Expr* e);
bool identX(Expr* a, Expr* b);
unsigned hashX(Expr* e);
bool mutateR_X(Expr*& place, Expr* value);
bool mutateR_V_general(Expr*& place, VType kind, VDatum& cell);
// The in-place update of a sole-owner integer, the commonest store of all
// (a loop's counter, "n = n + 1"), inline (below X_Fixed); every other
// store goes through the general path.
inline bool mutateR_V(Expr*& place, VType kind, VDatum& cell);
inline bool mutateX_X(Expr* target, Expr* value) { return target ? target->mutateX(value) : true; }
inline bool mutateX_V(Expr* target, VType kind, VDatum& cell) {
  return target ? target->mutateV(kind, cell) : true;
}
// Move a string payload out of a node about to be dropped: the buffer
// survives the node's release and is left floating in the record.
void take_string_from(Expr* dying, S_string& str);

// ---- value nodes -------------------------------------------------------------

class X_Fixed : public Expr {
public:
  int32_t value;
  explicit X_Fixed(int32_t v) : value(v) {
    form = FORM_NUMBER;
    number_code = in_place_code = (uint8_t)VType::Fixed;
  }
  bool put(Stream& s) override;
  // Final: the node's value is read directly wherever number_kind says Fixed.
  VType evalV(VDatum& out, bool evaluate) final;
  Expr* evalX() override { return this; }
  bool mutateV(VType kind, VDatum& cell) override;
  bool ident(VType kind, VDatum& cell) override;
  unsigned hash() override { return (unsigned)value; }
  void expo(Exporter& e) override;
};

// An integer literal of the source: never updated in place.
class X_Fixed_L : public X_Fixed {
public:
  explicit X_Fixed_L(int32_t v) : X_Fixed(v) { in_place_code = 0; }
  bool mutateV(VType, VDatum&) override { return false; }
};

// The six shared integers -3..2; static, never freed.
class X_Fixed_Shared : public X_Fixed {
public:
  X_Fixed_Shared() : X_Fixed(0) { in_place_code = 0; }
  bool mutateV(VType, VDatum&) override { return false; }
  void release() override {}
};
extern X_Fixed_Shared predef_fixed[6];
void predef_fixed_setup();
void predef_fixed_check();

class X_Float : public Expr {
public:
  double value;
  explicit X_Float(double v) : value(v) {
    form = FORM_NUMBER;
    number_code = in_place_code = (uint8_t)VType::Float;
  }
  bool put(Stream& s) override;
  VType evalV(VDatum& out, bool evaluate) final;   // as X_Fixed's
  Expr* evalX() override { return this; }
  bool mutateV(VType kind, VDatum& cell) override;
  bool ident(VType kind, VDatum& cell) override;
  unsigned hash() override;
  void expo(Exporter& e) override;
};

class X_Float_L : public X_Float {
public:
  explicit X_Float_L(double v) : X_Float(v) { in_place_code = 0; }
  bool mutateV(VType, VDatum&) override { return false; }
};

// The store of a number over a number node of its own kind that nobody
// else holds is made in that node, without a call; every other store
// through mutateR_V_general.
inline bool mutateR_V(Expr*& place, VType kind, VDatum& cell) {
  Expr* node = place;
  if ((kind == VType::Fixed || kind == VType::Float) && node && node->ref_count == 1 &&
      node->in_place_code == (uint8_t)kind && &place != &null_ref) {
    if (kind == VType::Fixed)
      static_cast<X_Fixed*>(node)->value = cell.fixed;
    else
      static_cast<X_Float*>(node)->value = cell.real;
    return true;
  }
  return mutateR_V_general(place, kind, cell);
}

unsigned float_hash(double v);
unsigned string_hash(const S_string& s);

class X_String : public Expr {
public:
  S_string str;
  explicit X_String(const char* text);                  // "c_str"
  X_String(unsigned length, unsigned char char_size);   // "alloc", contents unset
  X_String(const void* chars, unsigned length, unsigned char char_size, const char* tag = "source");
  X_String(const X_String* from, unsigned offset, unsigned length);   // slice
  explicit X_String(const S_string& s);                               // links the record's buffer
  ~X_String() override;
  bool put(Stream& s) override;
  VType evalV(VDatum& out, bool evaluate) final;   // its string, read directly (FORM_STRING)
  Expr* evalX() override { return this; }
  bool ident(VType kind, VDatum& cell) override;
  unsigned hash() override { return string_hash(str); }
  void expo(Exporter& e) override;
  void* fetch(unsigned& length, unsigned char& char_size) const { return str.fetch(length, char_size); }
  char* chars() { return str.buffer ? str.buffer->chars() : nullptr; }
  X_String* uniq();
};

// A string node made for a value (evalX_V): as with a non-literal X_Fixed,
// a store into a place that holds it as its only owner replaces its string
// in place instead of making a new node.
class X_String_V : public X_String {
public:
  explicit X_String_V(const S_string& s) : X_String(s) {}
  bool mutateV(VType kind, VDatum& cell) final;
};

class X_List : public Expr {
public:
  Expr* head;
  Expr* tail;
  X_List(Expr* h, Expr* t) : head(link(h)), tail(link(t)) { form = FORM_LIST; }
  void log(Logger& l) override;
  void expo(Exporter& e) override;
  X_List* as_list() override { return this; }
  Expr* evalX() override;
  VType evalV(VDatum& out, bool evaluate) override;
  bool mutateX(Expr* value) override;
  bool mutateV(VType kind, VDatum& cell) override;
  bool ident(VType kind, VDatum& cell) override;
  unsigned hash() override;
  void release() override;
};

// Brent's test for a chain of tails that comes back on itself (a list
// holding itself through an element place): fed each tail a walk reaches,
// it answers true within a few rounds of the loop once the walk has
// entered one. Costs a comparison per step and holds nothing.
class TailCycle {
  Expr* mark = nullptr;
  uint32_t steps = 0, span = 2;

public:
  bool seen(Expr* at) {
    if (at == mark) return true;
    if (++steps == span) {
      mark = at;
      span <<= 1;
      steps = 0;
    }
    return false;
  }
};

// Walks the elements of a list value: each pair's head in order, then a
// last tail that is not a pair (a null tail ends the walk); a value that is
// not a pair is a list of one element. Tails are followed in a loop, never by
// recursion; a chain of tails that loops ends the walk (`cyclic`), after
// some elements have been seen more than once. The walk holds no counts: one
// that runs script code between steps holds the list itself while it walks.
class ListWalk {
  Expr* at = nullptr;
  bool tail_ = false;
  bool looped = false;
  TailCycle cycle;

public:
  ListWalk() = default;   // an empty walk
  explicit ListWalk(Expr* list) : at(list) {}
  bool more() const { return at != nullptr; }
  bool cyclic() const { return looped; }
  Expr* next() {
    Expr* e = at;
    X_List* pair = e && e->form == FORM_LIST ? static_cast<X_List*>(e) : e ? e->as_list() : nullptr;
    if (!pair) {
      at = nullptr;
      tail_ = true;
      return e;
    }
    at = pair->tail;
    if (at && cycle.seen(at)) {
      looped = true;
      at = nullptr;
    }
    return pair->head;
  }
  // The element last answered was the list's final tail, not a head.
  bool tail() const { return tail_; }
};

// The nodes a recursive walk (printing, hashing, comparing) is inside of.
// A walk that meets one of them again has met a value that contains itself
// and goes no further there; the depth is bounded as well, so that a walk
// into values nested without end never exhausts the native stack.
class DescentPath {
public:
  static constexpr int MAX_DEPTH = 4000;
  // False when `e` is on the path already or the path is full; otherwise
  // `e` is entered, to be left by `leave`.
  bool enter(Expr* e);
  void leave() { depth--; }
  bool holds(Expr* e) const;   // whether `e` is on the path
  int level() const { return depth; }

private:
  Expr* nodes[MAX_DEPTH];
  int depth = 0;
};

// One step into a node of a walk, left again at the end of the scope.
class Descent {
  DescentPath& path;
  bool entered;

public:
  Descent(DescentPath& p, Expr* e) : path(p), entered(p.enter(e)) {}
  ~Descent() {
    if (entered) path.leave();
  }
  Descent(const Descent&) = delete;
  Descent& operator=(const Descent&) = delete;
  bool ok() const { return entered; }
};

struct Shape;
class X_Term final : public Expr {
public:
  Prefix* prefix;
  Expr* args;
  Shape* shape;   // what the parse resolved about the term (core/shape.h), or null
  X_Term(Prefix* p, Expr* a);
  void log(Logger& l) override;
  void expo(Exporter& e) override;
  X_Term* as_term() override { return this; }
  Expr* evalX() override;
  VType evalV(VDatum& out, bool evaluate) override;
  Expr** evalR() override;
  bool mutateX(Expr* value) override;
  bool mutateV(VType kind, VDatum& cell) override;
  bool ident(VType kind, VDatum& cell) override;
  unsigned hash() override;
  void release() override;
};

class X_Block final : public Expr {
public:
  struct SNode {
    Expr* stmt;
    SNode* next;
  };
  SNode* stmts = nullptr;
  SNode* last = nullptr;   // append point while the parser builds the block
  Expr* result = nullptr;
  X_Block() { form = FORM_BLOCK; }
  VType run(VDatum& out) { return run_from(stmts, out); }   // evalV(out, true) without the virtual call
  // The same from statement `n` on, and then the result.
  VType run_from(SNode* n, VDatum& out);
  void append(Expr* stmt);   // tag "SNode"
  void set_result(Expr* r) { result = link(r); }
  void log(Logger& l) override;
  void expo(Exporter& e) override;
  Expr* evalX() override;
  VType evalV(VDatum& out, bool evaluate) override;
  bool ident(VType kind, VDatum& cell) override;
  unsigned hash() override;
  void release() override;
};

class AnyVar;
class X_Variable : public ExprR {
public:
  AnyVar* var;
  // The entry's slot field (the place it denotes now, null while unbound),
  // for the reads and stores that core makes without the entry's class.
  Expr** const* slot_field;
  explicit X_Variable(AnyVar* v);
  void log(Logger& l) override;
  void expo(Exporter& e) override;
  VType evalV(VDatum& out, bool evaluate) override;   // ExprR's, without the evalR hop
  bool mutateV(VType kind, VDatum& cell) override;    // likewise
  Expr** evalR() override;
  VType evalV_self(VDatum& out) override;
  bool ident(VType kind, VDatum& cell) override;
  unsigned hash() override;
  void release() override;
};

class P_Const;
class X_Const : public Expr {
public:
  P_Const* constant;
  explicit X_Const(P_Const* c);
  void log(Logger& l) override;
  void expo(Exporter& e) override;
  Expr* evalX() override;
  VType evalV(VDatum& out, bool evaluate) override;
  bool ident(VType kind, VDatum& cell) override;
  unsigned hash() override;
  void release() override;
};

class X_Prefix : public Expr {
public:
  Prefix* prefix;
  explicit X_Prefix(Prefix* p);
  void expo(Exporter& e) override;
  VType evalV(VDatum& out, bool evaluate) override;
  bool ident(VType kind, VDatum& cell) override;
  unsigned hash() override;
  void release() override;
};

// Base of native objects wrapped by X_Extern.
class External {
public:
  virtual void log(Logger& l);
  virtual ~External() = default;
};

class X_Extern : public Expr {
public:
  const char* type_name;
  External* external;   // not owned
  X_Extern(const char* name, External* ext) : type_name(name), external(ext) {}
  void log(Logger& l) override;
  VType evalV(VDatum& out, bool evaluate) override;
  bool ident(VType, VDatum&) override { return false; }
};

// ---- reads and stores without the virtual protocol ----------------------------
// The commonest evaluations and stores, done inline with the same result as
// the virtual operations they stand for.

// A number node's value as its evalV answers it: Fixed or Float with the
// value in `cell`; Undef, with `cell` untouched, for every other node.
inline VType number_of(const Expr* e, VDatum& cell) {
  VType kind = e->number_kind();
  if (kind == VType::Fixed)
    cell.fixed = static_cast<const X_Fixed*>(e)->value;
  else if (kind == VType::Float)
    cell.real = static_cast<const X_Float*>(e)->value;
  return kind;
}

// The node a variable holds now; null when it holds none or has no place.
inline Expr* variable_held(const X_Variable* v) {
  Expr** slot = *v->slot_field;
  return slot ? *slot : nullptr;
}

// A string node's string, as its evalV answers it (borrowed).
inline VType string_of_node(const Expr* e, VDatum& out);

// X_Variable::evalV(out, true).
inline VType read_variable(const X_Variable* v, VDatum& out) {
  Expr* held = variable_held(v);
  if (!held) return VType::Undef;
  if (held->form == FORM_NUMBER) return number_of(held, out);
  if (held->form == FORM_STRING) return string_of_node(held, out);
  return held->evalV(out, false);
}

// mutateR_V under the name the loop drivers use.
inline bool store_at(Expr*& place, VType kind, VDatum& cell) { return mutateR_V(place, kind, cell); }

// The store of a string into a variable that holds the only count on a
// string node made for a value (X_String_V): that node takes the string in
// place, as mutateR_V does; false (nothing done) for any other target.
inline bool store_string_in_place(Expr* target, VDatum& cell) {
  if (!target || target->form != FORM_VARIABLE) return false;
  Expr** slot = *static_cast<X_Variable*>(target)->slot_field;
  Expr* node = slot ? *slot : nullptr;
  if (!node || node->ref_count != 1 || &typeid(*node) != &typeid(X_String_V)) return false;
  return static_cast<X_String_V*>(node)->X_String_V::mutateV(VType::String, cell);
}

// mutateX_V(target, kind, cell), a variable's store (X_Variable::mutateV) inline.
inline bool store_value(Expr* target, VType kind, VDatum& cell) {
  if (target && target->form == FORM_VARIABLE) {
    Expr** slot = *static_cast<X_Variable*>(target)->slot_field;
    return store_at(slot ? *slot : *no_place(), kind, cell);
  }
  return mutateX_V(target, kind, cell);
}

inline VType string_of_node(const Expr* e, VDatum& out) {
  out.str = static_cast<const X_String*>(e)->str;
  return VType::String;
}
