// The loader of native extension modules over dlopen and dlsym, with the
// checks that keep a wrong entry name (a function, some other library's
// data) from being taken for a module record, and "_dynamic_load"'s lines.
#include "program/extension.h"
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Handles and addresses print at full pointer width.
void put_address(Logger& l, const void* p) {
  uint64_t v = (uint64_t)(uintptr_t)p;
  l.put_hex(8, (unsigned)(v >> 32)).put_hex(8, (unsigned)v);
}

// A record's texts must end within this many bytes.
constexpr size_t MAX_TEXT = 65536;

// The readable mappings of the process, from /proc/self/maps: a record's
// texts are looked for there before a byte of them is read, so that a
// pointer into nowhere is refused without touching it.
struct Readable {
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;   // [start, end), in order

  bool load() {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, (size_t)n);
    close(fd);
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      unsigned long lo, hi;
      char perms[8] = "";
      if (std::sscanf(text.c_str() + at, "%lx-%lx %7s", &lo, &hi, perms) == 3 && perms[0] == 'r') {
        if (!ranges.empty() && ranges.back().second == lo)
          ranges.back().second = hi;   // adjacent readable mappings read as one
        else
          ranges.emplace_back(lo, hi);
      }
      at = end + 1;
    }
    return true;
  }

  // Null, or a terminated text inside a readable range.
  bool text(const char* p) const {
    if (!p) return true;
    uintptr_t at = (uintptr_t)p;
    for (const auto& [lo, hi] : ranges) {
      if (at < lo || at >= hi) continue;
      size_t room = hi - at < MAX_TEXT ? hi - at : MAX_TEXT;
      return std::memchr(p, 0, room) != nullptr;
    }
    return false;
  }
};

struct CodeQuery {
  uintptr_t at;
  bool found;
};

int find_code(dl_phdr_info* info, size_t, void* data) {
  CodeQuery* q = static_cast<CodeQuery*>(data);
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (q->at >= start && q->at - start < ph.p_memsz) {
      q->found = true;
      return 1;
    }
  }
  return 0;
}

// The address lies in the code of a loaded object.
bool in_code(void (*fn)()) {
  CodeQuery q{(uintptr_t)fn, false};
  dl_iterate_phdr(find_code, &q);
  return q.found;
}

// The symbol at `addr` is a data object at least as large as a record.
bool is_record_symbol(void* addr) {
  Dl_info info;
  void* entry = nullptr;
  if (!dladdr1(addr, &info, &entry, RTLD_DL_SYMENT) || !entry) return false;
  const ElfW(Sym)* sym = static_cast<const ElfW(Sym)*>(entry);
  return info.dli_saddr == addr && ELF64_ST_TYPE(sym->st_info) == STT_OBJECT &&
         sym->st_size >= sizeof(ModuleRecord);
}

bool is_record(void* addr, ModuleRecord& found) {
  if (!is_record_symbol(addr)) return false;
  std::memcpy(&found, addr, sizeof found);
  Readable readable;
  return readable.load() && readable.text(found.name) && readable.text(found.description) &&
         readable.text(found.date) && (!found.init || in_code(found.init));
}

const char* text_or_empty(const char* text) { return text ? text : ""; }

}   // namespace

int load_module(const char* lib, const char* entry, ModuleRecord& rec) {
  Logger& l = *syslog;
  bool verbose = rec.verbosity != 0;
  if (verbose) l.put_cstr("Dynamic module '").put_cstr(text_or_empty(lib)).put_cstr("': ");
  if (!lib || !entry) {
    if (verbose) l.log_nl();
    return -1;
  }
  dlerror();
  // Bound now: a symbol the interpreter does not export is a load failure
  // with the loader's message, not a fault at the first call.
  void* handle = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    if (verbose) {
      const char* why = dlerror();
      l.put_cstr("load failure [error: ").put_cstr(text_or_empty(why)).put_cstr("].").log_nl();
    }
    return -1;
  }
  if (verbose) {
    l.put_cstr("loaded OK @");
    put_address(l, handle);
    l.put_cstr(".").log_nl();
  }
  dlerror();
  void* addr = dlsym(handle, entry);
  ModuleRecord found;
  if (!addr || !is_record(addr, found)) return -1;   // the library stays loaded
  if (verbose) {
    l.put_cstr("Entry point '").put_cstr(entry).put_cstr("': found @");
    put_address(l, addr);
    l.put_cstr(".").log_nl();
  }
  rec = found;
  return 0;
}

int dynamic_load(const char* lib, const char* entry, long verbosity) {
  ModuleRecord rec{};
  rec.verbosity = (uintptr_t)verbosity;
  int answer = load_module(lib, entry, rec);
  if (answer != 0) return answer;
  Logger& l = *syslog;
  l.put_cstr("Module '").put_cstr(text_or_empty(rec.name)).put_cstr("': ");
  l.put_cstr(text_or_empty(rec.description)).log_nl();
  l.put_cstr("(version ").log_version((unsigned)(rec.version & 0xFFFFFF));
  l.put_cstr(" from ").put_cstr(text_or_empty(rec.date)).put_cstr(").").log_nl();
  if (rec.init) rec.init();
  return 0;
}
