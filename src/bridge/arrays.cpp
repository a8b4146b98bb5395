#include "bridge/arrays.hpp"

#include "bridge/py.hpp"

namespace bridge {

ArrayView::~ArrayView() {
    if (held_) {
        PyBuffer_Release(&view_);
    }
}

std::unique_ptr<ArrayView> ArrayView::of(py::handle array) {
    if (!PyObject_CheckBuffer(array.ptr())) {
        return nullptr;
    }
    std::unique_ptr<ArrayView> out(new ArrayView());
    if (PyObject_GetBuffer(array.ptr(), &out->view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return nullptr;
    }
    out->held_ = true;
    out->array_ = py::reinterpret_borrow<py::object>(array);
    if (out->view_.ndim != 1 || out->view_.format == nullptr) {
        return nullptr;
    }
    std::string format = out->view_.format;
    if (!format.empty() && (format[0] == '<' || format[0] == '=' || format[0] == '@')) {
        format = format.substr(1);
    }
    const auto size = out->view_.itemsize;
    if (format == "d" && size == 8) {
        out->kind_ = Kind::Float64;
    } else if ((format == "l" || format == "q") && size == 8) {
        out->kind_ = Kind::Int64;
    } else if (format == "?" && size == 1) {
        out->kind_ = Kind::Bool;
    } else if (format == "O" && size == static_cast<Py_ssize_t>(sizeof(PyObject *))) {
        out->kind_ = Kind::Object;
    } else {
        return nullptr;
    }
    out->size_ = static_cast<std::size_t>(out->view_.shape[0]);
    return out;
}

std::unique_ptr<ArrayView> ArrayView::values_of(py::handle values) {
    py::object np = import_module("numpy");
    py::object array = np.attr("asarray")(values);
    py::object dtype = array.attr("dtype");
    const std::string kind = py::str(dtype.attr("kind"));
    const auto itemsize = py::int_(dtype.attr("itemsize")).cast<long>();
    // Narrower integers hold the same numbers as int64. Narrower floats are left alone: NumPy
    // and pandas compute their statistics in their own precision.
    if ((kind == "i" || kind == "u") && itemsize < 8) {
        array = array.attr("astype")("int64");
    }
    if (!py::bool_(array.attr("flags").attr("c_contiguous"))) {
        array = np.attr("ascontiguousarray")(array);
    }
    return of(array);
}

} // namespace bridge
