// The compiled-module writer: the Exporter with the file's primitive
// encodings, prefix and variable references, declaration and definition
// tables, and the walk that writes an expression without recursion.
#pragma once
#include <cstdint>
#include <unordered_map>
#include <vector>
#include "core/prefix.h"

class Stream;
class RootModule;
class Module;
class NameTab;
class PrefixScope;
class AnyVar;
struct Param;

// A set of pointers (open addressing, linear probing): membership of the
// nodes and prefixes being written, looked up for every shared node.
class PointerSet {
public:
  bool contains(const void* p) const;
  void insert(const void* p);
  void erase(const void* p);

private:
  std::vector<const void*> slots;   // null: empty
  size_t used = 0;
  size_t home(const void* p) const;
};

class Exporter {
public:
  Stream* out;          // "Exporter/Output"
  RootModule* module;   // the module being written

  Exporter(Stream* out, RootModule* module);
  ~Exporter();   // flushes

  // Primitive encodings.
  void put_byte(unsigned b);
  void put_varint(uint32_t v);
  void put_int32(int32_t v);
  void put_float64(double v);
  void put_bytes(const void* data, size_t n);
  void put_name(const char* text);     // at most 127 bytes, then 0
  void put_marker(const char* text);   // the text, then 0

  // Writes an expression and everything below it. The nodes' own `expo`
  // write their tag and fields and hand their sub-expressions to `then`,
  // in order; the walk writes those next, from a list of its own.
  void put_expr(Expr* e);
  void then(Expr* child);
  void then_varint(uint32_t v);   // a count between two sub-expressions

  // A prefix reference; an anonymous prefix is written inline.
  void put_prefix_ref(Prefix* p);
  // The selector and ordinal of a variable; false (nothing written) when
  // the variable is in no table a reference can name.
  bool put_var_ref(AnyVar* var);
  bool can_reference(AnyVar* var);

  // Declarations and definitions of tables.
  // The declarations of a variable or prefix table.
  void put_decls(NameTab* names);
  void put_prefix_defs(PrefixScope* pfxs);
  void put_params(Param* params);

  // One of the export messages, on the system error stream.
  void message(const char* text);

  // The whole module: header, name, declarations, definitions, trailer.
  void write_module();
  // Hands the bytes written so far to the stream.
  void flush();
  // Every byte handed on was accepted by the stream.
  bool ok() const { return ok_; }

private:
  bool ok_ = true;
  char buffer[65536];
  unsigned used = 0;
  std::unordered_map<const Prefix*, unsigned> codes;   // predefined prefixes by address
  Prefix* anon = nullptr;                              // the inline prefix being written (selector 5)
  struct Item {
    Expr* e;
    uint32_t value;
    enum : uint8_t { EXPR, VARINT, CLOSE } kind;   // CLOSE: e's sub-expressions are all written
  };
  std::vector<Item>* children = nullptr;   // collected by `then` for the node being written
  PointerSet open;                         // shared nodes whose sub-expressions are being written
  PointerSet inlining;                     // inline prefixes being written
  unsigned inline_depth = 0;
  uint64_t nodes = 0;           // written so far
  uint64_t shared_visits = 0;   // of shared nodes with parts, against the size limit
  bool oversized = false;

  struct Path;
  bool resolve(Prefix* p, Path& path);
  void put_path(const Path& path);
  void put_inline(Prefix* p);
  void oversized_now();
  unsigned code_of(const Prefix* p) const;
};

// Outcome of an export: written, the file could not be opened or written,
// or the current module is not a root module (nothing is written).
enum class ExportResult { Written, Failed, NotRoot };
ExportResult export_module(const char* path, Module* current);
