// The unicode builtin module ("U_" names): code pages made current for the
// length of an evaluation, the case map, and collation pages with their
// level-by-level comparison of characters and strings. No table is built
// in: scripts hand every one over.
#include "textio/unicode.h"
#include <cstring>
#include "core/args.h"
#include "diag/errors.h"
#include "diag/logger.h"
#include "program/builtins.h"

// ---- code pages ------------------------------------------------------------------------

UC_CodePage_Map::UC_CodePage_Map(const char* page_name) {
  if (page_name) {
    size_t n = std::strlen(page_name);
    name = new ("Codepage/Name") char[n + 1];
    std::memcpy(name, page_name, n + 1);
  }
  for (unsigned i = 0; i < 128; i++) high[i] = (uint16_t)(0x80 + i);
  std::memset(row_high, 0, sizeof row_high);
}

UC_CodePage_Map::~UC_CodePage_Map() {
  delete[] name;
  delete[] unmap;
}

bool UC_CodePage_Map::set_range(long byte, long code, long count) {
  if (byte < 0x80 || byte > 0xFF || count <= 0 || byte + count > 256) return false;
  for (long k = 0; k < count; k++) {
    long c = code + k;
    high[byte + k - 0x80] = code < 0 || code > 0xFFFF || c > 0xFFFF ? 0xFFFF : (uint16_t)c;
  }
  return true;
}

void UC_CodePage_Map::build_reverse() {
  unsigned char row_of[256] = {};
  rows = 0;
  for (unsigned h = 0; h < 256; h++) {
    bool used = false;
    for (unsigned i = 0; i < 128 && !used; i++) used = high[i] != 0xFFFF && (high[i] >> 8) == h;
    if (used) {
      row_of[h] = (unsigned char)++rows;
      row_high[rows] = (unsigned char)h;
    }
  }
  delete[] unmap;
  unmap = new ("Unmap_tab") unsigned char[(rows + 1) * 256]();
  std::memcpy(unmap, row_of, 256);
  for (unsigned i = 0; i < 128; i++) {
    if (high[i] == 0xFFFF) continue;
    unsigned char& slot = unmap[row_of[high[i] >> 8] * 256 + (high[i] & 0xFF)];
    if (!slot) slot = (unsigned char)(0x80 + i);   // of two bytes with one code, the lower
  }
}

unsigned UC_CodePage_Map::to_char(unsigned char b) { return b < 0x80 ? b : high[b - 0x80]; }

unsigned UC_CodePage_Map::to_byte(unsigned c) {
  if (c < 0x80) return c;
  if (c > 0xFFFE || !unmap) return 0;
  unsigned row = unmap[c >> 8];
  return row ? unmap[row * 256 + (c & 0xFF)] : 0;
}

void UC_CodePage_Map::dump(Logger& l) {
  l.put_cstr("Codepage: \"").put_cstr(name ? name : "").put_cstr("\"\n");
  l.put_cstr(" / ");
  for (unsigned i = 0; i < 8; i++) l.put_cstr("  \t+").put_hex(1, i).put_octet('|').put_hex(1, i + 8);
  l.put_octet('\n');
  for (unsigned g = 0; g < 16; g++) {
    unsigned first = 0x80 + g * 8;
    l.put_octet(' ').put_hex(2, first).put_octet(':');
    for (unsigned b = first; b < first + 8; b++) {
      unsigned c = high[b - 0x80];
      l.put_octet('\t');
      if (c == b)
        l.put_octet('<').put_hex(2, b).put_octet('>');
      else if (c == 0xFFFF)
        l.put_cstr(" ** ");
      else
        l.put_hex(4, c);
    }
    l.put_octet('\n');
  }
  l.put_cstr("\n[Unmapping]\n");
  for (unsigned r = 0; unmap && r <= rows; r++) {
    if (r == 0)
      l.put_cstr("\n\tRoot slot:");
    else
      l.put_cstr("\n\tCode slot: #")
          .put_fixed(r)
          .put_cstr(" +[")
          .put_hex(4, row_high[r] * 256u)
          .put_octet(']');
    l.put_cstr("\n\t");
    for (unsigned k = 0; k < 16; k++) l.put_octet('+').put_hex(1, k).put_octet(' ');
    l.put_octet('\n');
    const unsigned char* row = unmap + r * 256;
    for (unsigned line = 0; line < 16; line++) {
      l.put_cstr("  ").put_hex(2, line * 16).put_cstr(":\t");
      int last = -1;
      for (int k = 0; k < 16; k++)
        if (row[line * 16 + k]) last = k;
      for (int k = 0; k <= last; k++) {
        unsigned char v = row[line * 16 + k];
        if (v)
          l.put_hex(2, v);
        else
          l.put_cstr("..");
        l.put_octet(' ');
      }
      l.put_octet('\n');
    }
  }
}

// ---- the case map --------------------------------------------------------------------------

namespace {

struct CaseRange {
  uint32_t from, to, delta;   // compared unsigned; `to` is exclusive
  CaseRange* next;            // the next older range
};

struct CaseMap {
  CaseRange* newest = nullptr;
};

CaseMap* case_map = nullptr;

// ---- collation pages -------------------------------------------------------------------

struct CollatePage {
  uint16_t (*weights)[3] = nullptr;
  uint32_t weight_count = 0;
  uint32_t* elements = nullptr;
  uint32_t element_count = 0;
  uint32_t offsets[257] = {};

  ~CollatePage() {
    delete[] weights;
    delete[] elements;
  }
  // An element's weight at a level; an index outside the weights has none.
  uint16_t weight(uint32_t element, int level) const {
    uint32_t w = elements[element];
    return w < weight_count ? weights[w][level] : 0;
  }
};

CollatePage* collate_pages[256] = {};

CollatePage* page_of(uint32_t code) { return code <= 0xFFFF ? collate_pages[code >> 8] : nullptr; }

// The current collation key: the levels compared, in order.
struct CollationKey {
  bool trace = false;
  int level_count = 0;
  int16_t levels[4] = {};
};
CollationKey current_key;

}   // namespace

uint32_t casemap_apply(uint32_t c, int mode) {
  if (mode != 0 && mode != 1 && mode != 3) return c;
  for (CaseRange* r = case_map ? case_map->newest : nullptr; r; r = r->next) {
    bool up = c >= r->from && c < r->to;
    bool down = c >= r->from + r->delta && c < r->to + r->delta;
    if (mode == 1 || (mode == 3 && up)) {
      if (up) c += r->delta;
    } else if (down) {
      c -= r->delta;
    }
  }
  return c;
}

int collate_code_cmp(uint32_t c1, uint32_t c2, int level, int state) {
  CollatePage* p1 = page_of(c1);
  CollatePage* p2 = page_of(c2);
  if (!p1 || !p2 || level < 0 || level > 2) return c1 < c2 ? -31 : c1 > c2 ? 31 : 0;
  uint32_t a1 = p1->offsets[c1 & 0xFF], n1 = p1->offsets[(c1 & 0xFF) + 1] - a1;
  uint32_t a2 = p2->offsets[c2 & 0xFF], n2 = p2->offsets[(c2 & 0xFF) + 1] - a2;
  uint32_t i = 0, j = 0;
  if (state < 0) {
    uint32_t skip = (uint32_t)(-(int64_t)state - 1);
    if (n1 < skip) return -31;
    i = skip;
  } else if (state > 0) {
    uint32_t skip = (uint32_t)state - 1;
    if (n2 < skip) return 31;
    j = skip;
  }
  while (i < n1 && j < n2) {
    uint16_t w1 = p1->weight(a1 + i, level), w2 = p2->weight(a2 + j, level);
    if (w1 == w2) {
      i++;
      j++;
    } else if (w1 == 0) {
      i++;
    } else if (w2 == 0) {
      j++;
    } else {
      return w2 < w1 ? 31 : -31;
    }
  }
  if (j < n2) return 1 + (int)j;
  if (i < n1) return -1 - (int)i;
  return 0;
}

namespace {

void trace_compare(uint32_t c1, uint32_t c2, int level, int state, int result) {
  syslog->put_cstr("Compare: ").put_hex(4, c1).put_cstr(" : ").put_hex(4, c2);
  syslog->put_cstr(" [").put_fixed(level).put_octet('/').put_fixed(state).put_cstr("] -> ");
  syslog->put_hex(4, (unsigned)result & 0xFFFF).put_cstr(".\n");
}

// -1, 0 or 1: the strings compared level by level of the key.
int collate_strings(const CollationKey& key, const S_string& a, const S_string& b) {
  for (int k = 0; k < key.level_count; k++) {
    if (a.length == 0 || b.length == 0) return a.length == b.length ? 0 : a.length == 0 ? -1 : 1;
    int level = key.levels[k];
    uint32_t i = 0, j = 0;
    int state = 0;
    for (;;) {
      uint32_t c1 = char_code(a, i), c2 = char_code(b, j);
      int r = collate_code_cmp(c1, c2, level, state);
      if (key.trace) trace_compare(c1, c2, level, state, r);
      state = r;
      if (r <= -31) return -1;
      if (r >= 31) return 1;
      bool more1 = i + 1 < a.length, more2 = j + 1 < b.length;
      if (r < 0) {   // b's character is used up, a's is not
        if (!more2) return 1;
        j++;
      } else if (r > 0) {
        if (!more1) return -1;
        i++;
      } else {
        if (more1 && more2) {
          i++;
          j++;
        } else if (!more1 && !more2) {
          break;
        } else {
          return more1 ? 1 : -1;
        }
      }
    }
  }
  return 0;
}

// A key from a value: each integer element a level (at most four), a null
// element the trace switch.
CollationKey key_of(VType kind, VDatum& cell, Prefix* self) {
  CollationKey key;
  Expr* list = kind == VType::List ? cell.expr : nullptr;
  if (!list) {
    if (kind == VType::Fixed || kind == VType::Float || kind == VType::String) {
      key.levels[0] = (int16_t)self->fixed_of(kind, cell, 0);
      key.level_count = 1;
    }
    return key;
  }
  for (ListWalk w(list); w.more();) {
    Expr* e = w.next();
    if (!e) {
      key.trace = true;
      continue;
    }
    VDatum v;
    VType k = e->evalV(v, false);
    if (k == VType::Undef) {
      key.trace = true;
    } else if (key.level_count < 4) {
      key.levels[key.level_count++] = (int16_t)self->fixed_of(k, v, 0);
    }
  }
  return key;
}

// ---- argument values that hold ranges --------------------------------------------------------

// Up to three integers read from a range given as a list, or from a run of
// integers where the last range of an argument list was spread into it.
struct Triple {
  long v[3] = {0, 0, 0};
  int given = 0;   // how many were there
};

// The integer a viewed element holds (0 for other kinds, reported).
long element_fixed(Prefix* self, Expr* e) {
  if (!e) return 0;
  VDatum cell;
  VType kind = e->evalV(cell, false);
  if (kind == VType::Fixed) return cell.fixed;
  return self->fixed_of(kind, cell, 0);
}

bool is_list_node(Expr* e) {
  VDatum cell;
  return e && e->evalV(cell, false) == VType::List;
}

Triple triple_of(Prefix* self, Expr* list) {
  Triple t;
  for (ListWalk w(list); w.more() && t.given < 3;) t.v[t.given++] = element_fixed(self, w.next());
  return t;
}

// Reads the ranges in the elements `items` (lists, or a run of integers),
// calling `take` on each.
template <class F>
void each_range(Prefix* self, Expr** items, size_t n, F take) {
  for (size_t i = 0; i < n;) {
    if (is_list_node(items[i])) {
      take(triple_of(self, items[i]));
      i++;
      continue;
    }
    Triple t;
    for (; t.given < 3 && i < n && !is_list_node(items[i]); i++)
      t.v[t.given++] = element_fixed(self, items[i]);
    take(t);
  }
}

// The elements of a list value, held for the length of a call.
class Elements {
public:
  Expr** items = nullptr;
  size_t count = 0;
  explicit Elements(Expr* list) {
    for (ListWalk w(list); w.more(); w.next()) count++;
    if (!count) return;
    items = new ("Unicode/elements") Expr*[count];
    size_t i = 0;
    for (ListWalk w(list); w.more();) items[i++] = link(w.next());
  }
  ~Elements() {
    for (size_t i = 0; i < count; i++) unlink(items[i]);
    delete[] items;
  }
  Elements(const Elements&) = delete;
  Elements& operator=(const Elements&) = delete;
};

// ---- prefixes ----------------------------------------------------------------------------

class P_CodePage : public P_Wrapper {
public:
  using P_Wrapper::P_Wrapper;
  void wrap(WrapX& ctx, Expr* args) override {
    Args a(this, args);
    HeldValue layout = a.value();
    if (a.thrown()) return a.rethrow(ctx);
    Expr* body = a.rest();
    UC_CodePage_Map* page = build(layout);
    UC_CodePage* saved = current_codepage;
    current_codepage = page;
    ctx.eval(body);
    current_codepage = saved;
    ctx.let_go(body);
    delete page;
  }

private:
  // A page given as a list: its name, then ranges (byte, code, count = 1).
  UC_CodePage_Map* build(HeldValue& layout) {
    Expr* list = layout.kind == VType::List ? layout.cell.expr : nullptr;
    Elements parts(list);
    size_t first = 0;
    char* name = nullptr;
    VDatum cell;
    if (!list && layout.kind == VType::String) {
      name = layout.cell.str.to_cstring();
    } else if (parts.count && parts.items[0] && parts.items[0]->evalV(cell, false) == VType::String) {
      name = cell.str.to_cstring();
      first = 1;
    }
    UC_CodePage_Map* page = new ("Codepage") UC_CodePage_Map(name);
    delete[] name;
    each_range(this, parts.items + first, parts.count - first, [&](Triple t) {
      long byte = t.v[0], code = t.v[1], count = t.v[2];
      if (t.given < 3) count = 1;   // no count: one byte
      if (!page->set_range(byte, code, count)) {
        long shown = byte >= 0x80 && byte <= 0xFF ? byte - 0x80 : byte;
        report(new BadRangeError((int32_t)shown, (int32_t)code, (int32_t)count));
      }
    });
    page->build_reverse();
    return page;
  }
};

class P_EncDecChar : public Prefix {
public:
  uint8_t decode;   // 1: code to byte
  P_EncDecChar(const char* name, unsigned code, int d) : Prefix(name, code), decode((uint8_t)d) {}
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    long v = a.fixed(0);
    if (a.thrown()) return a.rethrow(out);
    if (v < 0) return VType::Undef;
    if (current_codepage)
      v = decode ? current_codepage->to_byte((unsigned)v)
                 : current_codepage->to_char((unsigned char)(v & 0xFF));
    out.fixed = (int32_t)v;
    return VType::Fixed;
  }
};

class P_DumpCodepage : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum&, Expr* args) override {
    relink(args);
    if (current_codepage)
      current_codepage->dump(*syslog);
    else
      syslog->put_cstr("[Undefined codepage]\n");
    return VType::Undef;
  }
};

class P_RecaseChar : public Prefix {
public:
  int mode;
  P_RecaseChar(const char* name, unsigned code, int m) : Prefix(name, code), mode(m) {}
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    uint32_t c = (uint32_t)a.fixed(0);
    if (a.thrown()) return a.rethrow(out);
    out.fixed = (int32_t)casemap_apply(c, mode);
    return VType::Fixed;
  }
};

// Each argument a range (from, to, delta); a run of integer arguments is
// one range too (a single range given as the last argument spreads into
// its three integers).
class P_CaseMapDef : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    // Each argument's value is held while the others are taken.
    Expr* local[16];
    Expr** items = local;
    size_t n = 0, cap = 16;
    while (a.more()) {
      HeldValue v = a.value();
      if (a.thrown()) break;
      Expr* e = v.kind == VType::List ? v.cell.expr : evalX_V(v.kind, v.cell);
      if (n == cap) {
        Expr** grown = new ("Casemap/args") Expr*[cap * 2];
        std::memcpy(grown, items, n * sizeof(Expr*));
        if (items != local) delete[] items;
        items = grown;
        cap *= 2;
      }
      items[n++] = link(e);
    }
    int added = 0;
    if (!a.thrown()) {
      each_range(this, items, n, [&](Triple t) {
        case_map->newest = new ("CaseMapper")
            CaseRange{(uint32_t)t.v[0], (uint32_t)t.v[1], (uint32_t)t.v[2], case_map->newest};
        added++;
      });
    }
    for (size_t i = 0; i < n; i++) unlink(items[i]);
    if (items != local) delete[] items;
    if (a.thrown()) return a.rethrow(out);
    out.fixed = added;
    return VType::Fixed;
  }
};

class P_CaseMapDump : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum&, Expr* args) override {
    relink(args);
    for (CaseRange* r = case_map->newest; r; r = r->next) {
      syslog->put_cstr("CaseRange: ").put_hex(4, r->from).put_octet(':').put_hex(4, r->to);
      syslog->put_octet('@').put_fixed((int32_t)r->delta).put_octet('\n');
    }
    return VType::Undef;
  }
};

class P_LoadCollation : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    long code = a.fixed(0);
    bool remove = !a.more();
    HeldValue elements = a.value();
    HeldValue weights = a.value();
    long weight_count = a.fixed(0);
    long element_count = a.fixed(0);
    if (a.thrown()) return a.rethrow(out);
    out.fixed = (int32_t)code;
    if (code < 0 || code > 0xFFFF) return VType::Fixed;
    CollatePage*& slot = collate_pages[code >> 8];
    delete slot;
    slot = nullptr;
    if (remove) return VType::Fixed;
    slot = build(elements, weights, weight_count, element_count);
    return VType::Fixed;
  }

private:
  static Expr* list_of(HeldValue& v) { return v.kind == VType::List ? v.cell.expr : nullptr; }

  CollatePage* build(HeldValue& elements, HeldValue& weights, long n, long m) {
    CollatePage* page = new ("Collate::slot") CollatePage();
    if (n < 0) n = 0;
    if (m < 0) m = 0;
    if (n > 0x10000) n = 0x10000;   // more weights than any page can use
    page->weight_count = (uint32_t)n;
    page->weights = new ("Collate/weights") uint16_t[n ? n : 1][3]();
    // Delta-coded: level 0 adds, levels 1 and 2 are XORed in.
    uint16_t run[3] = {0, 0, 0};
    ListWalk w(list_of(weights));
    for (long i = 0; i < n && w.more(); i++) {
      Triple t = triple_of(this, w.next());
      run[0] = (uint16_t)(run[0] + t.v[0]);
      run[1] = (uint16_t)(run[1] ^ t.v[1]);
      run[2] = (uint16_t)(run[2] ^ t.v[2]);
      std::memcpy(page->weights[i], run, sizeof run);
    }
    // Indices beyond the element count in total are dropped.
    Elements per_char(list_of(elements));
    uint32_t stored = 0;
    size_t room = (size_t)(m < 0x100000 ? m : 0x100000);
    page->elements = new ("Collate/elements") uint32_t[room ? room : 1];
    for (unsigned b = 0; b < 256; b++) {
      page->offsets[b] = stored;
      if (b >= per_char.count) continue;
      for (ListWalk e(per_char.items[b]); e.more();) {
        long index = element_fixed(this, e.next());
        if (stored < room) page->elements[stored++] = (uint32_t)index;
      }
    }
    page->offsets[256] = stored;
    page->element_count = stored;
    return page;
  }
};

class P_DumpCollation : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    long code = a.fixed(0);
    if (a.thrown()) return a.rethrow(out);
    out.fixed = (int32_t)code;
    CollatePage* page = code >= 0 ? page_of((uint32_t)code) : nullptr;
    if (!page) return VType::Fixed;
    Logger& l = *syslog;
    l.put_cstr("[#").put_hex(4, (unsigned)code).put_cstr(": ").put_fixed(page->element_count);
    l.put_cstr(" / ").put_fixed(page->weight_count).put_cstr("]\n");
    unsigned base = (unsigned)code & 0xFF00;
    for (unsigned b = 0; b < 256; b++) {
      l.put_hex(4, base + b).put_cstr(":\t");
      for (uint32_t e = page->offsets[b]; e < page->offsets[b + 1]; e++) {
        l.put_octet('[');
        for (int level = 0; level < 3; level++) {
          if (level) l.put_octet('.');
          l.put_hex(4, page->weight(e, level));
        }
        l.put_octet(']');
      }
      l.put_octet('\n');
    }
    l.put_octet('\n');
    return VType::Fixed;
  }
};

class P_ListWeights : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    HeldValue v = a.value();
    if (a.thrown()) return a.rethrow(out);
    if (v.kind != VType::String) return VType::Undef;
    const S_string& s = v.cell.str;
    Expr* list = nullptr;
    for (uint32_t i = s.length; i-- > 0;) {
      uint32_t c = char_code(s, i);
      CollatePage* page = page_of(c);
      if (!page) continue;
      uint32_t from = page->offsets[c & 0xFF], to = page->offsets[(c & 0xFF) + 1];
      for (uint32_t e = to; e-- > from;) {
        Expr* w2 = new ("Char_Weight/2") X_Fixed(page->weight(e, 2));
        Expr* w1 = new ("Char_Weight/1") X_Fixed(page->weight(e, 1));
        Expr* w0 = new ("Char_Weight/0") X_Fixed(page->weight(e, 0));
        Expr* entry = new ("Char_Weight") X_List(w0, new ("Char_Weight") X_List(w1, w2));
        list = new ("WeightNode") X_List(entry, list);
      }
    }
    if (!list) return VType::Undef;
    out.expr = list;
    return VType::List;
  }
};

class P_WithCollationKey : public P_Wrapper {
public:
  using P_Wrapper::P_Wrapper;
  void wrap(WrapX& ctx, Expr* args) override {
    Args a(this, args);
    HeldValue key = a.value();
    if (a.thrown()) return a.rethrow(ctx);
    Expr* body = a.rest();
    CollationKey saved = current_key;
    current_key = key_of(key.kind, key.cell, this);
    ctx.eval(body);
    current_key = saved;
    ctx.let_go(body);
  }
};

class P_GetCollationKey : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    relink(args);
    if (current_key.level_count == 0) return VType::Undef;
    Expr* list = nullptr;
    for (int k = current_key.level_count; k-- > 0;)
      list = new ("Key/List") X_List(new ("Key/List") X_Fixed(current_key.levels[k]), list);
    out.expr = list;
    return VType::List;
  }
};

class P_UC_Compare : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    uint32_t c1 = (uint32_t)a.fixed(0);
    uint32_t c2 = (uint32_t)a.fixed(0);
    int32_t mode = (int32_t)a.fixed(0);
    if (a.thrown()) return a.rethrow(out);
    out.fixed = collate_code_cmp(c1, c2, mode & 0xFF, mode >> 8);
    return VType::Fixed;
  }
};

class P_UC_CompareString : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    HeldValue key = a.value();
    HeldValue s1 = a.value();
    HeldValue s2 = a.value();
    if (a.thrown()) return a.rethrow(out);
    if (s1.kind != VType::String || s2.kind != VType::String) return VType::Undef;
    out.fixed = collate_strings(key_of(key.kind, key.cell, this), s1.cell.str, s2.cell.str);
    return VType::Fixed;
  }
};

// ---- registration ------------------------------------------------------------------------

const BuiltinEntry unicode_builtins[] = {
    {"U_WithCodePage", OP_NONE, make_with<P_CodePage>},
    {"U_encode", OP_NONE, make_with<P_EncDecChar, 0>},
    {"U_decode", OP_NONE, make_with<P_EncDecChar, 1>},
    {"U_CP_dump", OP_NONE, make_with<P_DumpCodepage>},
    {"U_lower", OP_NONE, make_with<P_RecaseChar, 0>},
    {"U_upper", OP_NONE, make_with<P_RecaseChar, 1>},
    {"U_invert", OP_NONE, make_with<P_RecaseChar, 3>},
    {"U_load_casemap", OP_NONE, make_with<P_CaseMapDef>},
    {"U_dump_casemap", OP_NONE, make_with<P_CaseMapDump>},
    {"U_load_collation", OP_NONE, make_with<P_LoadCollation>},
    {"U_dump_collation", OP_NONE, make_with<P_DumpCollation>},
    {"U_list_weights", OP_NONE, make_with<P_ListWeights>},
    {"U_with_collator", OP_NONE, make_with<P_WithCollationKey>},
    {"U_get_collator", OP_NONE, make_with<P_GetCollationKey>},
    {"U_code_cmp", OP_NONE, make_with<P_UC_Compare>},
    {"U_s_cmp", OP_NONE, make_with<P_UC_CompareString>},
};

}   // namespace

int unicode_init(int) {
  case_map = new ("Unicode_CaseMap") CaseMap();
  register_builtins(unicode_builtins);
  return 0;
}

void unicode_cleanup(int) {
  if (case_map) {
    for (CaseRange* r = case_map->newest; r;) {
      CaseRange* next = r->next;
      delete r;
      r = next;
    }
    delete case_map;
    case_map = nullptr;
  }
  for (CollatePage*& page : collate_pages) {
    delete page;
    page = nullptr;
  }
  current_key = CollationKey();
}
