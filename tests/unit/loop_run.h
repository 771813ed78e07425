// Runs a loop script in a fresh system and counts what the memory manager
// did meanwhile: the allocation-count tests of the modules share it.
#pragma once
#include <gtest/gtest.h>
#include "capture_log.h"
#include <cstdio>
#include <string>
#include <unistd.h>
#include "core/memory.h"
#include "core/session.h"
#include "diag/logger.h"
#include "program/module.h"

struct LoopRun {
  int operations;       // allocations and releases during the run
  std::string output;   // what the script echoed
};

// Runs `n = N; <body>` as a script in a fresh system and counts what the
// memory manager did meanwhile.
inline LoopRun run_loop(const std::string& body, int n) {
  char path[] = "/tmp/zot_loop_run_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  std::string script = "n = " + std::to_string(n) + "; " + body;
  EXPECT_EQ(write(fd, script.data(), script.size()), (ssize_t)script.size());
  close(fd);

  CaptureLog log;
  Logger* saved = syslog;
  syslog = &log;
  system_setup();
  int before, after, live, peak_blocks, peak_bytes;
  mem_stats(before, live, peak_blocks, peak_bytes);
  run_file(path, 0, 0, nullptr);
  mem_stats(after, live, peak_blocks, peak_bytes);
  system_teardown();
  syslog = saved;
  std::remove(path);
  return {after - before, log.text};
}

