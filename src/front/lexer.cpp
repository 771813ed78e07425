// The scanner: a stack of input sources, white space and comments, names,
// numbers, string literals with their escapes, and the operator tokens.
#include "front/lexer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/memory.h"

static_assert(TOK_NAME == 258 && TOK_LE == 270 && TOK_ARROW == 284 && TOK_DIFFER == 294 && TOK_BUF_END == 296,
              "token codes are shared with the parser");

TokenValue token_value;
LiteralMode literal_mode = LIT_BYTES;

namespace {
void no_newline() {}
bool no_end_of_input() { return false; }
void no_message(const char*) {}
int no_parser() { return 0; }
}   // namespace

void (*lexer_on_newline)() = no_newline;
bool (*lexer_on_end_of_input)() = no_end_of_input;
void (*lexer_on_message)(const char* text) = no_message;
void (*lexer_on_terminal_read)() = no_newline;
int (*lexer_run_parser)() = no_parser;
long (*lexer_line_reader)(FILE* f, unsigned char* buf, size_t room) = nullptr;

namespace {

constexpr size_t INITIAL_BUFFER = 16384;
constexpr size_t READ_BLOCK = 8192;
constexpr size_t MAX_BLOCK = 0x7FFF0000;   // the most one tagged block can hold

// One input source. Positions are indices so that they survive the buffer
// being moved or grown; `pos` is where the token being scanned starts.
struct Source {
  Source* prev;
  FILE* file;           // null for a memory text
  unsigned char* buf;   // owned unless `memory` (then it is parse_text's copy)
  size_t cap;
  size_t pos;
  size_t end;
  unsigned long id;
  bool eof;        // nothing more to read
  bool terminal;   // read a line at a time
  bool included;
  bool memory;    // a memory text: 0x01 and 0x02 are the sentinels
  bool wrapped;   // framed by parse_text: only its first and last byte are
};

Source* top = nullptr;    // the source being scanned
Source* base = nullptr;   // the bottom source of the running parse; null: none
int depth = 0;            // included sources on the stack
int memory_frames = 0;    // parse_text calls running
unsigned long next_id = 1;
FILE* input_file = nullptr;

char* lit_buf = nullptr;   // literal_buffer
size_t lit_cap = 0;

[[noreturn]] void read_failed() {
  std::fputs("input in flex scanner failed\n", stderr);
  mem_set_hooks(nullptr, nullptr);   // no allocation trace of the teardown at exit
  std::exit(2);
}

[[noreturn]] void out_of_memory() {
  std::fputs("scanner: out of dynamic memory\n", stderr);
  mem_set_hooks(nullptr, nullptr);
  std::exit(2);
}

unsigned char* alloc_bytes(size_t n, const char* tag) {
  if (n > MAX_BLOCK) out_of_memory();
  unsigned char* p = new (tag) unsigned char[n];
  if (!p) out_of_memory();
  return p;
}

// ---- sources ---------------------------------------------------------------

Source* new_source() {
  Source* s = new ("<input_source>") Source();
  if (!s) out_of_memory();
  s->id = next_id++;
  return s;
}

Source* make_file_source(FILE* f, bool included) {
  Source* s = new_source();
  s->file = f;
  s->included = included;
  if (f) {
    s->terminal = isatty(fileno(f)) == 1;
    s->buf = alloc_bytes(INITIAL_BUFFER, "<read_buffer>");
    s->cap = INITIAL_BUFFER;
  } else {
    s->eof = true;
  }
  return s;
}

void free_source(Source* s) {
  if (!s->memory) delete[] s->buf;
  delete s;
}

void push_source(Source* s) {
  s->prev = top;
  top = s;
}

void discard_all_sources() {
  while (top) {
    Source* s = top;
    top = s->prev;
    free_source(s);
  }
  base = nullptr;
  depth = 0;
}

// Removes the source with the given id wherever it is; false when absent.
bool unlink_source(unsigned long id) {
  for (Source** link = &top; *link; link = &(*link)->prev) {
    if ((*link)->id == id) {
      Source* s = *link;
      *link = s->prev;
      free_source(s);
      return true;
    }
  }
  return false;
}

void release_literal_buffer() {
  delete[] lit_buf;
  lit_buf = nullptr;
  lit_cap = 0;
  token_value.chars = nullptr;
}

// ---- reading ---------------------------------------------------------------

void grow(Source* s) {
  size_t cap = s->cap * 2;
  if (cap > MAX_BLOCK) {
    if (s->cap >= MAX_BLOCK) out_of_memory();
    cap = MAX_BLOCK;
  }
  unsigned char* nb = alloc_bytes(cap, "<read_buffer>");
  std::memcpy(nb, s->buf, s->end);
  delete[] s->buf;
  s->buf = nb;
  s->cap = cap;
}

void read_more(Source* s) {
  size_t room = s->cap - s->end;
  size_t n = 0;
  if (s->terminal) {
    // A line at a time, so a statement runs as soon as its line is in;
    // whatever was printed so far (the prompt, reports) shows first.
    lexer_on_terminal_read();
    long got = lexer_line_reader ? lexer_line_reader(s->file, s->buf + s->end, room) : -1;
    if (got >= 0) {
      n = static_cast<size_t>(got);
    } else {
      int c;
      while (n < room && (c = std::getc(s->file)) != EOF) {
        s->buf[s->end + n++] = static_cast<unsigned char>(c);
        if (c == '\n') break;
      }
    }
  } else {
    n = std::fread(s->buf + s->end, 1, room < READ_BLOCK ? room : READ_BLOCK, s->file);
  }
  if (n == 0) {
    if (std::ferror(s->file)) read_failed();
    s->eof = true;
  }
  s->end += n;
}

// Makes the byte at pos + k available; false when the input ends first.
// May move the buffer: callers hold offsets, not pointers, across it.
bool fill(Source* s, size_t k) {
  while (s->pos + k >= s->end) {
    if (s->eof) return false;
    if (s->pos > 0) {
      size_t keep = s->end - s->pos;
      std::memmove(s->buf, s->buf + s->pos, keep);
      s->end = keep;
      s->pos = 0;
    }
    if (s->end == s->cap) grow(s);
    read_more(s);
  }
  return true;
}

inline int peek(Source* s, size_t k) {
  if (s->pos + k < s->end || fill(s, k)) return s->buf[s->pos + k];
  return -1;
}

// ---- character tables --------------------------------------------------------

struct Tables {
  bool ident[256];
  unsigned char digit[256];   // digit value, 99 for none
  constexpr Tables() : ident(), digit() {
    for (int c = 0; c < 256; ++c) {
      ident[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      digit[c] = c >= '0' && c <= '9'   ? c - '0'
                 : c >= 'a' && c <= 'f' ? c - 'a' + 10
                 : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                        : 99;
    }
  }
};
constexpr Tables TABLES;

inline bool is_digit_in(int c, unsigned radix) { return c >= 0 && TABLES.digit[c] < radix; }

// Takes the digits of `radix` from offset k on into v (32-bit wrap);
// answers the offset after them.
size_t scan_digits(Source* s, size_t k, unsigned radix, uint32_t& v) {
  for (;;) {
    const unsigned char* b = s->buf + s->pos;
    const unsigned char* p = b + k;
    const unsigned char* e = s->buf + s->end;
    while (p < e && TABLES.digit[*p] < radix) v = v * radix + TABLES.digit[*p++];
    k = static_cast<size_t>(p - b);
    if (p < e || !fill(s, k)) return k;
  }
}

// The C library's conversion without its locale; out-of-range results
// become the infinity or zero that strtod would give.
double convert_float(const char* b, const char* e) {
  double r = 0;
  auto res = std::from_chars(b, e, r, std::chars_format::general);
  if (res.ec != std::errc::result_out_of_range) return r;
  long long lead = 0;   // decimal position of the first non-zero digit
  bool seen = false;
  const char* p = b;
  for (; p < e && *p >= '0' && *p <= '9'; ++p)
    if (seen || *p != '0') seen = true, ++lead;
  if (p < e && *p == '.')
    for (++p; p < e && *p >= '0' && *p <= '9'; ++p)
      if (!seen) {
        if (*p == '0')
          --lead;
        else
          seen = true;
      }
  long long ex = 0;
  bool neg = false;
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < e && (*p == '+' || *p == '-')) neg = *p++ == '-';
    for (; p < e && *p >= '0' && *p <= '9'; ++p)
      if (ex < 1000000000) ex = ex * 10 + (*p - '0');
  }
  return lead + (neg ? -ex : ex) > 0 ? HUGE_VAL : 0.0;
}

// ---- string literals ---------------------------------------------------------

void count_newlines(const unsigned char* p, const unsigned char* e) {
  while (p < e && (p = static_cast<const unsigned char*>(std::memchr(p, '\n', e - p)))) {
    ++p;
    lexer_on_newline();
  }
}

void report_namecode(const unsigned char* name, size_t length) {
  static const char head[] = "Illegal namecode: ";
  constexpr size_t HEAD_LEN = sizeof head - 1;
  char local[256];
  size_t total = HEAD_LEN + length + 3;
  char* text =
      total <= sizeof local ? local : reinterpret_cast<char*>(alloc_bytes(total, "namecode-message"));
  std::memcpy(text, head, HEAD_LEN);
  std::memcpy(text + HEAD_LEN, name, length);
  std::memcpy(text + HEAD_LEN + length, ".\n", 3);
  lexer_on_message(text);
  if (text != local) delete[] text;
}

// Walks the escapes of one literal's text. The first ']' at or after a
// point is remembered so that many "\[" without a ']' stay linear.
struct Decoder {
  const unsigned char* e;
  bool wide;
  bool report;
  const unsigned char* close = nullptr;

  const unsigned char* number(const unsigned char* p, unsigned radix, int most, uint32_t& v) {
    v = 0;
    for (int n = 0; n < most && p < e && TABLES.digit[*p] < radix; ++n) v = v * radix + TABLES.digit[*p++];
    return p;
  }

  const unsigned char* step(const unsigned char* p, uint32_t& v) {
    unsigned c = *p++;
    if (c != '\\') {
      v = c;
      return p;
    }
    if (p == e) {
      v = 0;
      return p;
    }
    c = *p++;
    switch (c) {
      case 'a': v = 7; break;
      case 'b': v = 8; break;
      case 't': v = 9; break;
      case 'n': v = 10; break;
      case 'v': v = 11; break;
      case 'f':
      case 'B': v = 12; break;
      case 'r':
      case 'P': v = 13; break;
      case 'e': v = 27; break;
      case ' ': v = 160; break;
      case '\'': v = 39; break;
      case '"': v = 34; break;
      case '\\': v = 92; break;
      case '^':
      case 'c':
        if (p == e) {
          v = 0;
          break;
        }
        c = *p++;
        v = c >= 0x40 && c <= 0x5F ? c - 0x40 : c >= 0x60 && c <= 0x7F ? c - 0x60 : 0;
        break;
      case 'd': p = number(p, 10, wide ? 5 : 3, v); break;
      case 'o': p = number(p, 8, wide ? 6 : 3, v); break;
      case 'h':
      case 'x': p = number(p, 16, wide ? 4 : 2, v); break;
      case 'y': p = number(p, 2, wide ? 16 : 8, v); break;
      case '[': {
        if (!close || (close != e && close < p)) {
          close = static_cast<const unsigned char*>(std::memchr(p, ']', e - p));
          if (!close) close = e;
        }
        v = 0;
        if (close == e) break;   // no ']': the rest is ordinary text
        int code = namecode_lookup(reinterpret_cast<const char*>(p), static_cast<unsigned>(close - p));
        if (code >= 0)
          v = static_cast<uint32_t>(code);
        else if (report)
          report_namecode(p, close - p);
        p = close + 1;
        break;
      }
      default: v = 0; break;
    }
    return p;
  }
};

void ensure_literal(size_t need) {
  if (need <= lit_cap) return;
  size_t cap = lit_cap * 2;
  if (cap > MAX_BLOCK) cap = MAX_BLOCK;
  if (cap < need) cap = need;
  if (cap < 64) cap = 64;
  char* nb = reinterpret_cast<char*>(alloc_bytes(cap, "<str_buffer>"));
  delete[] lit_buf;
  lit_buf = nb;
  lit_cap = cap;
}

// Decodes the text between the quotes into literal_buffer.
void decode_literal(const unsigned char* p, const unsigned char* e) {
  count_newlines(p, e);
  bool wide = literal_mode != LIT_BYTES;
  size_t raw = static_cast<size_t>(e - p);
  bool escapes = std::memchr(p, '\\', raw) != nullptr;
  size_t count = raw;
  if (escapes) {
    Decoder d{e, wide, false};
    count = 0;
    uint32_t v;
    for (const unsigned char* q = p; q < e; ++count) q = d.step(q, v);
  }
  ensure_literal((count << (wide ? 1 : 0)) + 1);
  unsigned char* o = reinterpret_cast<unsigned char*>(lit_buf);
  if (!escapes && !wide) {
    std::memcpy(o, p, raw);
    o += raw;
  } else {
    Decoder d{e, wide, true};
    uint32_t v;
    while (p < e) {
      p = d.step(p, v);
      *o++ = static_cast<unsigned char>(v);
      if (wide) *o++ = static_cast<unsigned char>(v >> 8);
    }
  }
  *o = 0;
  token_value.chars = lit_buf;
  token_value.length = static_cast<unsigned>(count);
  token_value.mode = literal_mode;
}

// Offset of the first q after the opening quote, or 0 when the input ends
// before one.
size_t find_close(Source* s, unsigned char q) {
  size_t k = 1;
  for (;;) {
    if (s->pos + k < s->end) {
      const unsigned char* from = s->buf + s->pos + k;
      const void* hit = std::memchr(from, q, s->end - s->pos - k);
      if (hit) return static_cast<size_t>(static_cast<const unsigned char*>(hit) - (s->buf + s->pos));
      k = s->end - s->pos;
    }
    if (!fill(s, k)) return 0;
  }
}

// ---- the token automaton -------------------------------------------------------

inline int take(Source* s, size_t length, int kind) {
  s->pos += length;
  return kind;
}

int scan_name(Source* s) {
  size_t k = 1;
  size_t named = 0;
  for (;;) {
    const unsigned char* b = s->buf + s->pos;
    const unsigned char* p = b + k;
    const unsigned char* e = s->buf + s->end;
    while (p < e && TABLES.ident[*p]) ++p;
    k = static_cast<size_t>(p - b);
    if (p < e) break;
    if (k >= 4096) {
      // A huge name: keep its first 255 characters and let the buffer
      // forget the rest instead of growing for it.
      if (!named) {
        named = 255;
        std::memcpy(token_value.name, b, named);
      }
      s->pos += k;
      k = 0;
    }
    if (!fill(s, k)) break;
  }
  if (!named) {
    named = k < 255 ? k : 255;
    std::memcpy(token_value.name, s->buf + s->pos, named);
  }
  token_value.name[named] = 0;
  return take(s, k, TOK_NAME);
}

int scan_number(Source* s) {
  uint32_t v = 0;
  size_t k = scan_digits(s, 0, 10, v);
  bool real = false;
  int c = peek(s, k);
  if (c == '.' && is_digit_in(peek(s, k + 1), 10)) {
    uint32_t ignored = 0;
    k = scan_digits(s, k + 1, 10, ignored);
    real = true;
    c = peek(s, k);
  }
  if (c == 'e' || c == 'E') {
    size_t j = k + 1;
    int x = peek(s, j);
    if (x == '+' || x == '-') x = peek(s, ++j);
    if (is_digit_in(x, 10)) {
      uint32_t ignored = 0;
      k = scan_digits(s, j, 10, ignored);
      real = true;
    }
  }
  if (real) {
    const char* b = reinterpret_cast<const char*>(s->buf + s->pos);
    token_value.real = convert_float(b, b + k);
    return take(s, k, TOK_FLOAT);
  }
  token_value.fixed = static_cast<int32_t>(v);
  return take(s, k, TOK_FIXED);
}

// Answers a token kind, or -1 when the source is exhausted.
int scan(Source* s) {
  for (;;) {
    for (;;) {   // white space
      const unsigned char* p = s->buf + s->pos;
      const unsigned char* e = s->buf + s->end;
      while (p < e) {
        unsigned c = *p;
        if (c == ' ' || c == '\t' || c == '\r') {
          ++p;
        } else if (c == '\n') {
          ++p;
          lexer_on_newline();
        } else {
          break;
        }
      }
      s->pos = static_cast<size_t>(p - s->buf);
      if (p < e) break;
      if (!fill(s, 0)) return -1;
    }

    int c = s->buf[s->pos];
    int d;
    switch (c) {
      // A quote without its partner leaves the rest of the input in the
      // buffer, and no quote of its kind follows it, so that search is
      // made at most once per kind and the fallback stays linear.
      case '`': {
        size_t k = find_close(s, '`');
        if (!k) return take(s, 1, c);
        count_newlines(s->buf + s->pos + 1, s->buf + s->pos + k);
        s->pos += k + 1;
        continue;
      }
      case '\'':
      case '"': {
        size_t k = find_close(s, static_cast<unsigned char>(c));
        if (!k) return take(s, 1, c);
        decode_literal(s->buf + s->pos + 1, s->buf + s->pos + k);
        return take(s, k + 1, TOK_STRING);
      }
      case '\\': {
        d = peek(s, 1);
        if (d == 'u' || d == 'U' || d == 'c') {
          literal_mode = d == 'c' ? LIT_CODE : LIT_CHARS;
          s->pos += 2;
          continue;
        }
        unsigned radix = d == 'b' ? 2 : d == 'o' ? 8 : d == 'h' || d == 'x' ? 16 : 0;
        if (radix && is_digit_in(peek(s, 2), radix)) {
          uint32_t v = 0;
          size_t k = scan_digits(s, 2, radix, v);
          token_value.fixed = static_cast<int32_t>(v);
          return take(s, k, TOK_FIXED);
        }
        return take(s, 1, c);
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': return scan_number(s);
      case '+': return peek(s, 1) == '+' ? take(s, 2, TOK_INC) : take(s, 1, c);
      case '-':
        d = peek(s, 1);
        return d == '-' ? take(s, 2, TOK_DEC) : d == '>' ? take(s, 2, TOK_ARROW) : take(s, 1, c);
      case '%': return peek(s, 1) == '%' ? take(s, 2, TOK_IREM) : take(s, 1, c);
      case '<':
        switch (peek(s, 1)) {
          case '<': return take(s, 2, TOK_SHL);
          case '=': return take(s, 2, TOK_LE);
          case '>': return take(s, 2, TOK_NE);
          case ':': return take(s, 2, TOK_PUT);
          case '?': return peek(s, 2) == '>' ? take(s, 3, TOK_CMP) : take(s, 1, c);
          default: return take(s, 1, c);
        }
      case '>':
        d = peek(s, 1);
        return d == '>' ? take(s, 2, TOK_SHR) : d == '=' ? take(s, 2, TOK_GE) : take(s, 1, c);
      case '?':
        switch (peek(s, 1)) {
          case '<': return take(s, 2, TOK_MIN);
          case '>': return take(s, 2, TOK_MAX);
          case '?': return take(s, 2, TOK_LOOP);
          default: return take(s, 1, c);
        }
      case '~':
        switch (peek(s, 1)) {
          case '>': return take(s, 2, TOK_LE);
          case '<': return take(s, 2, TOK_GE);
          case '=': return take(s, 2, TOK_NE);
          case '~': return take(s, 2, TOK_CNOT);
          default: return take(s, 1, c);
        }
      case '=': return peek(s, 1) == '=' ? take(s, 2, TOK_EQ) : take(s, 1, c);
      case '&': return peek(s, 1) == '&' ? take(s, 2, TOK_AND) : take(s, 1, c);
      case '|': return peek(s, 1) == '|' ? take(s, 2, TOK_OR) : take(s, 1, c);
      case ':':
        switch (peek(s, 1)) {
          case '>': return take(s, 2, TOK_GET);
          case ':': return take(s, 2, TOK_CONS);
          case '=': return take(s, 2, TOK_LET);
          default: return take(s, 1, c);
        }
      case '.': return peek(s, 1) == '.' ? take(s, 2, TOK_RANGE) : take(s, 1, c);
      case '!': return peek(s, 1) == '!' ? take(s, 2, TOK_SCOPE) : take(s, 1, c);
      case '[': {
        // Look further only while a longer token is still possible, so a
        // terminal is not asked for another line needlessly.
        d = peek(s, 1);
        if (d <= 0 || !std::strchr("+*~<>=-", d)) return take(s, 1, c);
        int e2 = peek(s, 2);
        if (e2 == ']') {
          switch (d) {
            case '+': return take(s, 3, TOK_LCAT);
            case '*': return take(s, 3, TOK_LREP);
            case '~': return take(s, 3, TOK_LREV);
            case '<': return take(s, 3, TOK_LHEAD);
            case '>': return take(s, 3, TOK_LTAIL);
            case '=': return take(s, 3, TOK_LCOPY);
            default: return take(s, 1, c);
          }
        }
        int kind = d == '<' && e2 == '-'   ? TOK_LPUSH
                   : d == '-' && e2 == '>' ? TOK_LPOP
                   : d == '=' && e2 == '=' ? TOK_IDENT
                   : d == '<' && e2 == '>' ? TOK_DIFFER
                                           : 0;
        if (kind && peek(s, 3) == ']') return take(s, 4, kind);
        return take(s, 1, c);
      }
      case 0: return take(s, 1, TOK_NUL);
      case 1: return take(s, 1, s->memory && (!s->wrapped || s->pos == 0) ? TOK_BUF_BEGIN : c);
      case 2: return take(s, 1, s->memory && (!s->wrapped || s->pos + 1 == s->end) ? TOK_BUF_END : c);
      default:
        if (TABLES.ident[c] && !(c >= '0' && c <= '9')) return scan_name(s);
        return take(s, 1, c);
    }
  }
}

// A script file may begin with a "#!" line naming its interpreter: that
// line is skipped, but its line feed stays to be counted.
void skip_interpreter_line(Source* s) {
  if (s->terminal || s->file == stdin || peek(s, 0) != '#' || peek(s, 1) != '!') return;
  for (;;) {
    const unsigned char* p = s->buf + s->pos;
    const void* nl = std::memchr(p, '\n', s->end - s->pos);
    if (nl) {
      s->pos = static_cast<size_t>(static_cast<const unsigned char*>(nl) - s->buf);
      return;
    }
    s->pos = s->end;
    if (!fill(s, 0)) return;
  }
}

void start_parse() {
  discard_all_sources();
  base = make_file_source(input_file ? input_file : stdin, false);
  push_source(base);
  literal_mode = LIT_BYTES;
  skip_interpreter_line(base);
}

}   // namespace

// ---- interface -----------------------------------------------------------------

int next_token() {
  for (;;) {
    if (!base) start_parse();
    Source* s = top;
    int kind = scan(s);
    if (kind >= 0) return kind;
    if (s != base && s->included) {
      // The module system leaves the include module and pops the
      // source; should it not, the source is popped here so that
      // scanning always resumes below it.
      unsigned long id = s->id;
      lexer_on_end_of_input();
      if (top && top->id == id) pop_file_source();
      continue;
    }
    release_literal_buffer();
    if (!s->memory && s == base) {
      top = s->prev;
      free_source(s);
      base = nullptr;
    }
    return 0;
  }
}

void lexer_set_input(FILE* f) {
  input_file = f;
  // Between top-level parses nothing of an earlier input may survive (a
  // parse abandoned before its end leaves its source behind).
  if (memory_frames == 0) {
    discard_all_sources();
    release_literal_buffer();
  }
}

FILE* lexer_input() { return input_file; }

void push_file_source(FILE* f) {
  if (!base) start_parse();
  push_source(make_file_source(f, true));
  ++depth;
  skip_interpreter_line(top);
}

void pop_file_source() {
  if (!top || !top->included) return;
  Source* s = top;
  top = s->prev;
  free_source(s);
  --depth;
}

int include_depth() { return depth; }

FILE* lexer_awaited_terminal() {
  if (!top) {
    FILE* f = input_file ? input_file : stdin;
    return isatty(fileno(f)) == 1 ? f : nullptr;
  }
  if (!top->terminal || top->eof) return nullptr;
  for (size_t i = top->pos; i < top->end; ++i) {
    unsigned char c = top->buf[i];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return nullptr;
  }
  return top->file;
}

bool reading_code_text() { return base && base->wrapped; }

int parse_text(const char* text, unsigned length, bool wrap) {
  if (!text) length = 0;
  size_t size = static_cast<size_t>(length) + (wrap ? 2 : 0);
  unsigned char* copy = new ("temp-buffer") unsigned char[size];
  if (!copy) out_of_memory();
  unsigned char* o = copy;
  if (wrap) *o++ = 1;
  if (length) std::memcpy(o, text, length);
  if (wrap) o[length] = 2;

  Source* m = new_source();
  m->buf = copy;
  m->cap = m->end = size;
  m->eof = true;
  m->memory = true;
  m->wrapped = wrap;
  unsigned long id = m->id;

  // The interrupted parse may hold a scanned literal or a pending mode; the
  // inner parse gets a literal buffer of its own.
  Source* saved_base = base;
  char* saved_lit = lit_buf;
  size_t saved_cap = lit_cap;
  LiteralMode saved_mode = literal_mode;
  TokenValue saved_value = token_value;
  lit_buf = nullptr;
  lit_cap = 0;
  literal_mode = LIT_BYTES;
  push_source(m);
  base = m;
  ++memory_frames;

  int result = lexer_run_parser();

  --memory_frames;
  // Included files the inner parse left open stay on the stack and are
  // read by the outer parse, each ended by its include module as usual.
  bool present = unlink_source(id);
  delete[] lit_buf;
  lit_buf = saved_lit;
  lit_cap = saved_cap;
  literal_mode = saved_mode;
  token_value = saved_value;
  if (present) base = saved_base;
  delete[] copy;
  return result;
}

void lexer_shutdown() {
  discard_all_sources();
  release_literal_buffer();
}
