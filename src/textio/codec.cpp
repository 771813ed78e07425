// Character codecs: UTF-8 (six-byte form), UTF-16 and UTF-32 in either byte
// order, the compact SMBC form, code-page tables and the readable hex dump;
// the string adaptors and the two-pass string conversions. A decoder reads
// its source only through `get`, consumes at least one byte per step and so
// never reads past its input nor loops; input it cannot decode becomes
// U+FFFD where its rules name no other result.
#include "textio/codec.h"
#include <algorithm>
#include <cstring>
#include "core/args.h"
#include "core/chars.h"
#include "diag/logger.h"

// ---- sources and sinks ----------------------------------------------------------------

int CharStream::get() { return -1; }
bool CharStream::put(int) { return false; }
int ByteStream::get() { return -1; }
bool ByteStream::put(int) { return false; }

int StringCharS::get() {
  if (cur >= end) return -1;
  uint32_t unit = unit_at(cur, width, 0);
  cur += (size_t)1 << width;
  if (width == 0) return (int)byte_code((unsigned char)unit);
  if (unit == 0xFFFFFFFFu) return REPLACEMENT_CHAR;
  return (int)unit;
}

bool StringCharS::put(int code) {
  if (cur >= end) return false;
  store_code(cur, width, 0, (uint32_t)code);
  cur += (size_t)1 << width;
  return true;
}

// ---- the base codec --------------------------------------------------------------------

VType SCodec::evalV(VDatum& out, bool) {
  out.expr = this;
  return VType::S_Codec;
}

bool SCodec::ident(VType kind, VDatum& cell) { return kind == VType::S_Codec && cell.expr == this; }

void SCodec::log(Logger& l) {
  l.put_cstr("<<SCodec:");
  describe(l);
  l.put_cstr(">>");
}

int64_t SCodec::encode(CharStream& src, ByteStream& sink) {
  int64_t n = 0;
  for (int c; (c = src.get()) != -1; n++) sink.put(c & 0xFF);
  return n;
}

int64_t SCodec::decode(ByteStream& src, CharStream& sink) {
  int64_t n = 0;
  for (int b; (b = src.get()) != -1; n++) sink.put(b);
  return n;
}

void SCodec::describe(Logger& l) { l.put_cstr("???"); }

// ---- UTF-8 --------------------------------------------------------------------------------

int64_t UTF8_SCodec::encode(CharStream& src, ByteStream& sink) {
  int64_t n = 0;
  for (int ci; (ci = src.get()) != -1; n++) {
    uint32_t c = (uint32_t)ci;
    if (c >= 0x80000000u) c = REPLACEMENT_CHAR;   // the six-byte form ends at 31 bits
    if (c <= 0x7F) {
      sink.put((int)c);
      continue;
    }
    int follow;
    uint32_t lead;
    if (c <= 0x7FF) {
      follow = 1;
      lead = 0xC0;
    } else if (c <= 0xFFFF) {
      follow = 2;
      lead = 0xE0;
    } else if (c <= 0x1FFFFF) {
      follow = 3;
      lead = 0xF0;
    } else if (c <= 0x3FFFFFF) {
      follow = 4;
      lead = 0xF8;
    } else {
      follow = 5;
      lead = 0xFC;
    }
    sink.put((int)((lead | (c >> (6 * follow))) & 0xFF));
    for (int k = follow - 1; k >= 0; k--) sink.put((int)(0x80 | ((c >> (6 * k)) & 0x3F)));
  }
  return n;
}

int64_t UTF8_SCodec::decode(ByteStream& src, CharStream& sink) {
  int64_t n = 0;
  for (int b; (b = src.get()) != -1; n++) {
    if (b < 0x80) {
      sink.put(b);
      continue;
    }
    // A continuation byte in lead position and the bytes FE and FF start
    // no sequence.
    if (b < 0xC0 || b >= 0xFE) {
      sink.put(REPLACEMENT_CHAR);
      continue;
    }
    int follow = b < 0xE0 ? 1 : b < 0xF0 ? 2 : b < 0xF8 ? 3 : b < 0xFC ? 4 : 5;
    uint32_t code = (uint32_t)b & (0x3Fu >> follow);
    bool cut = false;
    for (int k = 0; k < follow; k++) {
      int c = src.get();
      if (c == -1) {
        cut = true;
        break;
      }
      code = (code << 6) | ((uint32_t)c & 0x3F);   // whatever its top bits are
    }
    sink.put(cut ? REPLACEMENT_CHAR : (int)code);
    if (cut) return n + 1;
  }
  return n;
}

void UTF8_SCodec::describe(Logger& l) { l.put_cstr("UTF8"); }

// ---- UTF-16 --------------------------------------------------------------------------------

namespace {

// The next 16-bit unit, or -1 when the source has fewer than two bytes left.
int read_unit16(ByteStream& src, bool be) {
  int a = src.get();
  if (a == -1) return -1;
  int b = src.get();
  if (b == -1) return -1;
  return be ? (a << 8) | b : (b << 8) | a;
}

void write_unit16(ByteStream& sink, uint32_t u, bool be) {
  if (be) {
    sink.put((int)((u >> 8) & 0xFF));
    sink.put((int)(u & 0xFF));
  } else {
    sink.put((int)(u & 0xFF));
    sink.put((int)((u >> 8) & 0xFF));
  }
}

}   // namespace

int64_t UTF16_SCodec::encode(CharStream& src, ByteStream& sink) {
  int64_t n = 0;
  for (int ci; (ci = src.get()) != -1; n++) {
    uint32_t c = (uint32_t)ci;
    if (c > 0x10FFFF) c = REPLACEMENT_CHAR;   // beyond what a pair can carry
    if (c <= 0xFFFF) {
      write_unit16(sink, c, big_endian);
    } else {
      uint32_t v = c - 0x10000;
      write_unit16(sink, 0xD800 | (v >> 10), big_endian);
      write_unit16(sink, 0xDC00 | (v & 0x3FF), big_endian);
    }
  }
  return n;
}

int64_t UTF16_SCodec::decode(ByteStream& src, CharStream& sink) {
  int64_t n = 0;
  for (int u; (u = read_unit16(src, big_endian)) != -1;) {
    if (u >= 0xD800 && u <= 0xDBFF) {
      int low = read_unit16(src, big_endian);
      if (low == -1) break;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        sink.put(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        n++;
      }
      continue;   // a high surrogate without its low one: both units are dropped
    }
    sink.put(u);
    n++;
  }
  return n;
}

void UTF16_SCodec::describe(Logger& l) { l.put_cstr(big_endian ? "UTF16/BE" : "UTF16/LE"); }

// ---- UTF-32 --------------------------------------------------------------------------------

int64_t UTF32_SCodec::encode(CharStream& src, ByteStream& sink) {
  int64_t n = 0;
  for (int ci; (ci = src.get()) != -1; n++) {
    uint32_t c = (uint32_t)ci;
    for (int k = 0; k < 4; k++) sink.put((int)((c >> (big_endian ? 24 - 8 * k : 8 * k)) & 0xFF));
  }
  return n;
}

int64_t UTF32_SCodec::decode(ByteStream& src, CharStream& sink) {
  int64_t n = 0;
  for (;;) {
    uint32_t c = 0;
    for (int k = 0; k < 4; k++) {
      int b = src.get();
      if (b == -1) return n;   // an incomplete last group is dropped
      c |= (uint32_t)b << (big_endian ? 24 - 8 * k : 8 * k);
    }
    sink.put((int)c);
    n++;
  }
}

void UTF32_SCodec::describe(Logger& l) { l.put_cstr(big_endian ? "UTF32/BE" : "UTF32/LE"); }

// ---- SMBC ---------------------------------------------------------------------------------

int64_t SMBC_SCodec::encode(CharStream& src, ByteStream& sink) {
  int64_t n = 0;
  for (int ci; (ci = src.get()) != -1; n++) {
    uint32_t c = (uint32_t)ci;
    int payload;
    if (c <= 0xF7) {
      sink.put((int)c);
      continue;
    }
    if (c <= 0xFF) {
      sink.put(0xFF);
      payload = 1;
    } else if (c <= 0xFFFF) {
      sink.put(0xFE);
      payload = 2;
    } else if (c <= 0xFFFFFF) {
      sink.put(0xFD);
      payload = 3;
    } else {
      sink.put(0xFC);
      payload = 4;
    }
    for (int k = 0; k < payload; k++) sink.put((int)((c >> (8 * k)) & 0xFF));
  }
  return n;
}

int64_t SMBC_SCodec::decode(ByteStream& src, CharStream& sink) {
  int64_t n = 0;
  for (int b; (b = src.get()) != -1; n++) {
    int payload = b == 0xFF ? 1 : b == 0xFE ? 2 : b == 0xFD ? 3 : b == 0xFC ? 4 : 0;
    if (payload == 0) {
      sink.put(b);
      continue;
    }
    uint32_t c = 0;
    for (int k = 0; k < payload; k++) {
      int x = src.get();
      if (x == -1) {   // cut short by the end of the input
        sink.put(REPLACEMENT_CHAR);
        return n + 1;
      }
      c |= (uint32_t)x << (8 * k);
    }
    sink.put((int)c);
  }
  return n;
}

void SMBC_SCodec::describe(Logger& l) { l.put_cstr("SMBC"); }

// ---- code pages ---------------------------------------------------------------------------

CodePage_SCodec::CodePage_SCodec(Expr* name_string, const S_string& t, unsigned char fallback_byte)
    : fallback(fallback_byte), name(link(name_string)) {
  for (unsigned i = 0; i < 256; i++) table[i] = i < t.length ? char_code(t, i) : i;
  for (unsigned i = 0; i < 256; i++) sorted[i] = Entry{table[i], i};
  // Stable, so that of equal codes the lowest byte comes first.
  std::stable_sort(sorted, sorted + 256, [](const Entry& a, const Entry& b) { return a.code < b.code; });
}

CodePage_SCodec::~CodePage_SCodec() { unlink(name); }

int CodePage_SCodec::byte_of(uint32_t code) const {
  const Entry* at =
      std::lower_bound(sorted, sorted + 256, code, [](const Entry& e, uint32_t c) { return e.code < c; });
  return at != sorted + 256 && at->code == code ? (int)at->byte : -1;
}

int64_t CodePage_SCodec::encode(CharStream& src, ByteStream& sink) {
  int64_t n = 0;
  for (int c; (c = src.get()) != -1; n++) {
    int b = byte_of((uint32_t)c);
    sink.put(b < 0 ? fallback : b);
  }
  return n;
}

int64_t CodePage_SCodec::decode(ByteStream& src, CharStream& sink) {
  int64_t n = 0;
  for (int b; (b = src.get()) != -1; n++) sink.put((int)table[b & 0xFF]);
  return n;
}

void CodePage_SCodec::describe(Logger& l) {
  l.put_cstr("CodePage: ");
  VDatum cell;
  if (name && name->evalV(cell, false) == VType::String) cell.str.log(l);
}

// ---- hex dump -----------------------------------------------------------------------------

int64_t HexDump_SCodec::encode(CharStream& src, ByteStream& sink) {
  static const char digits[] = "0123456789ABCDEF";
  int64_t n = 0;
  for (int ci; (ci = src.get()) != -1; n++) {
    uint32_t c = (uint32_t)ci;
    sink.put('[');
    bool started = false;
    for (int shift = 28; shift >= 0; shift -= 4) {
      unsigned d = (c >> shift) & 0xF;
      if (d || started) {
        sink.put(digits[d]);
        started = true;
      }
    }
    sink.put(']');
  }
  return n;
}

int64_t HexDump_SCodec::decode(ByteStream& src, CharStream& sink) {
  int64_t n = 0;
  uint32_t acc = 0;
  for (int b; (b = src.get()) != -1;) {
    if (b == '[') {
      acc = 0;
    } else if (b == ']') {
      sink.put((int)acc);
      n++;
    } else {
      unsigned d = b >= '0' && b <= '9'   ? (unsigned)(b - '0')
                   : b >= 'A' && b <= 'F' ? (unsigned)(b - 'A' + 10)
                   : b >= 'a' && b <= 'f' ? (unsigned)(b - 'a' + 10)
                                          : 0;
      acc = (acc << 4) + d;
    }
  }
  return n;
}

void HexDump_SCodec::describe(Logger& l) { l.put_cstr("HexDump"); }

// ---- conversions of strings ---------------------------------------------------------------

bool codec_encode_string(SCodec& codec, const S_string& s, S_string& out, uint64_t& needed) {
  out.s_clear();
  unsigned length;
  unsigned char size;
  void* chars = s.fetch(length, size);
  CountByteS count;
  {
    StringCharS src(size, chars, length);
    codec.encode(src, count);
  }
  needed = (uint64_t)count.count;
  if (!string_length_ok(needed, 0)) return false;
  char* p = out.alloc("String/encode", (unsigned)needed, 0);
  if (!p) return true;
  StringCharS src(size, chars, length);
  StringByteS sink(p, needed);
  codec.encode(src, sink);
  return true;
}

bool codec_decode_bytes(SCodec& codec, const void* bytes, size_t n, unsigned char size, S_string& out,
                        uint64_t& needed) {
  out.s_clear();
  void* source = const_cast<void*>(bytes);
  CountCharS count;
  {
    StringByteS src(source, n);
    codec.decode(src, count);
  }
  needed = (uint64_t)count.count;
  if (!string_length_ok(needed, size)) return false;
  char* p = out.alloc("String/decode", (unsigned)needed, size);
  if (!p) return true;
  StringByteS src(source, n);
  StringCharS sink(size, p, needed);
  codec.decode(src, sink);
  return true;
}

// ---- the constructor builtins ------------------------------------------------------------

VType P_SCodec::evalV(VDatum& out, Expr* args) {
  Args a(this, args);
  SCodec* codec = factory(a);
  if (a.thrown()) {
    relink(codec);
    return a.rethrow(out);
  }
  if (!codec) return VType::Undef;
  out.expr = codec;
  return VType::S_Codec;
}

SCodec* make_codec_utf8(Args&) { return new ("SCodec [UTF8]") UTF8_SCodec(); }
SCodec* make_codec_utf16(Args& a) { return new ("SCodec [UTF16]") UTF16_SCodec(a.truth(false)); }
SCodec* make_codec_utf32(Args& a) { return new ("SCodec [UTF32]") UTF32_SCodec(a.truth(false)); }
SCodec* make_codec_smbc(Args&) { return new ("SCodec [SMBC]") SMBC_SCodec(); }
SCodec* make_codec_hexdump(Args&) { return new ("SCodec [Hexdump]") HexDump_SCodec(); }

SCodec* make_codec_codepage(Args& a) {
  HeldValue name = a.value();
  HeldValue table = a.value();
  long fallback = a.fixed(0);
  if (name.kind != VType::String || table.kind != VType::String || a.thrown()) return nullptr;
  Expr* name_node = new ("String/cons") X_String(name.cell.str);
  return new ("SCodec [codepage]") CodePage_SCodec(name_node, table.cell.str, (unsigned char)fallback);
}
