// The compiled-module file format, shared by the exporter and the importer:
// the markers, the expression tags, the prefix-reference and table
// selectors, the declaration kinds and the parameter flags.
#pragma once
#include <cstdint>

namespace zox {

// Text markers, written with their 0 byte.
constexpr char HEADER[] = "<ZOX 0.5.6>";   // 12 bytes with the 0
constexpr char TRAILER[] = "<EOF>";        // 6 bytes with the 0
constexpr unsigned HEADER_SIZE = sizeof HEADER;
constexpr unsigned TRAILER_SIZE = sizeof TRAILER;

// A name is at most this many bytes of text, then a 0 byte.
constexpr unsigned NAME_TEXT_MAX = 127;

// Integers from -SMALL_INT to SMALL_INT are written as varints.
constexpr int32_t SMALL_INT = 0x1FFFFF;

// Expression tags: one byte, then the node's fields.
enum Tag : uint8_t {
  T_NULL = 0,
  T_INT32 = 1,     // int32
  T_ZERO = 2,      //
  T_POS = 3,       // varint value
  T_NEG = 4,       // varint of the negated value
  T_FLOAT = 5,     // float64
  T_EMPTY = 6,     // the empty string
  T_CHAR8 = 7,     // 1 byte
  T_STR8 = 8,      // varint length, the bytes
  T_CHAR16 = 9,    // 2 bytes
  T_STR16 = 10,    // varint length, 2 bytes a character
  T_PAIR = 11,     // head, tail
  T_CHAIN = 12,    // varint n, n + 1 heads, the last tail
  T_VAR = 13,      // variable-table selector, varint ordinal
  T_CONST = 14,    // prefix reference
  T_TERM = 15,     // prefix reference, argument
  T_BLOCK = 16,    // result, varint count, statements last to first
  T_PREFIX = 17,   // prefix reference
  T_OBJECT = 18,   // prefix reference to the class, one expression per member slot
  T_DEFFUNC = 19,  // prefix reference
  T_DEFCLASS = 20, // prefix reference
  T_CHAR32 = 21,   // 4 bytes
  T_STR32 = 22,    // varint length, 4 bytes a character
};

// Prefix references (varints): none, a builtin by its ordinal in the system
// scope, a table entry by selector and ordinal, an inline anonymous prefix,
// or a predefined prefix by its operator code plus CODE_BASE.
enum Ref : uint32_t {
  R_NONE = 0,
  R_BUILTIN = 1,   // varint ordinal in the system prefix scope
  R_MODULE = 2,    // the module's table, varint ordinal
  R_OWNER = 3,     // a prefix reference to the owner, then varint ordinal in its table
  R_INLINE = 4,    // declaration and definition parts inline
  R_ANON = 5,      // the table of the inline prefix being read, varint ordinal
  R_CODE_BASE = 8  // CODE_BASE + operator code: the predefined prefix
};

// Declaration kinds after a prefix entry's name.
enum Decl : uint8_t { D_FUNCTOR = 1, D_CLASS = 2, D_DERIVED = 3 };

// Parameter flags: passed by reference; a default expression follows.
constexpr uint32_t PARAM_LAZY = 1, PARAM_DEFAULT = 2;

}   // namespace zox
