// What the scoring trees share, over feature tables and over datasets alike: the side-size rule
// that makes a split's score of its two sides' scores, the threshold rules, the hooks that
// narrow the split features, and the metric call of the metric trees.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::algorithms {

namespace py = pybind11;
using namespace pybind11::literals;

// Both sides with at least `min_samples` rows, or both with fewer: the other side's score where
// one is None, else the larger (maximize) or smaller score, the right one only when it compares
// strictly better, so equal scores and NaN keep the left. Otherwise the score of the side that
// reaches `min_samples`.
inline py::object combine_sides(py::handle tree, py::object left, py::object right,
                                py::handle left_rows, py::handle right_rows) {
    py::object m = tree.attr("min_samples");
    const bool left_large = bridge::compare(left_rows, m, Py_GE);
    const bool right_large = bridge::compare(right_rows, m, Py_GE);
    if (left_large == right_large) {
        if (left.is_none()) {
            return right;
        }
        if (right.is_none()) {
            return left;
        }
        const bool maximize = bridge::truthy(tree.attr("maximize"));
        return bridge::compare(right, left, maximize ? Py_GT : Py_LT) ? right : left;
    }
    return left_large ? left : right;
}

// Whether the tree's logger takes debug lines (which the trees build only then).
inline bool debug_on(py::handle tree) {
    return bridge::truthy(
        tree.attr("logger").attr("isEnabledFor")(bridge::import_attr("logging", "DEBUG")));
}

// ---------------------------------------------------------------------------------------------
// The threshold rules.

// Whether a score lies beyond the tree's threshold, in the tree's direction.
inline bool beyond(py::handle tree, py::handle score) {
    const bool maximize = bridge::truthy(tree.attr("maximize"));
    return bridge::compare(score, tree.attr("threshold"), maximize ? Py_GT : Py_LT);
}

inline bool exceeds_threshold(py::handle tree, py::handle node) {
    py::object score = node.attr("score");
    if (score.is_none() || !beyond(tree, score)) {
        return false;
    }
    return bridge::compare(node.attr("number_of_samples"), tree.attr("min_samples"), Py_GE);
}

// The three threshold methods of the threshold trees.
inline std::vector<bridge::Function> threshold_methods() {
    using bridge::Function;
    return {Function("exceeds_threshold", "self, anode: TreeNode")
                .returns("bool")
                .doc("Whether the node's score lies beyond the threshold with at least min_samples "
                     "rows.")
                .impl([](py::object self, py::object node) {
                    return py::bool_(exceeds_threshold(self, node));
                }),
            Function("is_node_segment_valid", "self, anode: TreeNode")
                .returns("bool")
                .doc("Whether the node is reported as a segment: exceeds_threshold.")
                .impl([](py::object self, py::object node) {
                    return self.attr("exceeds_threshold")(node);
                }),
            Function("has_valid_children", "self, anode: TreeNode")
                .returns("bool")
                .doc("Whether some node below the node exceeds the threshold.")
                .impl([](py::object self, py::object node) {
                    if (bridge::truthy(node.attr("isleaf")())) {
                        return false;
                    }
                    py::list nodes = self.attr("nodes");
                    std::vector<py::object> stack;
                    for (py::handle index : node.attr("child_indices")) {
                        stack.push_back(nodes[index]);
                    }
                    while (!stack.empty()) {
                        py::object current = stack.back();
                        stack.pop_back();
                        if (bridge::truthy(self.attr("exceeds_threshold")(current))) {
                            return true;
                        }
                        for (py::handle index : current.attr("child_indices")) {
                            stack.push_back(nodes[index]);
                        }
                    }
                    return false;
                })};
}

// ---------------------------------------------------------------------------------------------
// Hooks of the concrete trees.

// `is_split_feature` of a tree that never splits on some of its own columns: the base's answer
// (its own when it says no), and not one of the columns the named attributes hold.
inline py::object split_feature_unless(py::handle cls, py::object self, py::object column,
                                       std::initializer_list<const char *> excluded) {
    py::object answer = bridge::super_attr(cls, self, "is_split_feature")(column);
    if (!bridge::truthy(answer)) {
        return answer;
    }
    for (const char *attribute : excluded) {
        if (column.equal(self.attr(attribute))) {
            return py::bool_(false);
        }
    }
    return py::bool_(true);
}

// The array core's constructor called with a scoring tree's own settings of it, and the tree's
// further keywords passed on beside them.
inline void init_array_core(py::handle cls, py::object self, py::object x, py::object y,
                            py::object continuous, py::object categorical, py::object threshold,
                            py::object min_samples, py::object max_depth, py::object maximize,
                            py::object granular, py::object split_on, py::dict kwargs) {
    py::dict arguments("x"_a = x, "y"_a = y, "continuous"_a = continuous,
                       "categorical"_a = categorical, "threshold"_a = threshold,
                       "min_samples"_a = min_samples, "max_depth"_a = max_depth,
                       "maximize"_a = maximize, "find_most_granular"_a = granular,
                       "split_on_features"_a = split_on);
    for (auto item : kwargs) {
        arguments[item.first] = item.second;
    }
    bridge::call(bridge::super_attr(cls, self, "__init__"), py::tuple(), arguments);
}

// NumPy's bincount(codes[mask], minlength=classes) counted in one pass, for int64 codes and a
// boolean mask of one dimension; nothing when a selected code is negative (NumPy's error) or
// the arrays are of another kind.
inline std::optional<py::object> masked_bincount(py::handle codes, py::handle mask,
                                                 py::handle classes) {
    auto code_buffer = bridge::ArrayBuffer::of(codes);
    auto mask_buffer = bridge::ArrayBuffer::of(mask);
    if (!code_buffer || !mask_buffer || code_buffer->ndim() != 1 || mask_buffer->ndim() != 1 ||
        code_buffer->kind() != 'i' || code_buffer->itemsize() != 8 ||
        mask_buffer->itemsize() != 1 || code_buffer->shape(0) != mask_buffer->shape(0) ||
        !py::isinstance<py::int_>(classes)) {
        return std::nullopt;
    }
    const long long minimum = py::cast<long long>(classes);
    const std::size_t n = code_buffer->shape(0);
    const std::ptrdiff_t code_stride = code_buffer->stride(0);
    const std::ptrdiff_t mask_stride = mask_buffer->stride(0);
    const char *code_data = code_buffer->data();
    const char *mask_data = mask_buffer->data();
    std::vector<std::int64_t> counts(minimum > 0 ? static_cast<std::size_t>(minimum) : 0, 0);
    bool negative = false;
    {
        py::gil_scoped_release nogil;
        // Contiguous arrays whose codes all lie in range(classes), the usual case: the mask's
        // 0 or 1 added to the code's count, four tables taking turns, without a branch.
        constexpr std::size_t kTurns = 4;
        const std::size_t width = counts.size();
        bool in_range = width > 0 && width <= 64 &&
                        code_stride == static_cast<std::ptrdiff_t>(sizeof(std::int64_t)) &&
                        mask_stride == 1;
        if (in_range) {
            const auto *code_at = reinterpret_cast<const std::int64_t *>(code_data);
            std::uint64_t outside = 0;
            std::vector<std::int64_t> turns(width * kTurns, 0);
            for (std::size_t i = 0; i < n; ++i) {
                const auto code = static_cast<std::uint64_t>(code_at[i]);
                outside |= code >= width;
                turns[(i % kTurns) * width + std::min<std::uint64_t>(code, width - 1)] +=
                    mask_data[i] != 0;
            }
            in_range = outside == 0;
            for (std::size_t t = 0; in_range && t < kTurns; ++t) {
                for (std::size_t k = 0; k < width; ++k) {
                    counts[k] += turns[t * width + k];
                }
            }
        }
        for (std::size_t i = 0; !in_range && i < n; ++i) {
            if (mask_data[static_cast<std::ptrdiff_t>(i) * mask_stride] == 0) {
                continue;
            }
            std::int64_t code;
            std::memcpy(&code, code_data + static_cast<std::ptrdiff_t>(i) * code_stride,
                        sizeof code);
            if (code < 0) {
                negative = true;
                break;
            }
            const auto at = static_cast<std::size_t>(code);
            if (at >= counts.size()) {
                counts.resize(at + 1, 0);
            }
            ++counts[at];
        }
    }
    if (negative) {
        return std::nullopt;
    }
    py::object out = bridge::import_module("numpy").attr("zeros")(counts.size(), "intp");
    if (!counts.empty()) {
        std::memcpy(bridge::ArrayBuffer::of(out, true)->data(), counts.data(),
                    counts.size() * sizeof(std::int64_t));
    }
    return out;
}

// The counts of the codes of a node's rows of one table, by the node's row mask (attribute
// `mask_name`, a boolean array over the table) or else by its row positions (`positions_name`,
// read only then).
inline py::object node_counts(py::object codes, py::handle node, const char *mask_name,
                              const char *positions_name, py::object classes) {
    py::object np = bridge::import_module("numpy");
    py::object mask = node.attr(mask_name);
    py::object selected;
    if (py::isinstance(mask, np.attr("ndarray")) &&
        bridge::str(mask.attr("dtype").attr("kind")) == "b" && py::len(mask) == py::len(codes)) {
        if (auto counted = masked_bincount(codes, mask, classes)) {
            return *counted;
        }
        selected = codes[mask];
    } else {
        selected = codes[np.attr("asarray")(node.attr(positions_name), "dtype"_a = "intp")];
    }
    return np.attr("bincount")(selected, "minlength"_a = classes);
}

// The metric trees' score of a set of rows: the metric called with `arguments` by keyword and
// its value read, or with `use_metric_diff` the entry under the metric's name of the privileged
// minus unprivileged difference.
inline py::object metric_value(py::object metric, bool use_metric_diff, py::dict arguments) {
    if (use_metric_diff) {
        arguments["metric"] = metric;
        py::object differences =
            bridge::call(bridge::import_attr("tamrix_helmsy.core.metrics.metrics", "metric_diff"),
                         py::tuple(), arguments);
        return differences[metric.attr("__name__")];
    }
    return bridge::call(metric, py::tuple(), arguments).attr("value");
}

// The bias keywords of the metric trees, in their order.
inline constexpr const char *kBiasKeywords[] = {"positive_outcome_label", "negative_outcome_label",
                                                "privileged", "unprivileged"};

} // namespace tamrix_helmsy::core::algorithms
