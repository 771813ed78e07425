// The interactive session on a terminal: ^C stopping the statement being
// evaluated, and (where libedit is built in) the line editor with its
// history file and Tab completion of the names in scope.
#pragma once

// ^C during evaluation spends the evaluation budget at once, keeping what it
// was, so every loop and call stops at its next check; interrupt_taken gives
// the budget back and answers true, once per ^C. Between interrupt_catch and
// interrupt_release ^C does that; otherwise it ends the process as usual.
void interrupt_catch();
void interrupt_release();
bool interrupt_taken();
// The report of a statement that ^C stopped: "Interrupted", on a line of
// its own on a terminal, where ^C itself was echoed.
void report_interrupt();

// The line editor serves the session's standard input when both standard
// input and output are terminals: the prompt is shown by it, lines of an
// unfinished statement get CONTINUATION_PROMPT, lines are kept in the
// history file HISTORY_FILE in the home folder (at most HISTORY_LENGTH).
// line_editor_start answers whether it does; line_editor_stop saves the
// history and lets everything go.
extern const bool LINE_EDITOR_BUILT_IN;
constexpr const char* CONTINUATION_PROMPT = "... ";
constexpr const char* HISTORY_FILE = ".zot_history";
constexpr int HISTORY_LENGTH = 1000;
bool line_editor_start();
void line_editor_stop();
