// Fuzz target: several scripts in one session (`zot = a.zot (x (y)) b.zot
// ...`). The input holds up to four scripts separated by the byte 0x1E;
// every other script gets a nested argument group.
#include <cstdio>
#include <cstring>

#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int most = 4;
  static char names[most][16];
  static char zot[] = "zot", eq[] = "=", open[] = "(", close[] = ")", x[] = "x", y[] = "y";
  char* argv[1 + 1 + most * 6 + 1];
  int argc = 0;
  argv[argc++] = zot;
  argv[argc++] = eq;
  size_t at = 0;
  for (int part = 0; part < most && at <= size; part++) {
    const uint8_t* from = data + at;
    const void* sep = part < most - 1 && at < size ? std::memchr(from, 0x1E, size - at) : nullptr;
    size_t length = sep ? static_cast<size_t>(static_cast<const uint8_t*>(sep) - from) : size - at;
    std::snprintf(names[part], sizeof names[part], "part%d.zot", part);
    if (!fuzz_write_file(names[part], from, length)) return 0;
    argv[argc++] = names[part];
    if (part % 2 == 0) {
      char* group[] = {open, x, open, y, close, close};
      for (char* w : group) argv[argc++] = w;
    }
    at += length + 1;
    if (!sep) break;
  }
  argv[argc] = nullptr;
  fuzz_session(argc, argv);
  return 0;
}
