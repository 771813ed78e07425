// The driver: start-up order, the three command-line forms, run_file,
// shutdown order and the end-of-run reports.
#include "core/session.h"
#include "core/terminal.h"
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>
#include <unistd.h>
#include "builtins/data/hash.h"
#include "diag/logger.h"
#include "front/lexer.h"
#include "front/parser.h"
#include "program/module.h"
#include "textio/stream.h"

const char* const ZOT_BUILD_DATE = "Sep 19 2023";

long start_ticks = 0;
long active_ticks = 0;
static int active_depth = 0;
static long active_start = 0;
Expr* environment_hash = nullptr;

long clock_ticks() { return (long)(std::clock() / (CLOCKS_PER_SEC / 1000)); }

// Only the interactive session prints the active time; elsewhere the clock
// is not read (two system calls per top-level statement otherwise).
static bool active_clock_on = false;

void active_clock_enter() {
  if (active_clock_on && active_depth++ == 0) active_start = clock_ticks();
}

void active_clock_leave() {
  if (active_clock_on && --active_depth == 0) active_ticks += clock_ticks() - active_start;
}

// ---- command line ---------------------------------------------------------------------

static Expr* argv_string(const char* word) {
  X_String* s = new ("String/argv") X_String(word, (unsigned)std::strlen(word), 0, "String/argv");
  return s;
}

Expr* argument_list(char** words, int count) {
  Expr* list = nullptr;
  for (int i = count; i-- > 0;) list = new ("List/argv") X_List(argv_string(words[i]), list);
  return list;
}

// Words up to the closing ")" word (or the end); nested "(" groups become
// nested lists. Elements form right-nested pairs with no terminating null.
// The open groups are kept on a stack of our own, so a command line nested
// as deep as it likes costs no native stack.
Expr* argument_group(char** words, int count, int& index) {
  std::vector<Expr*> items;     // finished items of every open group, in order
  std::vector<size_t> starts;   // where each nested open group's items begin
  // The items from `start` on become one list and leave the stack.
  auto close_group = [&items](size_t start) {
    Expr* list = nullptr;
    size_t i = items.size();
    if (i > start) list = items[--i];
    while (i > start) list = new ("List/argv") X_List(items[--i], list);
    items.resize(start);
    return list;
  };
  auto close_nested = [&] {
    size_t start = starts.back();
    starts.pop_back();
    items.push_back(close_group(start));
  };
  while (index < count) {
    const char* word = words[index++];
    if (word[0] == '(') {
      starts.push_back(items.size());
    } else if (word[0] == ')') {
      if (starts.empty()) break;   // the ")" that ends this group
      close_nested();
    } else {
      items.push_back(argv_string(word));
    }
  }
  // Groups still open at the end of the words end there.
  while (!starts.empty()) close_nested();
  return close_group(0);
}

// ---- one source ---------------------------------------------------------------------------

int run_file(const char* path, int flags, int mode, Expr* args) {
  FILE* f = path ? open_source_file(path) : stdin;
  if (!f) {
    syslog->put_cstr(path).put_cstr(": can't read file!\n");
    relink(args);
    return -1;
  }
  FILE* previous = lexer_input();
  lexer_set_input(f);
  RootModule* root = new ("RootModule") RootModule(path, flags, mode, args);
  Module* outer = current_module;
  enter_module(root);
  int result = parse();
  while (current_module && current_module != outer) free_module(leave_module());
  lexer_set_input(previous);
  std::fclose(f);
  if (SysOut) SysOut->flush();
  return result;
}

// ---- start-up and shutdown ---------------------------------------------------------------

[[maybe_unused]] static void write_to_syslog(const char* text, unsigned length) {
  syslog->put_chars(text, length);
}
static void message_to_syslog(const char* text) { syslog->put_cstr(text); }
static void count_line() {
  if (current_module) current_module->line++;
}
static void flush_output() {
  if (SysOut) SysOut->flush();
}

// ---- --help and --version ------------------------------------------------------------------

static const char USAGE[] =
    "Usage: zot                      an interactive session on standard input\n"
    "       zot SCRIPT [WORD...]     run SCRIPT; _arguments() is the list of the words\n"
    "       zot = SCRIPT [( WORD... )] [SCRIPT [( WORD... )]]...\n"
    "                                run each script with the group after it as its list\n"
    "       zot --help | --version   this text, or the version\n"
    "The exit status is 0 when every script was read to its end (see zot(1)).\n"
    "In a session on a terminal: ^D at an empty line ends it, ^C stops the statement\n"
    "being evaluated or clears the line being typed, Tab completes a name.\n";

// Answers true when the command line is one of the two informational words.
static bool information(int argc, char** argv) {
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "--help") == 0) {
    std::fputs(USAGE, stdout);
  } else if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("zot %u.%u.%u (%s)\n",
                (ZOT_VERSION >> 16) & 0xFF,
                (ZOT_VERSION >> 8) & 0xFF,
                ZOT_VERSION & 0xFF,
                ZOT_BUILD_DATE);
  } else {
    return false;
  }
  std::fflush(stdout);
  return true;
}

int zot_main(int argc, char** argv) {
  if (information(argc, argv)) return 0;
  system_streams_create();
  syslog = new ("[System Logger]") OutLog(SysOut);
  mem_message_sink = message_to_syslog;
  start_ticks = clock_ticks();
  active_ticks = 0;
  int baseline = mem_live_blocks();
  environment_hash = link(environment_table(environ));

  lexer_on_newline = count_line;
  lexer_on_end_of_input = end_of_input;
  lexer_on_message = message_to_syslog;
  lexer_on_terminal_read = flush_output;
  lexer_run_parser = parse;
  int builtins = system_setup();

  bool interactive = argc < 2;
  active_clock_on = interactive;
  active_depth = 0;
  int result = 0;
  if (interactive) {
    syslog->put_cstr("ZOT interpreter\n(version ").log_version(ZOT_VERSION);
    syslog->put_cstr(" from ").put_cstr(ZOT_BUILD_DATE).put_cstr("; ").put_fixed(builtins);
    syslog->put_cstr(" builtins).\n(Interactive mode: ^D to quit session.)\n\n");
    SysOut->flush();
#ifndef ZOT_FUZZING
    interrupt_catch();
#endif
    line_editor_start();
    result = run_file(nullptr, 0x13, modebit::KEEP_GOING, nullptr);
    line_editor_stop();
    interrupt_release();
  } else if (argv[1][0] == '=' && argv[1][1] == 0) {
    int i = 2;
    while (i < argc) {
      const char* path = argv[i++];
      Expr* args = nullptr;
      if (i < argc && argv[i][0] == '(') {
        i++;
        args = argument_group(argv, argc, i);
      }
      result += run_file(path, 0, 0, args);
    }
  } else {
    result = run_file(argv[1], 0, 0, argument_list(argv + 2, argc - 2));
  }

  // The allocation trace ends with the run: the teardown is not traced, and
  // the leak report stands on its own.
  mem_set_hooks(nullptr, nullptr);
  lexer_shutdown();
  system_teardown();
  unlink(environment_hash);
  environment_hash = nullptr;

  if (syntax_error_count == 0) {
#ifndef ZOT_FUZZING
    mem_leak_report(write_to_syslog, baseline);
#else
    // The fuzzing harness checks what a run leaves over itself; listing the
    // blocks would list the fuzzer's own as well.
    (void)baseline;
#endif
    if (interactive) {
      int operations, live, peak_blocks, peak_bytes;
      mem_stats(operations, live, peak_blocks, peak_bytes);
      syslog->put_cstr("Memory usage: total = ").put_fixed(operations).put_cstr(" / peak = ");
      syslog->put_fixed(peak_blocks).put_octet('[').put_fixed(peak_bytes).put_cstr("]\n");
    }
  }
  if (interactive) {
    long now = clock_ticks();
    syslog->put_cstr("Runtime: active: ").put_float(active_ticks / 1000.0).put_cstr(" sec(s).");
    syslog->put_cstr(" / total: ").put_float((now - start_ticks) / 1000.0).put_cstr(" sec(s).\n");
  }
  delete syslog;
  syslog = nullptr;
  mem_message_sink = nullptr;
  system_streams_release();
  release_machinery_shutdown();
  return result;
}
