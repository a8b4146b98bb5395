// Native helpers of the dataset utilities that other modules share.
#pragma once

#include "bridge/py.hpp"

namespace tamrix_helmsy::core::datasets::utils {

namespace py = pybind11;

// `guess_cont_cat_col`: (categorical names, continuous names) of a frame or a two-dimensional
// array, as NumPy string arrays (tamrix_helmsy.core.utils has the same function).
py::tuple guess_cont_cat_col(py::object data, py::object names_col);

// `split_dataset`: the (training, validation, testing) row positions of `df`, as tuples
// (tamrix_helmsy.core.utils has the same function).
py::tuple split_dataset(py::object df, py::object splits, py::object random_seed);

} // namespace tamrix_helmsy::core::datasets::utils
