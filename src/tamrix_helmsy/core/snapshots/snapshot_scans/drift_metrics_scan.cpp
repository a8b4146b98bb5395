// tamrix_helmsy.core.snapshots.snapshot_scans.drift_metrics_scan: the feature drift and the
// target drift scans of a snapshot's base and comparison datasets, and their threshold test.
//
// Every selected drift measure compares a feature's (or the target's) values in the base
// dataset with its values in the comparison dataset; a continuous column is binned on edges
// common to both datasets. With the built-in measures, the passes over the data (statistics of
// both columns, the bucket counts, the Kolmogorov-Smirnov statistic) run in native kernels
// without the GIL, rows spread over threads, reading the datasets' columns where they lie; the
// small formulas over the bucket shares and the p-value of the statistic are then the very
// NumPy and SciPy calls one measure call makes, so the values equal the per-call road's. Any
// other measure, and any column the kernels do not read, takes the per-call road: the measure
// is called with the two columns.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/columns_internal.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/categories.hpp"
#include "kernels/chain.hpp"
#include "kernels/ks.hpp"
#include "kernels/parallel.hpp"
#include "kernels/sample_stats.hpp"
#include "tamrix_helmsy/core/calculation_handlers_internal.hpp"
#include "tamrix_helmsy/core/datasets/utils_internal.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/abstract_scan_internal.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/drift_road_internal.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/drift_threshold.hpp"

namespace tamrix_helmsy::core::snapshots::snapshot_scans::drift_metrics_scan {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ArrayView;
using bridge::ClassDef;
using bridge::Function;
using kernels::parallel::Pool;
namespace stats = kernels::sample_stats;
namespace threshold = drift_threshold;

namespace {

constexpr const char *kNoDatasets =
    "A drift scan requires a snapshot with a dataset and a matching comparison dataset.";
constexpr const char *kNoMeasures = "No appplicable drift measures available.";
constexpr const char *kNoFeatures = "Cannot run feature drift as the datasets  have no features "
                                    "in common present in  specified feature list.";
// SciPy's ks_2samp computes an exact p-value up to this sample size, an asymptotic one above.
constexpr std::size_t kExactKs = 10000;

// The objects the native road stands in for, taken when the module is imported.
struct Builtins {
    py::object psi;
    py::object jensen_shannon;
    py::object kolmogorov_smirnov;
    py::object default_handler;
};

const Builtins &builtins() {
    static const Builtins *found = [] {
        auto *b = new Builtins();
        py::object measures = bridge::import_module("tamrix_helmsy.core.measures.drift_measures");
        b->psi = measures.attr("psi");
        b->jensen_shannon = measures.attr("jensen_shannon");
        b->kolmogorov_smirnov = measures.attr("kolmogorov_smirnov");
        b->default_handler = bridge::import_attr("tamrix_helmsy.core.calculation_handlers",
                                                 "default_histogram_handler");
        return b;
    }();
    return *found;
}

// Pandas datasets whose pooled statistics (row count, deviation, extremes) are their own
// columns' as the kernels compute them: no subclass changes how they are read.
bool pandas_statistics(py::handle dataset) {
    py::object mixin = bridge::import_attr("tamrix_helmsy.core.datasets.pandas.base_pandas_dataset",
                                           "BasePandasDatasetMixin");
    if (!py::isinstance(dataset, mixin)) {
        return false;
    }
    py::object getattr = bridge::builtin("getattr");
    py::object cls = py::type::of(dataset);
    for (const char *name : {"feature", "get_segment_data", "feature_combined_std", "feature_max",
                             "feature_min", "number_of_samples", "target"}) {
        if (!getattr(cls, name).is(getattr(mixin, name))) {
            return false;
        }
    }
    return true;
}

bool numeric_kind(const ArrayView *view) {
    return view != nullptr &&
           (view->kind() == ArrayView::Kind::Float64 || view->kind() == ArrayView::Kind::Int64);
}

// SciPy's asymptotic p-value of a two-sided statistic d for samples of n1 and n2 values, as
// ks_2samp makes it.
py::object ks_pvalue(double d, std::size_t n1, std::size_t n2) {
    py::object np = bridge::import_module("numpy");
    const double m = static_cast<double>(std::max(n1, n2));
    const double n = static_cast<double>(std::min(n1, n2));
    const double en = m * n / (m + n);
    py::object kstwo = bridge::import_attr("scipy.stats", "kstwo");
    py::object prob = kstwo.attr("sf")(np.attr("float64")(d), np.attr("round")(py::float_(en)));
    return np.attr("clip")(prob, 0, 1);
}

// The Kolmogorov-Smirnov statistic of one column, counted without the interpreter (on the
// calling thread or on another one, while the interpreter goes on with other columns), and the
// sample sizes its p-value needs. A statistic that stays NaN (a sample with a missing value)
// gives SciPy's NaN p-value, as ks_2samp propagates NaN.
struct KsJob {
    std::function<double(Pool *)> count;
    std::size_t n1 = 0;
    std::size_t n2 = 0;
    double d = 0.0;

    void run(Pool *pool) {
        d = count ? count(pool) : std::nan("");
        count = nullptr; // frees what the count read (the coded categories)
    }
};

// Runs statistics on a thread of its own, in the order they come, with a pool of its own.
class KsWorker {
public:
    KsWorker() : pool_(kernels::parallel::default_threads()), thread_([this] { loop(); }) {}
    ~KsWorker() {
        if (thread_.joinable()) {
            close();
            thread_.join();
        }
    }
    KsWorker(const KsWorker &) = delete;
    KsWorker &operator=(const KsWorker &) = delete;

    void add(std::shared_ptr<KsJob> job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

    // Waits for every statistic added; rethrows what a count threw.
    void finish() {
        if (thread_.joinable()) {
            close();
            thread_.join();
        }
        if (error_) {
            std::exception_ptr error = error_;
            error_ = nullptr;
            std::rethrow_exception(error);
        }
    }

private:
    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        ready_.notify_one();
    }

    void loop() {
        for (;;) {
            std::shared_ptr<KsJob> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
                if (jobs_.empty()) {
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            try {
                if (!error_) {
                    job->run(&pool_);
                }
            } catch (...) {
                error_ = std::current_exception();
            }
        }
    }

    Pool pool_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<KsJob>> jobs_;
    bool closed_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

class NativeColumn {
public:
    NativeColumn(py::object base, py::object comparison, Pool *pool)
        : a_(base), b_(comparison), pool_(pool) {
        va_ = ArrayView::values_of(a_);
        vb_ = ArrayView::values_of(b_);
        if (same_kind()) {
            // One pass: both columns' summaries and the pooled sum the deviation starts from.
            py::gil_scoped_release nogil;
            moments_ = va_->kind() == ArrayView::Kind::Float64 ? moments<double>()
                                                               : moments<std::int64_t>();
            sa_ = moments_.parts[0];
            sb_ = moments_.parts[1];
        } else if (numeric()) {
            py::gil_scoped_release nogil;
            sa_ = summarize(*va_);
            sb_ = summarize(*vb_);
        }
    }

    bool numeric() const { return numeric_kind(va_.get()) && numeric_kind(vb_.get()); }
    bool same_kind() const { return numeric() && va_->kind() == vb_->kind(); }

    // The pooled statistics' edges, as calculate_histogram_bin_breakpoints makes them from
    // the datasets.
    std::optional<py::object> breakpoints(py::object count) {
        if (!same_kind() || sa_.present() == 0 || sb_.present() == 0) {
            return std::nullopt; // different types join as floats; no value has no extremes
        }
        if (va_->kind() == ArrayView::Kind::Int64 && !(sa_.integral && sb_.integral)) {
            return std::nullopt; // integers beyond 2^53: their extremes are not doubles
        }
        double deviation = 0.0;
        {
            py::gil_scoped_release nogil;
            deviation = va_->kind() == ArrayView::Kind::Float64 ? pooled_std<double>()
                                                                : pooled_std<std::int64_t>();
        }
        py::object builtins_max = bridge::builtin("max");
        py::object builtins_min = bridge::builtin("min");
        py::object high = builtins_max(scalar(*va_, sa_.max), scalar(*vb_, sb_.max));
        py::object low = builtins_min(scalar(*va_, sa_.min), scalar(*vb_, sb_.min));
        return datasets::utils::breakpoints_from(
            count, bridge::import_attr("numpy", "float64")(deviation), low, high, false);
    }

    // The default handler's shares over `edges`.
    std::optional<std::pair<py::object, py::object>> numeric_shares(py::object edges) {
        if (!numeric()) {
            return std::nullopt;
        }
        return std::make_pair(calculation_handlers::numeric_shares(a_, edges, pool_),
                              calculation_handlers::numeric_shares(b_, edges, pool_));
    }

    // The default handler's categorical shares: one bucket per value in order of first
    // appearance, counted as a Counter counts.
    std::optional<std::pair<py::object, py::object>> categorical_shares() {
        classes_ = datasets::utils::classes_of(a_, b_, false, false, pool_);
        if (!classes_) {
            return std::nullopt;
        }
        const std::size_t k = py::len(classes_->values);
        const std::size_t n1 = py::len(a_);
        std::span<const std::int32_t> codes(classes_->codes);
        std::vector<std::int64_t> counts_a;
        std::vector<std::int64_t> counts_b;
        {
            py::gil_scoped_release nogil;
            counts_a = kernels::categories::code_counts(codes.subspan(0, n1), k, pool_);
            counts_b = kernels::categories::code_counts(codes.subspan(n1), k, pool_);
        }
        return std::make_pair(share_list(counts_a, n1), share_list(counts_b, codes.size() - n1));
    }

    // The statistic kolmogorov_smirnov's p-value comes from, when it can be counted here and
    // SciPy would use its asymptotic formula.
    std::optional<KsJob> ks_job(bool categorical) {
        KsJob job;
        job.n1 = py::len(a_);
        job.n2 = py::len(b_);
        if (job.n1 == 0 || job.n2 == 0 || std::max(job.n1, job.n2) <= kExactKs) {
            return std::nullopt;
        }
        if (same_kind()) {
            if (sa_.missing > 0 || sb_.missing > 0) {
                return job; // NaN
            }
            stats::Summary both = sa_;
            both.merge(sb_);
            if (va_->kind() == ArrayView::Kind::Float64) {
                job.count = [a = va_->span<double>(), b = vb_->span<double>(), both](Pool *pool) {
                    return kernels::ks::statistic<double>(a, b, both, pool);
                };
            } else {
                job.count = [a = va_->span<std::int64_t>(), b = vb_->span<std::int64_t>(),
                             both](Pool *pool) {
                    return kernels::ks::statistic<std::int64_t>(a, b, both, pool);
                };
            }
            return job;
        }
        if (!categorical || !classes_) {
            return std::nullopt;
        }
        // Categories: the statistic depends only on how the values order, so each value can
        // stand as its rank among the distinct values.
        auto ranks = std::make_shared<std::vector<std::int64_t>>();
        if (!rank_classes(*ranks)) {
            return std::nullopt;
        }
        auto codes = std::make_shared<std::vector<std::int32_t>>(std::move(classes_->codes));
        classes_.reset();
        job.count = [codes, ranks, n1 = job.n1](Pool *pool) {
            std::vector<std::int64_t> coded(codes->size());
            for (std::size_t i = 0; i < coded.size(); ++i) {
                coded[i] = (*ranks)[static_cast<std::size_t>((*codes)[i])];
            }
            stats::Summary both;
            both.size = coded.size();
            both.min = 0;
            both.max = static_cast<double>(ranks->size() - 1);
            std::span<const std::int64_t> all(coded);
            return kernels::ks::statistic<std::int64_t>(all.subspan(0, n1), all.subspan(n1), both,
                                                        pool);
        };
        return job;
    }

private:
    stats::Summary summarize(const ArrayView &view) {
        if (view.kind() == ArrayView::Kind::Float64) {
            return stats::summarize(kernels::Chain<double>(view.span<double>()), pool_);
        }
        return stats::summarize(kernels::Chain<std::int64_t>(view.span<std::int64_t>()), pool_);
    }

    template <class T> kernels::Chain<T> joined() const {
        return kernels::Chain<T>(va_->span<T>(), vb_->span<T>());
    }
    template <class T> stats::Moments moments() { return stats::moments(joined<T>(), pool_); }
    template <class T> double pooled_std() {
        return stats::pooled_std(joined<T>(), moments_, pool_);
    }

    // An extreme as the dataset gives it: a NumPy scalar of the column's own type.
    static py::object scalar(const ArrayView &view, double value) {
        if (view.kind() == ArrayView::Kind::Int64) {
            return bridge::import_attr("numpy", "int64")(static_cast<std::int64_t>(value));
        }
        return bridge::import_attr("numpy", "float64")(value);
    }

    static py::list share_list(const std::vector<std::int64_t> &counts, std::size_t n) {
        py::list shares;
        if (n == 0) {
            return shares;
        }
        for (std::int64_t count : counts) {
            shares.append(py::float_(static_cast<double>(count) / static_cast<double>(n)));
        }
        return shares;
    }

    // Each class's rank among the classes in the order NumPy's sort gives objects; false when
    // the classes have no such order here (missing values, values that do not compare).
    bool rank_classes(std::vector<std::int64_t> &ranks) {
        const std::size_t k = py::len(classes_->values);
        for (py::handle value : classes_->values) {
            if (threshold::is_missing(value)) {
                return false;
            }
        }
        py::object order;
        try {
            order = bridge::builtin("sorted")(bridge::builtin("range")(k),
                                              "key"_a = classes_->values.attr("__getitem__"));
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_TypeError)) {
                throw;
            }
            return false;
        }
        ranks.assign(k, 0);
        std::int64_t position = 0;
        for (py::handle code : order) {
            ranks[code.cast<std::size_t>()] = position++;
        }
        return true;
    }

    py::object a_;
    py::object b_;
    Pool *pool_;
    std::unique_ptr<ArrayView> va_;
    std::unique_ptr<ArrayView> vb_;
    stats::Moments moments_;
    stats::Summary sa_;
    stats::Summary sb_;
    std::optional<datasets::utils::Classes> classes_;
};

// One column's results, in the order of the measures; the p-values of kolmogorov_smirnov wait
// for their statistic, counted elsewhere.
struct ColumnResults {
    py::list out;
    std::shared_ptr<KsJob> ks;
    std::vector<std::size_t> ks_slots;
    std::shared_ptr<NativeColumn> column; // what the statistic reads stays alive until counted

    void finish() {
        if (!ks) {
            return;
        }
        py::object record =
            bridge::import_attr("tamrix_helmsy.core.measures.drift_measures", "DriftMeasure");
        for (std::size_t slot : ks_slots) {
            out[slot] = record(builtins().kolmogorov_smirnov.attr("__name__"),
                               ks_pvalue(ks->d, ks->n1, ks->n2));
        }
        ks.reset();
        column.reset();
    }
};

// The measures of one column: breakpoints for a continuous column (logged through `logged`),
// then every measure's result, in the order of the measures. `breakpoints_of` gives the
// per-call road's breakpoints. A statistic is counted by `worker` when one is given (the
// results are then complete once it has counted and they are finished), otherwise here.
ColumnResults measure_column(py::object a, py::object b, bool categorical, py::list functions,
                             py::dict kwargs, Pool *pool, bool pandas_stats, py::object count,
                             const std::function<py::object()> &breakpoints_of,
                             const std::function<void(py::object)> &logged, KsWorker *worker) {
    const Builtins &native = builtins();
    std::shared_ptr<NativeColumn> column;
    bool want_shares = false;
    bool want_ks = false;
    if (pool != nullptr) {
        py::object handlers = bridge::import_module("tamrix_helmsy.core.calculation_handlers");
        const bool default_binning =
            handlers.attr("get_histogram_calculator")(py::type::of(a)).is(native.default_handler);
        const bool scipy_ks =
            handlers.attr("get_calculation_handler")("ks_2samp", py::type::of(a)).is_none();
        for (py::handle f : functions) {
            want_shares = want_shares ||
                          (default_binning && (f.is(native.psi) || f.is(native.jensen_shannon)));
            want_ks = want_ks || (scipy_ks && f.is(native.kolmogorov_smirnov));
        }
        if (want_shares || want_ks) {
            column = std::make_shared<NativeColumn>(a, b, pool);
        }
    }
    py::object breakpoints = py::none();
    if (!categorical) {
        std::optional<py::object> found;
        if (column && pandas_stats) {
            found = column->breakpoints(count);
        }
        breakpoints = found ? *found : breakpoints_of();
        logged(breakpoints);
    }
    std::optional<std::pair<py::object, py::object>> shares;
    ColumnResults results;
    if (column && want_shares) {
        shares = categorical ? column->categorical_shares() : column->numeric_shares(breakpoints);
    }
    if (column && want_ks) {
        if (categorical && !column->numeric() && !shares) {
            column->categorical_shares(); // codes the categories for the ranks
        }
        if (std::optional<KsJob> job = column->ks_job(categorical)) {
            results.ks = std::make_shared<KsJob>(std::move(*job));
            results.column = column;
            if (worker != nullptr) {
                worker->add(results.ks);
            } else {
                py::gil_scoped_release nogil;
                results.ks->run(pool);
            }
        }
    }
    for (py::handle f : functions) {
        py::object name = f.attr("__name__");
        if (shares && (f.is(native.psi) || f.is(native.jensen_shannon))) {
            // The measure as its binning wrapper would call it with these shares.
            results.out.append(f.attr("__wrapped__")(shares->first, shares->second,
                                                     "is_categorical"_a = categorical,
                                                     "breakpoints"_a = breakpoints));
        } else if (results.ks && f.is(native.kolmogorov_smirnov)) {
            results.ks_slots.push_back(py::len(results.out));
            results.out.append(py::none());
        } else {
            // The measure itself, with both columns and every option.
            py::dict call_kwargs;
            call_kwargs["is_categorical"] = py::bool_(categorical);
            call_kwargs["breakpoints"] = breakpoints;
            py::object one = py::reinterpret_borrow<py::object>(f);
            py::object measure = bridge::import_attr("functools", "partial")(one, a, b);
            results.out.append(
                threshold::call_with_extras(measure, bridge::str(name), call_kwargs, kwargs));
        }
    }
    return results;
}

bool debugging(py::object log) {
    return bridge::truthy(log.attr("isEnabledFor")(bridge::import_attr("logging", "DEBUG")));
}

// Further keywords the native road may leave out: the built-in measures drop every keyword they
// do not name, and their binning reads none but the samples once breakpoints are given. The
// samples' own names, and the options the road sets itself, reach the per-call road, which
// refuses them as the host refuses a doubled argument.
bool ignorable(py::dict kwargs) {
    for (auto item : kwargs) {
        const std::string key = bridge::str(item.first);
        if (key == "expected_dist" || key == "new_dist" || key == "is_categorical" ||
            key == "breakpoints") {
            return false;
        }
    }
    return true;
}

// The measured values of one column under their measures' names, the later of two equal names
// kept.
py::dict by_name(py::object functions, py::list results) {
    py::dict out;
    std::size_t i = 0;
    for (py::handle f : functions) {
        out[f.attr("__name__")] = results[i++];
    }
    return out;
}

py::object calculate_drift_measures(py::dict g, py::object snapshot, py::object features,
                                    py::object drift_functions, py::object log, py::dict kwargs) {
    drift_road::DriftRun run(snapshot.attr("dataset"), snapshot.attr("comparison_dataset"),
                             drift_functions, log, kwargs);
    py::object categorical_features = run.base().attr("categorical_features");
    // Without debug lines to keep in the order of the features, the statistics are counted
    // while further features are measured, and the values are read once all are counted.
    const bool later = !run.debug();
    std::vector<std::pair<py::object, py::list>> lists;
    py::dict result;
    auto record = [&](py::object name, py::list values) {
        py::dict measured = by_name(drift_functions, values);
        py::dict inner;
        for (auto item : measured) {
            inner[item.first] = item.second;
            if (run.debug()) {
                log.attr("debug")("Calculated drift measure '" + bridge::str(item.first) +
                                  "' for " + bridge::str(name) + " - " + bridge::str(inner));
            }
        }
        result[name] = inner;
    };
    for (py::handle feature : features) {
        py::object name = py::reinterpret_borrow<py::object>(feature);
        result[name] = py::dict();
        py::object a = run.base().attr("feature")(name);
        py::object b = run.comparison().attr("feature")(name);
        py::list values = run.measure(name, a, b, categorical_features.contains(name), 1, later);
        if (later) {
            lists.emplace_back(name, values);
        } else {
            record(name, values);
        }
    }
    run.finish();
    for (auto &[name, values] : lists) {
        record(name, values);
    }
    return result;
}

py::object calculate_target_drift_measures(py::dict g, py::object snapshot,
                                           py::object drift_functions, py::object log,
                                           py::dict kwargs) {
    drift_road::DriftRun run(snapshot.attr("dataset"), snapshot.attr("comparison_dataset"),
                             drift_functions, log, kwargs);
    py::object a = run.base().attr("target");
    py::object b = run.comparison().attr("target");
    const bool categorical = bridge::truthy(run.base().attr("target_categorical"));
    py::object name = run.base().attr("target_name");
    py::dict measured = by_name(drift_functions, run.measure(name, a, b, categorical));
    if (run.debug()) {
        for (auto item : measured) {
            log.attr("debug")("Calculated drift measure '" + bridge::str(item.first) + "' for " +
                              bridge::str(name) + " - " + bridge::str(item.second));
        }
    }
    return measured;
}

// The features a scan measures: the given list, else the snapshot's significant features, else
// the features common to both datasets in text order.
py::list chosen_features(py::object snapshot, py::object features) {
    if (!features.is_none()) {
        return py::list(features);
    }
    py::list significant(snapshot.attr("significant_features"));
    if (py::len(significant) > 0) {
        return significant;
    }
    py::object comparison_names = snapshot.attr("comparison_dataset").attr("feature_names");
    py::list common;
    for (py::handle name : snapshot.attr("dataset").attr("feature_names")) {
        if (comparison_names.contains(name)) {
            common.append(name);
        }
    }
    return bridge::columns::sorted_values(common); // names of mixed types too
}

py::dict scan_parameters(py::dict g) {
    return threshold::measure_scan_parameters(g["DRIFT_MEASURES"], "drift_measures");
}

void require_datasets(py::object snapshot) {
    if (snapshot.attr("dataset").is_none() || snapshot.attr("comparison_dataset").is_none()) {
        bridge::raise_value_error(kNoDatasets);
    }
}

py::list selected_measures(py::dict g, py::object drift_measures) {
    py::list selected = threshold::select(g["DRIFT_MEASURES"], drift_measures);
    if (py::len(selected) == 0) {
        bridge::raise_value_error(kNoMeasures);
    }
    return selected;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Snapshot scans for feature and target drift";
    metric_threshold::import_scan_names(m, "tamrix_helmsy.core.measures", "DRIFT_MEASURES",
                                        "DriftMeasure");
    bridge::import_names(m, "tamrix_helmsy.core.datasets.utils",
                         {"calculate_histogram_bin_breakpoints"});
    bridge::import_names(m, "tamrix_helmsy.core.issues", {"IssueAggregate"});
    builtins();
    py::dict g = m.attr("__dict__");

    threshold::def_threshold_functions(m, "feature_drift");
    bridge::def(m, Function("calculate_drift_measures",
                            "snapshot, features: List[str], "
                            "drift_functions: List[Callable[..., DriftMeasure]], log, **kwargs")
                       .returns("Dict[str, Dict[str, DriftMeasure]]")
                       .doc("Every drift measure of every feature between the snapshot's base "
                            "and comparison datasets: feature -> measure name -> DriftMeasure.")
                       .impl([g](py::object snapshot, py::object features, py::object functions,
                                 py::object log, py::dict kwargs) {
                           return calculate_drift_measures(g, snapshot, features, functions, log,
                                                           kwargs);
                       }));
    bridge::def(
        m,
        Function("calculate_target_drift_measures",
                 "snapshot, drift_functions: List[Callable[..., DriftMeasure]], log, "
                 "**kwargs")
            .returns("Dict[str, DriftMeasure]")
            .doc("Every drift measure of the target between the snapshot's base and "
                 "comparison datasets: measure name -> DriftMeasure.")
            .impl([g](py::object snapshot, py::object functions, py::object log, py::dict kwargs) {
                return calculate_target_drift_measures(g, snapshot, functions, log, kwargs);
            }));

    py::object classmethod = bridge::builtin("classmethod");
    const std::string thresholds_param =
        "thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
        "drift_measures: Optional[List[str]] = None, "
        "ignore_lower_threshold: Optional[bool] = None, "
        "ignore_upper_threshold: Optional[bool] = None, ";

    auto common = [&](ClassDef &def, const char *scan_name, const char *description,
                      const char *type) {
        def.bases("AbstractSnapshotScan")
            .attr("SCAN_NAME", py::str(scan_name))
            .attr("log", m.attr("logging").attr("getLogger")(scan_name))
            .classmethod(abstract_scan::scan_type_method(g, type))
            .classmethod(abstract_scan::scan_name_method())
            .classmethod(abstract_scan::description_method(description))
            .classmethod(Function("get_scan_parameters", "cls")
                             .returns("Dict[str, Any]")
                             .impl([g](py::object) { return scan_parameters(g); }));
    };

    ClassDef feature_scan("DriftMetricScan");
    common(feature_scan, "scan_drift_metrics",
           "Scan for drift issues. This scans for issues in drift of features between the base "
           "dataset and the comparison dataset and in the snapshot.",
           "ACCURACY_METRICS");
    feature_scan.doc("Class for feature drift metrics snapshot scans.")
        .decorated(
            Function("execute", "cls, *, snapshot, " + thresholds_param +
                                    "features: Optional[List[str]] = None, "
                                    "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs")
                .returns("ScanResult")
                .impl([g](py::object cls, py::object snapshot, py::object thresholds,
                          py::object drift_measures, py::object ignore_lower,
                          py::object ignore_upper, py::object features, py::object limit,
                          py::dict kwargs) {
                    py::object log = cls.attr("log");
                    log.attr("info")("Starting scan execution.");
                    require_datasets(snapshot);
                    py::list selected = selected_measures(g, drift_measures);
                    py::list chosen = chosen_features(snapshot, features);
                    if (py::len(chosen) == 0) {
                        bridge::raise_value_error(kNoFeatures);
                    }
                    py::object base_names = snapshot.attr("dataset").attr("feature_names");
                    py::object comparison_names =
                        snapshot.attr("comparison_dataset").attr("feature_names");
                    for (py::handle name : chosen) {
                        if (!base_names.contains(name) || !comparison_names.contains(name)) {
                            bridge::raise_value_error("\"" + bridge::str(name) +
                                                      "\" not present in both snapshot datasets.");
                        }
                    }
                    log.attr("info")("Calculating drift metrics for dataset.");
                    py::dict call_kwargs;
                    call_kwargs["snapshot"] = snapshot;
                    call_kwargs["features"] = chosen;
                    call_kwargs["drift_functions"] = selected;
                    call_kwargs["log"] = log;
                    py::object calculated = threshold::call_with_extras(
                        g["calculate_drift_measures"], "calculate_drift_measures", call_kwargs,
                        kwargs);
                    log.attr("info")("Computed drift metrics for the dataset " +
                                     bridge::str(calculated));
                    py::object tested = cls.attr("test_metrics")(
                        "drift_measures"_a = selected, "calculated_measures"_a = calculated,
                        "threshold_lookup"_a = thresholds,
                        "ignore_thresholds"_a = py::make_tuple(ignore_lower, ignore_upper));
                    log.attr("info")("Completed scan execution.");
                    return threshold::cut(tested, limit);
                }),
            {m.attr("use_config_section_for_missing_args")("scan_drift_metrics"), classmethod})
        .staticmethod(
            Function("test_metrics",
                     "drift_measures: List[Callable[..., DriftMeasure]], "
                     "calculated_measures: Dict[str, Dict[str, DriftMeasure]], "
                     "threshold_lookup: Optional[Dict[str, Tuple[float, float]]] = None, "
                     "ignore_thresholds: Tuple[bool, bool] = (False, False)")
                .returns("ScanResult")
                .doc("Tests every measured value of every feature against its measure's "
                     "interval: one segment 'all', an issue per value outside, the aggregates.")
                .impl([](py::object measures, py::object calculated, py::object lookup,
                         py::object ignore) {
                    return threshold::test(measures, threshold::feature_values(calculated, true),
                                           lookup, ignore, "feature_drift");
                }))
        .build(m);

    ClassDef target_scan("TargetDriftMetricScan");
    common(target_scan, "scan_target_drift_metrics",
           "Scan for target drift issues. This scans for issues in drift of a target feature "
           "between the base dataset and a comparison dataset.",
           "DRIFT_METRICS");
    target_scan.doc("Class for target drift metrics snapshot scans.")
        .decorated(
            Function("execute", "cls, *, snapshot, " + thresholds_param +
                                    "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs")
                .returns("ScanResult")
                .impl([g](py::object cls, py::object snapshot, py::object thresholds,
                          py::object drift_measures, py::object ignore_lower,
                          py::object ignore_upper, py::object limit, py::dict kwargs) {
                    py::object log = cls.attr("log");
                    log.attr("info")("Starting scan execution.");
                    require_datasets(snapshot);
                    py::list selected = selected_measures(g, drift_measures);
                    log.attr("info")("Calculating drift metrics for dataset.");
                    py::dict call_kwargs;
                    call_kwargs["snapshot"] = snapshot;
                    call_kwargs["drift_functions"] = selected;
                    call_kwargs["log"] = log;
                    py::object calculated = threshold::call_with_extras(
                        g["calculate_target_drift_measures"], "calculate_target_drift_measures",
                        call_kwargs, kwargs);
                    log.attr("info")("Computed target drift metrics for the snapshot " +
                                     bridge::str(calculated));
                    py::object tested = cls.attr("test_metrics")(
                        "target_name"_a = snapshot.attr("dataset").attr("target_name"),
                        "drift_measures"_a = selected, "calculated_measures"_a = calculated,
                        "threshold_lookup"_a = thresholds,
                        "ignore_thresholds"_a = py::make_tuple(ignore_lower, ignore_upper));
                    log.attr("info")("Completed scan execution.");
                    return threshold::cut(tested, limit);
                }),
            {m.attr("use_config_section_for_missing_args")("scan_target_drift_metrics"),
             classmethod})
        .staticmethod(
            Function("test_metrics",
                     "target_name: str, drift_measures: List[Callable[..., DriftMeasure]], "
                     "calculated_measures: Dict[str, DriftMeasure], "
                     "threshold_lookup: Optional[Dict[str, Tuple[float, float]]] = None, "
                     "ignore_thresholds: Tuple[bool, bool] = (False, False)")
                .returns("ScanResult")
                .doc("Tests every measured value of the target against its measure's interval.")
                .impl([](py::object target_name, py::object measures, py::object calculated,
                         py::object lookup, py::object ignore) {
                    std::vector<threshold::Measured> values;
                    for (auto item : py::reinterpret_borrow<py::dict>(calculated)) {
                        values.push_back(
                            {target_name, py::reinterpret_borrow<py::object>(item.first),
                             py::reinterpret_borrow<py::object>(item.second).attr("value")});
                    }
                    return threshold::test(measures, values, lookup, ignore, "target_drift");
                }))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.snapshots.snapshot_scans.drift_metrics_scan", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans::drift_metrics_scan

namespace tamrix_helmsy::core::snapshots::snapshot_scans::drift_road {

using namespace drift_metrics_scan;

struct DriftRun::State {
    py::object base;
    py::object comparison;
    py::list functions;
    py::object log;
    py::dict kwargs;
    bool debug = false;
    std::unique_ptr<Pool> pool;
    bool pandas_stats = false;
    py::object count = py::none();
    std::vector<ColumnResults> pending;
    // Declared after what its statistics read, so that it stops before that goes.
    std::unique_ptr<KsWorker> worker;
};

DriftRun::DriftRun(py::object base, py::object comparison, py::object functions, py::object log,
                   py::dict kwargs)
    : state_(std::make_unique<State>()) {
    State &s = *state_;
    s.base = base;
    s.comparison = comparison;
    s.functions = py::list(functions);
    s.log = log;
    s.kwargs = kwargs;
    s.debug = debugging(log);
    if (ignorable(kwargs)) {
        s.pool = std::make_unique<Pool>(kernels::parallel::default_threads());
        s.pandas_stats = pandas_statistics(base) && pandas_statistics(comparison);
    }
    if (s.pandas_stats) {
        s.count = base.attr("number_of_samples") + comparison.attr("number_of_samples");
    }
}

DriftRun::~DriftRun() = default;

const py::object &DriftRun::base() const { return state_->base; }
const py::object &DriftRun::comparison() const { return state_->comparison; }
bool DriftRun::debug() const { return state_->debug; }

py::list DriftRun::measure(py::object name, py::object a, py::object b, bool categorical,
                           std::size_t logged, bool later) {
    State &s = *state_;
    auto per_call = [&]() {
        return bridge::import_attr("tamrix_helmsy.core.datasets.utils",
                                   "calculate_histogram_bin_breakpoints")(
            "base_dataset"_a = s.base, "comparison_dataset"_a = s.comparison,
            "feature_name"_a = name);
    };
    auto log_breakpoints = [&](py::object breakpoints) {
        if (!s.debug) {
            return;
        }
        const std::string line =
            "Calculated breakpoints for " + bridge::str(name) + " - " + bridge::str(breakpoints);
        for (std::size_t i = 0; i < logged; ++i) {
            s.log.attr("debug")(line);
        }
    };
    if (later && !s.worker && s.pool) {
        s.worker = std::make_unique<KsWorker>();
    }
    ColumnResults results =
        measure_column(a, b, categorical, s.functions, s.kwargs, s.pool.get(), s.pandas_stats,
                       s.count, per_call, log_breakpoints, later ? s.worker.get() : nullptr);
    py::list out = results.out;
    if (results.ks && later) {
        s.pending.push_back(std::move(results));
    } else {
        results.finish();
    }
    return out;
}

void DriftRun::finish() {
    State &s = *state_;
    if (s.worker) {
        py::gil_scoped_release nogil;
        s.worker->finish();
    }
    for (ColumnResults &results : s.pending) {
        results.finish();
    }
    s.pending.clear();
}

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans::drift_road
