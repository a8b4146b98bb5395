// What the simple and the bias pandas prediction caches share: the class-wide memo of the rows
// selected for a condition, and the readers of one cached column.
//
// A selection is memoised per (cache, condition) in one least-recently-used table per class;
// `set_cache` drops the cache's own entries, so a replaced frame is never served. A condition
// whose row mask the dataset already evaluated on its validation split is answered from that
// mask while the cached rows are exactly those rows; any other condition is evaluated on the
// cached frame by the class's own evaluator.
#pragma once

#include <functional>

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::datasets::pandas::prediction_cache {

namespace py = pybind11;
using namespace pybind11::literals;

using Evaluate = std::function<py::object(py::object cached, py::object condition)>;

inline py::object memoised_selection(py::object memo, py::object self, py::object condition,
                                     const Evaluate &evaluate) {
    py::object key = py::make_tuple(self, condition);
    if (memo.contains(key)) {
        return memo[key];
    }
    py::object cached = self.attr("_cache");
    py::object masks = self.attr("_eval_cache");
    if (!masks.is_none() && masks.contains(condition)) {
        py::object mask = masks[condition];
        // A mask of another length belongs to other rows than the cached ones.
        if (py::len(mask) == py::len(cached)) {
            py::object rows = bridge::import_attr("numpy", "asarray")(mask, "dtype"_a = "bool");
            py::object selection = cached[rows];
            memo[key] = selection;
            return selection;
        }
    }
    py::object selection = evaluate(cached, condition);
    memo[key] = selection;
    return selection;
}

// Drops the memo entries of one cache (before its frame is replaced).
inline void forget(py::object memo, py::object self) {
    py::list stale;
    for (auto key : memo) {
        if (py::object(py::reinterpret_borrow<py::tuple>(key)[0]).is(self)) {
            stale.append(key);
        }
    }
    for (auto key : stale) {
        memo.attr("__delitem__")(key);
    }
}

// The column named by the label field `label_field` of the cached rows of `condition` (all
// cached rows for the empty text, read without the memo).
inline py::object cached_column(py::object self, py::object condition, const char *label_field) {
    py::object frame = condition.equal(py::str("")) ? self.attr("_cache")
                                                    : self.attr("get_cache_query")(condition);
    return frame[self.attr(label_field)];
}

} // namespace tamrix_helmsy::core::datasets::pandas::prediction_cache
