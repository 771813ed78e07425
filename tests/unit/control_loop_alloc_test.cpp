// The counting and conditional loops with assignments and increments in
// their bodies allocate nothing per pass: a short and a long run of the same
// script make the same number of allocations (and compute the right values).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/memory.h"
#include "core/session.h"

namespace {

struct ScriptRun {
  int operations = -1;
  std::string output;
};

// Runs the script in a child process (the interpreter starts and stops
// once per process) and reports its allocation count and output.
ScriptRun run_script(const std::string& text) {
  char dir[] = "/tmp/zot_loop_alloc_XXXXXX";
  if (!mkdtemp(dir)) return {};
  std::string script = std::string(dir) + "/loop.zot";
  std::string out = std::string(dir) + "/out.txt";
  std::ofstream(script) << text;
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
    char name[] = "zot";
    char* argv[] = {name, script.data(), nullptr};
    // The test's own allocations before the fork count too: take the difference.
    int before, operations, live, peak_blocks, peak_bytes;
    mem_stats(before, live, peak_blocks, peak_bytes);
    zot_main(2, argv);
    mem_stats(operations, live, peak_blocks, peak_bytes);
    operations -= before;
    ssize_t written = write(fds[1], &operations, sizeof operations);
    _exit(written == sizeof operations ? 0 : 1);
  }
  close(fds[1]);
  ScriptRun run;
  if (read(fds[0], &run.operations, sizeof run.operations) != sizeof run.operations) run.operations = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::stringstream text_out;
  text_out << std::ifstream(out).rdbuf();
  run.output = text_out.str();
  std::remove(script.c_str());
  std::remove(out.c_str());
  rmdir(dir);
  return run;
}

// The script checks its own results, so a correct run prints nothing and
// the two runs differ only in the number of passes.
std::string loops(long n) {
  std::ostringstream s;
  s << "n = " << n << "; s = 0; i = 0; k = 0; v = 0; u = 0;\n"
    << "i < n ?? {s = s + i; i++};\n"
    << "?? j = (0..n) ++ : {t = j; k++};\n"
    << "?? j = n -- : {--v};\n"
    << "?? n : {u = + : 2};\n"
    << "assert(s == " << n * (n - 1) / 2 << "); assert(i == n); assert(t == n - 1);\n"
    << "assert(k == n); assert(v == " << -n << "); assert(u == " << 2 * n << ");\n";
  return s.str();
}

TEST(ControlLoops, NoAllocationPerPass) {
  ScriptRun short_run = run_script(loops(50));
  ScriptRun long_run = run_script(loops(20000));
  ASSERT_GT(short_run.operations, 0);
  EXPECT_EQ(short_run.output, "");
  EXPECT_EQ(long_run.output, "");
  EXPECT_EQ(short_run.operations, long_run.operations);
}

}   // namespace
