// The logger: an abstract text sink with one printing operation for every
// kind of value, tree, prefix, definition, listing and module trace line.
#pragma once
#include "core/value.h"

class Module;
class NameTab;

const char* type_name(VType t);

class Logger {
public:
  int32_t indent = 0;
  Module* top_module = nullptr;    // names it owns print with a leading "."
  Prefix* context_pfx = nullptr;   // names of this prefix print unqualified

  virtual Logger& put_octet(char c) = 0;
  virtual Logger& put_cstr(const char* text) = 0;
  virtual Logger& put_fixed(long v) = 0;
  virtual Logger& put_float(double v) = 0;
  virtual ~Logger() = default;

  Logger& put_chars(const char* text, unsigned length);
  Logger& log_indent();
  Logger& put_hex(unsigned count, unsigned value);
  Logger& put_oct(unsigned count, unsigned value);
  Logger& put_bin(unsigned count, unsigned value);
  Logger& put_dec(unsigned count, unsigned value);
  Logger& log_ch(unsigned char c);
  Logger& log_wch(unsigned int c);
  Logger& log_expr(Expr* e);
  Logger& log_prefix(Prefix* p);

  Logger& log_nl() { return put_octet('\n'); }
  Logger& put_sign(bool positive) { return put_octet(positive ? '+' : '-'); }
  Logger& indent_in() {
    indent++;
    return *this;
  }
  Logger& indent_out() {
    indent--;
    return *this;
  }
  Logger& log_type(VType t) { return put_cstr(type_name(t)); }
  Logger& log_value(VType kind, VDatum& cell);
  Logger& log_list(X_List* l);
  Logger& log_term(X_Term* t);
  Logger& log_block(X_Block* b);
  Logger& log_name(Name* n);
  Logger& log_pfx_name(Prefix* p);
  // order 0: bucket order, negative: oldest first, positive: newest first
  Logger& log_scope(NameTab* table, int order);
  Logger& log_version(unsigned version);

  void log_module_head(Module* m);
  void log_module_enter(Module* m, bool first);
  void log_module_leave(Module* m, bool first);
  void log_prompt(Module* m);
  // After a statement that printed no prompt (a definition, a syntax
  // error): the same prompt once more for the line editor only, so that the
  // next line it reads is not taken for a continuation line.
  void log_prompt_again(Module* m);
  void log_result(Module* m, Expr* e, VType kind, VDatum& cell);
};

class OutLog : public Logger {
public:
  Stream* stream;
  explicit OutLog(Stream* s) : stream(s) {}
  Logger& put_octet(char c) override;
  Logger& put_cstr(const char* text) override;
  Logger& put_fixed(long v) override;
  Logger& put_float(double v) override;
};

extern Logger* syslog;
extern Logger* list_logger;
// The line editor shows the prompt itself when it reads the next line:
// log_prompt offers it the prompt text (empty without the prompt flag) and
// prints it only when it answers false; log_prompt_again offers it (again
// true) and never prints it. Null: always printed.
extern bool (*prompt_taker)(const char* text, bool again);
