// The list module's sorting driver: a quicksort with alternating pivot ends
// over positions 0 .. count-1, driven through compare and swap. Ranges are
// kept on a small stack of their own (no recursion per element), and a range
// that is split more than 16 + 2 log2(count) times deep is finished by a
// heapsort, so every input sorts in O(n log n) comparisons.
#pragma once
#include <cstdint>
#include <cstring>
#include <new>

// The engine, for any `S` with `int32_t compare(int32_t, int32_t)`,
// `void swap(int32_t, int32_t)` and `bool stopped()` (true once a failed
// comparison has ended the sort: the positions are then left as they are,
// a permutation of what they held).
template <class S>
class SortEngine {
  S& s;

  struct Range {
    int32_t lo, hi;
    bool low_pivot;
    int depth;
  };

  // Sift-down heapsort of lo .. hi.
  void heapsort(int32_t lo, int32_t hi) {
    int64_t n = (int64_t)hi - lo + 1;
    for (int64_t start = n / 2; start-- > 0;) {
      if (!sift(lo, start, n)) return;
    }
    for (int64_t end = n - 1; end > 0; end--) {
      s.swap(lo, (int32_t)(lo + end));
      if (!sift(lo, 0, end)) return;
    }
  }
  bool sift(int32_t lo, int64_t root, int64_t n) {
    for (;;) {
      int64_t child = 2 * root + 1;
      if (child >= n) return true;
      if (child + 1 < n) {
        int32_t c = s.compare((int32_t)(lo + child), (int32_t)(lo + child + 1));
        if (s.stopped()) return false;
        if (c < 0) child++;
      }
      int32_t c = s.compare((int32_t)(lo + root), (int32_t)(lo + child));
      if (s.stopped()) return false;
      if (c >= 0) return true;
      s.swap((int32_t)(lo + root), (int32_t)(lo + child));
      root = child;
    }
  }

public:
  explicit SortEngine(S& sortable) : s(sortable) {}

  void run(int32_t count) {
    if (count < 2) return;
    // Deep enough that small inputs never reach it.
    int limit = 16;
    for (int32_t n = count; n > 1; n >>= 1) limit += 2;
    // One pending range per level at most: the limit bounds the stack.
    Range stack[96];
    int top = 0;
    stack[top++] = {0, count - 1, false, 0};
    while (top > 0) {
      Range r = stack[--top];
      for (;;) {
        int32_t lo = r.lo, hi = r.hi;
        if (lo >= hi) break;
        if (hi - lo == 1) {
          if (s.compare(lo, hi) > 0 && !s.stopped()) s.swap(lo, hi);
          break;
        }
        if (hi - lo == 2) {
          int32_t c = s.compare(lo, hi);
          if (s.stopped()) return;
          if (c > 0) s.swap(lo, hi);
          c = s.compare(lo + 1, lo);
          if (s.stopped()) return;
          if (c < 0) {
            s.swap(lo, lo + 1);
            break;
          }
          c = s.compare(hi - 1, hi);
          if (s.stopped()) return;
          if (c > 0) s.swap(hi - 1, hi);
          break;
        }
        if (r.depth >= limit) {
          heapsort(lo, hi);
          if (s.stopped()) return;
          break;
        }
        int32_t mid = (int32_t)(((int64_t)lo + hi) / 2);
        int32_t p;
        Range before, after;
        if (r.low_pivot) {
          // The larger of lo and mid is the pivot, at lo; smaller elements
          // gather behind it.
          int32_t c = s.compare(lo, mid);
          if (s.stopped()) return;
          if (c < 0) s.swap(lo, mid);
          int32_t free = lo + 1;
          for (int32_t i = lo + 1; i <= hi; i++) {
            c = s.compare(i, lo);
            if (s.stopped()) return;
            if (c < 0) {
              if (free != i) s.swap(free, i);
              free++;
            }
          }
          p = free - 1;
          if (p != lo) s.swap(lo, p);
          before = {lo, p - 1, false, r.depth + 1};
          after = {p + 1, hi, true, r.depth + 1};
        } else {
          // The smaller of hi and mid is the pivot, at hi; larger elements
          // gather before it.
          int32_t c = s.compare(hi, mid);
          if (s.stopped()) return;
          if (c > 0) s.swap(hi, mid);
          int32_t free = hi - 1;
          for (int32_t i = hi - 1; i >= lo; i--) {
            c = s.compare(i, hi);
            if (s.stopped()) return;
            if (c > 0) {
              if (free != i) s.swap(free, i);
              free--;
            }
          }
          p = free + 1;
          if (p != hi) s.swap(hi, p);
          before = {lo, p - 1, true, r.depth + 1};
          after = {p + 1, hi, false, r.depth + 1};
        }
        // The part before the pivot is sorted first, then the part after.
        stack[top++] = after;
        r = before;
      }
      if (s.stopped()) return;
    }
  }
};

// The driver as the sorting builtins see it: the two operations are virtual.
class Sortable {
public:
  int32_t count;
  explicit Sortable(int32_t n) : count(n) {}
  virtual ~Sortable() = default;
  virtual int32_t compare(int32_t i, int32_t j) = 0;
  virtual void swap(int32_t i, int32_t j) = 0;
  // True once a comparison has failed: the sort then ends where it is.
  virtual bool stopped() { return false; }
  void sort() {
    SortEngine<Sortable> engine(*this);
    engine.run(count);
  }
};

// Integers ordered by a comparison that needs no call, ascending (order 1)
// or descending (-1): `perm` receives the positions of `values` in sorted
// order, equal values in the order of their positions. A radix sort over the
// four bytes of each value (with its position alongside), so n integers
// take four linear passes; false when the scratch space cannot be had.
inline bool plain_permutation(const int32_t* values, uint32_t* perm, uint32_t n, int order) {
  if (n == 0) return true;
  uint64_t* keys = new (std::nothrow) uint64_t[2 * (size_t)n];
  if (!keys) return false;
  uint64_t* other = keys + n;
  uint32_t flip = order < 0 ? 0xFFFFFFFFu : 0u;
  for (uint32_t i = 0; i < n; i++)
    keys[i] = ((uint64_t)(((uint32_t)values[i] ^ 0x80000000u) ^ flip) << 32) | i;
  for (int shift = 32; shift < 64; shift += 8) {
    uint32_t count[257];
    std::memset(count, 0, sizeof count);
    for (uint32_t i = 0; i < n; i++) count[((keys[i] >> shift) & 0xFF) + 1]++;
    if (count[((keys[0] >> shift) & 0xFF) + 1] == n) continue;   // one byte value throughout
    for (int b = 0; b < 256; b++) count[b + 1] += count[b];
    for (uint32_t i = 0; i < n; i++) other[count[(keys[i] >> shift) & 0xFF]++] = keys[i];
    uint64_t* t = keys;
    keys = other;
    other = t;
  }
  for (uint32_t i = 0; i < n; i++) perm[i] = (uint32_t)keys[i];
  delete[](keys < other ? keys : other);
  return true;
}
