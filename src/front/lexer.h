// The hand-written scanner: token kinds and values, the stack of input
// sources (files, included files, memory texts) and the hooks it calls.
#pragma once
#include <cstdint>
#include <cstdio>

// Kind codes handed to the parser; a single-character token is its own byte
// value, end of input is 0.
enum TokenKind {
  TOK_NAME = 258,
  TOK_FIXED,
  TOK_FLOAT,
  TOK_STRING,
  TOK_INC /* ++ */,
  TOK_DEC /* -- */,
  TOK_IREM /* %% */,
  TOK_SHL /* << */,
  TOK_SHR /* >> */,
  TOK_MIN /* ?< */,
  TOK_MAX /* ?> */,
  TOK_CMP /* <?> */,
  TOK_LE /* <= ~> */,
  TOK_GE /* >= ~< */,
  TOK_EQ /* == */,
  TOK_NE /* <> ~= */,
  TOK_AND /* && */,
  TOK_OR /* || */,
  TOK_CNOT /* ~~ */,
  TOK_GET /* :> */,
  TOK_PUT /* <: */,
  TOK_LOOP /* ?? */,
  TOK_RANGE /* .. */,
  TOK_SCOPE /* !! */,
  TOK_CONS /* :: */,
  TOK_LET /* := */,
  TOK_ARROW /* -> */,
  TOK_LCAT /* [+] */,
  TOK_LREP /* [*] */,
  TOK_LREV /* [~] */,
  TOK_LHEAD /* [<] */,
  TOK_LTAIL /* [>] */,
  TOK_LPUSH /* [<-] */,
  TOK_LPOP /* [->] */,
  TOK_LCOPY /* [=] */,
  TOK_IDENT /* [==] */,
  TOK_DIFFER /* [<>] */,
  TOK_BUF_BEGIN /* 0x01 in a memory text */,
  TOK_BUF_END /* 0x02 in a memory text */,
  // A NUL byte in the source: 0 would end the parse, so it gets a code the
  // grammar does not know (a syntax error, after which scanning goes on).
  TOK_NUL = 298
};

enum LiteralMode : unsigned char { LIT_BYTES, LIT_CHARS, LIT_CODE };

struct TokenValue {    // value of the token last returned by next_token()
  char name[256];      // TOK_NAME: identifier, NUL-terminated, at most 255 chars
  int32_t fixed;       // TOK_FIXED
  double real;         // TOK_FLOAT
  const char* chars;   // TOK_STRING: decoded characters in the literal buffer
  unsigned length;     //   their count in characters (16-bit units for
                       //   LIT_CHARS/LIT_CODE, low byte first)
  LiteralMode mode;    //   the literal mode in force for it
};
extern TokenValue token_value;
extern LiteralMode literal_mode;   // the parser resets it to LIT_BYTES after each string literal

int next_token();   // 0 at end of input

// Input sources. The driver names the file of the next top-level parse
// (null: standard input); a terminal is read a line at a time, other files
// in blocks of up to 8192 bytes.
void lexer_set_input(FILE* f);
FILE* lexer_input();              // what lexer_set_input last set
void push_file_source(FILE* f);   // include: the file is read next, depth + 1
void pop_file_source();           // discard the included source, resume the one below
int include_depth();
// The terminal whose next line the next token needs (only white space is
// left of its last line, or no parse has read it yet); null otherwise.
FILE* lexer_awaited_terminal();
// Runs lexer_run_parser over a private copy of the text (framed by 0x01 and
// 0x02 when wrap is set) and answers its result; the interrupted input
// resumes intact afterwards. Nests.
// In a wrapped text only the two framing bytes frame: 0x01 and 0x02 inside
// the text are plain (erroneous) characters.
int parse_text(const char* text, unsigned length, bool wrap);
// Whether the running parse reads a wrapped text (nothing in it is run).
bool reading_code_text();
void lexer_shutdown();   // free every buffer the lexer holds

// Hooks installed by the module system; the defaults do nothing.
extern void (*lexer_on_newline)();                   // a line feed was consumed
extern bool (*lexer_on_end_of_input)();              // an included file ended (the hook
                                                     // pops it; true = an include ended)
extern void (*lexer_on_message)(const char* text);   // "Illegal namecode: ..." goes here
extern void (*lexer_on_terminal_read)();             // about to wait for a terminal line
extern int (*lexer_run_parser)();                    // what parse_text runs
// The line editor: the next line of terminal f into buf (at most room
// bytes): the count stored, 0 at the end of the input, -1 when it does not
// serve f (then the line is read from f directly). Null: none.
extern long (*lexer_line_reader)(FILE* f, unsigned char* buf, size_t room);

// Named characters for the escape \[name].
struct NameCode {
  const char* name;
  unsigned char length;
  uint16_t code;
};
constexpr int NAMECODE_COUNT = 325;
extern const NameCode namecode_table[NAMECODE_COUNT];
int namecode_lookup(const char* name, unsigned length);   // code point, or -1
