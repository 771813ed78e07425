// Compiled modules below what scripts reach: the bytes of single
// expressions (32-bit strings among them, which no script can make yet),
// the varint reader's limits, and the exporter's pointer set against a
// plain set.
#include <gtest/gtest.h>
#include "capture_log.h"

#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "compiled/exporter.h"
#include "compiled/importer.h"
#include "core/memory.h"
#include "program/module.h"
#include "textio/stream.h"

namespace {

using Bytes = std::vector<unsigned char>;

class Compiled : public ::testing::Test {
protected:
  CaptureLog log;
  Logger* saved = nullptr;
  char path[64] = "/tmp/compiled_test_XXXXXX";
  int baseline = 0;

  void SetUp() override {
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    saved = syslog;
    syslog = &log;
    system_streams_create();
    // The capture and the test framework's trace stack keep their storage.
    log.text.reserve(1 << 16);
    { SCOPED_TRACE("warm-up"); }
    baseline = mem_live_blocks();
  }
  void TearDown() override {
    EXPECT_EQ(mem_live_blocks(), baseline) << "blocks left behind";
    system_streams_release();
    syslog = saved;
    unlink(path);
  }

  // The bytes the exporter writes for one expression.
  Bytes written(Expr* e) {
    Stream* out = new Stream();
    link(out);
    EXPECT_TRUE(out->open_path(path, IO_WRONLY | IO_CREAT | IO_TRUNC | IO_BINARY));
    {
      Exporter x(out, nullptr);
      x.put_expr(e);
      EXPECT_TRUE(x.ok());
    }
    out->close();
    unlink_node(out);
    Bytes b;
    FILE* f = std::fopen(path, "rb");
    for (int c; (c = std::fgetc(f)) != EOF;) b.push_back((unsigned char)c);
    std::fclose(f);
    return b;
  }
  static void unlink_node(Expr* e) { unlink(e); }
};

X_String* wide32(std::initializer_list<uint32_t> codes) {
  S_string s;
  char* p = s.alloc("test/wide32", (unsigned)codes.size(), 2);
  size_t i = 0;
  for (uint32_t c : codes) {
    std::memcpy(p + 4 * i, &c, 4);
    i++;
  }
  return new X_String(s);
}

TEST_F(Compiled, ExpressionBytesAndBack) {
  struct Case {
    const char* what;
    Expr* value;
    Bytes bytes;
  } cases[] = {
      {"0", new X_Fixed(0), {2}},
      {"2097151", new X_Fixed(2097151), {3, 0xFF, 0xFF, 0x7F}},
      {"2097152", new X_Fixed(2097152), {1, 0x00, 0x00, 0x20, 0x00}},
      {"-2097151", new X_Fixed(-2097151), {4, 0xFF, 0xFF, 0x7F}},
      {"-2097152", new X_Fixed(-2097152), {1, 0x00, 0x00, 0xE0, 0xFF}},
      {"INT32_MIN", new X_Fixed(INT32_MIN), {1, 0x00, 0x00, 0x00, 0x80}},
      {"a 32-bit character", wide32({0x1F600}), {21, 0x00, 0xF6, 0x01, 0x00}},
      {"a 32-bit string",
       wide32({0x1F600, 'A', 0x10FFFF}),
       {22, 3, 0x00, 0xF6, 0x01, 0x00, 'A', 0, 0, 0, 0xFF, 0xFF, 0x10, 0x00}},
      {"a 16-bit string", new X_String("\x41\x00\x42\x01", 2, 1), {10, 2, 0x41, 0x00, 0x42, 0x01}},
      {"a pair", new X_List(new X_Fixed(1), new X_Fixed(2)), {11, 3, 1, 3, 2}},
      {"[1 2 3 :]",
       new X_List(new X_Fixed(1), new X_List(new X_Fixed(2), new X_List(new X_Fixed(3), nullptr))),
       {12, 2, 3, 1, 3, 2, 3, 3, 0}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    link(c.value);
    Bytes b = written(c.value);
    EXPECT_EQ(b, c.bytes);
    Importer im(nullptr, nullptr, b.data(), b.size());
    Expr* back = link(im.read_expr());
    ASSERT_NE(back, nullptr);
    EXPECT_FALSE(im.at_end());
    EXPECT_EQ(im.remaining(), 0u);
    EXPECT_TRUE(identX(back, c.value));
    if (X_String* s = dynamic_cast<X_String*>(c.value)) {
      EXPECT_EQ(static_cast<X_String*>(back)->str.char_size(), s->str.char_size());
    }
    unlink(back);
    unlink(c.value);
  }
  EXPECT_EQ(log.take(), "");
}

TEST_F(Compiled, TruncatedExpressionsReadAsNothing) {
  const Bytes cases[] = {
      {22, 3, 0x00, 0xF6},           // a 32-bit string longer than the input
      {12, 0xFF, 0xFF, 0xFF, 0x0F},  // a chain of more pairs than bytes
      {16, 2, 0xFF, 0xFF, 0x03},     // a block counting more statements than bytes
      {11, 11, 11, 3},               // pairs cut short
      {5, 0, 0, 0},                  // a float of three bytes
  };
  for (const Bytes& b : cases) {
    Importer im(nullptr, nullptr, b.data(), b.size());
    EXPECT_EQ(im.read_expr(), nullptr);
    EXPECT_TRUE(im.at_end());
    EXPECT_EQ(im.get_byte(), -1);
  }
  EXPECT_EQ(log.take(), "");
}

// At most six bytes; the groups beyond 32 bits are ignored, and a seventh
// byte belongs to what follows.
TEST_F(Compiled, VarintLimits) {
  struct Case {
    Bytes bytes;
    uint32_t value;
    size_t left;
  } cases[] = {
      {{0x00}, 0, 0},
      {{0x7F}, 127, 0},
      {{0x80, 0x01}, 128, 0},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFFFFFFu, 0},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0xFFFFFFFFu, 0},
      {{0x81, 0x80, 0x80, 0x80, 0x80, 0x7F}, 1, 0},
      {{0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x05}, 1, 1},
  };
  for (Case& c : cases) {
    Importer im(nullptr, nullptr, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(im.get_varint(), c.value);
    EXPECT_EQ(im.remaining(), c.left);
  }
}

TEST(PointerSetTest, AgreesWithASet) {
  std::mt19937 rng(12345);
  PointerSet ours;
  std::set<const void*> plain;
  std::vector<char> arena(4096);
  for (int step = 0; step < 200000; step++) {
    const void* p = &arena[rng() % arena.size()];
    switch (rng() % 3) {
      case 0:
        ours.insert(p);
        plain.insert(p);
        break;
      case 1:
        ours.erase(p);
        plain.erase(p);
        break;
      default: ASSERT_EQ(ours.contains(p), plain.count(p) == 1) << "step " << step;
    }
  }
  for (size_t i = 0; i < arena.size(); i++) ASSERT_EQ(ours.contains(&arena[i]), plain.count(&arena[i]) == 1);
}

}   // namespace
