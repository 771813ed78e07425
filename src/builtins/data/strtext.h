// String engines shared by the string module, the codecs, the streams and
// the pattern matcher: operand text, comparison, search, size conversion,
// the ASCII character classes and the ASCII case maps. Every character is
// read and written through core/chars.h.
#pragma once
#include <cstdint>
#include "core/chars.h"

// The character size code of an integer: 0 for n <= 0, 1 for 1, 2 above.
inline unsigned char size_of(long n) { return n <= 0 ? 0 : n == 1 ? 1 : 2; }

// The text of an operand: a string as it is (borrowed or floating), a
// number as a new 8-bit text ("Num/coerce"); any other kind is released and
// counts as the empty text.
S_string number_or_no_text(VType kind, VDatum& cell);
inline S_string operand_text(VType kind, VDatum& cell) {
  return kind == VType::String ? cell.str : number_or_no_text(kind, cell);
}

// Lets go of an operand's text unless `keep` shares its buffer; of two
// texts that share one buffer, the buffer is let go once.
inline void let_go(S_string& a, const S_string& keep) {
  if (a.buffer && a.buffer != keep.buffer) a.relink();
}
void let_go(S_string& a, S_string& b, const S_string& keep);

// -1, 0 or 1: characters compared by code as unsigned numbers, then the
// shorter string first. The sizes do not matter.
int string_compare(const S_string& a, const S_string& b);

// Index of the first (last) occurrence of p in s by code, or -1; the empty
// p is found at 0 (at s's length). Linear in the lengths.
int64_t string_find(const S_string& s, const S_string& p, bool last);

// a in another character size: a new string (tag) of the same length, every
// code read with char_code and stored with store_code.
S_string string_retype(const S_string& a, unsigned char size, const char* tag);

// Length of the common head of a and b, by code (their common tail when `from_end`).
uint32_t common_run(const S_string& a, const S_string& b, bool from_end);

// ---- ASCII character classes -------------------------------------------------------
// Only the low 8 bits of a code, taken as a signed byte, are tested.

enum class CharClass : uint8_t { Lower, Upper, Alpha, Digit, ODigit, XDigit, Blank, Print };

inline bool cc_test(CharClass cls, int32_t code) {
  int c = (int8_t)(code & 0xFF);
  switch (cls) {
    case CharClass::Lower: return c >= 'a' && c <= 'z';
    case CharClass::Upper: return c >= 'A' && c <= 'Z';
    case CharClass::Alpha: return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    case CharClass::Digit: return c >= '0' && c <= '9';
    case CharClass::ODigit: return c >= '0' && c <= '7';
    case CharClass::XDigit: return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    case CharClass::Blank: return c == 9 || c == 10 || c == 13 || c == 32;
    case CharClass::Print: return c >= 32 && c <= 126;
  }
  return false;
}

// ---- ASCII case maps (on unsigned codes; other codes unchanged) ----------------------

inline uint32_t ascii_lower(uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
inline uint32_t ascii_upper(uint32_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }
inline uint32_t ascii_invert(uint32_t c) {
  return c >= 'a' && c <= 'z' ? c - 32 : c >= 'A' && c <= 'Z' ? c + 32 : c;
}
