// Tests of number text: integer and float layouts, parsing, the byte-buffer
// sink, character sources and the allocation-free fast paths.
#include "core/numtext.h"
#include "core/chars.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string fmt_float(double x, int notation, int digits, int lead, unsigned cap = 256) {
  std::vector<char> buf(cap);
  FormatString out(buf.data(), cap);
  format_float(out, x, notation, digits, lead);
  return std::string(out.data(), out.length());
}

std::string fmt_unsigned(uint32_t v, int base, bool upper) {
  char buf[40];
  FormatString out(buf, sizeof buf);
  format_unsigned(out, v, base, upper);
  return std::string(out.data(), out.length());
}

std::string fmt_signed(int32_t v, int base) {
  char buf[40];
  FormatString out(buf, sizeof buf);
  format_signed(out, v, base, false);
  return std::string(out.data(), out.length());
}

std::string fast_float(double x) {
  char buf[40];
  int n = float_to_text(buf, x);
  EXPECT_EQ(std::strlen(buf), size_t(n));
  return std::string(buf, size_t(n));
}

int32_t pfixed(const std::string& s, int base) {
  ParseChars in(s.data(), unsigned(s.size()), 0);
  return parse_fixed(in, base);
}

double pfloat(const std::string& s) {
  ParseChars in(s.data(), unsigned(s.size()), 0);
  return parse_float(in);
}

// Random doubles of every magnitude: random bit patterns plus values near
// "round" decimals, where rounding and carries happen.
std::vector<double> sample_doubles(int count) {
  std::mt19937_64 rng(12345);
  std::vector<double> v;
  for (int i = 0; i < count; ++i) {
    double x;
    switch (i % 4) {
      case 0: x = std::bit_cast<double>(rng()); break;
      case 1: x = std::ldexp(double(rng() >> 11), int(rng() % 200) - 100 - 53); break;
      case 2: x = double(int64_t(rng() % 2000001) - 1000000) / 1000.0; break;
      default: x = std::nextafter(std::pow(10.0, int(rng() % 600) - 300), (rng() & 1) ? kInf : 0.0);
    }
    if (std::isfinite(x)) v.push_back(x);
  }
  return v;
}

struct FloatCase {
  double x;
  int notation, digits, lead;
  const char* text;
};

TEST(FormatFloat, GeneralNotationAsLoggerPrints) {
  const FloatCase cases[] = {
      {0.0, 2, 8, 1, "0."},
      {-0.0, 2, 8, 1, "0."},
      {1.0, 2, 8, 1, "1."},
      {2.5, 2, 8, 1, "2.5"},
      {-2.5, 2, 8, 1, "-2.5"},
      {100.0, 2, 8, 1, "100."},
      {0.1, 2, 8, 1, "0.1"},
      {0.05, 2, 8, 1, "0.05"},
      {0.01, 2, 8, 1, "0.01"},
      {0.005, 2, 8, 1, "5.e-3"},
      {0.001, 2, 8, 1, "1.e-3"},
      {1e10, 2, 8, 1, "1.e+10"},
      {123456789.0, 2, 8, 1, "1.2345679e+8"},
      {12345678.9, 2, 8, 1, "12345679."},
      {1.0 / 3, 2, 8, 1, "0.33333333"},
      {2.0 / 3, 2, 8, 1, "0.66666667"},
      {M_PI, 2, 8, 1, "3.1415927"},
      {999.99999999, 2, 8, 1, "1000."},
      {9.9999999e9, 2, 8, 1, "9.9999999e+9"},
      {9.99999999e9, 2, 8, 1, "1.e+10"},     // carry in exponential output
      {99999999.6, 2, 8, 1, "100000000."},   // carry in fixed output appends a digit
      {99999999.5, 2, 8, 1, "99999999."},    // the scaled fraction falls just short of .5
      {0.00999999999, 2, 8, 1, "1.e-2"},
      {0.0999999999, 2, 8, 1, "0.1"},
      {kNaN, 2, 8, 1, "#NaN"},
      {-kNaN, 2, 8, 1, "#NaN"},
      {kInf, 2, 8, 1, "+#Inf"},
      {-kInf, 2, 8, 1, "-#Inf"},
      {5e-324, 2, 8, 1, "4.9406565e-324"},
      {2.2250738585072014e-308, 2, 8, 1, "2.2250739e-308"},
      {1.7976931348623157e308, 2, 8, 1, "1.7976931e+308"},
      {-1e-300, 2, 8, 1, "-1.e-300"},
      {1e100, 2, 8, 1, "1.e+100"},
      {0.7, 2, 0, 1, "1."},
      {0.3, 2, 0, 1, "0."},
      {1234.5, 2, 3, 0, "0.123e+4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_float(c.x, c.notation, c.digits, c.lead), c.text) << c.x;
    if (c.digits == 8 && c.lead == 1) { EXPECT_EQ(fast_float(c.x), c.text) << c.x; }
  }
}

TEST(FormatFloat, FixedNotation) {
  const FloatCase cases[] = {
      {1.5, 0, 2, 0, " 1.50"},
      {0.05, 0, 3, 0, " 0.050"},
      {0.004, 0, 2, 0, " 0.00"},
      {0.006, 0, 2, 0, " 0.01"},
      {0.0001, 0, 2, 0, " 0.00"},
      {-1.25, 0, 1, 0, "-1.3"},
      {12345.0, 0, -2, 0, " 12300."},
      {5.0, 0, -1, 0, " 10."},
      {4.0, 0, -1, 0, " *"},
      {0.0, 0, 2, 0, ".00"},
      {-0.0, 0, 0, 0, "."},
      {2.5, 0, 0, 0, " 3."},
      {0.125, 0, 2, 0, " 0.13"},
      {-0.004, 0, 2, 0, "-0.00"},
      {0.3, 0, 0, 0, " 0."},
      {0.001, 0, -1, 0, " *"},
      {999.96, 0, 1, 0, " 1000.0"},
      {0.5, 0, 2, 0, " 0.50"},
      // 18 significant digits are held; further places print as zeros (and
      // 0.1 times 10 is 1 in binary arithmetic: no digits of its error show)
      {0.1, 0, 25, 0, " 0.1000000000000000000000000"},
      {1e20, 0, 1, 0, " 100000000000000000000.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_float(c.x, c.notation, c.digits, c.lead), c.text) << c.x;
}

TEST(FormatFloat, ExponentialNotation) {
  const FloatCase cases[] = {
      {12345.678, 1, 3, 0, " 0.123e+5"},
      {12345.678, 1, 3, 1, " 1.23e+4"},
      {1.0, 1, 1, 1, " 1.e0"},
      {1e10, 1, 3, 3, " 100.e+8"},
      {1234.0, 1, 3, -1, " .0123e+5"},
      {-9.96, 1, 2, 1, "-1.e+1"},
      {3.0, 1, 0, 0, " .e+1"},
      {7.0, 1, 0, 1, " 1.e+1"},
      {5e-324, 1, 3, 1, " 4.94e-324"},
      {0.0, 1, 3, 1, "0."},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_float(c.x, c.notation, c.digits, c.lead), c.text) << c.x;
}

TEST(FormatFloat, OverlongTextsLosePiecesWithoutOverrun) {
  // A lead of 40 cannot fit a 36-byte buffer: some pieces go, nothing overruns.
  std::string full = fmt_float(1.5, 1, 3, 40);
  std::string cut = fmt_float(1.5, 1, 3, 40, 36);
  EXPECT_EQ(full, " 15" + std::string(38, '0') + ".e-39");
  EXPECT_LT(cut.size(), full.size());
  EXPECT_EQ(cut.substr(0, 3), " 15");
  // Huge requests are bounded and still return.
  EXPECT_LE(fmt_float(1.5, 0, INT32_MAX, 0, 36).size(), 36u);
  EXPECT_LE(fmt_float(1.5, 1, INT32_MIN, INT32_MIN, 36).size(), 36u);
  EXPECT_EQ(fmt_float(1.5, 7, 8, 1), "1.5");   // unknown notation acts as general
}

TEST(FloatText, FollowsTheBinaryArithmeticNotTheExactValue) {
  // Digits come from repeated multiplication by 10 after scaling: where the
  // exact decimal value lies just below a tie, the rounding still goes up.
  const struct {
    double x;
    const char* text;
  } printed[] = {
      {1.00000005, "1.0000001"},
      {57.3022315, "57.302232"},
      {68.0810015, "68.081002"},
      {0.918273305, "0.9182733"},
      {5e-324, "4.9406565e-324"},
      {1.7976931348623157e308, "1.7976931e+308"},
  };
  for (const auto& c : printed) EXPECT_EQ(fast_float(c.x), c.text) << c.x;
  // Parsing sums chunks of digits scaled by binary powers of ten.
  const struct {
    const char* text;
    double x;
  } parsed[] = {
      {"8.9922054172509764", 8.992205417250975},
      {"5.0558658336528345", 5.0558658336528355},
      {"12345678901234567890", 1.2345678901234567e19},
  };
  for (const auto& c : parsed) EXPECT_EQ(pfloat(c.text), c.x) << c.text;
}

TEST(FastPaths, AgreeWithFormatGen) {
  for (double x : sample_doubles(50000)) ASSERT_EQ(fast_float(x), fmt_float(x, 2, 8, 1)) << x;
  std::mt19937 rng(7);
  std::vector<int32_t> ints = {0, 1, -1, 9, 10, 99, 100, INT32_MAX, INT32_MIN, 1000000000, -999999999};
  for (int i = 0; i < 50000; ++i) ints.push_back(int32_t(rng()) >> (i % 32));
  for (int32_t v : ints) {
    char buf[12];
    int n = fixed_to_text(buf, v);
    ASSERT_EQ(std::string(buf, size_t(n)), fmt_signed(v, 10));
    ASSERT_EQ(std::string(buf), std::to_string(v));
  }
}

TEST(FloatText, RoundTripsToEightDigits) {
  for (double x : sample_doubles(20000)) {
    std::string t = fast_float(x);
    double y = text_to_float(t.data(), unsigned(t.size()));
    ASSERT_EQ(pfloat(t), y);
    if (x != 0) { ASSERT_LE(std::fabs(y - x), 5.01e-8 * std::fabs(x)) << t; }
    // The parsed value is an 8-digit decimal, so it survives another round.
    // (Its text may differ: 0.0099999999999999985 prints "1.e-2", 0.01 "0.01".)
    std::string t2 = fast_float(y);
    ASSERT_EQ(text_to_float(t2.data(), unsigned(t2.size())), y) << t << " " << t2;
  }
}

TEST(FormatInteger, EveryBaseMatchesTheCRuntime) {
  const uint32_t values[] = {0, 1, 2, 35, 36, 255, 1295, 65535, 0x80000000u, 0xFFFFFFFFu, 123456789};
  for (int base = 2; base <= 36; ++base) {
    for (uint32_t v : values) {
      for (bool upper : {false, true}) {
        std::string t = fmt_unsigned(v, base, upper);
        ASSERT_EQ(std::strtoul(t.c_str(), nullptr, base), v) << base << " " << t;
        for (char c : t) ASSERT_TRUE(upper ? !std::islower(c) : !std::isupper(c)) << t;
        ASSERT_EQ(uint32_t(pfixed(t, base)), v) << base << " " << t;
        ASSERT_TRUE(v == 0 ? t == "0" : t[0] != '0') << t;   // no padding
      }
    }
  }
}

TEST(FormatInteger, Texts) {
  struct Case {
    int64_t v;   // signed when negative, else taken unsigned
    int base;
    bool upper;
    const char* text;
  } cases[] = {
      {255, 16, false, "ff"},
      {255, 16, true, "FF"},
      {5, 2, false, "101"},
      {0, 10, false, "0"},
      {35, 36, false, "z"},
      {35, 36, true, "Z"},
      {0xFFFFFFFF, 10, false, "4294967295"},
      {0xFFFFFFFF, 36, false, "1z141z3"},
      {-1, 10, false, "-1"},
      {INT32_MIN, 10, false, "-2147483648"},
      {INT32_MIN, 16, false, "-80000000"},
      {-35, 36, true, "-Z"},
      {5, 1, false, ""},
      {5, 37, false, ""},
      {-5, 0, false, ""},
  };
  for (const auto& c : cases) {
    char buf[40];
    FormatString out(buf, sizeof buf);
    if (c.v < 0)
      format_signed(out, int32_t(c.v), c.base, c.upper);
    else
      format_unsigned(out, uint32_t(c.v), c.base, c.upper);
    EXPECT_EQ(std::string(out.data(), out.length()), c.text) << c.v << " base " << c.base;
  }
}

TEST(FormatStringSink, FullBufferRules) {
  char buf[6];
  FormatString out(buf, sizeof buf);
  out.put_chars("abcd", 4);
  out.put_text("xyz");    // does not fit: nothing written
  out.put_fill('-', 3);   // likewise
  EXPECT_EQ(std::string(out.data(), out.length()), "abcd");
  out.put_fill('-', 2);   // fits exactly
  out.put_char('!');      // full: dropped
  out.put_chars("", 0);
  EXPECT_EQ(std::string(out.data(), out.length()), "abcd--");
  FormatString small(buf, 3);
  small.put_char('a');
  small.put_text("bcd");
  small.put_char('b');
  small.put_char('c');
  small.put_char('d');
  EXPECT_EQ(std::string(small.data(), small.length()), "abc");
}

TEST(ParseFixed, Texts) {
  struct Case {
    const char* text;
    int base;
    int32_t v;
  } cases[] = {
      {"  -42abc", 10, -42},
      {"ff", 16, 255},
      {"FF", 16, 255},
      {"0x1A", 16, 0},
      {"1_000", 10, 1},
      {"#MAX", 10, INT32_MAX},
      {"-#MIN", 10, INT32_MIN},
      {"#MIN", 10, INT32_MIN},
      {"#max", 10, 0},
      {"#MA", 10, 0},
      {"#MAXIMUM", 10, INT32_MAX},
      {"#MAX", 99, INT32_MAX},
      {"4294967296", 10, 0},
      {"4294967295", 10, -1},
      {"2147483648", 10, INT32_MIN},
      {"\t\n\v\f\r +17", 10, 17},
      {"+-5", 10, 0},
      {"", 10, 0},
      {"   ", 10, 0},
      {"101", 2, 5},
      {"102", 2, 2},
      {"zZ", 36, 35 * 36 + 35},
      {"777", 8, 511},
      {"12", 1, 0},
      {"12", 37, 0},
      {"-", 10, 0},
      {"9", 9, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pfixed(c.text, c.base), c.v) << '"' << c.text << "\" base " << c.base;
    EXPECT_EQ(text_to_fixed(c.text, unsigned(std::strlen(c.text)), c.base), c.v) << c.text;
  }
  EXPECT_EQ(text_to_fixed(nullptr, 5, 10), 0);
  EXPECT_EQ(text_to_fixed("12\0"
                          "34",
                          5,
                          10),
            12);                                 // NUL reads as the end
  EXPECT_EQ(text_to_fixed("1234", 2, 10), 12);   // only len characters are read
}

TEST(ParseFloat, Texts) {
  struct Case {
    const char* text;
    double v;
  } cases[] = {
      {" -1.5e3", -1500.0},
      {"1_000.5", 1000.5},
      {".5", 0.5},
      {"1.2.3", 1.2},
      {"2e-3", 0.002},
      {"#INF", kInf},
      {"-#INF", -kInf},
      {"+#INF", kInf},
      {"#Inf", 0.0},
      {"abc", 0.0},
      {"", 0.0},
      {"0.005", 0.005},
      {"12345678901234567890", 12345678901234567800.0},
      {"0.000123456789012345678999", 1.23456789012345678e-4},
      {"1e", 1.0},
      {"1e+2", 100.0},
      {"1E2x", 100.0},
      {"1e #MAX", kInf},
      {"1e-#MAX", kInf},
      {"1e-#MIN", 0.0},
      {"2.5e-308", 2.5e-308},
      {"1e-309", 1e-309},
      {"4.9406564584124654e-324", 5e-324},
      {"1e-400", 0.0},
      // the chunk sum times 10^292 (made by squaring) rounds past the largest double
      {"1.7976931348623157e308", kInf},
      {"1e309", kInf},
      {"00012.50", 12.5},
      {"1.5 e3", 1.5},
      {"\t+7.", 7.0},
      {"123456789e-5", 1234.56789},
      {"0.1", 0.1},
      {"0.3", 0.3},
      {"9007199254740993", 9007199254740992.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pfloat(c.text), c.v) << '"' << c.text << '"';
    EXPECT_EQ(text_to_float(c.text, unsigned(std::strlen(c.text))), c.v) << c.text;
  }
  EXPECT_TRUE(std::isnan(pfloat("#NAN")));
  EXPECT_TRUE(std::isnan(pfloat("-#NAN")));
  EXPECT_TRUE(std::signbit(pfloat("-0.0")));
}

TEST(ParseChars, WideUnitsAndCodePage) {
  const uint16_t w16[] = {' ', '-', '1', '2', 0x663};
  ParseChars a(w16, 5, 1);
  EXPECT_EQ(parse_fixed(a, 10), -12);
  // The tag takes the low 8 bits of each character.
  const uint32_t w32[] = {'#', 0x14D, 0x241, 0x10058};
  ParseChars b(w32, 4, 2);
  EXPECT_EQ(parse_fixed(b, 10), INT32_MAX);
  const uint32_t f32[] = {'2', '.', '5', 0x10000 | 'e', '1'};
  ParseChars c(f32, 5, 2);
  EXPECT_EQ(parse_float(c), 2.5);
  ParseChars bad("12", 2, 3);
  EXPECT_EQ(bad.get_char(), 0u);

  struct XIsSeven : UC_CodePage {
    unsigned to_byte(unsigned code) override { return code; }
    unsigned to_char(unsigned char ch) override { return ch == 'x' ? '7' : ch; }
    void dump(Logger&) override {}
  } page;
  current_codepage = &page;
  ParseChars d("1x", 2, 0);
  EXPECT_EQ(parse_fixed(d, 10), 17);
  EXPECT_EQ(text_to_fixed("x1", 2, 10), 71);
  EXPECT_EQ(text_to_float("x.5", 3), 7.5);
  current_codepage = nullptr;
  EXPECT_EQ(text_to_fixed("x1", 2, 10), 0);
}

}   // namespace
