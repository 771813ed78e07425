// An example native extension: its record, and the two prefixes its init
// registers. "ext_repeat" takes its arguments with get_arg and the expect_*
// checks; "ext_stats" wraps a native object of the extension in an X_Extern.
#include "program/extension.h"

namespace {

// The extension's native object: what ext_repeat has done so far.
class Stats : public External {
public:
  long calls = 0;
  long chars = 0;
  void log(Logger& l) override { l.put_cstr("calls=").put_fixed(calls).put_cstr(", chars=").put_fixed(chars); }
};
Stats stats;   // lives as long as the library, which is never unloaded
const char* const STATS_TYPE = "Stats";

// ext_repeat(text, count = 2): the text repeated count times.
class P_Repeat : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    S_string text;
    if (!expect_string(get_arg(args), text)) {
      relink(args);
      return VType::Undef;
    }
    text.link();   // evaluating the count could free a borrowed string
    long count = expect_fixed(get_arg(args), 2);
    relink(args);   // surplus arguments
    if (count < 0) count = 0;
    unsigned length;
    unsigned char size;
    const char* chars = static_cast<const char*>(text.fetch(length, size));
    unsigned total = length * (unsigned)count;
    S_string result;
    char* to = result.alloc("Example/repeat", total, size);
    for (long i = 0; i < count; i++) {
      for (unsigned k = 0; k < (length << size); k++) to[(i * length << size) + k] = chars[k];
    }
    text.unlink();
    stats.calls++;
    stats.chars += total;
    out.str = result;
    return VType::String;
  }
};

// ext_stats(): the statistics as an external value; ext_stats(s) with such
// a value: its number of calls.
class P_Stats : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    if (!args) {
      out.expr = new ("Example/extern") X_Extern(STATS_TYPE, &stats);
      return VType::External;
    }
    Expr* arg = get_arg(args);
    relink(args);
    External* e = expect_external(STATS_TYPE, arg);
    if (!e) return VType::Undef;
    out.fixed = (int32_t)static_cast<Stats*>(e)->calls;
    return VType::Fixed;
  }
};

void init() {
  // A name that exists already (a second load) leaves the prefix anonymous,
  // owned by nobody: relinking it frees it then.
  relink_prefix(new (primary_pfx) P_Repeat("ext_repeat", 0));
  relink_prefix(new (primary_pfx) P_Stats("ext_stats", 0));
}

}   // namespace

extern "C" const ModuleRecord zot_example = {
    "example", "two prefixes and a native object", module_version(1, 2, 3), "2024-05-01", 0, init, 0};
