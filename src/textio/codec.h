// Character codecs: values that turn character codes into bytes (encode)
// and bytes into character codes (decode), the character and byte sources
// and sinks they read and write, the two-pass string conversions built on
// them, and the constructor prefix of the stream module's codec_* builtins.
#pragma once
#include <cstddef>
#include <cstdint>
#include "core/prefix.h"

class Args;
class Logger;

// A source or sink of character codes; -1 (all bits set) ends a source.
class CharStream {
public:
  virtual int get();            // the next code, or -1 at the end
  virtual bool put(int code);   // false when the sink is full
  virtual ~CharStream() = default;
};

// A source or sink of bytes 0..255; -1 ends a source.
class ByteStream {
public:
  virtual int get();
  virtual bool put(int byte);
  virtual ~ByteStream() = default;
};

// Sinks that only count; 64-bit, so that a count past any string's length
// is seen as such rather than wrapped.
class CountByteS : public ByteStream {
public:
  int64_t count = 0;
  bool put(int) override {
    count++;
    return true;
  }
};

class CountCharS : public CharStream {
public:
  int64_t count = 0;
  bool put(int) override {
    count++;
    return true;
  }
};

// Bytes of an existing buffer.
class StringByteS : public ByteStream {
public:
  unsigned char* cur;
  unsigned char* end;
  StringByteS(void* p, size_t n) : cur(static_cast<unsigned char*>(p)), end(cur + n) {}
  int get() override { return cur == end ? -1 : *cur++; }
  bool put(int byte) override {
    if (cur == end) return false;
    *cur++ = (unsigned char)byte;
    return true;
  }
};

// Characters of an existing buffer of a width (0: 1 byte, 1: 2, 2: 4 per
// character); 1-byte characters go through the current code page. A 32-bit
// character with all bits set reads as U+FFFD, since -1 would end the source.
class StringCharS : public CharStream {
public:
  unsigned char* cur;
  unsigned char* end;
  unsigned char width;
  StringCharS(unsigned char w, void* p, size_t count)
      : cur(static_cast<unsigned char*>(p)), end(cur + (count << w)), width(w) {}
  int get() override;
  bool put(int code) override;
};

constexpr int REPLACEMENT_CHAR = 0xFFFD;   // what an undecodable input becomes

class SCodec : public Expr {
public:
  VType evalV(VDatum& out, bool evaluate) override;
  bool ident(VType kind, VDatum& cell) override;
  void log(Logger& l) override;
  // Each converts until its source ends and answers the number of
  // characters converted. No codec keeps state between calls, so two runs
  // over the same input give the same output.
  virtual int64_t encode(CharStream& src, ByteStream& sink);
  virtual int64_t decode(ByteStream& src, CharStream& sink);
  virtual void describe(Logger& l);
};

class UTF8_SCodec : public SCodec {
public:
  int64_t encode(CharStream& src, ByteStream& sink) override;
  int64_t decode(ByteStream& src, CharStream& sink) override;
  void describe(Logger& l) override;
};

class UTF16_SCodec : public SCodec {
public:
  bool big_endian;
  explicit UTF16_SCodec(bool be) : big_endian(be) {}
  int64_t encode(CharStream& src, ByteStream& sink) override;
  int64_t decode(ByteStream& src, CharStream& sink) override;
  void describe(Logger& l) override;
};

class UTF32_SCodec : public SCodec {
public:
  bool big_endian;
  explicit UTF32_SCodec(bool be) : big_endian(be) {}
  int64_t encode(CharStream& src, ByteStream& sink) override;
  int64_t decode(ByteStream& src, CharStream& sink) override;
  void describe(Logger& l) override;
};

class SMBC_SCodec : public SCodec {
public:
  int64_t encode(CharStream& src, ByteStream& sink) override;
  int64_t decode(ByteStream& src, CharStream& sink) override;
  void describe(Logger& l) override;
};

class CodePage_SCodec : public SCodec {
public:
  uint32_t table[256];   // the code of each byte
  unsigned char fallback;
  Expr* name;   // the name string, linked
  // `table` from a string: its i-th character's code for i below its
  // length, i itself beyond.
  CodePage_SCodec(Expr* name_string, const S_string& table_string, unsigned char fallback_byte);
  ~CodePage_SCodec() override;
  int64_t encode(CharStream& src, ByteStream& sink) override;
  int64_t decode(ByteStream& src, CharStream& sink) override;
  void describe(Logger& l) override;

private:
  // The codes in ascending order, each with the lowest byte that has it:
  // encoding looks a code up here instead of scanning the table.
  struct Entry {
    uint32_t code;
    uint32_t byte;
  };
  Entry sorted[256];
  int byte_of(uint32_t code) const;   // -1 when the table has no such code
};

class HexDump_SCodec : public SCodec {
public:
  int64_t encode(CharStream& src, ByteStream& sink) override;
  int64_t decode(ByteStream& src, CharStream& sink) override;
  void describe(Logger& l) override;
};

// ---- conversions of strings -------------------------------------------------------------
// Both run the codec twice: into a counting sink to learn the size, then
// into the new string. They answer false, with `out` empty and the size
// that was needed in `needed`, when the result would be too long.

// The 8-bit string of the bytes the codec makes of s's characters ("String/encode").
bool codec_encode_string(SCodec& codec, const S_string& s, S_string& out, uint64_t& needed);
// The string of character size `size` holding the characters the codec
// makes of `n` bytes ("String/decode").
bool codec_decode_bytes(SCodec& codec, const void* bytes, size_t n, unsigned char size, S_string& out,
                        uint64_t& needed);

// ---- the constructor builtins --------------------------------------------------------------

// A codec_* builtin: its factory makes the codec from the arguments, or
// answers null (the call then gives no value).
using CodecFactory = SCodec* (*)(Args& a);

class P_SCodec : public Prefix {
public:
  CodecFactory factory;
  P_SCodec(const char* name, unsigned code, CodecFactory f) : Prefix(name, code), factory(f) {}
  VType evalV(VDatum& out, Expr* args) override;
};

SCodec* make_codec_utf8(Args& a);
SCodec* make_codec_utf16(Args& a);
SCodec* make_codec_utf32(Args& a);
SCodec* make_codec_smbc(Args& a);
SCodec* make_codec_codepage(Args& a);
SCodec* make_codec_hexdump(Args& a);
