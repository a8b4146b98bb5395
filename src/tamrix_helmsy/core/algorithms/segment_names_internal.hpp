// Readable values and the simplification of segment names, one code for the trees over feature
// tables and the trees over datasets (defined in abstract_decision_tree.cpp).
//
// A segment name is a chain of clauses joined by " and ": a backquoted feature name, an
// operator and a readable value. Inside a backquoted name a backtick or backslash is escaped
// with a backslash, inside a double-quoted value a double quote or backslash; the
// simplification cuts only at joiners and blanks outside those quoted stretches.
#pragma once

#include <optional>
#include <string>

#include "bridge/py.hpp"

namespace tamrix_helmsy::core::algorithms::segment_names {

namespace py = pybind11;

// `text` with a backslash before every backslash and every `quote`.
std::string escape(const std::string &text, char quote);

// The readable value of a split value: decoded by the feature's encoder of `tree.config`
// ("encoders") and double-quoted, bare for a feature of `tree.num_dtypes`, else double-quoted.
py::object real_name(py::object tree, py::object feature, py::object value);

// One condition per feature, features in sorted order: the tightest bounds of a continuous
// feature, the equality or the merged exclusions of a categorical one (or the fewer remaining
// categories of `cat_sets`). `categorical` and `continuous` hold the feature names; a feature
// in neither list drops out.
std::string simplify(const std::string &name, py::handle categorical, py::handle continuous,
                     py::handle cat_sets);

// The DOT text of a grown tree (`nodes`, `min_samples`, `get_title`, `exceeds_threshold`):
// depth first from the root, a node's line before its edges, the last child first. Titles and
// edge rules are escaped for DOT's quoted strings, and an edge's rule is the child's last clause,
// cut only at joiners outside quoted stretches. `dataset_form` writes the node lines of the
// trees over datasets, otherwise those of the trees over feature tables.
std::string dot_graph(py::object tree, bool dataset_form);

// Whether a value is missing as pandas sees it (None, NaN, NA, NaT); nothing when the value
// cannot tell.
std::optional<bool> missing(py::handle value);

} // namespace tamrix_helmsy::core::algorithms::segment_names
