// String engines: operand text, comparison, linear-time search (the C
// library's memmem for plain byte strings, Knuth-Morris-Pratt over codes
// otherwise), size conversion and common heads and tails.
#include "builtins/data/strtext.h"
#include <cstdlib>
#include <cstring>
#include "core/numtext.h"

S_string number_or_no_text(VType kind, VDatum& cell) {
  S_string s;
  s.s_clear();
  switch (kind) {
    case VType::String: return cell.str;
    case VType::Fixed:
    case VType::Float: {
      char buf[48];
      int n = kind == VType::Fixed ? fixed_to_text(buf, cell.fixed) : float_to_text(buf, cell.real);
      char* p = s.alloc("Num/coerce", (unsigned)n, 0);
      if (p) std::memcpy(p, buf, (size_t)n);
      return s;
    }
    default: relink_value(kind, cell); return s;
  }
}

void let_go(S_string& a, S_string& b, const S_string& keep) {
  S_buffer* shared = a.buffer;
  let_go(a, keep);
  if (b.buffer != shared) let_go(b, keep);
}

namespace {

inline const char* chars_of(const S_string& s) {
  return s.buffer ? s.buffer->chars() + ((size_t)s.offset << s.char_size()) : nullptr;
}

// The characters of a string as codes, first to last or last to first.
template <int SZ, bool REV>
struct Units {
  const char* base;
  size_t n;
  uint32_t operator()(size_t i) const { return unit_at(base, SZ, REV ? n - 1 - i : i); }
};
template <bool REV>
struct Codes {
  const char* base;
  unsigned char size;
  size_t n;
  uint32_t operator()(size_t i) const { return char_code(base, size, REV ? n - 1 - i : i); }
};

// First index of p (m codes) in s (n codes), or -1. The failure table lives
// outside the tagged heap (it is scratch of one call); when it cannot be had
// the search falls back to trying every position.
template <class S, class P>
int64_t kmp_find(const S& s, size_t n, const P& p, size_t m) {
  uint32_t local[256];
  uint32_t* fail = m <= 256 ? local : static_cast<uint32_t*>(std::malloc(m * sizeof(uint32_t)));
  if (!fail) {
    for (size_t i = 0; i + m <= n; i++) {
      size_t k = 0;
      while (k < m && s(i + k) == p(k)) k++;
      if (k == m) return (int64_t)i;
    }
    return -1;
  }
  fail[0] = 0;
  size_t k = 0;
  for (size_t i = 1; i < m; i++) {
    uint32_t c = p(i);
    while (k > 0 && c != p(k)) k = fail[k - 1];
    if (c == p(k)) k++;
    fail[i] = (uint32_t)k;
  }
  int64_t found = -1;
  size_t q = 0;
  for (size_t i = 0; i < n; i++) {
    uint32_t c = s(i);
    while (q > 0 && c != p(q)) q = fail[q - 1];
    if (c == p(q)) q++;
    if (q == m) {
      found = (int64_t)(i + 1 - m);
      break;
    }
  }
  if (fail != local) std::free(fail);
  return found;
}

template <int SS, int PS, bool REV>
int64_t find_units(const char* s, size_t n, const char* p, size_t m) {
  return kmp_find(Units<SS, REV>{s, n}, n, Units<PS, REV>{p, m}, m);
}

// Without a code page every unit is its code, whatever the two sizes.
template <bool REV>
int64_t find_mixed_units(const char* s, unsigned char ss, size_t n, const char* p, unsigned char ps,
                         size_t m) {
  switch (ss * 3 + ps) {
    case 0: return find_units<0, 0, REV>(s, n, p, m);
    case 1: return find_units<0, 1, REV>(s, n, p, m);
    case 2: return find_units<0, 2, REV>(s, n, p, m);
    case 3: return find_units<1, 0, REV>(s, n, p, m);
    case 4: return find_units<1, 1, REV>(s, n, p, m);
    case 5: return find_units<1, 2, REV>(s, n, p, m);
    case 6: return find_units<2, 0, REV>(s, n, p, m);
    case 7: return find_units<2, 1, REV>(s, n, p, m);
    default: return find_units<2, 2, REV>(s, n, p, m);
  }
}

template <bool REV>
int64_t find_codes(const S_string& s, const S_string& p) {
  return kmp_find(Codes<REV>{chars_of(s), s.char_size(), s.length},
                  s.length,
                  Codes<REV>{chars_of(p), p.char_size(), p.length},
                  p.length);
}

// Whether equal units mean equal codes: the same size, and no code page
// that could give two bytes one code.
inline bool units_are_codes(const S_string& a, const S_string& b) {
  return a.char_size() == b.char_size() && (a.char_size() != 0 || !current_codepage);
}

}   // namespace

int string_compare(const S_string& a, const S_string& b) {
  if (a.buffer == b.buffer && a.offset == b.offset && a.length == b.length) return 0;
  size_t n = a.length < b.length ? a.length : b.length;
  const char* pa = chars_of(a);
  const char* pb = chars_of(b);
  if (n && units_are_codes(a, b)) {
    unsigned char size = a.char_size();
    if (size == 0) {
      int r = std::memcmp(pa, pb, n);
      if (r) return r < 0 ? -1 : 1;
    } else {
      for (size_t i = 0; i < n; i++) {
        uint32_t x = unit_at(pa, size, i), y = unit_at(pb, size, i);
        if (x != y) return x < y ? -1 : 1;
      }
    }
  } else if (n) {
    unsigned char sa = a.char_size(), sb = b.char_size();
    for (size_t i = 0; i < n; i++) {
      uint32_t x = char_code(pa, sa, i), y = char_code(pb, sb, i);
      if (x != y) return x < y ? -1 : 1;
    }
  }
  return a.length < b.length ? -1 : a.length > b.length ? 1 : 0;
}

int64_t string_find(const S_string& s, const S_string& p, bool last) {
  if (p.length == 0) return last ? (int64_t)s.length : 0;
  if (p.length > s.length) return -1;
  const char* ps = chars_of(s);
  const char* pp = chars_of(p);
  size_t n = s.length, m = p.length;
  int64_t r;
  if (s.char_size() == 0 && p.char_size() == 0 && !last && !current_codepage) {
    const void* at = memmem(ps, n, pp, m);
    return at ? (int64_t)(static_cast<const char*>(at) - ps) : -1;
  }
  if (!current_codepage || (s.char_size() && p.char_size())) {
    r = last ? find_mixed_units<true>(ps, s.char_size(), n, pp, p.char_size(), m)
             : find_mixed_units<false>(ps, s.char_size(), n, pp, p.char_size(), m);
  } else {
    r = last ? find_codes<true>(s, p) : find_codes<false>(s, p);
  }
  if (r < 0 || !last) return r;
  return (int64_t)(n - m) - r;   // the match found from the end, counted from the start
}

S_string string_retype(const S_string& a, unsigned char size, const char* tag) {
  S_string r;
  char* p = r.alloc(tag, a.length, size);
  if (p) copy_codes(p, size, 0, chars_of(a), a.char_size(), a.length);
  return r;
}

uint32_t common_run(const S_string& a, const S_string& b, bool from_end) {
  size_t n = a.length < b.length ? a.length : b.length;
  const char* pa = chars_of(a);
  const char* pb = chars_of(b);
  unsigned char sa = a.char_size(), sb = b.char_size();
  size_t i = 0;
  while (i < n && char_code(pa, sa, from_end ? a.length - 1 - i : i) ==
                      char_code(pb, sb, from_end ? b.length - 1 - i : i))
    i++;
  return (uint32_t)i;
}
