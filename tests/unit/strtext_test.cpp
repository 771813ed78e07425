// The string engines against plain definitions: search (both directions,
// every pair of sizes, patterns that fool a naive scan), comparison, common
// heads and tails, and in-place appends that never change another view.
#include "builtins/data/strtext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// A string of the given size code holding the codes.
S_string make(const std::vector<uint32_t>& codes, unsigned char size) {
  S_string s;
  char* p = s.alloc("test", (unsigned)codes.size(), size);
  for (size_t i = 0; i < codes.size(); i++) store_unit(p, size, i, codes[i]);
  s.link();
  return s;
}

int64_t naive_find(const std::vector<uint32_t>& s, const std::vector<uint32_t>& p, bool last) {
  if (p.empty()) return last ? (int64_t)s.size() : 0;
  if (p.size() > s.size()) return -1;
  int64_t found = -1;
  for (size_t i = 0; i + p.size() <= s.size(); i++) {
    if (std::equal(p.begin(), p.end(), s.begin() + (long)i)) {
      found = (int64_t)i;
      if (!last) break;
    }
  }
  return found;
}

TEST(StrText, SearchAgreesWithTheDefinition) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; round++) {
    unsigned char ss = (unsigned char)(rng() % 3), ps = (unsigned char)(rng() % 3);
    unsigned alphabet = 1 + rng() % 3;
    std::vector<uint32_t> s(rng() % 40), p(rng() % 6);
    // Codes that differ only above the low byte catch a search by bytes.
    for (uint32_t& c : s) c = (rng() % alphabet) * (ss && ps ? 0x101 : 1);
    for (uint32_t& c : p) c = (rng() % alphabet) * (ss && ps ? 0x101 : 1);
    if (ss == 0 || ps == 0)
      for (auto* v : {&s, &p})
        for (uint32_t& c : *v) c &= 0xFF;
    S_string a = make(s, ss), b = make(p, ps);
    for (bool last : {false, true})
      ASSERT_EQ(string_find(a, b, last), naive_find(s, p, last)) << round << " " << last;
    a.unlink();
    b.unlink();
  }
}

TEST(StrText, WideSearchIgnoresMatchesBetweenCharacters) {
  // The bytes 01 01 occur across the two characters 0x0100 0x0001.
  S_string s = make({0x0100, 0x0001, 0x0101}, 1), p = make({0x0101}, 1);
  EXPECT_EQ(string_find(s, p, false), 2);
  EXPECT_EQ(string_find(s, p, true), 2);
  s.unlink();
  p.unlink();
}

TEST(StrText, CompareByCodeThenLength) {
  struct Case {
    std::vector<uint32_t> a, b;
    unsigned char sa, sb;
    int want;
  } cases[] = {
      {{1, 2}, {1, 2, 3}, 0, 0, -1},
      {{1, 3}, {1, 2, 3}, 0, 1, 1},
      {{0x100}, {0xFF}, 1, 0, 1},
      {{0xFFFFFFFF}, {1}, 2, 2, 1},
      {{0x8000}, {0x7FFF}, 1, 1, 1},
      {{}, {}, 0, 2, 0},
      {{65, 66}, {65, 66}, 0, 2, 0},
  };
  for (const Case& c : cases) {
    S_string a = make(c.a, c.sa), b = make(c.b, c.sb);
    EXPECT_EQ(string_compare(a, b), c.want);
    EXPECT_EQ(string_compare(b, a), -c.want);
    a.unlink();
    b.unlink();
  }
}

TEST(StrText, CommonHeadAndTail) {
  S_string a = make({1, 2, 3, 4}, 0), b = make({1, 2, 9, 4}, 2);
  EXPECT_EQ(common_run(a, b, false), 2u);
  EXPECT_EQ(common_run(a, b, true), 1u);
  a.unlink();
  b.unlink();
}

TEST(StrText, AppendsInPlaceNeverChangeAnotherView) {
  S_string t = make({'a'}, 0);
  S_string r;
  // Grown by appends: the first one copies, later ones find room.
  for (char c = 'b'; c <= 'h'; c++) {
    ASSERT_TRUE(string_append(t, &c, 1, 0, r));
    r.link();
    t.unlink();
    t = r;
  }
  EXPECT_EQ(std::string(t.buffer->chars() + t.offset, t.length), "abcdefgh");
  S_string x, y;
  ASSERT_TRUE(string_append(t, "X", 1, 0, x));
  x.link();
  ASSERT_TRUE(string_append(t, "Y", 1, 0, y));   // t no longer ends the buffer: a copy
  y.link();
  EXPECT_EQ(x.buffer, t.buffer);
  EXPECT_NE(y.buffer, t.buffer);
  EXPECT_EQ(std::string(x.buffer->chars() + x.offset, x.length), "abcdefghX");
  EXPECT_EQ(std::string(y.buffer->chars() + y.offset, y.length), "abcdefghY");
  EXPECT_EQ(t.length, 8u);
  // A wider text makes a new, wider string.
  uint16_t wide = 0x263A;
  S_string w;
  ASSERT_TRUE(string_append(x, &wide, 1, 1, w));
  EXPECT_EQ(w.char_size(), 1);
  EXPECT_EQ(char_code(w, 9), 0x263Au);
  w.relink();
  x.unlink();
  y.unlink();
  t.unlink();
}

TEST(StrText, LengthsPastTheLimitAreRefused) {
  EXPECT_TRUE(string_length_ok(max_string_length(0), 0));
  EXPECT_FALSE(string_length_ok((uint64_t)max_string_length(2) + 1, 2));
  S_string a = make({'a'}, 2), r;
  r.buffer = reinterpret_cast<S_buffer*>(1);   // must be cleared on refusal
  a.length = max_string_length(2);             // a view claimed this long: only the sum is looked at
  EXPECT_FALSE(string_append(a, "x", 1, 0, r));
  EXPECT_EQ(r.buffer, nullptr);
  a.length = 1;
  a.unlink();
}

}   // namespace
