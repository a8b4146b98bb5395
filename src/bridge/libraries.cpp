#include "bridge/libraries.hpp"

namespace bridge {

py::object numpy() { return import_module("numpy"); }
py::object pandas() { return import_module("pandas"); }

py::object str_index(py::object index, py::object use_int_bins) {
    if (!py::isinstance(index, import_attr("pandas", "Interval"))) {
        return py::str(index);
    }
    py::object round = builtin("round");
    py::object left = index.attr("left");
    if (py::bool_(use_int_bins)) {
        py::object right = index.attr("right");
        py::object mid = left + (right - left) / py::int_(2);
        return py::str(round(builtin("float")(mid)));
    }
    if (py::isinstance(left, import_attr("numbers", "Integral"))) {
        return py::str(round(left, 2));
    }
    return py::str(round(builtin("float")(left), 2));
}

} // namespace bridge
