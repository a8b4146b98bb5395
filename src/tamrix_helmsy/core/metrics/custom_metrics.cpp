// tamrix_helmsy.core.metrics.custom_metrics: decorators for users who bring metric functions of
// their own. The keyword adapters let a function whose parameters have names of its own be
// called under the library's keywords for metric data ("pred", "label", ...): the adapter moves
// the library's keyword to the function's name and drops the keywords the function does not
// declare. Nothing in the library imports this module, and nothing here registers a metric.
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/sources.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::metrics::custom_metrics {

namespace py = pybind11;
using bridge::Function;

namespace {

struct Adapter {
    const char *name;
    const char *parameter;
    const char *keyword;
};

// The decorators of the library's keywords, in the order the module defines them.
constexpr Adapter kAdapters[] = {
    {"prediction_values", "target_keyword", "pred"},
    {"actual_values", "akeyword", "label"},
    {"protected_values", "akeyword", "protected"},
    {"data_values", "akeyword", "data"},
    {"positive_outcome", "akeyword", "positive_outcome_label"},
    {"negative_outcome", "akeyword", "negative_outcome_label"},
    {"privileged_class", "akeyword", "privileged"},
    {"unprivileged_class", "akeyword", "unprivileged"},
};

// One call of an adapted function: the source keyword moves to the target name, then keywords
// that `f` does not declare are dropped unless it takes any keywords.
py::object call_adapted(py::handle f, const py::object &target, const py::object &source,
                        py::tuple args, py::dict given) {
    py::dict kwargs(given.attr("copy")());
    if (kwargs.contains(source) && !target.equal(source)) {
        kwargs[target] = kwargs.attr("pop")(source);
    }
    py::object spec = bridge::import_attr("inspect", "getfullargspec")(f);
    if (spec.attr("varkw").is_none()) {
        py::object declared = spec.attr("args");
        for (auto item : py::dict(kwargs.attr("copy")())) {
            if (!bridge::truthy(declared.attr("__contains__")(item.first))) {
                kwargs.attr("pop")(item.first);
            }
        }
    }
    return bridge::call(py::reinterpret_borrow<py::object>(f), args, kwargs);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Decorators adapting users' metric functions to the library's keywords";
    bridge::import_names(m, "typing", {"Any", "Callable"});
    bridge::Module mod = m;

    bridge::def(m, Function("custom_metric", "custom_metric_callable: Callable[..., Any]")
                       .returns("Callable[..., Any]")
                       .doc("Deprecated: warns where it is applied and returns the function "
                            "unchanged.")
                       .impl([](py::object fn) {
                           bridge::warn_caller(PyExc_DeprecationWarning,
                                               "This function is deprecated.");
                           return fn;
                       }));

    bridge::def(
        m, Function("keyword_map_decorator_factory", "target_keyword: str, src_keyword: str")
               .returns("Callable[[Callable[..., Any]], Callable[..., Any]]")
               .doc("A decorator whose wrapper passes the keyword `src_keyword` to the wrapped "
                    "function as `target_keyword` and drops the keywords the function does not "
                    "declare (unless it takes **kwargs).")
               .impl([mod](py::object target, py::object source) {
                   return Function("keyword_map_decorator", "f: Callable[..., Any]")
                       .returns("Callable[..., Any]")
                       .impl([mod, target, source](py::object f) {
                           py::object wrapped =
                               Function("wrapped_function", "*args, **kwargs")
                                   .impl([f, target, source](py::tuple args, py::dict kwargs) {
                                       return call_adapted(f, target, source, args, kwargs);
                                   })
                                   .build(mod, "keyword_map_decorator_factory.<locals>."
                                               "keyword_map_decorator.<locals>.");
                           return bridge::import_attr("functools", "wraps")(f)(wrapped);
                       })
                       .build(mod, "keyword_map_decorator_factory.<locals>.");
               }));

    py::object factory = m.attr("keyword_map_decorator_factory");
    for (const Adapter &a : kAdapters) {
        const std::string keyword = a.keyword;
        bridge::def(
            m, Function(a.name, std::string(a.parameter) + ": str")
                   .returns("Callable[[Callable[..., Any]], Callable[..., Any]]")
                   .doc("A decorator passing the library's keyword \"" + keyword +
                        "\" to the decorated function under the given parameter name.")
                   .impl([factory, keyword](py::object name) { return factory(name, keyword); }));
    }
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.metrics.custom_metrics",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::metrics::custom_metrics
