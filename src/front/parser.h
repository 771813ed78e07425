// The generated parser's entry point and the slot for a wrapped expression.
#pragma once
#include "core/value.h"

// Parse the current input to its end: 0 accepted, 1 abandoned after syntax
// errors, 2 out of parser stack.
int parse();

// The single expression of a wrapped memory text (floating, for the caller).
extern Expr* parsed_expression;
