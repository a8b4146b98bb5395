// tamrix_helmsy.core.metrics.bias.metrics: the group fairness metric family.
//
// Each metric scores one group of rows (consumers compare groups by running it on the
// privileged and on the unprivileged rows, see tamrix_helmsy.core.metrics.metrics). The family
// follows the accuracy family's template: registry, handler table, decorators and reset. The
// rate metrics take their value from the accuracy family's true positive and true negative
// rates, through that family's own dispatch.
//
// The two individual fairness metrics look at each row's nearest neighbours among the
// standardised feature rows (scikit-learn's scaler and ball-tree search); the per-row averages
// over the neighbour lists are counted natively without the GIL. A feature frame may hold text
// or categorical columns, as the validation features of a dataset do: they take part as one 0/1
// column per category. Features with missing or infinite values have no defined distances, so
// the metrics are NaN there, like every other undefined value.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/fairness.hpp"
#include "tamrix_helmsy/core/metrics/family_internal.hpp"
#include "tamrix_helmsy/core/metrics/labels_internal.hpp"

namespace tamrix_helmsy::core::metrics::bias::metrics {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;

namespace {

constexpr family::FamilyNames kFamily{
    "BiasMetric",         "BIAS_METRICS_REGISTRY",      "__BIAS_METRIC_HANDLER_REGISTRY",
    "proxy_bias_metric",  "register_bias_metric",       "bias_metric",
    "_with_bias_handler", "reset_bias_metric_registry", "BIAS_METRICS"};

using namespace labels;

// Share of the predictions equal to the positive outcome; NaN without predictions.
py::object demographic_parity_value(py::object pred, py::object positive) {
    pred = as_array(pred);
    if (auto values = Labels::of(pred)) {
        std::optional<std::size_t> count = visit_kind(values->kind(), [&](auto tag) {
            using T = decltype(tag);
            std::optional<T> outcome = outcome_as<T>(positive);
            if (!outcome) {
                return std::optional<std::size_t>();
            }
            py::gil_scoped_release release;
            return std::optional<std::size_t>(
                kernels::fairness::count_value<T>(values->span<T>(), *outcome));
        });
        if (count) {
            const std::size_t n = values->size();
            return py::float_(n == 0 ? nan()
                                     : static_cast<double>(*count) / static_cast<double>(n));
        }
    }
    py::object count = bridge::import_attr("numpy", "sum")(equal_elements(pred, positive));
    py::object number = py::len(pred.attr("shape")) > 0
                            ? py::object(pred.attr("shape")[py::int_(0)])
                            : py::object(py::int_(0));
    if (number.equal(py::int_(0))) {
        return py::float_(nan());
    }
    PyObject *share = PyNumber_TrueDivide(count.ptr(), number.ptr());
    if (share == nullptr) {
        throw py::error_already_set();
    }
    return as_float(py::reinterpret_steal<py::object>(share));
}

// The feature rows as an array; text and categorical columns of a frame one-hot encoded.
py::object feature_rows(py::object data) {
    py::object np = bridge::import_module("numpy");
    if (!py::isinstance(data, bridge::import_attr("pandas", "DataFrame"))) {
        return np.attr("asarray")(data);
    }
    py::object other =
        data.attr("select_dtypes")("exclude"_a = py::make_tuple("number", "bool")).attr("columns");
    if (py::len(other) > 0) {
        data = bridge::import_attr("pandas", "get_dummies")(data, "columns"_a = py::list(other),
                                                            "dtype"_a = "float64");
    }
    return data.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = np.attr("nan"));
}

// The neighbour lists of the standardised rows of `data`: `NUMBER_OF_NEAREST_NEIGHBORS` rows at
// least (checked first, as the read of the row count), ten neighbours per row. Nothing when the
// metric is undefined: too few rows, or features without defined distances.
std::optional<py::object> neighbour_lists(py::dict g, py::object rows) {
    py::object np = bridge::import_module("numpy");
    py::object count = rows.attr("shape")[py::int_(0)];
    if (count < g["NUMBER_OF_NEAREST_NEIGHBORS"]) {
        return std::nullopt;
    }
    const std::string kind = py::str(rows.attr("dtype").attr("kind"));
    if ((kind == "f" || kind == "c") && !py::bool_(np.attr("isfinite")(rows).attr("all")())) {
        return std::nullopt;
    }
    py::object scaled = bridge::import_attr("sklearn.preprocessing", "StandardScaler")().attr(
        "fit_transform")(rows);
    py::object search = bridge::import_attr("sklearn.neighbors", "NearestNeighbors")(
        "n_neighbors"_a = 10, "algorithm"_a = "ball_tree");
    py::object index =
        search.attr("fit")(scaled).attr("kneighbors")(scaled, "return_distance"_a = false);
    return np.attr("ascontiguousarray")(index, "dtype"_a = np.attr("int64"));
}

kernels::fairness::Neighbours neighbours_of(const Labels &flat, py::handle index) {
    const auto k = py::int_(index.attr("shape")[py::int_(1)]).cast<std::size_t>();
    return {flat.span<std::int64_t>(), k};
}

Labels flat_labels(py::handle index) {
    auto flat = Labels::of(index.attr("ravel")());
    if (!flat || flat->kind() != Labels::Kind::I64) {
        bridge::raise(PyExc_TypeError, "The neighbour search gave no integer row indices.");
    }
    return std::move(*flat);
}

[[noreturn]] void rows_mismatch(const char *metric, const char *what, py::handle values,
                                std::size_t rows) {
    bridge::raise(PyExc_IndexError, std::string(metric) + " needs one " + what +
                                        " per row of data: got " + std::to_string(py::len(values)) +
                                        " for " + std::to_string(rows) + " rows.");
}

py::object individual_fairness_value(py::dict g, py::object data, py::object pred) {
    py::object np = bridge::import_module("numpy");
    py::object rows = feature_rows(data);
    pred = as_array(pred);
    std::optional<py::object> index = neighbour_lists(g, rows);
    if (!index) {
        return py::float_(nan());
    }
    const long wanted = py::int_(g["NUMBER_OF_NEAREST_NEIGHBORS"]).cast<long>();
    const std::size_t width = static_cast<std::size_t>(std::clamp(wanted, 1L, 10L));
    const std::string kind = py::str(pred.attr("dtype").attr("kind"));
    if ((kind == "b" || kind == "i" || kind == "u" || kind == "f") &&
        py::int_(pred.attr("ndim")).cast<long>() == 1) {
        py::object values = np.attr("ascontiguousarray")(pred, "dtype"_a = "float64");
        auto numbers = Labels::of(values);
        Labels flat = flat_labels(*index);
        const kernels::fairness::Neighbours lists = neighbours_of(flat, *index);
        std::optional<double> consistency;
        {
            py::gil_scoped_release release;
            consistency =
                kernels::fairness::neighbour_consistency(numbers->span<double>(), lists, width);
        }
        if (!consistency) {
            rows_mismatch("individual_fairness", "prediction", pred, lists.rows());
        }
        return py::float_(*consistency);
    }
    // Predictions of any other kind: NumPy's own arithmetic on them.
    py::object slice = bridge::builtin("slice");
    py::object lists = (*index)[py::make_tuple(slice(py::none()), slice(py::none(), width))];
    py::object means = pred[lists].attr("mean")("axis"_a = 1);
    py::object gaps = np.attr("abs")(pred - means);
    return py::float_(1.0 - py::float_(np.attr("mean")(gaps)).cast<double>());
}

// A row mask from an element-wise comparison, one entry per prediction.
py::object row_mask(py::object condition, py::handle like) {
    py::object np = bridge::import_module("numpy");
    py::object mask = np.attr("broadcast_to")(np.attr("asarray")(condition, "dtype"_a = "bool"),
                                              like.attr("shape"));
    return np.attr("ascontiguousarray")(mask);
}

py::object individual_fairness_cf_value(py::dict g, py::object pred, py::object data,
                                        py::object protected_values, py::object privileged,
                                        py::object unprivileged, py::object positive,
                                        py::object negative) {
    py::object rows = feature_rows(data);
    pred = as_array(pred);
    protected_values = as_array(protected_values);
    std::optional<py::object> index = neighbour_lists(g, rows);
    if (!index) {
        return py::float_(nan());
    }
    auto both = [](py::object a, py::object b) {
        PyObject *r = PyNumber_And(a.ptr(), b.ptr());
        if (r == nullptr) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(r);
    };
    py::object selected =
        row_mask(both(row_mask(equal_elements(pred, negative), pred),
                      row_mask(equal_elements(protected_values, unprivileged), protected_values)),
                 pred);
    py::object counterfactual =
        row_mask(both(row_mask(equal_elements(protected_values, privileged), protected_values),
                      row_mask(equal_elements(pred, positive), pred)),
                 pred);
    auto chosen = Labels::of(selected);
    auto wanted = Labels::of(counterfactual);
    Labels flat = flat_labels(*index);
    const kernels::fairness::Neighbours lists = neighbours_of(flat, *index);
    if (!chosen || !wanted || chosen->kind() != Labels::Kind::Bool) {
        rows_mismatch("individual_fairness_cf", "prediction", pred, lists.rows());
    }
    std::optional<kernels::fairness::CounterfactualCounts> counts;
    {
        py::gil_scoped_release release;
        counts = kernels::fairness::counterfactual_counts(chosen->span<bool>(),
                                                          wanted->span<bool>(), lists);
    }
    if (!counts) {
        rows_mismatch("individual_fairness_cf", "prediction and protected value", pred,
                      lists.rows());
    }
    // No unprivileged row predicted negative: the share is undefined.
    if (counts->selected == 0) {
        return py::float_(nan());
    }
    return py::float_(static_cast<double>(counts->with_counterfactual) /
                      static_cast<double>(counts->selected));
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Group fairness metrics";
    family::define_family(m, kFamily);
    m.attr("NUMBER_OF_NEAREST_NEIGHBORS") = py::int_(10);
    bridge::import_names(m, "tamrix_helmsy.core.metrics.accuracy",
                         {"true_neg_rate", "true_pos_rate"});
    py::object tpr = m.attr("true_pos_rate");
    py::object tnr = m.attr("true_neg_rate");
    auto positive_rate = [tpr](py::object pred, py::object label, py::object outcome, py::dict) {
        return py::object(
            tpr("pred"_a = pred, "label"_a = label, "positive_outcome_label"_a = outcome)
                .attr("value"));
    };

    family::add_builtin_metric(
        m, kFamily,
        Function("demographic_parity", "pred, positive_outcome_label=None, **kwargs")
            .returns("float")
            .doc("Share of the predictions that are the positive outcome.")
            .impl([](py::object pred, py::object outcome, py::dict) {
                return demographic_parity_value(pred, outcome);
            }));
    family::add_builtin_metric(
        m, kFamily,
        Function("equal_odds_tpr", "pred, label, positive_outcome_label=None, **kwargs")
            .returns("float")
            .doc("True positive rate: share of the actual positive outcomes predicted correctly.")
            .impl(positive_rate));
    family::add_builtin_metric(
        m, kFamily,
        Function("equal_odds_tnr", "pred, label, negative_outcome_label=None, **kwargs")
            .returns("float")
            .doc("True negative rate: share of the actual negative outcomes predicted correctly.")
            .impl([tnr](py::object pred, py::object label, py::object outcome, py::dict) {
                return py::object(
                    tnr("pred"_a = pred, "label"_a = label, "negative_outcome_label"_a = outcome)
                        .attr("value"));
            }));
    family::add_builtin_metric(
        m, kFamily,
        Function("equal_opportunity", "pred, label, positive_outcome_label=None, **kwargs")
            .returns("float")
            .doc("Equal opportunity: the true positive rate of the group.")
            .impl(positive_rate));
    py::dict g = m.attr("__dict__");
    family::add_builtin_metric(
        m, kFamily,
        Function("individual_fairness", "data, pred, **kwargs")
            .returns("float")
            .doc("Consistency of the predictions among the 10 nearest neighbours of each row in "
                 "the standardised features: 1 minus the mean gap between a row's prediction and "
                 "its neighbours' mean prediction. NaN for fewer than 10 rows.")
            .impl([g](py::object data, py::object pred, py::dict) {
                return individual_fairness_value(g, data, pred);
            }));
    family::add_builtin_metric(
        m, kFamily,
        Function("individual_fairness_cf",
                 "pred=None, data=None, protected=None, privileged=None, unprivileged=None, "
                 "positive_outcome_label=None, negative_outcome_label=None, **kwargs")
            .returns("float")
            .doc("Share of the unprivileged rows predicted negative that have a privileged "
                 "neighbour predicted positive among their 10 nearest neighbours. NaN for fewer "
                 "than 10 rows or when no such row exists.")
            .impl([g](py::object pred, py::object data, py::object protected_values,
                      py::object privileged, py::object unprivileged, py::object positive,
                      py::object negative, py::dict) {
                return individual_fairness_cf_value(g, pred, data, protected_values, privileged,
                                                    unprivileged, positive, negative);
            }));
    family::finish_family(m, kFamily);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.metrics.bias.metrics",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::metrics::bias::metrics
