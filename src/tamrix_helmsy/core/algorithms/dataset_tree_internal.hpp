// What the concrete trees over datasets share with their base (defined in
// abstract_dataset_decision_tree.cpp): the one writer of condition clauses, so that the rows a
// tree counts and scores for a split's side are the rows of the child built from it, and the
// scoring of a candidate split from the scores of conditions.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bridge/keywords.hpp"
#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::algorithms::dataset_tree {

namespace py = pybind11;

// While set, the trees over datasets keep their debug lines here instead of writing them.
extern std::vector<std::string> *captured_lines;

// Writes one debug line to `logger`, or keeps it in `captured_lines` while that is set.
void debug_line(py::handle logger, const std::string &line);

// `feature` `symbol` value, as the datasets' condition language reads it: a number (the host's
// numbers and NumPy's, booleans included) bare, any other value between single quotes with a
// backslash before each single quote and backslash. A feature name that the language cannot
// quote (one holding a backtick or a backslash) raises ValueError.
std::string condition_clause(py::handle feature, py::handle symbol, py::handle value);

// `condition` on its own, or after `parent` and " and ".
std::string join_conditions(const std::string &parent, const std::string &condition);

// The split-score quadruple of cutting `node` by `feature` `symbol` `value`: the left side is
// the node's rows that meet the clause, the right side the others (counted as the node's rows
// minus the left ones). A side of fewer than 2 rows rejects the split before any scoring; of
// the others, the sides that the size rule needs are scored by `score` of their full condition.
// `filter_lines` adds the debug lines naming the two full conditions.
py::tuple score_split_sides(py::object tree, py::object node, py::object value, py::object feature,
                            py::object symbol, const std::function<py::object(py::str)> &score,
                            bool filter_lines);

// `calculate_score` and `score_split` of a tree that scores conditions with its
// `score_condition`: the node's condition, and the sides of a split (with `filter_lines`, the
// debug lines naming the two full conditions). `scored` says what a side's score is, for the
// methods' documentation.
std::vector<bridge::Function> condition_scored_methods(bool filter_lines, const char *scored);

} // namespace tamrix_helmsy::core::algorithms::dataset_tree
