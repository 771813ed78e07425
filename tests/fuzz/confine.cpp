// The sandbox's versions of the host calls that confine.syms renames in the
// fuzzed interpreter: reads only of plain files in the sandbox directory,
// writes into /dev/null, output counted, no changes to the file system (the
// working directory included), no processes, no native libraries.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "harness.h"

namespace {

// Where the sandbox's name for a plain file lives: a name without any
// directory part names a file of the sandbox directory. Null otherwise.
const char* in_sandbox(const char* path, char (&buf)[1024]) {
  if (!path || !*path || std::strchr(path, '/') || std::strcmp(path, ".") == 0 ||
      std::strcmp(path, "..") == 0)
    return nullptr;
  int n = std::snprintf(buf, sizeof buf, "%s/%s", fuzz_sandbox(), path);
  return n > 0 && size_t(n) < sizeof buf ? buf : nullptr;
}

// The sandbox file to read for `path`: a regular file, or null.
const char* readable(const char* path, char (&buf)[1024]) {
  const char* real = in_sandbox(path, buf);
  struct stat st;
  return real && ::stat(real, &st) == 0 && S_ISREG(st.st_mode) ? real : nullptr;
}

bool reads_only(const char* mode) { return mode && mode[0] == 'r' && !std::strchr(mode, '+'); }

bool reads_only(int flags) { return (flags & O_ACCMODE) == O_RDONLY && !(flags & (O_CREAT | O_TRUNC)); }

// Flags for /dev/null in place of a file opened for writing.
int null_flags(int flags) { return flags & (O_ACCMODE | O_APPEND | O_CLOEXEC | O_NONBLOCK); }

int refused(int error) {
  errno = error;
  return -1;
}

}   // namespace

extern "C" {

FILE* zot_fuzz_fopen(const char* path, const char* mode) {
  if (!mode) return errno = EINVAL, nullptr;
  char buf[1024];
  if (reads_only(mode)) {
    const char* real = readable(path, buf);
    return real ? std::fopen(real, mode) : (errno = ENOENT, nullptr);
  }
  if (!path || !*path) return errno = ENOENT, nullptr;
  return std::fopen("/dev/null", mode);
}

FILE* zot_fuzz_freopen(const char*, const char*, FILE*) {
  errno = EACCES;
  return nullptr;
}

int zot_fuzz_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & O_CREAT) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  (void)mode;
  char buf[1024];
  if (reads_only(flags)) {
    const char* real = readable(path, buf);
    return real ? ::open(real, flags) : refused(ENOENT);
  }
  if (!path || !*path) return refused(ENOENT);
  return ::open("/dev/null", null_flags(flags));
}

int zot_fuzz_open_2(const char* path, int flags) { return zot_fuzz_open(path, flags); }

int zot_fuzz_openat(int dirfd, const char* path, int flags, ...) {
  if (dirfd != AT_FDCWD) return refused(EACCES);
  mode_t mode = 0;
  if (flags & O_CREAT) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return zot_fuzz_open(path, flags, mode);
}

int zot_fuzz_creat(const char* path, mode_t mode) {
  return zot_fuzz_open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

DIR* zot_fuzz_opendir(const char* path) {
  if (path && std::strcmp(path, ".") == 0) return ::opendir(fuzz_sandbox());
  errno = ENOENT;
  return nullptr;
}

// Status and access answer for the sandbox's files only (the working
// directory is not the sandbox: libFuzzer's paths stay relative to it).
int zot_fuzz_stat(const char* path, struct stat* st) {
  if (path && std::strcmp(path, ".") == 0) return ::stat(fuzz_sandbox(), st);
  char buf[1024];
  const char* real = in_sandbox(path, buf);
  return real ? ::stat(real, st) : refused(ENOENT);
}

int zot_fuzz_access(const char* path, int mode) {
  char buf[1024];
  const char* real = in_sandbox(path, buf);
  return real ? ::access(real, mode & ~W_OK) : refused(ENOENT);
}

// The working directory is the sandbox as far as scripts can tell.
char* zot_fuzz_getcwd(char* buf, size_t size) {
  size_t n = std::strlen(fuzz_sandbox());
  if (!buf || size == 0) return errno = EINVAL, nullptr;
  if (n + 1 > size) return errno = ERANGE, nullptr;
  std::memcpy(buf, fuzz_sandbox(), n + 1);
  return buf;
}
char* zot_fuzz_getcwd_chk(char* buf, size_t size, size_t) { return zot_fuzz_getcwd(buf, size); }

int zot_fuzz_refuse_path(const char*) { return refused(EACCES); }
int zot_fuzz_refuse_2paths(const char*, const char*) { return refused(EACCES); }
int zot_fuzz_refuse_path_mode(const char*, mode_t) { return refused(EACCES); }
int zot_fuzz_refuse_truncate(const char*, off_t) { return refused(EACCES); }
int zot_fuzz_refuse_at(int, const char*, int) { return refused(EACCES); }
int zot_fuzz_refuse_renameat(int, const char*, int, const char*) { return refused(EACCES); }
int zot_fuzz_refuse_fd(int) { return refused(EACCES); }

int zot_fuzz_system(const char* command) { return command ? refused(ENOSYS) : 0; }
FILE* zot_fuzz_popen(const char*, const char*) {
  errno = ENOSYS;
  return nullptr;
}
pid_t zot_fuzz_fork() { return refused(ENOSYS); }
int zot_fuzz_execv(const char*, char* const*) { return refused(ENOSYS); }
int zot_fuzz_execve(const char*, char* const*, char* const*) { return refused(ENOSYS); }
int zot_fuzz_execl(const char*, const char*, ...) { return refused(ENOSYS); }
int zot_fuzz_posix_spawn(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                         char* const*, char* const*) {
  return ENOSYS;
}

// Output is written as usual, and counted against the session's ceiling.
ssize_t zot_fuzz_write(int fd, const void* buf, size_t n) {
  if (fd == 1 || fd == 2) fuzz_note_output(n);
  return ::write(fd, buf, n);
}

void* zot_fuzz_dlopen(const char*, int) { return nullptr; }
void* zot_fuzz_dlmopen(long, const char*, int) { return nullptr; }
char* zot_fuzz_dlerror() {
  static char text[] = "native libraries are not loaded in the fuzzing build";
  return text;
}

}   // extern "C"
