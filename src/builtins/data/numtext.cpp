// Number text: exact decimal digits of doubles, the integer and float layouts
// shared by the sink and buffer paths, and the parsers for both source kinds.
#include "builtins/data/numtext.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "textio/stream.h"

unsigned (*numtext_codepage_map)(unsigned char) = nullptr;

// ---- sinks and sources -----------------------------------------------------

void FormatString::put_char(char c) {
  if (len < cap) buf[len++] = c;
}

void FormatString::put_fill(char c, unsigned count) {
  if (count > cap - len) return;
  std::memset(buf + len, c, count);
  len += count;
}

void FormatString::put_text(const char* text) {
  put_chars(text, unsigned(std::strlen(text)));
}

void FormatString::put_chars(const char* p, unsigned count) {
  if (count > cap - len) return;
  std::memcpy(buf + len, p, count);
  len += count;
}

void FormatOutput::put_char(char c) { stream.put_wch((unsigned char)c); }

void FormatOutput::put_fill(char c, unsigned count) {
  while (count--) stream.put_wch((unsigned char)c);
}

void FormatOutput::put_text(const char* text) { stream.put_cstr(text); }

void FormatOutput::put_chars(const char* p, unsigned count) {
  for (unsigned i = 0; i < count; i++) stream.put_wch((unsigned char)p[i]);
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
      return numtext_codepage_map ? numtext_codepage_map(b) : b;
    }
    case 1: {
      uint16_t u;  // the array need not be aligned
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

using u128 = unsigned __int128;

constexpr std::array<uint64_t, 20> kPow10 = [] {
  std::array<uint64_t, 20> t{};
  t[0] = 1;
  for (int i = 1; i < 20; ++i) t[i] = t[i - 1] * 10;
  return t;
}();

constexpr std::array<u128, 39> kPow10Wide = [] {
  std::array<u128, 39> t{};
  t[0] = 1;
  for (int i = 1; i < 39; ++i) t[i] = t[i - 1] * 10;
  return t;
}();

constexpr std::array<u128, 33> kPow5 = [] {
  std::array<u128, 33> t{};
  t[0] = 1;
  for (int i = 1; i < 33; ++i) t[i] = t[i - 1] * 5;
  return t;
}();

uint64_t saturate(u128 v) { return v >> 64 ? UINT64_MAX : uint64_t(v); }

// Unsigned big integer in 32-bit limbs, large enough for 2^1024 and for
// 2^53 * 5^345 (the extremes of scaling a double by a power of ten).
struct Big {
  uint32_t w[40];
  int n = 0;

  explicit Big(uint64_t v) {
    while (v) {
      w[n++] = uint32_t(v);
      v >>= 32;
    }
  }
  void mul(uint32_t m) {
    uint64_t c = 0;
    for (int i = 0; i < n; ++i) {
      c += uint64_t(w[i]) * m;
      w[i] = uint32_t(c);
      c >>= 32;
    }
    if (c) w[n++] = uint32_t(c);
  }
  void div(uint32_t d) {
    uint64_t r = 0;
    for (int i = n - 1; i >= 0; --i) {
      r = (r << 32) | w[i];
      w[i] = uint32_t(r / d);
      r %= d;
    }
    while (n && !w[n - 1]) --n;
  }
  // False when the result would not fit the limbs.
  bool shl(int b) {
    if (!n || !b) return true;
    int limbs = b / 32, bits = b % 32;
    if (n + limbs + 1 > 40) return false;
    w[n + limbs] = 0;
    for (int i = n - 1; i >= 0; --i) {
      uint64_t v = uint64_t(w[i]) << bits;
      w[i + limbs + 1] |= uint32_t(v >> 32);
      w[i + limbs] = uint32_t(v);
    }
    for (int i = 0; i < limbs; ++i) w[i] = 0;
    n += limbs + 1;
    while (n && !w[n - 1]) --n;
    return true;
  }
  void shr(int b) {
    int limbs = b / 32, bits = b % 32;
    if (limbs >= n) {
      n = 0;
      return;
    }
    for (int i = 0; i + limbs < n; ++i) {
      uint64_t v = w[i + limbs];
      if (i + limbs + 1 < n) v |= uint64_t(w[i + limbs + 1]) << 32;
      w[i] = uint32_t(v >> bits);
    }
    n -= limbs;
    while (n && !w[n - 1]) --n;
  }
  uint64_t sat64() const {
    if (n > 2) return UINT64_MAX;
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 32) | w[i];
    return v;
  }
};

// floor(M * 2^E * 10^s), saturated to 64 bits. 128-bit arithmetic covers the
// usual magnitudes; the big integer covers the rest.
uint64_t scaled_floor(uint64_t M, int E, int s) {
  if (s >= 0) {
    if (s <= 32) {
      u128 v = u128(M) * kPow5[s];
      int sh = E + s;
      if (sh >= 0) {
        if (sh >= 128 || v > (~u128(0) >> sh)) return UINT64_MAX;
        return saturate(v << sh);
      }
      return -sh >= 128 ? 0 : saturate(v >> -sh);
    }
    Big b(M);
    int r = s;
    for (; r >= 13; r -= 13) b.mul(1220703125u);  // 5^13
    if (r) b.mul(uint32_t(kPow10[r] >> r));       // 5^r = 10^r / 2^r
    int sh = E + s;
    if (sh >= 0) {
      if (!b.shl(sh)) return UINT64_MAX;
    } else {
      b.shr(-sh);
    }
    return b.sat64();
  }
  int t = -s;
  if (t <= 38 && E <= 74) {
    u128 whole = E >= 0 ? u128(M) << E : (-E >= 64 ? 0 : u128(M >> -E));
    if (t <= 19 && !(whole >> 64)) return uint64_t(whole) / kPow10[t];
    return saturate(whole / kPow10Wide[t]);
  }
  Big b(M);
  if (E >= 0) {
    if (!b.shl(E)) return UINT64_MAX;
  } else {
    b.shr(-E);
  }
  for (; t >= 9; t -= 9) b.div(1000000000u);
  if (t) b.div(uint32_t(kPow10[t]));
  return b.sat64();
}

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

constexpr int kMaxDigits = 18;       // significant digits held; further ones print as "0"
constexpr int32_t kLimit = 1 << 20;  // bound on digits and lead: keeps sums in range

// Layout of the float text: sign, digits and exponent of notation 0, 1 or 2.
template <class Sink>
void layout_float(Sink& out, double x, int notation, int32_t digits_in, int32_t lead_in) {
  if (std::isnan(x)) return out.text("#NaN");
  if (std::isinf(x)) return out.text(x < 0 ? "-#Inf" : "+#Inf");
  if (notation < 0 || notation > 2) notation = 2;
  const int digits = std::clamp(digits_in, -kLimit, kLimit);
  const int lead = std::clamp(lead_in, -kLimit, kLimit);
  if (x == 0) {
    if (notation != 0) return out.text("0.");
    out.ch('.');
    return out.fill('0', digits);
  }

  int e;
  const uint64_t d19 = numtext_detail::leading_digits(std::fabs(x), 19, &e);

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
    if (digits + e < 0) {  // below a tenth of the last requested place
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

  // q held digits plus one more decide the rounding (half up on the exact value).
  int q = std::min(n, kMaxDigits);
  const uint64_t d = d19 / kPow10[kMaxDigits - q];
  uint64_t r = d / 10 + (d % 10 >= 5);
  if (r == kPow10[q]) {  // carry past the first digit
    ++e;
    if (n == 0) {
      n = q = 1;
      r = 1;
    } else {
      r = kPow10[q - 1];
      if (!expo) ++n;
    }
  }
  char dig[kMaxDigits];
  for (int i = q - 1; i >= 0; --i) {
    dig[i] = char('0' + r % 10);
    r /= 10;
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
    return numtext_codepage_map ? numtext_codepage_map(b) : b;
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

template <class Src>
int32_t parse_fixed_from(Src& s, int base) {
  uint32_t c = skip_space(s);
  bool neg = false;
  if (c == '+' || c == '-') {
    neg = c == '-';
    c = s.get();
  }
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

// Nearest double to mant * 10^k (mant below 10^18).
double decimal_value(uint64_t mant, int64_t k) {
  static constexpr double kExact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (mant == 0) return 0.0;
  if (mant < (uint64_t(1) << 53)) {  // both factors exact: one rounding
    if (k >= 0 && k <= 22) return double(mant) * kExact[k];
    if (k < 0 && k >= -22) return double(mant) / kExact[-k];
  }
  // The C runtime rounds correctly; the text holds only digits, "e" and a sign,
  // so no locale setting can change it. Beyond +-500 the result is 0 or infinity.
  k = std::clamp<int64_t>(k, -500, 500);
  char text[40];
  int len = 0;
  char tmp[24];
  int t = 0;
  for (uint64_t v = mant; v; v /= 10) tmp[t++] = char('0' + v % 10);
  while (t) text[len++] = tmp[--t];
  text[len++] = 'e';
  if (k < 0) text[len++] = '-';
  for (unsigned u = unsigned(k < 0 ? -k : k); u; u /= 10) tmp[t++] = char('0' + u % 10);
  if (!t) tmp[t++] = '0';
  while (t) text[len++] = tmp[--t];
  text[len] = 0;
  int saved = errno;  // range errors are not the script's business
  double v = std::strtod(text, nullptr);
  errno = saved;
  return v;
}

template <class Src>
double parse_float_from(Src& s) {
  uint32_t c = skip_space(s);
  bool neg = false;
  if (c == '+' || c == '-') {
    neg = c == '-';
    c = s.get();
  }
  if (c == '#') {
    uint32_t tag = read_tag(s);
    if (tag == tag3('I', 'N', 'F')) return neg ? -HUGE_VAL : HUGE_VAL;
    if (tag == tag3('N', 'A', 'N')) return std::nan("");
    return 0.0;
  }
  uint64_t mant = 0;
  int kept = 0;
  int64_t scale = 0;  // fraction digits counted (negative) and integer digits dropped
  bool point = false;
  for (;; c = s.get()) {
    if (c >= '0' && c <= '9') {
      if (kept == 0 && c == '0') {  // leading zero: only its place counts
        if (point) --scale;
      } else if (kept < 18) {
        mant = mant * 10 + (c - '0');
        ++kept;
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
  double v = decimal_value(mant, exponent + scale);
  return neg ? -v : v;
}

}  // namespace

uint64_t numtext_detail::leading_digits(double ax, int p, int* e) {
  const uint64_t bits = std::bit_cast<uint64_t>(ax);
  const int biased = int(bits >> 52) & 0x7FF;
  uint64_t M = bits & ((uint64_t(1) << 52) - 1);
  int E, lg2;
  if (biased == 0) {  // subnormal
    E = -1074;
    lg2 = 63 - std::countl_zero(M) + E;
  } else {
    M |= uint64_t(1) << 52;
    E = biased - 1075;
    lg2 = biased - 1023;
  }
  // floor(lg2 * log10 2) + 1 is the exponent or one below it; correct by the digits.
  int ee = ((lg2 * 78913) >> 18) + 1;
  for (;;) {
    uint64_t d = scaled_floor(M, E, p - ee);
    if (d >= kPow10[p])
      ++ee;
    else if (d < kPow10[p - 1])
      --ee;
    else {
      *e = ee;
      return d;
    }
  }
}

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
  static constexpr char kPairs[] =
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
    tmp[--i] = kPairs[2 * pair + 1];
    tmp[--i] = kPairs[2 * pair];
  }
  if (u >= 10) {
    tmp[--i] = kPairs[2 * u + 1];
    tmp[--i] = kPairs[2 * u];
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
  layout_float(sink, x, 2, 8, 1);  // at most 15 characters in this notation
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
