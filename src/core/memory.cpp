// Tagged memory manager: the program's global allocation operators, the
// block header with signature and purpose tag, the live list and its reports.
#include "core/memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

extern const char* const primary_pfx = "primary_prefix";

namespace {

constexpr std::uint32_t BLOCK_SIGNATURE = 0x4D426C6B;   // bytes k, l, B, M

// One header in front of every block. Tag and links are pointer-sized; the
// spare words keep the fields aligned and pad the header to 48 bytes so the
// caller's address keeps malloc's 16-byte alignment.
struct Block {
  std::uint32_t signature;
  std::uint32_t base_offset;   // header minus malloc base; nonzero only for over-aligned blocks
  const char* tag;
  std::uint32_t size;
  std::uint32_t pool_class;   // the small-block class it was carved for; 0 for a block of its own
  Block* prev;
  Block* next;
  std::uint64_t pad;
};
static_assert(sizeof(Block) == 48, "header must keep the caller's address 16-byte aligned");

// Small blocks, the interpreter's nodes, names and short strings, are
// carved from chunks that malloc gives and kept by size class when they are
// released, for the next block of their class: the cost of an allocation
// is then a few instructions instead of malloc's and free's. Class c holds
// blocks (header included) of c * 16 bytes.
#if defined(__SANITIZE_ADDRESS__)
#define ZOT_POOLED_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define ZOT_POOLED_BLOCKS 0
#endif
#endif
#ifndef ZOT_POOLED_BLOCKS
#define ZOT_POOLED_BLOCKS 1
#endif
// Under a memory checker every block is a malloc of its own, so that the
// checker sees each one released: the address sanitizer is known when the
// program is built, a checker that replaces the allocation operators
// (valgrind) when the first tagged block is asked for (see below).
bool pooling = ZOT_POOLED_BLOCKS;
constexpr std::size_t POOL_LARGEST = 512;   // caller sizes up to this are pooled
constexpr std::size_t POOL_CLASSES = (sizeof(Block) + POOL_LARGEST) / 16 + 1;
constexpr std::size_t POOL_CHUNK = 64 * 1024;
Block* pool_free[POOL_CLASSES];   // released blocks of each class, linked through `next`
char* chunk_at = nullptr;         // the unused rest of the current chunk
char* chunk_end = nullptr;

// A block of class c: a released one, or the next piece of a chunk; null
// when malloc has nothing left.
inline Block* pool_take(std::size_t c) {
  if (Block* b = pool_free[c]) {
    pool_free[c] = b->next;
    return b;
  }
  std::size_t bytes = c * 16;
  if (static_cast<std::size_t>(chunk_end - chunk_at) < bytes) {
    // The rest of the chunk goes to the free lists of the classes it fits.
    while (static_cast<std::size_t>(chunk_end - chunk_at) >= 16 * ((sizeof(Block) + 16) / 16 + 1)) {
      std::size_t left = static_cast<std::size_t>(chunk_end - chunk_at) / 16;
      std::size_t k = left < POOL_CLASSES - 1 ? left : POOL_CLASSES - 1;
      Block* piece = reinterpret_cast<Block*>(chunk_at);
      piece->next = pool_free[k];
      pool_free[k] = piece;
      chunk_at += k * 16;
    }
    char* chunk = static_cast<char*>(std::malloc(POOL_CHUNK));
    if (!chunk) return nullptr;
    chunk_at = chunk;
    chunk_end = chunk + POOL_CHUNK;
  }
  Block* b = reinterpret_cast<Block*>(chunk_at);
  chunk_at += bytes;
  return b;
}

// All state is constant-initialised, so allocations made by other files'
// static constructors find it ready.
Block* first_block = nullptr;
std::size_t listed_blocks = 0;   // blocks in the live list; bounds walks
int live_blocks = 0;
std::uint32_t operations = 0;   // unsigned so that a long run wraps instead of overflowing
std::int64_t live_bytes = 0;
int peak_blocks = 0;
std::int64_t peak_bytes = 0;
MemHook alloc_hook = nullptr;
MemHook release_hook = nullptr;
bool in_hook = false;   // a hook that allocates must not trace itself forever

const char hex_digits[] = "0123456789ABCDEF";

void write_stderr(const char* text) {
  ssize_t r = write(2, text, std::strlen(text));
  (void)r;   // nowhere left to report a failing stderr
}

// Callers construct objects in the answered memory without checking it, so
// an exhausted heap ends the process here. _exit skips stdio flushing and
// destructors, which might need the memory that has just run out.
[[noreturn]] void out_of_memory() {
  static const char msg[] = "Fatal: out of memory\n";
  ssize_t r = write(2, msg, sizeof msg - 1);
  (void)r;
  _exit(2);
}

inline void call_hook(MemHook hook, const Block* b, void* data) {
  if (hook && !in_hook) {
    in_hook = true;
    hook(b->tag, static_cast<int>(b->size), data);
    in_hook = false;
  }
}

// The common allocation path. `align` above malloc's own 16 bytes places
// the header so that the caller's address is a multiple of it.
void* take(std::size_t size, const char* tag, std::size_t align, bool fatal) {
  ++live_blocks;
  ++operations;
  Block* b;
  if (size <= POOL_LARGEST && align <= 16 && pooling) {
    std::size_t c = (sizeof(Block) + size + 15) / 16;
    b = pool_take(c);
    if (!b) {
      if (fatal) out_of_memory();
      --live_blocks;
      return nullptr;
    }
    b->base_offset = 0;
    b->pool_class = static_cast<std::uint32_t>(c);
  } else {
    std::size_t extra = align > 16 ? align : 0;
    void* base = nullptr;
    if (size <= UINT32_MAX && extra <= 0x80000000u) base = std::malloc(sizeof(Block) + size + extra);
    if (!base) {
      if (fatal) out_of_memory();
      --live_blocks;   // a nothrow caller gets null and owns nothing to release
      return nullptr;
    }
    std::uintptr_t header = reinterpret_cast<std::uintptr_t>(base);
    if (extra) header = ((header + sizeof(Block) + align - 1) & ~(std::uintptr_t(align) - 1)) - sizeof(Block);
    b = reinterpret_cast<Block*>(header);
    b->base_offset = static_cast<std::uint32_t>(header - reinterpret_cast<std::uintptr_t>(base));
    b->pool_class = 0;
  }
  // Fresh memory is never zero: every constructor must set all its fields.
  // (The header's own words are all written.)
  std::memset(b + 1, static_cast<unsigned char>(reinterpret_cast<std::uintptr_t>(b)), size);
  b->signature = BLOCK_SIGNATURE;
  b->tag = tag;
  b->size = static_cast<std::uint32_t>(size);
  b->pad = 0;

  live_bytes += static_cast<std::int64_t>(size);
  if (live_bytes > peak_bytes) peak_bytes = live_bytes;
  if (live_blocks > peak_blocks) peak_blocks = live_blocks;

  if (first_block) {
    Block* last = first_block->prev;
    b->prev = last;
    b->next = first_block;
    last->next = b;
    first_block->prev = b;
  } else {
    b->prev = b->next = b;
    first_block = b;
  }
  ++listed_blocks;

  void* data = b + 1;
  call_hook(alloc_hook, b, data);
  return data;
}

// Writes the unsigned value `v` as decimal text into `buf` (at least 20
// bytes); answers the length.
unsigned put_decimal(char* buf, std::uint64_t v) {
  char tmp[20];
  unsigned n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (unsigned i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  return n;
}

unsigned put_signed(char* buf, std::int64_t v) {
  if (v < 0) {
    buf[0] = '-';
    return 1 + put_decimal(buf + 1, static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(v));
  }
  return put_decimal(buf, static_cast<std::uint64_t>(v));
}

using Writer = void (*)(const char* text, unsigned length);

inline void put(Writer w, const char* literal) { w(literal, static_cast<unsigned>(std::strlen(literal))); }

inline bool printable(unsigned char c) { return c >= 32 && c <= 126; }

// "\t: " tag " [" size "]\t" bytes "\n"; printable runs are quoted and
// pointed to in place, other bytes written as <XX>.
void put_block_line(Writer w, const Block* b) {
  char num[24];
  put(w, "\t: ");
  if (b->tag) put(w, b->tag);
  put(w, " [");
  w(num, put_decimal(num, b->size));
  put(w, "]\t");
  const unsigned char* d = reinterpret_cast<const unsigned char*>(b + 1);
  std::uint32_t i = 0;
  while (i < b->size) {
    if (printable(d[i])) {
      std::uint32_t j = i;
      while (j < b->size && printable(d[j])) ++j;
      w("\"", 1);
      w(reinterpret_cast<const char*>(d + i), j - i);
      w("\"", 1);
      i = j;
    } else {
      char code[4] = {'<', hex_digits[d[i] >> 4], hex_digits[d[i] & 15], '>'};
      w(code, 4);
      ++i;
    }
  }
  w("\n", 1);
}

}   // namespace

void (*mem_message_sink)(const char* text) = write_stderr;

void* mc_alloc(unsigned size, const char* tag) { return take(size, tag, 0, true); }

void mc_free(void* p) {
  --live_blocks;
  ++operations;
  if (!p) return;
  Block* b = static_cast<Block*>(p) - 1;
  std::uint32_t signature;
  std::memcpy(&signature, &b->signature, sizeof signature);   // p may be any foreign address
  if (signature != BLOCK_SIGNATURE) {
    char line[64];
    char* o = line;
    const char head[] = "MM_error [mc_free] ";
    std::memcpy(o, head, sizeof head - 1);
    o += sizeof head - 1;
    std::uintptr_t a = reinterpret_cast<std::uintptr_t>(b);
    for (int shift = int(sizeof a * 8) - 4; shift >= 0; shift -= 4) *o++ = hex_digits[(a >> shift) & 15];
    const char tail[] = " Bad block signature!\n";
    std::memcpy(o, tail, sizeof tail);   // includes the terminator
    (mem_message_sink ? mem_message_sink : write_stderr)(line);
    return;
  }
  live_bytes -= b->size;
  if (b->next == b) {
    first_block = nullptr;
  } else {
    b->prev->next = b->next;
    b->next->prev = b->prev;
    if (first_block == b) first_block = b->next;
  }
  --listed_blocks;
  call_hook(release_hook, b, p);
  b->signature = 0;
  if (std::uint32_t c = b->pool_class) {
    b->next = pool_free[c];
    pool_free[c] = b;
    return;
  }
  std::free(reinterpret_cast<char*>(b) - b->base_offset);
}

void mem_stats(int& ops, int& live, int& peak_b, int& peak_y) {
  ops = static_cast<int>(operations);
  live = live_blocks;
  peak_b = peak_blocks;
  peak_y = peak_bytes > INT32_MAX ? INT32_MAX : static_cast<int>(peak_bytes);
}

int mem_live_blocks() { return live_blocks; }

// Visits the blocks present when the walk starts; blocks that `fn`
// allocates land behind them and are not visited. `fn` must not release.
void mem_walk(void (*fn)(const char* tag, int size, void* data), int& blocks, int& bytes) {
  std::int64_t total = 0;
  std::size_t n = listed_blocks;
  Block* b = first_block;
  for (std::size_t i = 0; i < n; ++i) {
    Block* next = b->next;
    total += b->size;
    if (fn) fn(b->tag, static_cast<int>(b->size), b + 1);
    b = next;
  }
  blocks = static_cast<int>(n);
  bytes = total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
}

void mem_set_hooks(MemHook on_alloc, MemHook on_release) {
  alloc_hook = on_alloc;
  release_hook = on_release;
}

void mem_leak_report(void (*write)(const char* text, unsigned length), int baseline) {
  if (!write || live_blocks == baseline) return;
  char num[24];
  std::size_t n = listed_blocks;   // a writer that allocates must not lengthen the listing
  std::uint64_t total = 0;
  Block* b = first_block;
  for (std::size_t i = 0; i < n; ++i) {
    Block* next = b->next;
    total += b->size;
    put_block_line(write, b);
    b = next;
  }
  put(write, "\aWarning: memory leak ");
  write(num, put_signed(num, live_blocks));
  put(write, " / ");
  write(num, put_signed(num, baseline));
  put(write, "\nRemaining: ");
  write(num, put_decimal(num, n));
  put(write, ":[");
  write(num, put_decimal(num, total));
  put(write, "]\n");
}

// Global allocation operators: everything the program and the standard
// library allocate becomes a tracked block.

void* operator new(std::size_t size) { return take(size, nullptr, 0, true); }
void* operator new[](std::size_t size) { return take(size, nullptr, 0, true); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return take(size, nullptr, 0, false); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return take(size, nullptr, 0, false);
}

namespace {

// A memory checker run around the program (valgrind) replaces the standard
// operators above but not the tagged ones below, so its delete would meet
// blocks it never handed out. The tagged operators then hand out the
// standard operators' blocks (untracked here; the checker keeps the
// account). -1 until the first tagged allocation looks.
int standard_operators_replaced = -1;

// Called through these pointers, the standard operators are never inlined
// here: a checker sees every call it has replaced.
void* (*volatile standard_new)(std::size_t) = &::operator new;
void* (*volatile standard_new_array)(std::size_t) = &::operator new[];
void* (*volatile standard_new_array_nothrow)(std::size_t, const std::nothrow_t&) noexcept = &::operator new[];
void (*volatile standard_delete)(void*) noexcept = &::operator delete;
void (*volatile standard_delete_array)(void*) noexcept = &::operator delete[];

bool look_for_replaced_operators() {
  // The probe leaves no trace in the counters.
  int blocks = live_blocks, peak = peak_blocks;
  std::int64_t peak_size = peak_bytes;
  std::uint32_t ops = operations;
  void* probe = standard_new(1);
  standard_operators_replaced = live_blocks == blocks + 1 ? 0 : 1;
  if (standard_operators_replaced) pooling = false;
  standard_delete(probe);
  peak_blocks = peak;
  peak_bytes = peak_size;
  operations = ops;
  return standard_operators_replaced;
}

inline bool replaced_operators() {
  return __builtin_expect(standard_operators_replaced, 0) &&
         (standard_operators_replaced > 0 || look_for_replaced_operators());
}

}   // namespace

void* operator new(std::size_t size, const char* tag) {
  return replaced_operators() ? standard_new(size) : take(size, tag, 0, true);
}
void* operator new[](std::size_t size, const char* tag) {
  return replaced_operators() ? standard_new_array(size) : take(size, tag, 0, true);
}

void* operator new[](std::size_t size, const char* tag, const std::nothrow_t&) noexcept {
  return replaced_operators() ? standard_new_array_nothrow(size, std::nothrow) : take(size, tag, 0, false);
}

void* operator new(std::size_t size, std::align_val_t al) {
  return take(size, nullptr, static_cast<std::size_t>(al), true);
}
void* operator new[](std::size_t size, std::align_val_t al) {
  return take(size, nullptr, static_cast<std::size_t>(al), true);
}
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return take(size, nullptr, static_cast<std::size_t>(al), false);
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return take(size, nullptr, static_cast<std::size_t>(al), false);
}

void operator delete(void* p) noexcept { mc_free(p); }
void operator delete[](void* p) noexcept { mc_free(p); }
void operator delete(void* p, std::size_t) noexcept { mc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { mc_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { mc_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { mc_free(p); }
void operator delete(void* p, const char*) noexcept {
  if (replaced_operators())
    standard_delete(p);
  else
    mc_free(p);
}
void operator delete[](void* p, const char*) noexcept {
  if (replaced_operators())
    standard_delete_array(p);
  else
    mc_free(p);
}
void operator delete[](void* p, const char* tag, const std::nothrow_t&) noexcept {
  operator delete[](p, tag);
}
void operator delete(void* p, std::align_val_t) noexcept { mc_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { mc_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { mc_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { mc_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { mc_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { mc_free(p); }
