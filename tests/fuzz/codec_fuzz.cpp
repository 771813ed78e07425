// Fuzz target: arbitrary bytes through every codec in both directions and
// back. Each conversion runs its two passes (count, then fill) and must give
// the same size both times; decoding what an encoder made of decoded text
// gives that text again; every string is let go (no tracked block remains).
// The first input byte picks the string widths and whether a code page
// built from the input is current.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "core/chars.h"
#include "core/memory.h"
#include "textio/codec.h"
#include "textio/unicode.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "codec fuzz: %s\n", what);
  std::abort();
}

// A character sink into a vector, for the decoders' output.
class VectorChars : public CharStream {
public:
  std::vector<uint32_t> codes;
  bool put(int code) override {
    codes.push_back((uint32_t)code);
    return true;
  }
};

class VectorBytes : public ByteStream {
public:
  std::vector<unsigned char> bytes;
  bool put(int b) override {
    bytes.push_back((unsigned char)b);
    return true;
  }
};

class CodeSource : public CharStream {
  const std::vector<uint32_t>& codes;
  size_t at = 0;

public:
  explicit CodeSource(const std::vector<uint32_t>& c) : codes(c) {}
  int get() override {
    if (at == codes.size()) return -1;
    uint32_t c = codes[at++];
    return c == 0xFFFFFFFFu ? REPLACEMENT_CHAR : (int)c;   // as the string source reads it
  }
};

std::vector<uint32_t> decode(SCodec& c, const unsigned char* p, size_t n) {
  VectorChars out;
  StringByteS src(const_cast<unsigned char*>(p), n);
  c.decode(src, out);
  CountCharS count;
  StringByteS again(const_cast<unsigned char*>(p), n);
  c.decode(again, count);
  if ((size_t)count.count != out.codes.size()) fail("decoding counted another size than it wrote");
  return out.codes;
}

std::vector<unsigned char> encode(SCodec& c, const std::vector<uint32_t>& codes) {
  VectorBytes out;
  CodeSource src(codes);
  c.encode(src, out);
  CountByteS count;
  CodeSource again(codes);
  c.encode(again, count);
  if ((size_t)count.count != out.bytes.size()) fail("encoding counted another size than it wrote");
  return out.bytes;
}

// The strings of the string module: both passes, into strings of each width.
void through_strings(SCodec& c, const unsigned char* p, size_t n, unsigned char width) {
  S_string decoded;
  uint64_t needed = 0;
  if (!codec_decode_bytes(c, p, n, width, decoded, needed)) fail("a small input decoded too long");
  if (decoded.length != needed) fail("decoded string of the wrong length");
  decoded.link();
  S_string encoded;
  if (!codec_encode_string(c, decoded, encoded, needed)) fail("a small string encoded too long");
  if (encoded.length != needed) fail("encoded string of the wrong length");
  encoded.relink();
  decoded.unlink();
}

void run_codec(SCodec& c, const unsigned char* p, size_t n, bool round_trips, unsigned char width) {
  // Bytes to codes and back.
  std::vector<uint32_t> codes = decode(c, p, n);
  std::vector<unsigned char> bytes = encode(c, codes);
  std::vector<uint32_t> again = decode(c, bytes.data(), bytes.size());
  if (round_trips) {
    for (uint32_t& x : codes)
      if (x == 0xFFFFFFFFu) x = REPLACEMENT_CHAR;
    if (again != codes) fail("decoding what was encoded changed the text");
  }
  // Codes to bytes: the input read as 32-bit codes; encoding again what was
  // decoded from the encoding gives the same bytes.
  std::vector<uint32_t> raw(n / 4);
  if (!raw.empty()) std::memcpy(raw.data(), p, raw.size() * 4);
  std::vector<unsigned char> b1 = encode(c, raw);
  std::vector<unsigned char> b2 = encode(c, decode(c, b1.data(), b1.size()));
  if (round_trips && b2 != encode(c, decode(c, b2.data(), b2.size()))) fail("encoding is not stable");
  through_strings(c, p, n, width);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  unsigned char mode = data[0];
  const unsigned char* p = data + 1;
  size_t n = size - 1;
  unsigned char width = (unsigned char)(mode % 3);
  int live = mem_live_blocks();
  {
    // A code page from the input: its first bytes give ranges.
    UC_CodePage_Map* page = nullptr;
    if (mode & 0x08) {
      page = new ("Codepage") UC_CodePage_Map("fuzz");
      for (size_t i = 0; i + 3 <= n && i < 24; i += 3)
        page->set_range(0x80 + p[i] % 0x80, p[i + 1] * 0x101, 1 + p[i + 2] % 16);
      page->build_reverse();
      current_codepage = page;
    }
    UTF8_SCodec u8;
    UTF16_SCodec le(false), be(true);
    UTF32_SCodec l32(false), b32(true);
    SMBC_SCodec smbc;
    HexDump_SCodec hex;
    SCodec plain;
    S_string table;
    table.s_clear();
    size_t t = n < 300 ? n : 300;
    unsigned char tsize = (unsigned char)((mode >> 4) % 3);
    char* chars = table.alloc("Fuzz/table", (unsigned)(t >> tsize), tsize);
    if (chars) std::memcpy(chars, p, (t >> tsize) << tsize);
    table.link();
    X_String* name = new ("Fuzz/name") X_String("fuzz");
    CodePage_SCodec* cp = new ("SCodec [codepage]") CodePage_SCodec(name, table, mode);
    link(cp);
    table.unlink();
    // A table code of all bits set reads back as U+FFFD, which the table may
    // not hold: no round trip through such a table.
    bool cp_trips = true;
    for (uint32_t code : cp->table) cp_trips = cp_trips && code != 0xFFFFFFFFu;
    // The round trip holds where every decoded code has one encoding that
    // decodes to it again.
    run_codec(u8, p, n, true, width);
    run_codec(le, p, n, true, width);
    run_codec(be, p, n, true, width);
    run_codec(l32, p, n, true, width);
    run_codec(b32, p, n, true, width);
    run_codec(smbc, p, n, true, width);
    run_codec(hex, p, n, true, width);
    run_codec(*cp, p, n, cp_trips, width);
    run_codec(plain, p, n, false, width);
    unlink(cp);
    current_codepage = nullptr;
    delete page;
  }
  if (mem_live_blocks() != live) fail("a conversion left a block behind");
  return 0;
}
