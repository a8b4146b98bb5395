// The template every metric family module follows: an immutable result record, a public ordered
// registry of metric callables, a private table of back-end handlers keyed by calculation name
// and exact data type, the decorators that fill both, the family's configuration of
// `with_handler`, and a reset that trims the registry back to what the module itself
// registered at import. A family module declares its names once and builds the template in
// three steps: `define_family`, then its built-in metrics through `add_builtin_metric`, then
// `finish_family`, which takes the import-time count after the built-ins, so that a reset
// never removes a built-in metric.
//
// Most families dispatch through the shared `with_handler` of tamrix_helmsy.core.metrics.utils.
// A family without a `dispatch` name defines its own `with_handler(metric_name)` instead: the
// data type comes from the keyword `dataset` alone, and a handler gets the keyword arguments.
#pragma once

#include <string>

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::metrics::family {

namespace py = pybind11;
using namespace pybind11::literals;

struct FamilyNames {
    const char *record;        // result record, e.g. "AccuracyMetric"
    const char *registry;      // e.g. "ACCURACY_METRICS_REGISTRY"
    const char *handler_table; // e.g. "__ACCURACY_METRIC_HANDLER_REGISTRY"
    const char *proxy;         // handler decorator factory, e.g. "proxy_accuracy_metric"
    const char *register_fn;   // e.g. "register_accuracy_metric"
    const char *decorator;     // family decorator, e.g. "accuracy_metric"
    const char *dispatch;      // e.g. "_with_accuracy_handler"
    const char *reset;         // e.g. "reset_accuracy_metric_registry"
    const char *count_key;     // key of `__final_metric_counts`, e.g. "ACCURACY_METRICS"
    // The one keyword whose value chooses the handler type, for a family whose metrics take
    // their data under another name than the shared dispatch's "data" or "pred".
    const char *dispatch_keyword = nullptr;
    const char *proxy_inner = "decorator"; // name of the function the handler factory returns
    // A second keyword tried when the first holds no value.
    const char *second_dispatch_keyword = nullptr;
    // Without a handler, the deciding argument must be a pandas DataFrame.
    bool frames_only = false;
};

inline constexpr const char *kCounts = "__final_metric_counts";

// The family's own `with_handler(metric_name)`: the handler registered under `metric_name` for the
// exact type of the keyword argument `dataset` (the type of None when it is absent; positional
// data is never looked at) runs with the keyword arguments only; otherwise the metric's own body
// runs with every argument.
inline void define_keyword_dispatch(bridge::Module &m) {
    using bridge::Function;
    bridge::Module mod = m;
    py::object lookup = m.attr("get_proxy_metric_handler");
    bridge::def(
        m, Function("with_handler", "metric_name: str")
               .returns("Callable[[Callable[..., Any]], Callable[..., Any]]")
               .doc("Dispatch a metric to the handler registered for the type of its `dataset`.")
               .impl([mod, lookup](py::object metric_name) {
                   return Function("decorator", "metric_func: Callable[..., Any]")
                       .returns("Callable[..., Any]")
                       .impl([mod, lookup, metric_name](py::object metric_func) {
                           py::object wrapper =
                               Function("wrapper", "*args, **kwargs")
                                   .impl([lookup, metric_name, metric_func](py::tuple args,
                                                                            py::dict kwargs) {
                                       py::object data = kwargs.attr("get")("dataset");
                                       py::object handler = lookup(metric_name, py::type::of(data));
                                       if (!handler.is_none()) {
                                           return bridge::call(handler, py::tuple(), kwargs);
                                       }
                                       return bridge::call(metric_func, args, kwargs);
                                   })
                                   .build(mod, "with_handler.<locals>.decorator.<locals>.");
                           return bridge::import_attr("functools", "wraps")(metric_func)(wrapper);
                       })
                       .build(mod, "with_handler.<locals>.");
               }));
}

// The handler decorator factory `proxy` (its decorator named `proxy_inner`) and
// `get_proxy_metric_handler`, over the module's handler table `table_name`.
inline void define_handler_table(bridge::Module &m, const char *table_name_c, const char *proxy,
                                 const char *proxy_inner_c) {
    using bridge::Function;
    py::dict g = m.attr("__dict__");
    bridge::Module mod = m;
    const std::string table_name = table_name_c;
    const std::string proxy_locals = std::string(proxy) + ".<locals>.";
    const std::string proxy_inner = proxy_inner_c;
    bridge::def(m, Function(proxy, "calculation_name: str, atype: Type[Any]")
                       .returns("Callable[[Callable[..., float]], Callable[..., float]]")
                       .doc("Decorator factory registering a handler that computes the metric "
                            "`calculation_name` for data of type `atype`; the decorator returns "
                            "the handler unchanged.")
                       .impl([g, mod, table_name, proxy_locals,
                              proxy_inner](py::object calculation_name, py::object atype) {
                           return Function(proxy_inner, "handler: Callable[..., float]")
                               .returns("Callable[..., float]")
                               .impl([g, table_name, calculation_name, atype](py::object handler) {
                                   py::object inner = g[table_name.c_str()][calculation_name];
                                   inner[atype] = handler;
                                   return handler;
                               })
                               .build(mod, proxy_locals);
                       }));

    bridge::def(m, Function("get_proxy_metric_handler", "calculation_name: str, atype: Type[Any]")
                       .returns("Optional[Callable[..., float]]")
                       .doc("The handler registered for the metric `calculation_name` and the "
                            "exact data type `atype`, or None.")
                       .impl([g, table_name](py::object calculation_name, py::object atype) {
                           // The outer table makes an empty inner table on first use.
                           py::object inner = g[table_name.c_str()][calculation_name];
                           return inner.attr("get")(atype);
                       }));
}

// Imports, registry, handler table and record; the lookup, the decorators and the dispatch.
inline void define_family(bridge::Module &m, const FamilyNames &f) {
    using bridge::ClassDef;
    using bridge::Function;
    bridge::import_names(m, "collections", {"defaultdict"});
    bridge::import_names(m, "dataclasses", {"dataclass"});
    bridge::import_names(m, "functools", {"wraps"});
    bridge::import_names(m, "typing", {"Any", "Callable", "Dict", "List", "Optional", "Type"});
    bridge::import_module_as(m, "numpy", "np");
    if (f.dispatch != nullptr) {
        bridge::import_names(m, "tamrix_helmsy.core.metrics.utils", {"with_handler"});
    }
    py::dict g = m.attr("__dict__");
    bridge::Module mod = m;
    const std::string record = f.record;
    const std::string registry_name = f.registry;
    const std::string register_name = f.register_fn;

    m.attr(f.registry) = py::list();
    m.attr(f.handler_table) = m.attr("defaultdict")(bridge::builtin("dict"));
    bridge::make_dataclass(m,
                           ClassDef(f.record)
                               .doc(std::string("The name and value of one ") + f.record +
                                    " computed by a metric of the family.")
                               .field("name", "str")
                               .field("value", "float"),
                           py::dict("frozen"_a = true));

    define_handler_table(m, f.handler_table, f.proxy, f.proxy_inner);

    bridge::def(m, Function(f.register_fn, "f: Callable[..., " + record + "]")
                       .returns("Callable[..., " + record + "]")
                       .doc("Add a metric to the family's registry (once); returns the metric.")
                       .impl([g, registry_name](py::object fn) {
                           py::list registry = g[registry_name.c_str()];
                           if (!registry.contains(fn)) {
                               registry.append(fn);
                           }
                           return fn;
                       }));

    py::object metric_record = m.attr(f.record);
    const std::string decorator_locals = std::string(f.decorator) + ".<locals>.";
    bridge::def(m, Function(f.decorator, "custom_metric_callable: Callable[..., float]")
                       .returns("Callable[..., " + record + "]")
                       .doc("Decorator making a metric of the family: the function's value comes "
                            "back as a " +
                            record +
                            " named after it, and the metric is "
                            "registered; returns the wrapped metric.")
                       .impl([g, mod, metric_record, record, register_name,
                              decorator_locals](py::object custom_metric_callable) {
                           py::object wrapped_metric =
                               Function("wrapped_metric", "*args, **kwargs")
                                   .returns(record)
                                   .impl([custom_metric_callable, metric_record](py::tuple args,
                                                                                 py::dict kwargs) {
                                       py::object name = custom_metric_callable.attr("__name__");
                                       PyObject *value = PyObject_Call(custom_metric_callable.ptr(),
                                                                       args.ptr(), kwargs.ptr());
                                       if (value == nullptr) {
                                           throw py::error_already_set();
                                       }
                                       return metric_record(
                                           "name"_a = name,
                                           "value"_a = py::reinterpret_steal<py::object>(value));
                                   })
                                   .build(mod, decorator_locals);
                           wrapped_metric = bridge::import_attr("functools", "wraps")(
                               custom_metric_callable)(wrapped_metric);
                           return g[register_name.c_str()](wrapped_metric);
                       }));

    if (f.dispatch == nullptr) {
        define_keyword_dispatch(m);
        return;
    }
    py::dict options("get_proxy_function"_a = m.attr("get_proxy_metric_handler"));
    if (f.dispatch_keyword != nullptr) {
        py::tuple names =
            f.second_dispatch_keyword == nullptr
                ? py::tuple(py::make_tuple(f.dispatch_keyword))
                : py::tuple(py::make_tuple(f.dispatch_keyword, f.second_dispatch_keyword));
        options["arg_names"] = names;
    }
    if (f.frames_only) {
        options["enforce_type"] = bridge::import_attr("pandas", "DataFrame");
    }
    m.attr(f.dispatch) = bridge::call(m.attr("with_handler"), py::tuple(), options);
}

// A built-in metric: the raw function, wrapped by the family's dispatch, then by the family's
// decorator (which registers it); the module name is bound to the registered wrapper.
inline void add_builtin_metric(bridge::Module &m, const FamilyNames &f,
                               const bridge::Function &raw) {
    m.attr(raw.name().c_str()) = m.attr(f.decorator)(m.attr(f.dispatch)(raw.build(m)));
}

// The same for a family with its own keyword dispatch: handlers are looked up under
// `calculation_name`, which may differ from the metric's name.
inline void add_builtin_metric(bridge::Module &m, const FamilyNames &f, const bridge::Function &raw,
                               const char *calculation_name) {
    py::object dispatch = m.attr("with_handler")(calculation_name);
    m.attr(raw.name().c_str()) = m.attr(f.decorator)(dispatch(raw.build(m)));
}

// The reset `reset` of the registry `registry`, then the import-time count under `count_key`
// that it trims back to.
inline void define_reset(bridge::Module &m, const char *reset, const char *registry_c,
                         const char *count_key_c) {
    py::dict g = m.attr("__dict__");
    const std::string registry_name = registry_c;
    const std::string count_key = count_key_c;
    bridge::def(m, bridge::Function(reset)
                       .returns("None")
                       .doc("Remove the metrics registered after import from the family's "
                            "registry, keeping the built-in ones.")
                       .impl([g, registry_name, count_key]() {
                           py::list registry = g[registry_name.c_str()];
                           py::object count = g[kCounts][py::str(count_key)];
                           while (py::int_(py::len(registry)) > count) {
                               registry.attr("pop")();
                           }
                       }));
    py::dict counts;
    counts[count_key_c] = py::int_(py::len(m.attr(registry_c)));
    m.attr(kCounts) = counts;
}

inline void finish_family(bridge::Module &m, const FamilyNames &f) {
    define_reset(m, f.reset, f.registry, f.count_key);
}

} // namespace tamrix_helmsy::core::metrics::family
