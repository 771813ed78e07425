// Stream values over descriptors: buffered output for the system streams
// and the logger, with number text through the shared formatting routines.
#include "textio/stream.h"
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include "builtins/data/numtext.h"
#include "diag/logger.h"

Stream* SysIn = nullptr;
Stream* SysOut = nullptr;
Stream* SysErr = nullptr;

Stream::Stream(int descriptor, int32_t f, const char* n) : fd(descriptor), flags(f), stream_name(n) {}

Stream::~Stream() { flush(); }

VType Stream::evalV(VDatum& out, bool) { out.expr = this; return VType::Stream; }

void Stream::log(Logger& l) { l.put_cstr("<").put_cstr(stream_name ? stream_name : "").put_cstr(">"); }

bool Stream::flush() {
  unsigned done = 0;
  while (done < out_len) {
    ssize_t n = ::write(fd, out_buf + done, out_len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += (unsigned)n;
  }
  bool ok = done == out_len;
  out_len = 0;
  return ok;
}

Stream& Stream::put_chars(const char* text, unsigned length) {
  while (length) {
    if (out_len == sizeof out_buf) flush();
    unsigned room = (unsigned)sizeof out_buf - out_len;
    unsigned n = length < room ? length : room;
    std::memcpy(out_buf + out_len, text, n);
    out_len += n;
    text += n;
    length -= n;
  }
  return *this;
}

Stream& Stream::put_cstr(const char* text) { return text ? put_chars(text, (unsigned)std::strlen(text)) : *this; }

Stream& Stream::put_fixed(long v) {
  char buf[16];
  return put_chars(buf, (unsigned)fixed_to_text(buf, (int32_t)v));
}

Stream& Stream::put_float(double v) {
  char buf[48];
  return put_chars(buf, (unsigned)float_to_text(buf, v));
}

Stream& Stream::put_wch(unsigned c) { return put_octet((char)c); }

bool X_Fixed::put(Stream& s) { s.put_fixed(value); return true; }
bool X_Float::put(Stream& s) { s.put_float(value); return true; }
bool X_String::put(Stream& s) {
  for (unsigned i = 0; i < str.length; i++) s.put_wch(str.char_at(i));
  return true;
}

void system_streams_create() {
  SysIn = new ("[System Input]") InStream(0, 0x18000, "SysIn");
  SysOut = new ("[System Output]") OutStream(1, 0x28001, "SysOut");
  SysErr = new ("[System Error]") OutStream(2, 0x28001, "SysErr");
  link(SysIn);
  link(SysOut);
  link(SysErr);
}

void system_streams_release() {
  unlink(SysErr);
  SysErr = nullptr;
  unlink(SysOut);
  SysOut = nullptr;
  unlink(SysIn);
  SysIn = nullptr;
}
