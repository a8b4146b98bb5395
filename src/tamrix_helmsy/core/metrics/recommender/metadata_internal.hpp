// The feature columns of an item-metadata frame, which the diversity metrics of every back end
// take the same way: all its columns but the item column, which must be there.
#pragma once

#include <string>

#include "bridge/py.hpp"

namespace tamrix_helmsy::core::metrics::recommender {

namespace py = pybind11;

// The names of `columns` without the first `item_col`; ValueError (caused by the failed removal)
// when it is not among them.
inline py::list feature_columns(py::handle columns, py::object item_col) {
    py::list features = bridge::builtin("list")(columns);
    try {
        features.attr("remove")(item_col);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ValueError)) {
            throw;
        }
        bridge::raise_from(PyExc_ValueError,
                           "Item metadata does not contain the index column " +
                               bridge::str(item_col) + ".",
                           error.value());
    }
    return features;
}

} // namespace tamrix_helmsy::core::metrics::recommender
