// Splitting a SQL script into its statements.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kernels {

// Splits `script` at the semicolons that end statements: a ";" inside a quoted literal
// ('...' with '' escapes, "..." identifiers, `...`), a line comment (-- ...), a block comment
// (/* ... */, nested as PostgreSQL allows) or a dollar-quoted body ($$...$$, $tag$...$tag$) does
// not end a statement. Each statement keeps its text as written, surrounding white space
// included, without its terminating ";". Texts holding only white space and comments are
// left out.
std::vector<std::string> split_sql_statements(std::string_view script);

} // namespace kernels
