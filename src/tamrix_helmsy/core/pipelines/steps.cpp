// tamrix_helmsy.core.pipelines.steps: the step library of the bias pipelines.
//
// Every class is a plain Python subclass of `Step` whose constructor keeps its settings as
// attributes named like its parameters; `execute` takes its inputs from the running pipeline's
// store and model and leaves its results in the store. A missing input that a step tolerates (a
// name missing from the store, no repaired dataset, no model) is logged through the pipeline
// logger's `exception`, with the traceback of the error that revealed it, and the step returns;
// every other error fails the pipeline.
//
// With the library's own metrics the metric and KPI steps take the group counts of all metrics
// from one native pass over the rows (tamrix_helmsy.core.metrics.metrics shares it); a user's
// metric is called exactly as `metric_protected` and `metric_diff` call it. The binning step
// computes NumPy's linear quantiles and digitises the columns natively, columns in parallel.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/binning.hpp"
#include "kernels/parallel.hpp"
#include "kernels/segment_stats.hpp"
#include "tamrix_helmsy/core/algorithms/decisiontree_internal.hpp"
#include "tamrix_helmsy/core/issues/leakage_issue_internal.hpp"
#include "tamrix_helmsy/core/metrics/group_comparison_internal.hpp"
#include "tamrix_helmsy/core/metrics/labels_internal.hpp"
#include "tamrix_helmsy/core/pipelines/bias_pipelines_internal.hpp"

namespace tamrix_helmsy::core::pipelines::steps {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
using metrics::comparison::GroupComparison;

namespace {

// Messages ------------------------------------------------------------------------------------

constexpr const char *kFitting = "Fitting model";
constexpr const char *kRefitting = "Refitting model";
constexpr const char *kNoRepairedInStore = "No repaired datasets are available in the          "
                                           "      pipeline store for the FitRepairedModelStep";
constexpr const char *kNoRepairedForFit = "There were no repaired datasets available";
constexpr const char *kNoRepairedForMetrics =
    " There is no repaired dataset available for CalculateRepairedMetricsStep";
constexpr const char *kNoRepairedToCompare =
    "There are no repaired datasets to compare to the initial dataset";
constexpr const char *kFittingRepaired = "Fitting model on the repaired dataset";
constexpr const char *kNoPipelineModel = "The pipeline does not have an available model";
constexpr const char *kNoBaselineDataset =
    "There is no dataset available for the baseline pipeline";
constexpr const char *kFittingBaseline = "Fitting model on the baseline pipeline dataset";
constexpr const char *kNoBaselineModel = "There is no model available for the baseline pipeline";
constexpr const char *kLengthsDiffer =
    "The length of the array with model predictions for the baseline pipeline validation dataset "
    "is different than the length of the array with model predictions for the pipeline "
    "validation dataset. The two arrays with predictions cannot be compared";
constexpr const char *kComparePredictions = "Compare pipeline predictions";
constexpr const char *kComputedInitial = "Computed metrics for the initial dataset";
constexpr const char *kComputedRepaired = "Computed metrics for the repaired dataset";
constexpr const char *kNothingToBin = "Nothing to bin, all columns have categorical data";

// Metric names by which the metric steps tell the families apart.
constexpr const char *kCounterfactual = "individual_fairness_cf";

bool named(py::handle name, std::initializer_list<const char *> names) {
    for (const char *candidate : names) {
        if (py::reinterpret_borrow<py::object>(name).equal(py::str(candidate))) {
            return true;
        }
    }
    return false;
}

// Whether a metric of that name gets an overall value, group values and a group difference.
bool has_overall(py::handle name) {
    return !named(name, {"equal_opportunity", "equal_odds_tpr", "equal_odds_tnr"});
}
bool has_groups(py::handle name) { return !named(name, {kCounterfactual}); }
bool has_difference(py::handle name) {
    return !named(name, {"accuracy", "true_pos_rate", "true_neg_rate", kCounterfactual});
}

// Tolerated inputs ---------------------------------------------------------------------------

// Logs `message` through the logger's `exception`, with the type, value and traceback of
// `error`: the record is made outside the handler of the error, so they are handed over.
void log_exception(py::handle log, const char *message, const py::error_already_set &error) {
    py::object trace = error.trace() ? error.trace() : py::none();
    log.attr("exception")(message,
                          "exc_info"_a = py::make_tuple(error.type(), error.value(), trace));
}

// Runs `body`; an error of kind `kind` raised by it is logged through `exception` with `message`
// and gives nothing, any other propagates.
template <class Body>
std::optional<py::object> tolerating(PyObject *kind, py::handle log, const char *message,
                                     Body &&body) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        if (!e.matches(kind)) {
            throw;
        }
        log_exception(log, message, e);
        return std::nullopt;
    }
}

// The fitting rule of the model-fitting steps: an unfitted model is fitted, a fitted one again
// only when `refit` holds; announces the fit and says whether to fit.
bool announce_fit(py::handle log, py::handle model, py::handle refit) {
    if (bridge::truthy(model.attr("model_fitted"))) {
        if (!bridge::truthy(refit)) {
            return false;
        }
        log.attr("info")(kRefitting);
        return true;
    }
    log.attr("info")(kFitting);
    return true;
}

// The model of `pipeline`, fitted first on `dataset`'s training split (as NumPy arrays) when it
// is not fitted yet; an AttributeError on the way (no model, no split) is logged with `missing`.
std::optional<py::object> fitted_model(py::handle log, py::handle pipeline, py::handle dataset,
                                       const char *fitting, const char *missing) {
    return tolerating(PyExc_AttributeError, log, missing, [&]() -> py::object {
        py::object model = pipeline.attr("get_model")();
        if (!bridge::truthy(model.attr("model_fitted"))) {
            log.attr("info")(fitting);
            model.attr("fit")(dataset.attr("features_training").attr("to_numpy")(),
                              dataset.attr("target_training").attr("to_numpy")());
        }
        return model;
    });
}

// The repaired dataset a step works on: `repaired_datasets[index]` for a set index, else the
// dataset whose `id` equals a set id, else the newest. 0 and None count as not set. An index out
// of range, an unknown id or an empty list raise IndexError, which the steps report as having no
// repaired dataset.
py::object chosen_repaired_dataset(py::handle step, py::handle datasets) {
    py::object index = step.attr("repaired_dataset_index");
    if (bridge::truthy(index)) {
        return py::reinterpret_borrow<py::object>(datasets)[index];
    }
    py::object id = step.attr("repaired_dataset_id");
    if (bridge::truthy(id)) {
        for (py::handle dataset : datasets) {
            if (bridge::compare(dataset.attr("id"), id, Py_EQ)) {
                return py::reinterpret_borrow<py::object>(dataset);
            }
        }
        bridge::raise(PyExc_IndexError,
                      "There is no repaired dataset with the id " + bridge::repr(id));
    }
    return py::reinterpret_borrow<py::object>(datasets)[py::int_(-1)];
}

// Metrics ------------------------------------------------------------------------------------

// The group comparison of one split, made when the first metric needs it: the bias parameters
// are read only then, so a run without metrics reads none of them.
class LazyGroups {
public:
    LazyGroups(py::object pred, py::object label, py::object protected_values, py::object data,
               std::function<py::object()> bias_params)
        : pred_(std::move(pred)), label_(std::move(label)), protected_(std::move(protected_values)),
          data_(std::move(data)), bias_params_(std::move(bias_params)) {}

    GroupComparison &get() {
        if (!groups_) {
            py::object b = bias_params_();
            groups_.emplace(pred_, label_, protected_, data_, b.attr("privileged"),
                            b.attr("unprivileged"), b.attr("positive_outcome_label"),
                            b.attr("negative_outcome_label"));
        }
        return *groups_;
    }

private:
    py::object pred_, label_, protected_, data_;
    std::function<py::object()> bias_params_;
    std::optional<GroupComparison> groups_;
};

// Files each result list under the pipeline's name in its mapping of the store, in the order
// given.
void file_results(py::handle pipeline,
                  const std::vector<std::pair<const char *, py::list>> &lists) {
    py::object name = pipeline.attr("name");
    py::object store = pipeline.attr("store");
    for (const auto &[key, results] : lists) {
        store.attr(key)[name] = results;
    }
}

// The predictions a metric step works with: its own, or the model's for `rows`, kept on the step
// for later runs.
py::object step_predictions(py::handle step, const std::function<py::object()> &predict) {
    py::object pred = step.attr("pred");
    if (pred.is_none()) {
        pred = predict();
        step.attr("pred") = pred;
    }
    return pred;
}

void calculate_metrics(py::object self, py::object log, py::object pipeline) {
    py::object x = self.attr("x");
    py::object pred = step_predictions(
        self, [&] { return py::object(pipeline.attr("model").attr("predict")(x)); });
    LazyGroups groups(pred, self.attr("label"), self.attr("protected"), x,
                      [self] { return py::object(self.attr("bias_params")); });
    py::list computed, protected_res, diff;
    for (py::handle item : self.attr("metrics")) {
        py::object metric = py::reinterpret_borrow<py::object>(item);
        py::object name = metric.attr("__name__");
        if (has_overall(name)) {
            py::dict entry;
            entry[name] = groups.get().overall(metric).attr("value");
            computed.append(entry);
        }
        if (has_groups(name)) {
            protected_res.append(groups.get().side_by_side(metric));
        }
        if (has_difference(name)) {
            diff.append(groups.get().difference(metric));
        }
    }
    file_results(pipeline, {{"computed_metrics", computed},
                            {"protected_metrics", protected_res},
                            {"diff_metrics", diff}});
    log.attr("info")(kComputedInitial);
}

// The pipeline's metrics, or their union with the step's own: the pipeline's first, in order,
// each metric once.
py::object repaired_metric_list(py::handle pipeline_metrics, py::handle step_metrics) {
    if (!bridge::truthy(step_metrics)) {
        return py::reinterpret_borrow<py::object>(pipeline_metrics);
    }
    py::dict seen;
    for (py::handle group : {pipeline_metrics, step_metrics}) {
        for (py::handle metric : group) {
            seen[metric] = py::none();
        }
    }
    return bridge::builtin("list")(seen);
}

void calculate_repaired_metrics(py::object self, py::object log, py::object pipeline) {
    std::optional<py::object> datasets =
        tolerating(PyExc_AttributeError, log, kNoRepairedForMetrics,
                   [&] { return py::object(pipeline.attr("store").attr("repaired_datasets")); });
    if (!datasets) {
        return;
    }
    std::optional<py::object> dataset =
        tolerating(PyExc_IndexError, log, kNoRepairedForMetrics,
                   [&] { return chosen_repaired_dataset(self, *datasets); });
    if (!dataset) {
        return;
    }
    py::object data = dataset->attr("features_validation");
    py::object pred = step_predictions(
        self, [&] { return py::object(pipeline.attr("model").attr("predict")(data)); });
    py::object all_metrics =
        repaired_metric_list(pipeline.attr("metrics"), self.attr("step_metrics"));
    py::object store = pipeline.attr("store");
    LazyGroups groups(pred, dataset->attr("target_validation"),
                      dataset->attr("protected_validation"), data,
                      [store] { return py::object(store.attr("bias_params")); });
    py::list computed, diff, protected_res;
    for (py::handle item : all_metrics) {
        py::object metric = py::reinterpret_borrow<py::object>(item);
        py::object name = metric.attr("__name__");
        if (has_overall(name)) {
            computed.append(groups.get().overall(metric));
        }
        if (has_difference(name)) {
            diff.append(groups.get().difference(metric));
        }
        if (has_groups(name)) {
            protected_res.append(groups.get().side_by_side(metric));
        }
    }
    file_results(pipeline, {{"computed_metrics", computed},
                            {"diff_metrics", diff},
                            {"protected_metrics", protected_res}});
    log.attr("info")(kComputedRepaired);
}

// Model fitting ------------------------------------------------------------------------------

void fit_model(py::object self, py::object log, py::object pipeline) {
    py::object model = pipeline.attr("get_model")();
    if (announce_fit(log, model, self.attr("refit"))) {
        model.attr("fit")(self.attr("x"), self.attr("y"));
    }
}

void fit_repaired_model(py::object self, py::object log, py::object pipeline) {
    std::optional<py::object> datasets =
        tolerating(PyExc_AttributeError, log, kNoRepairedInStore,
                   [&] { return py::object(pipeline.attr("store").attr("repaired_datasets")); });
    if (!datasets) {
        return;
    }
    std::optional<py::object> dataset = tolerating(PyExc_IndexError, log, kNoRepairedForFit, [&] {
        return chosen_repaired_dataset(self, *datasets);
    });
    if (!dataset) {
        return;
    }
    py::object model = pipeline.attr("get_model")();
    if (announce_fit(log, model, self.attr("refit"))) {
        model.attr("fit")(dataset->attr("features_training").attr("to_numpy")(),
                          dataset->attr("target_training").attr("to_numpy")());
    }
}

// Change statistics --------------------------------------------------------------------------

void calculate_change_stats(py::object self, py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    py::object datasets = store.attr("repaired_datasets");
    std::optional<py::object> datasetf =
        tolerating(PyExc_IndexError, log, kNoRepairedToCompare,
                   [&] { return py::object(datasets[py::int_(-1)]); });
    if (!datasetf) {
        return;
    }
    std::optional<py::object> modelf =
        fitted_model(log, pipeline, *datasetf, kFittingRepaired, kNoPipelineModel);
    if (!modelf) {
        return;
    }
    py::object predf = modelf->attr("predict")(datasetf->attr("features_validation"));
    py::object baseline = self.attr("baseline_pipeline");
    std::optional<py::object> dataseti =
        tolerating(PyExc_AttributeError, log, kNoBaselineDataset,
                   [&] { return py::object(baseline.attr("store").attr("dataset")); });
    if (!dataseti) {
        return;
    }
    std::optional<py::object> modeli =
        fitted_model(log, baseline, *dataseti, kFittingBaseline, kNoBaselineModel);
    if (!modeli) {
        return;
    }
    py::object predi = modeli->attr("predict")(dataseti->attr("features_validation"));
    if (py::len(predf) != py::len(predi)) {
        bridge::raise(PyExc_IndexError, kLengthsDiffer);
    }
    for (py::handle metric : self.attr("metrics")) {
        py::object bias_params = store.attr("bias_params");
        py::dict kwargs("predi"_a = predi, "predf"_a = predf,
                        "positive_outcome_label"_a = bias_params.attr("positive_outcome_label"),
                        "negative_outcome_label"_a = bias_params.attr("negative_outcome_label"));
        store.attr("compared_pred_metrics") = bridge::call(metric, py::tuple(), kwargs);
        // The result is kept in the store; the line carries the fixed text only, so that no
        // kind of result can make it unrenderable.
        log.attr("info")(kComparePredictions);
    }
}

// Data pipeline KPIs -------------------------------------------------------------------------

// The false-negative counts of the KPIs: per group, the rows whose actual target is the positive
// outcome, and those of them predicted as the negative outcome.
struct MislabelCounts {
    double privileged_fn = 0, privileged_positive = 0;
    double unprivileged_fn = 0, unprivileged_positive = 0;
};

MislabelCounts mislabel_counts(py::object pred, py::object label, py::object protected_values,
                               py::object bias_params) {
    GroupComparison groups(pred, label, protected_values, py::none(),
                           bias_params.attr("privileged"), bias_params.attr("unprivileged"),
                           bias_params.attr("positive_outcome_label"),
                           bias_params.attr("negative_outcome_label"));
    if (const auto *counts = groups.counts()) {
        return {static_cast<double>(counts->privileged.false_negative),
                static_cast<double>(counts->privileged.positive),
                static_cast<double>(counts->unprivileged.false_negative),
                static_cast<double>(counts->unprivileged.positive)};
    }
    // Labels the native pass does not take (objects, mixed types) are compared by NumPy.
    using metrics::labels::as_array;
    using metrics::labels::equal_elements;
    py::object np = bridge::import_module("numpy");
    py::object actual = equal_elements(as_array(label), bias_params.attr("positive_outcome_label"));
    py::object missed =
        equal_elements(as_array(pred), bias_params.attr("negative_outcome_label")) & actual;
    auto [privileged, unprivileged] = groups.masks();
    auto count = [&](py::object rows) {
        return py::int_(np.attr("count_nonzero")(rows)).cast<double>();
    };
    return {count(missed & privileged), count(actual & privileged), count(missed & unprivileged),
            count(actual & unprivileged)};
}

// The five false-negative KPIs, from the unclamped values before each; a group without actual
// positives makes its percentage and everything derived from it NaN.
struct MislabelKpis {
    double percentage_fn_privileged, percentage_fn_unprivileged;
    double diff_priv_unpriv_due_mislabel, nr_customers_mislabeled_due_bias;
    double additional_good_customers_potential_gain;
};

MislabelKpis mislabel_kpis(const MislabelCounts &c) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto share = [nan](double part, double whole) { return whole == 0 ? nan : 100 * part / whole; };
    MislabelKpis k{};
    k.percentage_fn_privileged = share(c.privileged_fn, c.privileged_positive);
    k.percentage_fn_unprivileged = share(c.unprivileged_fn, c.unprivileged_positive);
    k.diff_priv_unpriv_due_mislabel = k.percentage_fn_unprivileged - k.percentage_fn_privileged;
    k.nr_customers_mislabeled_due_bias = c.unprivileged_fn * k.diff_priv_unpriv_due_mislabel / 100;
    k.additional_good_customers_potential_gain =
        c.unprivileged_positive == 0
            ? nan
            : 100 * k.nr_customers_mislabeled_due_bias / c.unprivileged_positive;
    return k;
}

// A value below 0 becomes the integer 0; NaN stays.
py::object clamped(double value) {
    return value < 0 ? py::object(py::int_(0)) : py::object(py::float_(value));
}

void warn_undefined(py::handle log, const MislabelCounts &c) {
    const bool privileged = c.privileged_positive == 0;
    const bool unprivileged = c.unprivileged_positive == 0;
    if (!privileged && !unprivileged) {
        return;
    }
    const std::string groups = privileged && unprivileged ? "privileged and the unprivileged groups"
                               : privileged               ? "privileged group"
                                                          : "unprivileged group";
    log.attr("warning")("The validation rows of the " + groups +
                        " hold no actual positive outcome: their false negative percentages and "
                        "the KPIs derived from them are NaN");
}

void data_pipeline_kpis(py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    py::object tags = store.attr("tags");
    py::object kpis = store.attr("kpis");
    kpis["nr_pipelines_run"] = py::int_(1);
    // The distinct tags, in the order they were first added.
    kpis["types_pipeline_run"] =
        bridge::builtin("list")(bridge::builtin("dict").attr("fromkeys")(tags));
    std::optional<py::object> dataset =
        tolerating(PyExc_AttributeError, log, kNoBaselineDataset,
                   [&] { return py::object(store.attr("dataset")); });
    if (!dataset) {
        return;
    }
    std::optional<py::object> model =
        fitted_model(log, pipeline, *dataset, kFittingBaseline, kNoBaselineModel);
    if (!model) {
        return;
    }
    py::object predi = model->attr("predict")(dataset->attr("features_validation"));
    const MislabelCounts counts =
        mislabel_counts(predi, dataset->attr("target_validation"),
                        dataset->attr("_protected_valid"), store.attr("bias_params"));
    const MislabelKpis k = mislabel_kpis(counts);
    warn_undefined(log, counts);
    kpis["percentage_fn_privileged"] = py::float_(k.percentage_fn_privileged);
    kpis["percentage_fn_unprivileged"] = py::float_(k.percentage_fn_unprivileged);
    kpis["diff_priv_unpriv_due_mislabel"] = clamped(k.diff_priv_unpriv_due_mislabel);
    kpis["nr_customers_mislabeled_due_bias"] = clamped(k.nr_customers_mislabeled_due_bias);
    kpis["additional_good_customers_potential_gain"] =
        clamped(k.additional_good_customers_potential_gain);
    for (const char *key : {"decrease_in_diff_priv_unpriv_due_mislabel",
                            "decrease_in_nr_customers_mislabeled_due_bias",
                            "percentage_capture_additional_good_customers"}) {
        kpis[key] = py::int_(0);
    }
}

// Binning ------------------------------------------------------------------------------------

namespace binning = kernels::binning;

// The three feature frames of a dataset as the binning reads them: per split its frame, its row
// count and, when the NumPy array of the frame would be float64 or int64 (its columns' common
// type), that type; the columns are then read where they stand, without the frame's copy.
struct SplitFrame {
    py::object frame;
    std::size_t rows = 0;
    py::object common; // numpy dtype, or None for the NumPy road
    py::object array;  // the frame's NumPy array, made for the NumPy road only
};

SplitFrame split_frame(py::object frame) {
    py::object np = bridge::import_module("numpy");
    SplitFrame split{frame, py::len(frame), py::none(), py::none()};
    py::list dtypes = frame.attr("dtypes").attr("tolist")();
    if (py::len(dtypes) == 0) {
        return split;
    }
    py::object common = bridge::import_attr("pandas.core.dtypes.cast", "find_common_type")(dtypes);
    for (const char *plain : {"float64", "int64"}) {
        if (bridge::compare(common, np.attr("dtype")(plain), Py_EQ)) {
            split.common = np.attr("dtype")(plain);
        }
    }
    return split;
}

py::object numpy_array(SplitFrame &split) {
    if (split.array.is_none()) {
        split.array = split.frame.attr("to_numpy")();
    }
    return split.array;
}

py::object column_of(py::object array, std::size_t i) {
    return array[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
}

// A column for the kernel: float64 and int64 values are read in place, other numbers are first
// converted to `as_type` (the frame's common type, as its NumPy array would hold them).
binning::Source source_of(py::object values, py::object as_type, std::vector<py::object> &keep,
                          std::vector<std::unique_ptr<bridge::ArrayBuffer>> &held) {
    py::object np = bridge::import_module("numpy");
    py::object dtype = values.attr("dtype");
    if (!bridge::compare(dtype, np.attr("dtype")("float64"), Py_EQ) &&
        !bridge::compare(dtype, np.attr("dtype")("int64"), Py_EQ)) {
        values = np.attr("asarray")(values, "dtype"_a = as_type);
    }
    auto buffer = bridge::ArrayBuffer::of(values);
    if (!buffer || buffer->ndim() != 1 || buffer->itemsize() != 8 ||
        (buffer->kind() != 'f' && buffer->kind() != 'i')) {
        return {};
    }
    binning::Source source;
    source.kind =
        buffer->kind() == 'f' ? binning::Source::Kind::Float64 : binning::Source::Kind::Int64;
    source.data = buffer->data();
    source.stride = buffer->stride(0) / 8;
    source.size = buffer->shape(0);
    keep.push_back(values);
    held.push_back(std::move(buffer));
    return source;
}

// The quantile levels when the kernel can take them: a one-dimensional float64 array of numbers
// within [0, 1]; NumPy judges every other list.
std::optional<std::vector<double>> kernel_levels(py::object quantiles) {
    py::object np = bridge::import_module("numpy");
    py::object q = np.attr("asarray")(quantiles);
    if (!bridge::compare(q.attr("dtype"), np.attr("dtype")("float64"), Py_EQ) ||
        py::int_(q.attr("ndim")).cast<int>() != 1) {
        return std::nullopt;
    }
    std::vector<double> levels;
    for (py::handle item : q.attr("tolist")()) {
        const double level = py::reinterpret_borrow<py::float_>(item).cast<double>();
        if (!(level >= 0.0 && level <= 1.0)) {
            return std::nullopt;
        }
        levels.push_back(level);
    }
    return levels;
}

// NumPy's thresholds of a reference column: the quantiles of its present values.
py::object numpy_thresholds(py::object reference, py::object quantiles) {
    py::object np = bridge::import_module("numpy");
    py::object present = reference[bridge::import_attr("pandas", "notna")(reference)];
    return np.attr("quantile")(present, quantiles, "axis"_a = 0);
}

py::object numpy_digitize(py::object values, py::object thresholds) {
    return bridge::import_attr("numpy", "digitize")(values, thresholds, "right"_a = true);
}

void bin_dataset(py::object self, py::object log, py::object pipeline,
                 py::object make_binned_dataset) {
    py::object np = bridge::import_module("numpy");
    py::object dataset = pipeline.attr("store").attr("dataset");
    py::object feature_names = dataset.attr("feature_names");
    const std::size_t n = py::len(feature_names);
    const char *counts[] = {"number_of_training_samples", "number_of_validation_samples",
                            "number_of_testing_samples"};
    std::vector<py::object> matrices;
    for (const char *count : counts) {
        // Column-major, so that every column is one contiguous run that one thread fills.
        matrices.push_back(np.attr("empty")(py::make_tuple(dataset.attr(count), n),
                                            "dtype"_a = "float64", "order"_a = "F"));
    }
    py::object cont_cols = dataset.attr("continuous_features");
    py::dict feature_thresholds;
    if (cont_cols.is_none()) {
        log.attr("info")(kNothingToBin);
        return;
    }
    py::object binned_names = bridge::builtin("set")(cont_cols);
    std::vector<SplitFrame> splits;
    for (const char *frame : {"features_training", "features_validation", "features_testing"}) {
        splits.push_back(split_frame(dataset.attr(frame)));
    }
    const std::size_t reference_split = splits[0].rows > 0 ? 0 : 1;
    py::object quantiles = self.attr("binning_quantiles");
    std::optional<std::vector<double>> levels = kernel_levels(quantiles);
    // The kernel computes the thresholds only from a reference split that it can read.
    const bool kernel_thresholds = levels && !splits[reference_split].common.is_none();

    std::vector<py::object> keep;
    std::vector<std::unique_ptr<bridge::ArrayBuffer>> held;
    std::vector<binning::Job> jobs(n);
    std::vector<std::unique_ptr<bridge::ArrayBuffer>> outputs;
    for (std::size_t s = 0; s < 3; ++s) {
        outputs.push_back(bridge::ArrayBuffer::of(matrices[s], true));
    }
    std::vector<py::object> names;
    for (py::handle name : feature_names) {
        names.push_back(py::reinterpret_borrow<py::object>(name));
    }
    for (std::size_t i = 0; i < n; ++i) {
        binning::Job &job = jobs[i];
        job.bin = binned_names.contains(names[i]);
        for (std::size_t s = 0; s < 3; ++s) {
            SplitFrame &split = splits[s];
            if (split.rows == 0) {
                continue;
            }
            job.out[s] = reinterpret_cast<double *>(
                outputs[s]->data() + outputs[s]->stride(1) * static_cast<std::ptrdiff_t>(i));
            if (!split.common.is_none() && (!job.bin || kernel_thresholds)) {
                py::object column = split.frame.attr("iloc")[py::make_tuple(
                    py::slice(py::none(), py::none(), py::none()), py::int_(i))];
                job.splits[s] = source_of(column.attr("to_numpy")(), split.common, keep, held);
            }
        }
        if (job.bin && kernel_thresholds) {
            SplitFrame &split = splits[reference_split];
            py::object column = split.frame.attr(
                "iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
            // The reference values in the type the frame's array holds them in.
            job.reference =
                source_of(np.attr("asarray")(column.attr("to_numpy")(), "dtype"_a = split.common),
                          split.common, keep, held);
        }
    }
    {
        py::gil_scoped_release release;
        kernels::parallel::Pool pool(kernels::parallel::default_threads());
        binning::run(jobs, levels ? std::span<const double>(*levels) : std::span<const double>(),
                     &pool);
    }

    // What the kernel left: thresholds NumPy computes (or refuses), thresholds it must apply,
    // and the splits of other types.
    py::object all_rows = py::slice(py::none(), py::none(), py::none());
    for (std::size_t i = 0; i < n; ++i) {
        binning::Job &job = jobs[i];
        py::object thresholds = py::none();
        if (job.bin) {
            if (kernel_thresholds && job.outcome != binning::Outcome::NoValues) {
                py::list values;
                for (const double value : job.thresholds) {
                    values.append(py::float_(value));
                }
                thresholds = np.attr("array")(values, "dtype"_a = "float64");
            } else {
                thresholds =
                    numpy_thresholds(column_of(numpy_array(splits[reference_split]), i), quantiles);
            }
            feature_thresholds[names[i]] = thresholds;
        }
        const bool kernel_binned =
            job.bin && kernel_thresholds && job.outcome == binning::Outcome::Done;
        for (std::size_t s = 0; s < 3; ++s) {
            if (splits[s].rows == 0) {
                continue;
            }
            if (job.splits[s].kind != binning::Source::Kind::None && (!job.bin || kernel_binned)) {
                continue;
            }
            py::object values = column_of(numpy_array(splits[s]), i);
            matrices[s][py::make_tuple(all_rows, py::int_(i))] =
                job.bin ? numpy_digitize(values, thresholds) : values;
        }
    }

    py::object list = bridge::builtin("list");
    py::dict col;
    col["features_col"] = dataset.attr("feature_names");
    col["cat_col"] = dataset.attr("categorical_features");
    col["cont_col"] = dataset.attr("continuous_features");
    py::object frame_cls = bridge::import_attr("pandas", "DataFrame");
    py::object columns = list(feature_names);
    std::vector<py::object> frames;
    for (const py::object &matrix : matrices) {
        frames.push_back(frame_cls(matrix, "columns"_a = columns));
    }
    py::object binned = make_binned_dataset(
        dataset, frames[0], dataset.attr("target_training"), dataset.attr("protected_training"),
        frames[1], dataset.attr("target_validation"), dataset.attr("protected_validation"),
        frames[2], dataset.attr("target_testing"), dataset.attr("protected_testing"), col,
        py::none());
    py::object store = pipeline.attr("store");
    store.attr("binned_dataset") = binned;
    store.attr("feature_thresholds") = feature_thresholds;
}

// Segments -----------------------------------------------------------------------------------

namespace seg = kernels::segment_stats;
using metrics::labels::equal_elements;

constexpr const char *kGroupDefModes =
    "GetGroupLabelStep needs group_def: the segmentation modes to run, a list holding "
    "\"unsupervised\" (k-means clusters or the given cluster_labels), \"feature_level\" (one "
    "segment per level of each categorical feature) or both";
constexpr const char *kFailedSegmentMetrics = "Failed to calculate failed_fit_segment_labels";
constexpr const char *kNoSegmentBiasMetrics =
    "There is no segment_bias_metrics in pipeline.store during the execution of the "
    "RankBiasedSegmentsStep";

py::object numpy() { return bridge::import_module("numpy"); }
py::object pandas() { return bridge::import_module("pandas"); }

// The split the segment steps work on: the training rows, or the validation rows when there are
// none; the segment masks have one entry per row of it.
bool training_rows(py::handle dataset) {
    return bridge::compare(dataset.attr("number_of_training_samples"), py::int_(0), Py_GT);
}
py::object split_part(py::handle dataset, bool training, const char *part) {
    return dataset.attr((std::string(part) + (training ? "_training" : "_validation")).c_str())
        .attr("to_numpy")();
}

// Appends (step name, setting, value) triples to the store's `thresholds`, made empty first when
// no store in the chain holds one (a parent's list is then extended in place).
void record_thresholds(py::handle self, py::handle store, const char *step,
                       std::initializer_list<const char *> settings) {
    store.attr("set_default")("thresholds", py::list());
    py::list triples;
    for (const char *setting : settings) {
        triples.append(py::make_tuple(step, setting, self.attr(setting)));
    }
    store.attr("thresholds").attr("extend")(triples);
}

// Native views of the profiling steps' arrays ------------------------------------------------

// A float64 array holding exactly the values of `array` (the array itself when it is one), or
// None when its values take the Python road: text and objects, and floats of another width for
// the feature table (NumPy's mean adds them in their own width). `integral` tells a whole-number
// source, whose mean NumPy sums through its casting buffers.
py::object exact_float64(py::object array, bool narrow_floats, bool &integral) {
    py::object np = numpy();
    py::object dtype = array.attr("dtype");
    const std::string kind = bridge::str(dtype.attr("kind"));
    const long itemsize = py::int_(dtype.attr("itemsize")).cast<long>();
    integral = false;
    if (kind == "f") {
        if (itemsize == 8) {
            return array;
        }
        return narrow_floats && itemsize < 8 ? np.attr("asarray")(array, "dtype"_a = "float64")
                                             : py::object(py::none());
    }
    if (kind != "i" && kind != "u" && kind != "b") {
        return py::none();
    }
    if (kind != "b" && py::int_(array.attr("size")).cast<long long>() > 0) {
        // Whole numbers beyond 2**53 would not keep their value as float64.
        const py::int_ limit(std::int64_t{1} << 53);
        if (bridge::compare(array.attr("min")(), -limit, Py_LT) ||
            bridge::compare(array.attr("max")(), limit, Py_GT)) {
            return py::none();
        }
    }
    integral = true;
    return np.attr("array")(array, "dtype"_a = "float64", "order"_a = "F");
}

// The feature table of a split (rows x features) as float64 columns.
struct NativeTable {
    py::object array;
    std::unique_ptr<bridge::ArrayBuffer> buffer;
    std::vector<seg::Column> columns;
    bool integral = false;
};

std::optional<NativeTable> native_table(py::object matrix, std::size_t width) {
    if (py::int_(matrix.attr("ndim")).cast<int>() != 2) {
        return std::nullopt;
    }
    NativeTable table;
    table.array = exact_float64(matrix, false, table.integral);
    if (table.array.is_none()) {
        return std::nullopt;
    }
    table.buffer = bridge::ArrayBuffer::of(table.array);
    const auto &b = table.buffer;
    if (!b || b->kind() != 'f' || b->itemsize() != 8 || b->ndim() != 2 || b->shape(1) < width ||
        b->stride(0) % 8 != 0 || b->stride(1) % 8 != 0) {
        return std::nullopt;
    }
    for (std::size_t j = 0; j < width; ++j) {
        table.columns.push_back(
            {reinterpret_cast<const double *>(b->data() + b->stride(1) * static_cast<long>(j)),
             b->stride(0) / 8});
    }
    return table;
}

// One variable of a split (the target or the protected attribute) as a float64 column.
struct NativeVector {
    py::object array;
    std::unique_ptr<bridge::ArrayBuffer> buffer;
    seg::Column column;
};

std::optional<NativeVector> native_vector(py::object values, std::size_t rows) {
    py::object np = numpy();
    values = np.attr("asarray")(values);
    if (py::int_(values.attr("ndim")).cast<int>() != 1 || py::len(values) != rows) {
        return std::nullopt;
    }
    bool integral = false;
    NativeVector vector;
    vector.array = exact_float64(values, true, integral);
    if (vector.array.is_none()) {
        return std::nullopt;
    }
    vector.array = np.attr("ascontiguousarray")(vector.array);
    vector.buffer = bridge::ArrayBuffer::of(vector.array);
    if (!vector.buffer || vector.buffer->kind() != 'f' || vector.buffer->itemsize() != 8) {
        return std::nullopt;
    }
    vector.column = {reinterpret_cast<const double *>(vector.buffer->data()), 1};
    return vector;
}

// Boolean row masks with one entry per row, read in place; any other mask (a list, another
// length) leaves the whole computation to NumPy's indexing and its errors.
struct NativeMasks {
    std::vector<py::object> arrays;
    std::vector<std::unique_ptr<bridge::ArrayBuffer>> buffers;
    std::vector<seg::Mask> masks;
};

std::optional<NativeMasks> native_masks(const std::vector<py::object> &masks, std::size_t rows) {
    py::object np = numpy();
    py::object ndarray = np.attr("ndarray");
    py::object boolean = np.attr("dtype")("bool");
    NativeMasks out;
    for (const py::object &mask : masks) {
        if (!py::isinstance(mask, ndarray) ||
            !bridge::compare(mask.attr("dtype"), boolean, Py_EQ) ||
            py::int_(mask.attr("ndim")).cast<int>() != 1 || py::len(mask) != rows) {
            return std::nullopt;
        }
        py::object array = np.attr("ascontiguousarray")(mask);
        auto buffer = bridge::ArrayBuffer::of(array);
        if (!buffer || buffer->itemsize() != 1) {
            return std::nullopt;
        }
        out.masks.push_back(reinterpret_cast<seg::Mask>(buffer->data()));
        out.arrays.push_back(array);
        out.buffers.push_back(std::move(buffer));
    }
    return out;
}

// The segments of the store: labels and masks in the mapping's order.
struct Segments {
    std::vector<py::object> labels, masks;
};

Segments segments_of(py::handle segment_masks) {
    Segments s;
    for (py::handle label : segment_masks) {
        s.labels.push_back(py::reinterpret_borrow<py::object>(label));
        s.masks.push_back(segment_masks[label]);
    }
    return s;
}

// The rows a mask selects, as NumPy selects the rows of an array by it.
py::object selected_rows(py::handle mask, std::size_t rows) {
    return numpy().attr("arange")(rows)[mask];
}

py::object column_values(py::handle rows_of_segment, std::size_t j) {
    return rows_of_segment[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                          py::int_(j))];
}

// A table of `rows` under `columns`; with no row, its columns take the given types (a table made
// of nothing would hold objects, which pandas cannot merge with whole numbers).
py::object make_table(py::list rows,
                      std::initializer_list<std::pair<const char *, const char *>> columns) {
    py::object pd = pandas();
    py::list names;
    for (const auto &[name, type] : columns) {
        names.append(name);
    }
    if (py::len(rows) > 0) {
        return pd.attr("DataFrame")(rows, "columns"_a = names);
    }
    py::dict empty;
    for (const auto &[name, type] : columns) {
        empty[name] = pd.attr("Series")(py::list(), "dtype"_a = type);
    }
    return pd.attr("DataFrame")(empty, "columns"_a = names);
}

// The rows of a table whose column `column` is at least `threshold` (a missing value is not).
py::object at_least(py::object table, const char *column, py::handle threshold) {
    py::object selected = table[column].attr("__ge__")(threshold);
    if (!bridge::compare(selected.attr("dtype"), numpy().attr("dtype")("bool"), Py_EQ)) {
        selected = selected.attr("fillna")(false).attr("astype")("bool");
    }
    return table.attr("loc")[selected];
}

// table[name] = values. The call through the bound method holds the reference to the table that
// pandas counts to tell an assignment to a named table from one to a temporary copy.
void set_column(py::handle table, const char *name, py::handle values) {
    table.attr("__setitem__")(name, values);
}

py::list names_of(std::initializer_list<const char *> names) {
    py::list out;
    for (const char *name : names) {
        out.append(name);
    }
    return out;
}

py::list flags(bool first, bool second) {
    py::list out;
    out.append(py::bool_(first));
    out.append(py::bool_(second));
    return out;
}

py::object split_json(py::handle table) { return table.attr("to_json")("orient"_a = "split"); }
py::object records_json(py::handle table) { return table.attr("to_json")("orient"_a = "records"); }

// A result of a step for the store; `if_any`: written only when it is not empty, so that a value
// of an earlier run stays visible.
struct StoreEntry {
    const char *key;
    py::object value;
    bool if_any;
};

// The step's results, written in order after all its work is done.
void write_entries(py::handle store, std::initializer_list<StoreEntry> entries) {
    for (const StoreEntry &entry : entries) {
        if (!entry.if_any || py::len(entry.value) > 0) {
            store.attr(entry.key) = entry.value;
        }
    }
}

// `name in group_def`, refusing a group_def that cannot say which modes it holds.
bool runs_mode(py::handle group_def, const char *name) {
    if (group_def.is_none()) {
        bridge::raise_value_error(std::string(kGroupDefModes) + " (got None).");
    }
    const int found = PySequence_Contains(group_def.ptr(), py::str(name).ptr());
    if (found < 0) {
        py::error_already_set error;
        if (!error.matches(PyExc_TypeError)) {
            throw error;
        }
        bridge::raise_from(PyExc_ValueError,
                           std::string(kGroupDefModes) + " (got " + bridge::repr(group_def) + ").",
                           error.value());
    }
    return found == 1;
}

// The text of a feature level in a rule: the encoder's value between double quotes when the
// encoder holds the feature, else the level itself.
std::string level_text(py::handle encoder, py::handle name, py::handle level) {
    if (!encoder.is_none() && PySequence_Contains(encoder.ptr(), name.ptr()) == 1) {
        // A label encoder translates integer codes; beside a fractional column the matrix holds
        // the code 2 as 2.0, which it refuses.
        py::object code = py::reinterpret_borrow<py::object>(level);
        if (py::isinstance(code, bridge::import_attr("numpy", "floating")) &&
            bridge::truthy(code.attr("is_integer")())) {
            code = bridge::builtin("int")(code);
        }
        py::list codes;
        codes.append(code);
        py::object value = encoder[name].attr("inverse_transform")(codes)[py::int_(0)];
        return "\"" + bridge::str(value) + "\"";
    }
    return bridge::str(level);
}

void group_labels(py::dict g, py::object self, py::object, py::object pipeline) {
    py::object group_def = self.attr("group_def");
    const bool unsupervised = runs_mode(group_def, "unsupervised");
    const bool feature_level = runs_mode(group_def, "feature_level");
    py::object cluster_labels = self.attr("cluster_labels");
    py::object nr_groups = self.attr("nr_groups");
    if (unsupervised && cluster_labels.is_none() && !nr_groups.is_none() &&
        bridge::compare(nr_groups, py::int_(0), Py_EQ)) {
        bridge::raise_value_error("GetGroupLabelStep needs nr_groups as a positive number of "
                                  "clusters, or None for 10 clusters (got " +
                                  bridge::repr(nr_groups) + ").");
    }
    if (unsupervised) {
        pipeline.attr("add_tag")("IdentifyBiasSources - groups by unsupervised labels");
    }
    if (feature_level) {
        pipeline.attr("add_tag")("IdentifyBiasSources - groups by feature levels");
    }
    py::object np = numpy();
    py::object store = pipeline.attr("store");
    py::dict masks, rules;
    py::list segment_names;
    py::object dataset = store.attr("dataset");
    const bool has_labels = py::hasattr(store, "all_segment_labels");
    py::object seg_index = py::int_(0);
    if (has_labels) {
        seg_index =
            bridge::builtin("int")(store.attr("all_segment_labels")[py::int_(-1)]) + py::int_(1);
    }
    py::object encoder = store.attr("get")("encoder", py::none());
    py::object cluster_data = split_part(dataset, training_rows(dataset), "features");
    auto add = [&](py::object mask, const std::string &rule) {
        segment_names.append(seg_index);
        masks[seg_index] = mask;
        rules[seg_index] = py::str(rule);
        seg_index = seg_index + py::int_(1);
    };
    if (unsupervised) {
        py::object labels;
        if (cluster_labels.is_none()) {
            py::dict kwargs;
            kwargs["seed"] = pipeline.attr("random_seed");
            if (!nr_groups.is_none()) {
                kwargs["nr_groups"] = nr_groups;
            }
            labels =
                bridge::call(g["generate_cluster_labels"], py::make_tuple(cluster_data), kwargs);
            store.attr("segmentation_function") = py::str("kmeans");
        } else {
            labels = np.attr("array")(cluster_labels);
            const std::size_t rows = py::len(cluster_data);
            const bool one_per_row =
                py::int_(labels.attr("ndim")).cast<int>() == 1 && py::len(labels) == rows;
            if (!one_per_row) {
                bridge::raise_value_error(
                    "GetGroupLabelStep got " + bridge::str(labels.attr("size")) +
                    " cluster_labels for the " + std::to_string(rows) +
                    " rows of the segmented split: give one label per row, in row order.");
            }
            store.attr("segmentation_function") = py::str("user_provided");
        }
        const std::string function = bridge::str(store.attr("segmentation_function"));
        for (py::handle value : np.attr("unique")(labels)) {
            add(equal_elements(labels, value), function + " segment " + bridge::str(value));
        }
    }
    if (feature_level) {
        py::list names = bridge::builtin("list")(dataset.attr("feature_names"));
        for (py::handle name : dataset.attr("categorical_features")) {
            py::object column = cluster_data[py::make_tuple(
                py::slice(py::none(), py::none(), py::none()), names.attr("index")(name))];
            const std::string prefix = "`" + bridge::str(name) + "` == ";
            for (py::handle level : np.attr("unique")(column)) {
                add(equal_elements(column, level), prefix + level_text(encoder, name, level));
            }
        }
    }
    if (py::len(masks) > 0) {
        if (py::hasattr(store, "segment_masks")) {
            py::object merged = bridge::builtin("dict")(store.attr("segment_masks"));
            merged.attr("update")(masks);
            store.attr("segment_masks") = merged;
            py::object merged_rules = bridge::builtin("dict")(store.attr("segment_business_rules"));
            merged_rules.attr("update")(rules);
            store.attr("segment_business_rules") = merged_rules;
        } else {
            store.attr("segment_masks") = masks;
            store.attr("segment_business_rules") = rules;
        }
    }
    if (py::len(segment_names) > 0) {
        if (has_labels) {
            py::object stored = store.attr("all_segment_labels");
            stored.attr("extend")(segment_names);
            store.attr("all_segment_labels") = stored;
        } else {
            store.attr("all_segment_labels") = segment_names;
        }
    }
}

py::object cluster_labels_of(py::object data, py::object seed, py::dict kwargs) {
    py::object n = kwargs.attr("get")("nr_groups");
    if (n.is_none()) {
        n = py::int_(10);
    }
    py::object kmeans = bridge::import_attr("sklearn.cluster", "KMeans")("n_clusters"_a = n,
                                                                         "random_state"_a = seed);
    return numpy().attr("asarray")(kmeans.attr("fit")(data).attr("labels_"));
}

// The positions of an integer array as a tuple of Python integers, made in one pass.
py::object as_tuple(py::handle positions) {
    py::object values = numpy().attr("ascontiguousarray")(positions, "dtype"_a = "int64");
    auto buffer = bridge::ArrayBuffer::of(values);
    const std::size_t n = buffer->shape(0);
    const auto *data = reinterpret_cast<const std::int64_t *>(buffer->data());
    py::tuple out(n);
    for (std::size_t i = 0; i < n; ++i) {
        PyObject *item = PyLong_FromLongLong(data[i]);
        if (item == nullptr) {
            throw py::error_already_set();
        }
        PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    return out;
}

void fit_segments(py::object self, py::object log, py::object pipeline) {
    py::object np = numpy();
    py::object store = pipeline.attr("store");
    py::object dataset = store.attr("dataset");
    py::object model = self.attr("model");
    if (!bridge::truthy(model.attr("model_fitted"))) {
        model.attr("fit")(dataset.attr("features_training").attr("to_numpy")(),
                          dataset.attr("target_training").attr("to_numpy")());
    }
    const bool training = training_rows(dataset);
    py::object x = split_part(dataset, training, "features");
    py::object y = split_part(dataset, training, "target");
    py::object p = split_part(dataset, training, "protected");
    py::dict segment_data, fit_metrics, bias_metrics, bias_segment, bias_protected;
    py::list failed;
    py::object masks = store.attr("segment_masks");
    py::object all_rows = np.attr("arange")(py::len(x));
    py::list ratios;
    for (double ratio : {0.7, 0.3, 0.0}) {
        ratios.append(py::float_(ratio));
    }
    const bool per_segment_fit = bridge::truthy(self.attr("train_model_segment"));
    py::object split_positions =
        bridge::import_attr("tamrix_helmsy.core.datasets.utils", "_split_positions");
    // Float rows are taken natively, in parallel: NumPy's `x[rows]` of a column-ordered table.
    std::optional<NativeTable> x_native;
    if (py::int_(x.attr("ndim")).cast<int>() == 2 &&
        bridge::compare(x.attr("dtype"), np.attr("dtype")("float64"), Py_EQ)) {
        x = np.attr("ascontiguousarray")(x);
        x_native = native_table(x, py::int_(x.attr("shape")[py::int_(1)]).cast<std::size_t>());
    }
    kernels::parallel::Pool pool(x_native ? kernels::parallel::default_threads() : 1);
    auto rows_of = [&](py::object positions) -> py::object {
        if (!x_native) {
            return x[positions];
        }
        positions = np.attr("ascontiguousarray")(positions, "dtype"_a = "int64");
        const std::size_t n = py::len(positions);
        const std::size_t width = x_native->columns.size();
        py::object out = np.attr("empty")(py::make_tuple(n, width), "dtype"_a = "float64");
        auto from = bridge::ArrayBuffer::of(positions);
        auto to = bridge::ArrayBuffer::of(out, true);
        const std::span<const std::int64_t> rows(
            reinterpret_cast<const std::int64_t *>(from->data()), n);
        double *target = reinterpret_cast<double *>(to->data());
        py::gil_scoped_release release;
        seg::take_rows(x_native->columns, rows, target, &pool);
        return out;
    };
    for (py::handle item : masks) {
        py::object label = py::reinterpret_borrow<py::object>(item);
        py::object positions = all_rows[masks[label]];
        py::tuple parts;
        try {
            // The same positions as split_dataset gives, as arrays: the rows are taken from them
            // without a round trip through tuples.
            parts = split_positions(positions, ratios, py::int_(4));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) {
                throw;
            }
            failed.append(label);
            continue;
        }
        py::object valid_rows = positions[parts[1]];
        py::object x_valid = rows_of(valid_rows);
        py::object segment_model = model;
        if (per_segment_fit) {
            py::object train_rows = positions[parts[0]];
            try {
                segment_model = bias::working_copy(model);
                segment_model.attr("fit")(rows_of(train_rows), y[train_rows]);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) {
                    throw;
                }
                // A segment whose own fit failed has no model of its own to evaluate.
                failed.append(label);
                continue;
            }
        }
        try {
            py::object pred_valid = segment_model.attr("predict")(x_valid);
            segment_data[label] =
                py::make_tuple(as_tuple(parts[0]), as_tuple(parts[1]), pred_valid);
            py::dict entry;
            fit_metrics[label] = entry;
            py::object bias_params = store.attr("bias_params");
            GroupComparison groups(pred_valid, y[valid_rows], p[valid_rows], x_valid,
                                   bias_params.attr("privileged"), bias_params.attr("unprivileged"),
                                   bias_params.attr("positive_outcome_label"),
                                   bias_params.attr("negative_outcome_label"));
            for (py::handle metric_item : self.attr("fit_metrics")) {
                py::object metric = py::reinterpret_borrow<py::object>(metric_item);
                py::object name = metric.attr("__name__");
                py::object all_segment = groups.overall(metric).attr("value");
                entry[name] = py::make_tuple(all_segment, groups.side_by_side(metric)[name]);
            }
            py::object bias_metric = self.attr("bias_metric");
            py::object name = bias_metric.attr("__name__");
            bias_segment[label] = groups.overall(bias_metric).attr("value");
            bias_metrics[label] = groups.difference(bias_metric)[name];
            bias_protected[label] = groups.side_by_side(bias_metric)[name];
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) {
                throw;
            }
            log_exception(log, kFailedSegmentMetrics, e);
            failed.append(label);
        }
    }
    write_entries(store, {{"segment_data", segment_data, true},
                          {"segment_fit_metrics", fit_metrics, true},
                          {"segment_bias_metrics", bias_metrics, true},
                          {"failed_fit_segment_labels", failed, true},
                          {"segment_bias_metrics_segment", bias_segment, true},
                          {"segment_bias_metrics_protected", bias_protected, true}});
}

void rank_biased_segments(py::object self, py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    record_thresholds(self, store, "RankBiasedSegmentsStep", {"cutoff"});
    std::optional<py::object> values =
        tolerating(PyExc_AttributeError, log, kNoSegmentBiasMetrics,
                   [&] { return py::object(store.attr("segment_bias_metrics")); });
    if (!values) {
        return;
    }
    store.attr("biased_segment_labels") = bridge::import_attr(
        "tamrix_helmsy.core.utils", "flag_biased_groups")(*values, self.attr("cutoff"));
}

// Profiles -----------------------------------------------------------------------------------

// `body()`, or nothing when it raises an error of the Exception family.
template <class Body> std::optional<py::object> attempt(Body &&body) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        return std::nullopt;
    }
}

// The index of a segment's statistic `s` against the whole data's `a`: 100 (1 + (s - a) / |a|),
// 0.1 standing in for a zero divisor, truncated toward zero; its distance from 100; and its
// place against the band. A statistic that is not a finite number leaves index and distance
// missing.
struct ProfileIndex {
    py::object index, distance, comparison;
};

ProfileIndex profile_index(py::object s, py::object a, py::handle above, py::handle below) {
    py::object divisor = a;
    if (bridge::compare(a, py::int_(0), Py_EQ)) {
        divisor = py::float_(0.1);
    } else if (bridge::compare(a, py::int_(0), Py_LT)) {
        // A negative whole-data statistic would turn "above" into "below".
        divisor = bridge::builtin("abs")(a);
    }
    py::object q = py::int_(100) * (py::int_(1) + (s - a) / divisor);
    ProfileIndex out{py::none(), py::none(), py::str("within_avg_interval")};
    if (!bridge::truthy(bridge::import_attr("math", "isfinite")(q))) {
        return out;
    }
    out.index = bridge::builtin("int")(q);
    out.distance = bridge::builtin("abs")(out.index - py::int_(100));
    if (bridge::compare(out.index, above, Py_GT)) {
        out.comparison = py::str("above_average");
    } else if (bridge::compare(out.index, below, Py_LT)) {
        out.comparison = py::str("below_average");
    }
    return out;
}

// The per-segment bias values as a table: the values in column 0, the labels in "segment".
// None or an empty mapping (no segment could be evaluated) gives the same columns without rows.
py::object bias_value_table(py::handle values, py::handle segment_type) {
    py::object pd = pandas();
    if (values.is_none() || py::len(values) == 0) {
        py::dict columns;
        columns[py::int_(0)] = pd.attr("Series")(py::list(), "dtype"_a = "float64");
        columns["segment"] = pd.attr("Series")(py::list(), "dtype"_a = segment_type);
        return pd.attr("DataFrame")(columns);
    }
    py::object table = pd.attr("DataFrame").attr("from_dict")(values, "orient"_a = "index");
    set_column(table, "segment", table.attr("index"));
    return table;
}

// NumPy's floating-point warnings silenced while it lives.
class QuietNumpy {
public:
    QuietNumpy() : state_(bridge::import_attr("numpy", "errstate")("all"_a = "ignore")) {
        state_.attr("__enter__")();
    }
    ~QuietNumpy() {
        try {
            state_.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set &) {
            // Restoring NumPy's settings cannot fail; nothing to report from a destructor.
        }
    }
    QuietNumpy(const QuietNumpy &) = delete;
    QuietNumpy &operator=(const QuietNumpy &) = delete;

private:
    py::object state_;
};

// Statistics of every segment and feature: from the kernel for NumPy's mean over a numeric
// table, otherwise from the step's own callable on the selected values.
class ProfileStatistics {
public:
    ProfileStatistics(py::object metric, py::object table, const Segments &segments,
                      std::size_t width)
        : metric_(std::move(metric)), table_(std::move(table)), segments_(segments),
          rows_(py::len(table_)), width_(width), all_(width), all_entropy_(width) {
        if (!metric_.is(bridge::import_attr("numpy", "mean"))) {
            return;
        }
        std::optional<NativeTable> native = native_table(table_, width_);
        std::optional<NativeMasks> masks =
            native ? native_masks(segments.masks, rows_) : std::nullopt;
        if (!native || !masks) {
            return;
        }
        py::gil_scoped_release release;
        kernels::parallel::Pool pool(kernels::parallel::default_threads());
        means_ = seg::means(native->columns, rows_, native->integral, masks->masks, &pool);
    }

    bool native() const { return means_.has_value(); }

    std::size_t volume(std::size_t s) {
        if (means_) {
            return static_cast<std::size_t>(means_->counts[s]);
        }
        return py::len(segment_rows(s));
    }

    // The pair's statistics (segment, all rows), recording the pair's entropy failures.
    std::pair<py::object, py::object> statistics(std::size_t s, std::size_t j, py::handle pair,
                                                 py::list &entropy_failed,
                                                 py::list &relative_failed) {
        if (means_) {
            // A numeric column always has an entropy, so no pair of the kernel's fails there.
            return {py::float_(means_->segments[s * width_ + j]), py::float_(means_->all[j])};
        }
        py::object values = column_values(segment_rows(s), j);
        py::object entropy = bridge::import_attr("scipy.stats", "entropy");
        // The entropies only tell which pairs have none; their values are not kept, so neither
        // are NumPy's warnings about them (an entropy of zero as divisor, negative values).
        std::optional<py::object> segment_entropy;
        bool relative = false;
        {
            const QuietNumpy quiet;
            segment_entropy = attempt([&] { return entropy(values); });
            relative = segment_entropy && attempt([&] {
                           if (!all_entropy_[j]) {
                               all_entropy_[j] = entropy(all_values(j));
                           }
                           return py::object(*segment_entropy / all_entropy_[j]);
                       });
        }
        if (!segment_entropy) {
            entropy_failed.append(pair);
        }
        if (!relative) {
            relative_failed.append(pair);
        }
        py::object segment_statistic = metric_(values);
        if (!all_[j]) {
            all_[j] = metric_(all_values(j));
        }
        return {segment_statistic, all_[j]};
    }

private:
    py::object segment_rows(std::size_t s) {
        if (s != cached_segment_) {
            cached_rows_ = table_[segments_.masks[s]];
            cached_segment_ = s;
        }
        return cached_rows_;
    }
    py::object all_values(std::size_t j) { return column_values(table_, j); }

    py::object metric_, table_;
    const Segments &segments_;
    std::size_t rows_, width_;
    std::vector<py::object> all_, all_entropy_;
    std::optional<seg::Means> means_;
    std::size_t cached_segment_ = static_cast<std::size_t>(-1);
    py::object cached_rows_;
};

void profile_segments(py::object self, py::object, py::object pipeline) {
    py::object np = numpy();
    py::object pd = pandas();
    py::object store = pipeline.attr("store");
    record_thresholds(
        self, store, "ProfilerStep",
        {"descriptive_metric", "index_threshold", "limited_features_threshold", "group_threshold"});
    py::list entropy_failed, relative_failed;
    py::object index_threshold = self.attr("index_threshold");
    py::object above = py::int_(100) + index_threshold;
    py::object below = py::int_(100) - index_threshold;
    py::object dataset = store.attr("dataset");
    py::object segment_data = split_part(dataset, training_rows(dataset), "features");
    py::list feature_names = bridge::builtin("list")(dataset.attr("feature_names"));
    const std::size_t width = py::len(feature_names);
    const Segments segments = segments_of(store.attr("segment_masks"));
    ProfileStatistics statistics(self.attr("descriptive_metric"), segment_data, segments, width);

    constexpr const char *kColumns[] = {"segment",
                                        "feature_name",
                                        "feature_all_statistic",
                                        "feature_segment_statistic",
                                        "feature_segment_index",
                                        "feature_index_ranking",
                                        "comparison_with_average",
                                        "group_volume"};
    std::vector<py::list> columns(std::size(kColumns));
    for (std::size_t s = 0; s < segments.labels.size(); ++s) {
        const py::object &label = segments.labels[s];
        py::int_ group_volume(statistics.volume(s));
        for (std::size_t j = 0; j < width; ++j) {
            py::object name = feature_names[j];
            auto [segment_statistic, all_statistic] = statistics.statistics(
                s, j, py::make_tuple(label, name), entropy_failed, relative_failed);
            const ProfileIndex index =
                profile_index(segment_statistic, all_statistic, above, below);
            const py::object row[] = {
                label,       name,           all_statistic,    segment_statistic,
                index.index, index.distance, index.comparison, group_volume};
            for (std::size_t c = 0; c < std::size(kColumns); ++c) {
                columns[c].append(row[c]);
            }
        }
    }
    // The integer columns hold missing values (of a statistic that is NaN, of a segment that only
    // has a bias value) as such, so that they stay whole numbers in the tables and texts.
    py::dict data;
    const std::size_t integer_columns[] = {4, 5, 7};
    const char *empty_types[] = {"int64", "object", "float64", "float64",
                                 "Int64", "Int64",  "object",  "Int64"};
    for (std::size_t c = 0; c < std::size(kColumns); ++c) {
        py::object values = columns[c];
        if (py::len(columns[c]) == 0) {
            values = pd.attr("Series")(py::list(), "dtype"_a = empty_types[c]);
        } else if (std::find(std::begin(integer_columns), std::end(integer_columns), c) !=
                   std::end(integer_columns)) {
            try {
                values = pd.attr("array")(columns[c], "dtype"_a = "Int64");
            } catch (py::error_already_set &e) {
                // Beyond 64 bits: Python's own integers in an object column.
                if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) &&
                    !e.matches(PyExc_OverflowError)) {
                    throw;
                }
            }
        }
        data[kColumns[c]] = values;
    }
    py::list names;
    for (const char *name : kColumns) {
        names.append(name);
    }
    py::object table = pd.attr("DataFrame")(data, "columns"_a = names);
    set_column(table, "rank_index",
               table["feature_index_ranking"]
                   .attr("astype")("float64")
                   .attr("groupby")(table["segment"])
                   .attr("rank")("ascending"_a = false, "method"_a = "average"));
    py::object bias = bias_value_table(store.attr("get")("segment_bias_metrics", py::none()),
                                       table["segment"].attr("dtype"));
    py::list key = names_of({"segment"});
    py::dict renamed;
    renamed[py::int_(0)] = "equal_opp_diff";
    table = table.attr("merge")(bias, "how"_a = "outer", "left_on"_a = key, "right_on"_a = key)
                .attr("rename")("columns"_a = renamed);
    set_column(table, "limited_features_issue",
               np.attr("where")(
                   table["equal_opp_diff"].attr("__gt__")(self.attr("limited_features_threshold")),
                   "limited_features_issue", "no_issue"));
    py::list order = names_of({"segment", "rank_index"});
    table = table.attr("sort_values")("by"_a = order, "ascending"_a = flags(false, false));
    py::object clean = at_least(table, "group_volume", self.attr("group_threshold"));
    py::object profiler_json = split_json(clean);
    py::object top5 = clean.attr("sort_values")("by"_a = order, "ascending"_a = flags(true, true))
                          .attr("groupby")("segment")
                          .attr("head")(5);
    py::list visible =
        names_of({"segment", "feature_name", "feature_segment_statistic", "feature_segment_index",
                  "comparison_with_average", "group_volume"});
    py::object top5_json = records_json(top5);
    write_entries(store, {{"profiler_dataframe_clean", clean, false},
                          {"profiler_dataframe_top5", top5[visible], false},
                          {"profiler_json", profiler_json, true},
                          {"profiler_json_top5", top5_json, true},
                          {"entropy_segment_failed", entropy_failed, true},
                          {"relative_entropy_segment_failed", relative_failed, true}});
}

// Protected statistics -----------------------------------------------------------------------

constexpr const char *kNoIssue = "no_issue";
constexpr const char *kMissingSample = "missing_sample";
constexpr const char *kLowVolumeGroup = "low_volume_group";

// The kernel's measure for one of the library's measure functions; Call for any other.
seg::Measure native_measure(py::handle measure) {
    const char *module = "tamrix_helmsy.core.measures.measures";
    if (measure.is(bridge::import_attr(module, "pearsons")) ||
        measure.is(bridge::import_attr(module, "pointbiserial"))) {
        return seg::Measure::Pearson;
    }
    if (measure.is(bridge::import_attr(module, "cramersv"))) {
        return seg::Measure::CramersV;
    }
    if (measure.is(bridge::import_attr(module, "rankbiserial"))) {
        return seg::Measure::RankBiserial;
    }
    return seg::Measure::Call;
}

bool contains(py::handle container, py::handle item) {
    const int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

// The two measure choosers of the protected statistics: which measure relates a feature to the
// protected attribute (proxy) and to the target (correlation). A measure that the store's
// `measure_dict` lists for the feature wins; otherwise the kinds of the two variables decide.
class MeasureChooser {
public:
    MeasureChooser(py::object step, py::object store, py::object dataset)
        : step_(std::move(step)), store_(std::move(store)), dataset_(std::move(dataset)) {}

    py::object proxy(py::handle feature) {
        if (std::optional<py::object> listed = listed_measure("proxy", feature)) {
            return *listed;
        }
        if (contains(dataset_.attr("continuous_features"), feature)) {
            // At most two protected values (one or none included) count as binary.
            return step_.attr(distinct(protected_values_, "protected_training") <= 2
                                  ? "binary_continuous_measure"
                                  : "categorical_continuous_measure");
        }
        return step_.attr("categorical_categorical_measure");
    }

    py::object correlation(py::handle feature) {
        if (std::optional<py::object> listed = listed_measure("correlation", feature)) {
            return *listed;
        }
        const bool target_categorical = bridge::truthy(dataset_.attr("target_categorical"));
        if (contains(dataset_.attr("continuous_features"), feature) && !target_categorical) {
            return step_.attr("continuous_continuous_measure");
        }
        if (contains(dataset_.attr("categorical_features"), feature) && target_categorical) {
            return step_.attr("categorical_categorical_measure");
        }
        if (target_categorical && distinct(target_values_, "target") == 2) {
            return step_.attr("binary_continuous_measure");
        }
        return step_.attr("categorical_continuous_measure");
    }

private:
    std::optional<py::object> listed_measure(const char *pass, py::handle feature) {
        if (!py::hasattr(store_, "measure_dict")) {
            return std::nullopt;
        }
        py::object listed = store_.attr("measure_dict")[pass];
        if (!contains(listed, feature)) {
            return std::nullopt;
        }
        return py::object(listed[feature]);
    }

    // The number of distinct values of a dataset property (NaN counting once), counted once per
    // execution: the dataset does not change while the step runs.
    std::size_t distinct(std::optional<std::size_t> &count, const char *property) {
        if (!count) {
            count = py::len(bridge::import_attr("pandas", "unique")(dataset_.attr(property)));
        }
        return *count;
    }

    py::object step_, store_, dataset_;
    std::optional<std::size_t> protected_values_, target_values_;
};

// The measure values of one pass: every feature against one other variable on the rows of every
// segment, or of every segment and group. The library's measures on numeric arrays come from the
// kernel in one pass without the GIL; any other measure, or data the kernel does not read, is
// called on the selected values as the measure's own call would be.
class PassValues {
public:
    PassValues(py::object table, py::object other, const Segments &segments,
               std::vector<py::object> groups, std::vector<py::object> measures,
               std::vector<std::uint8_t> feature_first, const std::optional<NativeTable> &native,
               const std::optional<NativeMasks> &masks, std::vector<seg::Codes> &codes)
        : table_(std::move(table)), other_(std::move(other)), segments_(segments),
          groups_(std::move(groups)), measures_(std::move(measures)),
          feature_first_(std::move(feature_first)) {
        const std::size_t rows = py::len(table_);
        std::vector<seg::Measure> kinds;
        bool any = false;
        for (const py::object &measure : measures_) {
            kinds.push_back(native_measure(measure));
            any = any || kinds.back() != seg::Measure::Call;
        }
        if (!any || !native || !masks) {
            return;
        }
        std::optional<NativeVector> other_native = native_vector(other_, rows);
        std::optional<NativeMasks> group_masks = native_masks(groups_, rows);
        if (!other_native || !group_masks) {
            return;
        }
        seg::MeasurePlan plan;
        plan.rows = rows;
        plan.features = native->columns;
        plan.other = other_native->column;
        plan.measures = kinds;
        plan.feature_first = feature_first_;
        plan.groups = group_masks->masks;
        plan.feature_codes = &codes;
        py::gil_scoped_release release;
        kernels::parallel::Pool pool(kernels::parallel::default_threads());
        values_ = seg::measures(plan, masks->masks, &pool);
    }

    py::object value(std::size_t s, std::size_t g, std::size_t j) {
        const std::size_t width = measures_.size();
        const std::size_t per_segment = groups_.empty() ? 1 : groups_.size();
        if (!values_.empty()) {
            const seg::MeasureValue &v = values_[(s * per_segment + g) * width + j];
            if (!v.call) {
                return py::float_(v.value);
            }
        }
        if (s != cached_segment_ || g != cached_group_) {
            py::object mask = segments_.masks[s];
            if (!groups_.empty()) {
                mask = groups_[g] & mask;
            }
            cached_rows_ = table_[mask];
            cached_other_ = other_[mask];
            cached_segment_ = s;
            cached_group_ = g;
        }
        py::object feature = column_values(cached_rows_, j);
        py::object result = feature_first_[j] ? measures_[j](feature, cached_other_)
                                              : measures_[j](cached_other_, feature);
        return result.attr("value");
    }

private:
    py::object table_, other_;
    const Segments &segments_;
    std::vector<py::object> groups_, measures_;
    std::vector<std::uint8_t> feature_first_;
    std::vector<seg::MeasureValue> values_;
    std::size_t cached_segment_ = static_cast<std::size_t>(-1);
    std::size_t cached_group_ = static_cast<std::size_t>(-1);
    py::object cached_rows_, cached_other_;
};

// The state of one execution of the protected statistics, shared by its four phases.
struct ProtectedStats {
    py::object self, pipeline, store;
    py::dict threshold_dict, issue_aggregate;
    py::object ib;
    py::object dataset, segment_data, segment_target, segment_protected;
    std::size_t rows = 0, width = 0;
    py::list feature_names;
    Segments segments;
    std::optional<NativeTable> native;
    std::optional<NativeMasks> masks;
    std::vector<std::int64_t> group_volumes;
    std::vector<seg::Codes> feature_codes; // categories of the features, made once for both passes
    py::object sampling_dataframe, proxy_dataframe, corr_dataframe;
    py::object sampling_clean, sampling_json, proxy_clean, proxy_json, corr_clean, corr_json;

    // reset, name, threshold, segment: the issue of a segment alone.
    py::object segment_issue(const char *name, py::handle label) {
        return ib.attr("reset")()
            .attr("add_issue_name")(name)
            .attr("add_threshold")(threshold_dict[name])
            .attr("add_segment")(label)
            .attr("build")();
    }

    // A segment's issue of `name`, counted as found on its aggregate and given to the pipeline.
    void raise_segment_issue(const char *name, py::handle label) {
        py::object issue = segment_issue(name, label);
        issue_aggregate[name].attr("add_issue_found")(issue);
        pipeline.attr("add_issue")(issue);
    }

    void tested(const char *name) { issue_aggregate[name].attr("add_issue_tested")(); }

    bool below_group_threshold(std::int64_t volume) {
        return bridge::compare(py::int_(volume), self.attr("group_threshold"), Py_LT);
    }

    py::object clean_of(py::object table) {
        return at_least(table, "group_volume", self.attr("group_threshold"));
    }

    void set_up();
    void sample_issues();
    void measure_issues();
    void summaries();
};

void ProtectedStats::set_up() {
    py::object issues = bridge::import_module("tamrix_helmsy.core.issues");
    record_thresholds(self, store, "ProtectedStatsStep",
                      {"group_threshold", "low_priv_sample_threshold",
                       "low_unpriv_sample_threshold", "priv_skew_threshold",
                       "unpriv_skew_threshold", "correlation_threshold",
                       "limited_features_threshold", "proxy_threshold"});
    auto up_to = [&](const char *setting) { return py::make_tuple(0.0, self.attr(setting)); };
    threshold_dict["missing_sample"] = py::make_tuple(0.0, 0.0);
    threshold_dict["low_unpriv_sample"] = up_to("low_unpriv_sample_threshold");
    threshold_dict["low_priv_sample"] = up_to("low_priv_sample_threshold");
    threshold_dict["skewed_priv_sample"] = up_to("priv_skew_threshold");
    threshold_dict["skewed_unpriv_sample"] = up_to("unpriv_skew_threshold");
    threshold_dict["proxy_issue"] = up_to("proxy_threshold");
    threshold_dict["correlation_issue"] = up_to("correlation_threshold");
    threshold_dict[kLowVolumeGroup] = py::make_tuple(
        self.attr("group_threshold"), py::float_(std::numeric_limits<double>::infinity()));
    threshold_dict["limited_features_issue"] = up_to("limited_features_threshold");
    for (auto [name, threshold] : threshold_dict) {
        if (!bridge::compare(name, py::str("proxy_issue"), Py_EQ) &&
            !bridge::compare(name, py::str("correlation_issue"), Py_EQ)) {
            issue_aggregate[name] = issues.attr("IssueAggregate")("name"_a = name);
        }
    }
    for (auto [name, aggregate] : issue_aggregate) {
        pipeline.attr("add_aggregate_issue")(aggregate);
        aggregate.attr("threshold") = threshold_dict[name];
    }
    py::object sb = issues.attr("SegmentBuilder")();
    ib = issues.attr("IssueBuilder")();
    dataset = store.attr("dataset");
    const bool training = training_rows(dataset);
    segment_data = split_part(dataset, training, "features");
    segment_target = split_part(dataset, training, "target");
    segment_protected = split_part(dataset, training, "protected");
    rows = py::len(segment_data);
    segments = segments_of(store.attr("segment_masks"));
    py::object rules = store.attr("segment_business_rules");
    feature_names = bridge::builtin("list")(dataset.attr("feature_names"));
    width = py::len(feature_names);
    masks = native_masks(segments.masks, rows);
    native = native_table(segment_data, width);
    if (masks) {
        py::gil_scoped_release release;
        for (const seg::Volumes &v : seg::volumes(masks->masks, rows, {}, nullptr)) {
            group_volumes.push_back(v.rows);
        }
    }
    for (std::size_t s = 0; s < segments.labels.size(); ++s) {
        const py::object &label = segments.labels[s];
        py::object segment = sb.attr("reset")()
                                 .attr("add_name")(label)
                                 .attr("add_business_rule")(rules[label])
                                 .attr("add_mask")(segments.masks[s])
                                 .attr("build")();
        pipeline.attr("add_segment")(segment);
        if (!masks) {
            group_volumes.push_back(
                static_cast<std::int64_t>(py::len(selected_rows(segments.masks[s], rows))));
        }
        if (below_group_threshold(group_volumes[s])) {
            raise_segment_issue(kLowVolumeGroup, label);
        } else {
            tested(kLowVolumeGroup);
        }
    }
}

void ProtectedStats::sample_issues() {
    py::object np = numpy();
    py::object bias_params = store.attr("bias_params");
    py::object in_privileged = np.attr("isin")(segment_protected, bias_params.attr("privileged"));
    py::object in_unprivileged =
        np.attr("isin")(segment_protected, bias_params.attr("unprivileged"));
    py::object positive =
        equal_elements(segment_target, bias_params.attr("positive_outcome_label"));
    py::object negative =
        equal_elements(segment_target, bias_params.attr("negative_outcome_label"));
    // Privileged positive and negative, unprivileged positive and negative rows of the split;
    // a segment's groups are its rows among them.
    std::vector<py::object> groups = {positive & in_privileged, negative & in_privileged,
                                      positive & in_unprivileged, negative & in_unprivileged};
    std::vector<std::array<std::int64_t, 4>> volumes(segments.labels.size());
    std::optional<NativeMasks> group_masks = masks ? native_masks(groups, rows) : std::nullopt;
    if (group_masks) {
        const std::array<seg::Mask, 4> native_groups = {
            group_masks->masks[0], group_masks->masks[1], group_masks->masks[2],
            group_masks->masks[3]};
        py::gil_scoped_release release;
        kernels::parallel::Pool pool(kernels::parallel::default_threads());
        const std::vector<seg::Volumes> counted =
            seg::volumes(masks->masks, rows, native_groups, &pool);
        for (std::size_t s = 0; s < counted.size(); ++s) {
            volumes[s] = counted[s].groups;
        }
    } else {
        for (std::size_t s = 0; s < segments.labels.size(); ++s) {
            for (std::size_t k = 0; k < 4; ++k) {
                volumes[s][k] = py::int_(np.attr("count_nonzero")(groups[k] & segments.masks[s]))
                                    .cast<std::int64_t>();
            }
        }
    }
    py::list sampling_data;
    for (std::size_t s = 0; s < segments.labels.size(); ++s) {
        const py::object &label = segments.labels[s];
        const auto [priv_pos, priv_neg, unpriv_pos, unpriv_neg] = volumes[s];
        const double volume_priv = static_cast<double>(priv_pos + priv_neg);
        const double volume_unpriv = static_cast<double>(unpriv_pos + unpriv_neg);
        const bool missing = priv_pos == 0 || priv_neg == 0 || unpriv_pos == 0 || unpriv_neg == 0;
        auto above = [&](double share, const char *setting) {
            return bridge::compare(py::float_(share), self.attr(setting), Py_GT);
        };
        const char *issue1 = kNoIssue;
        if (missing) {
            issue1 = kMissingSample;
            raise_segment_issue(kMissingSample, label);
        } else {
            tested(kMissingSample);
        }
        // One group too small beside the other: its issue found, the other group's tested.
        auto low_sample = [&](const char *found, const char *other) {
            py::object issue = segment_issue(found, label);
            issue_aggregate[found].attr("add_issue_found")(issue);
            tested(other);
            pipeline.attr("add_issue")(issue);
            return found;
        };
        const char *issue2 = kNoIssue;
        if (missing) {
            issue2 = kMissingSample;
        } else if (above(volume_priv / (volume_unpriv + volume_priv),
                         "low_unpriv_sample_threshold")) {
            issue2 = low_sample("low_unpriv_sample", "low_priv_sample");
        } else if (above(volume_unpriv / (volume_unpriv + volume_priv),
                         "low_priv_sample_threshold")) {
            issue2 = low_sample("low_priv_sample", "low_unpriv_sample");
        } else {
            tested("low_priv_sample");
            tested("low_unpriv_sample");
        }
        const char *issue3 = kNoIssue;
        const double rate_unpriv = static_cast<double>(unpriv_pos) / volume_unpriv;
        const double rate_priv = static_cast<double>(priv_pos) / volume_priv;
        if (missing) {
            issue3 = kMissingSample;
        } else if (above(rate_unpriv - rate_priv, "priv_skew_threshold")) {
            issue3 = "skewed_priv_sample";
            raise_segment_issue(issue3, label);
        } else if (above(rate_priv - rate_unpriv, "unpriv_skew_threshold")) {
            issue3 = "skewed_unpriv_sample";
            raise_segment_issue(issue3, label);
        } else {
            tested("skewed_priv_sample");
            tested("skewed_unpriv_sample");
        }
        sampling_data.append(py::make_tuple(label, priv_pos, priv_neg, unpriv_pos, unpriv_neg,
                                            issue1, issue2, issue3, group_volumes[s]));
    }
    sampling_dataframe = make_table(sampling_data, {{"segment", "int64"},
                                                    {"vol_priv_pos", "int64"},
                                                    {"vol_priv_neg", "int64"},
                                                    {"vol_unpriv_pos", "int64"},
                                                    {"vol_unpriv_neg", "int64"},
                                                    {"sample_issue1", "object"},
                                                    {"sample_issue2", "object"},
                                                    {"sample_issue3", "object"},
                                                    {"group_volume", "int64"}});
    sampling_clean = clean_of(sampling_dataframe);
    sampling_json = split_json(sampling_clean);
}

// The rank of `column` within each segment, largest first, ties averaged, NaN unranked.
py::object segment_ranks(py::object table, const char *column) {
    return table[column].attr("groupby")(table["segment"]).attr("rank")("ascending"_a = false);
}

void ProtectedStats::measure_issues() {
    py::object np = numpy();
    py::object issues = bridge::import_module("tamrix_helmsy.core.issues");
    py::object bias_params = store.attr("bias_params");
    MeasureChooser chooser(self, store, dataset);
    std::vector<std::uint8_t> feature_first(width);
    if (!segments.labels.empty()) {
        py::object categorical = dataset.attr("categorical_features");
        for (std::size_t j = 0; j < width; ++j) {
            feature_first[j] = contains(categorical, feature_names[j]);
        }
    }
    // One pass: chooses each feature's measure at the first segment, then measures every
    // segment (and group) and feature; `judge` turns the values of one segment and feature into
    // its row, counting the test or the issue on the measure's aggregate.
    auto pass = [&](const char *issue_name, py::object other, std::vector<py::object> groups,
                    auto choose, auto judge) {
        py::dict aggregates;
        std::optional<PassValues> values;
        std::vector<py::object> measures;
        for (std::size_t s = 0; s < segments.labels.size(); ++s) {
            if (!values) {
                for (std::size_t j = 0; j < width; ++j) {
                    measures.push_back(choose(feature_names[j]));
                }
                values.emplace(segment_data, other, segments, groups, measures, feature_first,
                               native, masks, feature_codes);
            }
            for (std::size_t j = 0; j < width; ++j) {
                py::object measure = measures[j];
                py::object measure_name = measure.attr("__name__");
                if (!aggregates.contains(measure_name)) {
                    py::object aggregate =
                        issues.attr("IssueAggregate")("name"_a = issue_name, "measure"_a = measure);
                    aggregates[measure_name] = aggregate;
                    pipeline.attr("add_aggregate_issue")(aggregate);
                }
                judge(s, j, measure, aggregates[measure_name], *values);
            }
        }
    };
    // The issue of a feature in a segment, counted as found and given to the pipeline.
    auto raise_feature_issue = [&](const char *name, std::size_t s, std::size_t j,
                                   py::handle measure, py::handle value, py::handle aggregate) {
        py::object issue = ib.attr("reset")()
                               .attr("add_issue_name")(name)
                               .attr("add_threshold")(threshold_dict[name])
                               .attr("add_feature_name")(feature_names[j])
                               .attr("add_segment")(segments.labels[s])
                               .attr("add_measure")(measure, value)
                               .attr("build")();
        aggregate.attr("add_issue_found")(issue);
        pipeline.attr("add_issue")(issue);
    };

    py::list proxy_data;
    pass(
        "proxy_issue", segment_protected, {},
        [&](py::handle feature) { return chooser.proxy(feature); },
        [&](std::size_t s, std::size_t j, py::handle measure, py::handle aggregate,
            PassValues &values) {
            py::object corr = values.value(s, 0, j);
            const char *found = kNoIssue;
            // A NaN value is no issue: it is not above the threshold.
            if (bridge::compare(bridge::builtin("abs")(corr), self.attr("proxy_threshold"),
                                Py_GT)) {
                found = "proxy_issue";
                raise_feature_issue(found, s, j, measure, corr, aggregate);
            } else {
                aggregate.attr("add_issue_tested")();
            }
            proxy_data.append(py::make_tuple(segments.labels[s], feature_names[j], corr, found,
                                             group_volumes[s]));
        });
    proxy_dataframe = make_table(proxy_data, {{"segment", "int64"},
                                              {"feature_name", "object"},
                                              {"correlation", "float64"},
                                              {"proxy_issue", "object"},
                                              {"group_volume", "int64"}});
    set_column(proxy_dataframe, "rank_proxy", segment_ranks(proxy_dataframe, "correlation"));
    py::list order = names_of({"segment", "rank_proxy"});
    proxy_dataframe =
        proxy_dataframe.attr("sort_values")("by"_a = order, "ascending"_a = flags(true, true));
    proxy_clean = clean_of(proxy_dataframe);
    proxy_json = split_json(proxy_clean);

    py::list correlation_data;
    py::object in_privileged = np.attr("isin")(segment_protected, bias_params.attr("privileged"));
    py::object in_unprivileged =
        np.attr("isin")(segment_protected, bias_params.attr("unprivileged"));
    pass(
        "correlation_issue", segment_target, {in_privileged, in_unprivileged},
        [&](py::handle feature) { return chooser.correlation(feature); },
        [&](std::size_t s, std::size_t j, py::handle measure, py::handle aggregate,
            PassValues &values) {
            py::object corr_priv = values.value(s, 0, j);
            py::object corr_unpriv = values.value(s, 1, j);
            py::object difference = bridge::builtin("abs")(corr_unpriv - corr_priv);
            const char *found = kNoIssue;
            // A NaN difference (a group of fewer than two rows, a feature constant in the group)
            // tells nothing about the feature: no issue, as a NaN proxy value.
            const bool nan = bridge::compare(difference, difference, Py_NE);
            if (bridge::compare(difference, self.attr("correlation_threshold"), Py_LT) || nan) {
                aggregate.attr("add_issue_tested")();
            } else {
                found = "correlation_issue";
                raise_feature_issue(found, s, j, measure, difference, aggregate);
            }
            correlation_data.append(py::make_tuple(segments.labels[s], feature_names[j], corr_priv,
                                                   corr_unpriv, difference, found,
                                                   group_volumes[s]));
        });
    corr_dataframe = make_table(correlation_data, {{"segment", "int64"},
                                                   {"feature_name", "object"},
                                                   {"corr_privileged", "float64"},
                                                   {"corr_unprivileged", "float64"},
                                                   {"correlation_difference", "float64"},
                                                   {"correlation_issue", "object"},
                                                   {"group_volume", "int64"}});
    set_column(corr_dataframe, "rank_corr_diff",
               segment_ranks(corr_dataframe, "correlation_difference"));
    py::list corr_order = names_of({"segment", "rank_corr_diff"});
    corr_dataframe = corr_dataframe.attr("sort_values")("by"_a = corr_order,
                                                        "ascending"_a = flags(false, false));
    corr_clean = clean_of(corr_dataframe);
    corr_json = split_json(corr_clean);
}

// Per (segment, label) group of `table` other than "no_issue", the list of its features in table
// order, under "Features".
py::object feature_lists(py::object table, const char *label) {
    py::object pd = pandas();
    py::object kept;
    if (py::len(table) == 0) {
        py::list none;
        kept = make_table(none, {{"segment", "int64"}, {label, "object"}, {"Features", "object"}});
    } else {
        kept = table.attr("groupby")(names_of({"segment", label}))["feature_name"]
                   .attr("apply")(bridge::builtin("list"))
                   .attr("reset_index")("name"_a = "Features");
    }
    return kept[kept[label].attr("__ne__")(kNoIssue)];
}

// Per group of `keys` of `table` (rows with a missing key left out), the list of its segments
// under "segments".
py::object segment_lists(py::object table, py::list keys) {
    if (py::len(table) == 0) {
        py::dict columns;
        for (py::handle key : keys) {
            columns[key] = pandas().attr("Series")(py::list(), "dtype"_a = "object");
        }
        columns["segments"] = pandas().attr("Series")(py::list(), "dtype"_a = "object");
        return pandas().attr("DataFrame")(columns);
    }
    return table.attr("groupby")(keys)["segment"]
        .attr("apply")(bridge::builtin("list"))
        .attr("reset_index")("name"_a = "segments");
}

// The rows of `source`'s two columns, the second named "issue" (and "Features" named
// `features_name`), that `keep` keeps.
py::object issue_frame(py::object source, const char *label, const char *features_name, bool equal,
                       const char *value) {
    py::list columns = names_of({"segment", label});
    py::dict renamed;
    renamed[label] = "issue";
    if (features_name != nullptr) {
        columns.append("Features");
        renamed["Features"] = features_name;
    }
    py::object frame = source[columns].attr("rename")("columns"_a = renamed);
    py::object issue = frame["issue"];
    return frame[equal ? issue.attr("__eq__")(value) : issue.attr("__ne__")(value)];
}

bool empty_cell(py::handle cell) {
    return cell.is_none() ||
           (PyFloat_Check(cell.ptr()) && std::isnan(PyFloat_AsDouble(cell.ptr())));
}

void ProtectedStats::summaries() {
    py::object np = numpy();
    py::object pd = pandas();
    py::object equal_opportunity =
        bridge::import_attr("tamrix_helmsy.core.metrics.bias", "equal_opportunity");
    // No bias values (no segment could be evaluated) is no limited-features finding.
    py::object values = store.attr("get")("segment_bias_metrics", py::none());
    py::object bias = bias_value_table(values, py::str("int64"));
    py::dict renamed;
    renamed[py::int_(0)] = "equal_opp_diff";
    bias = bias.attr("rename")("columns"_a = renamed);
    py::object limited = issue_aggregate["limited_features_issue"];
    py::object threshold = self.attr("limited_features_threshold");
    py::list differences = bias["equal_opp_diff"].attr("tolist")();
    py::list labels = bias["segment"].attr("tolist")();
    for (std::size_t i = 0; i < py::len(differences); ++i) {
        py::object difference = differences[i];
        if (bridge::compare(difference, threshold, Py_GT)) {
            py::object issue = ib.attr("reset")()
                                   .attr("add_issue_name")("limited_features_issue")
                                   .attr("add_threshold")(threshold_dict["limited_features_issue"])
                                   .attr("add_segment")(labels[i])
                                   .attr("add_metric")(equal_opportunity, difference)
                                   .attr("build")();
            pipeline.attr("add_issue")(issue);
            limited.attr("add_issue_found")(issue);
        } else {
            limited.attr("metric") = equal_opportunity;
            limited.attr("add_issue_tested")();
        }
    }
    set_column(bias, "limited_features_issue",
               np.attr("where")(bias["equal_opp_diff"].attr("__gt__")(threshold),
                                "limited_features_issue", kNoIssue));
    set_column(sampling_dataframe, "group_volume_issue",
               np.attr("where")(
                   sampling_dataframe["group_volume"].attr("__ge__")(self.attr("group_threshold")),
                   "no_volume_issue", kLowVolumeGroup));
    py::object corr_issues = feature_lists(corr_dataframe, "correlation_issue");
    py::object proxy_issues = feature_lists(proxy_dataframe, "proxy_issue");

    const py::object frames[] = {
        issue_frame(sampling_dataframe, "sample_issue2", nullptr, false, kNoIssue),
        issue_frame(sampling_dataframe, "sample_issue3", nullptr, true, "skewed_unpriv_sample"),
        issue_frame(sampling_dataframe, "group_volume_issue", nullptr, false, kNoIssue),
        issue_frame(bias, "limited_features_issue", nullptr, false, kNoIssue),
        issue_frame(corr_issues, "correlation_issue", "Features_correlation", false, kNoIssue),
        issue_frame(proxy_issues, "proxy_issue", "Features_proxy", false, kNoIssue)};
    py::object table = sampling_dataframe[names_of({"segment"})];
    for (std::size_t f = 0; f < std::size(frames); ++f) {
        py::list keys = f == 0 ? names_of({"segment"}) : names_of({"segment", "issue"});
        table = table.attr("merge")(frames[f], "how"_a = "outer", "left_on"_a = keys,
                                    "right_on"_a = keys);
    }
    py::list features;
    py::list proxy_cells = table["Features_proxy"].attr("tolist")();
    py::list correlation_cells = table["Features_correlation"].attr("tolist")();
    for (std::size_t i = 0; i < py::len(proxy_cells); ++i) {
        features.append(empty_cell(proxy_cells[i]) ? correlation_cells[i] : proxy_cells[i]);
    }
    set_column(table, "features",
               pd.attr("Series")(features, "index"_a = table.attr("index"), "dtype"_a = "object"));
    py::list by_segment_issue = names_of({"segment", "issue"});
    py::object issues_final = table[names_of({"segment", "issue", "features"})].attr("sort_values")(
        "by"_a = by_segment_issue, "ascending"_a = flags(true, true));
    py::object issues_json = split_json(issues_final);

    py::list segment_key = names_of({"segment"});
    py::object summary_init = issues_final.attr("merge")(
        sampling_dataframe[names_of({"group_volume_issue", "segment", "sample_issue1"})],
        "how"_a = "outer", "left_on"_a = segment_key, "right_on"_a = segment_key);
    py::object summary_clean =
        summary_init[summary_init["sample_issue1"].attr("__ne__")(kMissingSample) &
                     summary_init["group_volume_issue"].attr("__ne__")(kLowVolumeGroup)];
    py::object exploded = summary_clean.attr("explode")("features");
    set_column(exploded, "features",
               exploded["features"].attr("where")(exploded["features"].attr("notna")(), "N/A"));
    py::object summary_by_feature = segment_lists(
        exploded[names_of({"segment", "issue", "features"})], names_of({"issue", "features"}));
    py::object missing = issues_final[issues_final["issue"].attr("isin")(
        names_of({kMissingSample, kLowVolumeGroup}))];
    py::object missing_by_issue = segment_lists(missing, names_of({"issue"}));
    py::list parts;
    parts.append(summary_by_feature);
    parts.append(missing_by_issue);
    py::object summary_all = pd.attr("concat")(parts);
    py::object summary = summary_all[summary_all["issue"].attr("__ne__")("no_volume_issue")];
    py::object summary_json = records_json(summary);

    // The six issue families of the tables: low group volume, sample size, sample skew,
    // limited features, correlation and proxy.
    write_entries(store, {{"nr_issues_tested", py::int_(6), false},
                          {"sampling_dataframe_clean", sampling_clean, false},
                          {"sampling_json", sampling_json, true},
                          {"proxy_dataframe_clean", proxy_clean, false},
                          {"proxy_json", proxy_json, true},
                          {"corr_dataframe_clean", corr_clean, false},
                          {"corr_json", corr_json, true},
                          {"issues_dataframe_final", issues_final, false},
                          {"issues_json", issues_json, true},
                          {"issues_summary", summary, false},
                          {"issues__summary_json", summary_json, false}});
}

void protected_stats(py::object self, py::object, py::object pipeline) {
    ProtectedStats run;
    run.self = self;
    run.pipeline = pipeline;
    run.store = pipeline.attr("store");
    run.set_up();
    run.sample_issues();
    run.measure_issues();
    run.summaries();
}

// Resampling ---------------------------------------------------------------------------------

// One segment's rows rebalanced: per outcome whose two groups both have rows, the privileged and
// the unprivileged group each contribute `ratio` of the way from the smaller to the larger
// group's size, drawn with replacement. A fresh generator seeded with `random_seed` per call, and
// a fixed order of draws, make equal inputs give equal rows.
py::object resample_group(py::object data, py::object label, py::object protected_values,
                          py::object positive, py::object negative, py::object privileged,
                          py::object unprivileged, py::object ratio, py::object random_seed) {
    py::object np = numpy();
    py::object in_unprivileged = np.attr("isin")(protected_values, unprivileged);
    py::object in_privileged = np.attr("isin")(protected_values, privileged);
    py::object is_positive = equal_elements(label, positive);
    py::object is_negative = equal_elements(label, negative);
    // unprivileged positive, privileged positive, unprivileged negative, privileged negative
    std::array<py::object, 4> positions = {np.attr("flatnonzero")(in_unprivileged & is_positive),
                                           np.attr("flatnonzero")(in_privileged & is_positive),
                                           np.attr("flatnonzero")(in_unprivileged & is_negative),
                                           np.attr("flatnonzero")(in_privileged & is_negative)};
    // int(min * (1 - ratio) + max * ratio) in the operands' own arithmetic: exact for whole
    // ratios, truncated toward zero otherwise.
    auto target = [&](std::size_t a, std::size_t b) {
        py::int_ smaller(std::min(a, b));
        py::int_ larger(std::max(a, b));
        return bridge::builtin("int")(smaller * (py::int_(1) - ratio) + larger * ratio);
    };
    py::object rng = np.attr("random").attr("default_rng")("seed"_a = random_seed);
    std::array<py::object, 4> samples = positions;
    for (std::size_t outcome = 0; outcome < 2; ++outcome) {
        const std::size_t first = py::len(positions[2 * outcome]);
        const std::size_t second = py::len(positions[2 * outcome + 1]);
        py::object count = target(first, second);
        if (bridge::compare(count, py::int_(0), Py_GT) && first > 0 && second > 0) {
            for (std::size_t group = 2 * outcome; group < 2 * outcome + 2; ++group) {
                samples[group] =
                    rng.attr("choice")(positions[group], "size"_a = count, "replace"_a = true);
            }
        }
    }
    auto joined = [&](py::object values) {
        py::list parts;
        for (const py::object &sample : samples) {
            parts.append(values[sample]);
        }
        return np.attr("concatenate")(parts, "axis"_a = 0);
    };
    return py::make_tuple(joined(data), joined(label), joined(protected_values),
                          py::make_tuple(samples[0], samples[1], samples[2], samples[3]));
}

enum class Resampled { Biased, Unbiased, Custom };

constexpr const char *kNoBiasedLabels = "failed to retrieve a list of biased segments from "
                                        "pipeline.store.biased_segment_labels during step "
                                        "ResampleBiasedSegmentsStep";
constexpr const char *kNoSegmentLabels =
    "failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and "
    "a list of biased segments from pipeline.store.biased_segment_labels during step "
    "ResampleUnbiasedSegmentsStep";
constexpr const char *kNoBiasedMask =
    "Failed to resample segment during                    ResampleBiasedSegmentsStep because "
    "there is no mask                    to define it in pipeline.store.segment_masks[seg]";
constexpr const char *kNoUnbiasedMask =
    "Failed to resample segment during ResampleUnbiasedSegmentsStep because there is no mask to "
    "define it in pipeline.store.segment_masks[seg]";
constexpr const char *kMaskLength =
    "Length of mask for segment is shorter than the length of the training dataset";

// The segments a biased or unbiased step resamples: its own list, else the one derived from the
// store's labels, kept on the step for later runs. Nothing when the store lacks the labels (the
// error is logged).
std::optional<py::object> labels_to_resample(py::handle self, py::handle log, py::handle store,
                                             Resampled kind) {
    py::object given = self.attr("feature_list");
    if (!given.is_none()) {
        return given;
    }
    std::optional<py::object> labels;
    if (kind == Resampled::Biased) {
        labels = tolerating(PyExc_AttributeError, log, kNoBiasedLabels,
                            [&] { return py::object(store.attr("biased_segment_labels")); });
    } else {
        labels = tolerating(PyExc_AttributeError, log, kNoSegmentLabels, [&]() -> py::object {
            py::object all = store.attr("all_segment_labels");
            py::object biased = bridge::builtin("set")(store.attr("biased_segment_labels"));
            // The unflagged labels in the order the segmentation listed them, each once.
            py::dict unflagged;
            for (py::handle label : all) {
                if (!biased.contains(label)) {
                    unflagged[label] = py::none();
                }
            }
            return py::list(unflagged);
        });
    }
    if (labels) {
        self.attr("feature_list") = *labels;
    }
    return labels;
}

void resample_segments(py::object self, py::object log, py::object pipeline, Resampled kind,
                       py::object make_repaired) {
    static const std::array<const char *, 3> names = {
        "ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep", "ResampleCustomSegmentsStep"};
    static const std::array<const char *, 3> tags = {"Repair - Resample biased groups",
                                                     "Repair - Resample unbiased groups",
                                                     "Repair - Resample user-defined groups"};
    const char *name = names[static_cast<std::size_t>(kind)];
    py::object store = pipeline.attr("store");
    record_thresholds(self, store, name, {"ratio_resample"});
    pipeline.attr("add_tag")(tags[static_cast<std::size_t>(kind)]);
    py::object bias_params = store.attr("bias_params");
    py::object positive = bias_params.attr("positive_outcome_label");
    py::object negative = bias_params.attr("negative_outcome_label");
    py::object privileged = bias_params.attr("privileged");
    py::object unprivileged = bias_params.attr("unprivileged");

    std::optional<py::object> labels;
    if (kind != Resampled::Custom) {
        labels = labels_to_resample(self, log, store, kind);
        if (!labels) {
            return;
        }
        if (kind == Resampled::Biased) {
            log.attr("info")("Biased Segments = " + bridge::str(*labels));
        }
    }
    py::list rows, targets, groups;
    py::dict positions;
    py::object dataset = store.attr("dataset");
    const bool training = training_rows(dataset);
    py::object data = split_part(dataset, training, "features");
    py::object target = split_part(dataset, training, "target");
    py::object protected_values = split_part(dataset, training, "protected");
    py::object ratio = self.attr("ratio_resample");

    auto resample = [&](py::handle segment, py::object mask) {
        py::object result =
            resample_group(data[mask], target[mask], protected_values[mask], positive, negative,
                           privileged, unprivileged, ratio, pipeline.attr("random_seed"));
        rows.append(result[py::int_(0)]);
        targets.append(result[py::int_(1)]);
        groups.append(result[py::int_(2)]);
        positions[segment] = result[py::int_(3)];
    };
    if (kind == Resampled::Custom) {
        const std::size_t source_rows = py::len(data);
        for (py::handle item : self.attr("segment_masks").attr("items")()) {
            py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
            if (py::len(entry[1]) != source_rows) {
                log.attr("warning")(kMaskLength);
                continue;
            }
            resample(entry[0], entry[1]);
        }
    } else {
        const char *no_mask = kind == Resampled::Biased ? kNoBiasedMask : kNoUnbiasedMask;
        for (py::handle segment : *labels) {
            std::optional<py::object> masks = tolerating(PyExc_AttributeError, log, no_mask, [&] {
                return py::object(store.attr("segment_masks"));
            });
            if (!masks) {
                continue;
            }
            resample(segment, (*masks)[segment]);
        }
    }
    if (py::len(rows) == 0) {
        // Nothing flagged, or everything: there is no repaired training split to make.
        if (kind != Resampled::Custom) {
            log.attr("warning")(std::string("No segment to resample during ") + name +
                                ": no repaired dataset is added");
        }
        return;
    }
    py::object np = numpy();
    py::object pd = pandas();
    auto single_column = [&](py::list parts, py::object column) {
        py::list columns;
        columns.append(column);
        return pd
            .attr("DataFrame")(np.attr("concatenate")(parts, "axis"_a = 0), "columns"_a = columns)
            .attr("squeeze")("columns");
    };
    py::object x_train = pd.attr("DataFrame")(np.attr("concatenate")(rows, "axis"_a = 0),
                                              "columns"_a = dataset.attr("feature_names"));
    py::object y_train = single_column(targets, dataset.attr("target_name"));
    py::object protected_train = single_column(groups, dataset.attr("protected_name"));
    py::object repaired =
        make_repaired("parent_dataset"_a = dataset, "x_train_r"_a = x_train,
                      "y_train_r"_a = y_train, "protected_train_r"_a = protected_train,
                      "x_valid_r"_a = dataset.attr("features_validation"),
                      "y_valid_r"_a = dataset.attr("target_validation"),
                      "protected_valid_r"_a = dataset.attr("protected_validation"),
                      "x_test_r"_a = dataset.attr("features_testing"),
                      "y_test_r"_a = dataset.attr("target_testing"),
                      "protected_test_r"_a = dataset.attr("protected_testing"),
                      "col"_a = dataset.attr("col"), "name"_a = name);
    py::object repaired_datasets;
    try {
        repaired_datasets = store.attr("repaired_datasets");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) {
            throw;
        }
        store.attr("repaired_datasets") = py::list();
        repaired_datasets = store.attr("repaired_datasets");
    }
    repaired_datasets.attr("append")(repaired);
    store.attr("resampling_indx") = positions;
}

// Leakage ------------------------------------------------------------------------------------

// Per segment and feature, the measure between the feature and the target (or the protected
// attribute); a measure beyond the threshold in a segment of at least `group_threshold` rows is
// an issue. The rows of every pair land in the store, the issues and one aggregate in the
// pipeline.
void find_leakage(py::object self, py::object pipeline, bool demographic, py::dict g) {
    const char *step = demographic ? "DemographicLeakageStep" : "TargetLeakageStep";
    const char *issue_name = demographic ? "demographic_leakage_issue" : "target_leakage_issue";
    const char *kind = demographic ? "demographic" : "target";
    py::object store = pipeline.attr("store");
    record_thresholds(self, store, step, {"group_threshold", "issue_threshold", "issue_metric"});
    pipeline.attr("add_tag")(demographic ? "Identify Data Leakage - Demographic leakage"
                                         : "Identify Data Leakage - Target leakage");
    py::object metric = self.attr("issue_metric");
    py::object issue_threshold = self.attr("issue_threshold");
    py::object group_threshold = self.attr("group_threshold");
    py::list rows;
    py::object aggregate = g["IssueAggregate"](
        "name"_a = issue_name, "threshold"_a = py::make_tuple(py::int_(0), issue_threshold));
    py::object builder = g["IssueBuilder"]();
    py::object dataset = store.attr("dataset");
    const bool training = training_rows(dataset);
    py::object data = split_part(dataset, training, "features");
    py::object other = split_part(dataset, training, demographic ? "protected" : "target");
    py::object absolute = numpy().attr("absolute");
    py::object masks = store.attr("segment_masks");
    py::object feature_names = dataset.attr("feature_names");
    py::str no_issue("no_issue"), low_volume("low_volume_group"), leak(issue_name);
    for (py::handle label : masks) {
        py::object mask = masks[label];
        py::object segment_rows = data[mask];
        py::object segment_other = other[mask];
        py::int_ volume(py::len(segment_rows));
        const bool large = bridge::compare(volume, group_threshold, Py_GT);
        const bool enough = bridge::compare(volume, group_threshold, Py_GE);
        std::size_t i = 0;
        for (py::handle feature : feature_names) {
            py::object column = segment_rows[py::make_tuple(
                py::slice(py::none(), py::none(), py::none()), py::int_(i++))];
            py::object value = metric(column, segment_other)[py::int_(0)][py::int_(1)];
            const bool leaks = bridge::compare(absolute(value), issue_threshold, Py_GT);
            if (leaks && enough) {
                py::object issue = core::issues::leakage_issue(builder, leak, feature, label,
                                                               issue_threshold, metric, value);
                aggregate.attr("add_issue_found")(issue);
                pipeline.attr("add_issue")(issue);
            } else {
                aggregate.attr("measure") = metric;
                aggregate.attr("add_issue_tested")();
            }
            rows.append(py::make_tuple(label, feature, value, leaks ? leak : no_issue, volume,
                                       large ? no_issue : low_volume));
        }
    }
    py::list selected;
    for (py::handle row : rows) {
        if (py::object(py::reinterpret_borrow<py::tuple>(row)[3]).equal(leak)) {
            selected.append(row);
        }
    }
    store.attr((std::string(kind) + "_leakage_data").c_str()) = rows;
    store.attr((std::string(kind) + "_leakage_issues").c_str()) = selected;
    if (demographic) {
        // A new list: the target step's rows stay as that step left them.
        py::list summary;
        for (py::handle row : store.attr("target_leakage_issues")) {
            summary.append(row);
        }
        for (py::handle row : selected) {
            summary.append(row);
        }
        store.attr("issues_summary") = summary;
    }
    pipeline.attr("add_aggregate_issue")(aggregate);
}

// Debias pipeline KPIs -----------------------------------------------------------------------

constexpr const char *kFittingOnRepaired = "Fitting model on the repaired dataset";

// 100 * (baseline - current) / baseline, or the integer 0 for a baseline of 0.
py::object decrease(py::handle baseline, py::handle current) {
    if (bridge::compare(baseline, py::int_(0), Py_EQ)) {
        return py::int_(0);
    }
    py::object b = py::reinterpret_borrow<py::object>(baseline);
    return py::int_(100) * (b - py::reinterpret_borrow<py::object>(current)) / b;
}

void debias_pipeline_kpis(py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    py::object summary;
    try {
        summary = store.attr("issues_summary");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) {
            throw;
        }
        return; // no identify phase wrote a summary: nothing to report
    }
    py::int_ found(0);
    for (py::handle segments : summary["segments"]) {
        found = py::int_(found + py::int_(py::len(segments)));
    }
    py::object tested_per_group = store.attr("nr_issues_tested");
    py::int_ nr_groups(py::len(pipeline.attr("get_identify_segment_all_labels")()));
    py::object kpis = store.attr("kpis");
    kpis["nr_issues_found"] = found;
    kpis["nr_issues_tested"] = tested_per_group * nr_groups;
    py::object tags = store.attr("tags");
    kpis["nr_pipelines_run"] = py::int_(0);
    // The distinct tags, in the order they were first added.
    kpis["types_pipeline_run"] =
        bridge::builtin("list")(bridge::builtin("dict").attr("fromkeys")(tags));
    py::object datasets = store.attr("repaired_datasets");
    py::object datasetf =
        py::len(datasets) > 0 ? py::object(datasets[py::int_(-1)]) : store.attr("dataset");
    std::optional<py::object> modelf =
        fitted_model(log, pipeline, datasetf, kFittingOnRepaired, kNoPipelineModel);
    if (!modelf) {
        return;
    }
    py::object predf = modelf->attr("predict")(datasetf.attr("features_validation"));
    py::object baseline = pipeline.attr("data_pipeline").attr("store").attr("kpis");
    py::object baseline_diff = baseline["diff_priv_unpriv_due_mislabel"];
    py::object baseline_mislabeled = baseline["nr_customers_mislabeled_due_bias"];
    py::object baseline_gain = baseline["additional_good_customers_potential_gain"];
    const MislabelCounts counts =
        mislabel_counts(predf, datasetf.attr("target_validation"),
                        datasetf.attr("_protected_valid"), store.attr("bias_params"));
    const MislabelKpis k = mislabel_kpis(counts);
    warn_undefined(log, counts);
    py::object diff = clamped(k.diff_priv_unpriv_due_mislabel);
    py::object mislabeled = clamped(k.nr_customers_mislabeled_due_bias);
    py::object gain = clamped(k.additional_good_customers_potential_gain);
    kpis["percentage_fn_privileged"] = py::float_(k.percentage_fn_privileged);
    kpis["percentage_fn_unprivileged"] = py::float_(k.percentage_fn_unprivileged);
    kpis["diff_priv_unpriv_due_mislabel"] = diff;
    kpis["nr_customers_mislabeled_due_bias"] = mislabeled;
    kpis["additional_good_customers_potential_gain"] = gain;
    kpis["decrease_in_diff_priv_unpriv_due_mislabel"] = decrease(baseline_diff, diff);
    kpis["decrease_in_nr_customers_mislabeled_due_bias"] =
        decrease(baseline_mislabeled, mislabeled);
    kpis["percentage_capture_additional_good_customers"] = decrease(baseline_gain, gain);
}

// Derived datasets ---------------------------------------------------------------------------

// A new bias dataset from split parts that continues the parent's history and keeps its target's
// name and kind.
py::object derived_dataset(py::handle parent, py::dict kwargs) {
    kwargs["history"] = parent.attr("history");
    kwargs["target_name"] = parent.attr("target_name");
    kwargs["target_categorical"] = parent.attr("target_categorical");
    return bridge::call(
        bridge::import_attr("tamrix_helmsy.core.datasets.pandas.bias_pandas_dataset",
                            "BiasPandasDataset"),
        py::tuple(), kwargs);
}

// =============================================================================================
// Tree segments: the segments of the automatic bias-source search, found by the proxy,
// correlation and skew issue trees.
// =============================================================================================

constexpr const char *kTreeModule = "tamrix_helmsy.core.algorithms.decisiontree";

py::object measure_name(py::handle measure) {
    py::object name = py::getattr(measure, "__name__", py::none());
    return name.is_none() ? py::str(bridge::str(measure)) : py::str(bridge::str(name));
}

// Merges a tree's segments into `labels`: a new rule goes last, a known one keeps its place and
// takes the newer mask.
void merge_segments(py::dict labels, py::handle tree) {
    labels.attr("update")(tree.attr("get_segments")());
}

void tree_segment_labels(py::object self, py::object log, py::object pipeline) {
    py::object np = numpy();
    py::object store = pipeline.attr("store");
    py::object dataset = store.attr("dataset");
    py::object bias_params = store.attr("bias_params");
    py::object protected_name = bias_params.attr("protected");
    // The segmented split of every segment step: the training rows, or the validation rows of
    // a dataset without training rows.
    const bool training = training_rows(dataset);
    py::object protected_values = split_part(dataset, training, "protected");
    py::object data =
        dataset.attr(training ? "features_training" : "features_validation").attr("copy")();
    bridge::set_item(data, protected_name, protected_values);
    pipeline.attr("add_tag")("IdentifyBiasSources - group by tree segmentation");

    py::object continuous = dataset.attr("continuous_features");
    py::object categorical = dataset.attr("categorical_features");
    py::dict segment_labels;
    py::dict measure_dict;
    measure_dict["proxy"] = py::dict();
    measure_dict["correlation"] = py::dict();
    py::object positive = bias_params.attr("positive_outcome_label");
    py::object negative = bias_params.attr("negative_outcome_label");
    py::object encoder = store.attr("encoder");
    auto common = [&](const char *threshold, bool measures) {
        py::dict kwargs;
        kwargs["categorical"] = categorical;
        kwargs["continuous"] = continuous;
        kwargs["threshold"] = self.attr(threshold);
        kwargs["protected"] = protected_name;
        if (measures) {
            kwargs["cont_cont_measure"] = self.attr("continuous_continuous_measure");
            kwargs["binary_cont_measure"] = self.attr("binary_continuous_measure");
            kwargs["cat_cat_measure"] = self.attr("categorical_categorical_measure");
            kwargs["cat_cont_measure"] = self.attr("categorical_continuous_measure");
        }
        kwargs["encoders"] = encoder;
        return kwargs;
    };
    auto groups = [&](py::dict kwargs) {
        kwargs["privileged"] = bias_params.attr("privileged");
        kwargs["unprivileged"] = bias_params.attr("unprivileged");
        kwargs["positive_class"] = positive;
        kwargs["negative_class"] = negative;
        return kwargs;
    };
    py::dict proxy_args = common("proxy_threshold", true);
    py::dict correlation_args = groups(common("correlation_threshold", true));
    py::object target_values = split_part(dataset, training, "target");

    py::object proxy_tree = bridge::import_attr(kTreeModule, "ProxyIssueDecisionTree");
    py::object correlation_tree = bridge::import_attr(kTreeModule, "CorrelationIssueDecisionTree");
    py::object skew_tree = bridge::import_attr(kTreeModule, "SkewIssueDecisionTree");
    {
        // Every tree reads the same table and label vectors: each column is read once.
        algorithms::decisiontree::SharedReads reads(data, {protected_values, target_values});
        auto grow = [&](py::object tree, py::object y, py::dict settings, bool depth) {
            py::dict kwargs = settings.attr("copy")();
            kwargs["x"] = data;
            kwargs["y"] = y;
            if (depth) {
                kwargs["max_depth"] = self.attr("max_tree_depth");
            }
            kwargs["min_samples"] = self.attr("group_threshold");
            return bridge::call(tree, py::tuple(), kwargs);
        };
        for (py::handle feature : data.attr("columns")) {
            if (bridge::compare(feature, protected_name, Py_EQ)) {
                continue;
            }
            proxy_args["score_feature"] = feature;
            correlation_args["score_feature"] = feature;
            log.attr("info")("Checking proxy for feature " + bridge::str(feature));
            py::object proxy = grow(proxy_tree, protected_values, proxy_args, true);
            py::object proxy_measure = proxy.attr("score_measure");
            log.attr("info")("Calculated proxy using " + bridge::str(measure_name(proxy_measure)));
            measure_dict["proxy"][feature] = proxy_measure;
            log.attr("info")("Checking correlation for feature " + bridge::str(feature));
            py::object correlation = grow(correlation_tree, target_values, correlation_args, true);
            py::object correlation_measure = correlation.attr("score_measure");
            log.attr("info")("Calculated correlation using " +
                             bridge::str(measure_name(correlation_measure)));
            measure_dict["correlation"][feature] = correlation_measure;
            merge_segments(segment_labels, proxy);
            merge_segments(segment_labels, correlation);
        }
        py::dict skew_args = groups(common("skew_threshold", false));
        log.attr("info")("Checking Skew");
        merge_segments(segment_labels, grow(skew_tree, target_values, skew_args, false));
    }
    store.attr("segmentation_function") = py::str("tree_segmentation");
    store.attr("measure_dict") = measure_dict;
    if (py::len(segment_labels) == 0) {
        segment_labels["All"] = np.attr("ones")(py::len(target_values), "dtype"_a = "bool");
    }
    py::list labels;
    py::dict masks, rules;
    std::size_t label = 0;
    for (auto item : segment_labels) {
        py::int_ key(label++);
        labels.append(key);
        masks[key] = item.second;
        rules[key] = item.first;
    }
    if (py::hasattr(store, "segment_masks")) {
        py::object merged = bridge::builtin("dict")(store.attr("segment_masks"));
        merged.attr("update")(masks);
        store.attr("segment_masks") = merged;
        py::object merged_rules = bridge::builtin("dict")(store.attr("segment_business_rules"));
        merged_rules.attr("update")(rules);
        store.attr("segment_business_rules") = merged_rules;
    } else {
        store.attr("segment_masks") = masks;
        store.attr("segment_business_rules") = rules;
    }
    if (py::hasattr(store, "all_segment_labels")) {
        py::object stored = store.attr("all_segment_labels");
        stored.attr("extend")(labels);
        store.attr("all_segment_labels") = stored;
    } else {
        store.attr("all_segment_labels") = labels;
    }
}

// =============================================================================================
// End of tree segments.
// =============================================================================================

// Steps whose work lands later ---------------------------------------------------------------

[[noreturn]] void not_available(const std::string &what) {
    bridge::raise(PyExc_NotImplementedError,
                  what + " is not available yet in this version of tamrix_helmsy.");
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The steps of the bias, debias, bias-source, repair and leakage pipelines";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "collections", {"Counter"});
    bridge::import_names(m, "logging", {"Logger"});
    bridge::import_names(m, "typing", {"Callable", "List"});
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.step", {"Step"});
    bridge::import_names(m, "tamrix_helmsy.core.models.model", {"Model"});
    bridge::import_names(m, "tamrix_helmsy.core.utils", {"flag_biased_groups", "split_dataset"});
    bridge::import_names(m, "tamrix_helmsy.core.issues",
                         {"IssueAggregate", "IssueBuilder", "SegmentBuilder"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.pandas.bias_pandas_dataset",
                         {"BiasPandasDataset"});
    bridge::import_names(m, "tamrix_helmsy.core.measures",
                         {"Measure", "pearsons", "cramersv", "pointbiserial", "rankbiserial"});
    bridge::import_names(m, "tamrix_helmsy.core.metrics.accuracy", {"accuracy", "true_pos_rate"});
    bridge::import_names(m, "tamrix_helmsy.core.metrics.bias", {"equal_opportunity"});
    bridge::import_names(m, "tamrix_helmsy.core.metrics.metrics",
                         {"metric_diff", "metric_protected", "predictions_changed"});

    const std::string execute_params = "self, log: Logger, pipeline: Pipeline, **kwargs";
    const std::string execute_plain = "self, log: Logger, pipeline: Pipeline";
    // `execute` of a step: `body(self, log, pipeline)`, with or without further keywords.
    using Body = std::function<void(py::object, py::object, py::object)>;
    auto execute = [&](bool with_kwargs, Body body) {
        if (with_kwargs) {
            return Function("execute", execute_params)
                .returns("None")
                .impl([body](py::object self, py::object log, py::object pipeline, py::dict) {
                    body(self, log, pipeline);
                });
        }
        return Function("execute", execute_plain)
            .returns("None")
            .impl([body](py::object self, py::object log, py::object pipeline) {
                body(self, log, pipeline);
            });
    };
    // The `execute` of a step whose work lands later.
    auto pending = [&](const char *cls, bool with_kwargs) {
        const std::string what = std::string(cls) + ".execute";
        return execute(with_kwargs,
                       [what](py::object, py::object, py::object) { not_available(what); });
    };
    // A constructor that stores its parameters as attributes, under the names `attributes`
    // gives (in that order, each naming the parameter whose value it takes; default: all
    // parameters under their own names, in order), then runs `finish`.
    using Finish = std::function<void(py::object)>;
    auto storing = [](const std::string &params,
                      std::vector<std::pair<std::string, std::string>> attributes = {},
                      Finish finish = nullptr) {
        std::vector<std::string> names = bridge::parameter_names(params);
        names.erase(names.begin());
        if (attributes.empty()) {
            for (const std::string &name : names) {
                attributes.emplace_back(name, name);
            }
        }
        std::vector<std::pair<std::string, std::size_t>> plan;
        for (const auto &[attribute, parameter] : attributes) {
            const auto at = std::find(names.begin(), names.end(), parameter);
            plan.emplace_back(attribute, static_cast<std::size_t>(at - names.begin()));
        }
        return Function("__init__", params).returns("None").impl([plan, finish](py::args args) {
            py::object self = args[0];
            for (const auto &[attribute, position] : plan) {
                self.attr(attribute.c_str()) = args[position + 1];
            }
            if (finish) {
                finish(self);
            }
        });
    };
    // Replaces a list setting that tests false by a new list of `items`.
    auto default_list = [](const char *attribute, std::function<py::list()> items) {
        return [attribute, items](py::object self) {
            if (!bridge::truthy(self.attr(attribute))) {
                self.attr(attribute) = items();
            }
        };
    };
    py::dict g = m.attr("__dict__");
    auto list_of = [g](const char *name) {
        return [g, name]() {
            py::list items;
            items.append(g[name]);
            return items;
        };
    };
    auto step = [](const char *name, const char *doc) {
        ClassDef def(name);
        def.bases("Step").doc(doc);
        return def;
    };

    py::list default_metrics;
    default_metrics.append(m.attr("true_pos_rate"));

    step("FitModelStep", "Fits the pipeline's model on the given features and target.")
        .method(storing("self, x, y, refit=True"))
        .method(execute(true, &fit_model))
        .build(m);

    step("CalculateMetricsStep", "Computes metrics of one split overall, per protected group and "
                                 "as the difference between the groups.")
        .method(storing("self, x=None, pred=None, label=None, protected=None, bias_params=None, "
                        "metrics: List = _default_metrics")
                    .scope("_default_metrics", default_metrics))
        .method(execute(true, &calculate_metrics))
        .build(m);

    step("GetGroupLabelStep", "Divides the training rows into segments by clustering, by labels "
                              "the user supplies, or by the levels of the categorical features.")
        .method(storing("self, nr_groups=None, cluster_labels=None, group_def=None"))
        .method(execute(false, [g](py::object self, py::object log,
                                   py::object pipeline) { group_labels(g, self, log, pipeline); }))
        .build(m);

    bridge::def(m, Function("generate_cluster_labels", "data, seed=2, **kwargs")
                       .doc("K-means cluster labels of the rows of `data` (nr_groups clusters, 10 "
                            "by default), as a NumPy array.")
                       .impl(&cluster_labels_of));

    step("FitSegmentStep", "Fits a model to every segment of the training data and computes "
                           "per-segment fit metrics and the bias metric that ranks the segments.")
        .method(storing("self, model: Model, fit_metrics: List = None, "
                        "bias_metric: Callable = true_pos_rate, train_model_segment: bool = False",
                        {}, default_list("fit_metrics", list_of("accuracy"))))
        .method(execute(false, &fit_segments))
        .build(m);

    step("RankBiasedSegmentsStep", "Flags the most biased segments from the per-segment bias "
                                   "metric.")
        .method(storing("self, cutoff=0.4"))
        .method(execute(true, &rank_biased_segments))
        .build(m);

    step("ResampleBiasedSegmentsStep",
         "Equalises the outcome counts of the privileged and unprivileged rows in the segments "
         "named in feature_list or flagged as biased.")
        .method(storing("self, ratio_resample=1, feature_list=None"))
        .method(execute(true,
                        [g](py::object self, py::object log, py::object pipeline) {
                            resample_segments(self, log, pipeline, Resampled::Biased,
                                              g["make_repaired_dataset"]);
                        }))
        .build(m);

    step("ResampleUnbiasedSegmentsStep",
         "Equalises the outcome counts of the privileged and unprivileged rows in the segments "
         "named in feature_list or not flagged as biased.")
        .method(storing("self, ratio_resample=1, feature_list=None"))
        .method(execute(true,
                        [g](py::object self, py::object log, py::object pipeline) {
                            resample_segments(self, log, pipeline, Resampled::Unbiased,
                                              g["make_repaired_dataset"]);
                        }))
        .build(m);

    step("ResampleCustomSegmentsStep",
         "Equalises the outcome counts of the privileged and unprivileged rows in segments the "
         "user defines as masks.")
        .method(storing("self, ratio_resample=1, segment_masks=None"))
        .method(execute(true,
                        [g](py::object self, py::object log, py::object pipeline) {
                            resample_segments(self, log, pipeline, Resampled::Custom,
                                              g["make_repaired_dataset"]);
                        }))
        .build(m);

    bridge::def(m, Function("resample_group",
                            "data, label, protected, positive_outcome, negative_outcome, "
                            "privileged, unprivileged, ratio, random_seed")
                       .doc("Resamples one segment's rows so that, for each outcome, the "
                            "privileged and unprivileged rows reach one common count.")
                       .impl(&resample_group));

    step("FitRepairedModelStep", "Fits the pipeline's model to a repaired dataset held in the "
                                 "store.")
        .method(storing("self, repaired_dataset_index=None, repaired_dataset_id=None, refit=True",
                        {{"refit", "refit"},
                         {"repaired_dataset_index", "repaired_dataset_index"},
                         {"repaired_dataset_id", "repaired_dataset_id"}}))
        .method(execute(true, &fit_repaired_model))
        .build(m);

    step("CalculateRepairedMetricsStep", "Computes the pipeline's metrics on a repaired dataset "
                                         "held in the store.")
        .method(storing("self, repaired_dataset_index=None, repaired_dataset_id=None, pred=None, "
                        "step_metrics: List = None"))
        .method(execute(true, &calculate_repaired_metrics))
        .build(m);

    step("CalculatePipelineChangeStatsStep",
         "Summarises how the validation predictions change between a baseline pipeline and the "
         "pipeline with a repaired dataset.")
        .method(storing("self, baseline_pipeline=None, metrics: List = None",
                        {{"metrics", "metrics"}, {"baseline_pipeline", "baseline_pipeline"}},
                        default_list("metrics", list_of("predictions_changed"))))
        .method(execute(true, &calculate_change_stats))
        .build(m);

    py::object make_binned = bridge::def(
        m,
        Function("make_binned_dataset",
                 "parent_dataset, x_train_b, y_train_b, protected_train_b, x_valid_b, y_valid_b, "
                 "protected_valid_b, x_test_b, y_test_b, protected_test_b, col, name")
            .doc(" create a binned dataset")
            .impl([](py::args a) {
                return derived_dataset(a[0], py::dict("x_train"_a = a[1], "y_train"_a = a[2],
                                                      "protected_train"_a = a[3],
                                                      "x_valid"_a = a[4], "y_valid"_a = a[5],
                                                      "protected_valid"_a = a[6], "x_test"_a = a[7],
                                                      "y_test"_a = a[8], "protected_test"_a = a[9],
                                                      "col"_a = a[10], "name"_a = a[11]));
            }));

    step("BinningStep", "Replaces the continuous features of the dataset by the numbers of their "
                        "quantile bins.")
        .method(storing("self, binning_quantiles: List = None", {},
                        default_list("binning_quantiles",
                                     [] {
                                         py::list levels;
                                         levels.append(py::int_(0));
                                         for (int i = 1; i < 10; ++i) {
                                             levels.append(py::float_(i / 10.0));
                                         }
                                         return levels;
                                     })))
        .method(execute(false,
                        [make_binned](py::object self, py::object log, py::object pipeline) {
                            bin_dataset(self, log, pipeline, make_binned);
                        }))
        .build(m);

    bridge::def(m, Function("make_repaired_dataset",
                            "parent_dataset, x_train_r, y_train_r, protected_train_r, x_valid_r, "
                            "y_valid_r, protected_valid_r, x_test_r, protected_test_r, y_test_r, "
                            "col, name")
                       .doc("A repaired dataset: the given splits, continuing the parent's history "
                            "under its protected attribute's name.")
                       .impl([](py::args a) {
                           py::dict kwargs(
                               "x_train"_a = a[1], "y_train"_a = a[2], "protected_train"_a = a[3],
                               "x_valid"_a = a[4], "y_valid"_a = a[5], "protected_valid"_a = a[6],
                               "x_test"_a = a[7], "y_test"_a = a[9], "protected_test"_a = a[8],
                               "col"_a = a[10], "name"_a = a[11]);
                           kwargs["protected_name"] = a[0].attr("protected_name");
                           return derived_dataset(a[0], kwargs);
                       }));

    step("NearestNeighborsStep", "Finds the nearest neighbours of the training rows and writes "
                                 "their indices and distances to the store.")
        .method(storing("self, n_neighbors=10, scale_data=True",
                        {{"nr_neighbors", "n_neighbors"}, {"scale_data", "scale_data"}}))
        .method(pending("NearestNeighborsStep", false))
        .build(m);

    step("ProfilerStep", "Profiles every segment and feature of the training data against all "
                         "rows: entropy, relative entropy and a descriptive statistic.")
        .method(storing("self, descriptive_metric: Callable = np.mean, index_threshold=20, "
                        "limited_features_threshold=0.2, group_threshold=1000"))
        .method(execute(false, &profile_segments))
        .build(m);

    const std::string measure_params = "continuous_continuous_measure: Callable = pearsons, "
                                       "categorical_categorical_measure: Callable = cramersv, "
                                       "binary_continuous_measure: Callable = pointbiserial, "
                                       "categorical_continuous_measure: Callable = rankbiserial";
    step("ProtectedStatsStep",
         "Compares unprivileged with privileged rows in every segment and reports issues of six "
         "kinds.")
        .method(storing("self, low_priv_sample_threshold=0.8, low_unpriv_sample_threshold=0.8, "
                        "priv_skew_threshold=0.2, unpriv_skew_threshold=0.2, "
                        "limited_features_threshold=0.2, correlation_threshold=0.2, "
                        "proxy_threshold=0.5, group_threshold=1000, " +
                        measure_params))
        .method(execute(false, &protected_stats))
        .build(m);

    step("DataPipelineKPIsStep", "Computes the key performance indicators of a data pipeline.")
        .method(Function("__init__", "self").returns("None").impl([](py::object self) {
            self.attr("type") = py::str("data pipeline");
        }))
        .method(execute(false, [](py::object, py::object log,
                                  py::object pipeline) { data_pipeline_kpis(log, pipeline); }))
        .build(m);

    step("DebiasPipelineKPIsStep", "Computes the key performance indicators of a debias pipeline.")
        .method(Function("__init__", "self").returns("None").impl([](py::object self) {
            self.attr("type") = py::str("debias pipeline");
        }))
        .method(execute(false, [](py::object, py::object log,
                                  py::object pipeline) { debias_pipeline_kpis(log, pipeline); }))
        .build(m);

    const std::string leakage_params =
        "self, issue_metric: Callable = np.corrcoef, issue_threshold=0.9, group_threshold=1000";
    const std::vector<std::pair<std::string, std::string>> leakage_attributes = {
        {"group_threshold", "group_threshold"},
        {"issue_threshold", "issue_threshold"},
        {"issue_metric", "issue_metric"}};
    step("TargetLeakageStep", "Finds features used by the model that are highly correlated with "
                              "the target.")
        .method(storing(leakage_params, leakage_attributes))
        .method(
            execute(false, [g](py::object self, py::object,
                               py::object pipeline) { find_leakage(self, pipeline, false, g); }))
        .build(m);
    step("DemographicLeakageStep", "Finds features used by the model that are highly correlated "
                                   "with the protected attribute.")
        .method(storing(leakage_params, leakage_attributes))
        .method(execute(false, [g](py::object self, py::object,
                                   py::object pipeline) { find_leakage(self, pipeline, true, g); }))
        .build(m);

    step("GetTreeSegmentLabelStep",
         "Finds segments with the proxy, correlation and skew issue trees.")
        .method(storing("self, proxy_threshold=0.5, skew_threshold=0.2, correlation_threshold=0.2, "
                        "group_threshold=1000, max_tree_depth=5, " +
                        measure_params))
        .method(execute(false, &tree_segment_labels))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.pipelines.steps",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::pipelines::steps
