// Arrays (value kind Array): rectangular blocks of values with up to 16
// dimensions, stored in row-major order. The printed form is written by the
// logger (diag/logger.cpp).
#pragma once
#include "core/value.h"

class X_Array : public Expr {
public:
  static constexpr uint32_t MAX_RANK = 16;
  uint32_t rank = 0;
  uint32_t* dims = nullptr;   // "Array/dims"; null for rank 0
  Expr** elems = nullptr;     // "Array/elems"; null when there are no elements
  uint32_t total = 1;         // the product of the sizes (1 for rank 0)
  // Changes whenever the storage is replaced or resized, so that a walk
  // that calls script code can tell that its positions are gone.
  uint32_t version = 0;

  // An array of the given sizes, every element null; null when the storage
  // cannot be had (the sizes must have been checked against MAX_ELEMENTS).
  static X_Array* make(const uint32_t* sizes, uint32_t rank, const char* tag);

  bool put(Stream& s) override;
  void log(Logger& l) override;
  VType evalV(VDatum& out, bool evaluate) override;
  bool ident(VType kind, VDatum& cell) override;
  unsigned hash() override;
  void release() override;

  // Replaces the sizes and the storage (already filled); the old storage
  // must have been emptied or moved from.
  void replace(uint32_t* new_dims, Expr** new_elems, uint32_t new_total);
};

// The most elements an array may have.
#ifdef ZOT_FUZZING
constexpr uint64_t MAX_ARRAY_ELEMENTS = 1u << 22;
#else
constexpr uint64_t MAX_ARRAY_ELEMENTS = 0x1FFFFFFF;
#endif
