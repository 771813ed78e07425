// Hash tables (value kind Hash): chained buckets whose number is fixed when
// the table is made and changes only when it is rehashed. A key is found by
// its stored hash code, then by the identity test of the stored key. The
// table's printed form is written by the logger (diag/logger.cpp).
#pragma once
#include "core/value.h"

struct H_Node {
  unsigned hash;   // the key's hash code, kept so that rehashing never recomputes it
  Expr* key;       // linked
  Expr* value;     // linked, may be null
  H_Node* next;
};

// A block of records and how many it has room for.
struct H_Block {
  H_Node* records;
  uint32_t count;
};

class X_Hash : public Expr {
public:
  uint32_t entries = 0;
  uint32_t size;
  H_Node** buckets;
  int32_t limits[2];
  // Records are taken from blocks of the table's own (tag "Hash/H_Node"),
  // in the order they are made, so that a table's records lie together in
  // memory; the room of a removed record is taken again first.
  H_Node* spare = nullptr;
  H_Node* room = nullptr;   // the unused part of the newest block
  uint32_t room_left = 0;
  H_Block* blocks = nullptr;   // "Hash/blocks"
  uint32_t block_count = 0, block_capacity = 0;

  // A table of `size` buckets (never 0), or none when they cannot be had:
  // check `buckets`.
  X_Hash(uint32_t size, int32_t from, int32_t to);

  bool put(Stream& s) override;
  void log(Logger& l) override;
  VType evalV(VDatum& out, bool evaluate) override;
  bool ident(VType kind, VDatum& cell) override;
  unsigned hash() override;
  void release() override;

  // The record whose key is identical to the value (kind, cell) with hash
  // code `h`, or null.
  H_Node* find(VType kind, VDatum& cell, unsigned h);
  // A new record for `key` (hash code `h`) at the front of its bucket: the
  // key linked, no value.
  H_Node* insert(Expr* key, unsigned h);
  // The record of the node `key`; with `create`, made when there is none.
  H_Node* find(Expr* key, bool create);
  // Takes the record of the key (kind, cell) with hash code `h` out;
  // answers its value, floating (or owned elsewhere), or null when the key
  // is absent.
  Expr* remove(VType kind, VDatum& cell, unsigned h);
  // Empties the table; answers the number of entries it had.
  uint32_t clear();
  // Moves every record into `new_size` buckets; false (nothing changed)
  // when they cannot be had.
  bool rehash(uint32_t new_size);

  // The bucket of hash code `h` (a remainder; a mask for the usual power of two).
  uint32_t bucket_of(unsigned h) const { return (size & (size - 1)) == 0 ? h & (size - 1) : h % size; }

private:
  H_Node* new_node();
  void free_blocks();
};

// The most buckets a table may have (fewer in a fuzzing build, whose runs
// must stay within a small memory ceiling).
#ifdef ZOT_FUZZING
constexpr uint32_t MAX_HASH_BUCKETS = 1u << 20;
#else
constexpr uint32_t MAX_HASH_BUCKETS = 0x1FFFFFFF;
#endif

// The process environment as a table (tag "Hash/env") mapping each name to
// its value, both strings; entries with an empty value are left out.
Expr* environment_table(char** env);

// The hash code of a value, as the node it would be stored as answers it.
unsigned value_hash(VType kind, VDatum& cell);
