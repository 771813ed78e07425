// Shared machinery of the fuzz targets: sandbox, quiet streams, the reset
// of process-wide state before a session and the leak and state checks
// after it.
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <sanitizer/allocator_interface.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/memory.h"
#include "core/prefix.h"
#include "core/session.h"
#include "diag/logger.h"
#include "front/lexer.h"
#include "front/parser.h"
#include "program/functor.h"
#include "program/module.h"
#include "program/names.h"
#include "textio/stream.h"

namespace {

char sandbox[256];
bool own_sandbox = false;
int report_fd = 2;   // standard error as it was at start (libFuzzer may close fd 2)

// Loop passes (and functor calls) one session may spend; an endless loop
// then ends within a fraction of a second.
long long run_budget = 100000;

// Bytes a session may hold at once before its evaluation is wound down the
// same way as an exhausted budget (doubling a string in a loop, ...).
size_t memory_ceiling = size_t(256) << 20;
bool in_run = false;
size_t run_bytes = 0;

// Output one session may write (all of it goes to /dev/null).
size_t output_ceiling = size_t(16) << 20;
size_t run_output = 0;

// Time one session may spend evaluating before it is wound down the same
// way: a pass can hold any amount of work (a loop body that parses texts
// again and again costs one step a pass), and the instrumented build runs
// some work twenty times slower than the product. Looked at every 4096th
// allocation, which nearly all work makes.
long long run_time_limit_ms = 3000;
timespec run_start;
unsigned run_allocations = 0;

long long ms_since(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
}

void on_malloc(const volatile void*, size_t size) {
  if (!in_run) return;
  run_bytes += size;
  if (run_bytes > memory_ceiling) eval_budget = 0;
  if ((++run_allocations & 4095) == 0 && ms_since(run_start) > run_time_limit_ms) eval_budget = 0;
}

void on_free(const volatile void* p) {
  if (!in_run || !p) return;
  size_t size = __sanitizer_get_allocated_size(p);
  run_bytes = size > run_bytes ? 0 : run_bytes - size;
}

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n > 0 && write(report_fd, text, size_t(n) < sizeof text ? size_t(n) : sizeof text - 1) < 0) return;
}

[[noreturn]] void fail(const char* what) {
  say("zot fuzz: %s\n", what);
  std::abort();
}

bool copy_file(const char* from, const char* to) {
  FILE* in = std::fopen(from, "rb");
  if (!in) return false;
  FILE* out = std::fopen(to, "wb");
  if (!out) {
    std::fclose(in);
    return false;
  }
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) std::fwrite(buf, 1, n, out);
  std::fclose(in);
  return std::fclose(out) == 0;
}

bool ends_with(const char* s, const char* tail) {
  size_t a = std::strlen(s), b = std::strlen(tail);
  return a >= b && std::strcmp(s + a - b, tail) == 0;
}

// The files that golden scripts include, so that include finds them.
void stock_sandbox() {
  char dir[1024];
  std::snprintf(dir, sizeof dir, "%s/tests/golden", ZOT_SOURCE_ROOT);
  DIR* d = opendir(dir);
  if (!d) return;
  while (dirent* e = readdir(d)) {
    if (!ends_with(e->d_name, ".inc") && !ends_with(e->d_name, ".src")) continue;
    char from[2048], to[1024];
    std::snprintf(from, sizeof from, "%s/%s", dir, e->d_name);
    std::snprintf(to, sizeof to, "%s/%s", sandbox, e->d_name);
    copy_file(from, to);
  }
  closedir(d);
}

void remove_sandbox() {
  if (!own_sandbox) return;
  if (DIR* d = opendir(sandbox)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char path[1024];
      std::snprintf(path, sizeof path, "%s/%s", sandbox, e->d_name);
      unlink(path);
    }
    closedir(d);
  }
  rmdir(sandbox);
}

void onto_null(int fd) {
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) fail("cannot open /dev/null");
  if (null_fd != fd) {
    dup2(null_fd, fd);
    close(null_fd);
  }
}

// The newest tracked blocks, for the leak listing.
struct Recent {
  static constexpr int N = 24;
  const char* tag[N];
  int size[N];
  int count = 0;
} recent;

void remember_block(const char* tag, int size, void*) {
  int i = recent.count++ % Recent::N;
  recent.tag[i] = tag;
  recent.size[i] = size;
}

void report_leak(int before, int after, int bytes_before, int bytes_after) {
  say("zot fuzz: the session leaked: %d blocks (%d bytes) before, %d (%d) after\n",
      before,
      bytes_before,
      after,
      bytes_after);
  recent.count = 0;
  int blocks, bytes;
  mem_walk(remember_block, blocks, bytes);
  int shown = recent.count < Recent::N ? recent.count : Recent::N;
  say("newest live blocks:\n");
  for (int k = recent.count - shown; k < recent.count; k++) {
    int i = k % Recent::N;
    say("  %s [%d]\n", recent.tag[i] ? recent.tag[i] : "(untagged)", recent.size[i]);
  }
  fail("memory leak");
}

// Work that allocates nothing (walks of long lists, repeated in a loop) is
// not seen by the allocation hook: a timer ends the run's evaluation the
// same way once its time is up.
timer_t run_timer;
bool have_timer = false;

void on_run_timer(int) {
  if (in_run) eval_budget = 0;
}

void arm_run_timer(bool on) {
  if (!have_timer) return;
  itimerspec when{};
  if (on) {
    when.it_value.tv_sec = run_time_limit_ms / 1000;
    when.it_value.tv_nsec = (run_time_limit_ms % 1000) * 1000000;
  }
  timer_settime(run_timer, 0, &when, nullptr);
}

long long env_number(const char* name, long long dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : dflt;
}

}   // namespace

void fuzz_init() {
  static bool done = false;
  if (done) return;
  done = true;
  int fd = dup(2);
  if (fd >= 0) report_fd = fd;
  run_budget = env_number("ZOT_FUZZ_BUDGET", run_budget);
  memory_ceiling = size_t(env_number("ZOT_FUZZ_MEMORY_MB", static_cast<long long>(memory_ceiling >> 20)))
                   << 20;
  run_time_limit_ms = env_number("ZOT_FUZZ_TIME_MS", run_time_limit_ms);
  if (const char* dir = std::getenv("ZOT_FUZZ_SANDBOX")) {
    std::snprintf(sandbox, sizeof sandbox, "%s", dir);
    mkdir(sandbox, 0700);
  } else {
    std::snprintf(sandbox, sizeof sandbox, "/tmp/zot-fuzz-XXXXXX");
    if (!mkdtemp(sandbox)) fail("cannot make the sandbox directory");
    own_sandbox = true;
    std::atexit(remove_sandbox);
  }
  stock_sandbox();
  // Scripts read standard input through SysIn; the interpreter's output
  // goes to standard output, which libFuzzer does not use.
  onto_null(0);
  if (!std::getenv("ZOT_FUZZ_SHOW_OUTPUT")) onto_null(1);
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  struct sigaction act {};
  act.sa_handler = on_run_timer;
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;
  sigevent ev{};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = SIGRTMIN + 1;
  have_timer =
      sigaction(SIGRTMIN + 1, &act, nullptr) == 0 && timer_create(CLOCK_MONOTONIC, &ev, &run_timer) == 0;
}

const char* fuzz_sandbox() { return sandbox; }

void fuzz_note_output(size_t bytes) {
  if (!in_run) return;
  run_output += bytes;
  if (run_output > output_ceiling) eval_budget = 0;
}

bool fuzz_write_file(const char* name, const uint8_t* data, size_t size) {
  char path[1024];
  std::snprintf(path, sizeof path, "%s/%s", sandbox, name);
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

int fuzz_session(int argc, char** argv) {
  // Process-wide state that a session does not set up itself.
  syntax_error_count = 0;
  null_ref = nullptr;
  arg_kind = VType::Undef;
  parsed_expression = nullptr;
  literal_mode = LIT_BYTES;
  eval_budget = run_budget;
  cycle_possible = false;

  int blocks_before, bytes_before;
  mem_walk(nullptr, blocks_before, bytes_before);
  run_bytes = 0;
  run_allocations = 0;
  clock_gettime(CLOCK_MONOTONIC, &run_start);
  run_output = 0;
  in_run = true;
  arm_run_timer(true);
  int result = zot_main(argc, argv);
  arm_run_timer(false);
  in_run = false;
  eval_budget = -1;

  if (current_module) fail("a module is still on the module stack");
  if (syslog || SysOut || SysIn || SysErr) fail("the logger or a system stream survived the session");
  if (var_scopes || prefix_scopes || functor_stack || class_stack || global_scope)
    fail("a scope stack survived the session");
  if (include_depth() != 0) fail("an include source survived the session");
  if (xstack::top != 0) fail("the value stack is not empty after the session");
  if (environment_hash) fail("the environment hash survived the session");
  for (unsigned i = 0; i < PREDEF_COUNT; i++)
    if (predef_table[i]) fail("the predefined prefix table survived the session");

  // A run that stored containers into containers may have made a cycle,
  // which is left over by design (the leak report lists it).
  int blocks_after, bytes_after;
  mem_walk(nullptr, blocks_after, bytes_after);
  if (!cycle_possible && (blocks_after != blocks_before || bytes_after != bytes_before))
    report_leak(blocks_before, blocks_after, bytes_before, bytes_after);
  return result;
}
