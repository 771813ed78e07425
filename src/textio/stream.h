// Stream values: byte streams over a descriptor with an output buffer. The
// system streams and the logger's text output go through this class.
#pragma once
#include "core/value.h"

class Stream : public Expr {
public:
  int fd;
  int32_t flags;
  int32_t options = 0;
  const char* stream_name;

  Stream(int fd, int32_t flags, const char* name);
  ~Stream() override;

  VType evalV(VDatum& out, bool evaluate) override;
  void log(Logger& l) override;

  Stream& put_octet(char c) {
    if (out_len == sizeof out_buf) flush();
    out_buf[out_len++] = c;
    return *this;
  }
  Stream& put_chars(const char* text, unsigned length);
  Stream& put_cstr(const char* text);
  Stream& put_fixed(long v);
  Stream& put_float(double v);
  Stream& put_wch(unsigned c);
  bool flush();

private:
  char out_buf[8192];
  unsigned out_len = 0;
};

class InStream : public Stream { public: using Stream::Stream; };
class OutStream : public Stream { public: using Stream::Stream; };

extern Stream* SysIn;
extern Stream* SysOut;
extern Stream* SysErr;

void system_streams_create();
void system_streams_release();
