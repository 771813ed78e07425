// The driver: start-up, the interactive session or script runs, shutdown
// with its reports, the command line and the active-time clock.
#pragma once
#include "core/value.h"

constexpr unsigned ZOT_VERSION = 0x000800;   // 0.8.0: major, minor, patch in bits 16-23, 8-15, 0-7
extern const char* const ZOT_BUILD_DATE;

long clock_ticks();   // processor time in milliseconds
extern long start_ticks;
extern long active_ticks;
void active_clock_enter();
void active_clock_leave();

extern Expr* environment_hash;

int run_file(const char* path, int flags, int mode, Expr* args);

// Command-line argument lists: the plain form and a "=" form group.
Expr* argument_list(char** words, int count);
Expr* argument_group(char** words, int count, int& index);

int zot_main(int argc, char** argv);
