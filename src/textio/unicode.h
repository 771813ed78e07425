// Character knowledge that scripts hand over at run time: code pages for
// the bytes of 8-bit strings, the case map of ranges with offsets, and the
// collation pages with their multi-level comparison.
#pragma once
#include <cstdint>
#include "core/chars.h"

// A code page built from ranges of bytes 0x80..0xFF and their codes, with
// the reverse table that maps codes back to bytes.
class UC_CodePage_Map : public UC_CodePage {
public:
  char* name = nullptr;   // owned; null when the page was given none
  uint16_t high[128];     // codes of the bytes 0x80..0xFF; 0xFFFF: undefined
  unsigned rows = 0;
  unsigned char* unmap = nullptr;   // (rows + 1) x 256 bytes ("Unmap_tab")
  unsigned char row_high[129];      // the high byte each row covers

  explicit UC_CodePage_Map(const char* page_name);   // the identity
  ~UC_CodePage_Map() override;
  UC_CodePage_Map(const UC_CodePage_Map&) = delete;
  UC_CodePage_Map& operator=(const UC_CodePage_Map&) = delete;

  // Maps byte + k to code + k for k below count; false (nothing changed)
  // when the byte is not in 0x80..0xFF, the count not positive or the range
  // runs past 0xFF. A code outside 0..0xFFFF leaves the bytes undefined.
  bool set_range(long byte, long code, long count);
  // Builds the reverse table; after the last range.
  void build_reverse();

  unsigned to_byte(unsigned code) override;
  unsigned to_char(unsigned char byte) override;
  void dump(Logger& l) override;
};

// The code mapped through the case map: mode 1 to upper, 0 to lower, 3
// inverted, any other mode unchanged.
uint32_t casemap_apply(uint32_t code, int mode);

// One step of the collation comparison of two characters at a level, from
// a state (0 at the start): +-31 when the order is decided, another
// positive or negative value telling where to resume, 0 when equal.
int collate_code_cmp(uint32_t c1, uint32_t c2, int level, int state);
