// tamrix_helmsy.core.calculation_handlers: one calculation, several implementations.
//
// A calculation (a histogram for the drift measures, a two-sample test, model predictions...) is
// looked up by its name and the exact type of the data object the caller holds. Back ends with
// their own frame types register their implementations when they are imported; callers that find
// nothing run their own numpy/pandas implementation. Lookups never walk base classes: a subclass
// of a registered type gets the default.
//
// Both tables live in the module namespace and are read from there at every call, so they behave
// exactly like module globals.
#include <algorithm>
#include <cmath>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::calculation_handlers {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;

namespace {

constexpr const char *kModuleDoc = "\nAbstract away calculation details\n\n";

py::object steal(PyObject *result) {
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

py::object true_divide(py::handle a, py::handle b) {
    return steal(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

// `input` rescaled in place so that its smallest element becomes `min` and its largest `max`.
// The three in-place steps and their grouping fix the floating-point edges of the histograms.
py::object scale_range(py::object input, py::object min, py::object max) {
    py::object np_min = bridge::import_attr("numpy", "min");
    py::object np_max = bridge::import_attr("numpy", "max");
    input = steal(
        PyNumber_InPlaceAdd(input.ptr(), steal(PyNumber_Negative(np_min(input).ptr())).ptr()));
    py::object factor = true_divide(max - min, np_max(input));
    input = steal(PyNumber_InPlaceMultiply(input.ptr(), factor.ptr()));
    input = steal(PyNumber_InPlaceAdd(input.ptr(), min.ptr()));
    return input;
}

// Shares of each bucket for one sample: an empty list for an empty sample.
py::object categorical_shares(py::handle sample, py::handle counts, py::handle buckets) {
    const auto n = py::len(sample);
    if (n == 0) {
        return py::list();
    }
    py::int_ length(n);
    py::list shares;
    for (py::handle key : buckets) {
        py::object count = steal(PyObject_GetItem(counts.ptr(), key.ptr())); // Counter gives 0
        shares.append(true_divide(count, length));
    }
    return shares;
}

py::object numeric_shares(py::handle sample, py::handle edges) {
    const auto n = py::len(sample);
    if (n == 0) {
        return py::list();
    }
    py::object counts = bridge::import_attr("numpy", "histogram")(sample, edges)[py::int_(0)];
    return true_divide(counts, py::int_(n));
}

py::object default_histogram_handler(py::dict g, py::object expected_dist, py::object new_dist,
                                     py::object number_of_bins, py::object bucket_type,
                                     py::object is_categorical, py::object breakpoints,
                                     py::dict /*kwargs*/) {
    py::object np = bridge::import_module("numpy");
    py::object combined = np.attr("concatenate")(py::make_tuple(expected_dist, new_dist));
    const auto n = py::len(combined);

    if (number_of_bins.is_none() && breakpoints.is_none()) {
        // Sturges' rule, never fewer than 10 buckets. An empty combined sample has no logarithm;
        // it keeps the floor of 10 (only the categorical path can succeed on it anyway).
        long bins = 10;
        if (n > 0) {
            const double log_n = np.attr("log10")(py::int_(n)).cast<double>();
            const double rounded = std::nearbyint(1.0 + 3.322 * log_n); // ties to even
            bins = std::max(10L, static_cast<long>(rounded));
        }
        number_of_bins = py::int_(bins);
    }

    if (bridge::truthy(is_categorical)) {
        py::object counter = bridge::import_attr("collections", "Counter");
        py::object expected_counts = counter(expected_dist);
        py::object new_counts = counter(new_dist);
        py::object buckets = counter(combined); // keys in order of first appearance
        return py::make_tuple(categorical_shares(expected_dist, expected_counts, buckets),
                              categorical_shares(new_dist, new_counts, buckets));
    }

    py::object edges = breakpoints;
    if (breakpoints.is_none()) {
        py::object grid =
            true_divide(np.attr("arange")(0, number_of_bins + py::int_(1)), number_of_bins) *
            py::int_(100);
        if (bucket_type.equal(py::str("bins"))) {
            edges = g["scale_range"](grid, np.attr("min")(combined), np.attr("max")(combined));
        } else if (bucket_type.equal(py::str("quantiles"))) {
            py::list percentiles;
            py::object percentile = np.attr("percentile");
            for (py::handle q : grid) {
                percentiles.append(percentile(combined, q));
            }
            edges = np.attr("stack")(percentiles);
        } else {
            edges = grid;
        }
    }
    return py::make_tuple(numeric_shares(expected_dist, edges), numeric_shares(new_dist, edges));
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = kModuleDoc;
    bridge::import_names(m, "collections", {"Counter", "defaultdict"});
    bridge::import_names(m, "typing", {"Any", "Callable", "List", "Optional", "Tuple", "Type"});
    bridge::import_module_as(m, "numpy", "np");
    py::dict g = m.attr("__dict__");

    m.attr("HISTOGRAM_CALCULATION_HANDLERS") = py::dict();
    m.attr("GENERIC_CALCULATION_HANDLERS") = m.attr("defaultdict")(bridge::builtin("dict"));

    bridge::def(m, Function("register_histogram_handler", "atype: Any, handler: Callable")
                       .impl([g](py::object atype, py::object handler) {
                           py::object table = g["HISTOGRAM_CALCULATION_HANDLERS"];
                           table[atype] = handler;
                       }));

    bridge::Module mod = m;
    bridge::def(m, Function("proxy_calculation_for_type", "calculation_name: str, atype: Type[Any]")
                       .impl([g, mod](py::object calculation_name, py::object atype) {
                           return Function("wrapped_register", "handler: Callable")
                               .returns("Callable")
                               .impl([g, calculation_name, atype](py::object handler) {
                                   py::object table = g["GENERIC_CALCULATION_HANDLERS"];
                                   py::object inner = table[calculation_name];
                                   inner[atype] = handler;
                                   return handler;
                               })
                               .build(mod, "proxy_calculation_for_type.<locals>.");
                       }));

    bridge::def(m, Function("scale_range", "input, min, max").impl(&scale_range));

    bridge::def(m,
                Function("default_histogram_handler",
                         "expected_dist: np.ndarray, new_dist: np.ndarray, "
                         "number_of_bins: int = None, bucket_type: str = 'bins', "
                         "is_categorical: bool = False, breakpoints: List[float] = None, "
                         "**kwargs")
                    .returns("Tuple[List[float], List[float]]")
                    .impl([g](py::object expected_dist, py::object new_dist,
                              py::object number_of_bins, py::object bucket_type,
                              py::object is_categorical, py::object breakpoints, py::dict kwargs) {
                        return default_histogram_handler(g, expected_dist, new_dist, number_of_bins,
                                                         bucket_type, is_categorical, breakpoints,
                                                         kwargs);
                    }));

    bridge::def(m, Function("get_histogram_calculator", "atype: Any")
                       .returns("Callable")
                       .impl([g](py::object atype) {
                           return g["HISTOGRAM_CALCULATION_HANDLERS"].attr("get")(
                               atype, g["default_histogram_handler"]);
                       }));

    bridge::def(m, Function("get_calculation_handler", "calculation_name: str, atype: Any")
                       .returns("Optional[Callable]")
                       .impl([g](py::object calculation_name, py::object atype) -> py::object {
                           try {
                               py::object table = g["GENERIC_CALCULATION_HANDLERS"];
                               py::object inner = table[calculation_name];
                               return inner[atype];
                           } catch (py::error_already_set &error) {
                               if (!error.matches(PyExc_KeyError)) {
                                   throw;
                               }
                               return py::none();
                           }
                       }));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.calculation_handlers",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::calculation_handlers
