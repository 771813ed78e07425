// Streams and the stream builtins: byte and number output, line and byte
// input, closed streams, file opening, positioning, buffering, redirection
// and the ownership of what the builtins hand out.
#include <gtest/gtest.h>
#include "capture_log.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/numtext.h"
#include "core/memory.h"
#include "core/prefix.h"
#include "diag/logger.h"
#include "program/module.h"
#include "program/names.h"
#include "textio/stream.h"

namespace {

// An assignable place for f_get.
struct Slot : ExprR {
  Expr* held = nullptr;
  Expr** evalR() override { return &held; }
  void release() override {
    release_child(held);
    delete this;
  }
};

std::string text_of(const S_string& s) {
  unsigned n;
  unsigned char size;
  const char* p = static_cast<const char*>(s.fetch(n, size));
  return p ? std::string(p, n) : std::string();
}

class Streams : public ::testing::Test {
protected:
  CaptureLog log;
  Logger* saved = nullptr;
  std::string dir;
  int baseline = 0;

  void SetUp() override {
    char tmpl[] = "/tmp/stream_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    saved = syslog;
    syslog = &log;
    system_streams_create();
    system_setup();
    // The capture and the test framework's trace stack keep their storage;
    // make it now so that it does not count as left behind.
    log.text.reserve(1 << 16);
    { SCOPED_TRACE("warm-up"); }
    baseline = mem_live_blocks();
  }
  void TearDown() override {
    drop_last();
    EXPECT_EQ(mem_live_blocks(), baseline) << "blocks left behind";
    system_teardown();
    system_streams_release();
    syslog = saved;
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string path(const char* leaf) { return dir + "/" + leaf; }
  void make_file(const std::string& p, const std::string& content) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), (ssize_t)content.size());
    ::close(fd);
  }
  std::string file_content(const std::string& p) {
    int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) return "<missing>";
    std::string out;
    char buf[4096];
    ssize_t r;
    while ((r = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)r);
    ::close(fd);
    return out;
  }

  Stream* open_file(const std::string& p, int mode) {
    Stream* s = new ("Stream/File") Stream();
    EXPECT_TRUE(s->open_path(p.c_str(), mode)) << p;
    return static_cast<Stream*>(link(s));
  }

  static Prefix* builtin(const char* name) {
    auto* e = static_cast<PrefixName*>(system_prefix_scope()->lookup(name, false));
    return e ? e->prefix : nullptr;
  }
  static Expr* str(const std::string& s) { return new X_String(s.data(), (unsigned)s.size(), 0); }
  static Expr* num(int32_t v) { return new X_Fixed(v); }
  static Expr* list(std::initializer_list<Expr*> items) {
    Expr* l = nullptr;
    for (auto it = items.end(); it != items.begin();) {
      --it;
      l = l ? new X_List(*it, l) : *it;
    }
    return l;
  }

  // Runs a builtin on arguments (taken over) and keeps the result until the
  // next call or the end of the test.
  struct Result {
    VType kind = VType::Undef;
    VDatum cell{};
  };
  Result last;
  void drop_last() {
    relink_value(last.kind, last.cell);
    last = Result{};
  }
  Result& call(const char* name, Expr* args) {
    drop_last();
    Prefix* p = builtin(name);
    EXPECT_NE(p, nullptr) << name;
    Expr* term = link(new X_Term(p, args));
    last.kind = term->evalV(last.cell, true);
    // Keep a node result alive across the term's release.
    if (is_node_kind(last.kind)) adjust_count(last.cell.expr, 1);
    if (last.kind == VType::String) last.cell.str.link();
    unlink(term);
    if (is_node_kind(last.kind)) adjust_count(last.cell.expr, -1);
    if (last.kind == VType::String && last.cell.str.buffer) last.cell.str.buffer->ref_count--;
    return last;
  }
  // Takes over a stream result: the test holds it from now on.
  Stream* take_stream(Result& r) {
    EXPECT_EQ(r.kind, VType::Stream);
    if (r.kind != VType::Stream) return nullptr;
    Stream* s = static_cast<Stream*>(link(r.cell.expr));
    last = Result{};
    return s;
  }
  long call_fixed(const char* name, Expr* args) {
    Result& r = call(name, args);
    EXPECT_EQ(r.kind, VType::Fixed) << name;
    return r.kind == VType::Fixed ? r.cell.fixed : -999;
  }
};

// ---- output ---------------------------------------------------------------------

TEST_F(Streams, OutputTextNumbersAndCharacterCodes) {
  std::string p = path("out.bin");
  Stream* s = open_file(p, 0x8101);
  EXPECT_TRUE(s->put_octet('<'));
  EXPECT_EQ(s->put_cstr("ab"), 2);
  s->put_fixed(-2147483647L - 1);
  s->put_octet(' ');
  s->put_float(2.5);
  s->put_octet(' ');
  s->put_float(0.005);
  s->put_wch(65);                   // one byte
  s->put_wch(300);                  // high and low byte
  s->put_wch(70000);                // three bytes
  s->put_wch(0x41424344u);          // bits 24-31 are not written
  EXPECT_EQ(file_content(p), "");   // still collected
  EXPECT_TRUE(s->flush());
  EXPECT_EQ(file_content(p),
            std::string("<ab-2147483648 2.5 5.e-3A\x01\x2C\x01\x11\x70"
                        "BCD"));
  // The general number formatting writes through the same stream.
  FormatOutput out(*s);
  format_signed(out, -42, 16, true);
  out.put_fill('*', 3);
  out.put_text("t");
  format_float(out, 1.5, 0, 2, 0);
  unlink(s);   // released: collected bytes are written, the file closed
  std::string all = file_content(p);
  EXPECT_EQ(all.substr(all.size() - 15), "BCD-2A***t 1.50");
}

TEST_F(Streams, LargeWritesKeepTheirOrder) {
  std::string p = path("big.bin");
  Stream* s = open_file(p, 0x8101);
  std::string expected;
  for (int i = 0; i < 3000; i++) {
    s->put_fixed(i);
    expected += std::to_string(i);
    if (i % 700 == 0) {
      std::string block(5000, (char)('a' + i % 26));
      s->put_chars(block.data(), (unsigned)block.size());   // larger than the collector
      expected += block;
    }
  }
  unlink(s);
  EXPECT_EQ(file_content(p), expected);
}

TEST_F(Streams, WideStringsGoOutCharacterByCharacter) {
  std::string p = path("wide.bin");
  Stream* s = open_file(p, 0x8101);
  const uint16_t chars[] = {'h', 0xE9, 0x20AC};
  X_String* w = new X_String(chars, 3, 1);
  EXPECT_TRUE(w->put(*s));
  relink(w);
  unlink(s);
  EXPECT_EQ(file_content(p), "h\xE9\x20\xAC");
}

// ---- input ----------------------------------------------------------------------

TEST_F(Streams, LinesAndBytes) {
  std::string p = path("lines.txt");
  std::string longline(1000, 'x');
  make_file(p, "one\r\n\n" + longline + "\nlast");
  for (int buffer : {0, 16}) {
    SCOPED_TRACE(buffer);
    Stream* s = open_file(p, 0x8000);
    EXPECT_EQ(s->set_buffer(buffer), 0);
    S_string line;
    const std::string expected[] = {"one\r", "", longline, "last"};
    for (const std::string& e : expected) {
      ASSERT_TRUE(s->read_line(line));
      EXPECT_EQ(text_of(line), e);
      line.relink();
    }
    EXPECT_FALSE(s->read_line(line));   // the last line had no line feed
    EXPECT_EQ(line.length, 0u);
    unlink(s);
  }
}

// A console at its end: every read finds nothing, yet it is never at eos.
struct ConsoleAtEnd : IOSystem {
  bool get(unsigned char&) override { return false; }
  bool is_console() override { return true; }
  bool close() override { return true; }
};
struct ConsoleStream : Stream {
  ConsoleStream() : Stream(true) { attach(new ConsoleAtEnd); }
};

TEST_F(Streams, EmptyLineAtTheEndOfAConsole) {
  for (int32_t option : {0, streamopt::EMPTY_END_IS_NO_LINE}) {
    SCOPED_TRACE(option);
    Stream* s = static_cast<Stream*>(link(new ConsoleStream));
    s->options = option;
    S_string line;
    EXPECT_EQ(s->read_line(line), option == 0);   // an empty line, or none
    EXPECT_EQ(line.length, 0u);
    unlink(s);
  }
  // An empty line ended by a line feed stays a line with the option set.
  std::string p = path("opt.txt");
  make_file(p, "\nb");
  Stream* s = open_file(p, 0x8000);
  s->options = streamopt::EMPTY_END_IS_NO_LINE;
  S_string line;
  EXPECT_TRUE(s->read_line(line));
  EXPECT_EQ(line.length, 0u);
  unlink(s);
}

TEST_F(Streams, BytesAreSignExtended) {
  std::string p = path("bytes.bin");
  make_file(p, "\xFF\x7F\x80");
  Stream* s = open_file(p, 0x8000);
  int b = 0;
  const int expected[] = {-1, 127, -128};
  for (int e : expected) {
    ASSERT_TRUE(s->read_byte(b));
    EXPECT_EQ(b, e);
  }
  EXPECT_FALSE(s->read_byte(b));
  unlink(s);
}

// ---- closed and failed streams --------------------------------------------------

TEST_F(Streams, ClosedStreamReportsEveryUse) {
  std::string p = path("c.txt");
  Stream* s = open_file(p, 0x8101);
  s->put_cstr("kept");
  EXPECT_TRUE(s->close());
  EXPECT_FALSE(s->close());
  EXPECT_EQ(file_content(p), "kept");
  log.text.clear();
  EXPECT_TRUE(s->put_octet('x'));   // the closed back end reports success
  int b;
  EXPECT_FALSE(s->read_byte(b));
  S_string line;
  EXPECT_FALSE(s->read_line(line));
  EXPECT_EQ(log.text,
            "Illegal stream operation: put <>\n"
            "Illegal stream operation: get <>\n"
            "Illegal stream operation: is_console <>\n"
            "Illegal stream operation: is_at_eos <>\n");
  log.text.clear();
  s->log(log);
  EXPECT_EQ(log.text, "<Stream: 8101<>>");
  unlink(s);
}

TEST_F(Streams, OpenFailuresLeaveNothing) {
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  make_file(path("there"), "x");
  const std::string cases[] = {path("missing"), path("sub"), path("no/dir/file")};
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(call("f_open", str(c)).kind, VType::Undef);
  }
  EXPECT_EQ(call("f_create", list({str(path("sub")), num(0x8101)})).kind, VType::Undef);
  EXPECT_EQ(call("f_create", list({str(path("there")), num(0x8501)})).kind, VType::Undef);   // exclusive
  const uint16_t wide[] = {'x'};
  EXPECT_EQ(call("f_open", new X_String(wide, 1, 1)).kind, VType::Undef);
  EXPECT_EQ(call("f_open", str(std::string("there\0x", 7))).kind, VType::Undef);
  EXPECT_EQ(log.text, "");
}

// ---- the builtins ---------------------------------------------------------------------

TEST_F(Streams, PutWritesItemsWithoutSeparators) {
  std::string p = path("put.txt");
  Stream* s = take_stream(call("f_create", str(p)));
  ASSERT_NE(s, nullptr);
  Expr* nested = list({num(3), list({num(4), str("y")}), num(5)});
  EXPECT_EQ(call_fixed("f_put", list({s, num(1), new X_Float(2.5), str("x"), new X_List(nested, nullptr)})),
            7);
  // Written as soon as the call returns, although the stream has no buffer.
  EXPECT_EQ(file_content(p), "12.5x34y5");
  EXPECT_EQ(call_fixed("f_putc", list({s, num(300)})), 300);
  EXPECT_EQ(call("f_putline", list({s, str("abc")})).kind, VType::String);
  EXPECT_EQ(text_of(last.cell.str), "abc");
  EXPECT_EQ(file_content(p),
            "12.5x34y5\x01\x2C"
            "abc");
  // Terms and streams have nothing to write.
  EXPECT_EQ(call_fixed("f_put", list({s, new X_Term(builtin("f_out"), nullptr)})), 0);
  // An item in last position is evaluated once.
  std::string q = path("src.txt");
  make_file(q, "abcd");
  Stream* in = take_stream(call("f_open", str(q)));
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(call_fixed("f_put", list({s, new X_Term(builtin("f_read"), list({in, num(2)}))})), 1);
  ASSERT_EQ(call("f_read", list({in, num(9)})).kind, VType::String);
  EXPECT_EQ(text_of(last.cell.str), "cd");
  EXPECT_EQ(file_content(p),
            "12.5x34y5\x01\x2C"
            "abcab");
  unlink(in);
  drop_last();
  unlink(s);
}

TEST_F(Streams, GetAssignsLinesUntilNoneIsLeft) {
  std::string p = path("get.txt");
  make_file(p, "first\nsecond\n");
  Stream* s = take_stream(call("f_open", str(p)));
  ASSERT_NE(s, nullptr);
  Slot* a = static_cast<Slot*>(link(new Slot));
  Slot* b = static_cast<Slot*>(link(new Slot));
  Slot* c = static_cast<Slot*>(link(new Slot));
  EXPECT_EQ(call_fixed("f_get", list({s, a, b, c})), 2);
  VDatum cell;
  ASSERT_EQ(a->held->evalV(cell, false), VType::String);
  EXPECT_EQ(text_of(cell.str), "first");
  ASSERT_EQ(b->held->evalV(cell, false), VType::String);
  EXPECT_EQ(text_of(cell.str), "second");
  EXPECT_EQ(c->held, nullptr);
  // A place that takes no value is reported; the line is still consumed.
  EXPECT_EQ(call_fixed("f_seek", list({s, num(0)})), 0);
  EXPECT_EQ(call_fixed("f_get", list({s, num(7), a})), 1);
  EXPECT_NE(log.text.find("f_get"), std::string::npos) << log.text;
  ASSERT_EQ(a->held->evalV(cell, false), VType::String);
  EXPECT_EQ(text_of(cell.str), "second");
  drop_last();
  unlink(a);
  unlink(b);
  unlink(c);
  unlink(s);
}

TEST_F(Streams, PositionLengthAndTruncation) {
  std::string p = path("pos.bin");
  make_file(p, "0123456789abcdef");
  for (int buffer : {0, 16, 64}) {
    SCOPED_TRACE(buffer);
    Stream* s = take_stream(call("f_create", str(p)));   // no truncation of the old content
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(call_fixed("f_bufmode", list({s, num(buffer)})), 0);
    EXPECT_EQ(call_fixed("f_put", list({s, str("AB")})), 1);
    EXPECT_EQ(call_fixed("f_tell", s), 2);
    EXPECT_EQ(call_fixed("f_seek", list({s, num(-1)})), 16);
    EXPECT_EQ(call_fixed("f_seek", list({s, num(-2)})), 15);
    EXPECT_EQ(call_fixed("f_skip", list({s, num(-5)})), 10);
    EXPECT_EQ(call_fixed("f_get_length", s), 16);
    EXPECT_EQ(call_fixed("f_set_length", list({s, num(12)})), 0);
    EXPECT_EQ(call_fixed("f_set_length", list({s, num(-3)})), -1);
    EXPECT_EQ(call_fixed("f_sync", s), 1);
    EXPECT_EQ(call_fixed("f_is_console", s), 0);
    EXPECT_EQ(call_fixed("f_bufmode", list({s, num(0)})), buffer ? ((buffer + 15) / 16) * 16 : 0);
    drop_last();
    unlink(s);
    EXPECT_EQ(file_content(p), "AB23456789ab");
    make_file(p, "0123456789abcdef");
  }
}

TEST_F(Streams, ReadBlocksAndBytes) {
  std::string p = path("read.bin");
  make_file(p, "hello\xFF");
  Stream* s = take_stream(call("f_open", str(p)));
  ASSERT_NE(s, nullptr);
  struct Case {
    long count;
    const char* expected;
  };
  const Case cases[] = {{3, "hel"}, {0, ""}, {-4, ""}, {1000000000, "lo\xFF"}, {5, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    ASSERT_EQ(call("f_read", list({s, num((int32_t)c.count)})).kind, VType::String);
    EXPECT_EQ(text_of(last.cell.str), c.expected);
  }
  EXPECT_EQ(call_fixed("f_at_end", s), 1);
  EXPECT_EQ(call("f_getc", s).kind, VType::Undef);
  EXPECT_EQ(call_fixed("f_seek", list({s, num(-2)})), 5);
  EXPECT_EQ(call_fixed("f_getc", s), -1);
  drop_last();
  unlink(s);
}

TEST_F(Streams, AttributesAndPrinting) {
  std::string p = path("attr.txt");
  make_file(p, "abc");
  Stream* s = take_stream(call("f_open", str(p)));
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(call("f_attr", s).kind, VType::List);
  log.text.clear();
  log.log_value(last.kind, last.cell);
  int fd = static_cast<IOSys_File*>(s->io)->fd;
  EXPECT_EQ(log.text, "(" + std::to_string(0x48000) + ", \"" + p + "\", " + std::to_string(fd) + ")");
  call_fixed("f_bufmode", list({s, num(16)}));
  ASSERT_EQ(call("f_read", list({s, num(2)})).kind, VType::String);
  log.text.clear();
  s->log(log);
  EXPECT_EQ(log.text, "<Stream: 8000[3:16]\"" + p + "\">");
  ASSERT_EQ(call("f_attr", s).kind, VType::List);   // a buffered stream has no description
  EXPECT_EQ(static_cast<X_List*>(last.cell.expr)->tail, nullptr);
  EXPECT_EQ(call("f_close", s).kind, VType::Undef);
  log.text.clear();
  s->log(log);
  EXPECT_EQ(log.text, "<Stream: 8000<>>");
  unlink(s);
}

TEST_F(Streams, SystemStreamsStayOpen) {
  EXPECT_EQ(call("f_close", new X_Term(builtin("f_out"), nullptr)).kind, VType::Undef);
  EXPECT_EQ(call("f_close", new X_Term(builtin("f_in"), nullptr)).kind, VType::Undef);
  EXPECT_NE(SysOut->io, &io_closed);
  EXPECT_NE(SysIn->io, &io_closed);
  EXPECT_EQ(SysOut->flags, 0x28001);
  EXPECT_EQ(SysIn->flags, 0x18000);
  log.text.clear();
  SysErr->log(log);
  EXPECT_EQ(log.text, "<Stream: 8001\"SysErr\">");
  EXPECT_EQ(call_fixed("is_stream", new X_Term(builtin("f_err"), nullptr)), 1);
  EXPECT_EQ(call_fixed("is_stream", num(3)), 0);
}

TEST_F(Streams, WrongStreamArgumentsAreReported) {
  log.text.clear();
  EXPECT_EQ(call("f_tell", num(3)).kind, VType::Undef);
  EXPECT_EQ(log.text, "!0 <>:Expecting Stream in f_tell: (instead of 3:3)\n");
  log.text.clear();
  EXPECT_EQ(call("f_tell", nullptr).kind, VType::Undef);   // no default: silently nothing
  EXPECT_EQ(call("f_getline", str("text")).kind, VType::Undef);
  EXPECT_NE(log.text.find("Expecting Stream in f_getline"), std::string::npos) << log.text;
  // A file that did not open is a wrong argument, not a missing one: the
  // default input is not read.
  log.text.clear();
  EXPECT_EQ(call("f_getc", new X_Term(builtin("f_open"), str(path("missing")))).kind, VType::Undef);
  EXPECT_NE(log.text.find("Expecting Stream in f_getc"), std::string::npos) << log.text;
}

TEST_F(Streams, RedirectedOutputAndInput) {
  std::string p = path("redir.txt");
  // The body writes to the current output; the stream argument is floating,
  // so the redirection holds the only reference and closes the file.
  X_Block* body = new X_Block();
  body->append(new X_Term(predef(84), list({nullptr, str("to file "), num(42)})));
  body->set_result(new X_Term(predef(84), list({nullptr, str("!")})));
  EXPECT_EQ(call_fixed("with_output", list({new X_Term(builtin("f_create"), str(p)), body})), 1);
  EXPECT_EQ(current_output, SysOut);
  EXPECT_EQ(file_content(p), "to file 42!");
  Slot* line = static_cast<Slot*>(link(new Slot));
  call("with_input",
       list({new X_Term(builtin("f_open"), str(p)), new X_Term(predef(83), list({nullptr, line}))}));
  EXPECT_EQ(current_input, SysIn);
  VDatum cell;
  ASSERT_NE(line->held, nullptr);
  ASSERT_EQ(line->held->evalV(cell, false), VType::String);
  EXPECT_EQ(text_of(cell.str), "to file 42!");
  // Not a stream: reported, and the body runs without redirection.
  log.text.clear();
  EXPECT_EQ(call("with_output", list({num(1), num(5)})).kind, VType::Fixed);
  EXPECT_EQ(last.cell.fixed, 5);
  EXPECT_NE(log.text.find("Expecting Stream in with_output"), std::string::npos) << log.text;
  drop_last();
  unlink(line);
}

// ---- buffering over descriptors that cannot seek -------------------------------------

TEST_F(Streams, BufferedPipeLosesNothing) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Stream* w = static_cast<Stream*>(link(new OutStream(fds[1], "pipe-out")));
  EXPECT_EQ(w->set_buffer(16), 0);
  std::string expected;
  for (int i = 0; i < 100; i++) {
    w->put_fixed(i);
    expected += std::to_string(i);
  }
  unlink(w);   // closes the write end: descriptors above 2 are closed
  Stream* r = static_cast<Stream*>(link(new InStream(fds[0], "pipe-in")));
  EXPECT_EQ(r->set_buffer(64), 0);
  S_string line;
  ASSERT_TRUE(r->read_line(line));
  EXPECT_EQ(text_of(line), expected);
  line.relink();
  EXPECT_FALSE(r->read_line(line));
  unlink(r);
  EXPECT_EQ(log.text, "");
}

}   // namespace
