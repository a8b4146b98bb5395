// tamrix_helmsy.core.pipelines.steps: the key performance indicators of the data and debias
// pipelines, from the false-negative counts of the privileged and unprivileged groups.
#include <limits>
#include <optional>
#include <string>

#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "tamrix_helmsy/core/metrics/group_comparison_internal.hpp"
#include "tamrix_helmsy/core/metrics/labels_internal.hpp"
#include "tamrix_helmsy/core/pipelines/steps_internal.hpp"

namespace tamrix_helmsy::core::pipelines::steps {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::numpy;
using bridge::pandas;
using metrics::comparison::GroupComparison;

namespace {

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

} // namespace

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

namespace {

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

} // namespace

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

} // namespace tamrix_helmsy::core::pipelines::steps
