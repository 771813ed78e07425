// Stream values over the I/O back ends: opening and closing, byte, text and
// number output, byte and line input, the system streams and value writing.
#include "textio/stream.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include "core/chars.h"
#include "core/numtext.h"
#include "core/prefix.h"
#include "diag/logger.h"
#include "textio/codec.h"

Stream* SysIn = nullptr;
Stream* SysOut = nullptr;
Stream* SysErr = nullptr;
Stream* current_input = nullptr;
Stream* current_output = nullptr;

// Every live stream, so that collected output survives an early exit.
static Stream* live_streams = nullptr;

// ---- construction and lifetime -------------------------------------------------

Stream::Stream() : io(nullptr), flags(0), options(0) { enlist(); }

Stream::Stream(bool) : io(nullptr), flags(0), options(0) { enlist(); }

Stream::~Stream() {
  close();
  delist();
  set_codec(nullptr);
}

void Stream::set_codec(SCodec* c) {
  if (c == codec) return;
  SCodec* old = codec;
  codec = static_cast<SCodec*>(link(c));
  unlink(old);
}

void Stream::enlist() {
  next_live = live_streams;
  if (live_streams) live_streams->prev_live = this;
  live_streams = this;
}

void Stream::delist() {
  if (prev_live)
    prev_live->next_live = next_live;
  else if (live_streams == this)
    live_streams = next_live;
  if (next_live) next_live->prev_live = prev_live;
  prev_live = next_live = nullptr;
}

void Stream::flush_all() {
  for (Stream* s = live_streams; s; s = s->next_live) s->flush();
}

// Only a bare descriptor collects bytes: a buffer does that job itself, and
// the closed back end must see every operation to report it.
void Stream::attach(IOSystem* back_end) {
  io = back_end;
  pending_ok = dynamic_cast<IOSys_File*>(back_end) != nullptr;
}

InStream::InStream(int descriptor, const char* name) : Stream(true) {
  attach(new ("IOSys::defstream") IOSys_File(descriptor, name));
  flags = 0x8000 | streamflag::READABLE;
}

OutStream::OutStream(int descriptor, const char* name) : Stream(true) {
  attach(new ("IOSys::defstream") IOSys_File(descriptor, name));
  flags = 0x8001 | streamflag::WRITABLE;
}

bool Stream::open_path(const char* path, int mode) {
  if (!path) return false;
  mode &= streamflag::MODE;
  IOSys_File* file = new ("IOSys::file") IOSys_File(path, mode);
  if (file->fd < 0) {
    delete file;
    return false;
  }
  close();   // a stream opened again lets go of its old file first
  attach(file);
  flags = streamflag::PATH | mode;
  if (mode == 0 || mode == 2) flags |= streamflag::READABLE;
  if (mode == 1 || mode == 2) flags |= streamflag::WRITABLE;
  return true;
}

bool Stream::open(Prefix* caller, Expr* path, int mode) {
  static Prefix anonymous;
  S_string text;
  if (!(caller ? caller : &anonymous)->expect_string(path, text)) return false;
  char* c = text.to_cstring();   // null for a wide string
  bool ok = false;
  // A NUL inside the text would name another file than the script asked for.
  if (c && std::strlen(c) == text.length) ok = open_path(c, mode);
  delete[] c;
  text.relink();
  return ok;
}

bool Stream::close() {
  settle();
  if (!io || io == &io_closed) return false;
  if (!io->close()) return false;
  delete io;
  io = &io_closed;
  pending_ok = false;
  return true;
}

void Stream::release() {
  close();
  delete this;
}

VType Stream::evalV(VDatum& out, bool) {
  out.expr = this;
  return VType::Stream;
}

bool Stream::ident(VType kind, VDatum& cell) { return kind == VType::Stream && cell.expr == this; }

void Stream::log(Logger& l) {
  l.put_cstr("<Stream: ").put_hex(4, (unsigned)flags & 0xFFFF);
  if (io) io->log(l);
  l.put_octet('>');
}

// ---- output ---------------------------------------------------------------------

bool Stream::settle() {
  if (pend_len == 0) return true;
  unsigned n = pend_len;
  pend_len = 0;
  return backend_raw()->write(pend, n) == (int)n;
}

bool Stream::flush() {
  bool ok = settle();
  if (IOBuffer* b = dynamic_cast<IOBuffer*>(io); b && b->dirty) ok = b->sync() && ok;
  return ok;
}

IOSystem* Stream::backend() {
  settle();
  return backend_raw();
}

bool Stream::put_octet_slow(char c) {
  if (pending_ok) {   // the array is full
    bool ok = settle();
    pend[pend_len++] = c;
    return ok;
  }
  return backend_raw()->put((unsigned char)c);
}

bool Stream::put_chars(const char* text, unsigned length) {
  if (length == 0) return true;
  if (!pending_ok) return backend_raw()->write(text, length) == (int)length;
  if (length <= sizeof pend - pend_len) {
    std::memcpy(pend + pend_len, text, length);
    pend_len += length;
    return true;
  }
  bool ok = settle();
  if (length >= sizeof pend) return backend_raw()->write(text, length) == (int)length && ok;
  std::memcpy(pend, text, length);
  pend_len = length;
  return ok;
}

int Stream::put_cstr(const char* text) {
  if (!text) return 0;
  unsigned n = (unsigned)std::strlen(text);
  if (!pending_ok) return n ? backend_raw()->write(text, n) : 0;
  return put_chars(text, n) ? (int)n : -1;
}

namespace {

// The bytes a codec makes, written to the stream.
class StreamBytesOut : public ByteStream {
  Stream& stream;

public:
  bool ok = true;
  explicit StreamBytesOut(Stream& s) : stream(s) {}
  bool put(int byte) override {
    if (!stream.put_octet((char)byte)) ok = false;
    return ok;
  }
};

// One character as a codec's source.
class OneChar : public CharStream {
  int code;
  bool given = false;

public:
  explicit OneChar(unsigned c) : code(c == 0xFFFFFFFFu ? REPLACEMENT_CHAR : (int)c) {}
  int get() override {
    if (given) return -1;
    given = true;
    return code;
  }
};

// 8-bit text through the stream's codec.
bool encode_text(Stream& s, const char* text, unsigned n) {
  StringCharS src(0, const_cast<char*>(text), n);
  StreamBytesOut sink(s);
  s.codec->encode(src, sink);
  return sink.ok;
}

}   // namespace

bool Stream::put_fixed(long v) {
  char buf[16];
  unsigned n = (unsigned)fixed_to_text(buf, (int32_t)v);
  return codec ? encode_text(*this, buf, n) : put_chars(buf, n);
}

bool Stream::put_float(double v) {
  char buf[48];
  unsigned n = (unsigned)float_to_text(buf, v);
  return codec ? encode_text(*this, buf, n) : put_chars(buf, n);
}

// Without a codec a character code goes out as its significant bytes, most
// significant first; bits 24 to 31 are not written.
bool Stream::put_wch(unsigned code) {
  if (codec) {
    OneChar src(code);
    StreamBytesOut sink(*this);
    codec->encode(src, sink);
    return sink.ok;
  }
  if (code >= 0x10000 && !put_octet((char)(code >> 16))) return false;
  if (code >= 0x100 && !put_octet((char)(code >> 8))) return false;
  return put_octet((char)code);
}

bool Stream::write_string(const S_string& s) {
  unsigned length;
  unsigned char size;
  void* chars = s.fetch(length, size);
  if (!chars) return true;
  if (codec) {
    StringCharS src(size, chars, length);
    StreamBytesOut sink(*this);
    codec->encode(src, sink);
    return sink.ok;
  }
  if (size == 0) return put_chars(static_cast<const char*>(chars), length);
  for (unsigned i = 0; i < length; i++) {
    if ((i & 0xFFFF) == 0xFFFF && eval_budget == 0) return false;   // a run wound down writes no more
    if (!put_wch(s.char_at(i))) return false;
  }
  return true;
}

// ---- input ----------------------------------------------------------------------

// Before the process may wait for input, what it has written must be seen
// (a prompt written with "<:", say).
IOSystem* Stream::backend_for_read() {
  if ((flags & streamflag::READABLE) && !(flags & streamflag::PATH) && SysOut && SysOut != this)
    SysOut->flush();
  return backend();
}

bool Stream::read_byte(int& byte) {
  unsigned char b;
  if (!backend_for_read()->get(b)) return false;
  byte = (signed char)b;
  return true;
}

namespace {

// The bytes of a stream as a codec's source, until the sink has what it
// wants: the decoder then sees the end and stops reading.
class StreamBytesIn : public ByteStream {
  IOSystem* io;
  const bool& stop;

public:
  StreamBytesIn(IOSystem* b, const bool& s) : io(b), stop(s) {}
  int get() override {
    unsigned char b;
    if (stop || !io->get(b)) return -1;
    return b;
  }
};

class FirstChar : public CharStream {
public:
  bool stop = false;
  int code = 0;
  bool put(int c) override {
    if (stop) return false;
    code = c;
    stop = true;
    return true;
  }
};

// The characters of one line: up to a line feed (not kept) or the end.
class LineChars : public CharStream {
public:
  bool stop = false;
  bool ended = false;   // a line feed ended the line
  uint32_t* codes = nullptr;
  size_t count = 0, capacity = 0;
  uint32_t widest = 0;   // 0, 1 or 2: the size code that holds every character
  ~LineChars() { delete[] codes; }
  bool put(int c) override {
    if (stop) return false;
    if (c == '\n') {
      stop = ended = true;
      return true;
    }
    if (count >= S_buffer::LENGTH_MASK) {   // as read_until: the rest stays for the next read
      stop = true;
      return false;
    }
    if (count == capacity) {
      size_t cap = capacity ? capacity * 2 : 128;
      uint32_t* grown = new ("Input/Codes") uint32_t[cap];
      if (count) std::memcpy(grown, codes, count * sizeof(uint32_t));
      delete[] codes;
      codes = grown;
      capacity = cap;
    }
    uint32_t code = (uint32_t)c;
    codes[count++] = code;
    // A code goes into a byte string when the byte stored for it reads back as it.
    uint32_t need = code > 0xFFFF ? 2 : byte_code(code_byte(code)) == code ? 0 : 1;
    if (need > widest) widest = need;
    return true;
  }
};

}   // namespace

bool Stream::read_char(int& code) {
  if (!codec) return read_byte(code);
  FirstChar sink;
  StreamBytesIn src(backend_for_read(), sink.stop);
  codec->decode(src, sink);
  if (!sink.stop) return false;
  code = sink.code;
  return true;
}

namespace {
struct Chunk {
  Chunk* prev;
  unsigned length;
  unsigned capacity;
  unsigned char* data;
};
}   // namespace

bool Stream::read_until(unsigned char end, S_string& out) {
  IOSystem* b = backend_for_read();
  unsigned char scratch[128];
  Chunk first{nullptr, 0, sizeof scratch, scratch};
  Chunk* cur = &first;
  unsigned total = 0;
  bool ended = false;
  unsigned char c;
  // A string holds at most LENGTH_MASK characters; a longer line is cut
  // there and the rest stays for the next read.
  while (total < S_buffer::LENGTH_MASK && b->get(c)) {
    if (c == end) {
      ended = true;
      break;
    }
    if (cur->length == cur->capacity) {
      unsigned long long cap = (unsigned long long)cur->capacity / 2 * 3;
      if (cap > S_buffer::LENGTH_MASK) cap = S_buffer::LENGTH_MASK;
      Chunk* next = new ("Input/Record") Chunk{cur, 0, (unsigned)cap, nullptr};
      next->data = new ("Input/Buffer") unsigned char[cap];
      cur = next;
    }
    cur->data[cur->length++] = c;
    total++;
  }
  char* p = out.alloc("String/read", total, 0);
  unsigned at = total;
  for (Chunk* k = cur; k;) {
    at -= k->length;
    if (k->length) std::memcpy(p + at, k->data, k->length);
    Chunk* prev = k->prev;
    if (k != &first) {
      delete[] k->data;
      delete k;
    }
    k = prev;
  }
  return ended;
}

bool Stream::read_line(S_string& out) {
  out.s_clear();
  IOSystem* b = backend_for_read();
  if (!b->is_console() && b->is_at_eos()) return false;
  bool ended;
  if (codec) {
    LineChars line;
    StreamBytesIn src(b, line.stop);
    codec->decode(src, line);
    unsigned char size = (unsigned char)line.widest;
    char* p = out.alloc("String/read", (unsigned)line.count, size);
    for (size_t i = 0; i < line.count; i++) store_code(p, size, i, line.codes[i]);
    ended = line.ended;
  } else {
    ended = read_until('\n', out);
  }
  // The option is for consoles, whose end of input reads as empty lines:
  // an empty line that the end of input closed is then no line. An empty
  // line ended by a line feed is still a line.
  if (!ended && out.length == 0 && (options & streamopt::EMPTY_END_IS_NO_LINE)) return false;
  return true;
}

int Stream::set_buffer(int size) {
  settle();
  if (!io) return 0;
  int previous = set_buffer_size(io, size);
  pending_ok = dynamic_cast<IOSys_File*>(io) != nullptr;
  return previous;
}

// ---- writing values -----------------------------------------------------------------

bool X_Fixed::put(Stream& s) { return s.put_fixed(value); }
bool X_Float::put(Stream& s) { return s.put_float(value); }
bool X_String::put(Stream& s) { return s.write_string(str); }

// One element of a list, viewed as it is stored; nested lists are handed
// back to the walk instead of being written here.
static int put_element(Stream& s, Expr* e, Expr*& nested) {
  if (!e) return 0;
  VDatum cell;
  VType kind = e->evalV(cell, false);
  switch (kind) {
    case VType::Fixed: s.put_fixed(cell.fixed); return 1;
    case VType::Float: s.put_float(cell.real); return 1;
    case VType::String: s.write_string(cell.str); return 1;
    case VType::List: nested = cell.expr; return 0;
    default: return is_node_kind(kind) && cell.expr && cell.expr->put(s) ? 1 : 0;
  }
}

// Elements in order, the elements of a list inside a list where it stands;
// the walks interrupted by a nested list wait on a stack that grows only
// for lists nested in heads.
// A list met again inside itself (made so through an element place) is not
// written again there (a chain of last elements that comes round again, a
// few times round at most).
static int put_list(Stream& s, Expr* list) {
  ListWalk local[32];
  Expr* local_open[32];
  ListWalk* stack = local;
  Expr** open = local_open;   // the list each waiting walk belongs to
  unsigned depth = 0, capacity = 32;
  int count = 0;
  ListWalk walk(list);
  Expr* current = list;
  TailCycle chain;
  for (;;) {
    while (walk.more()) {
      Expr* nested = nullptr;
      count += put_element(s, walk.next(), nested);
      if (!nested) continue;
      // The lists waiting on the stack, and the chain of lists entered
      // each from the last element of the one before.
      bool again = nested == current;
      for (unsigned i = 0; i < depth && !again; i++) again = open[i] == nested;
      if (!again && !walk.more()) again = chain.seen(nested);
      if (again) continue;
      if (walk.more()) {
        chain = TailCycle();
        if (depth == capacity) {
          ListWalk* grown = new ("Stream/PutStack") ListWalk[capacity * 2];
          Expr** grown_open = new ("Stream/PutStack") Expr*[capacity * 2];
          std::copy(stack, stack + depth, grown);
          std::copy(open, open + depth, grown_open);
          if (stack != local) {
            delete[] stack;
            delete[] open;
          }
          stack = grown;
          open = grown_open;
          capacity *= 2;
        }
        open[depth] = current;
        stack[depth++] = walk;
      }
      walk = ListWalk(nested);
      current = nested;
    }
    if (depth == 0) break;
    walk = stack[--depth];
    current = open[depth];
    chain = TailCycle();
  }
  if (stack != local) {
    delete[] stack;
    delete[] open;
  }
  return count;
}

int put_value(Stream& s, VType kind, VDatum& cell) {
  switch (kind) {
    case VType::Fixed: s.put_fixed(cell.fixed); return 1;
    case VType::Float: s.put_float(cell.real); return 1;
    case VType::String: s.write_string(cell.str); return 1;
    case VType::List: return put_list(s, cell.expr);
    case VType::Exception: return 0;
    default: return is_node_kind(kind) && cell.expr && cell.expr->put(s) ? 1 : 0;
  }
}

// ---- the system streams -----------------------------------------------------------

static void (*previous_sink)(const char*) = nullptr;

// Back-end messages go to the system logger; a message raised while the
// logger's own stream is being written goes to standard error instead.
static void message_to_logger(const char* text) {
  static bool inside = false;
  if (syslog && !inside) {
    inside = true;
    syslog->put_cstr(text);
    inside = false;
    return;
  }
  size_t n = std::strlen(text);
  while (n) {
    ssize_t r = ::write(2, text, n);
    if (r <= 0) break;
    text += r;
    n -= (size_t)r;
  }
}

// ---- the number-text sink --------------------------------------------------------

void FormatOutput::put_char(char c) { stream.put_wch((unsigned char)c); }

void FormatOutput::put_fill(char c, unsigned count) {
  while (count--) stream.put_wch((unsigned char)c);
}

void FormatOutput::put_text(const char* text) { stream.put_cstr(text); }

void FormatOutput::put_chars(const char* p, unsigned count) {
  for (unsigned i = 0; i < count; i++) stream.put_wch((unsigned char)p[i]);
}

static void flush_at_exit() { Stream::flush_all(); }

void system_streams_create() {
  static bool exit_hook = false;
  if (!exit_hook) {
    std::atexit(flush_at_exit);
    exit_hook = true;
  }
  SysIn = new ("[System Input]") InStream(0, "SysIn");
  SysOut = new ("[System Output]") OutStream(1, "SysOut");
  SysErr = new ("[System Error]") OutStream(2, "SysErr");
  SysErr->unbuffered();   // like the C runtime's standard error
  link(SysIn);
  link(SysOut);
  link(SysErr);
  previous_sink = io_message_sink;
  io_message_sink = message_to_logger;
}

void system_streams_release() {
  current_input = nullptr;
  current_output = nullptr;
  if (previous_sink) io_message_sink = previous_sink;
  previous_sink = nullptr;
  unlink(SysErr);
  SysErr = nullptr;
  unlink(SysOut);
  SysOut = nullptr;
  unlink(SysIn);
  SysIn = nullptr;
}
