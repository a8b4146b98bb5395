// tamrix_helmsy.core.metrics.anomaly.metrics: per-value anomaly scores of a numeric series (the
// absolute z-score, the distance from the median in median absolute deviations, the distance
// outside the quartiles in interquartile ranges). Unlike the other metric families a score
// returns its scores, not a named record, the registration function is the public decorator,
// and each score looks up a handler for the exact type of its data itself.
//
// The series is read through the shared column reader, so nullable numbers with pd.NA score as
// floats with NaN do; missing values never enter a mean, median or quartile.
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/columns_internal.hpp"
#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/anomaly.hpp"
#include "tamrix_helmsy/core/metrics/family_internal.hpp"

namespace tamrix_helmsy::core::metrics::anomaly::metrics {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;

namespace {

constexpr const char *kRegistry = "ANOMALY_METRICS_REGISTRY";
constexpr const char *kHandlers = "__ANOMALY_METRIC_HANDLER_REGISTRY";

using Kernel = std::vector<double> (*)(std::span<const double>);

// The scores of a pandas Series as a new float Series with its index and name.
py::object series_scores(py::handle series, Kernel kernel) {
    py::object np = bridge::numpy();
    py::object values =
        np.attr("asarray")(bridge::columns::computable(series), "dtype"_a = "float64");
    values = np.attr("ascontiguousarray")(values);
    std::vector<double> scores;
    {
        auto buffer = bridge::NumberBuffer::of(values);
        if (!buffer) {
            bridge::raise_type_error("expected a one-dimensional series of numbers");
        }
        std::span<const double> view = buffer->span<double>();
        py::gil_scoped_release nogil;
        scores = kernel(view);
    }
    py::object out = np.attr("empty")(py::int_(scores.size()), "dtype"_a = "float64");
    if (!scores.empty()) {
        auto target = bridge::ArrayBuffer::of(out, true);
        std::memcpy(target->data(), scores.data(), scores.size() * sizeof(double));
    }
    return bridge::pandas().attr("Series")(out, "index"_a = series.attr("index"),
                                           "name"_a = series.attr("name"), "copy"_a = false);
}

struct Score {
    const char *name;
    const char *label; // as the refusal of an unsupported type names the calculation
    Kernel kernel;
    const char *doc;
};

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Anomaly scores: zscore, mad and iqr of a numeric series";
    bridge::import_names(m, "collections", {"defaultdict"});
    bridge::import_names(m, "typing", {"Any", "Callable", "Dict", "List", "Optional", "Type"});
    bridge::import_module_as(m, "pandas", "pd");
    py::dict g = m.attr("__dict__");
    bridge::Module mod = m;

    m.attr(kRegistry) = py::list();
    m.attr(kHandlers) = m.attr("defaultdict")(bridge::builtin("dict"));
    family::define_handler_table(m, kHandlers, "proxy_anomaly_metric", "wrapped_register");

    bridge::def(m, Function("anomaly_metric", "custom_metric_callable: Callable[..., Any]")
                       .returns("Callable[..., Any]")
                       .doc("Decorator adding an anomaly score to ANOMALY_METRICS_REGISTRY "
                            "(once); returns the score unchanged.")
                       .impl([g](py::object fn) {
                           py::list registry = g[kRegistry];
                           if (!registry.contains(fn)) {
                               registry.append(fn);
                           }
                           return fn;
                       }));

    const Score scores[] = {
        {"zscore", "zscore", &kernels::anomaly::zscore,
         "The absolute z-score of every value of a series (sample standard deviation); missing "
         "scores are 0."},
        {"mad", "MAD", &kernels::anomaly::mad,
         "The distance of every value from the series' median in median absolute deviations; "
         "missing scores are 0."},
        {"iqr", "IQR", &kernels::anomaly::iqr,
         "The distance of every value outside the quartiles of the present values, in "
         "interquartile ranges (0 between them); a missing value scores missing."},
    };
    py::object lookup = m.attr("get_proxy_metric_handler");
    py::object series_type = bridge::import_attr("pandas", "Series");
    for (const Score &s : scores) {
        const std::string name = s.name;
        const std::string label = s.label;
        Kernel kernel = s.kernel;
        py::object fn =
            Function(s.name, "data, **kwargs")
                .returns("Any")
                .doc(s.doc)
                .impl([lookup, series_type, name, label, kernel](py::object data, py::dict kwargs) {
                    py::object handler = lookup(name, py::type::of(data));
                    if (!handler.is_none()) {
                        return bridge::call(handler, py::make_tuple(data), kwargs);
                    }
                    if (!py::isinstance(data, series_type)) {
                        bridge::raise_type_error("Unable to handle " + label +
                                                 " calculation for type " +
                                                 bridge::str(py::type::of(data)));
                    }
                    return series_scores(data, kernel);
                })
                .build(m);
        m.attr(s.name) = m.attr("anomaly_metric")(fn);
    }
    family::define_reset(m, "reset_metric_registry", kRegistry, "ANOMALY_METRICS");
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.metrics.anomaly.metrics",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::metrics::anomaly::metrics
