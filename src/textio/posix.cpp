// The POSIX layer of the system module: each call answers in the form the
// scripts see (0 or errno, 0 or -1, 32-bit numbers, no value).
#include "textio/posix.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include "core/memory.h"

extern char** environ;

namespace posix {

namespace {

int status_of(int result) { return result == 0 ? 0 : errno; }

}   // namespace

int remove_path(const char* path) { return status_of(std::remove(path)); }
int rename_path(const char* from, const char* to) { return status_of(std::rename(from, to)); }
int change_dir(const char* path) { return status_of(::chdir(path)); }
int make_dir(const char* path) { return status_of(::mkdir(path, 0777)); }
int remove_dir(const char* path) { return status_of(::rmdir(path)); }

int access_path(const char* path, int mode) { return ::access(path, mode) == 0 ? 0 : -1; }
int chmod_path(const char* path, int mode) { return ::chmod(path, static_cast<mode_t>(mode)) == 0 ? 0 : -1; }

char* current_dir() {
  // Doubled until the path fits: a directory's path has no length limit.
  for (size_t size = 256; size <= (size_t(1) << 26); size *= 2) {
    char* buf = new ("Dir/current") char[size];
    if (::getcwd(buf, size)) return buf;
    delete[] buf;
    if (errno != ERANGE) return nullptr;
  }
  return nullptr;
}

bool file_status(const char* path, FileStatus& out) {
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  out.device = static_cast<int32_t>(static_cast<uint32_t>(st.st_dev));
  out.inode = static_cast<int16_t>(static_cast<uint16_t>(st.st_ino));
  out.rdev = static_cast<int32_t>(static_cast<uint32_t>(st.st_rdev));
  out.mode = static_cast<uint16_t>(st.st_mode);
  out.links = static_cast<int16_t>(static_cast<uint16_t>(st.st_nlink));
  out.uid = static_cast<int16_t>(static_cast<uint16_t>(st.st_uid));
  out.gid = static_cast<int16_t>(static_cast<uint16_t>(st.st_gid));
  out.size = static_cast<int32_t>(static_cast<uint32_t>(st.st_size));
  out.atime = static_cast<int32_t>(static_cast<uint32_t>(st.st_atime));
  out.mtime = static_cast<int32_t>(static_cast<uint32_t>(st.st_mtime));
  out.ctime = static_cast<int32_t>(static_cast<uint32_t>(st.st_ctime));
  return true;
}

Directory::Directory(const char* path) : dir(::opendir(path)) {}

Directory::~Directory() {
  if (dir) ::closedir(dir);
}

const char* Directory::next(unsigned& length) {
  if (!dir) return nullptr;
  dirent* e = ::readdir(dir);
  if (!e) return nullptr;
  length = static_cast<unsigned>(std::strlen(e->d_name));
  return e->d_name;
}

int32_t now() { return static_cast<int32_t>(static_cast<uint32_t>(std::time(nullptr))); }

bool split_time(int32_t time, bool utc, Calendar& c) {
  time_t t = time;
  struct tm tm;
  if (utc) {
    if (!::gmtime_r(&t, &tm)) return false;
  } else {
    ::tzset();   // localtime_r need not look at the time zone itself
    if (!::localtime_r(&t, &tm)) return false;
  }
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.weekday = tm.tm_wday;
  c.yearday = tm.tm_yday;
  c.is_dst = tm.tm_isdst;
  return true;
}

int32_t make_time(const int32_t fields[6]) {
  long long year = static_cast<long long>(fields[0]) - 1900;
  long long month = static_cast<long long>(fields[1]) - 1;
  if (year < INT_MIN || month < INT_MIN) return -1;
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  tm.tm_year = static_cast<int>(year);
  tm.tm_mon = static_cast<int>(month);
  tm.tm_mday = fields[2];
  tm.tm_hour = fields[3];
  tm.tm_min = fields[4];
  tm.tm_sec = fields[5];
  tm.tm_isdst = -1;   // whether daylight saving applies is mktime's to find
  time_t t = std::mktime(&tm);
  if (t < INT32_MIN || t > INT32_MAX) return -1;
  return static_cast<int32_t>(t);
}

LocaleConventions locale_conventions() {
  const struct lconv* lc = std::localeconv();
  // The number fields are chars; sign-extended, CHAR_MAX means not available.
  auto field = [](char c) { return static_cast<int32_t>(static_cast<signed char>(c)); };
  return {lc->positive_sign ? lc->positive_sign : "",
          lc->negative_sign ? lc->negative_sign : "",
          field(lc->int_frac_digits),
          field(lc->frac_digits),
          field(lc->p_cs_precedes),
          field(lc->p_sep_by_space),
          field(lc->p_sign_posn),
          field(lc->n_sign_posn)};
}

int run_program(const char* program, char* const* argv) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Every descriptor of ours is opened close-on-exec; this keeps one that
  // a library opened otherwise from reaching the child as well.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  pid_t pid;
  int started = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return -1;
  int status;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}   // namespace posix
