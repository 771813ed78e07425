// Strings appended to in a loop: the string variable is updated in place and
// its buffer grows by doubling, so ninety thousand appends make only a few
// more allocations than ten thousand (one per doubling), not one per pass.
#include <gtest/gtest.h>
#include "loop_run.h"
#include <string>

namespace {

struct AppendCase {
  const char* name;
  const char* body;   // leaves the length in s and echoes it
  int per_pass;       // characters each pass appends
};

const AppendCase append_cases[] = {
    {"a number", "t = ''; ?? i = n ++ : (t = t +$ 7); x_trace(3); s = #$ t;", 1},
    {"a literal", "t = ''; ?? i = n ++ : (t = t +$ 'ab'); x_trace(3); s = #$ t;", 2},
    {"combined assignment", "t = ''; ?? i = n ++ : (t =+$: 'ab'); x_trace(3); s = #$ t;", 2},
    {"a wide literal", "t = \\u''; ?? i = n ++ : (t = t +$ \\u'\\h263A'); x_trace(3); s = #$ t;", 1},
};

TEST(StringAlloc, AppendsInALoopGrowTheBufferByDoubling) {
  for (const AppendCase& c : append_cases) {
    LoopRun small = run_loop(c.body, 10000);
    LoopRun large = run_loop(c.body, 90000);
    // Nine times the passes: a few more doublings, each one allocation and one release.
    EXPECT_LE(large.operations - small.operations, 10) << c.name;
    EXPECT_NE(small.output.find("=> " + std::to_string(10000 * c.per_pass) + ";"), std::string::npos)
        << c.name << ": " << small.output;
    EXPECT_NE(large.output.find("=> " + std::to_string(90000 * c.per_pass) + ";"), std::string::npos)
        << c.name << ": " << large.output;
  }
}

}   // namespace
