// What the scoring trees over feature tables share with their core (defined in
// abstract_decision_tree.cpp).
#pragma once

#include <cstddef>

#include "bridge/py.hpp"

namespace tamrix_helmsy::core::algorithms::array_tree {

namespace py = pybind11;

// Whether `tree` reaches `name` as the library's own `own`: neither its class nor the instance
// replaced it. Native shortcuts of a hook are taken only then.
bool is_own_hook(py::handle tree, const char *name, const py::object &own);

// Column `index` of the tree's table `table` ("x" or "y") as the table holds it, read from the
// table's frame while nobody has asked for the whole table.
py::object table_column(py::handle tree, const char *table, std::size_t index);

} // namespace tamrix_helmsy::core::algorithms::array_tree
