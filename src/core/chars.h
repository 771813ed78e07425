// Character access: the one place where a character of a string is read as a
// code or written from one, for every width and through the current code page.
#pragma once
#include <cstdint>
#include <cstring>
#include "core/value.h"

class Logger;

// A code page gives the bytes 0x80..0xFF of 8-bit strings their meaning.
class UC_CodePage {
public:
  virtual unsigned to_byte(unsigned code) = 0;        // 0 when the code has no byte
  virtual unsigned to_char(unsigned char byte) = 0;   // 0xFFFF for an undefined byte
  virtual void dump(Logger& l) = 0;
  virtual ~UC_CodePage() = default;
};

// The code page in force, or null: then bytes are the codes 0..255.
extern UC_CodePage* current_codepage;

// The raw unit at index i of a character array of the given size code.
inline uint32_t unit_at(const void* base, unsigned char size, size_t i) {
  const char* p = static_cast<const char*>(base);
  switch (size) {
    case 0: return (unsigned char)p[i];
    case 1: {
      uint16_t u;   // character arrays need not be aligned
      std::memcpy(&u, p + (i << 1), 2);
      return u;
    }
    default: {
      uint32_t u;
      std::memcpy(&u, p + (i << 2), 4);
      return u;
    }
  }
}

inline void store_unit(void* base, unsigned char size, size_t i, uint32_t unit) {
  char* p = static_cast<char*>(base);
  switch (size) {
    case 0: p[i] = (char)unit; break;
    case 1: {
      uint16_t u = (uint16_t)unit;
      std::memcpy(p + (i << 1), &u, 2);
      break;
    }
    default: std::memcpy(p + (i << 2), &unit, 4);
  }
}

// The code of a byte of an 8-bit string.
inline uint32_t byte_code(unsigned char b) { return current_codepage ? current_codepage->to_char(b) : b; }
// The byte that stands for a code in an 8-bit string.
inline unsigned char code_byte(uint32_t code) {
  return current_codepage ? (unsigned char)current_codepage->to_byte(code) : (unsigned char)code;
}

// The code of a unit of the given size: wide units are their own codes.
inline uint32_t unit_code(uint32_t unit, unsigned char size) {
  return size == 0 ? byte_code((unsigned char)unit) : unit;
}

// The code of character i of the array: an 8-bit one through the code page.
inline uint32_t char_code(const void* base, unsigned char size, size_t i) {
  return unit_code(unit_at(base, size, i), size);
}
inline uint32_t char_code(const S_string& s, unsigned i) { return unit_code(s.char_at(i), s.char_size()); }

// Store a code as character i: its low 16 or all 32 bits into a wide array,
// into an 8-bit one the byte of the code page (or its low 8 bits).
inline void store_code(void* base, unsigned char size, size_t i, uint32_t code) {
  store_unit(base, size, i, size == 0 ? code_byte(code) : code);
}

// Copies n characters from `src` (size code `from`) to index `at` of `dst`
// (size code `to`): units as they are when the sizes agree (bytes keep their
// meaning under any code page), otherwise each code read with char_code and
// stored with store_code.
void copy_codes(void* dst, unsigned char to, size_t at, const void* src, unsigned char from, size_t n);

// A test of character codes whose answer depends on the code alone and runs
// no script code (the character-class builtins, the sets made from strings).
// A prefix that is such a test derives from this as well; whoever tests many
// characters (the pattern matcher) may then ask `contains` directly and keep
// the answers, instead of calling the prefix once per character.
class CodeClass {
public:
  virtual bool contains(uint32_t code) const = 0;
  // The answers for the codes 0..255 at once, as bit c % 64 of word c / 64;
  // asked one by one unless a class knows a quicker way (a set of characters
  // walks its characters once).
  virtual void byte_answers(uint64_t bits[4]) const {
    for (int i = 0; i < 4; i++) bits[i] = 0;
    for (uint32_t c = 0; c < 256; c++)
      if (contains(c)) bits[c >> 6] |= uint64_t(1) << (c & 63);
  }
  virtual ~CodeClass() = default;
};
