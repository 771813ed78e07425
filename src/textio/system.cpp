// The system builtin module: file-system calls ("f_access" ... "f_chmod"),
// the current directory, the directory loop, file status, the clock and
// calendar ("time", "local_time", "utc_time", "cons_time"), the locale's
// conventions and the starting of programs ("_exec", "_spawn"), over the
// POSIX layer of textio/posix.h. Failures are answers (errno, -1, no
// value); only wrong argument kinds are reported.
#include <memory>
#include <vector>
#include "core/args.h"
#include "program/builtins.h"
#include "textio/posix.h"
#include "textio/stream.h"

namespace {

using CText = std::unique_ptr<char[]>;

// The C form of a path or word: none (null) for a missing argument, a wide
// string, or one holding a zero byte, which no C string can carry whole.
CText c_text(const HeldString& s) {
  if (!s) return nullptr;
  CText text(s.str.to_cstring());
  if (text && std::char_traits<char>::length(text.get()) != s.length()) text.reset();
  return text;
}

VType fixed_result(VDatum& out, long v) {
  out.fixed = static_cast<int32_t>(v);
  return VType::Fixed;
}

// ---- file functions -----------------------------------------------------------------

// The mode of "f_access" and "f_chmod" when none is given.
constexpr long no_mode = -1;

// Without a mode, "f_access" asks whether the path exists (0 is F_OK).
int access_fn(const char* path, int mode) { return posix::access_path(path, mode == no_mode ? 0 : mode); }
// Without a mode, "f_chmod" changes nothing: -1 with every bit set would
// grant everything, set-user-ID included.
int chmod_fn(const char* path, int mode) { return mode == no_mode ? -1 : posix::chmod_path(path, mode); }

class P_FileFunc : public Prefix {
public:
  int32_t arg_shape;   // 0 one path, 1 two paths, 2 a path and an integer
  union {
    int (*one)(const char*);
    int (*two)(const char*, const char*);
    int (*with_number)(const char*, int);
  } fn;

  P_FileFunc(const char* name, unsigned code, int (*f)(const char*)) : Prefix(name, code), arg_shape(0) {
    fn.one = f;
  }
  P_FileFunc(const char* name, unsigned code, int (*f)(const char*, const char*))
      : Prefix(name, code), arg_shape(1) {
    fn.two = f;
  }
  P_FileFunc(const char* name, unsigned code, int (*f)(const char*, int)) : Prefix(name, code), arg_shape(2) {
    fn.with_number = f;
  }

  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    HeldString first = a.string();
    if (a.thrown()) return a.rethrow(out);
    CText path = c_text(first);
    if (!path) return fixed_result(out, -1);   // nothing is called
    int result;
    if (arg_shape == 1) {
      HeldString second = a.whole().string();
      if (a.thrown()) return a.rethrow(out);
      CText to = c_text(second);
      result = to ? fn.two(path.get(), to.get()) : -1;
    } else if (arg_shape == 2) {
      long number = a.whole().fixed(no_mode);
      if (a.thrown()) return a.rethrow(out);
      result = fn.with_number(path.get(), static_cast<int>(number));
    } else {
      result = fn.one(path.get());
    }
    return fixed_result(out, result);
  }
};

// ---- current directory and the directory loop ------------------------------------------

class P_GetDirectory : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    CText dir(posix::current_dir());
    if (!dir) return VType::Undef;
    out.str.from_cstr(dir.get());
    return VType::String;
  }
};

class P_DirectoryIterator : public P_Iterator {
public:
  using P_Iterator::P_Iterator;
  void iterate(IterContext& ctx, Expr* args) override {
    Args a(this, args);
    HeldString dir_path = a.string();
    if (a.thrown()) return a.rethrow(ctx);
    CText path = c_text(dir_path);
    if (!path) return;   // the loop has no value
    Expr* var = a.unevaluated();
    Expr** place = expectR_X(var);
    Expr* body = a.rest();
    LoopPasses passes(ctx, var, body);
    // Closed however the loop ends: at the end, or at a body that threw.
    posix::Directory dir(path.get());
    unsigned length;
    while (const char* name = dir.next(length)) {
      Expr* entry = new ("XString") X_String(name, length, 0);
      if (!mutateR_X(*place, entry)) relink(entry);
      if (!passes.step()) break;
    }
  }
};

// ---- records: file status, calendar, locale -------------------------------------------

struct Field {
  const char* tag;   // the field's name, as the memory listing shows it
  int32_t value;
};

// A record list, built from its last field to its first: the last field's
// node is the tail of the pair before it.
Expr* record(const Field* fields, int count, Expr* tail = nullptr) {
  for (int i = count; i-- > 0;) {
    Expr* value = new (fields[i].tag) X_Fixed(fields[i].value);
    tail = tail ? new (fields[i].tag) X_List(value, tail) : value;
  }
  return tail;
}

VType list_result(VDatum& out, Expr* list) {
  out.expr = list;
  return VType::List;
}

class P_StatFile : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    HeldString given = a.string();
    if (a.thrown()) return a.rethrow(out);
    CText path = c_text(given);
    posix::FileStatus st;
    if (!path || !posix::file_status(path.get(), st)) return VType::Undef;
    const Field fields[] = {
        {"Stat.Device", st.device},
        {"Stat.Inode", st.inode},
        {"Stat.RDev", st.rdev},
        {"Stat.Mode", st.mode},
        {"Stat.Links", st.links},
        {"Stat.UID", st.uid},
        {"Stat.GID", st.gid},
        {"Stat.Size", st.size},
        {"Stat.ATime", st.atime},
        {"Stat.MTime", st.mtime},
        {"Stat.CTime", st.ctime},
    };
    return list_result(out, record(fields, 11));
  }
};

class P_GetTime : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    return fixed_result(out, posix::now());
  }
};

class P_SplitTime : public Prefix {
public:
  uint8_t utc;   // 0 local time, 1 universal time
  P_SplitTime(const char* name, unsigned code, int u) : Prefix(name, code), utc(static_cast<uint8_t>(u)) {}
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    int32_t time = a.more() ? static_cast<int32_t>(a.whole().fixed(0)) : posix::now();
    if (a.thrown()) return a.rethrow(out);
    posix::Calendar c;
    if (!posix::split_time(time, utc, c)) return VType::Undef;
    const Field fields[] = {
        {"Date.Year", c.year},
        {"Date.Month", c.month},
        {"Date.Day", c.day},
        {"Date.Hour", c.hour},
        {"Date.Min", c.minute},
        {"Date.Sec", c.second},
        {"Date.Weekday", c.weekday},
        {"Date.Yearday", c.yearday},
        {"Date.is_DST", c.is_dst},
    };
    return list_result(out, record(fields, 9));
  }
};

class P_ConsTime : public Prefix {
public:
  using Prefix::Prefix;
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    // Year, month, day, hour, minute, second; missing ones count as 0.
    int32_t fields[6];
    for (int32_t& f : fields) f = static_cast<int32_t>(a.fixed(0));
    if (a.thrown()) return a.rethrow(out);
    return fixed_result(out, posix::make_time(fields));
  }
};

class P_GetLocale : public PrefixX {
public:
  using PrefixX::PrefixX;
  Expr* evalX(Expr* args) override {
    Args a(this, args);
    posix::LocaleConventions lc = posix::locale_conventions();
    const Field numbers[] = {
        {"Locale.FracDig", lc.int_frac_digits},
        {"Locale.Digits", lc.frac_digits},
        {"Locale.Precedes", lc.p_cs_precedes},
        {"Locale.Sep", lc.p_sep_by_space},
        {"Locale.SignPos", lc.p_sign_posn},
        {"Locale.SignNeg", lc.n_sign_posn},
    };
    Expr* tail = record(numbers, 6);
    tail = new ("Locale.NegSign") X_List(new ("Locale.NegSign") X_String(lc.negative_sign), tail);
    return new ("Locale.PosSign") X_List(new ("Locale.PosSign") X_String(lc.positive_sign), tail);
  }
};

// ---- starting programs ---------------------------------------------------------------------

class P_ExecSpawn : public Prefix {
public:
  uint8_t spawn_mode;   // 0 "_exec", 1 "_spawn": both start the program and wait for it
  P_ExecSpawn(const char* name, unsigned code, int mode)
      : Prefix(name, code), spawn_mode(static_cast<uint8_t>(mode)) {}
  VType evalV(VDatum& out, Expr* args) override {
    Args a(this, args);
    HeldString given = a.string();
    CText program = c_text(given);
    // The words exactly as the script gives them, the program's own name
    // first by convention; a word without a C form contributes nothing.
    std::vector<CText> words;
    while (a.more()) {
      CText word = c_text(a.string());
      if (word) words.push_back(std::move(word));
    }
    if (a.thrown()) return a.rethrow(out);
    if (!program) return fixed_result(out, -1);
    std::unique_ptr<char*[]> argv(new ("argvec") char*[words.size() + 1]);
    for (size_t i = 0; i < words.size(); i++) argv[i] = words[i].get();
    argv[words.size()] = nullptr;
    // What the interpreter has written comes out before the child's output.
    Stream::flush_all();
    return fixed_result(out, posix::run_program(program.get(), argv.get()));
  }
};

// ---- registration ----------------------------------------------------------------------------

const BuiltinEntry system_builtins[] = {
    {"f_access", OP_NONE, make_with<P_FileFunc, &access_fn>},
    {"f_remove", OP_NONE, make_with<P_FileFunc, &posix::remove_path>},
    {"f_rename", OP_NONE, make_with<P_FileFunc, &posix::rename_path>},
    {"f_chdir", OP_NONE, make_with<P_FileFunc, &posix::change_dir>},
    {"f_mkdir", OP_NONE, make_with<P_FileFunc, &posix::make_dir>},
    {"f_rmdir", OP_NONE, make_with<P_FileFunc, &posix::remove_dir>},
    {"f_chmod", OP_NONE, make_with<P_FileFunc, &chmod_fn>},
    {"get_curdir", OP_NONE, make_with<P_GetDirectory>},
    {"dir_loop", OP_NONE, make_with<P_DirectoryIterator>},
    {"f_stat", OP_NONE, make_with<P_StatFile>},
    {"time", OP_NONE, make_with<P_GetTime>},
    {"local_time", OP_NONE, make_with<P_SplitTime, 0>},
    {"utc_time", OP_NONE, make_with<P_SplitTime, 1>},
    {"cons_time", OP_NONE, make_with<P_ConsTime>},
    {"get_locale", OP_NONE, make_with<P_GetLocale>},
    {"_exec", OP_NONE, make_with<P_ExecSpawn, 0>},
    {"_spawn", OP_NONE, make_with<P_ExecSpawn, 1>},
};

}   // namespace

int system_init(int) {
  register_builtins(system_builtins);
  return 0;
}
void system_cleanup(int) {}
