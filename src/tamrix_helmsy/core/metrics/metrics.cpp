// tamrix_helmsy.core.metrics.metrics: metrics of bias work that compare groups of rows.
//
// `metric_diff` runs one metric on the privileged and on the unprivileged rows and returns the
// difference; data of another engine (Spark) goes whole to that engine's registered
// "metric_diff" handler. `metric_protected` returns the two group values side by side, and
// `predictions_changed` counts predictions that moved between the two outcomes.
//
// The rows of a group are selected once per call and shared by every metric compared on them.
// The built-in accuracy and group fairness metrics read only predictions and labels, so the
// feature rows are masked only for a metric that may read them, and when predictions and labels
// are plain numeric arrays the built-ins' counts for both groups come from one native pass.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "bridge/arrays.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/fairness.hpp"
#include "tamrix_helmsy/core/metrics/group_comparison_internal.hpp"
#include "tamrix_helmsy/core/metrics/labels_internal.hpp"

namespace tamrix_helmsy::core::metrics::comparison {

using namespace pybind11::literals;
using namespace labels;

namespace {

constexpr const char *kCounterfactual = "individual_fairness_cf";
constexpr const char *kAccuracyModule = "tamrix_helmsy.core.metrics.accuracy.metrics";
constexpr const char *kBiasModule = "tamrix_helmsy.core.metrics.bias.metrics";

// The built-in metrics whose value is a ratio of group counts.
enum class Builtin { Accuracy, TruePosRate, TrueNegRate, DemographicParity, OddsTpr, OddsTnr };

struct BuiltinMetric {
    Builtin kind;
    const char *module; // the family whose dispatch the metric runs first
    const char *name;
    const char *rate;   // the accuracy metric a fairness rate delegates to, or nullptr
    const char *record; // the family's result record
};

constexpr std::array<BuiltinMetric, 7> kBuiltins{{
    {Builtin::Accuracy, kAccuracyModule, "accuracy", nullptr, "AccuracyMetric"},
    {Builtin::TruePosRate, kAccuracyModule, "true_pos_rate", nullptr, "AccuracyMetric"},
    {Builtin::TrueNegRate, kAccuracyModule, "true_neg_rate", nullptr, "AccuracyMetric"},
    {Builtin::DemographicParity, kBiasModule, "demographic_parity", nullptr, "BiasMetric"},
    {Builtin::OddsTpr, kBiasModule, "equal_odds_tpr", "true_pos_rate", "BiasMetric"},
    {Builtin::OddsTnr, kBiasModule, "equal_odds_tnr", "true_neg_rate", "BiasMetric"},
    {Builtin::OddsTpr, kBiasModule, "equal_opportunity", "true_pos_rate", "BiasMetric"},
}};

// The registered built-in that `metric` is (the registry entry itself, not a copy of its name).
const BuiltinMetric *builtin_of(py::handle metric) {
    for (const BuiltinMetric &b : kBuiltins) {
        py::object module = bridge::import_module(b.module);
        if (py::hasattr(module, b.name) && py::object(module.attr(b.name)).is(metric)) {
            return &b;
        }
    }
    return nullptr;
}

double ratio(std::size_t part, std::size_t whole) {
    return whole == 0 ? nan() : static_cast<double>(part) / static_cast<double>(whole);
}

double value_of(Builtin kind, const kernels::fairness::GroupCounts &c) {
    switch (kind) {
    case Builtin::Accuracy:
        return ratio(c.correct, c.rows);
    case Builtin::TruePosRate:
    case Builtin::OddsTpr:
        return ratio(c.true_positive, c.positive);
    case Builtin::TrueNegRate:
    case Builtin::OddsTnr:
        return ratio(c.true_negative, c.negative);
    case Builtin::DemographicParity:
        break;
    }
    return ratio(c.predicted_positive, c.rows);
}

py::object subtract(py::handle a, py::handle b) {
    PyObject *r = PyNumber_Subtract(a.ptr(), b.ptr());
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

// A new boolean array of `n` entries (zeros, or left unset) and its writable data.
struct BoolOut {
    BoolOut(py::object np, std::size_t n, bool zeros)
        : array(np.attr(zeros ? "zeros" : "empty")(n, "dtype"_a = "bool")),
          buffer(bridge::ArrayBuffer::of(array, true)) {
        if (!buffer) {
            bridge::raise_type_error("expected a writable boolean array");
        }
    }
    bool *data() const { return reinterpret_cast<bool *>(buffer->data()); }
    py::object array;
    std::unique_ptr<bridge::ArrayBuffer> buffer;
};

// The privileged and the unprivileged row masks, as `numpy.isin(protected, values)` gives
// them. NumPy compares the entries of an object array (texts, mostly) with each value by
// `==`, one pass per value and group; here one pass serves both groups, and each distinct
// object is compared once: the data of a protected attribute holds a few objects many times.
std::optional<std::array<py::object, 2>> native_masks(py::object values,
                                                      const std::array<py::object, 2> &groups);

std::array<py::object, 2> group_masks(py::object protected_values,
                                      const std::array<py::object, 2> &groups) {
    py::object np = bridge::import_module("numpy");
    py::object values = np.attr("asarray")(protected_values);
    const bool one_dimensional = py::int_(values.attr("ndim")).cast<long>() == 1;
    if (!py::object(values.attr("dtype")).equal(np.attr("dtype")("O")) || !one_dimensional) {
        if (one_dimensional) {
            if (auto masks = native_masks(values, groups)) {
                return *masks;
            }
        }
        return {np.attr("isin")(protected_values, groups[0]),
                np.attr("isin")(protected_values, groups[1])};
    }
    values = np.attr("ascontiguousarray")(values);
    const std::size_t n = py::len(values);
    std::array<py::list, 2> wanted;
    for (int g = 0; g < 2; ++g) {
        wanted[g] =
            np.attr("asarray")(groups[g]).attr("ravel")().attr("astype")("O").attr("tolist")();
    }
    BoolOut out[2] = {BoolOut(np, n, true), BoolOut(np, n, true)};
    // The array holds a reference to every entry for the whole pass, so an address stands for
    // one object throughout.
    auto items = reinterpret_cast<PyObject *const *>(
        py::int_(values.attr("__array_interface__")["data"][py::int_(0)]).cast<std::uintptr_t>());
    constexpr std::size_t kSlots = 1024;
    std::array<PyObject *, kSlots> seen{};
    std::array<unsigned char, kSlots> bits{};
    auto member = [](PyObject *item, const py::list &candidates) {
        for (py::handle candidate : candidates) {
            PyObject *equal = PyObject_RichCompare(item, candidate.ptr(), Py_EQ);
            if (equal == nullptr) {
                throw py::error_already_set();
            }
            const int truth = PyObject_IsTrue(equal);
            Py_DECREF(equal);
            if (truth < 0) {
                throw py::error_already_set();
            }
            if (truth == 1) {
                return true;
            }
        }
        return false;
    };
    bool *privileged = out[0].data();
    bool *unprivileged = out[1].data();
    for (std::size_t i = 0; i < n; ++i) {
        PyObject *item = items[i];
        const std::size_t slot = (reinterpret_cast<std::uintptr_t>(item) >> 4) % kSlots;
        if (seen[slot] != item) {
            seen[slot] = item;
            bits[slot] = static_cast<unsigned char>((member(item, wanted[0]) ? 1 : 0) |
                                                    (member(item, wanted[1]) ? 2 : 0));
        }
        privileged[i] = (bits[slot] & 1) != 0;
        unprivileged[i] = (bits[slot] & 2) != 0;
    }
    return {out[0].array, out[1].array};
}

// The masks of plain numeric protected values, from one native pass per group, when every value
// of both groups compares with them as exactly one value of their type; nothing otherwise.
std::optional<std::array<py::object, 2>> native_masks(py::object values,
                                                      const std::array<py::object, 2> &groups) {
    py::object np = bridge::import_module("numpy");
    auto column = Labels::of(values);
    if (!column) {
        return std::nullopt;
    }
    std::array<py::list, 2> wanted;
    for (int g = 0; g < 2; ++g) {
        wanted[g] = np.attr("asarray")(groups[g]).attr("ravel")().attr("tolist")();
    }
    return visit_kind(column->kind(), [&](auto tag) -> std::optional<std::array<py::object, 2>> {
        using T = decltype(tag);
        // Arrays rather than vectors: a vector of bool has no contiguous data to span.
        std::array<std::unique_ptr<T[]>, 2> members;
        std::array<std::size_t, 2> sizes{};
        for (int g = 0; g < 2; ++g) {
            sizes[g] = wanted[g].size();
            members[g] = std::make_unique<T[]>(sizes[g]);
            for (std::size_t k = 0; k < sizes[g]; ++k) {
                std::optional<T> member = outcome_as<T>(wanted[g][k]);
                if (!member) {
                    return std::nullopt;
                }
                members[g][k] = *member;
            }
        }
        const std::size_t n = column->size();
        BoolOut out[2] = {BoolOut(np, n, false), BoolOut(np, n, false)};
        {
            py::gil_scoped_release release;
            kernels::fairness::group_masks<T>(
                column->span<T>(), std::span<const T>(members[0].get(), sizes[0]),
                std::span<const T>(members[1].get(), sizes[1]), out[0].data(), out[1].data());
        }
        return std::array<py::object, 2>{out[0].array, out[1].array};
    });
}

py::object handler_type(py::handle pred, py::handle data) {
    return py::type::of(data.is_none() ? pred : data);
}

} // namespace

// Metrics compared on the privileged (group 0) and the unprivileged (group 1) rows.
struct GroupComparison::Rows {
    Rows(py::object pred, py::object label, py::object protected_values, py::object data,
         py::object privileged, py::object unprivileged, py::object positive, py::object negative)
        : pred_(std::move(pred)), label_(std::move(label)), protected_(std::move(protected_values)),
          data_(std::move(data)), groups_{std::move(privileged), std::move(unprivileged)},
          positive_(std::move(positive)), negative_(std::move(negative)) {}

    // The privileged and the unprivileged value of `metric`.
    std::pair<py::object, py::object> values(py::object metric) {
        const BuiltinMetric *builtin = builtin_of(metric);
        const bool reads_data = builtin == nullptr || has_handler(*builtin);
        if (!reads_data) {
            if (const auto *counts = native_counts()) {
                return {py::float_(value_of(builtin->kind, counts->privileged)),
                        py::float_(value_of(builtin->kind, counts->unprivileged))};
            }
        }
        py::object first = group_value(metric, 0, reads_data);
        py::object second = group_value(metric, 1, reads_data);
        return {first, second};
    }

    // The metric's result record on all rows.
    py::object overall(py::object metric) {
        const BuiltinMetric *builtin = builtin_of(metric);
        if (builtin != nullptr && !has_handler(*builtin)) {
            if (const auto *counts = native_counts()) {
                py::object record = bridge::import_attr(builtin->module, builtin->record);
                return record("name"_a = metric.attr("__name__"),
                              "value"_a = py::float_(value_of(builtin->kind, counts->overall)));
            }
        }
        py::dict kwargs;
        kwargs["pred"] = pred_;
        kwargs["label"] = label_;
        kwargs["protected"] = protected_;
        kwargs["data"] = data_;
        kwargs["positive_outcome_label"] = positive_;
        kwargs["negative_outcome_label"] = negative_;
        kwargs["privileged"] = groups_[0];
        kwargs["unprivileged"] = groups_[1];
        return bridge::call(metric, py::tuple(), kwargs);
    }

    py::dict difference(py::object metric, py::tuple args, py::dict kwargs) {
        py::object name = metric.attr("__name__");
        py::dict out;
        // The counterfactual metric is never computed by a comparison.
        if (name.equal(py::str(kCounterfactual))) {
            out[name] = py::float_(nan());
            return out;
        }
        py::object handler = bridge::import_attr("tamrix_helmsy.core.calculation_handlers",
                                                 "get_calculation_handler")(
            "metric_diff", handler_type(pred_, data_));
        if (!handler.is_none()) {
            py::dict call_kwargs("metric"_a = metric, "pred"_a = pred_, "label"_a = label_,
                                 "protected"_a = protected_, "data"_a = data_,
                                 "privileged"_a = groups_[0], "unprivileged"_a = groups_[1],
                                 "positive_outcome_label"_a = positive_,
                                 "negative_outcome_label"_a = negative_);
            for (auto extra : kwargs) {
                call_kwargs[extra.first] = extra.second;
            }
            out[name] = bridge::call(handler, args, call_kwargs);
            return out;
        }
        // The plain difference: a group value of 0 is a value like any other (the most
        // disadvantaged groups have one), and only a NaN group value makes the result NaN.
        auto [first, second] = values(metric);
        out[name] = subtract(first, second);
        return out;
    }

    py::dict side_by_side(py::object metric) {
        py::object name = metric.attr("__name__");
        py::dict out;
        if (name.equal(py::str(kCounterfactual))) {
            out[name] = py::make_tuple("privileged", nan(), "unprivileged", nan());
            return out;
        }
        auto [first, second] = values(metric);
        out[name] = py::make_tuple("privileged", first, "unprivileged", second);
        return out;
    }

    // Counts of both groups and all rows in one native pass, when predictions, labels and both
    // outcomes are of one plain numeric type; null otherwise.
    const kernels::fairness::GroupTotals *native_counts() {
        if (!counts_tried_) {
            counts_tried_ = true;
            counts_ = count_groups();
        }
        return counts_ ? &*counts_ : nullptr;
    }

    py::object mask(int group) {
        if (!masks_[group]) {
            masks_ = group_masks(protected_, groups_);
        }
        return masks_[group];
    }

private:
    static py::object select(py::handle values, py::handle rows) {
        return py::reinterpret_borrow<py::object>(values)[rows];
    }

    // The type a metric's dispatch sees for rows selected from `values`: selection keeps the
    // type of frames, series and arrays; for any other type it is not known beforehand.
    static std::optional<py::object> selected_type(py::handle values) {
        py::object type = py::type::of(values);
        for (py::object known :
             {bridge::import_attr("pandas", "DataFrame"), bridge::import_attr("pandas", "Series"),
              bridge::import_attr("numpy", "ndarray")}) {
            if (type.is(known)) {
                return type;
            }
        }
        return std::nullopt;
    }

    // Whether the dispatch of a built-in would hand the rows to a registered handler (which may
    // read the features) instead of running the built-in computation.
    bool has_handler(const BuiltinMetric &b) {
        std::optional<py::object> dispatch_type = selected_type(data_.is_none() ? pred_ : data_);
        std::optional<py::object> pred_type = selected_type(pred_);
        if (!dispatch_type || !pred_type) {
            return true;
        }
        auto lookup = [](const char *module, const char *name, py::handle type) {
            return !bridge::import_attr(module, "get_proxy_metric_handler")(name, type).is_none();
        };
        if (lookup(b.module, b.name, *dispatch_type)) {
            return true;
        }
        // The fairness rates call the accuracy rate with the predictions alone.
        return b.rate != nullptr && lookup(kAccuracyModule, b.rate, *pred_type);
    }

    py::object group_value(py::object metric, int group, bool reads_data) {
        if (!selected_[group]) {
            selected_[group] =
                std::make_pair(select(pred_, mask(group)), select(label_, mask(group)));
        }
        py::dict kwargs;
        kwargs["pred"] = selected_[group]->first;
        kwargs["label"] = selected_[group]->second;
        if (!data_.is_none()) {
            // A metric that cannot read the features gets them unselected: the same type for its
            // dispatch, without copying every feature column per group.
            if (reads_data && !data_rows_[group]) {
                data_rows_[group] = select(data_, mask(group));
            }
            kwargs["data"] = reads_data ? data_rows_[group] : data_;
        }
        kwargs["positive_outcome_label"] = positive_;
        kwargs["negative_outcome_label"] = negative_;
        return bridge::call(metric, py::tuple(), kwargs).attr("value");
    }

    std::optional<kernels::fairness::GroupTotals> count_groups() {
        auto pair = native_pair(as_array(pred_), as_array(label_));
        if (!pair) {
            return std::nullopt;
        }
        auto privileged = Labels::of(as_array(mask(0)));
        auto unprivileged = Labels::of(as_array(mask(1)));
        const std::size_t n = pair->first.size();
        if (!privileged || !unprivileged || privileged->kind() != Labels::Kind::Bool ||
            unprivileged->kind() != Labels::Kind::Bool || privileged->size() != n ||
            unprivileged->size() != n) {
            return std::nullopt;
        }
        return visit_kind(
            pair->first.kind(), [&](auto tag) -> std::optional<kernels::fairness::GroupTotals> {
                using T = decltype(tag);
                std::optional<T> positive = outcome_as<T>(positive_);
                std::optional<T> negative = outcome_as<T>(negative_);
                if (!positive || !negative) {
                    return std::nullopt;
                }
                py::gil_scoped_release release;
                return kernels::fairness::count_groups<T>(
                    pair->first.span<T>(), pair->second.span<T>(), privileged->span<bool>(),
                    unprivileged->span<bool>(), *positive, *negative);
            });
    }

    py::object pred_, label_, protected_, data_;
    std::array<py::object, 2> groups_;
    py::object positive_, negative_;
    std::array<py::object, 2> masks_;
    std::array<std::optional<std::pair<py::object, py::object>>, 2> selected_;
    std::array<py::object, 2> data_rows_;
    bool counts_tried_ = false;
    std::optional<kernels::fairness::GroupTotals> counts_;
};

GroupComparison::GroupComparison(py::object pred, py::object label, py::object protected_values,
                                 py::object data, py::object privileged, py::object unprivileged,
                                 py::object positive_outcome_label,
                                 py::object negative_outcome_label)
    : rows_(std::make_unique<Rows>(std::move(pred), std::move(label), std::move(protected_values),
                                   std::move(data), std::move(privileged), std::move(unprivileged),
                                   std::move(positive_outcome_label),
                                   std::move(negative_outcome_label))) {}

GroupComparison::~GroupComparison() = default;

py::object GroupComparison::overall(py::object metric) { return rows_->overall(metric); }

std::pair<py::object, py::object> GroupComparison::values(py::object metric) {
    return rows_->values(metric);
}

py::dict GroupComparison::side_by_side(py::object metric) { return rows_->side_by_side(metric); }

py::dict GroupComparison::difference(py::object metric, py::tuple args, py::dict kwargs) {
    return rows_->difference(metric, args, kwargs);
}

const kernels::fairness::GroupTotals *GroupComparison::counts() { return rows_->native_counts(); }

std::array<py::object, 2> GroupComparison::masks() { return {rows_->mask(0), rows_->mask(1)}; }

py::dict metric_differences(py::handle metrics, py::object pred, py::object label,
                            py::object protected_values, py::object data, py::object privileged,
                            py::object unprivileged, py::object positive_outcome_label,
                            py::object negative_outcome_label, py::tuple args, py::dict kwargs) {
    GroupComparison groups(pred, label, protected_values, data, privileged, unprivileged,
                           positive_outcome_label, negative_outcome_label);
    py::dict out;
    for (py::handle item : metrics) {
        py::dict one = groups.difference(py::reinterpret_borrow<py::object>(item), args, kwargs);
        for (auto entry : one) {
            out[entry.first] = entry.second;
        }
    }
    return out;
}

void init(bridge::Module &m) {
    m.attr("__doc__") = "Comparisons of metrics between the privileged and unprivileged groups";
    bridge::import_names(m, "typing", {"Any", "Callable", "Dict", "Optional", "Tuple"});
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_names(m, "tamrix_helmsy.core.calculation_handlers", {"get_calculation_handler"});

    const std::string group_params =
        "pred=None, label=None, protected=None, data=None, privileged=None, unprivileged=None, "
        "positive_outcome_label=None, negative_outcome_label=None, *args, **kwargs";
    bridge::def(
        m, bridge::Function("metric_diff", "metric=None, " + group_params)
               .returns("Dict[str, float]")
               .doc("The metric on the privileged rows minus the metric on the unprivileged rows, "
                    "under the metric's name.")
               .impl([](py::object metric, py::object pred, py::object label,
                        py::object protected_values, py::object data, py::object privileged,
                        py::object unprivileged, py::object positive, py::object negative,
                        py::tuple args, py::dict kwargs) {
                   py::list metrics;
                   metrics.append(metric);
                   return metric_differences(metrics, pred, label, protected_values, data,
                                             privileged, unprivileged, positive, negative, args,
                                             kwargs);
               }));

    bridge::def(m,
                bridge::Function("metric_protected", "metric, " + group_params)
                    .returns("Dict[str, Tuple[str, float, str, float]]")
                    .doc("The metric's privileged and unprivileged values side by side, under the "
                         "metric's name.")
                    .impl([](py::object metric, py::object pred, py::object label,
                             py::object protected_values, py::object data, py::object privileged,
                             py::object unprivileged, py::object positive, py::object negative,
                             py::tuple, py::dict) {
                        GroupComparison groups(pred, label, protected_values, data, privileged,
                                               unprivileged, positive, negative);
                        return groups.side_by_side(metric);
                    }));

    bridge::def(
        m,
        bridge::Function("predictions_changed",
                         "predi, predf, positive_outcome_label, negative_outcome_label")
            .returns("Dict[str, int]")
            .doc("Counts of the predictions that moved between the positive and the negative "
                 "outcome from `predi` to `predf`.")
            .impl([](py::object predi, py::object predf, py::object positive, py::object negative) {
                predi = as_array(predi);
                predf = as_array(predf);
                py::object np_sum = bridge::import_attr("numpy", "sum");
                auto count = [&](py::object condition) { return py::int_(np_sum(condition)); };
                py::object initial_pos = equal_elements(predi, positive);
                py::object initial_neg = equal_elements(predi, negative);
                py::object final_pos = equal_elements(predf, positive);
                py::object final_neg = equal_elements(predf, negative);
                py::int_ pos_changed = count(initial_pos & final_neg);
                py::int_ neg_changed = count(initial_neg & final_pos);
                py::dict out;
                out["pos_outcome_changed"] = pos_changed;
                out["neg_outcome_changed"] = neg_changed;
                out["all_outcome_changed"] = pos_changed + neg_changed;
                out["count_all_pos_changed"] = count(final_pos) - count(initial_pos);
                out["count_all_neg_changed"] = count(final_neg) - count(initial_neg);
                return out;
            }));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.metrics.metrics",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::metrics::comparison
