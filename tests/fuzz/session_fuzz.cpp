// Fuzz target: the input is what a user types into the interactive session
// (every statement echoed, syntax errors do not stop it).
#include <cstdio>

#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static char zot[] = "zot";
  static char* argv[] = {zot, nullptr};
  if (!fuzz_write_file("session.in", data, size)) return 0;
  // The session reads the C library's standard input and closes it at its
  // end; each run gets its own stream in its place.
  char path[1024];
  std::snprintf(path, sizeof path, "%s/session.in", fuzz_sandbox());
  FILE* input = std::fopen(path, "r");
  if (!input) return 0;
  FILE* saved = stdin;
  stdin = input;
  fuzz_session(1, argv);
  stdin = saved;
  return 0;
}
