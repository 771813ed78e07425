// Byte I/O back ends of streams: the abstract back end (also the shared back
// end of closed streams), the descriptor back end and the stackable buffer.
#pragma once
#include <cstdint>

class Logger;
class Expr;

// Where the back ends' messages and trace lines go, one piece of text per
// call. The system streams point it at the system logger while it exists;
// otherwise the text goes to standard error.
extern void (*io_message_sink)(const char* text);

// Process-wide I/O trace switch: when set, every buffer step prints a line.
extern bool io_trace;

// Receiver of the pieces of a back end's description (see describe()).
using IOTextOut = void (*)(void* ctx, const char* text);

// Positions and lengths are signed 32-bit byte offsets from the start of the
// file. Every operation of this base class prints "Illegal stream
// operation: ..." and returns a neutral default; it serves closed streams.
class IOSystem {
public:
  IOSystem();

  virtual int read(void* buf, unsigned count);          // bytes read, -1 on error
  virtual int write(const void* buf, unsigned count);   // bytes written, -1 on error
  virtual bool get(unsigned char& byte);
  virtual bool put(unsigned char byte);
  virtual int skip(int distance);   // new position
  virtual int seek(int position);   // < 0 counts back from the end
  virtual int tell();
  virtual bool sync();
  virtual bool is_at_eos();
  virtual int get_length();
  virtual int set_length(int length);   // 0 success, -1 failure
  virtual bool is_console();
  virtual bool close();   // true: the caller may delete
  virtual void log(Logger& l);
  virtual Expr* info();   // new value or null

  // The text that log() prints, handed to `out` piece by piece; used where
  // no logger is at hand (messages, trace lines).
  virtual void describe(IOTextOut out, void* ctx);

  // Virtual so that a stack of back ends can be deleted through the base.
  virtual ~IOSystem();

protected:
  void reject(const char* operation);
};

// The shared back end of every closed stream; never deleted.
extern IOSystem io_closed;

// Open-mode words as scripts pass them; translated to the host's flags.
enum : int {
  IO_RDONLY = 0x0000,
  IO_WRONLY = 0x0001,
  IO_RDWR = 0x0002,
  IO_APPEND = 0x0008,
  IO_CREAT = 0x0100,
  IO_TRUNC = 0x0200,
  IO_EXCL = 0x0400,
  IO_TEXT = 0x4000,
  IO_BINARY = 0x8000
};

// A file descriptor. Opened files own their name and descriptor; wrapped
// descriptors 0, 1 and 2 are never closed.
class IOSys_File : public IOSystem {
public:
  int fd;   // -1 once closed; negative after a failed open
  const char* name;

  IOSys_File(const char* path, int mode);   // opens path (copied)
  IOSys_File(int descriptor, const char* static_name);
  ~IOSys_File() override;

  int read(void* buf, unsigned count) override;
  int write(const void* buf, unsigned count) override;
  bool get(unsigned char& byte) override;
  bool put(unsigned char byte) override;
  int skip(int distance) override;
  int seek(int position) override;
  int tell() override;
  bool sync() override;
  bool is_at_eos() override;
  int get_length() override;
  int set_length(int length) override;
  bool is_console() override;
  bool close() override;
  void log(Logger& l) override;
  Expr* info() override;
  void describe(IOTextOut out, void* ctx) override;

private:
  bool owns_name;
  bool opened;   // the descriptor came from our own open
  int peeked;    // byte read ahead by is_at_eos on a pipe, or -1
  void release();
};

// A block buffer stacked on another back end (`lower`, owned). The stream
// position is base + pos; while dirty, data[0, fill) waits to be written at
// base. Over a descriptor that cannot seek (pipe, terminal) the buffer is
// sequential: transfers go straight on without positioning, and seek, skip
// and tell are refused as on the bare descriptor.
class IOBuffer : public IOSystem {
public:
  IOSystem* lower;
  unsigned size;   // non-zero multiple of 16
  unsigned fill;
  int base;
  int pos;
  bool dirty;
  bool sequential;
  unsigned char* data;

  IOBuffer(IOSystem* lower, unsigned size, int base);
  ~IOBuffer() override;

  int read(void* buf, unsigned count) override;
  int write(const void* buf, unsigned count) override;
  bool get(unsigned char& byte) override;
  bool put(unsigned char byte) override;
  int skip(int distance) override;
  int seek(int position) override;
  int tell() override;
  bool sync() override;
  bool is_at_eos() override;
  int get_length() override;
  int set_length(int length) override;
  bool is_console() override;
  bool close() override;
  void log(Logger& l) override;
  void describe(IOTextOut out, void* ctx) override;

  void trace(const char* text, long n, const char* text2 = nullptr, long n2 = 0);

private:
  int lower_read(long long at, void* dst, unsigned count);
  int lower_write(long long at, const void* src, unsigned count);
  void shift(int new_base);
  void preread();
  bool postwrite();
};

// Largest buffer a stream may get; larger requests are cut to it.
constexpr unsigned IO_MAX_BUFFER = 1u << 24;

// The buffer stack of a stream, given its `io` field. No buffer goes on a
// missing or closed back end.
void push_buffer(IOSystem*& io, unsigned size, int start);
void pop_buffer(IOSystem*& io);
// Rounds n (< 0 taken as 0) up to a multiple of 16; returns the previous
// buffer size (0 when there was none), or the size when it is unchanged.
int set_buffer_size(IOSystem*& io, int n);
