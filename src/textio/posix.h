// Our thin layer over the POSIX calls of the system module: file-system
// operations, the current directory, directory reading, file status,
// calendar conversions, the locale's number conventions and the starting
// of programs. Numbers are given back in the widths the scripts see.
#pragma once
#include <cstdint>
#include <dirent.h>

namespace posix {

// 0 on success, else the errno value of the failure.
int remove_path(const char* path);
int rename_path(const char* from, const char* to);
int change_dir(const char* path);
int make_dir(const char* path);   // permissions 0777 less the umask
int remove_dir(const char* path);

// The C runtime's own answers: 0, or -1 on failure. Modes pass unchanged.
int access_path(const char* path, int mode);
int chmod_path(const char* path, int mode);

// The current directory, however long, as a new[] text; null on failure.
char* current_dir();

// File status, each field cut to the width the scripts see (the size and
// the times keep their low 32 bits; the inode, links and owners 16, sign-
// extended; the mode word 16, unsigned).
struct FileStatus {
  int32_t device, inode, rdev, mode, links, uid, gid, size, atime, mtime, ctime;
};
bool file_status(const char* path, FileStatus& st);

// A directory being read; closed when the reader goes away.
class Directory {
  DIR* dir;

public:
  explicit Directory(const char* path);
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  bool is_open() const { return dir != nullptr; }
  // The next entry's name, null at the end; valid until the next call.
  const char* next(unsigned& length);
};

// Times are 32-bit counts of seconds since 1970-01-01 00:00:00 UTC.
int32_t now();

struct Calendar {
  int32_t year, month, day, hour, minute, second, weekday, yearday, is_dst;
};
// False when the C runtime cannot convert the time.
bool split_time(int32_t time, bool utc, Calendar& c);
// The time of a local calendar moment (year, month 1-12, day, hour,
// minute, second), daylight saving decided by the C runtime; -1 when it
// cannot be represented in 32 bits.
int32_t make_time(const int32_t fields[6]);

struct LocaleConventions {
  const char* positive_sign;
  const char* negative_sign;
  int32_t int_frac_digits, frac_digits, p_cs_precedes, p_sep_by_space, p_sign_posn, n_sign_posn;
};
LocaleConventions locale_conventions();

// Starts `program` (looked up along PATH) with exactly the words of `argv`
// (null-terminated; no shell sees them), and waits for it. The child gets
// descriptors 0, 1 and 2 only. Answers its exit status, 128 plus the
// signal's number when a signal ended it, -1 when it could not be started.
int run_program(const char* program, char* const* argv);

}   // namespace posix
