// The constructor parameters shared by the pandas datasets: the base class takes exactly these,
// the simple dataset adds its own after them and hands these on. The content checksums that the
// simple and the bias dataset compute over their stored parts, and the mark of the library's own
// frame readers.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::datasets::pandas {

inline constexpr const char *kFrameDatasetParams =
    "self, x_train: Optional[pd.DataFrame] = None, "
    "y_train: Optional[pd.Series] = None, "
    "prediction_train: Optional[pd.Series] = None, "
    "x_valid: Optional[pd.DataFrame] = None, "
    "y_valid: Optional[pd.Series] = None, "
    "prediction_valid: Optional[pd.Series] = None, "
    "x_test: Optional[pd.DataFrame] = None, "
    "y_test: Optional[pd.Series] = None, "
    "prediction_test: Optional[pd.Series] = None, "
    "feature_names: Optional[Sequence[str]] = None, "
    "categorical_features: Optional[Sequence[str]] = None, "
    "continuous_features: Optional[Sequence[str]] = None, "
    "date_features: Optional[Sequence[str]] = None, "
    "id_features: Optional[Sequence[str]] = None, "
    "history: Optional[List[Tuple[str, str, dict]]] = None, "
    "target_name: Optional[str] = None, "
    "prediction_name: Optional[str] = None, "
    "name: Optional[str] = None, "
    "target_categorical: bool = True, "
    "prediction_categorical: bool = True";

// The names of those parameters after `self`, in order.
inline constexpr const char *kFrameDatasetParamNames[] = {"x_train",
                                                          "y_train",
                                                          "prediction_train",
                                                          "x_valid",
                                                          "y_valid",
                                                          "prediction_valid",
                                                          "x_test",
                                                          "y_test",
                                                          "prediction_test",
                                                          "feature_names",
                                                          "categorical_features",
                                                          "continuous_features",
                                                          "date_features",
                                                          "id_features",
                                                          "history",
                                                          "target_name",
                                                          "prediction_name",
                                                          "name",
                                                          "target_categorical",
                                                          "prediction_categorical"};

// Part key and stored field of a series part.
using SeriesParts = std::vector<std::pair<const char *, const char *>>;

// Fills `_checksum` (part key -> lowercase hexadecimal `hash_pandas_df` value) and
// `_overall_checksum` (the sum of the part values modulo 2**128): the three feature frames
// first, then `series` in their order, each as a one-column frame. An algorithmic dataset
// hashes nothing: its feature entries are "0", and its series entries "0" too when
// `algorithmic_series_entries`, else absent.
inline void write_checksums(pybind11::object self, bool is_algorithmic, const SeriesParts &series,
                            bool algorithmic_series_entries) {
    namespace py = pybind11;
    py::object hash = bridge::import_attr("tamrix_helmsy.core.datasets.utils", "hash_pandas_df");
    py::object format = bridge::builtin("format");
    py::dict checksum = self.attr("_checksum");
    py::object total = py::int_(0);
    auto add_part = [&](const char *key, py::object frame) {
        py::object value = is_algorithmic ? py::object(py::int_(0)) : hash(frame);
        total = total + value;
        checksum[key] = format(value, "x");
    };
    for (const char *key : {"x_train", "x_valid", "x_test"}) {
        add_part(key, self.attr((std::string("_") + key).c_str()));
    }
    if (!is_algorithmic || algorithmic_series_entries) {
        for (const auto &[key, field] : series) {
            add_part(key, is_algorithmic ? py::none() : self.attr(field).attr("to_frame")());
        }
    }
    py::object mask_bits = (py::int_(1) << py::int_(128)) - py::int_(1);
    self.attr("_overall_checksum") = format(total & mask_bits, "x");
}

// The library's own `to_dataframe` readers carry this mark: a dataset whose class reads its frame
// with one of them can have single columns read straight from storage (`_stored_column`), so a
// histogram need not convert the whole frame. A subclass with a reader of its own is read through
// its instance.
inline void mark_stored_column_reader(pybind11::object reader) {
    reader.attr("_reads_stored_columns") = true;
}

inline bool reads_stored_columns(pybind11::handle dataset) {
    pybind11::object reader = pybind11::type::of(dataset).attr("to_dataframe");
    return pybind11::hasattr(reader, "_reads_stored_columns");
}

} // namespace tamrix_helmsy::core::datasets::pandas
