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

constexpr int default_open_mode = 0x8000;     // binary, read-only
constexpr int default_create_mode = 0x8101;   // binary, write-only, create when missing

// A single read never asks for more than this from a descriptor whose
// remaining length is unknown (pipes, terminals), nor for more than
// max_read_bytes at all: the result is "up to" the count asked for.
constexpr unsigned unknown_length_read = 1u << 16;
constexpr unsigned max_read_bytes = 1u << 26;

Stream* input_default() { return current_input ? current_input : SysIn; }
Stream* output_default() { return current_output ? current_output : SysOut; }

// Lets go of an argument expression after its value was looked at; the
// value itself is released too, unless somebody else holds it.
void drop(Expr* arg, VType kind, VDatum& cell) {
  link_value(kind, cell);
  relink(arg);
  unlink_value(kind, cell);
}

// Evaluates the stream argument: the stream (linked for the caller), or
// null after reporting another kind. The expression is taken unevaluated,
// so that one which yields no value (a file that did not open) is reported
// rather than taken for a missing argument.
Stream* eval_stream(Prefix* self, Expr* a, Expr*& exception) {
  VDatum cell;
  VType kind = a->evalV(cell, true);
  if (kind == VType::Stream && cell.expr) {
    Stream* s = static_cast<Stream*>(link(cell.expr));
    if (a != s) relink(a);
    return s;
  }
  if (kind == VType::Exception) {
    exception = cell.expr;
    return nullptr;
  }
  report(new ExpectTypeError(a, VType::Stream, kind, cell, self));
  drop(a, kind, cell);
  return nullptr;
}

// The stream argument of one call, taken from the front of the argument
// list and held for the length of the call. A missing (null) argument
// selects the default; an argument of another kind is reported.
struct StreamArg {
  Stream* stream = nullptr;
  Expr* exception = nullptr;   // raised while the argument was evaluated

  StreamArg(Prefix* self, Expr*& args, Stream* dflt) {
    Expr* a = take_arg(args);
    if (!a)
      stream = static_cast<Stream*>(link(dflt));
    else
      stream = eval_stream(self, a, exception);
  }
  ~StreamArg() { unlink(stream); }
  StreamArg(const StreamArg&) = delete;
  StreamArg& operator=(const StreamArg&) = delete;

  // The result of a call that has no stream to work on.
  VType fail(VDatum& out, Expr* rest) const {
    relink(rest);
    if (!exception) return VType::Undef;
    out.expr = exception;
    return VType::Exception;
  }
};

// Writes to a stream other than SysOut are handed on when the operation
// ends, so an unbuffered file holds what was written as soon as the call
// returns. SysOut keeps collecting until the statement ends or input is
// awaited, and is flushed before SysErr is written so the two keep order.
void begin_write(Stream* s) {
  if (s == SysErr && SysOut) SysOut->flush();
}
void end_write(Stream* s) {
  if (s != SysOut) s->settle();
}

VType fixed_result(VDatum& out, long v) {
  out.fixed = (int32_t)v;
  return VType::Fixed;
}

// ---- the system streams -------------------------------------------------------------

class P_Stream_Default : public Prefix {
public:
  Stream** which;
  P_Stream_Default(const char* name, unsigned code, Stream** w) : Prefix(name, code), which(w) {}
  VType evalV(VDatum& out, Expr* args) override {
    relink(args);
    if (!*which) return VType::Undef;
    out.expr = *which;
    return VType::Stream;
  }
};

// ---- reading and writing ------------------------------------------------------------

class P_Stream_Get : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    StreamArg s(this, args, input_default());
    if (!s.stream) return s.fail(out, args);
    int assigned = 0;
    while (args) {
      Expr* place = take_arg(args);
      VDatum cell;
      if (!s.stream->read_line(cell.str)) {
        relink(place);
        break;
      }
      if (mutateX_V(place, VType::String, cell))
        assigned++;
      else
        report(new ImmutableError(this, place));
      cell.str.relink();
      relink(place);
    }
    relink(args);
    return fixed_result(out, assigned);
  }
};

class P_Stream_Put : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    StreamArg s(this, args, output_default());
    if (!s.stream) return s.fail(out, args);
    begin_write(s.stream);
    int written = 0;
    // Each item is evaluated once, here; a list value in last position is
    // written element by element, as if it had been spread into items.
    while (args) {
      Expr* a = take_arg(args);
      if (!a) continue;
      VDatum cell;
      VType kind = a->evalV(cell, true);
      if (kind == VType::Exception) {
        end_write(s.stream);
        relink(args);
        out.expr = cell.expr;
        return VType::Exception;
      }
      written += put_value(*s.stream, kind, cell);
      drop(a, kind, cell);
    }
    end_write(s.stream);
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

class P_Stream_Close : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    StreamArg s(this, args, nullptr);
    if (!s.stream) return s.fail(out, args);
    relink(args);
    if (s.stream != SysIn && s.stream != SysOut && s.stream != SysErr) s.stream->close();
    return VType::Undef;
  }
};

class P_Stream_GetLine : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    StreamArg s(this, args, input_default());
    if (!s.stream) return s.fail(out, args);
    relink(args);
    if (!s.stream->read_line(out.str)) return VType::Undef;
    return VType::String;
  }
};

class P_Stream_PutLine : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    StreamArg s(this, args, output_default());
    if (!s.stream) return s.fail(out, args);
    S_string text;
    bool got = expect_string(get_arg(args), text);
    relink(args);
    if (!got) return VType::Undef;
    begin_write(s.stream);
    s.stream->write_string(text);
    end_write(s.stream);
    out.str = text;
    return VType::String;
  }
};

class P_Stream_Read : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    StreamArg s(this, args, input_default());
    if (!s.stream) return s.fail(out, args);
    long count = expect_fixed(get_arg(args), 0);
    relink(args);
    out.str.s_clear();
    if (count <= 0) return VType::String;   // nothing asked for: the empty string
    IOSystem* io = s.stream->backend_for_read();
    unsigned want = (unsigned long)count > max_read_bytes ? max_read_bytes : (unsigned)count;
    if (io == &io_closed) {   // reports the read and yields nothing
      char none;
      io->read(&none, 1);
      return VType::String;
    }
    int length = io->get_length(), at = io->tell();
    unsigned room = length >= 0 && at >= 0 && length > at ? (unsigned)(length - at) : unknown_length_read;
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

class P_Stream_GetChar : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    StreamArg s(this, args, input_default());
    if (!s.stream) return s.fail(out, args);
    relink(args);
    int code;   // a byte, or a character of the stream's codec
    if (!s.stream->read_char(code)) return VType::Undef;
    return fixed_result(out, code);
  }
};

class P_Stream_PutChar : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    StreamArg s(this, args, output_default());
    if (!s.stream) return s.fail(out, args);
    long code = expect_fixed(get_arg(args), 0);
    relink(args);
    begin_write(s.stream);
    s.stream->put_wch((unsigned)code);
    end_write(s.stream);
    return fixed_result(out, code);
  }
};

// ---- positioning, buffering, state ------------------------------------------------------

enum class Position { Tell, Seek, Skip, Sync, Length, SetLength, AtEnd, Console };

// The operations on a stream that has no default, with at most one integer.
class P_Stream_Position : public Prefix {
public:
  Position op;
  P_Stream_Position(const char* name, unsigned code, Position o) : Prefix(name, code), op(o) {}
  VType evalV(VDatum& out, Expr* args) override {
    StreamArg s(this, args, nullptr);
    if (!s.stream) return s.fail(out, args);
    long n = 0;
    if (op == Position::Seek || op == Position::Skip || op == Position::SetLength)
      n = expect_fixed(get_arg(args), 0);
    relink(args);
    IOSystem* io = op == Position::AtEnd ? s.stream->backend_for_read() : s.stream->backend();
    switch (op) {
      case Position::Tell: return fixed_result(out, io->tell());
      case Position::Seek: return fixed_result(out, io->seek((int)n));
      case Position::Skip: return fixed_result(out, io->skip((int)n));
      case Position::Sync: return fixed_result(out, io->sync() ? 1 : 0);
      case Position::Length: return fixed_result(out, io->get_length());
      case Position::SetLength: return fixed_result(out, io->set_length((int)n) == 0 ? 0 : -1);
      case Position::AtEnd: return fixed_result(out, io->is_at_eos() ? 1 : 0);
      case Position::Console: return fixed_result(out, io->is_console() ? 1 : 0);
    }
    return VType::Undef;
  }
};

// Separate classes by the names the module documents, one behaviour each.
struct P_Stream_Tell : P_Stream_Position {
  P_Stream_Tell(const char* n, unsigned c) : P_Stream_Position(n, c, Position::Tell) {}
};
struct P_Stream_Seek : P_Stream_Position {
  P_Stream_Seek(const char* n, unsigned c) : P_Stream_Position(n, c, Position::Seek) {}
};
struct P_Stream_Skip : P_Stream_Position {
  P_Stream_Skip(const char* n, unsigned c) : P_Stream_Position(n, c, Position::Skip) {}
};
struct P_Stream_Sync : P_Stream_Position {
  P_Stream_Sync(const char* n, unsigned c) : P_Stream_Position(n, c, Position::Sync) {}
};
struct P_Stream_GetLength : P_Stream_Position {
  P_Stream_GetLength(const char* n, unsigned c) : P_Stream_Position(n, c, Position::Length) {}
};
struct P_Stream_SetLength : P_Stream_Position {
  P_Stream_SetLength(const char* n, unsigned c) : P_Stream_Position(n, c, Position::SetLength) {}
};
struct P_Stream_Check : P_Stream_Position {   // f_at_end, f_is_console
  using P_Stream_Position::P_Stream_Position;
};

class P_Stream_BufMode : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    StreamArg s(this, args, nullptr);
    if (!s.stream) return s.fail(out, args);
    long size = expect_fixed(get_arg(args), 0);
    relink(args);
    return fixed_result(out, s.stream->set_buffer(size < 0 ? 0 : size > INT32_MAX ? INT32_MAX : (int)size));
  }
};

class P_Stream_Info : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    StreamArg s(this, args, nullptr);
    if (!s.stream) return s.fail(out, args);
    relink(args);
    s.stream->settle();
    Expr* flags = new ("Stream_Flags") X_Fixed(s.stream->flags);
    Expr* info = s.stream->io ? s.stream->io->info() : nullptr;
    out.expr = new ("Stream_Attr") X_List(flags, info);
    return VType::List;
  }
};

// ---- redirection ------------------------------------------------------------------------

// Releases a body that nobody holds, keeping the result it produced.
void drop_body(WrapX& ctx, Expr* body) {
  if (!body || body->ref_count != 0) return;
  if (auto* v = dynamic_cast<WrapX_V*>(&ctx)) {
    if (v->result == VType::String) {
      take_string_from(body, v->out.str);
    } else if (v->result == VType::Functor) {
      link_prefix(v->out.prefix);
      relink(body);
      v->out.prefix->ref_count--;
    } else if (is_node_kind(v->result) && v->result != VType::Exception) {
      adjust_count(v->out.expr, 1);
      relink(body);
      adjust_count(v->out.expr, -1);
    } else {
      relink(body);
    }
  } else if (auto* x = dynamic_cast<WrapX_X*>(&ctx)) {
    adjust_count(x->result, 1);
    relink(body);
    adjust_count(x->result, -1);
  }
  // A place answered into a floating body must stay valid: that body stays.
}

class P_WithStream : public P_Wrapper {
public:
  Stream** current;
  P_WithStream(const char* name, unsigned code, Stream** c) : P_Wrapper(name, code), current(c) {}
  void wrap(WrapX& ctx, Expr* args) override {
    Stream* s = nullptr;
    if (Expr* a = take_arg(args)) {
      Expr* exception = nullptr;
      s = eval_stream(this, a, exception);
      if (exception) {
        relink(args);
        if (auto* v = dynamic_cast<WrapX_V*>(&ctx)) {
          v->out.expr = exception;
          v->result = VType::Exception;
        } else {
          exception->release();   // a node or place cannot carry it
          ctx.none();
        }
        return;
      }
    }
    if (!s) {
      ctx.eval(args);
      drop_body(ctx, args);
      return;
    }
    Stream* saved = *current;
    *current = s;
    ctx.eval(args);
    *current = saved;
    drop_body(ctx, args);
    if (s != SysOut) s->settle();
    unlink(s);
  }
};

// ---- registration -------------------------------------------------------------------------

const BuiltinEntry stream_builtins[] = {
    {"is_stream", 0, make_with<P_IsType, VType::Stream>},
    {"f_in", 0, make_with<P_Stream_Default, &SysIn>},
    {"f_out", 0, make_with<P_Stream_Default, &SysOut>},
    {"f_err", 0, make_with<P_Stream_Default, &SysErr>},
    {"f_get", 83, make_with<P_Stream_Get>},
    {"f_put", 84, make_with<P_Stream_Put>},
    {"f_open", 0, make_with<P_File_Open, default_open_mode>},
    {"f_create", 0, make_with<P_File_Open, default_create_mode>},
    {"f_close", 0, make_with<P_Stream_Close>},
    {"f_getline", 0, make_with<P_Stream_GetLine>},
    {"f_putline", 0, make_with<P_Stream_PutLine>},
    {"f_read", 0, make_with<P_Stream_Read>},
    {"f_getc", 0, make_with<P_Stream_GetChar>},
    {"f_putc", 0, make_with<P_Stream_PutChar>},
    {"f_tell", 0, make_with<P_Stream_Tell>},
    {"f_seek", 0, make_with<P_Stream_Seek>},
    {"f_skip", 0, make_with<P_Stream_Skip>},
    {"f_sync", 0, make_with<P_Stream_Sync>},
    {"f_bufmode", 0, make_with<P_Stream_BufMode>},
    {"f_at_end", 0, make_with<P_Stream_Check, Position::AtEnd>},
    {"f_is_console", 0, make_with<P_Stream_Check, Position::Console>},
    {"f_get_length", 0, make_with<P_Stream_GetLength>},
    {"f_set_length", 0, make_with<P_Stream_SetLength>},
    {"with_input", 0, make_with<P_WithStream, &current_input>},
    {"with_output", 0, make_with<P_WithStream, &current_output>},
    {"f_attr", 0, make_with<P_Stream_Info>},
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
