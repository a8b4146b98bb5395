// A checker for row-filter expressions in the frame library's query syntax, restricted to plain
// conditions over columns; no Python here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kernels::query_grammar {

// Checks `text` against the grammar of a plain condition:
//   expression  := disjunct (("or" | "|") disjunct)*
//   disjunct    := negation (("and" | "&") negation)*
//   negation    := "not" negation | comparison
//   comparison  := sum ((== | != | < | <= | > | >= | "in" | "not in") sum)*
//   sum         := product ((+ | -) product)*
//   product     := unary ((* | / | // | %) unary)*
//   unary       := (- | + | ~) unary | power
//   power       := atom (** unary)?
//   atom        := name | `back-quoted name` | number | text+ | True | False
//                | "(" expression ")" | "(" constants ")" | "[" constants? "]"
//   constants   := constant ("," constant)* ","?   with constant := [+ | -] number | text+ |
//                                                                 True | False
// Anything else (attribute access, calls, subscripts, "@" names, keywords such as "is" or
// "lambda", assignment) is refused. Answers nothing for an accepted text, or the reason for
// refusing it.
std::optional<std::string> check(std::string_view text);

} // namespace kernels::query_grammar
