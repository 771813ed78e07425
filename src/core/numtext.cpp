// Number text: the integer and float layouts shared by the sink and buffer
// paths, and the parsers for both source kinds. Float digits come from the
// binary arithmetic the text is defined by, not from exact decimal values.
#include "core/numtext.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/chars.h"

// ---- sinks and sources -----------------------------------------------------

void FormatString::put_char(char c) {
  if (len < cap) buf[len++] = c;
}

void FormatString::put_fill(char c, unsigned count) {
  if (count > cap - len) return;
  std::memset(buf + len, c, count);
  len += count;
}

void FormatString::put_text(const char* text) { put_chars(text, unsigned(std::strlen(text))); }

void FormatString::put_chars(const char* p, unsigned count) {
  if (count > cap - len) return;
  std::memcpy(buf + len, p, count);
  len += count;
}

ParseChars::ParseChars(const void* data, unsigned length, int size_code)
    : cursor(static_cast<const unsigned char*>(data)),
      remaining(size_code >= 0 && size_code <= 2 && data ? length : 0),
      size_code(size_code) {}

uint32_t ParseChars::get_char() {
  if (remaining == 0) return 0;
  --remaining;
  switch (size_code) {
    case 0: {
      unsigned char b = *cursor++;
      return byte_code(b);
    }
    case 1: {
      uint16_t u;   // the array need not be aligned
      std::memcpy(&u, cursor, 2);
      cursor += 2;
      return u;
    }
    default: {
      uint32_t u;
      std::memcpy(&u, cursor, 4);
      cursor += 4;
      return u;
    }
  }
}

namespace {

// Character sink over a FormatGen; empty runs are not passed on.
struct GenSink {
  FormatGen& g;
  void ch(char c) { g.put_char(c); }
  void fill(char c, int n) {
    if (n > 0) g.put_fill(c, unsigned(n));
  }
  void chars(const char* p, int n) {
    if (n > 0) g.put_chars(p, unsigned(n));
  }
  void text(const char* t) { g.put_text(t); }
};

// Character sink over a caller's buffer that is known to be large enough.
struct BufSink {
  char* p;
  void ch(char c) { *p++ = c; }
  void fill(char c, int n) {
    if (n > 0) {
      std::memset(p, c, size_t(n));
      p += n;
    }
  }
  void chars(const char* s, int n) {
    if (n > 0) {
      std::memcpy(p, s, size_t(n));
      p += n;
    }
  }
  void text(const char* t) { chars(t, int(std::strlen(t))); }
};

constexpr int MAX_DIGITS = 18;              // significant digits held; further ones print as "0"
constexpr int32_t DIGITS_LIMIT = 1 << 20;   // bound on digits and lead: keeps sums in range

// Layout of the float text: sign, digits and exponent of notation 0, 1 or 2.
template <class Sink>
void layout_float(Sink& out, double x, int notation, int32_t digits_in, int32_t lead_in) {
  if (std::isnan(x)) return out.text("#NaN");
  if (std::isinf(x)) return out.text(x < 0 ? "-#Inf" : "+#Inf");
  if (notation < 0 || notation > 2) notation = 2;
  const int digits = std::clamp(digits_in, -DIGITS_LIMIT, DIGITS_LIMIT);
  const int lead = std::clamp(lead_in, -DIGITS_LIMIT, DIGITS_LIMIT);
  if (x == 0) {
    if (notation != 0) return out.text("0.");
    out.ch('.');
    return out.fill('0', digits);
  }

  // 0.1 <= m < 1 and |x| = m * 10^e, by pow and then steps of 10 and 0.1.
  double m = std::fabs(x);
  int e = 0;
  if (m < 0.001 || m >= 1000) {
    e = int(std::ceil(std::log10(m)));
    double scale = std::pow(10.0, -e);
    // Below 1e-308 the power itself overflows: it is applied in two steps.
    m = std::isinf(scale) ? m * 1e300 * std::pow(10.0, -e - 300) : m * scale;
  }
  if (m < 0.1) {
    do {
      --e;
      m *= 10;
    } while (m < 0.1);
  } else {
    while (m >= 1) {
      ++e;
      m *= 0.1;
    }
  }

  if (x < 0)
    out.ch('-');
  else if (notation != 2)
    out.ch(' ');

  bool expo, trim = false;
  int n;
  if (notation == 1) {
    expo = true;
    n = std::max(digits, 0);
  } else if (notation == 0) {
    if (digits + e < 0) {   // below a tenth of the last requested place
      if (digits < 0) return out.ch('*');
      out.chars("0.", 2);
      return out.fill('0', digits);
    }
    expo = false;
    n = digits + e;
  } else if ((e > 0 && digits < e) || (e <= 0 && lead - 2 > e)) {
    expo = true;
    n = std::max(std::max(digits, lead), 0);
  } else {
    expo = false;
    trim = true;
    n = std::max(digits, 0);
  }

  // The first q of the n digits are generated (the rest print as "0"); the
  // fraction left after them rounds half up.
  int q = std::min(n, MAX_DIGITS);
  char dig[MAX_DIGITS];
  for (int i = 0; i < q; ++i) {
    m *= 10;
    int d = int(m);
    m -= d;
    dig[i] = char('0' + d);
  }
  if (m >= 0.5) {
    int i = q - 1;
    while (i >= 0 && dig[i] == '9') dig[i--] = '0';
    if (i >= 0) {
      ++dig[i];
    } else {   // carry past the first digit
      ++e;
      dig[0] = '1';
      if (n == 0)
        n = q = 1;
      else if (!expo)
        ++n;
    }
  }
  auto significant = [&] {
    int k = q;
    while (k > 0 && dig[k - 1] == '0') --k;
    return k;
  };

  if (expo) {
    n = significant();
    if (lead < 0) {
      out.ch('.');
      out.fill('0', -lead);
      out.chars(dig, n);
    } else if (lead < n) {
      if (lead == 0)
        out.ch('0');
      else
        out.chars(dig, lead);
      out.ch('.');
      out.chars(dig + lead, n - lead);
    } else {
      out.chars(dig, n);
      out.fill('0', lead - n);
      out.ch('.');
    }
    char ex[16];
    int len = 0;
    ex[len++] = 'e';
    int k = e - lead;
    if (k) ex[len++] = k < 0 ? '-' : '+';
    unsigned u = unsigned(k < 0 ? -k : k);
    char tmp[12];
    int t = 0;
    do {
      tmp[t++] = char('0' + u % 10);
      u /= 10;
    } while (u);
    while (t) ex[len++] = tmp[--t];
    return out.chars(ex, len);
  }

  if (trim) n = significant();
  // Digits [a, b) of the n-digit field: held ones, then zeros.
  auto emit = [&](int a, int b) {
    int held = std::min(b, q);
    if (held > a) out.chars(dig + a, held - a);
    out.fill('0', b - std::max(a, held));
  };
  if (e < 0) {
    out.chars("0.", 2);
    out.fill('0', -e);
    emit(0, n);
  } else if (e <= n) {
    if (e == 0)
      out.ch('0');
    else
      emit(0, e);
    out.ch('.');
    emit(e, n);
  } else if (n > 0) {
    emit(0, n);
    out.fill('0', e - n);
    out.ch('.');
  } else {
    out.ch('*');
  }
}

unsigned digit_of(uint32_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 99;
}

constexpr uint32_t tag3(char a, char b, char c) {
  return uint32_t(uint8_t(a)) << 16 | uint32_t(uint8_t(b)) << 8 | uint8_t(c);
}

struct GenSrc {
  ParseGen& g;
  uint32_t get() { return g.get_char(); }
};

struct ByteSrc {
  const unsigned char* p;
  const unsigned char* end;
  uint32_t get() {
    if (p == end) return 0;
    unsigned char b = *p++;
    return byte_code(b);
  }
};

template <class Src>
uint32_t skip_space(Src& s) {
  uint32_t c;
  do c = s.get();
  while (c == 32 || (c >= 9 && c <= 13));
  return c;
}

// Up to three characters, low 8 bits each, shifted in from the right.
template <class Src>
uint32_t read_tag(Src& s) {
  uint32_t tag = 0;
  for (int i = 0; i < 3; ++i) {
    uint32_t c = s.get();
    if (!c) break;
    tag = tag << 8 | (c & 0xFF);
  }
  return tag;
}

// The first character after the spaces and an optional sign.
template <class Src>
uint32_t after_sign(Src& s, bool& neg) {
  uint32_t c = skip_space(s);
  neg = c == '-';
  return c == '+' || c == '-' ? s.get() : c;
}

template <class Src>
int32_t parse_fixed_from(Src& s, int base) {
  bool neg;
  uint32_t c = after_sign(s, neg);
  if (c == '#') {
    uint32_t tag = read_tag(s);
    if (tag == tag3('M', 'A', 'X')) return INT32_MAX;
    if (tag == tag3('M', 'I', 'N')) return INT32_MIN;
    return 0;
  }
  if (base < 2 || base > 36) return 0;
  uint32_t v = 0;
  for (unsigned dg; (dg = digit_of(c)) < unsigned(base); c = s.get()) v = v * unsigned(base) + dg;
  return int32_t(neg ? 0u - v : v);
}

// x * 10^k, with 10^|k| made by binary powering. Beyond 10^308 the power
// itself overflows although the result may not ("2.5e-308"): the scaling
// then goes in steps of 10^300 first, as long as the value stays finite.
double scale10(double x, int64_t k) {
  if (x == 0 || k == 0) return x;
  for (; k > 308 && std::isfinite(x) && x != 0; k -= 300) x *= 1e300;
  for (; k < -308 && std::isfinite(x) && x != 0; k += 300) x /= 1e300;
  if (x == 0 || std::isinf(x)) return x;
  double p = 1, b = 10.0;
  for (uint64_t u = k < 0 ? 0 - uint64_t(k) : uint64_t(k); u; u >>= 1) {
    if (u & 1) p *= b;
    b *= b;
  }
  return k < 0 ? x / p : x * p;
}

// The value of the kept digits times 10^exponent: the digits are gathered
// in chunks of at most five or six, each added to the scaled sum so far.
double digits_to_float(const unsigned char* digit, int count, int64_t exponent) {
  double acc = 0.0;
  uint32_t chunk = 0;
  int k = 0;
  for (int i = 0; i < count; ++i) {
    chunk = chunk * 10 + digit[i];
    ++k;
    if (chunk > 10000) {
      acc = scale10(acc, k) + chunk;
      chunk = 0;
      k = 0;
    }
  }
  if (k > 0) acc = scale10(acc, k) + chunk;
  return scale10(acc, exponent);
}

template <class Src>
double parse_float_from(Src& s) {
  bool neg;
  uint32_t c = after_sign(s, neg);
  if (c == '#') {
    uint32_t tag = read_tag(s);
    if (tag == tag3('I', 'N', 'F')) return neg ? -HUGE_VAL : HUGE_VAL;
    if (tag == tag3('N', 'A', 'N')) return std::nan("");
    return 0.0;
  }
  unsigned char digit[MAX_DIGITS];
  int kept = 0;
  int64_t scale = 0;   // fraction digits counted (negative) and integer digits dropped
  bool point = false;
  for (;; c = s.get()) {
    if (c >= '0' && c <= '9') {
      if (kept == 0 && c == '0') {   // leading zero: only its place counts
        if (point) --scale;
      } else if (kept < MAX_DIGITS) {
        digit[kept++] = static_cast<unsigned char>(c - '0');
        if (point) --scale;
      } else if (!point) {
        ++scale;
      }
    } else if (c == '.') {
      if (point) break;
      point = true;
    } else if (c != '_') {
      break;
    }
  }
  int64_t exponent = 0;
  if (c == 'e' || c == 'E') exponent = parse_fixed_from(s, 10);
  double v = digits_to_float(digit, kept, exponent + scale);
  return neg ? -v : v;
}

}   // namespace

void format_unsigned(FormatGen& out, uint32_t value, int base, bool upper) {
  if (base < 2 || base > 36) return;
  char tmp[32];
  int i = 32;
  const char a = upper ? 'A' : 'a';
  do {
    unsigned dg = value % unsigned(base);
    tmp[--i] = char(dg < 10 ? '0' + dg : a + dg - 10);
    value /= unsigned(base);
  } while (value);
  out.put_chars(tmp + i, unsigned(32 - i));
}

void format_signed(FormatGen& out, int32_t value, int base, bool upper) {
  if (base < 2 || base > 36) return;
  uint32_t u = uint32_t(value);
  if (value < 0) {
    out.put_char('-');
    u = 0u - u;
  }
  format_unsigned(out, u, base, upper);
}

void format_float(FormatGen& out, double x, int notation, int32_t digits, int32_t lead) {
  GenSink sink{out};
  layout_float(sink, x, notation, digits, lead);
}

int32_t parse_fixed(ParseGen& in, int base) {
  GenSrc src{in};
  return parse_fixed_from(src, base);
}

double parse_float(ParseGen& in) {
  GenSrc src{in};
  return parse_float_from(src);
}

int fixed_to_text(char* buf, int32_t v) {
  static constexpr char DIGIT_PAIRS[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char* p = buf;
  uint32_t u = uint32_t(v);
  if (v < 0) {
    *p++ = '-';
    u = 0u - u;
  }
  char tmp[10];
  int i = 10;
  while (u >= 100) {
    unsigned pair = u % 100;
    u /= 100;
    tmp[--i] = DIGIT_PAIRS[2 * pair + 1];
    tmp[--i] = DIGIT_PAIRS[2 * pair];
  }
  if (u >= 10) {
    tmp[--i] = DIGIT_PAIRS[2 * u + 1];
    tmp[--i] = DIGIT_PAIRS[2 * u];
  } else {
    tmp[--i] = char('0' + u);
  }
  std::memcpy(p, tmp + i, size_t(10 - i));
  p += 10 - i;
  *p = 0;
  return int(p - buf);
}

int float_to_text(char* buf, double x) {
  BufSink sink{buf};
  layout_float(sink, x, 2, 8, 1);   // at most 15 characters in this notation
  *sink.p = 0;
  return int(sink.p - buf);
}

int32_t text_to_fixed(const char* text, unsigned len, int base) {
  auto p = reinterpret_cast<const unsigned char*>(text);
  ByteSrc src{p, p ? p + len : p};
  return parse_fixed_from(src, base);
}

double text_to_float(const char* text, unsigned len) {
  auto p = reinterpret_cast<const unsigned char*>(text);
  ByteSrc src{p, p ? p + len : p};
  return parse_float_from(src);
}
