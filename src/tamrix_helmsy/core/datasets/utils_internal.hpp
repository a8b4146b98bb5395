// Native helpers of the dataset utilities that other modules share: the breakpoint rule, the
// coding of two samples' values into classes and the conditional tables with the target classes
// of their rows (the drift scans), the column-kind guess and the row split (the core utilities).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "bridge/py.hpp"
#include "kernels/parallel.hpp"

namespace tamrix_helmsy::core::datasets::utils {

namespace py = pybind11;

// `guess_cont_cat_col`: (categorical names, continuous names) of a frame or a two-dimensional
// array, as NumPy string arrays (tamrix_helmsy.core.utils has the same function).
py::tuple guess_cont_cat_col(py::object data, py::object names_col);

// `split_dataset`: the (training, validation, testing) row positions of `df`, as tuples
// (tamrix_helmsy.core.utils has the same function).
py::tuple split_dataset(py::object df, py::object splits, py::object random_seed);

// The common bin edges of a continuous feature from the pooled statistics of two datasets:
// `count` rows, deviation `std` (ignored by the Rice rule), smallest value `low` and largest
// `high`; `rice` picks the Rice rule over the Scott rule.
py::object breakpoints_from(py::object count, py::object std, py::object low, py::object high,
                            bool rice);

// The values of two samples (first, then second) told apart by class: numbers by value, other
// objects by equality, as a dict tells keys apart.
struct Classes {
    std::vector<std::int32_t> codes; // per value of both samples; -1 for a missing value
    py::list values;                 // per class, in order of first appearance: its first value
};

// With `missing_class`, missing values (None, NaN, NaT...) all get the code -1; without it a
// float NaN makes the samples uncodable (each NaN is a class of its own there). Samples that are
// not plain NumPy numbers of one kind, or objects, are converted to objects when `convert` is
// set, otherwise uncodable. Uncodable samples give nothing.
std::optional<Classes> classes_of(py::handle first, py::handle second, bool missing_class,
                                  bool convert, kernels::parallel::Pool *pool);

// calculate_conditional_probs, with the target class of every table row (a class id: the
// position of a categorical target's class among all classes of both datasets, or a bin's
// number less one; a missing target is the last class).
struct ConditionalProbs {
    py::dict tables; // feature name -> (base table, comparison table)
    std::vector<std::size_t> base_rows;
    std::vector<std::size_t> comparison_rows;
};
ConditionalProbs conditional_probs(py::object base_dataset, py::object comparison_dataset,
                                   py::object number_of_bins);

} // namespace tamrix_helmsy::core::datasets::utils
