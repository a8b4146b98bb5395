// tamrix_helmsy.core.pipelines.steps: the profiling step. Every segment and feature against all
// rows: entropy, relative entropy and a descriptive statistic (NumPy's mean from the segment
// kernel), with its index against the whole data.
#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "kernels/parallel.hpp"
#include "tamrix_helmsy/core/pipelines/steps_internal.hpp"

namespace tamrix_helmsy::core::pipelines::steps {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::numpy;
using bridge::pandas;

namespace {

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

} // namespace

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

namespace {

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

} // namespace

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

} // namespace tamrix_helmsy::core::pipelines::steps
