// Byte I/O back ends: a thin descriptor layer over POSIX, the descriptor back
// end, the block buffer, the shared closed back end and the buffer stack.
#include "textio/iosystem.h"
#include "core/memory.h"
#include "core/value.h"
#include "diag/logger.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// ---- descriptor layer ---------------------------------------------------------
// Each call answers as the scripts' C runtime did: -1 (errno set) on failure.

namespace {

int crt_open(const char* path, int mode) {
  int flags;
  switch (mode & (IO_WRONLY | IO_RDWR)) {
    case IO_RDONLY: flags = O_RDONLY; break;
    case IO_WRONLY: flags = O_WRONLY; break;
    case IO_RDWR: flags = O_RDWR; break;
    default: errno = EINVAL; return -1;   // write-only and read-write at once
  }
  if (mode & IO_APPEND) flags |= O_APPEND;
  if (mode & IO_CREAT) flags |= O_CREAT;
  if (mode & IO_TRUNC) flags |= O_TRUNC;
  if (mode & IO_EXCL) flags |= O_EXCL;
  // Text and binary mean nothing here; script files are not inherited by
  // spawned processes.
  flags |= O_CLOEXEC;
  int fd;
  do fd = ::open(path, flags, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

int crt_read(int fd, void* buf, unsigned count) {
  if (count > INT_MAX) count = INT_MAX;
  ssize_t r;
  do r = ::read(fd, buf, count);
  while (r < 0 && errno == EINTR);
  return (int)r;
}

int crt_write(int fd, const void* buf, unsigned count) {
  if (count > INT_MAX) count = INT_MAX;
  const char* p = static_cast<const char*>(buf);
  unsigned done = 0;
  while (done < count) {
    ssize_t r = ::write(fd, p + done, count - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return done ? (int)done : -1;
    }
    if (r == 0) break;
    done += (unsigned)r;
  }
  return (int)done;
}

// Absolute target for SEEK_SET, relative for SEEK_CUR; refuses targets that
// a 32-bit position cannot hold without moving the file pointer.
int crt_lseek(int fd, long long offset, int whence) {
  long long target = offset;
  if (whence == SEEK_CUR) {
    off_t cur = ::lseek(fd, 0, SEEK_CUR);
    if (cur < 0) return -1;
    target += cur;
  }
  if (target < 0) {
    errno = EINVAL;
    return -1;
  }
  if (target > INT_MAX) {
    errno = EOVERFLOW;
    return -1;
  }
  off_t r = ::lseek(fd, (off_t)target, SEEK_SET);
  return r < 0 ? -1 : (int)r;
}

int crt_filelength(int fd) {
  struct stat st;
  if (fstat(fd, &st) < 0) return -1;
  long long length;
  if (S_ISREG(st.st_mode)) {
    length = st.st_size;
  } else {
    off_t cur = ::lseek(fd, 0, SEEK_CUR);
    if (cur < 0) return -1;
    off_t end = ::lseek(fd, 0, SEEK_END);
    ::lseek(fd, cur, SEEK_SET);
    if (end < 0) return -1;
    length = end;
  }
  if (length > INT_MAX) {
    errno = EOVERFLOW;
    return -1;
  }
  return (int)length;
}

// 1 at the end, 0 before it, -1 when the descriptor cannot tell (pipes).
int crt_eof(int fd) {
  off_t cur = ::lseek(fd, 0, SEEK_CUR);
  if (cur < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) < 0) return -1;
  if (S_ISREG(st.st_mode)) return cur >= st.st_size;
  off_t end = ::lseek(fd, 0, SEEK_END);
  ::lseek(fd, cur, SEEK_SET);
  if (end < 0) return -1;
  return cur >= end;
}

int crt_chsize(int fd, int length) {
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  int r;
  do r = ::ftruncate(fd, length);
  while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : 0;
}

bool crt_isatty(int fd) { return ::isatty(fd) != 0; }

void crt_close(int fd) { ::close(fd); }   // no retry: the descriptor is gone either way

// ---- text helpers -------------------------------------------------------------

void default_sink(const char* text) { crt_write(2, text, (unsigned)strlen(text)); }

void to_sink(void*, const char* text) { io_message_sink(text); }

// Decimal text of v into buf (at least 21 bytes).
const char* decimal(long v, char* buf) {
  char tmp[24];
  int n = 0;
  unsigned long u = v < 0 ? 0UL - (unsigned long)v : (unsigned long)v;
  do tmp[n++] = (char)('0' + u % 10);
  while ((u /= 10) != 0);
  int k = 0;
  if (v < 0) buf[k++] = '-';
  while (n) buf[k++] = tmp[--n];
  buf[k] = 0;
  return buf;
}

unsigned round_size(int n) {
  unsigned long long r = n < 0 ? 0 : ((unsigned long long)n + 15) & ~15ULL;
  return r > IO_MAX_BUFFER ? IO_MAX_BUFFER : (unsigned)r;
}

bool position_ok(long long p) { return p >= 0 && p <= INT_MAX; }

}   // namespace

void (*io_message_sink)(const char* text) = default_sink;
bool io_trace = false;

// ---- IOSystem: the rejecting base ---------------------------------------------

IOSystem io_closed;

IOSystem::IOSystem() = default;
IOSystem::~IOSystem() = default;

void IOSystem::reject(const char* operation) {
  io_message_sink("Illegal stream operation: ");
  io_message_sink(operation);
  io_message_sink(" ");
  describe(to_sink, nullptr);
  io_message_sink("\n");
}

int IOSystem::read(void*, unsigned) {
  reject("read");
  return 0;
}
int IOSystem::write(const void*, unsigned) {
  reject("write");
  return 0;
}
bool IOSystem::get(unsigned char&) {
  reject("get");
  return false;
}
bool IOSystem::put(unsigned char) {
  reject("put");
  return true;
}
int IOSystem::skip(int) {
  reject("skip");
  return 0;
}
int IOSystem::seek(int) {
  reject("seek");
  return 0;
}
int IOSystem::tell() {
  reject("tell");
  return 0;
}
bool IOSystem::sync() {
  reject("sync");
  return false;
}
bool IOSystem::is_at_eos() {
  reject("is_at_eos");
  return true;
}
int IOSystem::get_length() {
  reject("get_length");
  return 0;
}
int IOSystem::set_length(int) {
  reject("set_length");
  return 0;
}
bool IOSystem::is_console() {
  reject("is_console");
  return false;
}
bool IOSystem::close() {
  reject("close");
  return true;
}
Expr* IOSystem::info() { return nullptr; }
void IOSystem::describe(IOTextOut out, void* ctx) { out(ctx, "<>"); }

// ---- IOSys_File ---------------------------------------------------------------

IOSys_File::IOSys_File(const char* path, int mode)
    : fd(-1), name(nullptr), owns_name(true), opened(true), peeked(-1) {
  if (!path) path = "";
  size_t n = strlen(path);
  char* copy = new ("IOSys::name") char[n + 1];
  memcpy(copy, path, n + 1);
  name = copy;
  fd = crt_open(path, mode);
}

IOSys_File::IOSys_File(int descriptor, const char* static_name)
    : fd(descriptor), name(static_name), owns_name(false), opened(false), peeked(-1) {}

IOSys_File::~IOSys_File() { release(); }

// Descriptors we opened, and wrapped ones above 2, are closed; 0, 1 and 2
// stay open for the rest of the process.
void IOSys_File::release() {
  if (fd >= 0 && (opened || fd > 2)) crt_close(fd);
  fd = -1;
  peeked = -1;
  if (owns_name) delete[] name;
  name = nullptr;
  owns_name = false;
}

int IOSys_File::read(void* buf, unsigned count) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (count == 0) return 0;
  if (peeked >= 0) {   // the byte is_at_eos took from a pipe
    *static_cast<unsigned char*>(buf) = (unsigned char)peeked;
    peeked = -1;
    return 1;
  }
  return crt_read(fd, buf, count);
}

int IOSys_File::write(const void* buf, unsigned count) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (count == 0) return 0;
  return crt_write(fd, buf, count);
}

bool IOSys_File::get(unsigned char& byte) { return read(&byte, 1) == 1; }
bool IOSys_File::put(unsigned char byte) { return write(&byte, 1) == 1; }

int IOSys_File::skip(int distance) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  return crt_lseek(fd, distance, SEEK_CUR);
}

int IOSys_File::seek(int position) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (position >= 0) return crt_lseek(fd, position, SEEK_SET);
  int length = crt_filelength(fd);
  if (length < 0) return -1;
  return crt_lseek(fd, (long long)length + 1 + position, SEEK_SET);
}

int IOSys_File::tell() {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  return crt_lseek(fd, 0, SEEK_CUR);
}

bool IOSys_File::sync() { return true; }

bool IOSys_File::is_at_eos() {
  if (fd < 0) return true;
  if (peeked >= 0) return false;
  // A terminal is never at its end: asking would wait for the user.
  if (crt_isatty(fd)) return false;
  int r = crt_eof(fd);
  if (r >= 0) return r != 0;
  if (errno != ESPIPE) return true;
  // A pipe only tells its end by a read; keep the byte for the next read.
  unsigned char b;
  if (crt_read(fd, &b, 1) != 1) return true;
  peeked = b;
  return false;
}

int IOSys_File::get_length() {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  return crt_filelength(fd);
}

int IOSys_File::set_length(int length) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  return crt_chsize(fd, length);
}

bool IOSys_File::is_console() { return fd >= 0 && crt_isatty(fd); }

bool IOSys_File::close() {
  release();
  return true;
}

void IOSys_File::describe(IOTextOut out, void* ctx) {
  out(ctx, "\"");
  out(ctx, name ? name : "");
  out(ctx, "\"");
}

// ---- IOBuffer -----------------------------------------------------------------

IOBuffer::IOBuffer(IOSystem* lower_, unsigned size_, int base_)
    : lower(lower_ ? lower_ : &io_closed),
      size(size_ ? round_size(size_ > INT_MAX ? INT_MAX : (int)size_) : 16),
      fill(0),
      base(base_ < 0 ? 0 : base_),
      pos(0),
      dirty(false),
      sequential(false),
      data(nullptr) {
  // Asking the closed back end would print its message.
  if (lower != &io_closed && lower->tell() < 0) sequential = true;
  data = new ("IOBuffer.data") unsigned char[size];
}

IOBuffer::~IOBuffer() {
  delete[] data;
  if (lower != &io_closed) delete lower;
}

void IOBuffer::trace(const char* text, long n, const char* text2, long n2) {
  if (!io_trace) return;
  char num[24];
  io_message_sink("IO Debug: ");
  describe(to_sink, nullptr);
  io_message_sink(" [");
  io_message_sink(text);
  io_message_sink(decimal(n, num));
  if (text2) {
    io_message_sink(text2);
    io_message_sink(decimal(n2, num));
  }
  io_message_sink("]\n");
}

int IOBuffer::lower_read(long long at, void* dst, unsigned count) {
  if (sequential) return lower->read(dst, count);
  if (!position_ok(at) || lower->seek((int)at) != at) return -1;
  return lower->read(dst, count);
}

int IOBuffer::lower_write(long long at, const void* src, unsigned count) {
  if (sequential) return lower->write(src, count);
  if (!position_ok(at) || lower->seek((int)at) != at) return -1;
  return lower->write(src, count);
}

void IOBuffer::shift(int new_base) {
  trace("shift: ", base, " -> ", new_base);
  pos = (int)((long long)pos + base - new_base);
  base = new_base;
}

void IOBuffer::preread() {
  int r = lower_read(base, data, size);
  fill = r < 0 ? 0 : (unsigned)r;
  dirty = false;
  trace("preread: @", base, " #", fill);
}

// True when every pending byte reached `lower`.
bool IOBuffer::postwrite() {
  trace("postwrite @", base, " #", fill);
  int r = fill ? lower_write(base, data, fill) : 0;
  bool ok = r == (int)fill;
  fill = 0;
  dirty = false;
  return ok;
}

int IOBuffer::read(void* buf, unsigned n) {
  if (n == 0) return 0;
  unsigned char* dst = static_cast<unsigned char*>(buf);
  long long at = (long long)base + pos;
  if ((long long)n > INT_MAX - at) n = (unsigned)(INT_MAX - at);   // positions stay 32-bit
  if (n == 0) return 0;
  unsigned done = 0;
  // A small read before a clean window moves the window there (step 5)
  // instead of going to `lower` byte by byte until the old window is reached.
  if (pos < 0 && !dirty && n < size)
    fill = 0;
  else if (pos < 0) {   // before the window
    unsigned k = (unsigned)-(long long)pos < n ? (unsigned)-(long long)pos : n;
    int r = lower_read(at, dst, k);
    if (r < 0) return -1;
    pos += r;
    n -= (unsigned)r;
    done = (unsigned)r;
    if (n == 0) return (int)done;
  }
  if (pos >= 0 && (unsigned)pos < fill) {
    unsigned k = fill - (unsigned)pos < n ? fill - (unsigned)pos : n;
    memcpy(dst + done, data + pos, k);
    pos += (int)k;
    n -= k;
    done += k;
    if (n == 0) return (int)done;
  }
  if (dirty) postwrite();
  if (n < size) {
    shift(base + pos);
    preread();
    unsigned k = n < fill ? n : fill;
    memcpy(dst + done, data, k);
    pos = (int)k;
    return (int)(done + k);
  }
  // A request at least as large as the buffer bypasses it.
  int r = lower_read((long long)base + pos, dst + done, n);
  if (r < 0) return done ? (int)done : -1;
  pos += r;
  return (int)(done + (unsigned)r);
}

int IOBuffer::write(const void* buf, unsigned n) {
  if (n == 0) return 0;
  const unsigned char* src = static_cast<const unsigned char*>(buf);
  long long at = (long long)base + pos;
  if ((long long)n > INT_MAX - at) n = (unsigned)(INT_MAX - at);
  if (n == 0) return 0;
  unsigned done = 0;
  if (pos < 0) {
    unsigned k = (unsigned)-(long long)pos < n ? (unsigned)-(long long)pos : n;
    int r = lower_write(at, src, k);
    if (r < 0) return -1;
    pos += r;
    n -= (unsigned)r;
    done = (unsigned)r;
    if (n == 0) return (int)done;
  }
  if (pos >= 0 && (unsigned)pos <= fill) {   // inside the valid bytes or just behind them
    unsigned room = size - (unsigned)pos;
    unsigned k = room < n ? room : n;
    if (k) {
      memcpy(data + pos, src + done, k);
      pos += (int)k;
      if ((unsigned)pos > fill) fill = (unsigned)pos;
      dirty = true;
      n -= k;
      done += k;
    }
    if (n == 0) return (int)done;
  }
  // Leaving the window: flush it, or drop clean read-ahead so that stale
  // bytes are never taken for the file content at the new base.
  if (dirty)
    postwrite();
  else
    fill = 0;
  shift(base + pos);
  if (n < size) {
    memcpy(data, src + done, n);
    pos = (int)n;
    fill = n;
    dirty = true;
    return (int)(done + n);
  }
  int r = lower_write((long long)base + pos, src + done, n);
  if (r < 0) return done ? (int)done : -1;
  pos += r;
  return (int)(done + (unsigned)r);
}

bool IOBuffer::get(unsigned char& byte) {
  if (pos >= 0 && (unsigned)pos < fill) {
    byte = data[pos++];
    return true;
  }
  return read(&byte, 1) == 1;
}

bool IOBuffer::put(unsigned char byte) {
  if (pos >= 0 && (unsigned)pos == fill && fill < size && (long long)base + pos < INT_MAX) {
    data[pos++] = byte;
    fill++;
    dirty = true;
    return true;
  }
  if (pos >= 0 && (unsigned)pos < fill) {
    data[pos++] = byte;
    dirty = true;
    return true;
  }
  return write(&byte, 1) == 1;
}

// Positioning moves only the window position; targets a 32-bit position
// cannot hold are refused with -1, as on a bare descriptor.
int IOBuffer::seek(int p) {
  if (sequential) {
    errno = ESPIPE;
    return -1;
  }
  long long target = p;
  if (p < 0) {
    int length = get_length();   // writes pending bytes first
    if (length < 0) return -1;
    target = (long long)length + 1 + p;
  }
  if (!position_ok(target)) {
    errno = EINVAL;
    return -1;
  }
  pos = (int)(target - base);
  return (int)target;
}

int IOBuffer::skip(int d) {
  if (sequential) {
    errno = ESPIPE;
    return -1;
  }
  long long target = (long long)base + pos + d;
  if (!position_ok(target)) {
    errno = EINVAL;
    return -1;
  }
  pos = (int)(target - base);
  return (int)target;
}

int IOBuffer::tell() {
  if (sequential) {
    errno = ESPIPE;
    return -1;
  }
  return base + pos;
}

// Inside the window the answer is known; elsewhere the end is the file's
// length or the end of pending bytes, whichever lies further.
bool IOBuffer::is_at_eos() {
  if (pos >= 0 && (unsigned)pos < fill) return false;
  int length = lower->get_length();
  if (length < 0) return (unsigned)pos == fill ? lower->is_at_eos() : false;
  long long end = length;
  if (dirty && (long long)base + fill > end) end = (long long)base + fill;
  return (long long)base + pos >= end;
}

bool IOBuffer::sync() {
  if (dirty) return postwrite();
  fill = 0;   // drop read-ahead: the next read fetches fresh data
  return true;
}

int IOBuffer::get_length() {
  sync();
  return lower->get_length();
}

int IOBuffer::set_length(int length) {
  sync();
  return lower->set_length(length);
}

bool IOBuffer::is_console() { return lower->is_console(); }

// The array goes with the buffer object itself; a closed buffer forwards to
// the closed back end, so a stray use after close only prints the message.
bool IOBuffer::close() {
  if (dirty) sync();
  if (!lower->close()) return false;
  if (lower != &io_closed) delete lower;
  lower = &io_closed;
  fill = 0;
  pos = 0;
  return true;
}

void IOBuffer::describe(IOTextOut out, void* ctx) {
  char num[24];
  out(ctx, "[");
  out(ctx, decimal(fill, num));
  out(ctx, ":");
  out(ctx, decimal(size, num));
  out(ctx, "]");
  lower->describe(out, ctx);
}

// ---- the buffer stack of a stream ---------------------------------------------

void push_buffer(IOSystem*& io, unsigned size, int start) {
  if (size == 0 || !io || io == &io_closed) return;
  IOBuffer* b = new ("IO/Buffer") IOBuffer(io, size, start);
  io = b;
  b->trace("Allocate: size=", (long)b->size);
}

void pop_buffer(IOSystem*& io) {
  IOBuffer* b = dynamic_cast<IOBuffer*>(io);
  if (!b) return;
  if (b->dirty) b->sync();
  b->trace("Release: size=", (long)b->size);
  io = b->lower;
  b->lower = nullptr;
  delete b;
}

// The stream keeps its position across the change: a new buffer starts at
// it, and a removed buffer leaves `lower` positioned there.
int set_buffer_size(IOSystem*& io, int n) {
  if (!io || io == &io_closed) return 0;
  unsigned rounded = round_size(n);
  IOBuffer* b = dynamic_cast<IOBuffer*>(io);
  if (b && b->size == rounded) return (int)rounded;
  if (!b && rounded == 0) return 0;
  int old_size = b ? (int)b->size : 0;
  int position = io->tell();
  pop_buffer(io);
  if (rounded)
    push_buffer(io, rounded, position < 0 ? 0 : position);
  else if (position >= 0)
    io->seek(position);
  return old_size;
}

// ---- printing on the system logger ----------------------------------------------

void IOSystem::log(Logger& l) { l.put_cstr("<>"); }

void IOSys_File::log(Logger& l) {
  l.put_cstr("\"");
  l.put_cstr(name ? name : "");
  l.put_cstr("\"");
}

void IOBuffer::log(Logger& l) {
  l.put_cstr("[");
  l.put_fixed((long)fill);
  l.put_cstr(":");
  l.put_fixed((long)size);
  l.put_cstr("]");
  lower->log(l);
}

// ---- description values -------------------------------------------------------

Expr* IOSys_File::info() {
  Expr* path = new ("Stream_Name") X_String(name ? name : "");
  Expr* desc = new ("Stream_FD") X_Fixed(fd);
  return new ("List/cons") X_List(path, desc);
}
