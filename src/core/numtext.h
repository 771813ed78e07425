// Number text: formatting of 32-bit integers and doubles into character sinks,
// parsing them back from character sources, and allocation-free fast paths.
#pragma once
#include <cstdint>

// Abstract character sink. The four operations keep this slot order.
class FormatGen {
public:
  virtual void put_char(char c) = 0;
  virtual void put_fill(char c, unsigned count) = 0;
  virtual void put_text(const char* text) = 0;
  virtual void put_chars(const char* p, unsigned count) = 0;

protected:
  FormatGen() = default;
  FormatGen(const FormatGen&) = default;
  FormatGen& operator=(const FormatGen&) = default;
  ~FormatGen() = default;   // sinks live on the stack; never deleted through the base
};

// Sink over a fixed byte buffer (not owned). put_char drops a character that
// does not fit; the other three write all their characters or none.
class FormatString final : public FormatGen {
public:
  FormatString(char* buf, unsigned cap) : buf(buf), len(0), cap(cap) {}

  void put_char(char c) override;
  void put_fill(char c, unsigned count) override;
  void put_text(const char* text) override;
  void put_chars(const char* p, unsigned count) override;

  const char* data() const { return buf; }
  unsigned length() const { return len; }

private:
  char* buf;
  unsigned len;
  unsigned cap;
};

// The sink over a stream, FormatOutput, lives with the streams (textio/stream.h).

// Abstract character source: get_char returns the next code, 0 at the end.
class ParseGen {
public:
  virtual uint32_t get_char() = 0;

protected:
  ParseGen() = default;
  ParseGen(const ParseGen&) = default;
  ParseGen& operator=(const ParseGen&) = default;
  ~ParseGen() = default;
};

// Source over `length` characters of size code 0 (8-bit), 1 (16-bit) or
// 2 (32-bit). Bytes go through the current code page. Any other size code reads
// as empty text.
class ParseChars final : public ParseGen {
public:
  ParseChars(const void* data, unsigned length, int size_code);
  uint32_t get_char() override;

private:
  const unsigned char* cursor;
  unsigned remaining;
  int size_code;
};

// Digits of `value` in `base` (2..36; any other base writes nothing); `upper`
// selects "A".."Z" over "a".."z" for digits above 9. No sign, no padding.
void format_unsigned(FormatGen& out, uint32_t value, int base, bool upper);
// As format_unsigned with a leading "-" for negative values.
void format_signed(FormatGen& out, int32_t value, int base, bool upper);
// notation 0 = fixed (`digits` decimals), 1 = exponential (`digits`
// significant, `lead` of them before the point), 2 = general (any other value
// acts as 2). `digits` and `lead` are clamped to +-(1 << 20).
void format_float(FormatGen& out, double x, int notation, int32_t digits, int32_t lead);

int32_t parse_fixed(ParseGen& in, int base);
double parse_float(ParseGen& in);

// Fast paths: the texts of format_signed (base 10) and of format_float
// (general, digits 8, lead 1), NUL-terminated; return the length without NUL.
int fixed_to_text(char* buf /* >= 12 bytes */, int32_t v);
int float_to_text(char* buf /* >= 40 bytes */, double x);

// The decimal text of format_signed written straight into place: its length,
// then the digits (with the sign) into exactly that many bytes.
inline unsigned fixed_text_length(int32_t v) {
  uint32_t u = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
  unsigned n = u < 10           ? 1
               : u < 100        ? 2
               : u < 1000       ? 3
               : u < 10000      ? 4
               : u < 100000     ? 5
               : u < 1000000    ? 6
               : u < 10000000   ? 7
               : u < 100000000  ? 8
               : u < 1000000000 ? 9
                                : 10;
  return v < 0 ? n + 1 : n;
}
inline void fixed_text_write(char* dst, int32_t v, unsigned length) {
  static constexpr char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  uint32_t u = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
  char* p = dst + length;
  while (u >= 100) {
    unsigned pair = u % 100;
    u /= 100;
    *--p = pairs[2 * pair + 1];
    *--p = pairs[2 * pair];
  }
  if (u >= 10) {
    *--p = pairs[2 * u + 1];
    *--p = pairs[2 * u];
  } else {
    *--p = (char)('0' + u);
  }
  if (v < 0) *--p = '-';
}

// Fast parses over 8-bit text with the rules of parse_fixed / parse_float.
int32_t text_to_fixed(const char* text, unsigned len, int base);
double text_to_float(const char* text, unsigned len);
