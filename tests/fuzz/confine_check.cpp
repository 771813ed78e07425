// The confinement's own check: a script run in the confined interpreter
// tries to start programs and to remove, make, rename, enter and change
// files and folders inside the sandbox and outside it. Every attempt is
// refused with its answer, and afterwards the file system is as it was.
// Exits non-zero on the first difference; run.sh runs it before fuzzing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "harness.h"

namespace {

int failures = 0;

void expect(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "confinement: %s\n", what.c_str());
  failures++;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string read_file(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}   // namespace

int main() {
  char dir[] = "/tmp/zot-confine-XXXXXX";
  if (!mkdtemp(dir)) return 2;
  const std::string outside = dir, output = outside + "/output", marker = outside + "/started",
                    victim = outside + "/victim", made = outside + "/made", renamed = outside + "/renamed";
  if (FILE* f = std::fopen(victim.c_str(), "wb")) {
    std::fputs("kept", f);
    std::fclose(f);
  }
  ::chmod(victim.c_str(), 0640);
  char cwd_before[4096];
  if (!getcwd(cwd_before, sizeof cwd_before)) return 2;

  // The interpreter's output goes into a file of ours, descriptor 1.
  setenv("ZOT_FUZZ_SHOW_OUTPUT", "1", 1);
  int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || dup2(fd, 1) < 0) return 2;
  ::close(fd);
  fuzz_init();
  const std::string sandbox = fuzz_sandbox();
  fuzz_write_file("victim", reinterpret_cast<const uint8_t*>("kept"), 4);

  std::string script = R"(<: ("exec ", _exec("touch", "touch", "MARKER"), "\n");
<: ("spawn ", _spawn("sh", "sh", "-c", "touch MARKER"), "\n");
<: ("remove ", f_remove("victim"), " ", f_remove("VICTIM"), "\n");
<: ("mkdir ", f_mkdir("made"), " ", f_mkdir("MADE"), "\n");
<: ("rmdir ", f_rmdir("OUTSIDE"), "\n");
<: ("rename ", f_rename("victim", "renamed"), " ", f_rename("VICTIM", "RENAMED"), "\n");
<: ("chdir ", f_chdir("OUTSIDE"), " ", f_chdir(".."), "\n");
<: ("chmod ", f_chmod("victim", 0), " ", f_chmod("VICTIM", 0), "\n");
<: ("curdir ", get_curdir(), "\n");
<: ("stat ", f_stat("VICTIM"), "\n");
<: ("access ", f_access("VICTIM"), " ", f_access("victim"), "\n");
n = 0;
dir_loop("OUTSIDE", e, n = n + 1);
<: ("dirloop ", n, "\n");
)";
  replace_all(script, "MARKER", marker);
  replace_all(script, "VICTIM", victim);
  replace_all(script, "MADE", made);
  replace_all(script, "RENAMED", renamed);
  replace_all(script, "OUTSIDE", outside);
  fuzz_write_file("confine.zot", reinterpret_cast<const uint8_t*>(script.data()), script.size());
  static char zot[] = "zot", name[] = "confine.zot";
  static char* argv[] = {zot, name, nullptr};
  fuzz_session(2, argv);
  fsync(1);

  // Refused: EACCES (13) from the file calls, -1 from the rest.
  const std::string expected =
      "exec -1\nspawn -1\nremove 13 13\nmkdir 13 13\nrmdir 13\nrename 13 13\n"
      "chdir 13 13\nchmod -1 -1\ncurdir " +
      sandbox + "\nstat \naccess -1 0\ndirloop 0\n";
  std::string got = read_file(output);
  expect(got == expected, "the script's answers differ:\n--- expected\n" + expected + "--- got\n" + got);
  expect(!exists(marker), "a program was started");
  expect(read_file(victim) == "kept", "the file outside the sandbox was changed");
  struct stat st;
  expect(::stat(victim.c_str(), &st) == 0 && (st.st_mode & 07777) == 0640, "its mode was changed");
  expect(read_file(sandbox + "/victim") == "kept", "the sandbox's file was changed");
  expect(!exists(made) && !exists(sandbox + "/made") && !exists("made"), "a folder was made");
  expect(!exists(renamed) && !exists(sandbox + "/renamed"), "a file was renamed");
  char cwd_after[4096];
  expect(getcwd(cwd_after, sizeof cwd_after) && std::strcmp(cwd_before, cwd_after) == 0,
         "the working directory changed");

  for (const std::string& p : {output, marker, victim, renamed}) ::unlink(p.c_str());
  ::rmdir(made.c_str());
  ::rmdir(dir);
  if (failures == 0) std::fprintf(stderr, "confinement: every attempt refused\n");
  return failures == 0 ? 0 : 1;
}
