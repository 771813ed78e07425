// Module records for the loader's tests: texts left null, an init that runs
// at every load and registers a prefix, and entries that are no record at
// all (bad pointers, a record too small, a function).
#include "program/extension.h"

namespace {

int loads = 0;

class Other : public External {
public:
  void log(Logger& l) override { l.put_cstr("other"); }
};
Other other;

// rec_other(): an external value of another type than the example's.
class P_Other : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    relink(args);
    out.expr = new ("Records/extern") X_Extern("Other", &other);
    return VType::External;
  }
};

void counting_init() {
  loads++;
  syslog->put_cstr("init #").put_fixed(loads).log_nl();
  relink_prefix(new (primary_pfx) P_Other("rec_other", 0));
}

const char data_word[16] = "not code";

}   // namespace

// The records are exported data ("extern": a const object is internal otherwise).
extern "C" {

extern const ModuleRecord null_texts;
extern const ModuleRecord with_init;
extern const ModuleRecord bad_texts;
extern const ModuleRecord bad_init;
extern const uintptr_t small_record[3];

const ModuleRecord null_texts = {nullptr, nullptr, module_version(0, 0, 1), nullptr, 0, nullptr, 0};

const ModuleRecord with_init = {"records", "an init at every load", module_version(2, 0, 0), "today", 0,
                                counting_init, 0};

const ModuleRecord bad_texts = {reinterpret_cast<const char*>(16), "texts that cannot be read",
                                module_version(1, 0, 0), "today", 0, nullptr, 0};

const ModuleRecord bad_init = {"records", "an init that is data", module_version(1, 0, 0), "today", 0,
                               reinterpret_cast<void (*)()>(const_cast<char*>(data_word)), 0};

const uintptr_t small_record[3] = {0, 0, 0};

void not_a_record() {}

}   // extern "C"
