// Allocation-heavy work through the value model: build a list of 1 million
// pairs of integers and release it, through the tagged memory manager.
#include <chrono>
#include <cstdio>
#include "core/value.h"

int main() {
  constexpr int pairs = 1'000'000, rounds = 5;
  double best = 1e30;
  for (int r = 0; r < rounds; r++) {
    auto start = std::chrono::steady_clock::now();
    Expr* list = nullptr;
    for (int i = 0; i < pairs; i++) list = new ("List/cons") X_List(new ("Fixed/eval") X_Fixed(i), list);
    link(list);
    unlink(list);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (s < best) best = s;
  }
  std::printf("list of %d pairs (2 blocks each) built and released: %.1f ms, %.1f ns per pair\n",
              pairs,
              best * 1e3,
              best * 1e9 / pairs);
  int ops, live, peak_blocks, peak_bytes;
  mem_stats(ops, live, peak_blocks, peak_bytes);
  std::printf("peak blocks %d, live blocks at end %d\n", peak_blocks, live);
  return 0;
}
