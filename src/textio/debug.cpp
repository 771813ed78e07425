// The debug builtin module: node attributes ("i_addr", "i_refs", "i_type"),
// the count of a string's buffer ("i_srefs"), the allocation trace
// ("i_memctl") and the listing of every live block ("i_memdump"), on the
// memory manager's hooks and walk. Everything is written on the system
// logger.
#include <cstdint>
#include "core/args.h"
#include "diag/logger.h"
#include "program/builtins.h"

namespace {

// Addresses print at full pointer width: 16 hexadecimal digits here.
void put_address(Logger& l, const void* p) {
  auto a = reinterpret_cast<std::uintptr_t>(p);
  for (int shift = int(sizeof a * 8) - 32; shift >= 0; shift -= 32) l.put_hex(8, unsigned(a >> shift));
}

// One block: its tag, "[" its size in 8 hexadecimal digits "]", its
// caller's address. Nothing here allocates: the text goes into the system
// output stream's buffer.
void put_block_line(const char* tag, int size, void* data) {
  Logger& l = *syslog;
  if (tag) l.put_cstr(tag);
  l.put_octet('[').put_hex(8, unsigned(size)).put_octet(']');
  put_address(l, data);
  l.put_octet('\n');
}

void trace_alloc(const char* tag, int size, void* data) {
  if (!syslog) return;
  syslog->put_octet('+');
  put_block_line(tag, size, data);
}

void trace_release(const char* tag, int size, void* data) {
  if (!syslog) return;
  syslog->put_octet('-');
  put_block_line(tag, size, data);
}

enum Attr { ADDRESS = 0, KIND = 1, COUNT = 2 };

class P_IAttr : public Prefix {
public:
  int32_t attr;
  P_IAttr(const char* name, unsigned code, int a) : Prefix(name, code), attr(a) {}
  VType evalV(VDatum& out, Expr* args) override {
    // The node the whole argument evaluates to, as it is: a variable's own
    // value node, or a fresh one that nobody holds (count 0).
    Expr* node = evalX_X(args);
    int32_t answer;
    if (attr == ADDRESS) {
      // The low 32 bits of the address.
      answer = static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<std::uintptr_t>(node)));
    } else if (attr == KIND) {
      VDatum view;
      answer = node ? static_cast<int32_t>(node->evalV(view, false)) : 0;
    } else {
      answer = node ? node->ref_count : -1;
    }
    relink(node);
    out.fixed = answer;
    return VType::Fixed;
  }
};

class P_SRefCnt : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Expr* node = evalX_X(args);
    VType kind = VType::Undef;
    if (auto* s = dynamic_cast<X_String*>(node)) {
      out.fixed = s->str.buffer ? s->str.buffer->ref_count : -1;
      kind = VType::Fixed;
    }
    relink(node);
    return kind;
  }
};

class P_Memory_Control : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    bool on = a.truth(false);
    if (a.thrown()) return a.rethrow(out);
    if (on)
      mem_set_hooks(trace_alloc, trace_release);
    else
      mem_set_hooks(nullptr, nullptr);
    out.fixed = on ? 1 : 0;
    return VType::Fixed;
  }
};

class P_Memory_Dump : public PrefixX {
public:
  using PrefixX::PrefixX;
  Expr* evalX(Expr* args) override {
    Args a(this, args);
    int blocks, bytes;
    mem_walk(put_block_line, blocks, bytes);
    // Made after the walk, so neither the pair nor its numbers are listed.
    return new X_List(new ("MM_count") X_Fixed(blocks), new ("MM_size") X_Fixed(bytes));
  }
};

const BuiltinEntry debug_builtins[] = {
    {"i_addr", OP_NONE, make_with<P_IAttr, ADDRESS>},
    {"i_refs", OP_NONE, make_with<P_IAttr, COUNT>},
    {"i_type", OP_NONE, make_with<P_IAttr, KIND>},
    {"i_srefs", OP_NONE, make_with<P_SRefCnt>},
    {"i_memctl", OP_NONE, make_with<P_Memory_Control>},
    {"i_memdump", OP_NONE, make_with<P_Memory_Dump>},
};

}   // namespace

int debug_init(int) {
  register_builtins(debug_builtins);
  return 0;
}
void debug_cleanup(int) {}
