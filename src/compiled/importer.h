// The compiled-module reader: the Importer over the bytes of a file, the
// linker tables that give the file's ordinals their entries and prefixes,
// and the reading of declarations, definitions and expressions.
#pragma once
#include <cstdint>
#include <vector>
#include "core/prefix.h"

class Stream;
class RootModule;
class NameTab;
class AnyVar;
struct Param;

// The variables of one table of the file, by ordinal ("Importer/VarTab");
// each entry is linked while the linker lives.
class VarLinker {
public:
  Prefix* owner;
  unsigned count;
  Name** entries;   // "Var/Links"

  VarLinker(Prefix* owner, unsigned count);
  ~VarLinker();
};

// The prefixes of one table of the file, by ordinal ("Importer/FuncTab"),
// with the linkers of their own tables. Freeing it unlinks the prefixes and
// frees the nested linkers.
class FuncLinker {
public:
  Prefix* owner;
  unsigned count;
  Prefix** prefixes;     // "Functor/Links", each linked
  VarLinker** vars;      // "Func.Vars/Links"
  FuncLinker** funcs;    // "Func.Funcs/Links"

  FuncLinker(Prefix* owner, unsigned count);
  ~FuncLinker();
};

class Importer {
public:
  Stream* in;           // the file, read into `data` at the start
  RootModule* module;   // imported into
  VarLinker* vars = nullptr;
  FuncLinker* funcs = nullptr;

  Importer(Stream* in, RootModule* module, const unsigned char* data, size_t size);
  ~Importer();

  // Primitive decodings. Past the end of the input every read answers 0
  // (and `get_byte` -1), and the input counts as exhausted from then on.
  int get_byte();
  uint32_t get_varint();
  int32_t get_int32();
  double get_float64();
  bool get_bytes(void* dst, size_t n);
  void get_name(char (&text)[128]);
  bool at_end() const { return exhausted; }
  size_t remaining() const { return size - pos; }
  // A count of items of at least `each` bytes that the rest of the input
  // cannot hold: the input is taken as exhausted and false answered.
  bool count_fits(uint64_t count, uint64_t each);

  // The reading steps.
  bool read_header();
  void read_module();
  bool read_trailer();
  // Nodes and prefixes the import lets go are held to its end.
  void drop(Expr* e);             // a floating node
  void drop_prefix(Prefix* p);    // a floating prefix
  void unhold_prefix(Prefix* p);  // one the import linked
  void let_go_later(Expr* e) {    // a count the import holds
    if (e) replaced.push_back(e);
  }
  // The end of an import: the linkers go (the entries and prefixes they
  // held), then what the import let go.
  void free_linkers();
  void let_go_replaced();

  VarLinker* read_var_decls(Prefix* owner, NameTab* table);
  void read_prefix_decls(Prefix* owner, FuncLinker*& slot);
  void read_prefix_defs(FuncLinker* linker);
  Param* read_params(VarLinker* linker, int32_t base, NameTab* own);
  // A new floating expression (null for null, and for an expression the
  // input ends inside); `value`: a variable's value, not a definition's part.
  Expr* read_expr(bool value = false);

  // A prefix reference: a prefix itself (builtin, predefined, inline), or
  // an entry of the file's tables by linker and ordinal.
  struct PrefixRef {
    Prefix* prefix = nullptr;   // floating when it was read inline
    bool table = false;
    bool failed = false;        // an owner on the way was not found (reported)
    FuncLinker* linker = nullptr;
    uint32_t index = 0;
  };
  PrefixRef read_ref();
  // The prefix of a reference (floating when inline: the caller links or
  // relinks it), null for none.
  Prefix* read_prefix_ref();
  Name* read_var_ref();

  // The import messages, on the system logger.
  void illegal_tag(unsigned tag, const char* context);
  void ordinal_error(const char* context, long ordinal, unsigned count);
  void ordinal_mismatch(uint32_t read, unsigned expected);

private:
  const unsigned char* data;
  size_t size;
  size_t pos = 0;
  bool exhausted = false;
  // Where the tables of the inline prefix being read are (selector 5):
  // they are filled while its own declarations are read.
  VarLinker** anon_v = nullptr;
  FuncLinker** anon_f = nullptr;
  unsigned inline_depth = 0;
  std::vector<Prefix*> builtins;   // the system scope by ordinal, built on first use
  std::vector<Expr*> replaced;     // nodes let go, held to the end
  std::vector<Prefix*> dropped;    // prefixes let go, held to the end
  // The stacks of read_expr: the constructs open and the values read.
  struct Frame {
    uint8_t tag;
    bool statements;   // a block whose result is read: its statements follow
    uint32_t need;     // children still to complete
    size_t base;       // where the children's values begin
    Prefix* prefix;    // held: a term's prefix, an object's class
  };
  std::vector<Frame> frames_;
  std::vector<Expr*> values_;
  bool builtins_ready = false;

  Prefix* builtin(uint32_t ordinal);
  bool entry_of(const PrefixRef& r, const char* context, bool& failed);
  Prefix* prefix_of(const PrefixRef& r);
  FuncLinker* owner_funcs(const PrefixRef& r, bool& failed);
  VarLinker* owner_vars(const PrefixRef& r, bool& failed);
  VarLinker* anon_vars() const;
  FuncLinker* anon_funcs() const;
  Prefix* read_inline();
  bool open_scopes(Prefix* p);
  void read_functor_decls(class P_Functor* f, VarLinker*& vslot, FuncLinker*& fslot);
  void read_class_decls(class P_Class* c, VarLinker*& vslot, FuncLinker*& fslot);
};

// Outcome of an import: read (with whatever messages the file gave), the
// file could not be opened, or it is not a compiled module (reported,
// nothing imported).
enum class ImportResult { Read, Failed, BadHeader };
ImportResult import_module(const char* path, RootModule* module);
