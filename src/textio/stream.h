// Stream values: byte streams over a stack of I/O back ends, the three
// system streams, and the current input and output of the stream module.
#pragma once
#include "core/numtext.h"
#include "core/value.h"
#include "textio/iosystem.h"

class Prefix;
class SCodec;

// Bits of `flags` above the 16-bit open-mode word.
namespace streamflag {
constexpr int32_t MODE = 0xFFFF, READABLE = 0x10000, WRITABLE = 0x20000, PATH = 0x40000;
}
// Bits of `options`: an empty line closed by the end of input is no line.
namespace streamopt {
constexpr int32_t EMPTY_END_IS_NO_LINE = 1;
}

class Stream : public Expr {
public:
  IOSystem* io;   // owned top of the back-end stack; &io_closed once closed
  int32_t flags;
  int32_t options;
  // Text goes through this codec when one is set (linked): characters and
  // strings written are encoded, lines and characters read are decoded.
  // Bytes (f_read, the logger's own text) pass as they are.
  SCodec* codec = nullptr;

  Stream();                // never opened: no back end
  explicit Stream(bool);   // for deriving classes, which set io, flags and options
  ~Stream() override;

  // Opens the path that `path` evaluates to (as a string, through `caller`)
  // with a script-level mode word; false when it cannot be opened.
  bool open(Prefix* caller, Expr* path, int mode);
  bool open_path(const char* path, int mode);
  bool close();
  void set_codec(SCodec* c);

  VType evalV(VDatum& out, bool evaluate) override;
  bool ident(VType kind, VDatum& cell) override;
  void log(Logger& l) override;
  void release() override;

  // Output. On a bare descriptor the bytes collect in a small array that is
  // handed on in one write (see flush); other back ends get them at once.
  bool put_octet(char c) {
    if (pending_ok && pend_len < sizeof pend) {
      pend[pend_len++] = c;
      return true;
    }
    return put_octet_slow(c);
  }
  bool put_chars(const char* text, unsigned length);
  int put_cstr(const char* text);
  bool put_fixed(long v);
  bool put_float(double v);
  bool put_wch(unsigned code);
  bool write_string(const S_string& s);
  // Hands every collected byte to the back end and pushes a write buffer's
  // pending bytes to the descriptor: after it, all written bytes are out.
  bool flush();
  // Hands the collected bytes to the back end only (a buffer keeps them).
  bool settle();
  // The back end, with the collected bytes handed on first: every
  // operation other than writing goes through this.
  IOSystem* backend();
  // The same before a read: a system input first flushes SysOut, so that a
  // prompt is seen before the process waits.
  IOSystem* backend_for_read();
  // Bytes go to the back end at once (standard error).
  void unbuffered() {
    settle();
    pending_ok = false;
  }

  // Input.
  bool read_byte(int& byte);   // sign-extended byte
  // The next character: decoded through the codec, else read_byte.
  bool read_char(int& code);
  bool read_until(unsigned char end, S_string& out);   // true: ended by `end`
  bool read_line(S_string& out);                       // false: no line
  // f_bufmode: returns the previous buffer size (0 when there was none).
  int set_buffer(int size);

  // Flushes the collected output of every live stream (process exit).
  static void flush_all();

protected:
  // Makes a back end the stream's `io`; deriving classes use it for theirs.
  void attach(IOSystem* back_end);

private:
  bool pending_ok = false;   // io is a bare descriptor: bytes may collect
  unsigned pend_len = 0;
  Stream* prev_live = nullptr;
  Stream* next_live = nullptr;
  char pend[4096];

  IOSystem* backend_raw() { return io ? io : &io_closed; }
  bool put_octet_slow(char c);
  void enlist();
  void delist();
};

class InStream : public Stream {
public:
  InStream(int descriptor, const char* name);
};

class OutStream : public Stream {
public:
  OutStream(int descriptor, const char* name);
};

extern Stream* SysIn;
extern Stream* SysOut;
extern Stream* SysErr;

// The default streams of the reading and writing builtins; only
// with_input and with_output change them. Null means SysIn / SysOut.
extern Stream* current_input;
extern Stream* current_output;

void system_streams_create();
void system_streams_release();

// Number-text sink over a stream (not owned): characters go out one by one
// through Stream::put_wch, texts through Stream::put_cstr. Made on the stack
// for one call; the stream's own number output takes an allocation-free
// fast path.
class FormatOutput final : public FormatGen {
public:
  explicit FormatOutput(Stream& s) : stream(s) {}

  void put_char(char c) override;
  void put_fill(char c, unsigned count) override;
  void put_text(const char* text) override;
  void put_chars(const char* p, unsigned count) override;

private:
  Stream& stream;
};

// Writes a value the way f_put does; answers how many numbers and strings
// it wrote (lists are walked without recursion on their tails).
int put_value(Stream& s, VType kind, VDatum& cell);
