// The interactive session on a terminal: the ^C handler and, where libedit
// is built in (ZOT_LINE_EDITOR), the line editor that reads the session's
// lines for the lexer, with the prompt, the history file and completion.
// Part of the driver, so it sits above the lexer, the logger and the scopes.
#include "core/terminal.h"

#include <atomic>
#include <csignal>
#include <cstdio>

#include <unistd.h>

#include "core/prefix.h"
#include "diag/errors.h"
#include "diag/logger.h"

// ---- ^C -------------------------------------------------------------------------------

namespace {

volatile std::sig_atomic_t interrupted = 0;
std::atomic<long long> budget_before{-1};   // the budget ^C spent
struct sigaction previous_action;
bool catching = false;

extern "C" void on_interrupt(int) {
  if (interrupted) return;
  budget_before.store(eval_budget.load(std::memory_order_relaxed), std::memory_order_relaxed);
  eval_budget.store(0, std::memory_order_relaxed);
  interrupted = 1;
}

// Restarting system calls, so that reads and writes of the program go on
// after ^C; only the line editor's wait for a key is cut short by it.
void set_interrupt_action(bool restart) {
  struct sigaction sa = {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = restart ? SA_RESTART : 0;
  sigaction(SIGINT, &sa, restart && !catching ? &previous_action : nullptr);
}

}   // namespace

void interrupt_catch() {
  if (catching) return;
  set_interrupt_action(true);
  catching = true;
}

void interrupt_release() {
  if (!catching) return;
  sigaction(SIGINT, &previous_action, nullptr);
  catching = false;
  interrupt_taken();
}

bool interrupt_taken() {
  if (!interrupted) return false;
  // With ^C held off, a second one cannot save the spent budget as the one
  // to give back.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigprocmask(SIG_BLOCK, &block, &old);
  eval_budget.store(budget_before.load(std::memory_order_relaxed), std::memory_order_relaxed);
  interrupted = 0;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return true;
}

void report_interrupt() {
  if (isatty(1) == 1 && syslog) syslog->log_nl();
  report(new InterruptError());
}

// ---- the line editor ------------------------------------------------------------------

#ifndef ZOT_LINE_EDITOR

const bool LINE_EDITOR_BUILT_IN = false;
bool line_editor_start() { return false; }
void line_editor_stop() {}

#else

#include <dlfcn.h>
#include <histedit.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "diag/logger.h"
#include "front/lexer.h"
#include "program/module.h"

const bool LINE_EDITOR_BUILT_IN = true;

namespace {

// The editor library is loaded when a session on a terminal first asks for
// it, so that a script run does not pay for loading it and what it needs.
struct EditorLibrary {
  decltype(&::el_init) el_init = nullptr;
  decltype(&::el_end) el_end = nullptr;
  decltype(&::el_reset) el_reset = nullptr;
  decltype(&::el_gets) el_gets = nullptr;
  decltype(&::el_get) el_get = nullptr;
  decltype(&::el_set) el_set = nullptr;
  decltype(&::el_wset) el_wset = nullptr;
  decltype(&::el_line) el_line = nullptr;
  decltype(&::el_insertstr) el_insertstr = nullptr;
  decltype(&::history_init) history_init = nullptr;
  decltype(&::history_end) history_end = nullptr;
  decltype(&::history) history = nullptr;
};
EditorLibrary lib;

template <class F>
bool find_symbol(void* handle, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(handle, name));
  return fn != nullptr;
}

bool load_editor_library() {
  static int state = 0;   // 0 not tried, 1 loaded, -1 missing
  if (state) return state > 0;
  state = -1;
  void* handle = dlopen(ZOT_LIBEDIT_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return false;
  bool ok = find_symbol(handle, "el_init", lib.el_init) && find_symbol(handle, "el_end", lib.el_end) &&
            find_symbol(handle, "el_reset", lib.el_reset) && find_symbol(handle, "el_gets", lib.el_gets) &&
            find_symbol(handle, "el_get", lib.el_get) && find_symbol(handle, "el_set", lib.el_set) &&
            find_symbol(handle, "el_wset", lib.el_wset) && find_symbol(handle, "el_line", lib.el_line) &&
            find_symbol(handle, "el_insertstr", lib.el_insertstr) &&
            find_symbol(handle, "history_init", lib.history_init) &&
            find_symbol(handle, "history_end", lib.history_end) && find_symbol(handle, "history", lib.history);
  if (!ok) {
    dlclose(handle);
    return false;
  }
  state = 1;   // kept loaded for the rest of the run
  return true;
}

EditLine* editor = nullptr;
History* history_list = nullptr;
char history_path[4096];

// The editor decodes the keys in the terminal's character set, which the C
// locale the interpreter runs in would not let through beyond ASCII; it gets
// the user's (or UTF-8) for its own calls only, on this thread.
locale_t editor_locale = nullptr;

struct EditorLocale {
  locale_t saved = nullptr;
  EditorLocale() {
    if (editor_locale) saved = uselocale(editor_locale);
  }
  ~EditorLocale() {
    if (saved) uselocale(saved);
  }
};

// The user's character set, unless that is plain ASCII (no locale chosen).
locale_t make_editor_locale() {
  locale_t l = newlocale(LC_CTYPE_MASK, "", nullptr);
  if (l && std::strcmp(nl_langinfo_l(CODESET, l), "ANSI_X3.4-1968") != 0) return l;
  if (l) freelocale(l);
  return newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
}

char prompt_next[32];   // the prompt of the next statement, kept for the editor
bool prompt_pending = false;
char prompt_printed[32];           // the last prompt printed as it came
bool printed_since_read = false;   // ... after the last line was read
char prompt_shown[32];             // what the editor shows now
const char* line_rest = nullptr;   // what the lexer has not taken yet of the last line
size_t rest_length = 0;

char* editor_prompt(EditLine*) { return prompt_shown; }

// The logger's prompt: kept for the editor when the next token needs a new
// line from it; otherwise (more statements wait on the line already read)
// printed at once, which also makes an older kept prompt stale.
bool take_prompt(const char* text, bool again) {
  if (lexer_awaited_terminal() == stdin) {
    std::snprintf(prompt_next, sizeof prompt_next, "%s", text);
    prompt_pending = true;
    return true;
  }
  if (!again) {
    std::snprintf(prompt_printed, sizeof prompt_printed, "%s", text);
    printed_since_read = true;
    prompt_pending = false;
  }
  return false;
}

// The prompt of the next line: the kept one; else, when a prompt was printed
// as it came and the statement after it goes on on the next line, that one
// again (drawn over itself); else the continuation prompt.
void choose_prompt() {
  const char* text = prompt_pending ? prompt_next : printed_since_read ? prompt_printed : CONTINUATION_PROMPT;
  std::snprintf(prompt_shown, sizeof prompt_shown, "%s", text);
  // The editor draws from the start of the line: the cursor is there, or
  // just after a printed prompt, which the editor's own then covers.
  if (printed_since_read) {
    std::fputc('\r', stdout);
    std::fflush(stdout);
  }
  prompt_pending = false;
  printed_since_read = false;
}

// A line with something on it goes into the history; after a blank one the
// same prompt is shown again.
void remember_line(const char* line, size_t length) {
  std::string text(line, length);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.find_first_not_of(" \t") == std::string::npos) {
    std::snprintf(prompt_next, sizeof prompt_next, "%s", prompt_shown);
    prompt_pending = true;
    return;
  }
  HistEvent ev;
  EditorLocale in_editor;
  lib.history(history_list, &ev, H_ENTER, text.c_str());
}

// Ends the line the editor left the cursor on.
void end_line() {
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

long read_line(FILE* f, unsigned char* buf, size_t room) {
  if (f != stdin || !editor) return -1;
  if (rest_length == 0) {
    choose_prompt();
    for (;;) {
      int count = 0;
      if (catching) set_interrupt_action(false);
      const char* line;
      {
        EditorLocale in_editor;
        line = lib.el_gets(editor, &count);
      }
      int error = errno;
      if (catching) set_interrupt_action(true);
      if (line && count > 0) {
        line_rest = line;
        rest_length = static_cast<size_t>(count);
        break;
      }
      if (interrupt_taken()) {   // ^C: the line is dropped; the same prompt again
        end_line();
        lib.el_reset(editor);
        continue;
      }
      if (!line && count < 0 && error == EINTR) continue;   // another signal
      end_line();                                           // the end of the input
      return 0;
    }
    remember_line(line_rest, rest_length);
  }
  size_t n = std::min(room, rest_length);
  std::memcpy(buf, line_rest, n);
  line_rest += n;
  rest_length -= n;
  return static_cast<long>(n);
}

// ---- completion ---------------------------------------------------------------------

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void add_matches(NameTab* table, const std::string& word, std::vector<std::string>& out) {
  if (!table) return;
  table->for_each([&](Name* e) {
    if (e->text && std::strncmp(e->text, word.c_str(), word.size()) == 0) out.emplace_back(e->text);
    return false;
  });
}

void add_stack_matches(ScopeStack* stack, const std::string& word, std::vector<std::string>& out) {
  if (!stack) return;
  for (unsigned i = 0; i < stack->depth; ++i) add_matches(static_cast<NameTab*>(stack->at(i)), word, out);
}

int terminal_columns() {
  int columns = 0;
  if (lib.el_get(editor, EL_GETTC, "co", &columns) != 0 || columns < 20) columns = 80;
  return columns;
}

void list_matches(const std::vector<std::string>& names) {
  size_t width = 0;
  for (const std::string& n : names) width = std::max(width, n.size());
  width += 2;
  size_t per_line = std::max<size_t>(1, static_cast<size_t>(terminal_columns()) / width);
  std::fputc('\n', stdout);
  for (size_t i = 0; i < names.size(); ++i) {
    if ((i + 1) % per_line == 0 || i + 1 == names.size())
      std::fprintf(stdout, "%s\n", names[i].c_str());
    else
      std::fprintf(stdout, "%-*s", static_cast<int>(width), names[i].c_str());
  }
  std::fflush(stdout);
}

// Tab: the builtins, namespaces, functors and variables in scope that begin
// with the name before the cursor; after "space!!" the namespace's own.
unsigned char complete(EditLine* e, int) {
  const LineInfo* li = lib.el_line(e);
  const char* start = li->cursor;
  while (start > li->buffer && name_char(start[-1])) --start;
  std::string word(start, li->cursor);
  if (word.empty()) {
    lib.el_insertstr(e, "\t");   // pasted indentation stays as it was
    return CC_REFRESH;
  }
  if (word[0] >= '0' && word[0] <= '9') return CC_ERROR;

  std::vector<std::string> names;
  const char* q = start;
  while (q > li->buffer && (q[-1] == ' ' || q[-1] == '\t')) --q;
  if (q - li->buffer >= 3 && q[-1] == '!' && q[-2] == '!') {
    q -= 2;
    while (q > li->buffer && (q[-1] == ' ' || q[-1] == '\t')) --q;
    const char* qs = q;
    while (qs > li->buffer && name_char(qs[-1])) --qs;
    std::string space_name(qs, q);
    P_Space* space = space_name.empty() ? nullptr : dynamic_cast<P_Space*>(find_prefix(space_name.c_str()));
    if (!space) return CC_ERROR;
    add_matches(space->pfxs, word, names);
    add_matches(space->vars, word, names);
  } else {
    add_stack_matches(prefix_scopes, word, names);
    add_stack_matches(var_scopes, word, names);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.empty()) return CC_ERROR;

  size_t common = names[0].size();
  for (const std::string& n : names) {
    size_t k = 0;
    while (k < common && k < n.size() && n[k] == names[0][k]) ++k;
    common = k;
  }
  if (common > word.size()) {
    lib.el_insertstr(e, names[0].substr(word.size(), common - word.size()).c_str());
    return CC_REFRESH;
  }
  if (names.size() == 1) return CC_REFRESH;   // already complete
  list_matches(names);
  return CC_REDISPLAY;
}

const char* home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  struct passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir && *pw->pw_dir ? pw->pw_dir : nullptr;
}

void save_history() {
  if (!history_path[0]) return;
  // The history may hold anything typed: only its owner reads it.
  int fd = open(history_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  FILE* f = fdopen(fd, "w");
  if (!f) {
    close(fd);
    return;
  }
  HistEvent ev;
  EditorLocale in_editor;
  lib.history(history_list, &ev, H_SAVE_FP, f);
  std::fclose(f);
}

}   // namespace

bool line_editor_start() {
  if (editor || isatty(0) != 1 || isatty(1) != 1 || !load_editor_library()) return false;
  editor_locale = make_editor_locale();
  {
    EditorLocale in_editor;
    editor = lib.el_init("zot", stdin, stdout, stderr);
    history_list = editor ? lib.history_init() : nullptr;
    if (!history_list && editor) lib.el_end(editor);
  }
  if (!history_list) {
    editor = nullptr;
    if (editor_locale) freelocale(editor_locale);
    editor_locale = nullptr;
    return false;
  }
  EditorLocale in_editor;
  HistEvent ev;
  lib.history(history_list, &ev, H_SETSIZE, HISTORY_LENGTH);
  lib.history(history_list, &ev, H_SETUNIQUE, 1);
  history_path[0] = 0;
  if (const char* home = home_folder()) {
    int n = std::snprintf(history_path, sizeof history_path, "%s/%s", home, HISTORY_FILE);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof history_path)
      history_path[0] = 0;
    else
      lib.history(history_list, &ev, H_LOAD, history_path);
  }

  lib.el_set(editor, EL_EDITOR, "emacs");
  lib.el_set(editor, EL_SIGNAL, 0);
  lib.el_set(editor, EL_PROMPT, editor_prompt);
  lib.el_set(editor, EL_HIST, lib.history, history_list);
  // Through the wide form, which keeps the two static texts as they are
  // (the narrow one copies them and never frees the copies).
  lib.el_wset(editor, EL_ADDFN, L"zot-complete", L"complete the name before the cursor", complete);
  lib.el_set(editor, EL_BIND, "^I", "zot-complete", nullptr);

  prompt_pending = false;
  printed_since_read = false;
  rest_length = 0;
  prompt_taker = take_prompt;
  lexer_line_reader = read_line;
  return true;
}

void line_editor_stop() {
  if (!editor) return;
  prompt_taker = nullptr;
  lexer_line_reader = nullptr;
  save_history();
  {
    EditorLocale in_editor;
    lib.history_end(history_list);
    history_list = nullptr;
    lib.el_end(editor);
    editor = nullptr;
  }
  if (editor_locale) freelocale(editor_locale);
  editor_locale = nullptr;
  rest_length = 0;
  line_rest = nullptr;
}

#endif
