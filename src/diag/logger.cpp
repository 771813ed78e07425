// The logger's printing operations: the one notation in which values,
// trees, prefixes, names, listings and module trace lines appear.
#include "diag/logger.h"
#include <cstdio>
#include <cstring>
#include "core/prefix.h"
#include "builtins/data/array.h"
#include "builtins/data/hash.h"
#include "builtins/data/ring.h"
#include "program/functor.h"
#include "program/module.h"
#include "program/names.h"
#include "textio/pattern_engine.h"
#include "textio/stream.h"

Logger* syslog = nullptr;
bool (*prompt_taker)(const char* text, bool again) = nullptr;
Logger* list_logger = nullptr;

static const char digit_table[] = "0123456789ABCDEF";

const char* type_name(VType t) {
  static const char* const names[VTYPE_COUNT] = {"Undef",
                                                 "Fixed",
                                                 "Float",
                                                 "String",
                                                 "List",
                                                 "Term",
                                                 "Variable",
                                                 "Functor",
                                                 "Block",
                                                 "Object",
                                                 "Array",
                                                 "Hash",
                                                 "Pattern",
                                                 "Ring",
                                                 "Stream",
                                                 "S_Codec",
                                                 "Exception",
                                                 "External"};
  int code = (int)t;
  return code >= 0 && code < VTYPE_COUNT ? names[code] : "???";
}

Logger& OutLog::put_octet(char c) {
  stream->put_octet(c);
  return *this;
}
Logger& OutLog::put_cstr(const char* text) {
  stream->put_cstr(text);
  return *this;
}
Logger& OutLog::put_fixed(long v) {
  stream->put_fixed(v);
  return *this;
}
Logger& OutLog::put_float(double v) {
  stream->put_float(v);
  return *this;
}

Logger& Logger::put_chars(const char* text, unsigned length) {
  for (unsigned i = 0; i < length; i++) put_octet(text[i]);
  return *this;
}

Logger& Logger::log_indent() {
  if (indent <= 0) return *this;
  int n = indent * 2;
  for (; n > 7; n -= 8) put_octet('\t');
  for (; n > 0; n--) put_octet(' ');
  return *this;
}

Logger& Logger::put_hex(unsigned count, unsigned value) {
  for (unsigned i = count; i-- > 0;) put_octet(digit_table[i < 8 ? (value >> (4 * i)) & 15 : 0]);
  return *this;
}
Logger& Logger::put_oct(unsigned count, unsigned value) {
  for (unsigned i = count; i-- > 0;) put_octet(digit_table[i < 11 ? (value >> (3 * i)) & 7 : 0]);
  return *this;
}
Logger& Logger::put_bin(unsigned count, unsigned value) {
  for (unsigned i = count; i-- > 0;) put_octet(digit_table[i < 32 ? (value >> i) & 1 : 0]);
  return *this;
}
Logger& Logger::put_dec(unsigned count, unsigned value) {
  uint32_t p = 1;
  for (unsigned i = 0; i < count; i++) p *= 10;
  for (unsigned i = 0; i < count; i++) {
    p /= 10;
    put_octet(digit_table[p ? (value / p) % 10 : 0]);
  }
  return *this;
}

static char escape_letter(unsigned char c) {
  switch (c) {
    case 7: return 'a';
    case 8: return 'b';
    case 9: return 't';
    case 10: return 'n';
    case 12: return 'f';
    case 13: return 'r';
    case 27: return 'e';
    default: return c < 16 ? digit_table[c] : 0;
  }
}

Logger& Logger::log_ch(unsigned char c) {
  if (c >= 32 && c <= 126) {
    if (c == '"') put_octet('\\');
    return put_octet((char)c);
  }
  put_octet('\\');
  if (char letter = escape_letter(c)) return put_octet(letter);
  put_octet('x');
  return put_hex(2, c);
}

Logger& Logger::log_wch(unsigned int c) {
  if (c <= 255) return log_ch((unsigned char)c);
  put_octet('\\').put_octet('X');
  return put_hex(c <= 65535 ? 4 : 8, c);
}

void S_string::log(Logger& l) const {
  unsigned char size = char_size();
  if (size == 1) l.put_octet('_');
  if (size == 2) l.put_cstr("__");
  l.put_octet('"');
  for (unsigned i = 0; i < length; i++) {
    // A run being wound down (its budget spent) prints no more of a long string.
    if ((i & 0xFFFF) == 0xFFFF && eval_budget == 0) {
      l.put_cstr("...");
      break;
    }
    uint32_t c = char_at(i);
    if (size == 0)
      l.log_ch((unsigned char)c);
    else
      l.log_wch(c);
  }
  l.put_octet('"');
}

Logger& Logger::log_value(VType kind, VDatum& cell) {
  switch (kind) {
    case VType::Undef: return put_cstr("()");
    case VType::Fixed: return put_fixed(cell.fixed);
    case VType::Float: return put_float(cell.real);
    case VType::String: cell.str.log(*this); return *this;
    case VType::List: return cell.expr ? log_list(static_cast<X_List*>(cell.expr)) : put_cstr("()");
    case VType::Term: return cell.expr ? log_term(static_cast<X_Term*>(cell.expr)) : put_cstr("()");
    case VType::Block: return cell.expr ? log_block(static_cast<X_Block*>(cell.expr)) : put_cstr("()");
    case VType::Functor: return log_prefix(cell.prefix);
    default:
      if (is_node_kind(kind) && cell.expr) cell.expr->log(*this);
      return *this;
  }
}

// Values can nest far deeper than any source (a list built in a loop), and
// printing descends recursively: past a fixed depth a part prints as "...",
// and so does a value met again inside itself (a list holding itself).
static DescentPath print_path;

// A shared value prints as a tree, which can be exponentially larger than
// the value: a run that is wound down (its evaluation budget spent, which
// only a fuzzing build's limits do) prints no further parts either.
Logger& Logger::log_expr(Expr* e) {
  if (!e) return put_cstr("()");
  if (eval_budget == 0) return put_cstr("...");
  Descent into(print_path, e);
  if (!into.ok()) return put_cstr("...");
  e->log(*this);
  return *this;
}

void Expr::log(Logger& l) {
  VDatum cell;
  VType kind = evalV(cell, false);
  l.log_value(kind, cell);
}

// Every head is followed by ", ", the final tail by nothing: (1, 2) is a
// pair of 1 and 2, (1, 2, ) a list of two ended by an empty tail. A chain of
// tails that loops is printed about once round, then "...".
Logger& Logger::log_list(X_List* list) {
  put_octet('(');
  ListWalk walk(list);
  while (walk.more()) {
    log_expr(walk.next());
    if (!walk.tail()) put_cstr(", ");
  }
  if (walk.cyclic()) put_cstr("...");
  return put_octet(')');
}

Logger& Logger::log_term(X_Term* t) {
  log_prefix(t->prefix);
  return log_expr(t->args);
}

Logger& Logger::log_block(X_Block* b) {
  put_octet('{').log_nl().indent_in();
  for (X_Block::SNode* n = b->stmts; n; n = n->next) {
    log_indent().log_expr(n->stmt).put_octet(';').log_nl();
  }
  log_indent();
  if (b->result) log_expr(b->result).put_octet(' ');
  indent_out();
  return put_octet('}');
}

// ---- containers ------------------------------------------------------------------------
// Hashes and arrays show their contents only when the current module asks
// for them (echo flag 0x40).

static bool show_contents() { return current_module && (current_module->flags & echo::CONTENTS); }

void X_Hash::log(Logger& l) {
  l.put_octet('<').put_fixed(entries).put_cstr(" / ").put_fixed(size).put_octet('>');
  if (!show_contents()) return;
  l.put_cstr(" = {");
  for (uint32_t b = 0; b < size; b++)
    for (H_Node* n = buckets[b]; n; n = n->next)
      l.log_expr(n->key).put_cstr("::").log_expr(n->value).put_cstr(", ");
  l.put_octet('}');
}

// The elements of one index range of dimension k, nested per dimension.
static void log_array_part(Logger& l, X_Array* a, uint32_t k, uint64_t& at) {
  if (k == a->rank) {
    l.log_expr(a->elems[at++]);
    return;
  }
  l.put_octet('[');
  for (uint32_t i = 0; i < a->dims[k]; i++) {
    if (i) l.put_cstr(", ");
    log_array_part(l, a, k + 1, at);
  }
  l.put_octet(']');
}

void X_Array::log(Logger& l) {
  l.put_octet('[');
  for (uint32_t k = 0; k < rank; k++) {
    if (k) l.put_octet(' ');
    l.put_fixed(dims[k]);
  }
  l.put_octet(']');
  if (!show_contents()) return;
  l.put_cstr(" = ");
  uint64_t at = 0;
  log_array_part(l, this, 0, at);
}

void X_Ring::log(Logger& l) {
  l.put_octet('[');
  X_Ring* q = this;
  do {
    l.log_expr(q->value).put_cstr(" > ");
    q = q->next;
  } while (q != this);
  l.put_octet(']');
}

void X_List::log(Logger& l) { l.log_list(this); }
void X_Term::log(Logger& l) { l.log_term(this); }
void X_Block::log(Logger& l) { l.log_block(this); }
void X_Variable::log(Logger& l) { l.log_name(var); }
void X_Const::log(Logger& l) { l.log_prefix(constant); }
void X_Extern::log(Logger& l) {
  l.put_octet('{').put_cstr(type_name ? type_name : "").put_octet(':');
  if (external) external->log(l);
  l.put_octet('}');
}

Logger& Logger::log_pfx_name(Prefix* p) {
  if (!p) return *this;
  if (const char* text = p->name_text()) return put_cstr(text);
  p->log_ex(*this);
  return *this;
}

Logger& Logger::log_prefix(Prefix* p) {
  if (!p) return *this;
  if (p->name_text()) {
    log_name(p->name);
    return put_octet(':');
  }
  p->log_ex(*this);
  return *this;
}

Logger& Logger::log_name(Name* n) {
  if (!n) return *this;
  Prefix* owner = n->table ? n->table->owner() : nullptr;
  if (owner && owner != context_pfx) {
    if (owner != (Prefix*)top_module) log_pfx_name(owner);
    put_octet('.');
  }
  return put_cstr(n->text ? n->text : "");
}

void Name::log(Logger& l) { l.put_cstr(text ? text : ""); }

void AnyVar::log(Logger& l) {
  l.put_cstr(text ? text : "");
  Expr** place = ref();
  if (place != &null_ref && *place) l.put_cstr(" = ").log_expr(*place);
}

void PrefixName::log(Logger& l) {
  if (prefix) prefix->log_ex(l);
}

static bool list_entry(Name* e, void*) {
  list_logger->log_indent();
  e->log(*list_logger);
  list_logger->put_octet(';').log_nl();
  return true;
}

Logger& Logger::log_scope(NameTab* table, int order) {
  log_nl().indent_in();
  Logger* saved = list_logger;
  list_logger = this;
  if (table) {
    if (order == 0)
      table->for_each([](Name* e) { return list_entry(e, nullptr); });
    else
      table->for_each_ordered(list_entry, nullptr, order > 0);
  }
  list_logger = saved;
  indent_out();
  return log_nl();
}

Logger& Logger::log_version(unsigned version) {
  put_fixed((version >> 16) & 0xFF).put_octet('.');
  put_fixed((version >> 8) & 0xFF).put_octet('.');
  return put_fixed(version & 0xFF);
}

// ---- module trace -------------------------------------------------------------------------

void Logger::log_module_head(Module* m) {
  put_octet('<');
  if (const char* p = m->path()) put_cstr(p);
  put_octet('>');
  if (m->next) {
    put_cstr(" <- <");
    if (const char* p = m->next->path()) put_cstr(p);
    put_octet('>');
  }
  put_cstr(" #").put_fixed(m->line + 1).put_cstr(" / [").put_fixed(m->counter).put_octet(']');
}

void Logger::log_module_enter(Module* m, bool first) {
  if (m->flags & echo::TRACE) {
    log_indent();
    log_module_head(m);
    put_cstr(" {").log_nl().log_nl().indent_in();
  }
  if (!m->next && first) {
    top_module = m;
    context_pfx = m;
  }
}

void Logger::log_module_leave(Module* m, bool first) {
  if (m->flags & echo::TRACE) {
    indent_out().log_nl();
    m->counter--;
    log_indent().put_cstr("} ");
    log_module_head(m);
    if (m->errors) put_cstr(" !").put_fixed(m->errors);
    if (m->plain_errors) put_cstr(" ?").put_fixed(m->plain_errors);
    log_nl();
  }
  if (!m->next && first) {
    top_module = nullptr;
    context_pfx = nullptr;
  }
}

// Offers the module's prompt text to the line editor; true when it took it.
static bool offer_prompt(Module* m, bool again) {
  char text[24] = "";
  if (m->flags & echo::PROMPT) std::snprintf(text, sizeof text, "[%d]: ", static_cast<int>(m->counter));
  return prompt_taker(text, again);
}

void Logger::log_prompt(Module* m) {
  m->counter++;
  if (prompt_taker && offer_prompt(m, false)) return;
  if (m->flags & echo::PROMPT) put_octet('[').put_fixed(m->counter).put_cstr("]: ");
}

void Logger::log_prompt_again(Module* m) {
  if (prompt_taker && m) offer_prompt(m, true);
}

void Logger::log_result(Module* m, Expr* e, VType kind, VDatum& cell) {
  int f = m->flags;
  if (f == 0) return;
  if (!(f & echo::INLINE)) log_indent();
  if (f & echo::EXPR) {
    log_expr(e);
    if (f & echo::COUNT) put_cstr(": #").put_fixed(e ? e->ref_count : 0);
    if (f & echo::VALUE) put_cstr(" => ");
  }
  if (f & echo::VALUE) log_value(kind, cell);
  if (!(f & echo::INLINE)) put_octet(';').log_nl();
}

// ---- patterns ------------------------------------------------------------------------------

// A sub-pattern. A pattern that shares its parts prints as the whole tree,
// which can be far larger than the pattern: a spent evaluation budget (a
// fuzzing build winding down) cuts it short.
static Logger& log_sub(Logger& l, X_Pattern* p) {
  if (eval_budget == 0) return l.put_cstr("...");
  return l.log_expr(p);
}

void Pattern_Null::log(Logger& l) { l.put_cstr("<>"); }
void Pattern_Fail::log(Logger& l) { l.put_cstr("<!>"); }
void Pattern_Any::log(Logger& l) { l.put_cstr("<.>"); }

void Pattern_Char::log(Logger& l) {
  if (code >= 32 && code <= 126)
    l.put_octet('\'').put_octet((char)code).put_octet('\'');
  else
    l.put_hex(4, code & 0xFFFF);
}

void Pattern_String::log(Logger& l) { text.log(l); }

void Pattern_CTest::log(Logger& l) { l.put_octet('<').put_sign(inside).log_prefix(pred).put_octet('>'); }

void Pattern_CBound::log(Logger& l) {
  l.put_cstr("<@").put_sign(!after).put_octet(':').put_sign(inside).log_prefix(pred).put_octet('>');
}

void Pattern_Offset::log(Logger& l) { l.put_cstr("<@").put_sign(!at_end).put_fixed(count).put_octet('>'); }

void Pattern_StringBound::log(Logger& l) {
  l.put_octet('<');
  if (!is) l.put_octet('~');
  l.put_octet('=');
  text.log(l);
  l.put_sign(after).put_octet('>');
}

void Pattern_Alt::log(Logger& l) {
  l.put_octet('<');
  log_sub(l, first).put_cstr(" | ");
  log_sub(l, second).put_octet('>');
}

void Pattern_Cat::log(Logger& l) {
  l.put_octet('<');
  log_sub(l, first).put_cstr(" & ");
  log_sub(l, second).put_octet('>');
}

void Pattern_Rep::log(Logger& l) {
  l.put_octet('<');
  log_sub(l, sub).put_cstr(" * ");
  if (min == max) {
    l.put_fixed(min);
  } else {
    if (min >= 0) l.put_fixed(min);
    l.put_cstr("..");
    if (max >= 0) l.put_fixed(max);
    l.put_sign(!greedy);
  }
  if (counter) l.put_cstr(" -> ").log_expr(counter);
  l.put_octet('>');
}

void Pattern_Store::log(Logger& l) {
  l.put_cstr("<#").put_fixed(slot).put_cstr(" = ");
  log_sub(l, sub).put_octet('>');
}

void Pattern_Recall::log(Logger& l) { l.put_cstr("<#?").put_fixed(slot).put_octet('>'); }

void Pattern_Denull::log(Logger& l) {
  l.put_cstr("<~'': ");
  log_sub(l, sub).put_octet('>');
}

void Pattern_Eval::log(Logger& l) { l.put_cstr("<... ").log_expr(expr).put_cstr(" ...>"); }
