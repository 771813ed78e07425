// Unit tests of the tagged memory manager: counters, live list order, fill,
// foreign releases, hooks and the leak listing.
#include "core/memory.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr std::size_t kHeader = 48;   // header size in front of every caller's address

// Captured text; fixed storage, because the capturing writers run inside the
// manager, where allocating would change what is being observed.
struct Capture {
  char text[1 << 20];
  std::size_t length = 0;
  int calls = 0;
  bool overflow = false;
  void clear() {
    length = 0;
    calls = 0;
    overflow = false;
    text[0] = 0;
  }
  void add(const char* s, std::size_t n) {
    ++calls;
    if (length + n >= sizeof text) {
      overflow = true;
      return;
    }
    std::memcpy(text + length, s, n);
    length += n;
    text[length] = 0;
  }
};
Capture captured;

void capture_message(const char* text) { captured.add(text, std::strlen(text)); }
void capture_report(const char* text, unsigned length) { captured.add(text, length); }

// Installs the capturing message sink for one test.
struct SinkGuard {
  void (*saved)(const char*);
  SinkGuard() : saved(mem_message_sink) {
    captured.clear();
    mem_message_sink = capture_message;
  }
  ~SinkGuard() { mem_message_sink = saved; }
};

struct Seen {
  const char* tag;
  int size;
  void* data;
};
Seen seen[3];
int seen_count = 0;

// Keeps the last three blocks visited: ours are the newest, at the end.
void remember_last(const char* tag, int size, void* data) {
  seen[0] = seen[1];
  seen[1] = seen[2];
  seen[2] = Seen{tag, size, data};
  ++seen_count;
}

int live_bytes() {
  int blocks, bytes;
  mem_walk(nullptr, blocks, bytes);
  return bytes;
}

TEST(Memory, ForeignReleaseIsReportedAndIgnored) {
  SinkGuard guard;
  alignas(16) static unsigned char foreign[128];   // zero: no signature anywhere
  void* p = foreign + 64;
  int ops0, live0, pb, py;
  mem_stats(ops0, live0, pb, py);
  int blocks0, bytes0;
  mem_walk(nullptr, blocks0, bytes0);

  mc_free(p);

  int ops1, live1;
  mem_stats(ops1, live1, pb, py);
  int blocks1, bytes1;
  mem_walk(nullptr, blocks1, bytes1);
  EXPECT_EQ(live1, live0 - 1);
  EXPECT_EQ(ops1, ops0 + 1);
  EXPECT_EQ(blocks1, blocks0);
  EXPECT_EQ(bytes1, bytes0);

  char expected[80];
  std::snprintf(expected,
                sizeof expected,
                "MM_error [mc_free] %016" PRIXPTR " Bad block signature!\n",
                reinterpret_cast<std::uintptr_t>(foreign + 64 - kHeader));
  EXPECT_EQ(captured.calls, 1);
  EXPECT_STREQ(captured.text, expected);
}

TEST(Memory, CountersOfBalancedWorkAndNullRelease) {
  int start = mem_live_blocks();
  int ops0, live0, pb, py;
  mem_stats(ops0, live0, pb, py);

  int* a = new int(1);
  int* b = new ("Test/array") int[10];
  void* c = mc_alloc(5, "Test/raw");
  void* d = ::operator new(7, std::nothrow);
  EXPECT_EQ(mem_live_blocks(), start + 4);
  delete a;
  delete[] b;
  mc_free(c);
  ::operator delete(d, std::nothrow);
  EXPECT_EQ(mem_live_blocks(), start);

  mc_free(nullptr);   // a release call is counted even for null
  int ops1, live1;
  mem_stats(ops1, live1, pb, py);
  EXPECT_EQ(live1, start - 1);
  EXPECT_EQ(ops1, ops0 + 9);
}

TEST(Memory, WalkVisitsBlocksInAllocationOrder) {
  static const char one[] = "Walk/one", two[] = "Walk/two";   // tags are kept by address
  void* p1 = mc_alloc(11, one);
  void* p2 = mc_alloc(22, two);
  void* p3 = mc_alloc(33, nullptr);
  int blocks, bytes;
  seen_count = 0;
  mem_walk(remember_last, blocks, bytes);
  EXPECT_EQ(seen_count, blocks);
  ASSERT_GE(blocks, 3);
  const Seen want[3] = {{one, 11, p1}, {two, 22, p2}, {nullptr, 33, p3}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].tag, want[i].tag) << i;
    EXPECT_EQ(seen[i].size, want[i].size) << i;
    EXPECT_EQ(seen[i].data, want[i].data) << i;
  }
  int bytes_before = bytes;
  mc_free(p2);
  mem_walk(remember_last, blocks, bytes);
  EXPECT_EQ(bytes, bytes_before - 22);
  EXPECT_EQ(seen[1].data, p1);
  EXPECT_EQ(seen[2].data, p3);
  mc_free(p1);
  mc_free(p3);
}

TEST(Memory, FreshBlockIsFilledWithLowAddressByte) {
  for (unsigned size : {1u, 4u, 64u, 1000u}) {
    unsigned char* p = static_cast<unsigned char*>(mc_alloc(size, "Test/fill"));
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
    unsigned char fill = static_cast<unsigned char>(reinterpret_cast<std::uintptr_t>(p) - kHeader);
    unsigned wrong = 0;
    for (unsigned i = 0; i < size; ++i) wrong += p[i] != fill;
    EXPECT_EQ(wrong, 0u) << "size " << size;
    mc_free(p);
  }
}

TEST(Memory, OverAlignedBlocksAreTracked) {
  struct alignas(128) Wide {
    char bytes[200];
  };
  int blocks0, bytes0;
  mem_walk(nullptr, blocks0, bytes0);
  Wide* w = new Wide;
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(w) % 128, 0u);
  std::memset(w->bytes, 1, sizeof w->bytes);
  int blocks1, bytes1;
  mem_walk(nullptr, blocks1, bytes1);
  EXPECT_EQ(blocks1, blocks0 + 1);
  EXPECT_EQ(bytes1, bytes0 + int(sizeof(Wide)));
  delete w;
  mem_walk(nullptr, blocks1, bytes1);
  EXPECT_EQ(blocks1, blocks0);
}

TEST(Memory, PeaksFollowTheHighestLiveState) {
  int ops, live, peak_blocks0, peak_bytes0;
  mem_stats(ops, live, peak_blocks0, peak_bytes0);
  unsigned big = static_cast<unsigned>(peak_bytes0 - live_bytes()) + 4096;
  void* p = mc_alloc(big, "Test/peak");
  int peak_blocks1, peak_bytes1;
  mem_stats(ops, live, peak_blocks1, peak_bytes1);
  EXPECT_EQ(peak_bytes1, live_bytes());
  EXPECT_GT(peak_bytes1, peak_bytes0);

  // Chain enough small blocks, each pointing to the one before, to pass
  // the block peak.
  int extra = peak_blocks1 - live + 3;
  void* chain = nullptr;
  for (int i = 0; i < extra; ++i) {
    void* q = mc_alloc(sizeof(void*), "Test/peak");
    std::memcpy(q, &chain, sizeof chain);
    chain = q;
  }
  int peak_blocks2, peak_bytes2;
  mem_stats(ops, live, peak_blocks2, peak_bytes2);
  EXPECT_EQ(peak_blocks2, live);
  while (chain) {
    void* before;
    std::memcpy(&before, chain, sizeof before);
    mc_free(chain);
    chain = before;
  }
  mc_free(p);

  int peak_blocks3, peak_bytes3;
  mem_stats(ops, live, peak_blocks3, peak_bytes3);
  EXPECT_EQ(peak_blocks3, peak_blocks2);   // releases never lower a peak
  EXPECT_EQ(peak_bytes3, peak_bytes2);
}

Seen hook_alloc, hook_release;
int hook_calls = 0;
void on_alloc(const char* tag, int size, void* data) {
  hook_alloc = {tag, size, data};
  ++hook_calls;
}
void on_release(const char* tag, int size, void* data) {
  hook_release = {tag, size, data};
  ++hook_calls;
}
void allocating_hook(const char*, int, void*) {
  ++hook_calls;
  mc_free(mc_alloc(8, "Hook/inner"));   // must not re-enter the hook
}

TEST(Memory, HooksSeeEveryAllocationAndRelease) {
  hook_calls = 0;
  mem_set_hooks(on_alloc, on_release);
  void* p = mc_alloc(17, "Hook/block");
  mc_free(p);
  mem_set_hooks(nullptr, nullptr);
  EXPECT_EQ(hook_calls, 2);
  EXPECT_STREQ(hook_alloc.tag, "Hook/block");
  EXPECT_EQ(hook_alloc.size, 17);
  EXPECT_EQ(hook_alloc.data, p);
  EXPECT_EQ(hook_release.tag, hook_alloc.tag);
  EXPECT_EQ(hook_release.size, 17);
  EXPECT_EQ(hook_release.data, p);

  mc_free(mc_alloc(3, "Hook/off"));
  EXPECT_EQ(hook_calls, 2);

  mem_set_hooks(allocating_hook, allocating_hook);
  mc_free(mc_alloc(3, "Hook/outer"));
  mem_set_hooks(nullptr, nullptr);
  EXPECT_EQ(hook_calls, 4);
}

TEST(Memory, LeakReportListsLiveBlocksOldestFirst) {
  struct Case {
    const char* tag;
    const char* bytes;
    unsigned size;
    const char* line;
  };
  const Case cases[] = {
      {"Test/leak", "AB\x01\"c\xFF", 6, "\t: Test/leak [6]\t\"AB\"<01>\"\"c\"<FF>\n"},
      {nullptr, "hi", 2, "\t:  [2]\t\"hi\"\n"},
      {"Test/empty", "", 0, "\t: Test/empty [0]\t\n"},
      {"Test/binary", "\x00\x1F\x7F\x80", 4, "\t: Test/binary [4]\t<00><1F><7F><80>\n"},
      {"Test/mixed", "\n x ", 4, "\t: Test/mixed [4]\t<0A>\" x \"\n"},
  };
  constexpr int n = sizeof cases / sizeof cases[0];
  void* blocks[n];
  for (int i = 0; i < n; ++i) {
    blocks[i] = mc_alloc(cases[i].size, cases[i].tag);
    std::memcpy(blocks[i], cases[i].bytes, cases[i].size);
  }
  int live = mem_live_blocks();
  int listed, total;
  mem_walk(nullptr, listed, total);

  captured.clear();
  mem_leak_report(capture_report, live);
  EXPECT_EQ(captured.calls, 0);   // nothing when the count matches the baseline

  mem_leak_report(capture_report, live - n);
  ASSERT_FALSE(captured.overflow);
  char expected[1024];
  int len = 0;
  for (const Case& c : cases) len += std::snprintf(expected + len, sizeof expected - len, "%s", c.line);
  std::snprintf(expected + len,
                sizeof expected - len,
                "\aWarning: memory leak %d / %d\nRemaining: %d:[%d]\n",
                live,
                live - n,
                listed,
                total);
  std::size_t want = std::strlen(expected);
  ASSERT_GE(captured.length, want);
  EXPECT_STREQ(captured.text + captured.length - want, expected);
  // Every line before ours describes one older block.
  std::size_t lines = 0;
  for (std::size_t i = 0; i < captured.length; ++i) lines += captured.text[i] == '\n';
  EXPECT_EQ(lines, std::size_t(listed) + 2);

  for (void* b : blocks) mc_free(b);
}

TEST(Memory, ExhaustedHeapEndsTheProcess) {
  EXPECT_EXIT(
      (void)::operator new(std::size_t(1) << 40), ::testing::ExitedWithCode(2), "Fatal: out of memory");
}

}   // namespace
