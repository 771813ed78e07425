// Unit tests of the scanner: token streams from files and memory texts,
// literals and escapes, line counting, includes, nesting and huge inputs.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "front/lexer.h"

namespace {

struct Tok {
  int kind;
  std::string text;   // name, or the stored literal bytes
  int32_t fixed = 0;
  double real = 0;
  unsigned length = 0;
  LiteralMode mode = LIT_BYTES;
};

Tok K(int kind) { return {kind, ""}; }
Tok N(const std::string& name) { return {TOK_NAME, name}; }
Tok I(int32_t v) { return {TOK_FIXED, "", v}; }
Tok F(double v) { return {TOK_FLOAT, "", 0, v}; }
Tok S(const std::string& bytes) {
  return {TOK_STRING, bytes, 0, 0, static_cast<unsigned>(bytes.size()), LIT_BYTES};
}
// A 16-bit literal: units stored low byte first.
Tok W(std::initializer_list<unsigned> units, LiteralMode mode = LIT_CHARS) {
  std::string b;
  for (unsigned u : units) b += static_cast<char>(u & 0xFF), b += static_cast<char>(u >> 8);
  return {TOK_STRING, b, 0, 0, static_cast<unsigned>(units.size()), mode};
}

int lines = 0;
std::vector<std::string> messages;
std::vector<Tok> collected;
int ends_seen = 0;

void count_line() { ++lines; }
void keep_message(const char* text) { messages.emplace_back(text); }

Tok capture(int kind) {
  Tok t{kind, ""};
  if (kind == TOK_NAME) t.text = token_value.name;
  if (kind == TOK_FIXED) t.fixed = token_value.fixed;
  if (kind == TOK_FLOAT) t.real = token_value.real;
  if (kind == TOK_STRING) {
    t.length = token_value.length;
    t.mode = token_value.mode;
    size_t bytes = static_cast<size_t>(t.length) << (t.mode == LIT_BYTES ? 0 : 1);
    t.text.assign(token_value.chars, bytes);
    EXPECT_EQ(token_value.chars[bytes], 0) << "literal not followed by a 0 byte";
  }
  return t;
}

// Pulls every token as the parser would, resetting the literal mode after
// each string literal.
std::vector<Tok> drain() {
  std::vector<Tok> v;
  for (int k; (k = next_token()) != 0;) {
    v.push_back(capture(k));
    if (k == TOK_STRING) literal_mode = LIT_BYTES;
  }
  return v;
}

int drain_into_collected() {
  collected = drain();
  return 0;
}

FILE* file_with(const std::string& text) {
  FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  return f;
}

std::vector<Tok> lex_file(const std::string& text) {
  FILE* f = file_with(text);
  lexer_set_input(f);
  std::vector<Tok> v = drain();
  lexer_set_input(nullptr);
  std::fclose(f);
  return v;
}

std::vector<Tok> lex_memory(const std::string& text, bool wrap = false) {
  lexer_run_parser = drain_into_collected;
  collected.clear();
  EXPECT_EQ(parse_text(text.data(), static_cast<unsigned>(text.size()), wrap), 0);
  return collected;
}

void expect_tokens(const std::vector<Tok>& got, const std::vector<Tok>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("token " + std::to_string(i));
    EXPECT_EQ(got[i].kind, want[i].kind);
    if (got[i].kind != want[i].kind) continue;
    switch (want[i].kind) {
      case TOK_NAME: EXPECT_EQ(got[i].text, want[i].text); break;
      case TOK_FIXED: EXPECT_EQ(got[i].fixed, want[i].fixed); break;
      case TOK_FLOAT: EXPECT_DOUBLE_EQ(got[i].real, want[i].real); break;
      case TOK_STRING:
        EXPECT_EQ(got[i].text, want[i].text);
        EXPECT_EQ(got[i].length, want[i].length);
        EXPECT_EQ(got[i].mode, want[i].mode);
        break;
    }
  }
}

struct Case {
  std::string source;
  std::vector<Tok> want;
};

class Lexer : public ::testing::Test {
protected:
  void SetUp() override {
    lexer_shutdown();
    lines = 0;
    ends_seen = 0;
    messages.clear();
    literal_mode = LIT_BYTES;
    lexer_on_newline = count_line;
    lexer_on_message = keep_message;
    lexer_on_end_of_input = [] { return false; };
  }
  void TearDown() override {
    lexer_shutdown();
    // Tokens kept for the checks are tracked blocks: later tests in the
    // same process (the leak listing ones) must not find them live.
    std::vector<Tok>().swap(collected);
  }

  // Every case through a file and through an unwrapped memory text.
  void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE("source: " + c.source);
      expect_tokens(lex_file(c.source), c.want);
      expect_tokens(lex_memory(c.source), c.want);
    }
  }
};

TEST_F(Lexer, OperatorsAndSynonyms) {
  run_cases({
      {"a<=b", {N("a"), K(TOK_LE), N("b")}},
      {"a~>b", {N("a"), K(TOK_LE), N("b")}},
      {">= ~<", {K(TOK_GE), K(TOK_GE)}},
      {"<> ~=", {K(TOK_NE), K(TOK_NE)}},
      {"++--%%<<>>?<?><?>",
       {K(TOK_INC), K(TOK_DEC), K(TOK_IREM), K(TOK_SHL), K(TOK_SHR), K(TOK_MIN), K(TOK_MAX), K(TOK_CMP)}},
      {"==&&||~~:><:??..!!:::=->",
       {K(TOK_EQ),
        K(TOK_AND),
        K(TOK_OR),
        K(TOK_CNOT),
        K(TOK_GET),
        K(TOK_PUT),
        K(TOK_LOOP),
        K(TOK_RANGE),
        K(TOK_SCOPE),
        K(TOK_CONS),
        K(TOK_LET),
        K(TOK_ARROW)}},
      {"[+][*][~][<][>][=]",
       {K(TOK_LCAT), K(TOK_LREP), K(TOK_LREV), K(TOK_LHEAD), K(TOK_LTAIL), K(TOK_LCOPY)}},
      {"[<-][->][==][<>]", {K(TOK_LPUSH), K(TOK_LPOP), K(TOK_IDENT), K(TOK_DIFFER)}},
      {"x[<]", {N("x"), K(TOK_LHEAD)}},
      {"[<x]", {K('['), K('<'), N("x"), K(']')}},
      {"[<-x", {K('['), K('<'), K('-'), N("x")}},
      {"[->x [==x [<>x [=x",
       {K('['),
        K(TOK_ARROW),
        N("x"),
        K('['),
        K(TOK_EQ),
        N("x"),
        K('['),
        K(TOK_NE),
        N("x"),
        K('['),
        K('='),
        N("x")}},
      {"1..5", {I(1), K(TOK_RANGE), I(5)}},
      {"<?x", {K('<'), K('?'), N("x")}},
      {"i++j", {N("i"), K(TOK_INC), N("j")}},
      {"; @ = ( ) : , # ^ $ * / & |",
       {K(';'),
        K('@'),
        K('='),
        K('('),
        K(')'),
        K(':'),
        K(','),
        K('#'),
        K('^'),
        K('$'),
        K('*'),
        K('/'),
        K('&'),
        K('|')}},
      {"a\xE9"
       "b\x7F",
       {N("a"), K(0xE9), N("b"), K(0x7F)}},
      {"<", {K('<')}},
      {"[<", {K('['), K('<')}},
      {"[", {K('[')}},
  });
}

TEST_F(Lexer, Numbers) {
  run_cases({
      {"\\h1F \\x1f \\o37 \\b11111 31", {I(31), I(31), I(31), I(31), I(31)}},
      {"\\h y", {K('\\'), N("h"), N("y")}},
      {"\\b2", {K('\\'), N("b2")}},
      {"\\B1", {K('\\'), N("B1")}},
      {"\\", {K('\\')}},
      {"\\hFFFFFFFF 4294967295", {I(-1), I(-1)}},
      {"2147483648 4294967296", {I(INT_MIN), I(0)}},
      {"1. .5", {I(1), K('.'), K('.'), I(5)}},
      {"1e5 2.5E-3 1.5e+2x", {F(1e5), F(2.5e-3), F(150), N("x")}},
      {"1.e5", {I(1), K('.'), N("e5")}},
      {"1e 1e+ 7E-", {I(1), N("e"), I(1), N("e"), K('+'), I(7), N("E"), K('-')}},
      {"0.5e 3.25", {F(0.5), N("e"), F(3.25)}},
      {"1e400 1e-400", {F(HUGE_VAL), F(0.0)}},
      {"007", {I(7)}},
  });
}

TEST_F(Lexer, Identifiers) {
  std::string long_name(300, 'q');
  run_cases({
      {"a_1B _ _x9", {N("a_1B"), N("_"), N("_x9")}},
      {long_name + " z", {N(long_name.substr(0, 255)), N("z")}},
      {"9lives", {I(9), N("lives")}},
      {"\\cab", {N("ab")}},   // the prefix yields no token and is not part of the name
  });
}

TEST_F(Lexer, StringLiteralsAndEscapes) {
  run_cases({
      {"'a\"b'", {S("a\"b")}},
      {"\"it\\'s\"", {S("it's")}},
      {"''", {S("")}},
      {"\"\\a\\b\\t\\n\\v\\f\\B\\r\\P\\e\\ \\'\\\\\" '\\\"'",
       {S("\x07\x08\x09\x0A\x0B\x0C\x0C\x0D\x0D\x1B\xA0'\\"), S("\"")}},
      {"'\\^A\\cz\\^1\\c'", {S(std::string("\x01\x1A\0\0", 4))}},
      {"'\\d300\\d12345\\d'", {S(std::string("\x2C{45\0", 5))}},
      {"'\\o101\\o7777\\hfff\\x41\\y101\\y111111111'",
       {S("A\xFF"
          "7\xFF"
          "fA\x05\xFF"
          "1")}},
      {"'\\q\\x'", {S(std::string("\0\0", 2))}},
      {"'ab\\'", {S(std::string("ab\0", 3))}},
      {"'\\[`e]\\[>d]'", {S("\xE8\x0F")}},
      {"'\\[abc'", {S(std::string("\0abc", 4))}},
      {"\\u'\\[`e]\\[>d]\\[>D]\\d300'", {W({0xE8, 0x10F, 0x10E, 300})}},
      {"\\u '\\d123456\\o1234567\\hFFFFF'", {W({12345, '6', 0123456, '7', 0xFFFF, 'F'})}},
      {"\\c\"A\"", {W({65}, LIT_CODE)}},
      {"\\c''", {W({}, LIT_CODE)}},
      {"\\U `note` \n 'x'", {W({'x'})}},
      {"\\c \\u 'A' 'B'", {W({'A'}), S("B")}},
      {"'a' `x` \"b\"", {S("a"), S("b")}},
  });
}

TEST_F(Lexer, UnknownNamecodeReportedOncePerOccurrence) {
  expect_tokens(lex_file("'x\\[nosuch]y'"), {S(std::string("x\0y", 3))});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Illegal namecode: nosuch.\n");
  messages.clear();
  expect_tokens(lex_memory("\\u'\\[a]\\[bb]'"), {W({0, 0})});
  EXPECT_EQ(messages, (std::vector<std::string>{"Illegal namecode: a.\n", "Illegal namecode: bb.\n"}));
}

TEST_F(Lexer, CommentsAndUnterminatedQuotes) {
  run_cases({
      {"a `x y` b", {N("a"), N("b")}},
      {"a``b", {N("a"), N("b")}},
      {"a `b", {N("a"), K('`'), N("b")}},
      {"a 'b", {N("a"), K('\''), N("b")}},
      {"\"x 'y' `z`", {K('"'), N("x"), S("y")}},
      {"'a' 'b", {S("a"), K('\''), N("b")}},
      {"` 'a' ` ` x", {K('`'), N("x")}},
  });
}

TEST_F(Lexer, LineCounting) {
  struct {
    const char* source;
    int tokens;
    int lines;
  } cases[] = {
      {"a\nb\r\n\tc\n", 3, 3},
      {"'one\ntwo\nthree'", 1, 2},
      {"`c\nc\n` x", 1, 2},
      {"'\\[a\nb]'", 1, 1},
      {"'never closed\n\n", 3, 2},   // counted once, when the text is scanned as
                                     // tokens
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.source);
    lines = 0;
    std::vector<Tok> got = lex_file(c.source);
    EXPECT_EQ(static_cast<int>(got.size()), c.tokens);
    EXPECT_EQ(lines, c.lines);
  }
  lines = 0;
  std::vector<Tok> got = lex_file("'x\ny\nz'");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "x\ny\nz");
  EXPECT_EQ(lines, 2);
}

TEST_F(Lexer, SentinelsOnlyInMemoryTexts) {
  std::string text("\x01x\x02\0y", 5);
  expect_tokens(lex_file(text), {K(1), N("x"), K(2), K(TOK_NUL), N("y")});
  expect_tokens(lex_memory(text), {K(TOK_BUF_BEGIN), N("x"), K(TOK_BUF_END), K(TOK_NUL), N("y")});
  expect_tokens(lex_memory("a + 1", true), {K(TOK_BUF_BEGIN), N("a"), K('+'), I(1), K(TOK_BUF_END)});
  expect_tokens(lex_memory("", true), {K(TOK_BUF_BEGIN), K(TOK_BUF_END)});
  expect_tokens(lex_memory(""), {});
}

// A parse_text started while another parse is half-way must leave that
// parse's position, token value, literal and mode untouched.
int nest_level = 0;
std::vector<std::string> inner_names;
int nesting_parser() {
  std::vector<Tok> mine;
  for (int k; (k = next_token()) != 0;) {
    mine.push_back(capture(k));
    if (k == TOK_NAME && std::strcmp(token_value.name, "nest") == 0 && nest_level < 3) {
      ++nest_level;
      std::string inner =
          "\\u 'in" + std::to_string(nest_level) + "' nest deep" + std::to_string(nest_level) + " \\c";
      EXPECT_EQ(parse_text(inner.data(), static_cast<unsigned>(inner.size()), true), 0);
      --nest_level;
      EXPECT_STREQ(token_value.name, "nest");
    }
    if (k == TOK_STRING) literal_mode = LIT_BYTES;
    if (k == TOK_NAME && std::strncmp(token_value.name, "deep", 4) == 0)
      inner_names.push_back(token_value.name);
  }
  if (nest_level == 0) collected = mine;
  return 0;
}

TEST_F(Lexer, NestedMemoryParsesResumeTheOuterInput) {
  lexer_run_parser = nesting_parser;
  inner_names.clear();
  std::string outer = "'abc' nest 'def' \\u nest 'x' 7";
  EXPECT_EQ(parse_text(outer.data(), static_cast<unsigned>(outer.size()), false), 0);
  expect_tokens(collected, {S("abc"), N("nest"), S("def"), N("nest"), W({'x'}), I(7)});
  EXPECT_EQ(inner_names, (std::vector<std::string>{"deep3", "deep2", "deep1", "deep3", "deep2", "deep1"}));

  // Inside a file parse whose text spans several buffer refills.
  inner_names.clear();
  std::string big(40000, ' ');
  FILE* f = file_with("first " + big + "'lit' nest " + big + "last");
  lexer_set_input(f);
  nest_level = 0;
  nesting_parser();
  lexer_set_input(nullptr);
  std::fclose(f);
  expect_tokens(collected, {N("first"), S("lit"), N("nest"), N("last")});
  EXPECT_EQ(inner_names.size(), 3u);
}

bool popping_end_of_input() {
  ++ends_seen;
  pop_file_source();
  return true;
}

TEST_F(Lexer, IncludedFilesSpliceIntoTheStream) {
  FILE* inc = file_with("x 'inner\n' y");
  FILE* main_file = file_with("a inc b\n");
  for (bool hook_pops : {true, false}) {
    SCOPED_TRACE(hook_pops ? "module hook pops" : "default hook");
    std::rewind(inc);
    std::rewind(main_file);
    lexer_on_end_of_input = hook_pops ? popping_end_of_input : +[] { return false; };
    ends_seen = 0;
    lines = 0;
    lexer_set_input(main_file);
    std::vector<Tok> got;
    std::vector<int> depths;
    for (int k; (k = next_token()) != 0;) {
      got.push_back(capture(k));
      depths.push_back(include_depth());
      if (k == TOK_NAME && std::strcmp(token_value.name, "inc") == 0) push_file_source(inc);
    }
    expect_tokens(got, {N("a"), N("inc"), N("x"), S("inner\n"), N("y"), N("b")});
    EXPECT_EQ(depths, (std::vector<int>{0, 0, 1, 1, 1, 0}));
    EXPECT_EQ(ends_seen, hook_pops ? 1 : 0);
    EXPECT_EQ(lines, 2);
    EXPECT_EQ(include_depth(), 0);
  }
  lexer_set_input(nullptr);
  std::fclose(inc);
  std::fclose(main_file);
}

FILE* memory_include = nullptr;

TEST_F(Lexer, IncludeFromAMemoryText) {
  FILE* inc = memory_include = file_with("\x01 in");
  lexer_on_end_of_input = popping_end_of_input;
  lexer_run_parser = [] {
    collected.clear();
    for (int k; (k = next_token()) != 0;) {
      collected.push_back(capture(k));
      if (k == TOK_NAME && std::strcmp(token_value.name, "inc") == 0) push_file_source(memory_include);
    }
    return 0;
  };
  std::string text = "inc out";
  EXPECT_EQ(parse_text(text.data(), static_cast<unsigned>(text.size()), true), 0);
  // The sentinel byte of the included file is an ordinary token 1.
  expect_tokens(collected, {K(TOK_BUF_BEGIN), N("inc"), K(1), N("in"), N("out"), K(TOK_BUF_END)});
  EXPECT_EQ(ends_seen, 1);
  std::fclose(inc);
}

TEST_F(Lexer, SuccessiveTopLevelParsesStartClean) {
  FILE* f1 = file_with("one two three");
  FILE* f2 = file_with("four");
  lexer_set_input(f1);
  ASSERT_EQ(next_token(), TOK_NAME);   // this parse is abandoned here
  lexer_set_input(f2);
  expect_tokens(drain(), {N("four")});
  EXPECT_EQ(lexer_input(), f2);
  std::rewind(f1);
  lexer_set_input(f1);
  expect_tokens(drain(), {N("one"), N("two"), N("three")});
  std::fclose(f1);
  std::fclose(f2);
}

TEST_F(Lexer, HugeTokensGrowTheBufferOnce) {
  const size_t big = 100u << 20;
  {
    std::string text(big, 'n');
    text += " 'tail'";
    expect_tokens(lex_file(text), {N(std::string(255, 'n')), S("tail")});
  }
  {
    std::string text = "x '";
    text.append(big, 's');
    text += "' y";
    std::vector<Tok> got = lex_file(text);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].kind, TOK_STRING);
    EXPECT_EQ(got[1].length, big);
    EXPECT_EQ(got[2].text, "y");
  }
}

TEST_F(Lexer, ManyQuotesStayLinear) {
  const int n = 200000;
  // Quotes pair up; only the last one of each kind is left unterminated.
  std::string text(2 * n + 1, '\'');
  text += " x \"";
  std::vector<Tok> got = lex_file(text);
  ASSERT_EQ(got.size(), n + 3u);
  EXPECT_EQ(got[n - 1].kind, TOK_STRING);
  expect_tokens({got.begin() + n, got.end()}, {K('\''), N("x"), K('"')});
  // Many "\[" with no ']' inside one literal.
  std::string lit = "'";
  for (int i = 0; i < n; ++i) lit += "\\[";
  lit += "'";
  got = lex_memory(lit);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].length, static_cast<unsigned>(n));
}

TEST_F(Lexer, ByteSoupAlwaysTerminates) {
  std::mt19937 rng(12345);
  std::string soup(1 << 20, '\0');
  for (char& c : soup) c = static_cast<char>(rng());
  for (bool memory : {false, true}) {
    std::vector<Tok> got = memory ? lex_memory(soup) : lex_file(soup);
    EXPECT_GT(got.size(), 0u);
    EXPECT_LE(got.size(), soup.size());
    for (const Tok& t : got) {
      ASSERT_GT(t.kind, 0);
      ASSERT_LE(t.kind, TOK_NUL);
      ASSERT_NE(t.kind, 297);
    }
  }
}

TEST_F(Lexer, NamecodeTable) {
  for (int i = 0; i < NAMECODE_COUNT; ++i) {
    const NameCode& a = namecode_table[i];
    EXPECT_EQ(std::strlen(a.name), a.length) << a.name;
    EXPECT_EQ(namecode_lookup(a.name, a.length), a.code) << "duplicate or shadowed: " << a.name;
  }
  struct {
    const char* name;
    int code;
  } spots[] = {{">d", 0x10F},
               {">D", 0x10E},
               {" :", 0x308},
               {"'/o", 0x1FF},
               {"Omega", 0x3A9},
               {"sigma", 0x3C3},
               {"omega", 0x3C9},
               {"_crcy", 0xA4},
               {"|r", 0x27C},
               {"nosuch", -1},
               {"OMEGA", -1},
               {"", -1}};
  for (auto& s : spots)
    EXPECT_EQ(namecode_lookup(s.name, static_cast<unsigned>(std::strlen(s.name))), s.code) << s.name;
}

TEST(LexerDeath, ReadErrorEndsTheProcess) {
  EXPECT_EXIT(
      {
        lexer_set_input(std::fopen("/", "r"));   // a directory: every read fails
        next_token();
      },
      ::testing::ExitedWithCode(2),
      "input in flex scanner failed");
}

}   // namespace
