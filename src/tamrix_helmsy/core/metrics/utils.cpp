// tamrix_helmsy.core.metrics.utils: back-end dispatch of metric functions.
//
// A metric's own body is written for in-memory data (pandas and NumPy). `with_handler` wraps it so
// that each call first asks the family's lookup for a handler registered under the metric's name
// and the exact type of the metric's data; a back end (Spark above all) supplies such handlers.
// The lookup runs at every call, so handlers registered after the metric was made are found.
#include <memory>
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::metrics::utils {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;

namespace {

bool is_instance(py::handle value, py::handle type) {
    int result = PyObject_IsInstance(value.ptr(), type.ptr());
    if (result < 0) {
        throw py::error_already_set();
    }
    return result == 1;
}

void verify_type(py::handle arg, py::handle enforce_type) {
    if (!is_instance(arg, enforce_type)) {
        bridge::raise_type_error("First positional argument must be of type " +
                                 bridge::str(enforce_type) + ".");
    }
}

// kwargs.get(name): a missing key gives None. Any mapping with a `get` will do; the wrapper's own
// keyword dictionary takes the direct road.
py::object kwarg(py::handle kwargs, py::handle name) {
    if (!PyDict_CheckExact(kwargs.ptr())) {
        return kwargs.attr("get")(name);
    }
    PyObject *value = PyDict_GetItemWithError(kwargs.ptr(), name.ptr()); // borrowed
    if (value == nullptr) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(value);
}

void verify_kwargs_type(py::handle arg_name, py::handle kwargs, py::handle enforce_type) {
    if (!is_instance(kwarg(kwargs, arg_name), enforce_type)) {
        bridge::raise_type_error("Argument " + bridge::str(arg_name) + " must be of type " +
                                 bridge::str(enforce_type) + ".");
    }
}

py::object call(py::handle fn, const py::tuple &args, const py::dict &kwargs) {
    PyObject *result = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

// What one application of the decorator keeps.
struct Dispatch {
    py::object get_proxy_function;
    py::object metric_name;
    py::object arg_names;
    py::object enforce_type;
    py::object func;
};

py::object dispatch(const Dispatch &d, const py::tuple &args, const py::dict &kwargs) {
    // 1.-2. The deciding argument: the first named keyword holding a value, else the first
    //       positional argument.
    py::object deciding_name;
    py::object deciding_value;
    for (py::handle name : d.arg_names) {
        py::object value = kwarg(kwargs, name);
        if (!value.is_none()) {
            deciding_name = py::reinterpret_borrow<py::object>(name);
            deciding_value = value;
            break;
        }
    }
    if (!deciding_value) {
        if (py::len(args) == 0) {
            bridge::raise_value_error("None of the specified argument names " +
                                      bridge::str(d.arg_names) + " were found in kwargs.");
        }
        deciding_value = args[0];
    }
    py::handle handler_type = py::type::handle_of(deciding_value);

    // 3.-5. A handler registered under the name and exactly that type does the work.
    py::object lookup_name =
        bridge::truthy(d.metric_name) ? d.metric_name : py::object(d.func.attr("__name__"));
    py::object handler = d.get_proxy_function(lookup_name, handler_type);
    if (!handler.is_none()) {
        return call(handler, args, kwargs);
    }

    // 6.-7. Otherwise the metric's own body, after the optional check of the deciding argument.
    if (!d.enforce_type.is_none()) {
        if (deciding_name) {
            verify_kwargs_type(deciding_name, kwargs, d.enforce_type);
        } else {
            verify_type(args[0], d.enforce_type);
        }
    }
    return call(d.func, args, kwargs);
}

} // namespace

void init(bridge::Module &m) {
    bridge::import_names(m, "functools", {"wraps"});
    bridge::import_names(m, "typing", {"Any", "Callable", "Optional", "Sequence", "Type"});
    m.attr("FloatFunctionOrNoneType") = bridge::eval_in(m, "Optional[Callable[..., float]]");
    m.attr("GetProxyHandlerType") =
        bridge::eval_in(m, "Callable[[str, Type[Any]], FloatFunctionOrNoneType]");

    bridge::def(m, Function("_verify_type", "arg: Any, enforce_type: Type[Any]")
                       .returns("None")
                       .impl([](py::object arg, py::object enforce_type) {
                           verify_type(arg, enforce_type);
                       }));
    bridge::def(
        m, Function("_verify_kwargs_type", "arg_name: str, kwargs: dict, enforce_type: Type[Any]")
               .returns("None")
               .impl([](py::object arg_name, py::object kwargs, py::object enforce_type) {
                   verify_kwargs_type(arg_name, kwargs, enforce_type);
               }));

    bridge::Module mod = m;
    bridge::def(
        m, Function("with_handler",
                    "get_proxy_function: GetProxyHandlerType, metric_name: Optional[str] = None, "
                    "arg_names: Sequence[str] = ('data', 'pred'), "
                    "enforce_type: Optional[Type[Any]] = None")
               .returns("Callable[[Callable[..., Any]], Callable[..., Any]]")
               .doc("Dispatch a metric to the handler registered for the type of its data, if any.")
               .impl([mod](py::object get_proxy_function, py::object metric_name,
                           py::object arg_names, py::object enforce_type) {
                   return Function("decorator", "func: Callable[..., Any]")
                       .returns("Callable[..., Any]")
                       .impl([mod, get_proxy_function, metric_name, arg_names,
                              enforce_type](py::object func) {
                           auto d = std::make_shared<Dispatch>(Dispatch{
                               get_proxy_function, metric_name, arg_names, enforce_type, func});
                           py::object wrapper =
                               Function("wrapper", "*args, **kwargs")
                                   .impl([d](py::tuple args, py::dict kwargs) {
                                       return dispatch(*d, args, kwargs);
                                   })
                                   .build(mod, "with_handler.<locals>.decorator.<locals>.");
                           return bridge::import_attr("functools", "wraps")(func)(wrapper);
                       })
                       .build(mod, "with_handler.<locals>.");
               }));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.metrics.utils",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::metrics::utils
