// Scanner throughput: generates about 20 MB of ordinary statements and
// counts the tokens per second read from a file and from a memory text.
#include <chrono>
#include <cstdio>
#include <string>

#include "front/lexer.h"

namespace {

std::string make_source(size_t bytes) {
  static const char* const lines[] = {
      "counter_%d = counter_%d + %d * (value - 7);\n",
      "name_%d := \"text number %d with \\t escape\" :: rest;\n",
      "`comment %d` if (x_%d <= %d) { y [<-] z; w = 3.25e2; };\n",
      "f_%d(a, b) = a ?< b ?? \\h%X %% 3;\n",
      "list_%d = [1, 2, %d] [+] \\u'wide \\[`e]' .. 10;\n",
  };
  std::string out;
  out.reserve(bytes + 128);
  char line[160];
  for (int i = 0; out.size() < bytes; ++i) {
    std::snprintf(line, sizeof line, lines[i % 5], i, i, i % 1000);
    out += line;
  }
  return out;
}

unsigned long tokens = 0;

int count_tokens() {
  for (int k; (k = next_token()) != 0;) {
    ++tokens;
    if (k == TOK_STRING) literal_mode = LIT_BYTES;
  }
  return 0;
}

template <class F>
void measure(const char* what, size_t bytes, F run) {
  tokens = 0;
  auto start = std::chrono::steady_clock::now();
  run();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-12s %lu tokens in %.3f s: %.1f Mtokens/s, %.1f MB/s\n",
              what,
              tokens,
              s,
              tokens / s / 1e6,
              bytes / s / 1e6);
}

}   // namespace

int main() {
  std::string src = make_source(20u << 20);
  FILE* f = std::tmpfile();
  if (!f || std::fwrite(src.data(), 1, src.size(), f) != src.size()) {
    std::fputs("cannot write the temporary source\n", stderr);
    return 1;
  }
  measure("file", src.size(), [&] {
    std::rewind(f);
    lexer_set_input(f);
    count_tokens();
    lexer_set_input(nullptr);
  });
  lexer_run_parser = count_tokens;
  measure(
      "memory text", src.size(), [&] { parse_text(src.data(), static_cast<unsigned>(src.size()), false); });
  std::fclose(f);
  lexer_shutdown();
  return 0;
}
