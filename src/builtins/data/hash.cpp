// The hash builtin module ("h_" names, with "hcode", "ident", "differ",
// "is_hash", "expect_hash", "hash" and "switch"): tables that map keys of
// any kind to values, the identity test, hash codes and multi-way selection.
#include "builtins/data/hash.h"
#include <cmath>
#include <cstring>
#include <typeinfo>
#include <vector>
#include "core/args.h"
#include "diag/errors.h"
#include "program/builtins.h"
#include "program/names.h"
#include "textio/stream.h"

// ---- the table ---------------------------------------------------------------------

X_Hash::X_Hash(uint32_t n, int32_t from, int32_t to) : size(n ? n : 16) {
  limits[0] = from;
  limits[1] = to;
  buckets = size <= MAX_HASH_BUCKETS ? new ("Hash/table", std::nothrow) H_Node*[size] : nullptr;
  if (buckets)
    for (uint32_t b = 0; b < size; b++) buckets[b] = nullptr;
}

VType X_Hash::evalV(VDatum& out, bool) {
  out.expr = this;
  return VType::Hash;
}

bool X_Hash::ident(VType kind, VDatum& cell) { return kind == VType::Hash && cell.expr == this; }

unsigned X_Hash::hash() {
  unsigned h = 0;
  for (uint32_t b = 0; b < size; b++)
    for (H_Node* n = buckets[b]; n; n = n->next) h ^= hashX(n->key) ^ hashX(n->value);
  return h;
}

// Keys and values in bucket order, each written as itself. A table met
// again inside itself writes nothing more there.
static DescentPath put_path;

bool X_Hash::put(Stream& s) {
  Descent into(put_path, this);
  if (!into.ok()) return false;
  bool any = false;
  for (uint32_t b = 0; b < size; b++)
    for (H_Node* n = buckets[b]; n; n = n->next) {
      for (Expr* e : {n->key, n->value}) {
        if (!e) continue;
        VDatum cell;
        VType kind = e->evalV(cell, false);
        any = put_value(s, kind, cell) > 0 || any;
      }
    }
  return any;
}

unsigned value_hash(VType kind, VDatum& cell) {
  switch (kind) {
    case VType::Undef: return 0;
    case VType::Fixed: return (unsigned)cell.fixed;
    case VType::Float: return float_hash(cell.real);
    case VType::String: return string_hash(cell.str);
    case VType::Functor: return cell.prefix ? cell.prefix->hash() : 0;
    default: return is_node_kind(kind) && cell.expr ? cell.expr->hash() : 0;
  }
}

H_Node* X_Hash::find(VType kind, VDatum& cell, unsigned h) {
  H_Node* n = buckets[bucket_of(h)];
  if (kind == VType::String) {
    // Strings, the commonest keys, are compared without the virtual call.
    for (; n; n = n->next)
      if (n->hash == h && n->key) {
        if (&typeid(*n->key) == &typeid(X_String)) {
          if (static_cast<X_String*>(n->key)->str.same_bytes(cell.str)) return n;
        } else if (n->key->ident(kind, cell)) {
          return n;
        }
      }
    return nullptr;
  }
  for (; n; n = n->next) {
    if (n->hash != h) continue;
    if (n->key ? n->key->ident(kind, cell) : kind == VType::Undef) return n;
  }
  return nullptr;
}

H_Node* X_Hash::new_node() {
  if (H_Node* n = spare) {
    spare = n->next;
    return n;
  }
  if (room_left == 0) {
    // Blocks grow with the table, from 16 records to 65536.
    uint32_t n = entries < 16 ? 16 : entries > 65536 ? 65536 : entries;
    if (block_count == block_capacity) {
      uint32_t cap = block_capacity ? block_capacity * 2 : 8;
      H_Block* grown = new ("Hash/blocks") H_Block[cap];
      for (uint32_t i = 0; i < block_count; i++) grown[i] = blocks[i];
      delete[] blocks;
      blocks = grown;
      block_capacity = cap;
    }
    room = new ("Hash/H_Node") H_Node[n];
    std::memset(static_cast<void*>(room), 0, (size_t)n * sizeof(H_Node));
    blocks[block_count++] = H_Block{room, n};
    room_left = n;
  }
  room_left--;
  return room++;
}

void X_Hash::free_blocks() {
  for (uint32_t i = 0; i < block_count; i++) delete[] blocks[i].records;
  delete[] blocks;
  blocks = nullptr;
  block_count = block_capacity = room_left = 0;
  room = spare = nullptr;
}

H_Node* X_Hash::insert(Expr* key, unsigned h) {
  note_container_store(key);
  H_Node*& chain = buckets[bucket_of(h)];
  H_Node* n = new_node();
  Expr* stale = n->value;   // stored through a place taken before the record was removed
  *n = H_Node{h, link(key), nullptr, chain};
  unlink(stale);
  chain = n;
  entries++;
  return n;
}

H_Node* X_Hash::find(Expr* key, bool create) {
  VDatum cell;
  VType kind = key ? key->evalV(cell, false) : VType::Undef;
  unsigned h = key ? key->hash() : 0;
  H_Node* n = find(kind, cell, h);
  if (!n && create) n = insert(key, h);
  return n;
}

Expr* X_Hash::remove(VType kind, VDatum& cell, unsigned h) {
  H_Node* found = find(kind, cell, h);
  if (!found) return nullptr;
  for (H_Node** at = &buckets[bucket_of(h)]; *at; at = &(*at)->next) {
    if (*at != found) continue;
    *at = found->next;
    break;
  }
  Expr* value = found->value;
  Expr* key = found->key;
  found->key = found->value = nullptr;
  found->next = spare;
  spare = found;
  entries--;
  adjust_count(value, -1);
  unlink(key);
  return value;
}

uint32_t X_Hash::clear() {
  uint32_t had = entries;
  std::vector<Expr*> gone;
  gone.reserve(2 * (size_t)entries);
  // The records' room is kept for the table's new records (a place taken
  // into one may still be used): only the release frees it.
  for (uint32_t b = 0; b < size; b++) {
    for (H_Node* n = buckets[b]; n;) {
      H_Node* next = n->next;
      if (n->key) gone.push_back(n->key);
      if (n->value) gone.push_back(n->value);
      n->key = n->value = nullptr;
      n->next = spare;
      spare = n;
      n = next;
    }
    buckets[b] = nullptr;
  }
  entries = 0;
  unlink_all(gone.data(), gone.size());
  return had;
}

bool X_Hash::rehash(uint32_t new_size) {
  if (new_size == 0) new_size = 16;
  if (new_size == size) return true;
  H_Node** fresh =
      new_size <= MAX_HASH_BUCKETS ? new ("Hash/table", std::nothrow) H_Node*[new_size] : nullptr;
  if (!fresh) return false;
  for (uint32_t b = 0; b < new_size; b++) fresh[b] = nullptr;
  for (uint32_t b = size; b-- > 0;) {
    for (H_Node* n = buckets[b]; n;) {
      H_Node* next = n->next;
      H_Node*& chain = fresh[n->hash % new_size];
      n->next = chain;
      chain = n;
      n = next;
    }
  }
  delete[] buckets;
  buckets = fresh;
  size = new_size;
  return true;
}

void X_Hash::release() {
  // Going as a whole, the records are let go block by block, in the order
  // they lie in memory (chain by chain goes at random over a large table);
  // with them what a place taken before its record was removed stored in a
  // spare one. Unused room is zero.
  std::vector<Expr*> gone;
  gone.reserve(2 * ((size_t)entries + 16));
  for (uint32_t b = 0; b < block_count; b++) {
    for (H_Node *n = blocks[b].records, *end = n + blocks[b].count; n < end; n++) {
      if (n->key) gone.push_back(n->key);
      if (n->value) gone.push_back(n->value);
    }
  }
  entries = 0;
  delete[] buckets;
  buckets = nullptr;
  release_children(gone.data(), gone.size());
  free_blocks();
  delete this;
}

namespace {

// ---- taking a table ---------------------------------------------------------------

// The table argument, held for the call; null (reported) for another kind.
Held<X_Hash> table_arg(Args& a) { return a.node_of<X_Hash>(VType::Hash); }

// A table that only the call holds is a temporary.
inline bool temporary(const Held<X_Hash>& t) { return t->ref_count == 1; }

// A bucket count from a script: 0 means the default; a negative count, or
// more buckets than a table may have, is reported.
bool bucket_count(Prefix* self, long n, uint32_t& size) {
  if (n < 0 || n > (long)MAX_HASH_BUCKETS) {
    report(new TableSizeError(n, self));
    return false;
  }
  size = n ? (uint32_t)n : 16;
  return true;
}

// ---- identity and hash codes --------------------------------------------------------

class P_HCode : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Expr* x = a.rest_node();
    if (a.thrown()) return a.rethrow(out);
    out.fixed = (int32_t)hashX(x);
    return VType::Fixed;
  }
};

class P_Ident : public Prefix {
public:
  int32_t wanted;
  P_Ident(const char* name, unsigned code, int w) : Prefix(name, code), wanted(w) {}
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Held<Expr> x(a.value_node());
    Expr* y = a.rest_node();
    if (a.thrown()) return a.rethrow(out);
    out.fixed = identX(x.get(), y) == (wanted != 0) ? 1 : 0;
    return VType::Fixed;
  }
};

// ---- making and filling tables ----------------------------------------------------------

class P_Hash : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    X_Hash* t = table(a);
    if (a.thrown()) {
      relink(t);
      return a.rethrow(out);
    }
    if (!t) return VType::Undef;
    out.expr = t;
    return VType::Hash;
  }
  virtual X_Hash* table(Args& a) = 0;
};

class P_Hash_Create : public P_Hash {
public:
  using P_Hash::P_Hash;
  X_Hash* table(Args& a) override {
    long n = a.fixed(0);
    FixedRange range;
    if (a.more()) range = a.whole().range(range);
    if (a.thrown()) return nullptr;
    uint32_t size;
    if (!bucket_count(this, n, size)) return nullptr;
    X_Hash* t = new ("Hash") X_Hash(size, range.from, range.to);
    if (!t->buckets) {
      report(new TableSizeError(n, this));
      relink(t);
      return nullptr;
    }
    return t;
  }
};

// Each argument as written: a pair (key, value) stores the value under the
// key, anything else is a key with no value.
class P_Hash_Load : public P_Hash {
public:
  using P_Hash::P_Hash;
  X_Hash* table(Args& a) override {
    Held<X_Hash> t = table_arg(a);
    Held<Expr> rest(a.rest());
    if (a.thrown() || !t) return nullptr;
    Expr* at = rest.get();
    while (at) {
      X_List* walk = at->as_list();
      Expr* arg = walk ? walk->head : at;
      at = walk ? walk->tail : nullptr;
      if (!arg) continue;
      X_List* pair = arg->as_list();
      Held<Expr> value(pair ? evalX_X(pair->tail) : nullptr);
      Held<Expr> key(evalX_X(pair ? pair->head : arg));
      H_Node* n = t->find(key.get(), true);
      note_container_store(value.get());
      mutateR_X(n->value, value.get());
    }
    return t.hand_on();
  }
};

// ---- keyed access ---------------------------------------------------------------------

// A key: the rest of the arguments as one expression, evaluated once and
// held as a value; a node is made of it only when it is stored.
struct Key {
  HeldValue value;
  unsigned hash = 0;
  bool ok = false;   // false after an exception (left in `thrown`)

  Key(Args& a, Expr*& thrown) {
    Expr* e = a.rest();
    if (a.thrown()) return;
    if (e) {
      VDatum cell;
      cell.expr = nullptr;
      VType kind = eval_node(e, cell);
      if (kind == VType::Exception) {
        thrown = cell.expr;
        relink(e);
        return;
      }
      drop_arg(e, kind, cell);
      value = HeldValue(kind, cell);
      hash = value_hash(kind, cell);
    }
    ok = true;
  }
  H_Node* find(X_Hash* t) { return t->find(value.kind, value.cell, hash); }
  H_Node* find_or_make(X_Hash* t) {
    if (H_Node* n = find(t)) return n;
    Expr* node = is_node_kind(value.kind) ? value.cell.expr : evalX_V(value.kind, value.cell);
    return t->insert(node, hash);
  }
};

class P_Hash_Elem : public PrefixR {
public:
  using PrefixR::PrefixR;
  // The commonest shape, t -> key with a variable holding the table, is
  // taken without the cursor; everything else takes the general path.
  Expr** evalR(Expr* args) override {
    if (args && &typeid(*args) == &typeid(X_List) && args->ref_count != 0) {
      X_List* pair = static_cast<X_List*>(args);
      Expr* t = pair->head;
      if (t && &typeid(*t) == &typeid(X_Variable)) {
        Expr* held = *static_cast<X_Variable*>(t)->var->ref();
        if (held && &typeid(*held) == &typeid(X_Hash) && held->ref_count > 0)
          return in_table(static_cast<X_Hash*>(held), pair->tail);
      }
    }
    return general(args);
  }

private:
  // The key's place in a table that a variable holds (the key expression
  // belongs to the tree).
  Expr** in_table(X_Hash* table, Expr* key_expr) {
    Held<X_Hash> t(table);   // the key's evaluation may drop the variable's hold
    VDatum cell;
    cell.expr = nullptr;
    VType kind = key_expr ? eval_node(key_expr, cell) : VType::Undef;
    if (kind == VType::Exception) {
      park_exception(cell.expr);   // a place cannot carry it: it travels on from the next term
      return no_place();
    }
    HeldValue key(kind, cell);
    unsigned h = value_hash(kind, cell);
    H_Node* n = t->find(kind, cell, h);
    if (!n) n = t->insert(is_node_kind(kind) ? cell.expr : evalX_V(kind, cell), h);
    if (t->ref_count == 1) return temporary_place(t.hand_on(), n->value);
    return container_place(t.get(), &n->value);
  }

  __attribute__((noinline)) Expr** general(Expr* args) {
    Args a(this, args);
    Held<X_Hash> t = table_arg(a);
    Expr* thrown = nullptr;
    Key key(a, thrown);
    if (thrown) park_exception(thrown);   // a place cannot carry it: it travels on from the next term
    if (!t || !key.ok) return no_place();
    H_Node* n = key.find_or_make(t.get());
    if (temporary(t)) return temporary_place(t.hand_on(), n->value);
    return container_place(t.get(), &n->value);
  }
};

class P_Hash_Lookup : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*& thrown) override {
    Held<X_Hash> t = table_arg(a);
    Key key(a, thrown);
    if (!t || !key.ok) return nullptr;
    H_Node* n = key.find(t.get());
    if (!n) return nullptr;
    // A value of a temporary table outlives the table.
    Held<Expr> value(n->value);
    t = Held<X_Hash>();
    return value.hand_on();
  }
};

class P_Hash_Remove : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*& thrown) override {
    Held<X_Hash> t = table_arg(a);
    Key key(a, thrown);
    if (!t || !key.ok) return nullptr;
    Held<Expr> value(t->remove(key.value.kind, key.value.cell, key.hash));
    t = Held<X_Hash>();
    return value.hand_on();
  }
};

class P_Hash_Exists : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Held<X_Hash> t = table_arg(a);
    Expr* thrown = nullptr;
    Key key(a, thrown);
    if (a.thrown()) return a.rethrow(out);
    if (thrown) return exception_result(out, thrown);
    if (!t) return VType::Undef;
    out.fixed = key.find(t.get()) ? 1 : 0;
    return VType::Fixed;
  }
};

// ---- the whole table ---------------------------------------------------------------------

// The number of records, before a clear for "h_clear".
uint32_t table_count(X_Hash* t) { return t->entries; }
uint32_t table_clear(X_Hash* t) { return t->clear(); }

// A count of the table's records; what else is done to it is named by the row.
class P_Hash_Count : public Prefix {
public:
  uint32_t (*count)(X_Hash*);
  P_Hash_Count(const char* name, unsigned code, uint32_t (*c)(X_Hash*)) : Prefix(name, code), count(c) {}
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Held<X_Hash> t = table_arg(a);
    if (a.thrown()) return a.rethrow(out);
    if (!t) return VType::Undef;
    out.fixed = (int32_t)count(t.get());
    return VType::Fixed;
  }
};

class P_Hash_Rehash : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Held<X_Hash> t = table_arg(a);
    long n = a.fixed(0);
    FixedRange range;
    if (a.more()) range = a.whole().range(range);
    if (a.thrown()) return a.rethrow(out);
    if (!t) return VType::Undef;
    uint32_t size;
    if (bucket_count(this, n, size) && !t->rehash(size)) report(new TableSizeError(n, this));
    out.fixed = (int32_t)t->entries;
    return VType::Fixed;
  }
};

class P_Hash_Loop : public P_Iterator {
public:
  using P_Iterator::P_Iterator;
  void iterate(IterContext& ctx, Expr* args) override {
    Args a(this, args);
    Held<X_Hash> t = table_arg(a);
    Held<Expr> target(a.unevaluated());
    Held<Expr> body(a.rest());
    if (a.thrown() || !t || !target) return;
    Expr** place = expectR_X(target.get());
    if (place == &null_ref || !body || t->entries == 0) return;
    // The records as they are now, each key and value held: the body may
    // change the table while the loop runs.
    std::vector<Held<Expr>> items;
    items.reserve(2 * (size_t)t->entries);
    for (uint32_t b = 0; b < t->size; b++)
      for (H_Node* n = t->buckets[b]; n; n = n->next) {
        items.emplace_back(n->key);
        items.emplace_back(n->value);
      }
    Held<X_List> pair(new X_List(nullptr, nullptr));
    ctx.body = body.get();
    for (size_t k = 0; k < items.size(); k += 2) {
      mutateR_X(*place, pair.get());
      mutateR_X(pair->head, items[k].get());
      mutateR_X(pair->tail, items[k + 1].get());
      if (!ctx.step()) break;
    }
  }
};

// ---- listings ---------------------------------------------------------------------------

using Extract = Expr* (*)(H_Node*);
Expr* node_key(H_Node* n) { return n->key; }
Expr* node_value(H_Node* n) { return n->value; }
Expr* node_pair(H_Node* n) { return new ("List/Hash") X_List(n->key, n->value); }

class P_Hash_Save : public NodeMaker {
public:
  Extract extract;
  P_Hash_Save(const char* name, unsigned code, Extract e) : NodeMaker(name, code), extract(e) {}
  Expr* make(Args& a, Expr*&) override {
    Held<X_Hash> t = table_arg(a);
    if (!t) return nullptr;
    Held<Expr> result;
    for (uint32_t b = 0; b < t->size; b++)
      for (H_Node* n = t->buckets[b]; n; n = n->next)
        result = Held<Expr>(new ("Hash/elem") X_List(extract(n), result.get()));
    return result.hand_on();
  }
};

class P_Hash_Inspect : public NodeMaker {
public:
  using NodeMaker::NodeMaker;
  Expr* make(Args& a, Expr*&) override {
    Held<X_Hash> t = table_arg(a);
    if (!t) return nullptr;
    Held<Expr> result;
    for (uint32_t b = 0; b < t->size; b++) {
      int32_t length = 0;
      for (H_Node* n = t->buckets[b]; n; n = n->next) length++;
      Expr* count = new ("Hash/inspect") X_Fixed(length);
      result = Held<Expr>(b == 0 ? count : new ("List/Hash") X_List(count, result.get()));
    }
    return result.hand_on();
  }
};

// ---- selection ---------------------------------------------------------------------------

class P_Switch : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Held<Expr> selector(a.value_node());
    Held<Expr> rest(a.rest());
    if (a.thrown()) return a.rethrow(out);
    Expr* chosen = nullptr;
    Expr* at = rest.get();
    for (;;) {
      X_List* walk = at ? at->as_list() : nullptr;
      if (!walk) {
        chosen = at;   // the default
        break;
      }
      Expr* clause = walk->head;
      at = walk->tail;
      X_List* pair = clause ? clause->as_list() : nullptr;
      if (!pair) continue;
      VDatum cell;
      VType kind = pair->head ? eval_node(pair->head, cell) : VType::Undef;
      if (kind == VType::Exception) {
        out.expr = cell.expr;
        return kind;
      }
      bool match = selector ? selector->ident(kind, cell) : kind == VType::Undef;
      relink_value(kind, cell);
      if (match) {
        chosen = pair->tail;
        break;
      }
    }
    selector = Held<Expr>();
    if (!chosen) return VType::Undef;
    // The clause belongs to the argument list: the value outlives it.
    VType kind = eval_node(chosen, out);
    protect_value(kind, out);
    rest = Held<Expr>();
    unprotect_value(kind, out);
    return kind;
  }
};

const BuiltinEntry hash_builtins[] = {
    {"hcode", OP_NONE, make_with<P_HCode>},
    {"ident", OP_IDENT, make_with<P_Ident, 1>},
    {"differ", OP_DIFFER, make_with<P_Ident, 0>},
    {"is_hash", OP_NONE, make_with<P_IsType, VType::Hash>},
    {"expect_hash", OP_NONE, make_with<P_ExpectType, VType::Hash>},
    {"hash", OP_NONE, make_with<P_Hash_Create>},
    {"h_create", OP_NONE, make_with<P_Hash_Create>},
    {"h_elem", OP_H_ELEM, make_with<P_Hash_Elem>},
    {"h_lookup", OP_H_LOOKUP, make_with<P_Hash_Lookup>},
    {"h_remove", OP_H_REMOVE, make_with<P_Hash_Remove>},
    {"h_count", OP_NONE, make_with<P_Hash_Count, table_count>},
    {"h_clear", OP_NONE, make_with<P_Hash_Count, table_clear>},
    {"h_loop", OP_NONE, make_with<P_Hash_Loop>},
    {"h_keys", OP_NONE, make_with<P_Hash_Save, node_key>},
    {"h_values", OP_NONE, make_with<P_Hash_Save, node_value>},
    {"h_save", OP_NONE, make_with<P_Hash_Save, node_pair>},
    {"h_load", OP_NONE, make_with<P_Hash_Load>},
    {"h_rehash", OP_NONE, make_with<P_Hash_Rehash>},
    {"h_inspect", OP_NONE, make_with<P_Hash_Inspect>},
    {"h_exists", OP_NONE, make_with<P_Hash_Exists>},
    {"switch", OP_NONE, make_with<P_Switch>},
};

}   // namespace

int hash_init(int) {
  register_builtins(hash_builtins);
  return 0;
}
void hash_cleanup(int) {}

// The environment as a table of strings, name to value ("Hash/env"); an
// entry with nothing after its "=" is left out.
Expr* environment_table(char** env) {
  X_Hash* t = new ("Hash/env") X_Hash(16, 0, 0);
  for (char** e = env; e && *e; e++) {
    const char* eq = std::strchr(*e, '=');
    if (!eq || !eq[1]) continue;
    Held<Expr> name(new ("String/env") X_String(*e, (unsigned)(eq - *e), 0, "String/env"));
    Held<Expr> value(new ("String/env") X_String(eq + 1, (unsigned)std::strlen(eq + 1), 0, "String/env"));
    H_Node* n = t->find(name.get(), true);
    mutateR_X(n->value, value.get());
  }
  return t;
}
