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
#include "tamrix_helmsy/core/calculation_handlers_internal.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/columns_internal.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/histogram.hpp"
#include "kernels/parallel.hpp"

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

// The automatic bucket count: Sturges' rule, never fewer than 10 buckets. An empty combined
// sample has no logarithm; it keeps the floor of 10.
py::object sturges_bins(std::size_t n) {
    long bins = 10;
    if (n > 0) {
        const double log_n = bridge::import_attr("numpy", "log10")(py::int_(n)).cast<double>();
        const double rounded = std::nearbyint(1.0 + 3.322 * log_n); // ties to even
        bins = std::max(10L, static_cast<long>(rounded));
    }
    return py::int_(bins);
}

// Edges over the combined sample. Missing values (NaN) take no part in the range or the
// percentiles: they fall in no bucket and count only in their sample's length. The last
// equal-width edge is the combined maximum itself, not the rescaled grid's rounding of it, so
// the largest values always have a bucket.
py::object computed_edges(py::object combined, py::object number_of_bins, py::object bucket_type,
                          py::object scale_range) {
    py::object np = bridge::import_module("numpy");
    py::object grid =
        true_divide(np.attr("arange")(0, number_of_bins + py::int_(1)), number_of_bins) *
        py::int_(100);
    const std::string kind = bridge::str(combined.attr("dtype").attr("kind"));
    const bool nan_inside =
        (kind == "f" || kind == "c") && bridge::truthy(np.attr("isnan")(combined).attr("any")());
    if (bucket_type.equal(py::str("bins"))) {
        py::object low = np.attr(nan_inside ? "nanmin" : "min")(combined);
        py::object high = np.attr(nan_inside ? "nanmax" : "max")(combined);
        py::object edges = scale_range(grid, low, high);
        edges[py::int_(-1)] = high;
        return edges;
    }
    if (bucket_type.equal(py::str("quantiles"))) {
        // One call for all levels gives each level's percentile exactly as one call per level.
        return np.attr(nan_inside ? "nanpercentile" : "percentile")(combined, grid);
    }
    return grid;
}

} // namespace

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

py::object numeric_shares(py::handle sample, py::handle edges, kernels::parallel::Pool *pool) {
    const std::size_t n = py::len(sample);
    if (n == 0) {
        return py::list();
    }
    py::object np = bridge::import_module("numpy");
    py::object edge_array = np.attr("asarray")(edges);
    const std::string edge_kind = bridge::str(edge_array.attr("dtype").attr("kind"));
    std::unique_ptr<bridge::ArrayView> values;
    std::unique_ptr<bridge::ArrayView> bounds;
    if (py::int_(edge_array.attr("ndim")).cast<long>() == 1 &&
        std::string("iuf").find(edge_kind) != std::string::npos) {
        bounds =
            bridge::ArrayView::of(np.attr("ascontiguousarray")(edge_array, "dtype"_a = "float64"));
        values = bridge::ArrayView::values_of(sample);
    }
    const bool numeric = values && (values->kind() == bridge::ArrayView::Kind::Float64 ||
                                    values->kind() == bridge::ArrayView::Kind::Int64);
    bool ascending = bounds && bounds->size() >= 2;
    if (ascending) {
        // NaN or descending edges: NumPy's own histogram says what is wrong with them.
        std::span<const double> e = bounds->span<double>();
        for (std::size_t i = 0; i + 1 < e.size(); ++i) {
            ascending = ascending && e[i] <= e[i + 1];
        }
    }
    if (!numeric || !ascending || values->size() != n) {
        py::object counts = np.attr("histogram")(sample, edges)[py::int_(0)];
        return true_divide(counts, py::int_(n));
    }
    std::vector<std::int64_t> counts;
    {
        py::gil_scoped_release nogil;
        std::unique_ptr<kernels::parallel::Pool> own;
        if (pool == nullptr && n >= (std::size_t{1} << 18)) {
            own = std::make_unique<kernels::parallel::Pool>(kernels::parallel::default_threads());
            pool = own.get();
        }
        std::span<const double> e = bounds->span<double>();
        counts =
            values->kind() == bridge::ArrayView::Kind::Float64
                ? kernels::histogram::counts<double>(values->span<double>(), e, pool)
                : kernels::histogram::counts<std::int64_t>(values->span<std::int64_t>(), e, pool);
    }
    py::object shares = np.attr("empty")(counts.size(), "dtype"_a = "float64");
    auto out = bridge::ArrayView::of(shares);
    auto *dst = const_cast<double *>(out->span<double>().data());
    for (std::size_t b = 0; b < counts.size(); ++b) {
        dst[b] = static_cast<double>(counts[b]) / static_cast<double>(n);
    }
    return shares;
}

py::object histogram_shares(py::object expected_dist, py::object new_dist,
                            py::object number_of_bins, py::object bucket_type,
                            py::object is_categorical, py::object breakpoints,
                            py::object scale_range) {
    py::object np = bridge::import_module("numpy");
    // Nullable, category, Arrow and date columns are counted in their computable form.
    expected_dist = bridge::columns::computable(expected_dist);
    new_dist = bridge::columns::computable(new_dist);
    py::object combined = np.attr("concatenate")(py::make_tuple(expected_dist, new_dist));
    const auto n = py::len(combined);
    if (number_of_bins.is_none() && breakpoints.is_none()) {
        number_of_bins = sturges_bins(n);
    }
    if (bridge::truthy(is_categorical)) {
        py::object counter = bridge::import_attr("collections", "Counter");
        py::object expected_counts = counter(expected_dist);
        py::object new_counts = counter(new_dist);
        py::object buckets = counter(combined); // keys in order of first appearance
        return py::make_tuple(categorical_shares(expected_dist, expected_counts, buckets),
                              categorical_shares(new_dist, new_counts, buckets));
    }
    if (n == 0) {
        return py::make_tuple(py::list(), py::list()); // no values, no buckets
    }
    py::object edges = breakpoints;
    if (breakpoints.is_none()) {
        edges = computed_edges(combined, number_of_bins, bucket_type, scale_range);
    }
    return py::make_tuple(numeric_shares(expected_dist, edges), numeric_shares(new_dist, edges));
}

void init(bridge::Module &m) {
    m.attr("__doc__") = kModuleDoc;
    bridge::import_names(m, "collections", {"Counter", "defaultdict"});
    bridge::import_names(m, "typing", {"Any", "Callable", "List", "Optional", "Tuple", "Type"});
    bridge::import_module_as(m, "numpy", "np");
    py::dict g = m.attr("__dict__");

    m.attr("HISTOGRAM_CALCULATION_HANDLERS") = py::dict();
    m.attr("GENERIC_CALCULATION_HANDLERS") = m.attr("defaultdict")(bridge::builtin("dict"));

    bridge::def(m, Function("register_histogram_handler", "atype: Any, handler: Callable")
                       .doc("Register the histogram calculator that drift measures use for samples "
                            "of type `atype`; returns None.")
                       .impl([g](py::object atype, py::object handler) {
                           py::object table = g["HISTOGRAM_CALCULATION_HANDLERS"];
                           table[atype] = handler;
                       }));

    bridge::Module mod = m;
    bridge::def(
        m,
        Function("proxy_calculation_for_type", "calculation_name: str, atype: Type[Any]")
            .doc("Decorator factory registering a handler for the calculation `calculation_name` "
                 "on data of the exact type `atype`; the decorator returns the handler.")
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

    bridge::def(m, Function("scale_range", "input, min, max")
                       .impl(&scale_range)
                       .doc("Rescale a float array in place so that it runs from `min` to `max`; "
                            "returns the same array."));

    bridge::def(
        m,
        Function("default_histogram_handler",
                 "expected_dist: np.ndarray, new_dist: np.ndarray, "
                 "number_of_bins: int = None, bucket_type: str = 'bins', "
                 "is_categorical: bool = False, breakpoints: List[float] = None, "
                 "**kwargs")
            .doc("The bucket shares of two samples over common buckets (category frequencies for "
                 "categorical data, else bins or `breakpoints`): (expected shares, new shares).")
            .returns("Tuple[List[float], List[float]]")
            .impl([g](py::object expected_dist, py::object new_dist, py::object number_of_bins,
                      py::object bucket_type, py::object is_categorical, py::object breakpoints,
                      py::dict) {
                return histogram_shares(expected_dist, new_dist, number_of_bins, bucket_type,
                                        is_categorical, breakpoints, g["scale_range"]);
            }));

    bridge::def(m, Function("get_histogram_calculator", "atype: Any")
                       .doc("The histogram calculator registered for the exact type `atype`, or "
                            "`default_histogram_handler`.")
                       .returns("Callable")
                       .impl([g](py::object atype) {
                           return g["HISTOGRAM_CALCULATION_HANDLERS"].attr("get")(
                               atype, g["default_histogram_handler"]);
                       }));

    bridge::def(m, Function("get_calculation_handler", "calculation_name: str, atype: Any")
                       .doc("The handler registered for the calculation `calculation_name` and the "
                            "exact type `atype`, or None.")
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
