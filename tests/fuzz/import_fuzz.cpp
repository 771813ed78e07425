// Fuzz target: the input is a compiled-module file. A script imports it,
// lists what it read, writes its module out again and imports the file a
// second time (every name then taken) - the whole session, start to end.
#include <cstring>
#include "harness.h"

namespace {
const char driver[] =
    "_import(\"input.zox\");\n"
    "x_funcs_ord(); x_vars_ord();\n"
    "_export(\"output.zox\");\n"
    "_import(\"input.zox\");\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  if (!fuzz_write_file("import.zot", reinterpret_cast<const uint8_t*>(driver), std::strlen(driver))) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static char zot[] = "zot", script[] = "import.zot";
  static char* argv[] = {zot, script, nullptr};
  if (!fuzz_write_file("input.zox", data, size)) return 0;
  fuzz_session(2, argv);
  return 0;
}
