// The stream builtin module: the system streams as values, opening files,
// line, byte and block input, value output, positioning, buffering and the
// redirection of the current input and output.
#include <cstring>
#include "core/args.h"
#include "diag/errors.h"
#include "program/module.h"
#include "textio/codec.h"
#include "textio/stream.h"

namespace {

constexpr int DEFAULT_OPEN_MODE = 0x8000;     // binary, read-only
constexpr int DEFAULT_CREATE_MODE = 0x8101;   // binary, write-only, create when missing

// A single read never asks for more than this from a descriptor whose
// remaining length is unknown (pipes, terminals), nor for more than
// MAX_READ_BYTES at all: the result is "up to" the count asked for.
constexpr unsigned UNKNOWN_LENGTH_READ = 1u << 16;
constexpr unsigned MAX_READ_BYTES = 1u << 26;

// Writes to a stream other than SysOut are handed on when the operation
// ends, so an unbuffered file holds what was written as soon as the call
// returns. SysOut keeps collecting until the statement ends or input is
// awaited, and is flushed before SysErr is written so the two keep order.
void begin_write(Stream& s) {
  if (&s == SysErr && SysOut) SysOut->flush();
}
void end_write(Stream& s) {
  if (&s != SysOut) s.settle();
}

VType fixed_result(VDatum& out, long v) {
  out.fixed = (int32_t)v;
  return VType::Fixed;
}

// The stream argument of an operation, first in its argument list, held for
// the call. It is taken as written: a list value is no stream, and an
// expression that yields no value (a file that did not open) is reported
// rather than taken for a missing argument. A missing one selects `dflt`.
Held<Stream> stream_arg(Args& a, Stream* dflt) { return a.as_written().node_of<Stream>(VType::Stream, dflt); }

// ---- the system streams -------------------------------------------------------------

class P_Stream_Default : public Prefix {
public:
  Stream** which;
  P_Stream_Default(const char* name, unsigned code, Stream** w) : Prefix(name, code), which(w) {}
  VType evalV(VDatum& out, Expr*) override {
    if (!*which) return VType::Undef;
    out.expr = *which;
    return VType::Stream;
  }
};

// ---- operations on a stream -----------------------------------------------------------

// Every operation but the redirections: the stream argument first, then
// the operation on it with the rest. Its role, from the row, names the
// default stream: the current input for a reading operation, the current
// output for a writing one (whose writes are handed on as it ends), none
// otherwise. Without a stream the operation yields no value (or hands on an
// exception).
class P_StreamOp : public Prefix {
public:
  enum Role : uint8_t { NO_DEFAULT, READS, WRITES };
  Role role;
  P_StreamOp(const char* name, unsigned code, Role r) : Prefix(name, code), role(r) {}
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    Stream* fallback = role == READS    ? (current_input ? current_input : SysIn)
                       : role == WRITES ? (current_output ? current_output : SysOut)
                                        : nullptr;
    Held<Stream> s = stream_arg(a, fallback);
    if (!s) return a.rethrow(out);
    if (role != WRITES) return operate(out, *s, a);
    begin_write(*s);
    VType result = operate(out, *s, a);
    end_write(*s);
    return result;
  }
  virtual VType operate(VDatum& out, Stream& s, Args& a) = 0;
};

class P_Stream_Get : public P_StreamOp {
public:
  using P_StreamOp::P_StreamOp;
  VType operate(VDatum& out, Stream& s, Args& a) override {
    int assigned = 0;
    while (a.more()) {
      Held<Expr> place(a.unevaluated());
      VDatum cell;
      if (!s.read_line(cell.str)) break;
      if (mutateX_V(place.get(), VType::String, cell))
        assigned++;
      else
        refused_store(place.get());
      cell.str.relink();
    }
    return fixed_result(out, assigned);
  }
};

class P_Stream_Put : public P_StreamOp {
public:
  using P_StreamOp::P_StreamOp;
  VType operate(VDatum& out, Stream& s, Args& a) override {
    int written = 0;
    // Each item is evaluated once, here; a list value in last position is
    // written element by element, as if it had been spread into items.
    while (a.more()) {
      HeldValue item = a.as_written().value();
      written += put_value(s, item.kind, item.cell);
    }
    if (a.thrown()) return a.rethrow(out);
    return fixed_result(out, written);
  }
};

class P_File_Open : public Prefix {
public:
  int default_mode;
  P_File_Open(const char* name, unsigned code, int mode) : Prefix(name, code), default_mode(mode) {}
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    if (!a.more()) return VType::Undef;
    HeldString path = a.string();
    long mode = a.fixed(default_mode);
    // An optional codec: the stream's text is encoded and decoded through it.
    Held<SCodec> codec;
    bool coded = a.more();
    if (coded) codec = a.node_of<SCodec>(VType::S_Codec);
    if (a.thrown()) return a.rethrow(out);
    if (coded && !codec) return VType::Undef;   // reported: the stream would not be what was asked for
    char* c = path ? path.str.to_cstring() : nullptr;   // null for a wide string
    bool whole = c && std::strlen(c) == path.length();
    Stream* s = nullptr;
    if (whole) {
      s = new ("Stream/File") Stream();
      if (!s->open_path(c, (int)mode)) {
        relink(s);
        s = nullptr;
      } else {
        s->set_codec(codec.get());
      }
    }
    delete[] c;
    if (!s) return VType::Undef;
    out.expr = s;
    return VType::Stream;
  }
};

class P_Stream_Close : public P_StreamOp {
public:
  using P_StreamOp::P_StreamOp;
  VType operate(VDatum&, Stream& s, Args&) override {
    if (&s != SysIn && &s != SysOut && &s != SysErr) s.close();
    return VType::Undef;
  }
};

class P_Stream_GetLine : public P_StreamOp {
public:
  using P_StreamOp::P_StreamOp;
  VType operate(VDatum& out, Stream& s, Args&) override {
    return s.read_line(out.str) ? VType::String : VType::Undef;
  }
};

class P_Stream_PutLine : public P_StreamOp {
public:
  using P_StreamOp::P_StreamOp;
  VType operate(VDatum& out, Stream& s, Args& a) override {
    HeldString text = a.string();
    if (a.thrown()) return a.rethrow(out);
    if (!text) return VType::Undef;
    s.write_string(text.str);
    return text.hand_to(out);
  }
};

class P_Stream_Read : public P_StreamOp {
public:
  using P_StreamOp::P_StreamOp;
  VType operate(VDatum& out, Stream& s, Args& a) override {
    long count = a.fixed(0);
    if (a.thrown()) return a.rethrow(out);
    out.str.s_clear();
    if (count <= 0) return VType::String;   // nothing asked for: the empty string
    IOSystem* io = s.backend_for_read();
    unsigned want = (unsigned long)count > MAX_READ_BYTES ? MAX_READ_BYTES : (unsigned)count;
    if (io == &io_closed) {   // reports the read and yields nothing
      char none;
      io->read(&none, 1);
      return VType::String;
    }
    int length = io->get_length(), at = io->tell();
    unsigned room = length >= 0 && at >= 0 && length > at ? (unsigned)(length - at) : UNKNOWN_LENGTH_READ;
    if (want > room) want = room;
    S_string got;
    char* p = got.alloc("String/read", want, 0);
    int r = io->read(p, want);
    if (r <= 0) {
      got.relink();
      return VType::String;
    }
    if ((unsigned)r < want / 2) {   // keep a short result from pinning the large buffer
      S_string small;
      std::memcpy(small.alloc("String/read", (unsigned)r, 0), p, (size_t)r);
      got.relink();
      got = small;
    }
    got.length = (unsigned)r;
    out.str = got;
    return VType::String;
  }
};

class P_Stream_GetChar : public P_StreamOp {
public:
  using P_StreamOp::P_StreamOp;
  VType operate(VDatum& out, Stream& s, Args&) override {
    int code;   // a byte, or a character of the stream's codec
    return s.read_char(code) ? fixed_result(out, code) : VType::Undef;
  }
};

class P_Stream_PutChar : public P_StreamOp {
public:
  using P_StreamOp::P_StreamOp;
  VType operate(VDatum& out, Stream& s, Args& a) override {
    long code = a.fixed(0);
    if (a.thrown()) return a.rethrow(out);
    s.put_wch((unsigned)code);
    return fixed_result(out, code);
  }
};

// ---- positioning, buffering, state ------------------------------------------------------

enum class Position { TELL, SEEK, SKIP, SYNC, LENGTH, SET_LENGTH, AT_END, CONSOLE };

// The positioning and state operations (f_tell, f_seek, f_skip, f_sync,
// f_get_length, f_set_length, f_at_end, f_is_console): a stream without
// default and at most one integer; the row names the operation.
class P_Stream_Position : public P_StreamOp {
public:
  Position op;
  P_Stream_Position(const char* name, unsigned code, Position o)
      : P_StreamOp(name, code, NO_DEFAULT), op(o) {}
  VType operate(VDatum& out, Stream& s, Args& a) override {
    long n = 0;
    if (op == Position::SEEK || op == Position::SKIP || op == Position::SET_LENGTH) n = a.fixed(0);
    if (a.thrown()) return a.rethrow(out);
    IOSystem* io = op == Position::AT_END ? s.backend_for_read() : s.backend();
    switch (op) {
      case Position::TELL: return fixed_result(out, io->tell());
      case Position::SEEK: return fixed_result(out, io->seek((int)n));
      case Position::SKIP: return fixed_result(out, io->skip((int)n));
      case Position::SYNC: return fixed_result(out, io->sync() ? 1 : 0);
      case Position::LENGTH: return fixed_result(out, io->get_length());
      case Position::SET_LENGTH: return fixed_result(out, io->set_length((int)n) == 0 ? 0 : -1);
      case Position::AT_END: return fixed_result(out, io->is_at_eos() ? 1 : 0);
      case Position::CONSOLE: return fixed_result(out, io->is_console() ? 1 : 0);
    }
    return VType::Undef;
  }
};

class P_Stream_BufMode : public P_StreamOp {
public:
  using P_StreamOp::P_StreamOp;
  VType operate(VDatum& out, Stream& s, Args& a) override {
    long size = a.fixed(0);
    if (a.thrown()) return a.rethrow(out);
    return fixed_result(out, s.set_buffer(size < 0 ? 0 : size > INT32_MAX ? INT32_MAX : (int)size));
  }
};

class P_Stream_Info : public P_StreamOp {
public:
  using P_StreamOp::P_StreamOp;
  VType operate(VDatum& out, Stream& s, Args&) override {
    s.settle();
    Expr* flags = new ("Stream_Flags") X_Fixed(s.flags);
    Expr* info = s.io ? s.io->info() : nullptr;
    out.expr = new ("Stream_Attr") X_List(flags, info);
    return VType::List;
  }
};

// ---- redirection ------------------------------------------------------------------------

class P_WithStream : public P_Wrapper {
public:
  Stream** current;
  P_WithStream(const char* name, unsigned code, Stream** c) : P_Wrapper(name, code), current(c) {}
  void wrap(WrapX& ctx, Expr* args) override {
    Args a(this, args);
    Held<Stream> s = stream_arg(a, nullptr);   // none, or not a stream: no redirection
    if (a.thrown()) return a.rethrow(ctx);
    Expr* body = a.rest();
    Stream* saved = *current;
    if (s) *current = s.get();
    ctx.eval(body);
    *current = saved;
    ctx.let_go(body);
    if (s && s.get() != SysOut) s->settle();
  }
};

// ---- registration -------------------------------------------------------------------------

const BuiltinEntry stream_builtins[] = {
    {"is_stream", OP_NONE, make_with<P_IsType, VType::Stream>},
    {"f_in", OP_NONE, make_with<P_Stream_Default, &SysIn>},
    {"f_out", OP_NONE, make_with<P_Stream_Default, &SysOut>},
    {"f_err", OP_NONE, make_with<P_Stream_Default, &SysErr>},
    {"f_get", OP_F_GET, make_with<P_Stream_Get, P_StreamOp::READS>},
    {"f_put", OP_F_PUT, make_with<P_Stream_Put, P_StreamOp::WRITES>},
    {"f_open", OP_NONE, make_with<P_File_Open, DEFAULT_OPEN_MODE>},
    {"f_create", OP_NONE, make_with<P_File_Open, DEFAULT_CREATE_MODE>},
    {"f_close", OP_NONE, make_with<P_Stream_Close, P_StreamOp::NO_DEFAULT>},
    {"f_getline", OP_NONE, make_with<P_Stream_GetLine, P_StreamOp::READS>},
    {"f_putline", OP_NONE, make_with<P_Stream_PutLine, P_StreamOp::WRITES>},
    {"f_read", OP_NONE, make_with<P_Stream_Read, P_StreamOp::READS>},
    {"f_getc", OP_NONE, make_with<P_Stream_GetChar, P_StreamOp::READS>},
    {"f_putc", OP_NONE, make_with<P_Stream_PutChar, P_StreamOp::WRITES>},
    {"f_tell", OP_NONE, make_with<P_Stream_Position, Position::TELL>},
    {"f_seek", OP_NONE, make_with<P_Stream_Position, Position::SEEK>},
    {"f_skip", OP_NONE, make_with<P_Stream_Position, Position::SKIP>},
    {"f_sync", OP_NONE, make_with<P_Stream_Position, Position::SYNC>},
    {"f_bufmode", OP_NONE, make_with<P_Stream_BufMode, P_StreamOp::NO_DEFAULT>},
    {"f_at_end", OP_NONE, make_with<P_Stream_Position, Position::AT_END>},
    {"f_is_console", OP_NONE, make_with<P_Stream_Position, Position::CONSOLE>},
    {"f_get_length", OP_NONE, make_with<P_Stream_Position, Position::LENGTH>},
    {"f_set_length", OP_NONE, make_with<P_Stream_Position, Position::SET_LENGTH>},
    {"with_input", OP_NONE, make_with<P_WithStream, &current_input>},
    {"with_output", OP_NONE, make_with<P_WithStream, &current_output>},
    {"f_attr", OP_NONE, make_with<P_Stream_Info, P_StreamOp::NO_DEFAULT>},
    {"codec_UTF8", OP_NONE, make_with<P_SCodec, make_codec_utf8>},
    {"codec_UTF16", OP_NONE, make_with<P_SCodec, make_codec_utf16>},
    {"codec_UTF32", OP_NONE, make_with<P_SCodec, make_codec_utf32>},
    {"codec_SMBC", OP_NONE, make_with<P_SCodec, make_codec_smbc>},
    {"codec_codepage", OP_NONE, make_with<P_SCodec, make_codec_codepage>},
    {"codec_hexdump", OP_NONE, make_with<P_SCodec, make_codec_hexdump>},
};

}   // namespace

int stream_init(int) {
  current_input = SysIn;
  current_output = SysOut;
  register_builtins(stream_builtins);
  return 0;
}
