// The check that every data-pattern rule passes before it reaches the frame library's query.
#pragma once

#include "bridge/py.hpp"

namespace tamrix_helmsy::engine::implementations::tamrix_tests {

// Raises ValueError unless `rule_logic` is a text holding a plain condition over columns (the
// grammar of kernels::query_grammar): the rule comes from the editor and must not be able to
// reach attributes, calls or the caller's variables through the query engine.
void check_rule_logic(pybind11::handle rule_logic);

} // namespace tamrix_helmsy::engine::implementations::tamrix_tests
