// Tagged memory manager: every block carries a signature, a purpose tag and
// links into the list of live blocks, so leaks can be listed by purpose.
#pragma once
#include <cstddef>
#include <new>

// Tag with which builtin prefixes are allocated (also by native extensions).
extern const char* const primary_pfx;

void* mc_alloc(unsigned size, const char* tag);
void mc_free(void* p);

void mem_stats(int& operations, int& live_blocks, int& peak_blocks, int& peak_bytes);
int mem_live_blocks();
void mem_walk(void (*fn)(const char* tag, int size, void* data), int& blocks, int& bytes);

using MemHook = void (*)(const char* tag, int size, void* data);
void mem_set_hooks(MemHook alloc_hook, MemHook release_hook);

// Where the manager's own messages ("MM_error [...]") go; set by the driver
// to the system logger. Until then they go to standard error.
extern void (*mem_message_sink)(const char* text);

// Write the leak listing for the live blocks when their count differs from
// `baseline`: one line per block, the warning and the "Remaining" line.
// Writes nothing when the count equals the baseline. The writer receives
// pieces of text; no allocation happens while the listing runs.
void mem_leak_report(void (*write)(const char* text, unsigned length), int baseline);

void* operator new(std::size_t size, const char* tag);
void* operator new[](std::size_t size, const char* tag);
// A tagged block that may be refused: null when the heap cannot give it
// (for sizes a script chooses). Freed with delete[].
void* operator new[](std::size_t size, const char* tag, const std::nothrow_t&) noexcept;
void operator delete[](void* p, const char* tag, const std::nothrow_t&) noexcept;
void operator delete(void* p, const char* tag) noexcept;
void operator delete[](void* p, const char* tag) noexcept;
