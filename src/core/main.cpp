// The program's entry point.
#include <malloc.h>
#include "core/session.h"

int main(int argc, char** argv) {
  // Blocks below 64 MiB stay in malloc's heap when they are freed, so the
  // buffers a script lets go of (a string that grew by appends, say) are
  // used again instead of being unmapped and faulted in afresh each time.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  return zot_main(argc, argv);
}
