// Arithmetic loops run without allocating per pass: the memory manager's
// operation count of a loop script is the same for two different lengths.
#include <gtest/gtest.h>
#include "loop_run.h"
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include "core/memory.h"
#include "core/session.h"
#include "diag/logger.h"
#include "program/module.h"

namespace {

// 32-bit wrapped sums of f(i) for i = 0 .. n-1: what the loops compute.
int32_t sum_of_i(int n) {
  uint32_t s = 0;
  for (int i = 0; i < n; i++) s += (uint32_t)i;
  return (int32_t)s;
}
int32_t sum_of_i_mod(int n) {
  uint32_t s = 0;
  for (int i = 0; i < n; i++) s += (uint32_t)(i % 65536);
  return (int32_t)s;
}

struct LoopCase {
  const char* name;
  const char* body;         // leaves its sum in s and echoes it
  int32_t (*expect)(int);   // the sum for a given n
};

const LoopCase loop_cases[] = {
    {"add and post-increment", "i = 0; s = 0; i < n ?? {s = s + i; i++}; x_trace(3); s;", sum_of_i},
    {"combined assignment", "i = 0; s = 0; i < n ?? {s =+: i; i =+: 1}; x_trace(3); s;", sum_of_i},
    {"mixed operators",
     "i = 0; s = 0; i < n ?? {s = s + (i * 3 - i * 2) %% 65536 + (i & 0) + (i >> 31); ++i}; x_trace(3); s;",
     sum_of_i_mod},
};

TEST(NumericAlloc, IntegerLoopsAllocateNothingPerPass) {
  for (const LoopCase& c : loop_cases) {
    LoopRun small = run_loop(c.body, 10000);
    LoopRun large = run_loop(c.body, 90000);
    EXPECT_EQ(small.operations, large.operations) << c.name;
    // The loops did run to the end: the echoed sums are right.
    EXPECT_NE(small.output.find("s => " + std::to_string(c.expect(10000)) + ";"), std::string::npos)
        << c.name << ": " << small.output;
    EXPECT_NE(large.output.find("s => " + std::to_string(c.expect(90000)) + ";"), std::string::npos)
        << c.name << ": " << large.output;
  }
}

}   // namespace
