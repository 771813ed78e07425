// Shared machinery of the fuzz targets: the sandbox directory, the quiet
// standard streams, one whole interpreter session per input with its
// evaluation budget, and the checks that every run ends clean.
#pragma once
#include <cstddef>
#include <cstdint>

// Once per process: the sandbox directory, fd 0 and fd 1 on /dev/null.
void fuzz_init();

// The sandbox directory: the interpreter's plain file names resolve there.
const char* fuzz_sandbox();

// Counts output the interpreter writes to standard output or error; a
// session that writes more than its ceiling is wound down like one whose
// budget ran out (an error report printing a growing value in a loop).
void fuzz_note_output(size_t bytes);

// Writes `data` to the sandbox file `name`; answers false when it cannot.
bool fuzz_write_file(const char* name, const uint8_t* data, size_t size);

// Runs zot_main(argc, argv) as one complete session: resets the
// process-wide state, sets the evaluation budget and the memory ceiling,
// and aborts (a finding) when the run leaks a tracked block or leaves
// process-wide state behind. Answers zot_main's result.
int fuzz_session(int argc, char** argv);
