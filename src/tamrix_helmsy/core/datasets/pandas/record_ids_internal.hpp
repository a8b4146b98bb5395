// The record identifiers that the data checks of the pandas datasets give the rows they report,
// shared with the data-issue steps that build the same rows for the issues they keep.
#pragma once

#include "bridge/py.hpp"

namespace tamrix_helmsy::core::datasets::pandas::base_pandas_dataset {

namespace py = pybind11;

// The record id of each row of `frame`: "name=value" per id column of `ids` joined by "|", the
// values as a row-wise pass over the frame sees them (in the frame's common type).
py::object record_ids(py::object frame, py::object ids);

} // namespace tamrix_helmsy::core::datasets::pandas::base_pandas_dataset
