/* The ZOT grammar: an LALR(1) parser that builds value trees while it reads,
   resolves names through the scope stacks, and hands every completed
   top-level statement to the current module at once. */

%require "3.8"
%define api.pure full
%define api.prefix {zz}
%define parse.error simple
%define api.token.prefix {P_}
/* Errors are detected in the state where the offending token arrives, before
   any reduction, so a statement is never completed by a token that cannot
   follow it and recovery always finds the statement-level error rule. */
%define lr.default-reduction consistent
/* The grammar has no conflicts. The definitions share their first token with
   expressions ("!" with prefix values, lambdas and "!."; ":" with nothing at
   the start of a statement), and the token after "!" or after "!" NAME
   decides: NAME then "(", ":" or "=" is a functor definition, ":=" a body
   replacement, anything else a prefix value. */

%code requires {
#include "core/value.h"
class P_Functor;
class P_Class;
class P_Space;
class P_Const;
class P_Virtual;
class GroupDefFunctor;
struct Param;
}

%code {
#include <cstdio>
#include <cstring>
#include "core/opcodes.h"
#include "front/lexer.h"
#include "front/parser.h"
#include "diag/errors.h"
#include "program/class.h"
#include "program/functor.h"
#include "program/module.h"
#include "program/names.h"

// The parser stack has a fixed size of 800 entries and is never grown.
#define YYINITDEPTH 800
#define YYMAXDEPTH 800

Expr* parsed_expression = nullptr;

static int zzlex(ZZSTYPE* value);
static void zzerror(const char* message) { syntax_error(message); }

// Operator terms: the prefix comes from the predefined table by code.
static Expr* op1(unsigned code, Expr* a) { return new ("Term/unary") X_Term(predef(code), a); }
static Expr* op2(unsigned code, Expr* a, Expr* b) {
  return op1(code, new ("List/binary") X_List(a, b));
}
static Expr* op3(unsigned code, Expr* a, Expr* b, Expr* c) {
  return op1(code, new ("List/binary") X_List(a, new ("List/ternary") X_List(b, c)));
}
static Expr* comb(unsigned code, Prefix* op, Expr* arg) {
  return op1(code, new ("Term/comb") X_Term(op, arg));
}
static Expr* apply(Prefix* p, Expr* arg) { return new ("Term/src") X_Term(p, arg); }
static Expr* pair(Expr* a, Expr* b) { return new ("List/src") X_List(a, b); }
static Expr* prefix_value(Prefix* p, const char* tag) { return p ? new (tag) X_Prefix(p) : nullptr; }

// ---- definitions ----------------------------------------------------------------
// A definition's prefix exists, named, from the moment its name is read, and
// its scopes stay open while the rest of it is read.

// The parser holds each functor it has opened until the functor is
// complete: a statement run while its body is read (in a namespace there)
// may release what owns it, and its scopes are open on the scope stacks.
static P_Functor* open_functor(P_Functor* f) {
  f->ref_count++;
  f->scope_in(true);
  return f;
}

// Complete an opened functor and let go of the parser's hold on it, without
// releasing it: whatever owns it now (or its taker, if nothing) does that.
static P_Functor* finish_functor(P_Functor* f, Param* params, Expr* body) {
  complete_functor(f, params, body);
  if (f) f->ref_count--;
  return f;
}

// A functor that nothing owns (a lambda, a stand-in for a member that has no
// name, a redefinition) is released once it is complete or abandoned.
static void release_if_unowned(Prefix* p) { relink_prefix(p); }

// Error recovery pops a definition whose scopes are open: close them.
static void abandon_functor(P_Functor* f) {
  release_if_unowned(finish_functor(f, nullptr, nullptr));
}

// A nameless one (a redefinition) gets no DefClass to break the cycles
// through values of itself made in it ("!." in an implementation): the
// abandoning does.
static void abandon_class(P_Class* c) {
  complete_class(c, nullptr, nullptr, nullptr);
  if (!c->name_text()) c->cleanup();
  c->ref_count--;   // the parser's hold (class_head)
  release_if_unowned(c);
}

// The parser holds a namespace while its statements are read: one of them
// may release the definition whose scope names it.
static void close_space(P_Space* s) {
  s->scope_out(true);
  if (--s->ref_count == 0) drop_space(s);   // a redefinition, or its namer gone
}

static Param* new_param(const char* name, bool by_ref) {
  // Only a functor's or class's own scope gives slot variables; when its
  // scope could not be opened (a full scope stack, reported) the name lands
  // elsewhere and makes no parameter.
  SlotVar* e = dynamic_cast<SlotVar*>(declare_var(name));
  return e ? new ("Param") Param(e, by_ref) : nullptr;
}

static Param* reverse_params(Param* p) {
  Param* out = nullptr;
  while (p) {
    Param* next = p->next;
    p->next = out;
    out = p;
    p = next;
  }
  return out;
}

// The names of the group being read, in source order; members take them
// one by one. Groups nest inside member bodies, so the outer rest is kept.
static GroupDefFunctor* pending_group = nullptr;
static GroupDefFunctor* pending_saved[16];
static unsigned pending_depth = 0;
static unsigned group_member_number = 0;
static unsigned group_number_saved[16];

static void push_pending(GroupDefFunctor* chain) {
  if (pending_depth < 16) {
    pending_saved[pending_depth] = pending_group;
    group_number_saved[pending_depth] = group_member_number;
  }
  pending_depth++;
  pending_group = chain;
  group_member_number = 0;
}

static void pop_pending() {
  // Names left without a member get no body; their scopes were never opened.
  for (GroupDefFunctor* g = pending_group; g; g = g->next) close_unopened_functor(g->functor);
  if (pending_depth > 0 && --pending_depth < 16) {
    pending_group = pending_saved[pending_depth];
    group_member_number = group_number_saved[pending_depth];
  } else {
    pending_group = nullptr;
  }
}

static P_Functor* next_group_member() {
  group_member_number++;
  if (pending_group) {
    P_Functor* f = pending_group->functor;
    pending_group = pending_group->next;
    return open_functor(f);
  }
  // More members than names: report, and read the member into a stand-in
  // so that its parameters land nowhere.
  char text[48];
  std::snprintf(text, sizeof text, "group member #%u", group_member_number);
  report(new NoPrefixError(text));
  return open_functor(new ("P_Functor") P_Functor());
}

// Build the chain in reverse while names are read, then turn it round.
static GroupDefFunctor* reverse_group(GroupDefFunctor* g) {
  GroupDefFunctor* head = g;
  GroupDefFunctor* out = nullptr;
  while (g) {
    GroupDefFunctor* next = g->next;
    g->next = out;
    out = g;
    g = next;
  }
  // Every node but the new head is linked by its predecessor again.
  if (head && head != out) {
    adjust_count(head, 1);
    adjust_count(out, -1);
  }
  return out;
}

static P_Functor* open_virtual(Prefix* v) {
  P_Functor* f = define_virtual(v);
  // Nothing to fill: the definition is read into a stand-in and dropped.
  if (!f) f = new ("Virtual/Def") P_Functor();
  return open_functor(f);
}

static Prefix* open_scope_of(Prefix* p) {
  if (p) p->scope_in(false);
  return p;
}

static void close_scope_of(Prefix* p) {
  if (p) p->scope_out(false);
}
}

%union {
  Expr* e;
  Prefix* p;
  const char* name;
  X_Block* block;
  P_Functor* fn;        // a functor whose scopes are open
  P_Class* cls;         // a class whose scopes are open
  P_Space* space;       // a namespace whose scopes are open
  P_Const* konst;
  Param* param;
  P_Virtual* virt;      // chain, newest first
  Prefix* scoped;       // a prefix whose scope a scoped expression opened
  GroupDefFunctor* group;
  GroupDefFunctor* group_open;   // a group whose members are being read
}

%destructor { relink($$); } <e>
%destructor { relink($$); } <block>
%destructor { abandon_functor($$); } <fn>
%destructor { abandon_class($$); } <cls>
%destructor { close_space($$); } <space>
%destructor { relink_prefix($$); } <konst>
%destructor { free_params($$); } <param>
%destructor { free_virtual_chain($$); } <virt>
%destructor { close_scope_of($$); } <scoped>
%destructor { relink($$); } <group>
%destructor { pop_pending(); relink($$); } <group_open>

%token <name> TOK_NAME 258
%token <e> TOK_FIXED 259 TOK_FLOAT 260 TOK_STRING 261
%token TOK_INC 262 "++" TOK_DEC 263 "--" TOK_IREM 264 "%%" TOK_SHL 265 "<<" TOK_SHR 266 ">>"
%token TOK_MIN 267 "?<" TOK_MAX 268 "?>" TOK_CMP 269 "<?>" TOK_LE 270 "<=" TOK_GE 271 ">="
%token TOK_EQ 272 "==" TOK_NE 273 "<>" TOK_AND 274 "&&" TOK_OR 275 "||" TOK_CNOT 276 "~~"
%token TOK_GET 277 ":>" TOK_PUT 278 "<:" TOK_LOOP 279 "??" TOK_RANGE 280 ".."
%token TOK_SCOPE 281 "!!" TOK_CONS 282 "::" TOK_LET 283 ":=" TOK_ARROW 284 "->"
%token TOK_LCAT 285 "[+]" TOK_LREP 286 "[*]" TOK_LREV 287 "[~]" TOK_LHEAD 288 "[<]"
%token TOK_LTAIL 289 "[>]" TOK_LPUSH 290 "[<-]" TOK_LPOP 291 "[->]" TOK_LCOPY 292 "[=]"
%token TOK_IDENT 293 "[==]" TOK_DIFFER 294 "[<>]" TOK_BUF_BEGIN 295 TOK_BUF_END 296
%token TOK_RESERVED 297

%type <e> item expr assign_expr cond_expr bit_expr cmp_expr minmax_expr add_expr mul_expr
%type <e> unary_expr incdec_expr head_expr access_expr postfix_expr application operand
%type <e> primary literal var_ref arg_list list_body list_items
%type <block> block_stmts block_body
%type <p> prefix_ref unary_op binary_op class_base
%type <e> definition functor_def group_def class_def virtual_def body_def space_def const_decl
%type <e> lambda param_default class_init class_fini
%type <fn> functor_head lambda_head virtual_head group_member_head
%type <cls> class_head
%type <space> space_head
%type <konst> const_head
%type <param> signature param_list params param param_name
%type <virt> class_virtuals virtual_names
%type <scoped> scope_head body_head
%type <group> group_names
%type <group_open> group_head

%start program

%%

program
  : stmt_list
  ;

/* Statements are left-recursive so that the stack does not grow per
   statement; each item is handed over as soon as it is complete. The
   framed expression of the parse builtins follows the (empty) statement
   list too: the start state then only reduces, so even a first token that
   cannot start a statement finds the statement-level error rule. */
stmt_list
  : stmt_done
  | stmt_done item                     { eval_top($2); }
  | stmt_done TOK_BUF_BEGIN expr TOK_BUF_END
      { relink(parsed_expression); parsed_expression = $3; }
  ;

/* Each error alternative that ends in a token ends the recovery there; one
   that ends in "error" itself leaves it running, or the token it could not
   take would raise the same error again at once, without end. */
stmt_done
  : %empty
  | stmt_done item ';'                 { eval_top($2); }
  | stmt_done error ';'                { yyerrok; }
  ;

item
  : expr
  | definition
  | space_def
  | const_decl
  | var_decl
      {
        // A declaration used as a statement: from now on undeclared names
        // are errors in this module.
        if (current_module) current_module->mode |= modebit::STRICT;
        $$ = new ("DefVars") DefVars();
      }
  ;

/* ---- definitions: they act while they are read -------------------------------- */

definition
  : functor_def
  | group_def
  | class_def
  | virtual_def
  | body_def
  ;

functor_def
  : functor_head signature '=' expr
      { finish_functor($1, $2, $4); $$ = new ("DefFunctor") DefFunctor($1); }
  | functor_head signature '=' error
      { finish_functor($1, $2, nullptr); $$ = new ("DefFunctor") DefFunctor($1); }
  ;

/* Named before its signature and body are read, so the body can call it. */
functor_head
  : '!' TOK_NAME                                 { $$ = open_functor(new ("P_Functor") P_Functor($2)); }
  ;

group_def
  : group_head '=' '{' group_members '}'         { pop_pending(); $$ = $1; }
  ;

/* All names exist before any member is read, so the members may call each other. */
group_head
  : '!' '{' group_names '}'                      { $$ = reverse_group($3); push_pending($$); }
  ;

group_names
  : TOK_NAME
      { $$ = new ("GroupDefFunctor") GroupDefFunctor(new ("P_Functor") P_Functor($1)); }
  | group_names TOK_NAME
      {
        GroupDefFunctor* g = new ("GroupDefFunctor") GroupDefFunctor(new ("P_Functor") P_Functor($2));
        g->next = $1;
        link($1);
        $$ = g;
      }
  ;

group_members
  : group_member
  | group_members ',' group_member
  ;

group_member
  : group_member_head signature '=' expr         { finish_functor($1, $2, $4); release_if_unowned($1); }
  | group_member_head signature '=' error        { finish_functor($1, $2, nullptr); release_if_unowned($1); }
  ;

group_member_head
  : %empty                                       { $$ = next_group_member(); }
  ;

class_def
  : class_head param_list var_decl_opt class_init class_fini class_virtuals
      { attach_virtuals($1, $6); $6 = nullptr; }
    class_members
      { complete_class($1, $2, $4, $5); $1->ref_count--; $$ = new ("DefClass") DefClass($1); }
  ;

/* The class is named, and its scope (after its base's) opened, at its name. */
class_head
  : "!!" class_base TOK_NAME
      {
        P_Class* c = new ("P_Class") P_Class($3, $2);
        c->scope_in(true);
        // The parser holds the class until it is complete, so that a value
        // made inside its definition ("!.") cannot free it when dropped.
        link_prefix(c);
        $$ = c;
      }
  ;

class_base
  : %empty                                       { $$ = nullptr; }
  | '[' prefix_ref ']'                           { $$ = $2; }
  ;

class_init
  : %empty                                       { $$ = nullptr; }
  | '=' operand                                  { $$ = $2; }
  ;

class_fini
  : %empty                                       { $$ = nullptr; }
  | '~' operand                                  { $$ = $2; }
  ;

class_virtuals
  : %empty                                       { $$ = nullptr; }
  | '#' '{' virtual_names '}'                    { $$ = $3; }
  ;

virtual_names
  : %empty                                       { $$ = nullptr; }
  | virtual_names TOK_NAME                       { $$ = add_virtual($2, $1); }
  ;

class_members
  : %empty
  | '{' member_list '}'
  ;

member_list
  : member
  | member_list ',' member
  ;

/* Member definitions are processed like top-level statements, inside the class's scope. */
member
  : %empty
  | definition                                   { eval_top($1); }
  | error
  ;

virtual_def
  : virtual_head signature '=' expr
      { finish_functor($1, $2, $4); release_if_unowned($1); $$ = nullptr; }
  | virtual_head signature '=' error
      { finish_functor($1, $2, nullptr); release_if_unowned($1); $$ = nullptr; }
  ;

virtual_head
  : '!' '#' prefix_ref                           { $$ = open_virtual($3); }
  ;

body_def
  : body_head expr
      {
        close_scope_of($1);
        if (P_Functor* f = dynamic_cast<P_Functor*>($1)) set_functor_body(f, $2);
        else relink($2);
        $$ = nullptr;
      }
  ;

body_head
  : '!' prefix_ref ":="                          { $$ = open_scope_of($2); }
  ;

space_def
  : space_head '{' space_stmts '}'               { close_space($1); $$ = nullptr; }
  ;

/* A namespace's statements are a program's, in a list of their own: were
   they the same list, a "}" could end the top-level list too, and a stray
   one there would end the whole parse instead of recovering at the next ";". */
space_stmts
  : space_done
  | space_done item                              { eval_top($2); }
  ;

space_done
  : %empty
  | space_done item ';'                          { eval_top($2); }
  | space_done error ';'                         { yyerrok; }
  ;

space_head
  : '!' '%' TOK_NAME
      {
        P_Space* space = new ("P_Space") P_Space($3);
        space->ref_count++;   // the parser's hold (close_space)
        space->scope_in(true);
        $$ = space;
      }
  ;

const_decl
  : ':' '(' const_defs ')'                       { $$ = nullptr; }
  ;

const_defs
  : const_def
  | const_defs ',' const_def
  ;

/* The value is kept as a tree, unevaluated. */
const_def
  : const_head '=' expr                          { set_const_value($1, $3); release_if_unowned($1); }
  ;

const_head
  : TOK_NAME                                     { $$ = new ("Constant") P_Const($1); }
  ;

var_decl
  : ':' '[' var_names ']'
  | ':' '[' error ']'                            { yyerrok; }
  ;

var_names
  : %empty
  | var_names TOK_NAME                           { declare_var($2); }
  ;

var_decl_opt
  : %empty
  | var_decl
  ;

signature
  : param_list var_decl_opt                      { $$ = $1; }
  ;

param_list
  : %empty                                       { $$ = nullptr; }
  | '(' params ')'                               { $$ = reverse_params($2); }
  | '(' error ')'                                { yyerrok; $$ = nullptr; }
  ;

/* Built newest first, turned round by param_list. */
params
  : %empty                                       { $$ = nullptr; }
  | params param
      {
        if ($2) { $2->next = $1; $$ = $2; }
        else $$ = $1;
      }
  ;

param
  : param_name param_default
      {
        if ($1) $1->dflt = link($2);
        else relink($2);
        $$ = $1;
      }
  ;

/* The variable is declared as soon as its name is read. */
param_name
  : TOK_NAME                                     { $$ = new_param($1, false); }
  | '@' TOK_NAME                                 { $$ = new_param($2, true); }
  ;

param_default
  : %empty                                       { $$ = nullptr; }
  | '=' operand                                  { $$ = $2; }
  ;

/* The body of a lambda is an operand: "!(x) = x + 1" adds 1 to the lambda. */
lambda
  : lambda_head signature '=' operand
      { finish_functor($1, $2, $4); $$ = prefix_value($1, "Lambda/src"); }
  ;

lambda_head
  : '!'                                          { $$ = open_functor(new ("FunctorLambda") P_Functor()); }
  ;

expr
  : assign_expr
  ;

assign_expr
  : cond_expr
  | head_expr '=' assign_expr                    { $$ = op2(OP_SET, $1, $3); }
  | '=' head_expr ':' assign_expr                { $$ = op2(OP_SET_A, $2, $4); }
  | head_expr "[=]" assign_expr                  { $$ = op2(OP_L_COPY, $1, $3); }
  | head_expr '=' ':' unary_op                   { $$ = comb(OP_COMB, $4, $1); }
  | '=' head_expr ':' unary_op                   { $$ = comb(OP_COMB_A, $4, $2); }
  | "[=]" binary_op head_expr                    { $$ = comb(OP_REDUCE, $2, $3); }
  | head_expr '=' binary_op ':' assign_expr      { $$ = comb(OP_COMB, $3, new ("List/comb") X_List($1, $5)); }
  | '=' head_expr binary_op ':' assign_expr      { $$ = comb(OP_COMB_A, $3, new ("List/comb") X_List($2, $5)); }
  | head_expr ":=" assign_expr                   { $$ = op2(OP_LET, $1, $3); }
  | head_expr ":=" ':' head_expr                 { $$ = op2(OP_SWAP, $1, $4); }
  | head_expr ":>" assign_expr                   { $$ = op2(OP_F_GET, $1, $3); }
  | head_expr "<:" assign_expr                   { $$ = op2(OP_F_PUT, $1, $3); }
  | ":>" unary_expr                              { $$ = op2(OP_F_GET, nullptr, $2); }
  | "<:" unary_expr                              { $$ = op2(OP_F_PUT, nullptr, $2); }
  | head_expr "[<-]" assign_expr                 { $$ = op2(OP_L_PUSH, $1, $3); }
  | head_expr "[->]" assign_expr                 { $$ = op2(OP_L_POP, $1, $3); }
  ;

unary_op
  : '+'          { $$ = predef(OP_ABS); }
  | '-'          { $$ = predef(OP_NEG); }
  | '~'          { $$ = predef(OP_NOT); }
  | '~' '$'      { $$ = predef(OP_S_REV); }
  ;

binary_op
  : '+'          { $$ = predef(OP_ADD); }
  | '-'          { $$ = predef(OP_SUB); }
  | '*'          { $$ = predef(OP_MUL); }
  | '/'          { $$ = predef(OP_DIV); }
  | '%'          { $$ = predef(OP_IDIV); }
  | "%%"         { $$ = predef(OP_IREM); }
  | "?<"         { $$ = predef(OP_MIN); }
  | "?>"         { $$ = predef(OP_MAX); }
  | "<<"         { $$ = predef(OP_SHL); }
  | ">>"         { $$ = predef(OP_SHR); }
  | '&'          { $$ = predef(OP_AND); }
  | '|'          { $$ = predef(OP_OR); }
  | '~'          { $$ = predef(OP_XOR); }
  | '+' '$'      { $$ = predef(OP_S_CAT); }
  | '*' '$'      { $$ = predef(OP_S_REP); }
  | "?<" '$'     { $$ = predef(OP_S_MIN); }
  | "?>" '$'     { $$ = predef(OP_S_MAX); }
  ;

cond_expr
  : bit_expr
  | bit_expr ".." bit_expr                       { $$ = new ("Range") X_List($1, $3); }
  | bit_expr ".."                                { $$ = new ("Range") X_List($1, nullptr); }
  | ".." bit_expr                                { $$ = new ("Range") X_List(nullptr, $2); }
  | ".."                                         { $$ = new ("Range") X_List(nullptr, nullptr); }
  | bit_expr "&&" cond_expr                      { $$ = op2(OP_C_AND, $1, $3); }
  | bit_expr "||" cond_expr                      { $$ = op2(OP_C_OR, $1, $3); }
  | bit_expr '?' cond_expr ':'                   { $$ = op3(OP_IF, $1, $3, nullptr); }
  | bit_expr '?' cond_expr ':' cond_expr         { $$ = op3(OP_IF, $1, $3, $5); }
  | bit_expr '~' '?' cond_expr ':'               { $$ = op3(OP_UNLESS, $1, $4, nullptr); }
  | bit_expr '~' '?' cond_expr ':' cond_expr     { $$ = op3(OP_UNLESS, $1, $4, $6); }
  | bit_expr "??" cond_expr                      { $$ = op2(OP_WHILE, $1, $3); }
  | bit_expr '~' "??" cond_expr                  { $$ = op2(OP_UNTIL, $1, $4); }
  | "??" operand bit_expr                        { $$ = op2(OP_DO_WHILE, $3, $2); }
  | '~' "??" operand bit_expr                    { $$ = op2(OP_DO_UNTIL, $4, $3); }
  | "??" operand '=' operand "++" ':' cond_expr  { $$ = op3(OP_FOR_INC, $2, $4, $7); }
  | "??" operand '=' operand "--" ':' cond_expr  { $$ = op3(OP_FOR_DEC, $2, $4, $7); }
  | "??" operand ':' cond_expr                   { $$ = op2(OP_TIMES, $2, $4); }
  ;

bit_expr
  : cmp_expr
  | bit_expr '&' cmp_expr                        { $$ = op2(OP_AND, $1, $3); }
  | bit_expr '|' cmp_expr                        { $$ = op2(OP_OR, $1, $3); }
  | bit_expr '~' cmp_expr                        { $$ = op2(OP_XOR, $1, $3); }
  | bit_expr '&' '$' cmp_expr                    { $$ = op2(OP_RX_CAT, $1, $4); }
  | bit_expr '|' '$' cmp_expr                    { $$ = op2(OP_RX_ALT, $1, $4); }
  ;

cmp_expr
  : minmax_expr
  | minmax_expr '<' minmax_expr                  { $$ = op2(OP_LT, $1, $3); }
  | minmax_expr "<=" minmax_expr                 { $$ = op2(OP_LE, $1, $3); }
  | minmax_expr '>' minmax_expr                  { $$ = op2(OP_GT, $1, $3); }
  | minmax_expr ">=" minmax_expr                 { $$ = op2(OP_GE, $1, $3); }
  | minmax_expr "==" minmax_expr                 { $$ = op2(OP_EQ, $1, $3); }
  | minmax_expr "<>" minmax_expr                 { $$ = op2(OP_NE, $1, $3); }
  | minmax_expr "<?>" minmax_expr                { $$ = op2(OP_CMP, $1, $3); }
  | minmax_expr '<' '$' minmax_expr              { $$ = op2(OP_S_LT, $1, $4); }
  | minmax_expr "<=" '$' minmax_expr             { $$ = op2(OP_S_LE, $1, $4); }
  | minmax_expr '>' '$' minmax_expr              { $$ = op2(OP_S_GT, $1, $4); }
  | minmax_expr ">=" '$' minmax_expr             { $$ = op2(OP_S_GE, $1, $4); }
  | minmax_expr "==" '$' minmax_expr             { $$ = op2(OP_S_EQ, $1, $4); }
  | minmax_expr "<>" '$' minmax_expr             { $$ = op2(OP_S_NE, $1, $4); }
  | minmax_expr "<?>" '$' minmax_expr            { $$ = op2(OP_S_CMP, $1, $4); }
  | minmax_expr "[==]" minmax_expr               { $$ = op2(OP_IDENT, $1, $3); }
  | minmax_expr "[<>]" minmax_expr               { $$ = op2(OP_DIFFER, $1, $3); }
  ;

minmax_expr
  : add_expr
  | minmax_expr "?<" add_expr                    { $$ = op2(OP_MIN, $1, $3); }
  | minmax_expr "?>" add_expr                    { $$ = op2(OP_MAX, $1, $3); }
  | minmax_expr "?<" '$' add_expr                { $$ = op2(OP_S_MIN, $1, $4); }
  | minmax_expr "?>" '$' add_expr                { $$ = op2(OP_S_MAX, $1, $4); }
  ;

add_expr
  : mul_expr
  | add_expr '+' mul_expr                        { $$ = op2(OP_ADD, $1, $3); }
  | add_expr '-' mul_expr                        { $$ = op2(OP_SUB, $1, $3); }
  | add_expr '+' '$' mul_expr                    { $$ = op2(OP_S_CAT, $1, $4); }
  | add_expr "[+]" mul_expr                      { $$ = op2(OP_L_CAT, $1, $3); }
  ;

mul_expr
  : unary_expr
  | mul_expr '*' unary_expr                      { $$ = op2(OP_MUL, $1, $3); }
  | mul_expr '/' unary_expr                      { $$ = op2(OP_DIV, $1, $3); }
  | mul_expr '%' unary_expr                      { $$ = op2(OP_IDIV, $1, $3); }
  | mul_expr "%%" unary_expr                     { $$ = op2(OP_IREM, $1, $3); }
  | mul_expr "<<" unary_expr                     { $$ = op2(OP_SHL, $1, $3); }
  | mul_expr ">>" unary_expr                     { $$ = op2(OP_SHR, $1, $3); }
  | mul_expr '*' '$' unary_expr                  { $$ = op2(OP_S_REP, $1, $4); }
  | mul_expr "<<" '$' unary_expr                 { $$ = op2(OP_S_FINDLAST, $1, $4); }
  | mul_expr ">>" '$' unary_expr                 { $$ = op2(OP_S_FINDFIRST, $1, $4); }
  | mul_expr "[*]" unary_expr                    { $$ = op2(OP_L_REP, $3, $1); }
  | mul_expr '*' "++" '$' operand                { $$ = op2(OP_RX_REP_INC, $5, $1); }
  | mul_expr '*' "--" '$' operand                { $$ = op2(OP_RX_REP_DEC, $5, $1); }
  ;

unary_expr
  : incdec_expr
  | "++" unary_expr                              { $$ = op1(OP_INC, $2); }
  | "--" unary_expr                              { $$ = op1(OP_DEC, $2); }
  | '+' unary_expr                               { $$ = op1(OP_ABS, $2); }
  | '-' unary_expr                               { $$ = op1(OP_NEG, $2); }
  | '~' unary_expr                               { $$ = op1(OP_NOT, $2); }
  | "~~" unary_expr                              { $$ = op1(OP_C_NOT, $2); }
  | "<?>" unary_expr                             { $$ = op1(OP_SGN, $2); }
  | '#' unary_expr                               { $$ = op1(OP_L_LEN, $2); }
  | "[+]" unary_expr                             { $$ = op1(OP_L_COPY, $2); }
  | "[~]" unary_expr                             { $$ = op1(OP_L_REV, $2); }
  | '@' unary_expr                               { $$ = op1(OP_DEVAL, $2); }
  | '^' unary_expr                               { $$ = op1(OP_REVAL, $2); }
  | '#' '$' unary_expr                           { $$ = op1(OP_S_LEN, $3); }
  | '+' '$' unary_expr                           { $$ = op1(OP_S_TYPE, $3); }
  | '~' '$' unary_expr                           { $$ = op1(OP_S_REV, $3); }
  | '!' prefix_ref                               { $$ = prefix_value($2, "Prefix/src"); }
  | lambda
  ;

incdec_expr
  : head_expr
  | incdec_expr "++"                             { $$ = op1(OP_INC_P, $1); }
  | incdec_expr "--"                             { $$ = op1(OP_DEC_P, $1); }
  | incdec_expr '$' '[' expr ']'                 { $$ = op2(OP_S_SLICE, $4, $1); }
  ;

head_expr
  : access_expr
  | "[<]" head_expr                              { $$ = op1(OP_L_HEAD, $2); }
  ;

access_expr
  : postfix_expr
  | postfix_expr '.' access_expr                 { $$ = op2(OP_WITH, $1, $3); }
  | postfix_expr '!' access_expr                 { $$ = op2(OP_APPLY, $1, $3); }
  | postfix_expr "->" access_expr                { $$ = op2(OP_H_ELEM, $1, $3); }
  | scope_head access_expr                       { close_scope_of($1); $$ = $2; }
  | prefix_ref '#' prefix_ref                    { $$ = prefix_value(devirtualise($1, $3), "Prefix/Devirt"); }
  ;

/* The prefix's names are visible, and searched first, inside the expression. */
scope_head
  : prefix_ref "!!"                              { $$ = open_scope_of($1); }
  ;

postfix_expr
  : application
  | postfix_expr '[' expr ']'                    { $$ = op2(OP_L_ITEM, $3, $1); }
  | postfix_expr '{' arg_list '}'                { $$ = op2(OP_A_ELEM, $1, $3); }
  | postfix_expr "[>]"                           { $$ = op1(OP_L_TAIL, $1); }
  ;

application
  : operand
  | prefix_ref primary                           { $$ = apply($1, $2); }
  | prefix_ref '^' application                   { $$ = apply($1, $3); }
  | operand "::" application                     { $$ = pair($1, $3); }
  | prefix_ref primary "::" application          { $$ = apply($1, pair($2, $4)); }
  ;

operand
  : primary
  | '[' list_body ']'                            { $$ = $2; }
  | '{' block_body '}'                           { $$ = $2; }
  | '!' '.'                                      { $$ = prefix_value(static_cast<Prefix*>(class_stack->top()), "Prefix"); }
  | '[' error ']'                                { yyerrok; $$ = nullptr; }
  ;

primary
  : literal
  | var_ref
  | '(' arg_list ')'                             { $$ = $2; }
  | '(' error ')'                                { yyerrok; $$ = nullptr; }
  ;

literal
  : TOK_FIXED
  | TOK_FLOAT
  | TOK_STRING
  ;

var_ref
  : TOK_NAME                                     { $$ = make_var_ref($1); }
  ;

prefix_ref
  : TOK_NAME                                     { $$ = resolve_prefix($1); }
  ;

arg_list
  : %empty                                       { $$ = nullptr; }
  | expr
  | expr ',' arg_list                            { $$ = pair($1, $3); }
  | error ',' { yyerrok; } arg_list             { $$ = pair(nullptr, $4); }
  ;

list_body
  : %empty                                       { $$ = nullptr; }
  | ':'                                          { $$ = nullptr; }
  | list_items
  ;

list_items
  : operand
  | operand list_items                           { $$ = pair($1, $2); }
  | operand ':'                                  { $$ = pair($1, nullptr); }
  ;

/* Block statements are left-recursive as well; items are kept, not run. */
block_body
  : block_stmts
  | block_stmts item                             { $$ = $1; $$->set_result($2); }
  | block_stmts error
  ;

block_stmts
  : %empty                                       { $$ = new ("Block/src") X_Block(); }
  | block_stmts item ';'                         { $$ = $1; $$->append($2); }
  | block_stmts error ';'                        { $$ = $1; yyerrok; }
  ;

%%

// Names are copied out of the lexer at once: the parser may read one token
// ahead before it reduces a name, so a small ring of copies is enough.
static char name_ring[8][256];
static unsigned name_ring_next = 0;

static int zzlex(ZZSTYPE* value) {
  int token = next_token();
  switch (token) {
    case TOK_NAME: {
      char* slot = name_ring[name_ring_next++ & 7];
      std::strcpy(slot, token_value.name);
      value->name = slot;
      break;
    }
    case TOK_FIXED: value->e = new ("Fixed/src") X_Fixed_L(token_value.fixed); break;
    case TOK_FLOAT: value->e = new ("Float/src") X_Float_L(token_value.real); break;
    case TOK_STRING: {
      const unsigned char* chars = reinterpret_cast<const unsigned char*>(token_value.chars);
      switch (token_value.mode) {
        case LIT_CODE: {
          int32_t code = token_value.length ? (int32_t)(chars[0] | (chars[1] << 8)) : 0;
          value->e = new ("Fixed/char") X_Fixed_L(code);
          break;
        }
        case LIT_CHARS: value->e = new ("String/src") X_String(chars, token_value.length, 1); break;
        default: value->e = new ("String/src") X_String(chars, token_value.length, 0); break;
      }
      literal_mode = LIT_BYTES;
      break;
    }
    default: break;
  }
  return token;
}

int parse() { return zzparse(); }
