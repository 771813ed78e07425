// Benchmark of number text: one million integers and one million floats
// formatted through the buffer fast paths and through a FormatString.
#include "core/numtext.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr int kCount = 1000000;

template <class F>
double ns_per_item(F&& body) {
  auto t0 = std::chrono::steady_clock::now();
  body();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / kCount;
}

}   // namespace

int main() {
  std::mt19937_64 rng(42);
  std::vector<int32_t> ints(kCount);
  std::vector<double> floats(kCount);
  for (int i = 0; i < kCount; ++i) {
    ints[i] = int32_t(rng()) >> (i % 32);   // every magnitude
    // Mostly the magnitudes a program prints, some extreme ones.
    floats[i] = i % 16 ? double(int64_t(rng() % 20000001) - 10000000) / double(1 << (i % 24))
                       : std::ldexp(double(rng() >> 11), int(rng() % 1800) - 900);
  }

  unsigned long sum = 0;   // keeps the work observable
  char buf[64];
  double fixed_fast = ns_per_item([&] {
    for (int32_t v : ints) sum += unsigned(fixed_to_text(buf, v)) + unsigned(buf[0]);
  });
  double fixed_gen = ns_per_item([&] {
    for (int32_t v : ints) {
      FormatString out(buf, 40);
      format_signed(out, v, 10, false);
      sum += out.length() + unsigned(buf[0]);
    }
  });
  double float_fast = ns_per_item([&] {
    for (double x : floats) sum += unsigned(float_to_text(buf, x)) + unsigned(buf[0]);
  });
  double float_gen = ns_per_item([&] {
    for (double x : floats) {
      FormatString out(buf, 40);
      format_float(out, x, 2, 8, 1);
      sum += out.length() + unsigned(buf[0]);
    }
  });
  double float_parse = ns_per_item([&] {
    double acc = 0;
    for (double x : floats) {
      int n = float_to_text(buf, x);
      acc += text_to_float(buf, unsigned(n));
    }
    sum += unsigned(std::isfinite(acc));
  });

  std::printf("integers, fixed_to_text:                %6.1f ns/number\n", fixed_fast);
  std::printf("integers, format_signed/FormatString:   %6.1f ns/number\n", fixed_gen);
  std::printf("floats,   float_to_text:                %6.1f ns/number\n", float_fast);
  std::printf("floats,   format_float/FormatString:    %6.1f ns/number\n", float_gen);
  std::printf("floats,   float_to_text+text_to_float: %6.1f ns/number\n", float_parse);
  std::printf("(checksum %lu)\n", sum);
  return 0;
}
