// Case tables of the codecs: the byte form of each code at every boundary,
// decoding of invalid and cut-short input, both byte orders, the two-pass
// string conversions and the refusal of results past the longest string.
#include "textio/codec.h"
#include "textio/unicode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Codes = std::vector<uint32_t>;
using Bytes = std::vector<unsigned char>;

class VecChars : public CharStream {
public:
  Codes codes;
  bool put(int c) override {
    codes.push_back((uint32_t)c);
    return true;
  }
};

class VecBytes : public ByteStream {
public:
  Bytes bytes;
  bool put(int b) override {
    bytes.push_back((unsigned char)b);
    return true;
  }
};

class CodesIn : public CharStream {
  Codes codes;
  size_t at = 0;

public:
  explicit CodesIn(Codes c) : codes(std::move(c)) {}
  int get() override { return at < codes.size() ? (int)codes[at++] : -1; }
};

Bytes enc(SCodec& c, Codes codes) {
  CodesIn src(std::move(codes));
  VecBytes out;
  c.encode(src, out);
  return out.bytes;
}

Codes dec(SCodec& c, Bytes bytes) {
  StringByteS src(bytes.data(), bytes.size());
  VecChars out;
  c.decode(src, out);
  return out.codes;
}

constexpr uint32_t R = REPLACEMENT_CHAR;

TEST(Codec, Utf8EncodesEachLengthAtItsBoundaries) {
  UTF8_SCodec u8;
  struct Case {
    uint32_t code;
    Bytes bytes;
  } cases[] = {
      {0x7F, {0x7F}},
      {0x80, {0xC2, 0x80}},
      {0x7FF, {0xDF, 0xBF}},
      {0x800, {0xE0, 0xA0, 0x80}},
      {0xFFFF, {0xEF, 0xBF, 0xBF}},
      {0x10000, {0xF0, 0x90, 0x80, 0x80}},
      {0x10FFFF, {0xF4, 0x8F, 0xBF, 0xBF}},
      {0x200000, {0xF8, 0x88, 0x80, 0x80, 0x80}},
      {0x7FFFFFFF, {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}},
      {0x80000000, {0xEF, 0xBF, 0xBD}},   // no six-byte form: U+FFFD
      {0xD800, {0xED, 0xA0, 0x80}},       // surrogates pass
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enc(u8, {c.code}), c.bytes) << std::hex << c.code;
    if (c.code < 0x80000000u) { EXPECT_EQ(dec(u8, c.bytes), Codes{c.code}) << std::hex << c.code; }
  }
}

TEST(Codec, Utf8DecodesInvalidInput) {
  UTF8_SCodec u8;
  EXPECT_EQ(dec(u8, {0xC0, 0x80}), Codes{0});   // over-long forms give their value
  EXPECT_EQ(dec(u8, {0xE0, 0x80, 0x80}), Codes{0});
  EXPECT_EQ(dec(u8, {0x80, 0xBF, 0x41}), (Codes{R, R, 0x41}));   // continuation bytes leading
  EXPECT_EQ(dec(u8, {0xFE, 0xFF}), (Codes{R, R}));
  EXPECT_EQ(dec(u8, {0x41, 0xE2, 0x82}), (Codes{0x41, R}));   // cut short by the end
  EXPECT_EQ(dec(u8, {0xF0}), Codes{R});
  EXPECT_EQ(dec(u8, {0xE2, 0x41, 0x42}), Codes{0x2042});   // any byte continues a sequence
  EXPECT_EQ(dec(u8, {}), Codes{});
}

TEST(Codec, Utf16BothOrders) {
  UTF16_SCodec le(false), be(true);
  EXPECT_EQ(enc(le, {0x1F600}), (Bytes{0x3D, 0xD8, 0x00, 0xDE}));
  EXPECT_EQ(enc(be, {0x1F600}), (Bytes{0xD8, 0x3D, 0xDE, 0x00}));
  EXPECT_EQ(dec(le, {0x3D, 0xD8, 0x00, 0xDE}), Codes{0x1F600});
  EXPECT_EQ(dec(be, {0xD8, 0x3D, 0xDE, 0x00}), Codes{0x1F600});
  EXPECT_EQ(enc(le, {0x110000}), (Bytes{0xFD, 0xFF}));   // past what a pair carries
  EXPECT_EQ(enc(be, {0xDC00}), (Bytes{0xDC, 0x00}));
}

TEST(Codec, Utf16DecodesBrokenUnits) {
  UTF16_SCodec le(false);
  EXPECT_EQ(dec(le, {0x00, 0xD8, 0x41, 0x00}), Codes{});                     // high, then no low: both go
  EXPECT_EQ(dec(le, {0x00, 0xDC, 0x41, 0x00}), (Codes{0xDC00, 0x41}));       // a lone low one stays
  EXPECT_EQ(dec(le, {0x41, 0x00, 0x42}), Codes{0x41});                       // an odd last byte ends it
  EXPECT_EQ(dec(le, {0x41, 0x00, 0x00, 0xD8}), Codes{0x41});                 // a high one at the end
  EXPECT_EQ(dec(le, {0x00, 0xD8, 0x00, 0xD8, 0x00, 0xDC}), Codes{0xDC00});   // high, high: both go
}

TEST(Codec, Utf32AndSmbc) {
  UTF32_SCodec le(false), be(true);
  EXPECT_EQ(enc(le, {0x41}), (Bytes{0x41, 0, 0, 0}));
  EXPECT_EQ(enc(be, {0x41}), (Bytes{0, 0, 0, 0x41}));
  EXPECT_EQ(dec(le, {1, 2, 3, 4, 5, 6}), Codes{0x04030201});
  SMBC_SCodec sm;
  struct Case {
    uint32_t code;
    Bytes bytes;
  } cases[] = {
      {0xF7, {0xF7}},
      {0xF8, {0xFF, 0xF8}},
      {0x1234, {0xFE, 0x34, 0x12}},
      {0x123456, {0xFD, 0x56, 0x34, 0x12}},
      {0x12345678, {0xFC, 0x78, 0x56, 0x34, 0x12}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enc(sm, {c.code}), c.bytes);
    EXPECT_EQ(dec(sm, c.bytes), Codes{c.code});
  }
  EXPECT_EQ(dec(sm, {0xF8, 0xFB}), (Codes{0xF8, 0xFB}));
  EXPECT_EQ(dec(sm, {0x41, 0xFD, 0x01}), (Codes{0x41, R}));   // cut short
}

TEST(Codec, CodePageAndHexDump) {
  S_string table;
  char* p = table.alloc("test", 4, 0);
  std::memcpy(p, "xyxz", 4);
  table.link();
  X_String* name = new ("test") X_String("t");
  CodePage_SCodec cp(name, table, '?');
  table.unlink();
  EXPECT_EQ(enc(cp, {'x', 'y', 'z', 2, 0x263A}), (Bytes{0, 1, 3, '?', '?'}));   // x twice: the lower byte
  EXPECT_EQ(dec(cp, {0, 1, 2, 3, 4, 200}), (Codes{'x', 'y', 'x', 'z', 4, 200}));

  HexDump_SCodec hx;
  auto text = [](const char* s) { return Bytes(s, s + std::strlen(s)); };
  EXPECT_EQ(enc(hx, {0x4E2D, 0, 10}), text("[4E2D][][A]"));
  EXPECT_EQ(dec(hx, text("[41][42]")), (Codes{'A', 'B'}));
  EXPECT_EQ(dec(hx, text("41]")), Codes{'A'});
  EXPECT_EQ(dec(hx, text("[4g1]zz]")), (Codes{0x401, 0x40100}));
  EXPECT_EQ(dec(hx, text("[FFFFFFFF][100000000]")), (Codes{0xFFFFFFFF, 0}));
}

// A codec that makes a megabyte of each character (counted at once when
// only counted: a test of the size check, not of writing).
class Bloat : public SCodec {
public:
  int64_t encode(CharStream& src, ByteStream& sink) override {
    auto* count = dynamic_cast<CountByteS*>(&sink);
    for (int c; (c = src.get()) != -1;) {
      if (count) {
        count->count += 1 << 20;
        continue;
      }
      for (int k = 0; k < (1 << 20); k++) sink.put(c);
    }
    return 0;
  }
};

TEST(Codec, StringConversionsInTwoPasses) {
  UTF8_SCodec u8;
  S_string s;
  char* p = s.alloc("test", 3, 2);
  uint32_t codes[3] = {0x41, 0x263A, 0x1F600};
  std::memcpy(p, codes, sizeof codes);
  s.link();
  S_string bytes;
  uint64_t needed = 0;
  ASSERT_TRUE(codec_encode_string(u8, s, bytes, needed));
  EXPECT_EQ(needed, 8u);
  EXPECT_EQ(std::string(bytes.buffer->chars(), bytes.length), "A\xE2\x98\xBA\xF0\x9F\x98\x80");
  S_string back;
  ASSERT_TRUE(codec_decode_bytes(u8, bytes.buffer->chars(), bytes.length, 2, back, needed));
  EXPECT_TRUE(back.same_bytes(s));
  back.relink();
  bytes.relink();
  // More bytes than a string may hold: counted, refused, nothing made.
  Bloat bloat;
  S_string many;
  char* q = many.alloc("test", 3000, 0);
  std::memset(q, 'a', 3000);
  many.link();
  S_string none;
  EXPECT_FALSE(codec_encode_string(bloat, many, none, needed));
  EXPECT_EQ(needed, 3000ull << 20);
  EXPECT_EQ(none.buffer, nullptr);
  many.unlink();
  s.unlink();
}

TEST(Codec, SourcesReadThroughTheCodePage) {
  UC_CodePage_Map page("t");
  ASSERT_TRUE(page.set_range(0xA4, 0x20AC, 1));
  page.build_reverse();
  current_codepage = &page;
  unsigned char byte = 0xA4;
  StringCharS src(0, &byte, 1);
  EXPECT_EQ(src.get(), 0x20AC);
  EXPECT_EQ(src.get(), -1);
  unsigned char out = 0;
  StringCharS sink(0, &out, 1);
  EXPECT_TRUE(sink.put(0x20AC));
  EXPECT_FALSE(sink.put(0x41));   // full
  EXPECT_EQ(out, 0xA4);
  current_codepage = nullptr;
  uint32_t all_set = 0xFFFFFFFFu;
  StringCharS wide(2, &all_set, 1);
  EXPECT_EQ(wide.get(), REPLACEMENT_CHAR);   // -1 would end the source
}

}   // namespace
