// The issue of a feature that leaks a reference variable, as every leakage step and scan builds
// it: no lower bound, the leakage threshold as upper bound, the measure and its signed value.
#pragma once

#include "bridge/py.hpp"

namespace tamrix_helmsy::core::issues {

namespace py = pybind11;

inline py::object leakage_issue(py::object builder, py::handle issue_name, py::handle feature,
                                py::handle segment, py::handle threshold, py::handle measure,
                                py::handle value) {
    builder.attr("reset")();
    builder.attr("add_issue_name")(issue_name);
    builder.attr("add_feature_name")(feature);
    builder.attr("add_segment")(segment);
    builder.attr("add_upper_threshold")(threshold);
    builder.attr("add_measure")(measure, value);
    return builder.attr("build")();
}

} // namespace tamrix_helmsy::core::issues
