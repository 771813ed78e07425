// Benchmark of string search: s_findfirst's engine over a 10 MB string
// against the C library's memmem on the same bytes, for a pattern found at
// the end and one found nowhere; the wide and mixed-size searches beside it.
#include "builtins/data/strtext.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace {

constexpr unsigned kLength = 10 * 1000 * 1000;

template <class F>
double ms(F&& body, int reps) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; i++) body();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(t1 - t0).count() / reps;
}

S_string text(const std::string& s, unsigned char size) {
  S_string r;
  char* p = r.alloc("bench", (unsigned)s.size(), size);
  for (size_t i = 0; i < s.size(); i++) store_unit(p, size, i, (unsigned char)s[i]);
  r.link();
  return r;
}

volatile int64_t sink;

}   // namespace

int main() {
  // Words of a small alphabet, so that partial matches are frequent.
  std::mt19937 rng(5);
  std::string hay;
  hay.reserve(kLength);
  while (hay.size() < kLength) {
    int n = 2 + (int)(rng() % 8);
    for (int i = 0; i < n; i++) hay.push_back((char)('a' + rng() % 6));
    hay.push_back(' ');
  }
  hay.resize(kLength);
  const std::string found = "quick brown fox";
  hay.replace(kLength - found.size(), found.size(), found);
  const std::string nowhere = "abcdefabcdefz";

  S_string h8 = text(hay, 0), h16 = text(hay, 1);
  std::printf("%-34s %10s %10s %8s\n", "search over 10 MB", "engine ms", "memmem ms", "ratio");
  for (const std::string* pat : {&found, &nowhere}) {
    S_string p8 = text(*pat, 0);
    double engine = ms([&] { sink = string_find(h8, p8, false); }, 20);
    double libc = ms(
        [&] {
          const void* at = memmem(hay.data(), hay.size(), pat->data(), pat->size());
          sink = at ? static_cast<const char*>(at) - hay.data() : -1;
        },
        20);
    std::printf("%-34s %10.3f %10.3f %8.2f\n",
                pat == &found ? "8-bit, found at the end" : "8-bit, not found",
                engine,
                libc,
                engine / libc);
    S_string p16 = text(*pat, 1);
    double wide = ms([&] { sink = string_find(h16, p16, false); }, 5);
    double mixed = ms([&] { sink = string_find(h16, p8, false); }, 5);
    double last = ms([&] { sink = string_find(h8, p8, true); }, 5);
    std::printf("%-34s %10.3f\n", "  16-bit in 16-bit", wide);
    std::printf("%-34s %10.3f\n", "  8-bit in 16-bit", mixed);
    std::printf("%-34s %10.3f\n", "  8-bit, last occurrence", last);
    p8.unlink();
    p16.unlink();
  }
  h8.unlink();
  h16.unlink();
  return 0;
}
