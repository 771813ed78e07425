// The array builtin module ("array" and the "a_" names, with "is_array" and
// "expect_array"): n-dimensional arrays, element places, conversion to and
// from lists, filling and copying blocks, inserting and deleting slices,
// reshaping, reversing and rotating along a dimension, and loops.
#include "builtins/data/array.h"
#include <algorithm>
#include <cstring>
#include <vector>
#include "core/args.h"
#include "diag/errors.h"
#include <typeinfo>
#include "program/builtins.h"
#include "program/functor.h"
#include "program/names.h"
#include "textio/stream.h"

// ---- the array ------------------------------------------------------------------------

X_Array* X_Array::make(const uint32_t* sizes, uint32_t r, const char* tag) {
  uint64_t n = 1;
  for (uint32_t k = 0; k < r; k++) n *= sizes[k];
  uint32_t* d = nullptr;
  Expr** e = nullptr;
  if (r) {
    d = new ("Array/dims", std::nothrow) uint32_t[r];
    if (!d) return nullptr;
    std::memcpy(d, sizes, r * sizeof(uint32_t));
  }
  if (n) {
    e = new ("Array/elems", std::nothrow) Expr*[n];
    if (!e) {
      delete[] d;
      return nullptr;
    }
    std::memset(e, 0, n * sizeof(Expr*));
  }
  X_Array* a = new (tag) X_Array();
  a->rank = r;
  a->dims = d;
  a->elems = e;
  a->total = (uint32_t)n;
  return a;
}

VType X_Array::evalV(VDatum& out, bool) {
  out.expr = this;
  return VType::Array;
}

bool X_Array::ident(VType kind, VDatum& cell) {
  if (kind != VType::Array || !cell.expr) return false;
  X_Array* o = static_cast<X_Array*>(cell.expr);
  if (o == this) return true;
  if (o->rank != rank || o->total != total) return false;
  for (uint32_t k = 0; k < rank; k++)
    if (o->dims[k] != dims[k]) return false;
  for (uint32_t i = 0; i < total; i++)
    if (!identX(elems[i], o->elems[i])) return false;
  return true;
}

unsigned X_Array::hash() {
  unsigned h = 0;
  for (uint32_t i = 0; i < total; i++) h ^= hashX(elems[i]);
  return h;
}

static DescentPath put_path;

bool X_Array::put(Stream& s) {
  Descent into(put_path, this);
  if (!into.ok()) return false;
  bool any = false;
  for (uint32_t i = 0; i < total; i++) {
    if (!elems[i]) continue;
    VDatum cell;
    VType kind = elems[i]->evalV(cell, false);
    any = put_value(s, kind, cell) > 0 || any;
  }
  return any;
}

void X_Array::release() {
  release_children(elems, total);
  delete[] elems;
  delete[] dims;
  delete this;
}

void X_Array::replace(uint32_t* new_dims, Expr** new_elems, uint32_t new_total) {
  if (new_dims != dims) delete[] dims;
  if (new_elems != elems && elems) {
    // The old slots hold nothing now: a place taken into them before can
    // only store what it is given, without touching a count of ours.
    std::memset(elems, 0, (size_t)total * sizeof(Expr*));
    retire_storage(elems, total);
  }
  dims = new_dims;
  elems = new_elems;
  total = new_total;
  version++;
}

namespace {

// ---- sizes and strides --------------------------------------------------------------------

// The number of elements of these sizes, or a report and false when it is
// more than an array may hold.
bool checked_total(Prefix* self, const uint32_t* sizes, uint32_t rank, uint64_t& n) {
  n = 1;
  for (uint32_t k = 0; k < rank; k++) {
    n *= sizes[k];
    if (n > MAX_ARRAY_ELEMENTS) {
      long shown[X_Array::MAX_RANK];
      for (uint32_t i = 0; i < rank; i++) shown[i] = (long)sizes[i];
      report(new ArraySizeError(shown, (int)rank, self));
      return false;
    }
  }
  return true;
}

// Elements per index of dimension d (the product of the later sizes), and
// the number of blocks before it (the product of the earlier sizes).
uint64_t inner_of(const X_Array* a, uint32_t d) {
  uint64_t n = 1;
  for (uint32_t k = d + 1; k < a->rank; k++) n *= a->dims[k];
  return n;
}
uint64_t outer_of(const X_Array* a, uint32_t d) {
  uint64_t n = 1;
  for (uint32_t k = 0; k < d; k++) n *= a->dims[k];
  return n;
}

// New storage for an array being resized; null when it cannot be had
// (reported).
bool new_storage(Prefix* self, X_Array* a, const uint32_t* sizes, uint32_t*& dims, Expr**& elems,
                 uint64_t& n) {
  if (!checked_total(self, sizes, a->rank, n)) return false;
  dims = new ("Array/dims", std::nothrow) uint32_t[a->rank ? a->rank : 1];
  elems = n ? new ("Array/elems", std::nothrow) Expr*[n] : nullptr;
  if (!dims || (n && !elems)) {
    delete[] dims;
    delete[] elems;
    long shown[X_Array::MAX_RANK];
    for (uint32_t i = 0; i < a->rank; i++) shown[i] = (long)sizes[i];
    report(new ArraySizeError(shown, (int)a->rank, self));
    return false;
  }
  std::memcpy(dims, sizes, a->rank * sizeof(uint32_t));
  if (n) std::memset(elems, 0, n * sizeof(Expr*));
  return true;
}

// The ranges that select a block, one per dimension, clipped to the sizes.
struct Block {
  uint32_t from[X_Array::MAX_RANK], to[X_Array::MAX_RANK];
  bool empty = false;
  // Every element of `a`.
  static Block whole(const X_Array* a) {
    Block b;
    for (uint32_t k = 0; k < a->rank; k++) {
      b.from[k] = 0;
      b.to[k] = a->dims[k];
    }
    return b;
  }
};

// Walks the row-major offsets of a block of an array.
class BlockWalk {
  const X_Array* a;
  const Block& b;
  uint32_t at[X_Array::MAX_RANK];
  bool done;

public:
  BlockWalk(const X_Array* arr, const Block& blk) : a(arr), b(blk), done(blk.empty || arr->total == 0) {
    for (uint32_t k = 0; k < a->rank; k++) at[k] = b.from[k];
  }
  bool more() const { return !done; }
  const uint32_t* index() const { return at; }
  uint64_t offset() const {
    uint64_t off = 0;
    for (uint32_t k = 0; k < a->rank; k++) off = off * a->dims[k] + at[k];
    return off;
  }
  void next() {
    for (uint32_t k = a->rank; k-- > 0;) {
      if (++at[k] < b.to[k]) return;
      at[k] = b.from[k];
    }
    done = true;
  }
};

// ---- taking an array -------------------------------------------------------------------

// The array argument, held for the call; another kind (a missing argument
// included) is reported and gives none.
Held<X_Array> array_arg(Prefix* self, Args& a) {
  if (!a.more()) {
    if (!a.thrown()) {
      VDatum none;
      none.expr = nullptr;
      report(new ExpectTypeError(nullptr, VType::Array, VType::Undef, none, self));
    }
    return Held<X_Array>();
  }
  return a.node_of<X_Array>(VType::Array);
}

// A range argument for dimension k of `a`, clipped to its size; a missing
// one is the whole extent. The last one takes the rest of the arguments.
void block_range(Prefix* self, Args& a, const X_Array* arr, uint32_t k, bool last, Block& b) {
  FixedRange r;
  r.from = 0;
  r.to = (int32_t)arr->dims[k];
  if (a.more()) {
    if (last)
      r = a.whole().range(r);
    else
      self->expect_range(a.node(), r);
  }
  int64_t from = std::max<int64_t>(r.from, 0), to = std::min<int64_t>(r.to, arr->dims[k]);
  if (from >= to) b.empty = true;
  b.from[k] = (uint32_t)std::max<int64_t>(from, 0);
  b.to[k] = (uint32_t)std::max<int64_t>(to, from);
}

// ---- creation and description ----------------------------------------------------------

class P_Array_Create : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*&) override {
    uint32_t sizes[X_Array::MAX_RANK];
    long given[X_Array::MAX_RANK];
    uint32_t rank = 0;
    bool negative = false;
    while (a.more() && rank < X_Array::MAX_RANK) {
      long n = a.fixed(0);
      given[rank] = n;
      if (n < 0) negative = true;
      sizes[rank++] = n < 0 ? 0 : (uint32_t)n;
    }
    if (a.thrown()) return nullptr;
    if (negative) report(new ArraySizeError(given, (int)rank, this));
    uint64_t n;
    if (!checked_total(this, sizes, rank, n)) return nullptr;
    X_Array* arr = X_Array::make(sizes, rank, "Array");
    if (!arr) report(new ArraySizeError(given, (int)rank, this));
    return arr;
  }
};

// A count the array keeps (its rank or its total), named by the row.
class P_Array_Count : public Prefix {
public:
  uint32_t X_Array::*field;
  P_Array_Count(const char* name, unsigned code, uint32_t X_Array::*f) : Prefix(name, code), field(f) {}
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Held<X_Array> arr = array_arg(this, a);
    if (a.thrown()) return a.rethrow(out);
    if (!arr) return VType::Undef;
    out.fixed = (int32_t)(arr.get()->*field);
    return VType::Fixed;
  }
};

class P_Array_Dims : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*&) override {
    Held<X_Array> arr = array_arg(this, a);
    if (!arr || arr->rank == 0) return nullptr;
    Held<Expr> list(new ("Fixed/adims") X_Fixed((int32_t)arr->dims[arr->rank - 1]));
    for (uint32_t k = arr->rank - 1; k-- > 0;)
      list = Held<Expr>(new ("List/adims")
                            X_List(new ("Fixed/adims") X_Fixed((int32_t)arr->dims[k]), list.get()));
    return list.hand_on();
  }
};

// ---- element places ----------------------------------------------------------------------

class P_Array_Elem : public PrefixR {
public:
  using PrefixR::PrefixR;
  // The commonest shape, a{i} with a variable holding a one-dimensional
  // array and an integer index in range, is answered at once; everything
  // else takes the general path.
  Expr** evalR(Expr* args) override {
    if (args && &typeid(*args) == &typeid(X_List) && args->ref_count != 0) {
      X_List* pair = static_cast<X_List*>(args);
      Expr* c = pair->head;
      int32_t i;
      if (c && &typeid(*c) == &typeid(X_Variable) && plain_integer(pair->tail, i)) {
        Expr* held = *static_cast<X_Variable*>(c)->var->ref();
        if (held && &typeid(*held) == &typeid(X_Array)) {
          X_Array* arr = static_cast<X_Array*>(held);
          if (arr->rank == 1 && i >= 0 && (uint32_t)i < arr->dims[0])
            return container_place(arr, &arr->elems[i]);
        }
      }
    }
    return general(args);
  }

private:
  __attribute__((noinline)) Expr** general(Expr* args) {
    Args a(this, args);
    Held<X_Array> arr = array_arg(this, a);
    if (!arr) return no_place();
    uint64_t offset = 0;
    for (uint32_t k = 0; k < arr->rank && a.more(); k++) {
      long i = a.fixed(0);
      if (i < 0) i = 0;
      if ((unsigned long)i >= arr->dims[k]) {
        report(new IndexRangeError(i, (long)arr->dims[k], this));
        return no_place();
      }
      offset = offset * arr->dims[k] + (uint64_t)i;
    }
    if (a.thrown() || offset >= arr->total) return no_place();
    Expr** slot = &arr->elems[offset];
    if (arr->ref_count == 1) return temporary_place(arr.hand_on(), *slot);
    return container_place(arr.get(), slot);
  }
};

// ---- whole-array operations ----------------------------------------------------------------

class P_Array_Fill : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*&) override {
    Held<X_Array> arr = array_arg(this, a);
    Held<Expr> v(a.rest_node());
    if (!arr || a.thrown()) return nullptr;
    note_container_store(v.get());
    for (uint32_t i = 0; i < arr->total; i++) mutateR_X(arr->elems[i], v.get());
    return arr.hand_on();
  }
};

class P_Array_Load : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*&) override {
    Held<X_Array> arr = array_arg(this, a);
    if (!arr) return nullptr;
    for (uint32_t i = 0; a.more(); i++) {
      Held<Expr> v(a.value_node());
      if (a.thrown()) return nullptr;
      // The value's evaluation may have resized the array.
      if (i >= arr->total) break;
      note_container_store(v.get());
      mutateR_X(arr->elems[i], v.get());
    }
    return arr.hand_on();
  }
};

class P_Array_Save : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*&) override {
    Held<X_Array> arr = array_arg(this, a);
    if (!arr || arr->total == 0) return nullptr;
    Held<Expr> list(arr->elems[arr->total - 1]);
    for (uint32_t i = arr->total - 1; i-- > 0;)
      list = Held<Expr>(new ("List/asave") X_List(arr->elems[i], list.get()));
    return list.hand_on();
  }
};

// The indices handed to the prefix of "a_init_all": one integer per
// dimension joined into an argument list, updated in place before each
// call while the prefix keeps none of its parts.
class IndexArgs {
  uint32_t rank;
  std::vector<X_Fixed*> numbers;
  std::vector<X_List*> pairs;
  Expr* top = nullptr;

  void build() {
    numbers.clear();
    pairs.clear();
    for (uint32_t k = 0; k < rank; k++) numbers.push_back(new ("Array/apply") X_Fixed(0));
    Expr* list = rank ? numbers[rank - 1] : nullptr;
    for (uint32_t k = rank - 1; rank && k-- > 0;) {
      X_List* p = new ("Array/apply") X_List(numbers[k], list);
      pairs.push_back(p);
      list = p;
    }
    top = link(list);
  }
  bool kept() const {
    if (top && top->ref_count > 1) return true;
    for (X_List* p : pairs)
      if (p != top && p->ref_count > 1) return true;
    for (X_Fixed* f : numbers)
      if (f != top && f->ref_count > 1) return true;
    return false;
  }

public:
  explicit IndexArgs(uint32_t r) : rank(r) { build(); }
  ~IndexArgs() { unlink(top); }
  Expr* set(const uint32_t* index) {
    if (kept()) {
      unlink(top);
      build();
    }
    for (uint32_t k = 0; k < rank; k++) numbers[k]->value = (int32_t)index[k];
    return top;
  }
};

class P_Array_InitAll : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*& thrown) override {
    Held<X_Array> arr = array_arg(this, a);
    Held<Prefix> f = a.prefix();
    if (!arr || !f || a.thrown()) return nullptr;
    Block all = Block::whole(arr.get());
    IndexArgs indices(arr->rank);
    uint32_t version = arr->version;
    for (BlockWalk w(arr.get(), all); w.more(); w.next()) {
      uint64_t offset = w.offset();
      Expr* r = nullptr;
      {
        VDatum cell;
        VType kind = f->evalV(cell, indices.set(w.index()));
        if (kind == VType::Exception) {
          thrown = cell.expr;
          return nullptr;
        }
        r = evalX_V(kind, cell);
      }
      Held<Expr> keep(r);
      // The call may have resized the array: its positions are gone.
      if (arr->version != version) break;
      note_container_store(r);
      mutateR_X(arr->elems[offset], r);
    }
    return nullptr;
  }
};

class P_Array_Copy : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*&) override {
    Held<X_Array> arr = array_arg(this, a);
    Held<Prefix> f;
    if (a.more()) f = a.prefix();   // checked, and not used
    if (!arr || a.thrown()) return nullptr;
    X_Array* copy = X_Array::make(arr->dims, arr->rank, "Array/copy");
    if (!copy) {
      long shown[X_Array::MAX_RANK];
      for (uint32_t k = 0; k < arr->rank; k++) shown[k] = (long)arr->dims[k];
      report(new ArraySizeError(shown, (int)arr->rank, this));
      return nullptr;
    }
    for (uint32_t i = 0; i < arr->total; i++) copy->elems[i] = link(arr->elems[i]);
    return copy;
  }
};

class P_Array_Loop : public P_Iterator {
public:
  using P_Iterator::P_Iterator;
  void iterate(IterContext& ctx, Expr* args) override {
    Args a(this, args);
    Held<X_Array> arr = array_arg(this, a);
    Held<Expr> target(a.unevaluated());
    Held<Expr> body(a.rest());
    if (!arr || a.thrown() || !target) return;
    Expr** place = expectR_X(target.get());
    if (place == &null_ref || !body) return;
    ctx.body = body.get();
    uint32_t version = arr->version;
    for (uint32_t i = 0; i < arr->total; i++) {
      mutateR_X(*place, arr->elems[i]);
      if (!ctx.step()) break;
      // The body may have resized the array: its positions are gone.
      if (arr->version != version) break;
    }
  }
};

// ---- slices along a dimension ----------------------------------------------------------

// Gives `arr` the sizes `sizes`, which differ from its own along dimension
// `d` only: from slice `from` of it, `removed` slices go (their elements into
// `gone`, for the caller to let go once the array is whole again) and the
// slices it gains hold `fill`. False, with the array as it was, when the new
// storage cannot be had (reported).
// An empty array has no storage at all: a copy of no slots touches neither
// pointer.
static inline void copy_slots(Expr** dst, Expr** src, uint64_t count) {
  if (count) std::memcpy(dst, src, count * sizeof(Expr*));
}

bool splice_slices(Prefix* self, X_Array* arr, uint32_t d, const uint32_t* sizes, uint64_t from,
                   uint64_t removed, Expr* fill, std::vector<Expr*>& gone) {
  uint32_t* dims;
  Expr** elems;
  uint64_t n;
  if (!new_storage(self, arr, sizes, dims, elems, n)) return false;
  uint64_t inner = inner_of(arr, d), outer = outer_of(arr, d);
  uint64_t old_d = arr->dims[d], added = sizes[d] + removed - old_d;
  Expr** src = arr->elems;
  Expr** dst = elems;
  for (uint64_t o = 0; o < outer; o++) {
    copy_slots(dst, src, from * inner);
    dst += from * inner;
    src += from * inner;
    for (uint64_t i = 0; i < removed * inner; i++) gone.push_back(*src++);
    if (added) {
      note_container_store(fill);
      for (uint64_t i = 0; i < added * inner; i++) *dst++ = link(fill);
    }
    copy_slots(dst, src, (old_d - from - removed) * inner);
    dst += (old_d - from - removed) * inner;
    src += (old_d - from - removed) * inner;
  }
  arr->replace(dims, elems, (uint32_t)n);
  return true;
}

class P_Array_Insert : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*&) override {
    Held<X_Array> arr = array_arg(this, a);
    long d = a.fixed(0);
    FixedRange r;
    if (a.more()) expect_range(a.node(), r);
    Held<Expr> v(a.rest_node());
    if (!arr || a.thrown()) return nullptr;
    if (d < 0 || (unsigned long)d >= arr->rank || r.from >= r.to || r.from < 0 ||
        arr->dims[d] < (uint32_t)r.from)
      return arr.hand_on();
    uint32_t sizes[X_Array::MAX_RANK];
    std::memcpy(sizes, arr->dims, arr->rank * sizeof(uint32_t));
    uint64_t grown = (uint64_t)sizes[d] + (uint64_t)((int64_t)r.to - r.from);
    if (grown > MAX_ARRAY_ELEMENTS) {
      long shown[X_Array::MAX_RANK];
      for (uint32_t k = 0; k < arr->rank; k++) shown[k] = (long)arr->dims[k];
      shown[d] = (long)grown;
      report(new ArraySizeError(shown, (int)arr->rank, this));
      return arr.hand_on();
    }
    sizes[d] = (uint32_t)grown;
    std::vector<Expr*> gone;
    splice_slices(this, arr.get(), (uint32_t)d, sizes, (uint64_t)r.from, 0, v.get(), gone);
    return arr.hand_on();
  }
};

class P_Array_Delete : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*&) override {
    Held<X_Array> arr = array_arg(this, a);
    long d = a.fixed(0);
    FixedRange r;
    if (a.more()) r = a.whole().range(r);
    if (!arr || a.thrown()) return nullptr;
    if (d < 0 || (unsigned long)d >= arr->rank || r.from >= r.to || r.from < 0 ||
        (uint32_t)r.to > arr->dims[d])
      return arr.hand_on();
    uint32_t sizes[X_Array::MAX_RANK];
    std::memcpy(sizes, arr->dims, arr->rank * sizeof(uint32_t));
    uint64_t removed = (uint64_t)((int64_t)r.to - r.from);
    sizes[d] -= (uint32_t)removed;
    std::vector<Expr*> gone;
    if (splice_slices(this, arr.get(), (uint32_t)d, sizes, (uint64_t)r.from, removed, nullptr, gone))
      for (Expr* e : gone) unlink(e);
    return arr.hand_on();
  }
};

class P_Array_Reshape : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*&) override {
    Held<X_Array> arr = array_arg(this, a);
    if (!arr) return nullptr;
    uint32_t rank = arr->rank;
    int64_t from[X_Array::MAX_RANK];
    uint32_t sizes[X_Array::MAX_RANK];
    long shown[X_Array::MAX_RANK];
    bool too_large = false;
    for (uint32_t k = 0; k < rank; k++) {
      FixedRange r;
      r.from = 0;
      r.to = (int32_t)arr->dims[k];
      if (a.more()) {
        if (k + 1 == rank)
          r = a.whole().range(r);
        else
          expect_range(a.node(), r);
      }
      int64_t size = std::max<int64_t>(0, (int64_t)r.to - r.from);
      from[k] = r.from;
      shown[k] = (long)size;
      if (size > (int64_t)MAX_ARRAY_ELEMENTS) too_large = true;
      sizes[k] = (uint32_t)std::min<int64_t>(size, MAX_ARRAY_ELEMENTS + 1);
    }
    if (a.thrown()) return nullptr;
    if (too_large) {
      report(new ArraySizeError(shown, (int)rank, this));
      return arr.hand_on();
    }
    uint32_t* dims;
    Expr** elems;
    uint64_t n;
    if (!new_storage(this, arr.get(), sizes, dims, elems, n)) return arr.hand_on();
    // Every old element either moves to its place in the new window or goes.
    std::vector<Expr*> gone;
    Block all = Block::whole(arr.get());
    uint64_t at = 0;
    for (BlockWalk w(arr.get(), all); w.more(); w.next(), at++) {
      Expr* e = arr->elems[at];
      if (!e) continue;
      uint64_t offset = 0;
      bool inside = true;
      for (uint32_t k = 0; k < rank && inside; k++) {
        int64_t j = (int64_t)w.index()[k] - from[k];
        if (j < 0 || j >= (int64_t)sizes[k]) inside = false;
        offset = offset * sizes[k] + (uint64_t)(inside ? j : 0);
      }
      if (inside)
        elems[offset] = e;
      else
        gone.push_back(e);
    }
    arr->replace(dims, elems, (uint32_t)n);
    for (Expr* e : gone) unlink(e);
    return arr.hand_on();
  }
};

class P_Array_Reverse : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*&) override {
    Held<X_Array> arr = array_arg(this, a);
    long d = a.fixed(0);
    if (!arr || a.thrown()) return nullptr;
    if (d < 0 || (unsigned long)d >= arr->rank || arr->dims[d] == 0) return arr.hand_on();
    uint64_t inner = inner_of(arr.get(), (uint32_t)d), outer = outer_of(arr.get(), (uint32_t)d);
    uint64_t size = arr->dims[d];
    for (uint64_t o = 0; o < outer; o++) {
      Expr** base = arr->elems + o * size * inner;
      for (uint64_t s = 0; s < size / 2; s++)
        std::swap_ranges(base + s * inner, base + (s + 1) * inner, base + (size - 1 - s) * inner);
    }
    return arr.hand_on();
  }
};

class P_Array_Rotate : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*&) override {
    Held<X_Array> arr = array_arg(this, a);
    long d = a.fixed(0);
    long amount = a.fixed(0);
    if (!arr || a.thrown()) return nullptr;
    if (d < 0 || (unsigned long)d >= arr->rank || arr->dims[d] == 0) return arr.hand_on();
    int64_t size = arr->dims[d];
    int64_t by = ((int64_t)amount % size + size) % size;
    if (by == 0) return arr.hand_on();
    uint64_t inner = inner_of(arr.get(), (uint32_t)d), outer = outer_of(arr.get(), (uint32_t)d);
    for (uint64_t o = 0; o < outer; o++) {
      Expr** base = arr->elems + o * (uint64_t)size * inner;
      std::rotate(base, base + by * inner, base + size * inner);
    }
    return arr.hand_on();
  }
};

// ---- blocks --------------------------------------------------------------------------

class P_Array_XFill : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*&) override {
    Held<X_Array> arr = array_arg(this, a);
    if (!arr) return nullptr;
    Held<Expr> v(a.value_node());
    Block b;
    for (uint32_t k = 0; k < arr->rank; k++) block_range(this, a, arr.get(), k, k + 1 == arr->rank, b);
    if (a.thrown()) return nullptr;
    note_container_store(v.get());
    for (BlockWalk w(arr.get(), b); w.more(); w.next()) mutateR_X(arr->elems[w.offset()], v.get());
    return nullptr;
  }
};

// For each dimension of the target: a list whose head is the start index in
// the source and whose rest is the range of the target; elements whose
// source position falls outside the source are left as they are.
class P_Array_XCopy : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*&) override {
    Held<X_Array> target = array_arg(this, a);
    if (!target) return nullptr;
    Held<X_Array> source = array_arg(this, a);
    if (!source) return nullptr;
    uint32_t rank = target->rank;
    Block b;
    int64_t start[X_Array::MAX_RANK];
    for (uint32_t k = 0; k < rank; k++) {
      start[k] = 0;
      b.from[k] = 0;
      b.to[k] = target->dims[k];
      if (!a.more()) continue;
      Held<Expr> part(k + 1 == rank ? a.rest_node() : a.value_node());
      if (a.thrown()) return nullptr;
      X_List* pair = part ? part->as_list() : nullptr;
      FixedRange r;
      r.from = 0;
      r.to = (int32_t)target->dims[k];
      if (pair) {
        start[k] = expect_fixed(pair->head, 0);
        if (pair->tail) expect_range(pair->tail, r);
      } else {
        start[k] = part ? expect_fixed(part.get(), 0) : 0;
      }
      int64_t from = std::max<int64_t>(r.from, 0), to = std::min<int64_t>(r.to, target->dims[k]);
      if (from >= to) b.empty = true;
      b.from[k] = (uint32_t)from;
      b.to[k] = (uint32_t)std::max(to, from);
    }
    if (a.thrown() || source->rank != rank) return nullptr;
    for (BlockWalk w(target.get(), b); w.more(); w.next()) {
      uint64_t from_offset = 0;
      bool inside = true;
      for (uint32_t k = 0; k < rank && inside; k++) {
        int64_t j = start[k] + ((int64_t)w.index()[k] - b.from[k]);
        if (j < 0 || j >= (int64_t)source->dims[k]) inside = false;
        from_offset = from_offset * source->dims[k] + (uint64_t)(inside ? j : 0);
      }
      if (!inside) continue;
      note_container_store(source->elems[from_offset]);
      mutateR_X(target->elems[w.offset()], source->elems[from_offset]);
    }
    return nullptr;
  }
};

const BuiltinEntry array_builtins[] = {
    {"is_array", OP_NONE, make_with<P_IsType, VType::Array>},
    {"expect_array", OP_NONE, make_with<P_ExpectType, VType::Array>},
    {"array", OP_NONE, make_with<P_Array_Create>},
    {"a_create", OP_NONE, make_with<P_Array_Create>},
    {"a_rank", OP_NONE, make_with<P_Array_Count, &X_Array::rank>},
    {"a_dims", OP_NONE, make_with<P_Array_Dims>},
    {"a_total", OP_NONE, make_with<P_Array_Count, &X_Array::total>},
    {"a_elem", OP_A_ELEM, make_with<P_Array_Elem>},
    {"a_fill", OP_NONE, make_with<P_Array_Fill>},
    {"a_load", OP_NONE, make_with<P_Array_Load>},
    {"a_save", OP_NONE, make_with<P_Array_Save>},
    {"a_init_all", OP_NONE, make_with<P_Array_InitAll>},
    {"a_copy", OP_NONE, make_with<P_Array_Copy>},
    {"a_loop", OP_NONE, make_with<P_Array_Loop>},
    {"a_insert", OP_NONE, make_with<P_Array_Insert>},
    {"a_delete", OP_NONE, make_with<P_Array_Delete>},
    {"a_reshape", OP_NONE, make_with<P_Array_Reshape>},
    {"a_reverse", OP_NONE, make_with<P_Array_Reverse>},
    {"a_rotate", OP_NONE, make_with<P_Array_Rotate>},
    {"a__xfill", OP_NONE, make_with<P_Array_XFill>},
    {"a__xcopy", OP_NONE, make_with<P_Array_XCopy>},
};

}   // namespace

int array_init(int) {
  register_builtins(array_builtins);
  return 0;
}
void array_cleanup(int) {}
