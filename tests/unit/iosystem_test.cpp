// Tests of the byte I/O back ends: descriptor files, the block buffer on top
// of them, the buffer stack and the closed back end.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/memory.h"
#include "textio/iosystem.h"

namespace {

std::string captured;
void capture(const char* text) { captured += text; }

class IOTest : public ::testing::Test {
protected:
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/iosys_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    captured.clear();
    io_message_sink = capture;
  }
  void TearDown() override {
    io_trace = false;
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
    std::string out;
    if (fd < 0) return "<missing>";
    char buf[256];
    ssize_t r;
    while ((r = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)r);
    ::close(fd);
    return out;
  }
  // A stack of back ends on a file: bare, or with a buffer of `buffer` bytes.
  IOSystem* open_stack(const std::string& p, int mode, unsigned buffer) {
    IOSystem* io = new ("IOSys::file") IOSys_File(p.c_str(), mode);
    EXPECT_GE(static_cast<IOSys_File*>(io)->fd, 0);
    push_buffer(io, buffer, 0);
    return io;
  }
  void close_stack(IOSystem* io) {
    ASSERT_TRUE(io->close());
    delete io;
  }
};

std::string read_all(IOSystem* io, unsigned n) {
  std::string s(n, '\0');
  int r = io->read(&s[0], n);
  s.resize(r < 0 ? 0 : (size_t)r);
  return s;
}

// ---- the same behaviour with and without a buffer -----------------------------

class IOStackTest : public IOTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(IOStackTest, WriteReadSeekTellLength) {
  std::string p = path("a.bin");
  IOSystem* io = open_stack(p, IO_RDWR | IO_CREAT | IO_BINARY, GetParam());
  EXPECT_EQ(io->write("hello, world", 12), 12);
  EXPECT_EQ(io->tell(), 12);
  EXPECT_TRUE(io->put('!'));
  EXPECT_EQ(io->get_length(), 13);
  EXPECT_EQ(io->seek(7), 7);
  EXPECT_EQ(read_all(io, 5), "world");
  EXPECT_EQ(io->skip(-12), 0);
  unsigned char b = 0;
  EXPECT_TRUE(io->get(b));
  EXPECT_EQ(b, 'h');
  EXPECT_EQ(io->seek(-1), 13);   // the end
  EXPECT_TRUE(io->is_at_eos());
  EXPECT_EQ(io->seek(-2), 12);   // before the last byte
  EXPECT_TRUE(io->get(b));
  EXPECT_EQ(b, '!');
  EXPECT_FALSE(io->get(b));   // past the end
  EXPECT_EQ(io->seek(0), 0);
  EXPECT_TRUE(io->put('J'));     // overwrite in place
  EXPECT_EQ(io->skip(-5), -1);   // before the start: refused, position kept
  EXPECT_EQ(io->tell(), 1);
  close_stack(io);
  EXPECT_EQ(file_content(p), "Jello, world!");
  EXPECT_EQ(captured, "");
}

TEST_P(IOStackTest, SetLengthTruncatesAndExtends) {
  std::string p = path("t.bin");
  make_file(p, "0123456789");
  IOSystem* io = open_stack(p, IO_RDWR | IO_BINARY, GetParam());
  EXPECT_EQ(read_all(io, 3), "012");
  EXPECT_EQ(io->set_length(4), 0);
  EXPECT_EQ(io->get_length(), 4);
  EXPECT_EQ(io->seek(0), 0);
  EXPECT_EQ(read_all(io, 10), "0123");   // no stale read-ahead
  EXPECT_EQ(io->set_length(6), 0);
  EXPECT_EQ(io->get_length(), 6);
  EXPECT_EQ(io->set_length(-1), -1);
  close_stack(io);
  EXPECT_EQ(file_content(p), std::string("0123\0\0", 6));
}

TEST_P(IOStackTest, EndOfData) {
  std::string p = path("e.bin");
  make_file(p, "abcde");
  IOSystem* io = open_stack(p, IO_RDONLY, GetParam());
  EXPECT_FALSE(io->is_at_eos());
  EXPECT_EQ(read_all(io, 10), "abcde");   // a read past the end gives what there is
  EXPECT_EQ(io->read(nullptr, 0), 0);
  char c;
  EXPECT_EQ(io->read(&c, 1), 0);
  EXPECT_TRUE(io->is_at_eos());
  EXPECT_EQ(io->seek(2), 2);
  EXPECT_FALSE(io->is_at_eos());
  EXPECT_EQ(io->seek(100), 100);   // far behind the end
  EXPECT_TRUE(io->is_at_eos());
  EXPECT_EQ(read_all(io, 4), "");
  EXPECT_FALSE(io->is_console());
  close_stack(io);
}

TEST_P(IOStackTest, ReadOnlyFileRefusesWrites) {
  std::string p = path("r.bin");
  make_file(p, "xyz");
  IOSystem* io = open_stack(p, IO_RDONLY, GetParam());
  bool buffered = GetParam() != 0;
  // A buffer accepts the bytes and fails when it hands them on; the file
  // itself stays as it was either way.
  EXPECT_EQ(io->write("ab", 2), buffered ? 2 : -1);
  EXPECT_EQ(io->sync(), !buffered);
  close_stack(io);
  EXPECT_EQ(file_content(p), "xyz");
}

INSTANTIATE_TEST_SUITE_P(Buffering, IOStackTest, ::testing::Values(0u, 16u, 64u));

// ---- the buffer ------------------------------------------------------------------

TEST_F(IOTest, ShortFileThroughLargerBuffer) {
  std::string p = path("s.bin");
  make_file(p, "12345");
  IOSystem* io = open_stack(p, IO_RDONLY, 16);
  char buf[10];
  EXPECT_EQ(io->read(buf, 10), 5);
  EXPECT_EQ(io->read(buf, 10), 0);
  EXPECT_TRUE(io->is_at_eos());
  close_stack(io);
}

TEST_F(IOTest, WriteLargerThanWindowKeepsTail) {
  std::string p = path("w.bin");
  IOSystem* io = open_stack(p, IO_RDWR | IO_CREAT, 16);
  auto* b = static_cast<IOBuffer*>(io);
  EXPECT_EQ(io->write("abcdefghijklmnopqrst", 20), 20);
  EXPECT_EQ(file_content(p), "abcdefghijklmnop");   // the first window went out
  EXPECT_TRUE(b->dirty);
  EXPECT_EQ(b->fill, 4u);
  EXPECT_EQ(b->base, 16);
  EXPECT_EQ(io->get_length(), 20);
  EXPECT_EQ(file_content(p), "abcdefghijklmnopqrst");
  close_stack(io);
}

TEST_F(IOTest, FlushOrderOnSyncAndClose) {
  std::string p = path("o.bin");
  IOSystem* io = open_stack(p, IO_WRONLY | IO_CREAT, 16);
  for (char c = 'a'; c <= 'z'; c++) EXPECT_TRUE(io->put((unsigned char)c));
  EXPECT_EQ(file_content(p), "abcdefghijklmnop");
  EXPECT_TRUE(io->sync());
  EXPECT_EQ(file_content(p), "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(io->write("0123456789012345678901234567890123", 34), 34);   // bypasses
  EXPECT_EQ(io->write("XY", 2), 2);
  EXPECT_EQ(io->seek(2), 2);
  EXPECT_EQ(io->write("--", 2), 2);   // before the pending window: straight to the file
  close_stack(io);
  EXPECT_EQ(file_content(p), "ab--efghijklmnopqrstuvwxyz0123456789012345678901234567890123XY");
}

TEST_F(IOTest, WriteBeforeWindowGoesToFile) {
  std::string p = path("b.bin");
  make_file(p, "................................");
  IOSystem* io = open_stack(p, IO_RDWR, 16);
  EXPECT_EQ(io->seek(20), 20);
  EXPECT_EQ(io->write("WW", 2), 2);       // window at 20
  EXPECT_EQ(io->seek(16), 16);            // before the window
  EXPECT_EQ(io->write("bbbbbb", 6), 6);   // 4 bytes to the file, then the window
  close_stack(io);
  EXPECT_EQ(file_content(p), "................bbbbbb..........");
}

TEST_F(IOTest, BypassWriteDropsStaleReadAhead) {
  std::string p = path("st.bin");
  make_file(p, std::string(64, 'o'));
  IOSystem* io = open_stack(p, IO_RDWR, 16);
  EXPECT_EQ(read_all(io, 2), "oo");   // clean window [0, 16)
  EXPECT_EQ(io->seek(20), 20);
  std::string big(16, 'N');
  EXPECT_EQ(io->write(big.data(), 16), 16);
  EXPECT_EQ(io->seek(20), 20);
  EXPECT_EQ(read_all(io, 4), "NNNN");
  close_stack(io);
}

TEST_F(IOTest, BufferDescriptionAndTrace) {
  std::string p = path("d.bin");
  make_file(p, "abc");
  IOSystem* io = new ("IOSys::file") IOSys_File(p.c_str(), IO_RDONLY);
  io_trace = true;
  push_buffer(io, 16, 0);
  EXPECT_EQ(read_all(io, 2), "ab");
  std::string text;
  io->describe([](void* ctx, const char* t) { *static_cast<std::string*>(ctx) += t; }, &text);
  EXPECT_EQ(text, "[3:16]\"" + p + "\"");
  pop_buffer(io);
  std::string q = "\"" + p + "\"";
  EXPECT_EQ(captured,
            "IO Debug: [0:16]" + q +
                " [Allocate: size=16]\n"
                "IO Debug: [0:16]" +
                q +
                " [shift: 0 -> 0]\n"
                "IO Debug: [3:16]" +
                q +
                " [preread: @0 #3]\n"
                "IO Debug: [3:16]" +
                q + " [Release: size=16]\n");
  close_stack(io);
}

TEST_F(IOTest, BufferSizeChanges) {
  std::string p = path("z.bin");
  make_file(p, "0123456789");
  IOSystem* io = new ("IOSys::file") IOSys_File(p.c_str(), IO_RDONLY);
  IOSystem* file = io;
  EXPECT_EQ(set_buffer_size(io, 0), 0);   // nothing to remove
  EXPECT_EQ(io, file);
  EXPECT_EQ(set_buffer_size(io, 1), 0);   // 16-byte buffer, none before
  ASSERT_NE(dynamic_cast<IOBuffer*>(io), nullptr);
  EXPECT_EQ(static_cast<IOBuffer*>(io)->size, 16u);
  IOSystem* first = io;
  EXPECT_EQ(set_buffer_size(io, 16), 16);   // unchanged
  EXPECT_EQ(io, first);
  EXPECT_EQ(read_all(io, 3), "012");
  EXPECT_EQ(set_buffer_size(io, 40), 16);   // resized to 48; position kept
  EXPECT_EQ(static_cast<IOBuffer*>(io)->size, 48u);
  EXPECT_EQ(read_all(io, 3), "345");
  EXPECT_EQ(set_buffer_size(io, -5), 48);   // removed
  EXPECT_EQ(io, file);
  EXPECT_EQ(read_all(io, 3), "678");
  close_stack(io);
  IOSystem* closed = &io_closed;
  EXPECT_EQ(set_buffer_size(closed, 16), 0);
  push_buffer(closed, 16, 0);
  EXPECT_EQ(closed, &io_closed);
  EXPECT_EQ(captured, "");
}

// ---- descriptors ------------------------------------------------------------------

TEST_F(IOTest, OpenFailures) {
  struct Case {
    std::string path;
    int mode;
    int err;
  };
  make_file(path("exists"), "x");
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  const Case cases[] = {
      {path("missing"), IO_RDONLY, ENOENT},
      {path("no/such/dir"), IO_WRONLY | IO_CREAT, ENOENT},
      {path("sub"), IO_RDONLY, EISDIR},
      {path("sub"), IO_RDWR, EISDIR},
      {path("exists"), IO_WRONLY | IO_CREAT | IO_EXCL, EEXIST},
      {path("exists"), IO_WRONLY | IO_RDWR, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " mode " + std::to_string(c.mode));
    errno = 0;
    auto* f = new ("IOSys::file") IOSys_File(c.path.c_str(), c.mode);
    EXPECT_LT(f->fd, 0);
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(f->read(nullptr, 4), -1);
    EXPECT_TRUE(f->is_at_eos());
    delete f;   // discarded without close: nothing stays allocated
  }
  EXPECT_EQ(file_content(path("exists")), "x");
}

TEST_F(IOTest, ModeWords) {
  std::string p = path("m.bin");
  make_file(p, "0123456789");
  IOSystem* io = open_stack(p, IO_WRONLY | IO_CREAT | IO_BINARY, 0);   // not truncated
  EXPECT_EQ(io->write("ab", 2), 2);
  close_stack(io);
  EXPECT_EQ(file_content(p), "ab23456789");
  io = open_stack(p, IO_WRONLY | IO_APPEND | IO_TEXT, 0);
  EXPECT_EQ(io->write("Z", 1), 1);
  close_stack(io);
  EXPECT_EQ(file_content(p), "ab23456789Z");
  io = open_stack(p, IO_WRONLY | IO_TRUNC, 0);
  EXPECT_EQ(io->get_length(), 0);
  close_stack(io);
  std::string q = path("new.bin");
  io = open_stack(q, IO_WRONLY | IO_CREAT | IO_EXCL, 0);
  close_stack(io);
  struct stat st;
  ASSERT_EQ(stat(q.c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST_F(IOTest, CloseKeepsStandardDescriptors) {
  int spare = dup(1);
  ASSERT_GT(spare, 2);
  auto* out = new ("IOSys::defstream") IOSys_File(1, "SysOut");
  auto* other = new ("IOSys::defstream") IOSys_File(spare, "Spare");
  EXPECT_TRUE(out->close());
  EXPECT_TRUE(other->close());
  EXPECT_NE(fcntl(1, F_GETFD), -1);
  EXPECT_EQ(fcntl(spare, F_GETFD), -1);   // wrapped descriptors above 2 are closed
  delete out;
  delete other;
}

TEST_F(IOTest, PipeEndIsFoundByReading) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "hi", 2), 2);
  ::close(fds[1]);
  auto* f = new ("IOSys::defstream") IOSys_File(fds[0], "pipe");
  EXPECT_FALSE(f->is_at_eos());
  EXPECT_FALSE(f->is_at_eos());
  std::string got = read_all(f, 2);   // the peeked byte comes first
  got += read_all(f, 2);
  EXPECT_EQ(got, "hi");
  EXPECT_TRUE(f->is_at_eos());
  EXPECT_EQ(f->tell(), -1);
  EXPECT_TRUE(f->close());
  delete f;
}

// ---- the closed back end -------------------------------------------------------------

TEST_F(IOTest, ClosedBackEndRejectsEverything) {
  IOSystem& c = io_closed;
  unsigned char b = 7;
  struct Case {
    const char* word;
    long result;
    long expected;
  };
  const Case cases[] = {
      {"read", c.read(&b, 1), 0},
      {"write", c.write(&b, 1), 0},
      {"get", c.get(b), false},
      {"put", c.put(b), true},
      {"skip", c.skip(5), 0},
      {"seek", c.seek(5), 0},
      {"tell", c.tell(), 0},
      {"sync", c.sync(), false},
      {"is_at_eos", c.is_at_eos(), true},
      {"get_length", c.get_length(), 0},
      {"set_length", c.set_length(3), 0},
      {"is_console", c.is_console(), false},
      {"close", c.close(), true},
  };
  std::string expected;
  for (const Case& k : cases) {
    EXPECT_EQ(k.result, k.expected) << k.word;
    expected += std::string("Illegal stream operation: ") + k.word + " <>\n";
  }
  EXPECT_EQ(captured, expected);
  EXPECT_EQ(b, 7);   // get yielded no byte
  captured.clear();
  EXPECT_EQ(c.info(), nullptr);
  EXPECT_EQ(captured, "");
}

TEST_F(IOTest, ClosedBufferForwardsToClosedBackEnd) {
  std::string p = path("c.bin");
  IOSystem* io = open_stack(p, IO_RDWR | IO_CREAT, 16);
  EXPECT_EQ(io->write("abc", 3), 3);
  EXPECT_TRUE(io->close());
  EXPECT_EQ(file_content(p), "abc");
  captured.clear();
  EXPECT_FALSE(io->is_console());
  EXPECT_EQ(captured, "Illegal stream operation: is_console <>\n");
  delete io;
}

}   // namespace
