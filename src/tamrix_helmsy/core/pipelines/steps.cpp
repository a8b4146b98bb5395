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
#include "tamrix_helmsy/core/metrics/group_comparison_internal.hpp"
#include "tamrix_helmsy/core/metrics/labels_internal.hpp"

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
        .method(pending("GetGroupLabelStep", false))
        .build(m);

    bridge::def(m, Function("generate_cluster_labels", "data, seed=2, **kwargs")
                       .doc("K-means cluster labels of the rows of `data` (nr_groups clusters, 10 "
                            "by default), as a NumPy array.")
                       .impl([](py::object, py::object, py::dict) -> py::object {
                           not_available("generate_cluster_labels");
                       }));

    step("FitSegmentStep", "Fits a model to every segment of the training data and computes "
                           "per-segment fit metrics and the bias metric that ranks the segments.")
        .method(storing("self, model: Model, fit_metrics: List = None, "
                        "bias_metric: Callable = true_pos_rate, train_model_segment: bool = False",
                        {}, default_list("fit_metrics", list_of("accuracy"))))
        .method(pending("FitSegmentStep", false))
        .build(m);

    step("RankBiasedSegmentsStep", "Flags the most biased segments from the per-segment bias "
                                   "metric.")
        .method(storing("self, cutoff=0.4"))
        .method(pending("RankBiasedSegmentsStep", true))
        .build(m);

    step("ResampleBiasedSegmentsStep",
         "Equalises the outcome counts of the privileged and unprivileged rows in the segments "
         "named in feature_list or flagged as biased.")
        .method(storing("self, ratio_resample=1, feature_list=None"))
        .method(pending("ResampleBiasedSegmentsStep", true))
        .build(m);

    step("ResampleUnbiasedSegmentsStep",
         "Equalises the outcome counts of the privileged and unprivileged rows in the segments "
         "named in feature_list or not flagged as biased.")
        .method(storing("self, ratio_resample=1, feature_list=None"))
        .method(pending("ResampleUnbiasedSegmentsStep", true))
        .build(m);

    step("ResampleCustomSegmentsStep",
         "Equalises the outcome counts of the privileged and unprivileged rows in segments the "
         "user defines as masks.")
        .method(storing("self, ratio_resample=1, segment_masks=None"))
        .method(pending("ResampleCustomSegmentsStep", true))
        .build(m);

    bridge::def(m, Function("resample_group",
                            "data, label, protected, positive_outcome, negative_outcome, "
                            "privileged, unprivileged, ratio, random_seed")
                       .doc("Resamples one segment's rows so that, for each outcome, the "
                            "privileged and unprivileged rows reach one common count.")
                       .impl([](py::args) -> py::object { not_available("resample_group"); }));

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
        .method(pending("ProfilerStep", false))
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
        .method(pending("ProtectedStatsStep", false))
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
        .method(pending("DebiasPipelineKPIsStep", false))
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
        .method(pending("TargetLeakageStep", false))
        .build(m);
    step("DemographicLeakageStep", "Finds features used by the model that are highly correlated "
                                   "with the protected attribute.")
        .method(storing(leakage_params, leakage_attributes))
        .method(pending("DemographicLeakageStep", false))
        .build(m);

    step("GetTreeSegmentLabelStep",
         "Finds segments with the proxy, correlation and skew issue trees.")
        .method(storing("self, proxy_threshold=0.5, skew_threshold=0.2, correlation_threshold=0.2, "
                        "group_threshold=1000, max_tree_depth=5, " +
                        measure_params))
        .method(execute(
            false,
            [](py::object, py::object, py::object) {
                // The issue trees are imported only when the step runs.
                const char *trees = "tamrix_helmsy.core.algorithms.decisiontree";
                if (bridge::import_attr("importlib.util", "find_spec")(trees).is_none()) {
                    bridge::raise(
                        PyExc_NotImplementedError,
                        std::string("GetTreeSegmentLabelStep.execute needs the issue trees "
                                    "of ") +
                            trees +
                            ", which are not available yet in this version of "
                            "tamrix_helmsy.");
                }
                for (const char *tree : {"CorrelationIssueDecisionTree", "ProxyIssueDecisionTree",
                                         "SkewIssueDecisionTree"}) {
                    bridge::import_attr(trees, tree);
                }
                not_available("GetTreeSegmentLabelStep.execute");
            }))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.pipelines.steps",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::pipelines::steps
