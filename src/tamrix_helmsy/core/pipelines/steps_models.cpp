// tamrix_helmsy.core.pipelines.steps: the model steps. Fitting the pipeline's model (on the
// dataset or on a repaired one), the metrics of a split overall, per group and as the difference
// between the groups, and the change of the predictions between a baseline pipeline and this one.
// With the library's own metrics the metric steps take the group counts of all metrics from one
// native pass over the rows (tamrix_helmsy.core.metrics.metrics shares it); a user's metric is
// called exactly as `metric_protected` and `metric_diff` call it.
#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "tamrix_helmsy/core/metrics/group_comparison_internal.hpp"
#include "tamrix_helmsy/core/pipelines/steps_internal.hpp"

namespace tamrix_helmsy::core::pipelines::steps {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::numpy;
using bridge::pandas;
using metrics::comparison::GroupComparison;

namespace {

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

} // namespace

// Tolerated inputs ---------------------------------------------------------------------------

// Logs `message` through the logger's `exception`, with the type, value and traceback of
// `error`: the record is made outside the handler of the error, so they are handed over.
void log_exception(py::handle log, const char *message, const py::error_already_set &error) {
    py::object trace = error.trace() ? error.trace() : py::none();
    log.attr("exception")(message,
                          "exc_info"_a = py::make_tuple(error.type(), error.value(), trace));
}

namespace {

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

} // namespace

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

namespace {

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

} // namespace

namespace {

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

} // namespace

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

namespace {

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

} // namespace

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

} // namespace tamrix_helmsy::core::pipelines::steps
