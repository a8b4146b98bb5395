// tamrix_helmsy.core.pipelines.steps: the protected statistics step. Compares the unprivileged
// with the privileged rows of every segment: sample sizes and skew, proxy and correlation
// measures of every feature (the library's measures from the segment kernel in one pass), and
// the summaries of the issues found.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "kernels/parallel.hpp"
#include "tamrix_helmsy/core/metrics/labels_internal.hpp"
#include "tamrix_helmsy/core/pipelines/steps_internal.hpp"

namespace tamrix_helmsy::core::pipelines::steps {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::numpy;
using bridge::pandas;
using metrics::labels::equal_elements;

namespace {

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

} // namespace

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

} // namespace tamrix_helmsy::core::pipelines::steps
