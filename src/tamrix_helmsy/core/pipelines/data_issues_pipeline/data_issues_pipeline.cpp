// tamrix_helmsy.core.pipelines.data_issues_pipeline.data_issues_pipeline: the steps that search
// datasets for data issues, and the two pipelines that run them.
//
// The comparison step turns each data issue of a dataset comparison into an issue counted in one
// of seven aggregates. The three single-dataset steps report every row that violates a column
// ordering, lacks an identifier or repeats another row. For the library's pandas datasets those
// rows are found by reading the columns whole, and a row is built (with its record identifier)
// only for the issues that the pipeline keeps: the others are counted. A dataset class that
// changes one of these checks has the rows it reports walked one by one.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/data_checks.hpp"
#include "kernels/parallel.hpp"
#include "tamrix_helmsy/core/datasets/pandas/record_ids_internal.hpp"
#include "tamrix_helmsy/core/datasets/utils_internal.hpp"
#include "tamrix_helmsy/core/pipelines/data_issues_pipeline/reads_internal.hpp"
#include "tamrix_helmsy/core/pipelines/issue_reporter_internal.hpp"
#include "tamrix_helmsy/core/pipelines/segment_all_internal.hpp"

namespace tamrix_helmsy::core::pipelines::data_issues_pipeline::data_issues_pipeline {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
using datasets::pandas::base_pandas_dataset::record_ids;

using reads::features_and_target_rows;
using reads::int_positions;
using reads::key_columns;
using reads::KeyColumns;

namespace {

constexpr const char *kNeedsPair =
    "An IdentifyDataIssuesPipeline object needs a pair of Dataset objects from which to read data.";

// The aggregate table of the comparison step, in the order the aggregates are added.
struct AggregateKind {
    const char *data_issue;
    const char *aggregate;
    bool comparison_count;  // total tested: the comparison's count instead of the exemplar's
    bool distinct_features; // found: the number of distinct features instead of the issues
};
constexpr AggregateKind kAggregates[] = {
    {"Identical values", "identical_feature_values", false, false},
    {"Missing feature", "missing_feature", false, false},
    {"Unrecognized feature", "unrecognized_feature", true, false},
    {"Missing Value", "missing_category", false, true},
    {"Unrecognized Value", "unrecognized_category", true, true},
    {"Min value below base", "feature_value_below_minimum", false, false},
    {"Max value above base", "feature_value_above_maximum", false, false},
};

py::object nan_pair() {
    py::object nan = bridge::import_attr("numpy", "nan");
    return py::make_tuple(nan, nan);
}

py::object new_aggregate(const char *name, py::object threshold) {
    return bridge::import_attr("tamrix_helmsy.core.issues",
                               "IssueAggregate")("name"_a = name, "threshold"_a = threshold);
}

// Common opening of the single-dataset steps: the aggregate, reported at once; then, when there
// is something to check, the segment "all" of the dataset. Returns false when there is nothing.
bool open_check(py::object pipeline, py::object aggregate, bool anything, py::object dataset) {
    pipeline.attr("add_aggregate_issue")(aggregate);
    if (!anything) {
        return false;
    }
    py::object store = pipeline.attr("store");
    ensure_segment_all(store);
    pipeline.attr("add_segment")(segment_all(store, dataset.attr("number_of_samples"), true));
    return true;
}

// The positions of the true entries of a boolean column (missing entries false).
py::object true_positions(py::object mask) {
    py::object np = bridge::import_module("numpy");
    py::object flags = mask.attr("to_numpy")("dtype"_a = "bool", "na_value"_a = false);
    return np.attr("flatnonzero")(flags);
}

py::object head(py::object positions, std::size_t count) {
    return positions[py::slice(py::int_(0), py::int_(count), py::none())];
}

std::size_t position_of(py::object frame, const char *column) {
    py::list labels = py::list(frame.attr("columns"));
    return py::int_(labels.attr("index")(column)).cast<std::size_t>();
}

py::object cell(py::object values, std::size_t row, std::size_t column) {
    return values[py::make_tuple(py::int_(row), py::int_(column))];
}

const std::initializer_list<const char *> kFrameReads = {"all_features", "target",
                                                         "id_feature_names", "target_name"};

bool native_check(py::object dataset, const char *check) {
    return reads::library_reads(dataset, {check}) && reads::library_reads(dataset, kFrameReads);
}

void check_ids(py::object ids, py::object valid) {
    for (py::handle name : ids) {
        if (!valid.contains(name)) {
            bridge::raise_value_error(bridge::str(name) + " is not a valid id feature.");
        }
    }
}

// The rows that a dataset's own check reports, walked one by one: an issue is built from each
// row while the pipeline keeps issues (`issue(row)` reports it), the rest are counted.
template <class F>
void walk_rows(py::object rows, IssueReporter &reporter, py::object feature, F &&issue) {
    std::size_t room = reporter.room();
    std::size_t counted = 0;
    for (py::handle item : rows) {
        if (room == 0) {
            ++counted;
            continue;
        }
        issue(py::object(py::reinterpret_borrow<py::object>(item)[py::int_(1)]));
        --room;
    }
    reporter.count(counted, feature);
}

// Ordering -----------------------------------------------------------------------------------

void ordering_rows(py::object dataset, py::object first, py::object second,
                   IssueReporter &reporter) {
    const char *check = "check_column_ordering_violations";
    if (!native_check(dataset, check)) {
        walk_rows(
            dataset.attr(check)("lt_feature"_a = first, "gt_feature"_a = second), reporter, first,
            [&](py::object row) { reporter.report(first, row[first], row["order_violation_id"]); });
        return;
    }
    // The comparison of the two columns, as the frame library evaluates it (a row with a
    // missing value in either is no violation).
    py::object violated = py::reinterpret_steal<py::object>(
        PyObject_RichCompare(reads::stored_column(dataset, first).ptr(),
                             reads::stored_column(dataset, second).ptr(), Py_GT));
    if (!violated) {
        throw py::error_already_set();
    }
    py::object positions = true_positions(violated);
    const std::size_t found = py::len(positions);
    const std::size_t kept = std::min(found, reporter.room());
    if (kept > 0) {
        py::object taken = head(positions, kept);
        py::object frame = features_and_target_rows(dataset, taken);
        py::object ids = dataset.attr("id_feature_names");
        frame["order_violation_id"] = py::len(ids) > 0 ? record_ids(frame, ids) : taken;
        py::list include;
        include.append(py::str("order_violation_id"));
        include.append(first);
        include.append(second);
        py::object values = frame[include].attr("to_numpy")();
        for (std::size_t i = 0; i < kept; ++i) {
            reporter.report(first, cell(values, i, 1), cell(values, i, 0));
        }
    }
    reporter.count(found - kept, first);
}

void ordering_execute(py::object self, py::object pipeline) {
    py::object threshold = nan_pair();
    py::object aggregate = new_aggregate("order_violation", threshold);
    py::object orderings = self.attr("orderings");
    py::object dataset = self.attr("adataset");
    if (!open_check(pipeline, aggregate, py::len(orderings) > 0, dataset)) {
        return;
    }
    IssueReporter reporter(pipeline, aggregate, threshold);
    py::object names = dataset.attr("all_feature_names");
    py::object log = bridge::import_attr("logging", "getLogger")(
        "tamrix_helmsy.core.pipelines.data_issues_pipeline.data_issues_pipeline");
    for (py::handle pair : orderings) {
        py::object first = pair[py::int_(0)];
        py::object second = pair[py::int_(1)];
        bool known = true;
        for (py::object name : {first, second}) {
            if (!names.contains(name)) {
                // A pair that cannot be checked must not read as a clean one.
                log.attr("warning")("Column ordering (%r, %r) not checked: %r is no feature of "
                                    "the dataset.",
                                    first, second, name);
                known = false;
                break;
            }
        }
        if (!known) {
            continue;
        }
        ordering_rows(dataset, first, second, reporter);
        aggregate.attr("total_issues_tested") = dataset.attr("number_of_samples");
    }
}

// Missing identifiers ------------------------------------------------------------------------

void missing_id_rows(py::object dataset, py::object id_feature, py::object primary_ids,
                     IssueReporter &reporter) {
    const char *check = "check_missing_ids";
    if (!native_check(dataset, check)) {
        walk_rows(dataset.attr(check)("id_feature"_a = id_feature, "primary_ids"_a = primary_ids),
                  reporter, id_feature, [&](py::object row) {
                      reporter.report(id_feature, py::none(), row["missing_record_id"]);
                  });
        return;
    }
    py::object positions =
        true_positions(reads::stored_column(dataset, id_feature).attr("isnull")());
    const std::size_t found = py::len(positions);
    const std::size_t kept = std::min(found, reporter.room());
    if (kept > 0) {
        py::list others;
        if (primary_ids.is_none()) {
            for (py::handle name : dataset.attr("id_feature_names")) {
                if (!py::reinterpret_borrow<py::object>(name).equal(id_feature)) {
                    others.append(name);
                }
            }
            primary_ids = others;
        }
        py::object taken = head(positions, kept);
        py::object frame = dataset.attr("all_features").attr("take")(taken);
        frame["missing_record_id"] =
            py::len(primary_ids) > 0 ? record_ids(frame, primary_ids) : taken;
        const std::size_t column = position_of(frame, "missing_record_id");
        py::object values = frame.attr("to_numpy")();
        for (std::size_t i = 0; i < kept; ++i) {
            reporter.report(id_feature, py::none(), cell(values, i, column));
        }
    }
    reporter.count(found - kept, id_feature);
}

void missing_id_execute(py::object self, py::object pipeline) {
    py::object threshold = nan_pair();
    py::object aggregate = new_aggregate("missing_id", threshold);
    py::object filter_ids = self.attr("filter_ids");
    py::object dataset = self.attr("adataset");
    if (!open_check(pipeline, aggregate, py::len(filter_ids) > 0, dataset)) {
        return;
    }
    IssueReporter reporter(pipeline, aggregate, threshold);
    py::object primary_ids = self.attr("primary_ids");
    for (py::handle id_feature : filter_ids) {
        missing_id_rows(dataset, py::reinterpret_borrow<py::object>(id_feature), primary_ids,
                        reporter);
    }
    aggregate.attr("total_issues_tested") =
        py::int_(py::len(filter_ids)) * dataset.attr("number_of_samples");
}

// Duplicated rows ----------------------------------------------------------------------------

// The values of a reported row for the compared features, in their sorted order.
py::tuple duplicate_value(py::object values, std::size_t row, const std::vector<std::size_t> &at) {
    py::tuple value(at.size());
    for (std::size_t k = 0; k < at.size(); ++k) {
        value[k] = cell(values, row, at[k]);
    }
    return value;
}

void duplicate_execute(py::object self, py::object pipeline) {
    py::object threshold = nan_pair();
    py::object aggregate = new_aggregate("duplicate_record", threshold);
    py::object subset = self.attr("duplicate_features_subset");
    py::object dataset = self.attr("dataset");
    if (!open_check(pipeline, aggregate, py::len(subset) > 0, dataset)) {
        return;
    }
    IssueReporter reporter(pipeline, aggregate, threshold);
    py::list compared = bridge::builtin("sorted")(subset);
    py::object ids = self.attr("id_features");
    const char *check = "check_duplicate_row_violations";

    std::optional<kernels::data_checks::Duplicates> duplicates;
    if (native_check(dataset, check)) {
        check_ids(ids, dataset.attr("id_feature_names"));
        kernels::parallel::Pool pool(kernels::parallel::default_threads());
        KeyColumns keys = key_columns(dataset, compared, &pool);
        const std::size_t n = py::len(dataset.attr("all_features"));
        py::gil_scoped_release nogil;
        duplicates = kernels::data_checks::duplicate_rows(keys.columns, n, &pool);
    }
    if (!duplicates) {
        // Rows of a class with its own check (or whose hashes met by chance) come from the
        // dataset's check, one by one.
        walk_rows(dataset.attr(check)("duplicate_features_subset"_a = subset, "ids"_a = ids),
                  reporter, py::none(), [&](py::object row) {
                      py::tuple value(py::len(compared));
                      for (std::size_t k = 0; k < py::len(compared); ++k) {
                          value[k] = row[compared[k]];
                      }
                      reporter.report(py::none(), value, row["duplicate_record_id"]);
                  });
    } else {
        const std::size_t found = duplicates->rows.size();
        const std::size_t kept = std::min(found, reporter.room());
        if (kept > 0) {
            std::vector<std::size_t> rows(duplicates->rows.begin(),
                                          duplicates->rows.begin() + static_cast<long>(kept));
            py::object frame = features_and_target_rows(dataset, int_positions(rows));
            frame.attr("index") = bridge::import_attr("pandas", "RangeIndex")(kept);
            if (py::len(ids) > 0) {
                // The group sizes stand beside the rows while their ids are made, in the type
                // the grouping gives them (a float when some row was in no group).
                std::vector<std::size_t> sizes(duplicates->group_sizes.begin(),
                                               duplicates->group_sizes.begin() +
                                                   static_cast<long>(kept));
                py::object count = int_positions(sizes);
                if (duplicates->any_missing) {
                    count = count.attr("astype")("float64");
                }
                frame["duplicate_count"] = count;
                py::object record = record_ids(frame, ids);
                py::list drop;
                drop.append(py::str("duplicate_count"));
                frame = frame.attr("drop")("columns"_a = drop);
                frame["duplicate_record_id"] = record;
            } else {
                frame["duplicate_record_id"] = bridge::builtin("range")(kept);
            }
            std::vector<std::size_t> at;
            py::list labels = py::list(frame.attr("columns"));
            for (py::handle name : compared) {
                at.push_back(py::int_(labels.attr("index")(name)).cast<std::size_t>());
            }
            const std::size_t record_at = position_of(frame, "duplicate_record_id");
            py::object values = frame.attr("to_numpy")();
            for (std::size_t i = 0; i < kept; ++i) {
                reporter.report(py::none(), duplicate_value(values, i, at),
                                cell(values, i, record_at));
            }
        }
        reporter.count(found - kept, py::none());
    }
    aggregate.attr("total_issues_tested") = dataset.attr("number_of_samples");
}

// Dataset comparison -------------------------------------------------------------------------

void comparison_execute(py::object self, py::object pipeline) {
    py::object exemplar = self.attr("exemplar_dataset");
    py::object comparison = self.attr("comparison_dataset");
    py::object exemplar_count = py::object(exemplar.attr("number_of_features")) + py::int_(1);
    py::object comparison_count = py::object(comparison.attr("number_of_features")) + py::int_(1);
    py::object data_issues = self.attr("get_dataset_issues")(
        exemplar, comparison,
        "search_for_missing_features"_a = self.attr("search_for_missing_features"),
        "search_for_unknown_features"_a = self.attr("search_for_unknown_features"),
        "identical_feature_filter"_a = self.attr("identical_feature_filter"),
        "missing_category_feature_filter"_a = self.attr("missing_category_feature_filter"),
        "unknown_category_feature_filter"_a = self.attr("unknown_category_feature_filter"),
        "range_feature_filter"_a = self.attr("range_feature_filter"));

    py::object store = pipeline.attr("store");
    ensure_segment_all(store);
    pipeline.attr("add_segment")(segment_all(store, exemplar.attr("number_of_samples"), true));

    // The exemplar's range of each continuous feature (and of a continuous target), read only
    // for the features that a range issue names.
    py::list ranged;
    py::object continuous = exemplar.attr("continuous_features");
    for (py::handle name : exemplar.attr("feature_names")) {
        if (continuous.contains(name)) {
            ranged.append(name);
        }
    }
    if (!bridge::truthy(exemplar.attr("target_categorical"))) {
        ranged.append(exemplar.attr("target_name"));
    }
    py::dict threshold_feature;
    auto threshold_of = [&](py::object feature) -> py::object {
        if (threshold_feature.contains(feature)) {
            return threshold_feature[feature];
        }
        if (!ranged.contains(feature)) {
            PyErr_SetObject(PyExc_KeyError, feature.ptr());
            throw py::error_already_set();
        }
        py::object pair;
        if (reads::library_reads(exemplar, {"feature_min", "feature_max", "get_segment_data",
                                            "feature", "target"})) {
            kernels::parallel::Pool pool(kernels::parallel::default_threads());
            auto range = reads::column_ranges({reads::stored_column(exemplar, feature)}, &pool);
            pair = py::make_tuple(range[0].first, range[0].second);
        } else {
            pair = py::make_tuple(exemplar.attr("feature_min")(feature),
                                  exemplar.attr("feature_max")(feature));
        }
        threshold_feature[feature] = pair;
        return pair;
    };

    py::dict aggregates;
    py::dict names;
    for (const AggregateKind &kind : kAggregates) {
        aggregates[kind.aggregate] = new_aggregate(kind.aggregate, nan_pair());
        names[kind.data_issue] = py::str(kind.aggregate);
    }
    py::object issue_cls = bridge::import_attr("tamrix_helmsy.core.issues", "Issue");
    for (py::handle handle : data_issues) {
        py::object data_issue = py::reinterpret_borrow<py::object>(handle);
        py::object name = data_issue.attr("name");
        py::object threshold;
        if (name.equal(py::str("Max value above base")) ||
            name.equal(py::str("Min value below base"))) {
            threshold = threshold_of(data_issue.attr("feature"));
        } else {
            threshold = nan_pair();
        }
        py::object aggregate_name = names[name];
        py::object issue =
            issue_cls("name"_a = aggregate_name, "feature"_a = data_issue.attr("feature"),
                      "segment"_a = data_issue.attr("segment"),
                      "value"_a = data_issue.attr("value"), "threshold"_a = threshold);
        aggregates[aggregate_name].attr("add_issue_found")(issue);
        pipeline.attr("add_issue")(issue);
        pipeline.attr("add_dataissue")(data_issue);
    }
    for (const AggregateKind &kind : kAggregates) {
        py::object aggregate = aggregates[kind.aggregate];
        aggregate.attr("total_issues_tested") =
            kind.comparison_count ? comparison_count : exemplar_count;
        if (kind.distinct_features) {
            aggregate.attr("issues_found") = py::int_(py::len(aggregate.attr("features")));
        }
    }
    for (const AggregateKind &kind : kAggregates) {
        pipeline.attr("add_aggregate_issue")(aggregates[kind.aggregate]);
    }
}

// Pipelines ----------------------------------------------------------------------------------

// The base constructor with the pipeline's own steps, store and parent: the same keyword among
// the further keywords is one given twice.
void init_base(const py::object &cls, py::object self, py::object store, py::object parent,
               py::dict kwargs) {
    for (const char *own : {"steps", "parent_pipeline"}) {
        if (kwargs.contains(own)) {
            bridge::raise_type_error(
                "tamrix_helmsy.core.pipelines.pipeline.Pipeline.__init__() got multiple values "
                "for keyword argument '" +
                std::string(own) + "'");
        }
    }
    py::dict arguments(kwargs);
    arguments["steps"] = py::list();
    arguments["store"] = store;
    arguments["parent_pipeline"] = parent;
    bridge::call(bridge::super_attr(cls, self, "__init__"), py::tuple(), arguments);
}

py::object own_or_new_store(py::dict g, py::object store) {
    return bridge::truthy(store) ? store : py::object(g["Store"]());
}

// The two items of `datasets`, as unpacking them into two names would take them.
std::pair<py::object, py::object> unpack_pair(py::object datasets) {
    PyObject *iterator = PyObject_GetIter(datasets.ptr());
    if (iterator == nullptr) {
        PyErr_Clear();
        bridge::raise_type_error("cannot unpack non-iterable " +
                                 bridge::str(py::type::of(datasets).attr("__name__")) + " object");
    }
    py::object items = py::reinterpret_steal<py::object>(PySequence_List(iterator));
    Py_DECREF(iterator);
    if (!items) {
        throw py::error_already_set();
    }
    const std::size_t n = py::len(items);
    if (n < 2) {
        bridge::raise_value_error("not enough values to unpack (expected 2, got " +
                                  std::to_string(n) + ")");
    }
    if (n > 2) {
        bridge::raise_value_error("too many values to unpack (expected 2)");
    }
    return {items[py::int_(0)], items[py::int_(1)]};
}

constexpr const char *kComparisonStepParams =
    "self, exemplar_dataset: AbstractDataset = None, comparison_dataset: AbstractDataset = None, "
    "search_for_missing_features: bool = True, search_for_unknown_features: bool = True, "
    "identical_feature_filter: Optional[Sequence[str]] = None, "
    "missing_category_feature_filter: Optional[Sequence[str]] = None, "
    "unknown_category_feature_filter: Optional[Sequence[str]] = None, "
    "range_feature_filter: Optional[Sequence[str]] = None, **kwargs";
const char *const kComparisonOptions[] = {"exemplar_dataset",
                                          "comparison_dataset",
                                          "search_for_missing_features",
                                          "search_for_unknown_features",
                                          "identical_feature_filter",
                                          "missing_category_feature_filter",
                                          "unknown_category_feature_filter",
                                          "range_feature_filter"};

constexpr const char *kExecuteParams = "self, log: logging.Logger, pipeline: Pipeline, **kwargs";

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Data-issue steps and the pipelines that search datasets for data issues";
    bridge::postpone_annotations(m);
    bridge::import_module_as(m, "logging");
    bridge::import_names(m, "typing", {"List", "Optional", "Sequence", "Tuple"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_dataset", {"AbstractDataset"});
    bridge::import_names(m, "tamrix_helmsy.core.issues", {"DataIssue"});
    bridge::import_names(m, "tamrix_helmsy.core.store", {"Store"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.step", {"Step"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.pipeline", {"Pipeline"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.data_issues_pipeline.core",
                         {"get_abstractdataset_issues"});
    py::dict g = m.attr("__dict__");

    ClassDef("TestDataOrderingIssues")
        .bases("Step")
        .doc("Reports the rows in which a feature exceeds the feature it must not exceed.")
        .method(Function("__init__", "self, adataset: AbstractDataset, "
                                     "orderings: Optional[List[Tuple[str, str]]], **kwargs")
                    .impl([](py::object self, py::object adataset, py::object orderings, py::dict) {
                        self.attr("adataset") = adataset;
                        // The pairs once each, in the order given: the keys of a dictionary,
                        // which compare with a set of pairs as a set does.
                        py::dict pairs;
                        if (!orderings.is_none()) {
                            for (py::handle entry : orderings) {
                                pairs[py::make_tuple(entry[py::int_(0)], entry[py::int_(1)])] =
                                    py::none();
                            }
                        }
                        self.attr("orderings") = pairs.attr("keys")();
                    }))
        .method(Function("execute", kExecuteParams)
                    .returns("None")
                    .impl([](py::object self, py::object, py::object pipeline, py::dict) {
                        ordering_execute(self, pipeline);
                    }))
        .build(m);

    ClassDef("TestMissingIDIssues")
        .bases("Step")
        .doc("Reports the rows whose id feature is missing.")
        .method(Function("__init__", "self, adataset: AbstractDataset, "
                                     "filter_ids: Optional[List[str]] = None, "
                                     "primary_ids: Optional[List[str]] = None, **kwargs")
                    .impl([](py::object self, py::object adataset, py::object filter_ids,
                             py::object primary_ids, py::dict) {
                        self.attr("adataset") = adataset;
                        self.attr("primary_ids") = primary_ids;
                        py::object ids = adataset.attr("id_feature_names");
                        py::list chosen;
                        for (py::handle id : ids) {
                            if (filter_ids.is_none()) {
                                chosen.append(id);
                            } else if (filter_ids.contains(id) &&
                                       (primary_ids.is_none() || !primary_ids.contains(id))) {
                                chosen.append(id);
                            }
                        }
                        self.attr("filter_ids") = chosen;
                    }))
        .method(Function("execute", kExecuteParams)
                    .returns("None")
                    .impl([](py::object self, py::object, py::object pipeline, py::dict) {
                        missing_id_execute(self, pipeline);
                    }))
        .build(m);

    ClassDef("TestDataDuplicationIssues")
        .bases("Step")
        .doc("Reports every row of each group of rows equal on the compared features.")
        .method(Function("__init__", "self, dataset: AbstractDataset, "
                                     "duplicate_features_subset: Optional[List[str]] = None, "
                                     "id_features: Optional[List[str]] = None, **kwargs")
                    .impl([](py::object self, py::object dataset, py::object subset,
                             py::object id_features, py::dict) {
                        self.attr("dataset") = dataset;
                        py::object list = bridge::builtin("list");
                        py::object set = bridge::builtin("set");
                        self.attr("id_features") = id_features.is_none()
                                                       ? list(dataset.attr("id_feature_names"))
                                                       : list(id_features);
                        self.attr("duplicate_features_subset") =
                            subset.is_none()
                                ? set(dataset.attr("all_feature_names"))
                                      .attr("difference")(set(self.attr("id_features")))
                                : set(subset);
                    }))
        .method(Function("execute", kExecuteParams)
                    .returns("None")
                    .impl([](py::object self, py::object, py::object pipeline, py::dict) {
                        duplicate_execute(self, pipeline);
                    }))
        .build(m);

    ClassDef("TestDataIssuesStep")
        .bases("Step")
        .doc("Compares a comparison dataset with an exemplar dataset and counts each data "
             "issue in one of seven aggregates.")
        .method(Function("__init__", kComparisonStepParams).impl([](py::args a) {
            py::object self = a[0];
            for (std::size_t i = 0; i < std::size(kComparisonOptions); ++i) {
                self.attr(kComparisonOptions[i]) = a[i + 1];
            }
        }))
        .staticmethod(
            Function("get_dataset_issues",
                     "base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, "
                     "search_for_missing_features: bool = True, "
                     "search_for_unknown_features: bool = True, "
                     "identical_feature_filter: Optional[Sequence[str]] = None, "
                     "missing_category_feature_filter: Optional[Sequence[str]] = None, "
                     "unknown_category_feature_filter: Optional[Sequence[str]] = None, "
                     "range_feature_filter: Optional[Sequence[str]] = None")
                .returns("List[DataIssue]")
                .doc("The data issues of the comparison dataset against the base "
                     "dataset.")
                .impl([g](py::object base, py::object comparison, py::object missing,
                          py::object unknown, py::object identical, py::object missing_category,
                          py::object unknown_category, py::object range) {
                    return g["get_abstractdataset_issues"](
                        base, comparison, "search_for_missing_features"_a = missing,
                        "search_for_unknown_features"_a = unknown,
                        "identical_feature_filter"_a = identical, "range_feature_filter"_a = range,
                        "missing_category_feature_filter"_a = missing_category,
                        "unknown_category_feature_filter"_a = unknown_category);
                }))
        .method(Function("execute", kExecuteParams)
                    .returns("None")
                    .impl([](py::object self, py::object, py::object pipeline, py::dict) {
                        comparison_execute(self, pipeline);
                    }))
        .build(m);

    auto comparison_cls = std::make_shared<py::object>();
    *comparison_cls =
        ClassDef("IdentifyDataIssuesPipeline")
            .bases("Pipeline")
            .doc("Compares a comparison dataset with an exemplar dataset: missing and unknown "
                 "features and categories, values beyond the exemplar's range, identical "
                 "features.")
            .attr("TYPE", py::str("data"))
            .method(
                Function("__init__", "self, pipeline: Pipeline = None, "
                                     "datasets: Tuple[AbstractDataset, AbstractDataset] = None, "
                                     "store: Store = None, filter_ids: List[str] = None, "
                                     "search_for_missing_features: bool = True, "
                                     "search_for_unknown_features: bool = True, "
                                     "identical_feature_filter: Sequence[str] = None, "
                                     "missing_category_feature_filter: Sequence[str] = None, "
                                     "unknown_category_feature_filter: Sequence[str] = None, "
                                     "range_feature_filter: Sequence[str] = None, **kwargs")
                    .impl([g, comparison_cls](
                              py::object self, py::object pipeline, py::object datasets,
                              py::object store, py::object filter_ids, py::object missing,
                              py::object unknown, py::object identical, py::object missing_category,
                              py::object unknown_category, py::object range, py::dict kwargs) {
                        if (!bridge::truthy(datasets)) {
                            bridge::raise_value_error(kNeedsPair);
                        }
                        auto [exemplar, comparison] = unpack_pair(datasets);
                        self.attr("exemplar_dataset") = exemplar;
                        self.attr("comparison_dataset") = comparison;
                        self.attr("filter_ids") = filter_ids;
                        self.attr("search_for_missing_features") = missing;
                        self.attr("search_for_unknown_features") = unknown;
                        self.attr("identical_feature_filter") = identical;
                        self.attr("missing_category_feature_filter") = missing_category;
                        self.attr("unknown_category_feature_filter") = unknown_category;
                        self.attr("range_feature_filter") = range;
                        init_base(*comparison_cls, self, own_or_new_store(g, store), pipeline,
                                  kwargs);
                    }))
            .method(Function("init_steps", "self")
                        .returns("None")
                        .doc("Builds the comparison step from the pipeline's settings at the "
                             "first run.")
                        .impl([g](py::object self) {
                            if (bridge::truthy(self.attr("steps"))) {
                                return;
                            }
                            py::dict options;
                            for (const char *option : kComparisonOptions) {
                                options[option] = self.attr(option);
                            }
                            py::list steps;
                            steps.append(
                                bridge::call(g["TestDataIssuesStep"], py::tuple(), options));
                            self.attr("steps") = steps;
                        }))
            .build(m);

    auto solo_cls = std::make_shared<py::object>();
    *solo_cls =
        ClassDef("IdentifySoloDatasetIssuesPipeline")
            .bases("Pipeline")
            .doc("Checks one dataset for violated column orderings, missing identifiers and "
                 "duplicated rows.")
            .attr("TYPE", py::str("data"))
            .method(
                Function("__init__", "self, adataset: AbstractDataset, pipeline: Pipeline = None, "
                                     "store: Store = None, filter_ids: Optional[List[str]] = None, "
                                     "orderings: Optional[List[Tuple[str, str]]] = None, "
                                     "duplicate_features_subset: Optional[List[str]] = None, "
                                     "primary_ids: Optional[List[str]] = None, **kwargs")
                    .impl([g, solo_cls](py::object self, py::object adataset, py::object pipeline,
                                        py::object store, py::object filter_ids,
                                        py::object orderings, py::object subset,
                                        py::object primary_ids, py::dict kwargs) {
                        self.attr("dataset") = adataset;
                        self.attr("filter_ids") = filter_ids;
                        self.attr("orderings") = orderings;
                        self.attr("duplicate_features_subset") = subset;
                        self.attr("primary_ids") = primary_ids;
                        init_base(*solo_cls, self, own_or_new_store(g, store), pipeline, kwargs);
                    }))
            .method(Function("init_steps", "self")
                        .returns("None")
                        .doc("Builds the ordering, missing-identifier and duplication steps from "
                             "the pipeline's settings at the first run.")
                        .impl([g](py::object self) {
                            if (bridge::truthy(self.attr("steps"))) {
                                return;
                            }
                            py::object dataset = self.attr("dataset");
                            py::list steps;
                            steps.append(g["TestDataOrderingIssues"](
                                "adataset"_a = dataset, "orderings"_a = self.attr("orderings")));
                            steps.append(g["TestMissingIDIssues"](
                                "adataset"_a = dataset, "filter_ids"_a = self.attr("filter_ids"),
                                "primary_ids"_a = self.attr("primary_ids")));
                            steps.append(g["TestDataDuplicationIssues"](
                                "dataset"_a = dataset, "duplicate_features_subset"_a =
                                                           self.attr("duplicate_features_subset")));
                            self.attr("steps") = steps;
                        }))
            .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.pipelines.data_issues_pipeline.data_issues_pipeline",
    bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::pipelines::data_issues_pipeline::data_issues_pipeline
