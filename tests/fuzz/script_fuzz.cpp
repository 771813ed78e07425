// Fuzz target: the input is a script, run as `zot input.zot one 2` - the
// whole session from start-up to the shutdown reports.
#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static char zot[] = "zot", script[] = "input.zot", one[] = "one", two[] = "2";
  static char* argv[] = {zot, script, one, two, nullptr};
  if (!fuzz_write_file(script, data, size)) return 0;
  fuzz_session(4, argv);
  return 0;
}
