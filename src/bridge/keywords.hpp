// Further keywords added to the fixed keywords of a call, refusing a repeated one with the error
// the host gives a keyword argument passed twice.
#pragma once

#include <string>

#include "bridge/py.hpp"

namespace bridge {

namespace py = pybind11;

// The name the host gives a callable in its argument errors: "module.Qualname" (the module left
// out for builtins).
inline std::string callable_name(py::handle fn) {
    std::string text = str(fn.attr("__qualname__"));
    py::object module = builtin("getattr")(fn, "__module__", py::none());
    if (!module.is_none() && str(module) != "builtins") {
        text = str(module) + "." + text;
    }
    return text;
}

namespace keywords_detail {

template <class Callee> py::dict add(py::dict fixed, py::handle extra, const Callee &callee) {
    if (extra.is_none()) {
        return fixed;
    }
    for (auto item : py::dict(py::reinterpret_borrow<py::object>(extra))) {
        if (fixed.contains(item.first)) {
            raise_type_error(callee() + "() got multiple values for keyword argument '" +
                             str(item.first) + "'");
        }
        fixed[item.first] = item.second;
    }
    return fixed;
}

} // namespace keywords_detail

// Adds the keywords of `extra` (a mapping, or None for none) to `fixed`, the keywords of a call
// of `callee`, and returns `fixed`; one that `fixed` holds already is the TypeError
// "<callee>() got multiple values for keyword argument '<name>'".
inline py::dict add_keywords(py::dict fixed, py::handle extra, const std::string &callee) {
    return keywords_detail::add(fixed, extra, [&callee] { return callee; });
}

// fn(**fixed, **extra), a keyword of `extra` that repeats one of `fixed` refused as the host
// refuses it at a call of `fn`.
inline py::object call_with_keywords(py::handle fn, py::dict fixed, py::handle extra) {
    keywords_detail::add(fixed, extra, [fn] { return callable_name(fn); });
    return call(fn, py::tuple(), fixed);
}

} // namespace bridge
