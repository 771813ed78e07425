// The engines of the container modules, by case tables: the sorting driver
// (its exact comparisons on small inputs, its bound on inputs that defeat
// a plain quicksort, its stop on a failed comparison), the radix order of
// integers, and the hash table (placement, finding, removal, rehashing,
// the keys of every kind). Also the environment table, and a sort whose
// comparison raises an exception.
#include <gtest/gtest.h>
#include "capture_log.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <random>
#include <typeinfo>
#include <string>
#include <vector>

#include "builtins/data/hash.h"
#include "builtins/data/list.h"
#include "core/session.h"
#include "diag/logger.h"
#include "program/module.h"

namespace {

// ---- the sorting driver ----------------------------------------------------------------

// The quicksort of the sorting driver written out as recursion, for small
// inputs: the driver must make the very same comparisons in the same order.
struct Reference {
  std::vector<int>& a;
  std::vector<std::pair<int, int>>& log;
  int depth = 0, deepest = 0;
  int cmp(int i, int j) {
    log.push_back({a[i], a[j]});
    return (a[i] > a[j]) - (a[i] < a[j]);
  }
  void sort(int lo, int hi, bool low_pivot) {
    if (lo >= hi) return;
    deepest = std::max(deepest, depth);
    if (hi - lo == 1) {
      if (cmp(lo, hi) > 0) std::swap(a[lo], a[hi]);
      return;
    }
    if (hi - lo == 2) {
      if (cmp(lo, hi) > 0) std::swap(a[lo], a[hi]);
      if (cmp(lo + 1, lo) < 0) {
        std::swap(a[lo], a[lo + 1]);
        return;
      }
      if (cmp(hi - 1, hi) > 0) std::swap(a[hi - 1], a[hi]);
      return;
    }
    int mid = (lo + hi) / 2, p;
    if (low_pivot) {
      if (cmp(lo, mid) < 0) std::swap(a[lo], a[mid]);
      int free = lo + 1;
      for (int i = lo + 1; i <= hi; i++)
        if (cmp(i, lo) < 0) std::swap(a[free++], a[i]);
      p = free - 1;
      std::swap(a[lo], a[p]);
      depth++;
      sort(lo, p - 1, false);
      sort(p + 1, hi, true);
      depth--;
    } else {
      if (cmp(hi, mid) > 0) std::swap(a[hi], a[mid]);
      int free = hi - 1;
      for (int i = hi - 1; i >= lo; i--)
        if (cmp(i, hi) > 0) std::swap(a[free--], a[i]);
      p = free + 1;
      std::swap(a[hi], a[p]);
      depth++;
      sort(lo, p - 1, true);
      sort(p + 1, hi, false);
      depth--;
    }
  }
};

// The driver over integers, logging its comparisons; it can be told to
// fail at a given comparison.
class Ints : public Sortable {
public:
  std::vector<int> a;
  std::vector<std::pair<int, int>> log;
  long calls = 0, fail_at = -1;
  bool failed = false;
  explicit Ints(std::vector<int> v) : Sortable((int32_t)v.size()), a(std::move(v)) {}
  int32_t compare(int32_t i, int32_t j) override {
    if (++calls == fail_at) failed = true;
    if (log.size() < 4096) log.push_back({a[i], a[j]});
    return (a[i] > a[j]) - (a[i] < a[j]);
  }
  void swap(int32_t i, int32_t j) override { std::swap(a[i], a[j]); }
  bool stopped() override { return failed; }
};

struct SortCase {
  const char* name;
  std::vector<int> (*make)(int n);
};

std::vector<int> ascending(int n) {
  std::vector<int> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}
std::vector<int> descending(int n) {
  std::vector<int> v = ascending(n);
  std::reverse(v.begin(), v.end());
  return v;
}
std::vector<int> all_equal(int n) { return std::vector<int>(n, 7); }
std::vector<int> organ_pipe(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; i++) v[i] = i < n / 2 ? i : n - i;
  return v;
}
std::vector<int> random_ints(int n) {
  std::mt19937 g(42);
  std::vector<int> v(n);
  for (int& x : v) x = (int)(g() % 1000) - 500;
  return v;
}
std::vector<int> few_values(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; i++) v[i] = (i * 7) % 3;
  return v;
}

const SortCase sort_cases[] = {
    {"ascending", ascending},
    {"descending", descending},
    {"all equal", all_equal},
    {"organ pipe", organ_pipe},
    {"random", random_ints},
    {"few values", few_values},
};

// The depth below which the driver does what the quicksort does.
int depth_limit(int n) {
  int limit = 16;
  for (; n > 1; n >>= 1) limit += 2;
  return limit;
}

TEST(SortDriver, InputsWithinTheDepthBoundMakeTheComparisonsOfTheQuicksort) {
  int compared = 0;
  for (const SortCase& c : sort_cases) {
    for (int n : {0, 1, 2, 3, 4, 5, 8, 13, 30, 200}) {
      Ints d(c.make(n));
      d.sort();
      EXPECT_TRUE(std::is_sorted(d.a.begin(), d.a.end())) << c.name << " n=" << n;
      std::vector<int> ref = c.make(n);
      std::vector<std::pair<int, int>> log;
      Reference r{ref, log};
      r.sort(0, n - 1, false);
      if (r.deepest >= depth_limit(n)) continue;   // the heapsort takes over there
      compared++;
      EXPECT_EQ(d.log, log) << c.name << " n=" << n;
      EXPECT_EQ(d.a, ref) << c.name << " n=" << n;
    }
  }
  EXPECT_GT(compared, 50);
}

TEST(SortDriver, EveryInputSortsWithinNLogNComparisons) {
  // All equal values drive the plain quicksort quadratic (each pass splits
  // off one element); the depth bound hands such ranges to the heapsort.
  const int n = 100000;
  for (const SortCase& c : sort_cases) {
    std::vector<int> v = c.make(n);
    Ints d(v);
    d.sort();
    std::sort(v.begin(), v.end());
    EXPECT_EQ(d.a, v) << c.name;
    EXPECT_LT(d.calls, 8L * n * 17) << c.name;   // n log2 n is about 17 n
  }
}

TEST(SortDriver, AFailedComparisonEndsTheSortWithAPermutation) {
  for (long at : {1L, 2L, 10L, 500L}) {
    std::vector<int> v = random_ints(300);
    Ints d(v);
    d.fail_at = at;
    d.sort();
    EXPECT_EQ(d.calls, at) << "fail at " << at;
    std::vector<int> got = d.a;
    std::sort(got.begin(), got.end());
    std::sort(v.begin(), v.end());
    EXPECT_EQ(got, v) << "fail at " << at;
  }
}

TEST(SortDriver, PlainPermutationOrdersIntegers) {
  struct Case {
    std::vector<int32_t> values;
    int order;
    std::vector<uint32_t> perm;
  };
  const Case cases[] = {
      {{}, 1, {}},
      {{5}, 1, {0}},
      {{3, 1, 2}, 1, {1, 2, 0}},
      {{3, 1, 2}, -1, {0, 2, 1}},
      {{2, 1, 2, 1}, 1, {1, 3, 0, 2}},   // equal values keep their order
      {{2, 1, 2, 1}, -1, {0, 2, 1, 3}},
      {{INT32_MAX, INT32_MIN, 0, -1, 1}, 1, {1, 3, 2, 4, 0}},
      {{256, 1, 65536, 16777216, 255}, 1, {1, 4, 0, 2, 3}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> perm(c.values.size());
    ASSERT_TRUE(plain_permutation(c.values.data(), perm.data(), (uint32_t)c.values.size(), c.order));
    EXPECT_EQ(perm, c.perm);
  }
  std::vector<int32_t> big(200000);
  std::mt19937 g(7);
  for (int32_t& x : big) x = (int32_t)g();
  std::vector<uint32_t> perm(big.size());
  ASSERT_TRUE(plain_permutation(big.data(), perm.data(), (uint32_t)big.size(), 1));
  for (size_t i = 1; i < perm.size(); i++) ASSERT_LE(big[perm[i - 1]], big[perm[i]]);
}

// ---- the hash table --------------------------------------------------------------------

class Tables : public ::testing::Test {
protected:
  CaptureLog log;
  Logger* saved = nullptr;
  void SetUp() override {
    saved = syslog;
    syslog = &log;
    system_setup();
  }
  void TearDown() override {
    system_teardown();
    syslog = saved;
  }
};

Expr* fixed(int32_t v) { return new X_Fixed(v); }
Expr* real(double v) { return new X_Float(v); }
Expr* text(const char* t) { return new X_String(t); }
Expr* wide(const char* t) {
  unsigned n = (unsigned)strlen(t);
  X_String* s = new X_String(n, 1);
  for (unsigned i = 0; i < n; i++) {
    uint16_t u = (unsigned char)t[i];
    std::memcpy(s->chars() + 2 * i, &u, 2);
  }
  return s;
}

// Stores each key's value (an integer) and answers the value found for a
// probe, or -1.
int32_t found(X_Hash* t, Expr* probe) {
  link(probe);
  H_Node* n = t->find(probe, false);
  unlink(probe);
  if (!n || !n->value) return -1;
  return static_cast<X_Fixed*>(n->value)->value;
}

void store(X_Hash* t, Expr* key, int32_t v) {
  link(key);
  H_Node* n = t->find(key, true);
  mutateR_X(n->value, fixed(v));
  unlink(key);
}

TEST_F(Tables, KeysAreFoundByIdentityAfterTheirCode) {
  X_Hash* t = static_cast<X_Hash*>(link(new X_Hash(16, 0, 0)));
  store(t, fixed(1), 10);
  store(t, fixed(17), 170);
  store(t, text("ab"), 20);
  store(t, wide("ab"), 21);
  store(t, real(1.0), 30);
  store(t, real(0.0 / 0.0), 40);
  store(t, new X_List(fixed(1), fixed(2)), 50);
  store(t, nullptr, 60);
  struct Probe {
    const char* what;
    Expr* key;
    int32_t value;
  };
  const Probe probes[] = {
      {"1", fixed(1), 10},
      {"17 (the same bucket as 1)", fixed(17), 170},
      {"33 (that bucket, absent)", fixed(33), -1},
      {"a string made apart", text("ab"), 20},
      {"the same text in 16 bits", wide("ab"), 21},
      {"a longer string", text("abc"), -1},
      {"1.0 (not the integer)", real(1.0), 30},
      {"another NaN", real(-(0.0 / 0.0)), 40},
      {"a list made apart", new X_List(fixed(1), fixed(2)), 50},
      {"another list", new X_List(fixed(2), fixed(1)), -1},
      {"no key", nullptr, 60},
  };
  for (const Probe& p : probes) EXPECT_EQ(found(t, p.key), p.value) << p.what;
  EXPECT_EQ(t->entries, 8u);
  // 1 and 17 share bucket 1 of 16; the newer record comes first.
  std::vector<int32_t> in_bucket;
  for (H_Node* n = t->buckets[1]; n; n = n->next)
    if (n->key && typeid(*n->key) == typeid(X_Fixed))
      in_bucket.push_back(static_cast<X_Fixed*>(n->key)->value);
  EXPECT_EQ(in_bucket, (std::vector<int32_t>{17, 1}));
  unlink(t);
}

TEST_F(Tables, RehashKeepsEveryRecordAndItsPlace) {
  X_Hash* t = static_cast<X_Hash*>(link(new X_Hash(4, 0, 0)));
  for (int i = 0; i < 100; i++) store(t, fixed(i * 37), i);
  Expr* key = link(fixed(37));
  H_Node* before = t->find(key, false);
  for (uint32_t size : {4u, 7u, 1000u, 1u, 16u}) {
    ASSERT_TRUE(t->rehash(size));
    EXPECT_EQ(t->size, size);
    EXPECT_EQ(t->entries, 100u);
    for (int i = 0; i < 100; i++) EXPECT_EQ(found(t, fixed(i * 37)), i) << "size " << size;
    // Records are moved between buckets, never copied: places stay valid.
    EXPECT_EQ(t->find(key, false), before);
    for (uint32_t b = 0; b < t->size; b++)
      for (H_Node* n = t->buckets[b]; n; n = n->next) EXPECT_EQ(n->hash % t->size, b);
  }
  unlink(key);
  unlink(t);
}

TEST_F(Tables, RemovalAndClearingLetGoOfKeysAndValues) {
  X_Hash* t = static_cast<X_Hash*>(link(new X_Hash(16, 0, 0)));
  for (int i = 0; i < 50; i++) store(t, fixed(1000 + i), i);
  VDatum cell;
  cell.fixed = 1010;
  Expr* v = t->remove(VType::Fixed, cell, 1010);
  ASSERT_TRUE(v);
  EXPECT_EQ(static_cast<X_Fixed*>(v)->value, 10);
  EXPECT_EQ(v->ref_count, 0);   // answered floating
  relink(v);
  EXPECT_FALSE(t->remove(VType::Fixed, cell, 1010));
  EXPECT_EQ(t->entries, 49u);
  store(t, fixed(5000), 1);   // takes the removed record's room
  EXPECT_EQ(t->clear(), 50u);
  EXPECT_EQ(t->entries, 0u);
  for (uint32_t b = 0; b < t->size; b++) EXPECT_EQ(t->buckets[b], nullptr);
  store(t, fixed(1), 1);
  EXPECT_EQ(found(t, fixed(1)), 1);
  unlink(t);
}

TEST_F(Tables, TheEnvironmentTableLeavesOutEmptyValues) {
  char a[] = "HOME=/home/x", b[] = "EMPTY=", c[] = "NOEQUALS", d[] = "HOME=/root", e[] = "EQ==x";
  char* env[] = {a, b, c, d, e, nullptr};
  X_Hash* t = static_cast<X_Hash*>(link(environment_table(env)));
  EXPECT_EQ(t->entries, 2u);
  auto value = [&](const char* name) -> std::string {
    Expr* k = link(text(name));
    H_Node* n = t->find(k, false);
    unlink(k);
    if (!n) return "<none>";
    unsigned len;
    unsigned char size;
    const char* p = static_cast<const char*>(static_cast<X_String*>(n->value)->fetch(len, size));
    return std::string(p, len);
  };
  EXPECT_EQ(value("HOME"), "/root");   // a later entry overwrites an earlier one
  EXPECT_EQ(value("EQ"), "=x");
  EXPECT_EQ(value("EMPTY"), "<none>");
  EXPECT_EQ(value("NOEQUALS"), "<none>");
  unlink(t);
}

// ---- a comparison that raises an exception ---------------------------------------------

// An exception value: travels with one count and is destroyed by release.
struct TestExcept : Expr {
  static int destroyed;
  VType evalV(VDatum& out, bool) override {
    out.expr = this;
    return VType::Exception;
  }
  void release() override {
    destroyed++;
    delete this;
  }
};
int TestExcept::destroyed = 0;

// A comparison that raises an exception on every n-th call.
class Thrower : public Prefix {
public:
  int calls = 0, every;
  Thrower(const char* name, int n) : Prefix(name, 0), every(n) {}
  VType evalV(VDatum& out, Expr* args) override {
    relink(args);
    if (++calls % every == 0) {
      TestExcept* e = new TestExcept();
      e->ref_count = 1;
      out.expr = e;
      return VType::Exception;
    }
    out.fixed = 1;
    return VType::Fixed;
  }
};

TEST_F(Tables, AnExceptionInASortIsHandedUpAndLeavesThePlacesAlone) {
  Thrower* thrower = new Thrower("test_throw", 3);
  char path[] = "/tmp/containers_sort_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "a = array(4); a_load(a, 4, 3, 2, 1);\n"
                         "x_trace(3);\n"
                         "l_sort_mutator(4, !(k) = (a{k}), !test_throw);\n"
                         "a_save(a);\n"
                         "l_sort_index(!test_throw, 0..5);\n";
  TestExcept::destroyed = 0;
  run_file(path, 0, 0, nullptr);
  std::remove(path);
  EXPECT_EQ(thrower->calls, 6);   // each sort ends at its third call
  EXPECT_EQ(TestExcept::destroyed, 2);
  EXPECT_NE(log.text.find("a_save:a => (4, 3, 2, 1);"), std::string::npos) << log.text;
}

}   // namespace
