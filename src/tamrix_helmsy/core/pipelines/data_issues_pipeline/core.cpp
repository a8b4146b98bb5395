// tamrix_helmsy.core.pipelines.data_issues_pipeline.core: the comparison of a dataset (or a data
// frame) with a reference one, feature by feature, into data-issue records.
//
// The comparison reads each column it needs once: the categories of a categorical column of
// both datasets in one native pass, the ranges of the continuous columns several at a time.
// Datasets whose class reads its data its own way are asked through their methods.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/categories.hpp"
#include "kernels/data_checks.hpp"
#include "kernels/parallel.hpp"
#include "tamrix_helmsy/core/datasets/utils_internal.hpp"
#include "tamrix_helmsy/core/pipelines/data_issues_pipeline/reads_internal.hpp"

namespace tamrix_helmsy::core::pipelines::data_issues_pipeline {

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

bool is_missing_value(py::handle value) {
    if (value.is_none()) {
        return true;
    }
    if (PyFloat_Check(value.ptr())) {
        const double v = PyFloat_AS_DOUBLE(value.ptr());
        return v != v;
    }
    if (PyUnicode_Check(value.ptr()) || PyLong_Check(value.ptr())) {
        return false;
    }
    py::object is_scalar = bridge::import_attr("pandas.api.types", "is_scalar");
    return bridge::truthy(is_scalar(value)) &&
           bridge::truthy(bridge::import_attr("pandas", "isna")(value));
}

// The present values of a sequence of categories (a dataset's own answer), as a set.
py::set present_set(py::handle values) {
    py::set out;
    for (py::handle value : values) {
        if (!is_missing_value(value)) {
            out.add(value);
        }
    }
    return out;
}

py::list sorted_difference(py::handle a, py::handle b) {
    return bridge::builtin("sorted")(py::reinterpret_borrow<py::object>(a).attr("difference")(b));
}

} // namespace

namespace reads {

bool library_reads(py::handle dataset, std::initializer_list<const char *> methods) {
    py::object mixin = bridge::import_attr("tamrix_helmsy.core.datasets.pandas.base_pandas_dataset",
                                           "BasePandasDatasetMixin");
    if (!py::isinstance(dataset, mixin)) {
        return false;
    }
    py::object getattr = bridge::builtin("getattr");
    py::object cls = py::type::of(dataset);
    for (const char *name : methods) {
        if (!getattr(cls, name).is(getattr(mixin, name))) {
            return false;
        }
    }
    return true;
}

py::object stored_column(py::handle dataset, py::handle name) {
    if (py::object(dataset.attr("target_name")).equal(name)) {
        return dataset.attr("_all_target");
    }
    return dataset.attr("_all_features")[name];
}

std::vector<std::pair<py::object, py::object>> column_ranges(const std::vector<py::object> &columns,
                                                             kernels::parallel::Pool *pool) {
    namespace checks = kernels::data_checks;
    using bridge::ArrayView;
    py::object np = bridge::import_module("numpy");
    struct Job {
        std::size_t slot;
        std::unique_ptr<ArrayView> view;
        checks::Range<double> real;
        checks::Range<std::int64_t> whole;
    };
    std::vector<std::pair<py::object, py::object>> out(columns.size());
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        std::unique_ptr<ArrayView> view;
        const bool series = py::isinstance(columns[i], bridge::import_attr("pandas", "Series"));
        if (series) {
            py::object dtype = columns[i].attr("dtype");
            // Only plain NumPy numbers are read natively; booleans, nullable numbers, dates
            // and objects go through the frame library.
            const std::string kind = bridge::str(dtype.attr("kind"));
            if (py::isinstance(dtype, np.attr("dtype")) && (kind == "f" || kind == "i")) {
                view = ArrayView::values_of(columns[i]);
            }
        }
        if (view &&
            (view->kind() == ArrayView::Kind::Float64 || view->kind() == ArrayView::Kind::Int64)) {
            jobs.push_back(Job{i, std::move(view), {}, {}});
            continue;
        }
        py::object present = columns[i].attr("dropna")();
        out[i] = {np.attr("min")(present), np.attr("max")(present)};
    }
    {
        py::gil_scoped_release nogil;
        for (Job &job : jobs) {
            if (job.view->kind() == ArrayView::Kind::Float64) {
                job.real = checks::range(job.view->span<double>(), pool);
            } else {
                job.whole = checks::range(job.view->span<std::int64_t>(), pool);
            }
        }
    }
    for (Job &job : jobs) {
        py::object scalar = columns[job.slot].attr("dtype").attr("type");
        const bool real = job.view->kind() == ArrayView::Kind::Float64;
        const std::size_t present = real ? job.real.present : job.whole.present;
        if (present == 0) {
            py::object nan = np.attr("float64")(np.attr("nan"));
            out[job.slot] = {nan, nan};
        } else if (real) {
            out[job.slot] = {scalar(job.real.min), scalar(job.real.max)};
        } else {
            out[job.slot] = {scalar(job.whole.min), scalar(job.whole.max)};
        }
    }
    return out;
}

std::pair<py::list, py::list> category_differences(py::handle base, py::handle comparison,
                                                   kernels::parallel::Pool *pool) {
    std::optional<datasets::utils::Classes> classes =
        datasets::utils::classes_of(base, comparison, true, true, pool);
    if (!classes) {
        // Values that cannot be coded natively are compared as the frame library sees them.
        py::set a = present_set(py::reinterpret_borrow<py::object>(base).attr("unique")());
        py::set b = present_set(py::reinterpret_borrow<py::object>(comparison).attr("unique")());
        return {sorted_difference(a, b), sorted_difference(b, a)};
    }
    const std::size_t k = py::len(classes->values);
    const std::size_t n1 = py::len(base);
    std::vector<std::int64_t> in_base;
    std::vector<std::int64_t> in_comparison;
    {
        py::gil_scoped_release nogil;
        std::span<const std::int32_t> codes(classes->codes);
        in_base = kernels::categories::code_counts(codes.subspan(0, n1), k, pool);
        in_comparison = kernels::categories::code_counts(codes.subspan(n1), k, pool);
    }
    py::list only_base;
    py::list only_comparison;
    for (std::size_t c = 0; c < k; ++c) {
        if (in_base[c] > 0 && in_comparison[c] == 0) {
            only_base.append(classes->values[c]);
        } else if (in_base[c] == 0 && in_comparison[c] > 0) {
            only_comparison.append(classes->values[c]);
        }
    }
    return {bridge::builtin("sorted")(only_base), bridge::builtin("sorted")(only_comparison)};
}

py::object int_positions(const std::vector<std::size_t> &rows) {
    py::object np = bridge::import_module("numpy");
    py::object out = np.attr("empty")(rows.size(), "dtype"_a = "int64");
    std::unique_ptr<bridge::ArrayBuffer> buffer = bridge::ArrayBuffer::of(out, true);
    auto *data = reinterpret_cast<std::int64_t *>(buffer->data());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        data[i] = static_cast<std::int64_t>(rows[i]);
    }
    return out;
}

py::object features_and_target_rows(py::object dataset, py::object positions) {
    py::list parts;
    parts.append(dataset.attr("all_features").attr("take")(positions));
    parts.append(dataset.attr("target").attr("take")(positions));
    return bridge::import_attr("pandas", "concat")(parts, "axis"_a = 1);
}

KeyColumns key_columns(py::object dataset, py::list compared, kernels::parallel::Pool *pool) {
    using bridge::ArrayView;
    using Kind = kernels::data_checks::KeyColumn::Kind;
    py::object np = bridge::import_module("numpy");
    KeyColumns out;
    out.codes.reserve(py::len(compared));
    for (py::handle name : compared) {
        py::object column = reads::stored_column(dataset, name);
        py::object dtype = column.attr("dtype");
        const std::string kind = bridge::str(dtype.attr("kind"));
        std::unique_ptr<ArrayView> view;
        if (py::isinstance(dtype, np.attr("dtype")) &&
            (kind == "f" || kind == "i" || kind == "b")) {
            view = ArrayView::values_of(column);
        }
        if (view && view->kind() != ArrayView::Kind::Object) {
            kernels::data_checks::KeyColumn key;
            key.kind = view->kind() == ArrayView::Kind::Float64 ? Kind::Float64
                       : view->kind() == ArrayView::Kind::Int64 ? Kind::Int64
                                                                : Kind::Bool;
            key.data = view->kind() == ArrayView::Kind::Float64
                           ? static_cast<const void *>(view->span<double>().data())
                       : view->kind() == ArrayView::Kind::Int64
                           ? static_cast<const void *>(view->span<std::int64_t>().data())
                           : static_cast<const void *>(view->span<bool>().data());
            out.columns.push_back(key);
            out.views.push_back(std::move(view));
            continue;
        }
        // Other values are told apart as a grouping tells them apart: by equality.
        py::object none = np.attr("empty")(0, "dtype"_a = "object");
        std::optional<datasets::utils::Classes> classes =
            datasets::utils::classes_of(column, none, true, true, pool);
        if (!classes) {
            bridge::raise_type_error("The values of " + bridge::repr(name) +
                                     " cannot be compared row by row.");
        }
        out.codes.push_back(std::move(classes->codes));
        kernels::data_checks::KeyColumn key;
        key.kind = Kind::Codes;
        key.data = out.codes.back().data();
        out.columns.push_back(key);
    }
    return out;
}

} // namespace reads

namespace core {

namespace {

constexpr const char *kMissingFeature = "Missing feature";
constexpr const char *kUnrecognizedFeature = "Unrecognized feature";
constexpr const char *kMissingValue = "Missing Value";
constexpr const char *kUnrecognizedValue = "Unrecognized Value";
constexpr const char *kBelowMin = "Min value below base";
constexpr const char *kAboveMax = "Max value above base";
constexpr const char *kIdentical = "Identical values";

// The records of one comparison, all made by one builder.
class Records {
public:
    Records() : builder_(bridge::import_attr("tamrix_helmsy.core.issues", "DataIssueBuilder")()) {}

    void add(const char *name, py::object feature, py::object value) {
        builder_.attr("reset")();
        retvals_.append(builder_.attr("add_issue_name")(name)
                            .attr("add_feature_name")(feature)
                            .attr("add_value")(value)
                            .attr("add_segment")("all")
                            .attr("build")());
    }

    py::list result() const { return retvals_; }

private:
    py::object builder_;
    py::list retvals_;
};

// A feature filter: None lets every name through, a collection only the names it holds.
bool lets_through(py::handle filter, py::handle name) {
    if (filter.is_none()) {
        return true;
    }
    return py::reinterpret_borrow<py::object>(filter).contains(name);
}

bool categorical_in(py::handle dataset, py::handle name) {
    if (py::object(dataset.attr("categorical_features")).contains(name)) {
        return true;
    }
    if (py::object(dataset.attr("target_name")).equal(name)) {
        return bridge::truthy(dataset.attr("target_categorical"));
    }
    return false;
}

const std::initializer_list<const char *> kCategoryReads = {
    "get_feature_categories", "get_segment_data", "feature", "target"};
const std::initializer_list<const char *> kRangeReads = {"feature_min", "feature_max",
                                                         "get_segment_data", "feature", "target"};

// One name of the base walked by the comparison, with the checks it gets.
struct Planned {
    py::object name;
    bool shared = false;
    bool missing_categories = false;
    bool unknown_categories = false;
    bool range = false;
    bool identical = false;
    std::pair<py::list, py::list> categories;
    std::pair<py::object, py::object> base_range;
    std::pair<py::object, py::object> comparison_range;
};

py::list abstractdataset_issues(py::object base, py::object comparison, bool search_missing,
                                bool search_unknown, py::object identical_filter,
                                py::object range_filter, py::object missing_category_filter,
                                py::object unknown_category_filter) {
    Records records;
    py::list base_names = py::list(base.attr("all_feature_names"));
    base_names.append(base.attr("target_name"));
    py::list comparison_names = py::list(comparison.attr("all_feature_names"));
    comparison_names.append(comparison.attr("target_name"));
    py::object set = bridge::builtin("set");
    py::object base_set = set(base_names);
    py::object comparison_set = set(comparison_names);
    if (search_missing) {
        for (py::handle name : sorted_difference(base_set, comparison_set)) {
            records.add(kMissingFeature, py::none(), py::reinterpret_borrow<py::object>(name));
        }
    }
    if (search_unknown) {
        for (py::handle name : sorted_difference(comparison_set, base_set)) {
            records.add(kUnrecognizedFeature, py::none(), py::reinterpret_borrow<py::object>(name));
        }
    }

    py::object base_continuous = base.attr("continuous_features");
    py::object comparison_continuous = comparison.attr("continuous_features");
    std::vector<Planned> plan;
    for (py::handle handle : base_names) {
        Planned entry;
        entry.name = py::reinterpret_borrow<py::object>(handle);
        const bool base_categorical = categorical_in(base, entry.name);
        const bool comparison_categorical = categorical_in(comparison, entry.name);
        entry.shared = comparison_names.contains(entry.name);
        if (entry.shared) {
            const bool categorical = base_categorical && comparison_categorical;
            entry.missing_categories =
                categorical && lets_through(missing_category_filter, entry.name);
            entry.unknown_categories =
                categorical && lets_through(unknown_category_filter, entry.name);
            entry.range = lets_through(range_filter, entry.name) &&
                          base_continuous.contains(entry.name) &&
                          comparison_continuous.contains(entry.name);
            entry.identical = lets_through(identical_filter, entry.name);
        }
        plan.push_back(std::move(entry));
    }

    // The columns are read before any record is made: categories of both datasets in one pass
    // per column, the ranges of each dataset's continuous columns together.
    kernels::parallel::Pool pool(kernels::parallel::default_threads());
    const bool native_categories = reads::library_reads(base, kCategoryReads) &&
                                   reads::library_reads(comparison, kCategoryReads);
    for (Planned &entry : plan) {
        if (!entry.missing_categories && !entry.unknown_categories) {
            continue;
        }
        if (native_categories) {
            entry.categories =
                reads::category_differences(reads::stored_column(base, entry.name),
                                            reads::stored_column(comparison, entry.name), &pool);
        } else {
            py::set a = present_set(base.attr("get_feature_categories")(entry.name));
            py::set b = present_set(comparison.attr("get_feature_categories")(entry.name));
            entry.categories = {sorted_difference(a, b), sorted_difference(b, a)};
        }
    }
    for (int side = 0; side < 2; ++side) {
        py::object dataset = side == 0 ? base : comparison;
        if (!reads::library_reads(dataset, kRangeReads)) {
            for (Planned &entry : plan) {
                if (entry.range) {
                    auto &range = side == 0 ? entry.base_range : entry.comparison_range;
                    range = {dataset.attr("feature_min")(entry.name),
                             dataset.attr("feature_max")(entry.name)};
                }
            }
            continue;
        }
        std::vector<py::object> columns;
        std::vector<Planned *> owners;
        for (Planned &entry : plan) {
            if (entry.range) {
                columns.push_back(reads::stored_column(dataset, entry.name));
                owners.push_back(&entry);
            }
        }
        auto ranges = reads::column_ranges(columns, &pool);
        for (std::size_t i = 0; i < owners.size(); ++i) {
            (side == 0 ? owners[i]->base_range : owners[i]->comparison_range) = ranges[i];
        }
    }

    for (Planned &entry : plan) {
        if (!entry.shared) {
            continue;
        }
        if (entry.missing_categories) {
            for (py::handle value : entry.categories.first) {
                records.add(kMissingValue, entry.name, py::reinterpret_borrow<py::object>(value));
            }
        }
        if (entry.unknown_categories) {
            for (py::handle value : entry.categories.second) {
                records.add(kUnrecognizedValue, entry.name,
                            py::reinterpret_borrow<py::object>(value));
            }
        }
        if (entry.range) {
            if (bridge::compare(entry.comparison_range.first, entry.base_range.first, Py_LT)) {
                records.add(kBelowMin, entry.name, entry.comparison_range.first);
            }
            if (bridge::compare(entry.comparison_range.second, entry.base_range.second, Py_GT)) {
                records.add(kAboveMax, entry.name, entry.comparison_range.second);
            }
        }
        if (entry.identical &&
            bridge::truthy(base.attr("compare_feature")(comparison, entry.name))) {
            records.add(kIdentical, entry.name, py::str(""));
        }
    }
    return records.result();
}

py::list data_issues(py::object base, py::object comparison, py::object categorical,
                     py::object continuous, bool search_missing, bool search_unknown,
                     py::object identical_filter, py::object range_filter,
                     py::object missing_category_filter, py::object unknown_category_filter) {
    py::object utils =
        bridge::import_module("tamrix_helmsy.core.pipelines.data_issues_pipeline.utils");
    py::list features = py::list(base.attr("columns"));
    if (categorical.is_none() && continuous.is_none()) {
        py::object guessed = bridge::import_attr("tamrix_helmsy.core.datasets.utils",
                                                 "guess_cont_cat_col")(base, features);
        py::object unpack =
            py::reinterpret_steal<py::object>(PySequence_Tuple(py::iter(guessed).ptr()));
        if (!unpack) {
            throw py::error_already_set();
        }
        if (py::len(unpack) != 2) {
            bridge::raise_value_error(py::len(unpack) < 2
                                          ? "not enough values to unpack (expected 2, got " +
                                                std::to_string(py::len(unpack)) + ")"
                                          : std::string("too many values to unpack (expected 2)"));
        }
        categorical = unpack[py::int_(0)];
        continuous = unpack[py::int_(1)];
    }
    // A caller who names the features of one kind only has none of the other.
    if (categorical.is_none()) {
        categorical = py::list();
    }
    if (continuous.is_none()) {
        continuous = py::list();
    }
    Records records;
    if (search_missing) {
        for (py::handle name : utils.attr("missing_features")(base, comparison)) {
            records.add(kMissingFeature, py::none(), py::reinterpret_borrow<py::object>(name));
        }
    }
    if (search_unknown) {
        for (py::handle name : utils.attr("unknown_features")(base, comparison)) {
            records.add(kUnrecognizedFeature, py::none(), py::reinterpret_borrow<py::object>(name));
        }
    }
    py::object comparison_columns = comparison.attr("columns");
    for (py::handle handle : features) {
        py::object name = py::reinterpret_borrow<py::object>(handle);
        if (!comparison_columns.contains(name)) {
            continue;
        }
        const bool is_categorical = categorical.contains(name);
        auto by_keyword = [&](const char *check) {
            return utils.attr(check)("base_dataset"_a = base, "comparison_dataset"_a = comparison,
                                     "afeature"_a = name);
        };
        if (lets_through(missing_category_filter, name) && is_categorical) {
            for (py::handle value : by_keyword("categorical_feature_missing")) {
                records.add(kMissingValue, name, py::reinterpret_borrow<py::object>(value));
            }
        }
        if (lets_through(unknown_category_filter, name) && is_categorical) {
            for (py::handle value : by_keyword("categorical_feature_unrecognized")) {
                records.add(kUnrecognizedValue, name, py::reinterpret_borrow<py::object>(value));
            }
        }
        if (lets_through(range_filter, name) && continuous.contains(name)) {
            py::object below =
                utils.attr("continuous_feature_below_base_min")(base, comparison, name);
            if (!below.is_none()) {
                records.add(kBelowMin, name, below);
            }
            py::object above =
                utils.attr("continuous_feature_above_base_max")(base, comparison, name);
            if (!above.is_none()) {
                records.add(kAboveMax, name, above);
            }
        }
        if (lets_through(identical_filter, name) &&
            bridge::truthy(utils.attr("identical_values")(base, comparison, name))) {
            records.add(kIdentical, name, py::str(""));
        }
    }
    return records.result();
}

constexpr const char *kFilters = "identical_feature_filter: Optional[List[str]] = None, "
                                 "range_feature_filter: Optional[List[str]] = None, "
                                 "missing_category_feature_filter: Optional[List[str]] = None, "
                                 "unknown_category_feature_filter: Optional[List[str]] = None";

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Comparison of a dataset with a reference dataset into data issues";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"List", "Optional"});
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_dataset", {"AbstractDataset"});
    bridge::import_names(m, "tamrix_helmsy.core.issues", {"DataIssue", "DataIssueBuilder"});

    bridge::def(
        m, bridge::Function("get_abstractdataset_issues",
                            std::string("base_dataset: AbstractDataset, "
                                        "comparison_dataset: AbstractDataset, "
                                        "search_for_missing_features: bool = True, "
                                        "search_for_unknown_features: bool = True, ") +
                                kFilters)
               .returns("List[DataIssue]")
               .doc("The data issues of a comparison dataset against a base dataset: missing and "
                    "unrecognized features and categories, values beyond the base range and "
                    "identical features, each feature's kind taken from the datasets' roles.")
               .impl([](py::object base, py::object comparison, py::object search_missing,
                        py::object search_unknown, py::object identical, py::object range,
                        py::object missing_category, py::object unknown_category) {
                   return abstractdataset_issues(base, comparison, bridge::truthy(search_missing),
                                                 bridge::truthy(search_unknown), identical, range,
                                                 missing_category, unknown_category);
               }));

    bridge::def(m,
                bridge::Function("get_data_issues",
                                 std::string("base_dataset: pd.DataFrame, "
                                             "comparison_dataset: pd.DataFrame, "
                                             "categorical_features: Optional[List[str]] = None, "
                                             "continuous_features: Optional[List[str]] = None, "
                                             "search_for_missing_features: bool = True, "
                                             "search_for_unknown_features: bool = True, ") +
                                     kFilters)
                    .returns("List[DataIssue]")
                    .doc("The data issues of a comparison frame against a base frame; the feature "
                         "kinds are guessed from the base frame when neither list is given, and a "
                         "kind whose list alone is left out has no features.")
                    .impl([](py::object base, py::object comparison, py::object categorical,
                             py::object continuous, py::object search_missing,
                             py::object search_unknown, py::object identical, py::object range,
                             py::object missing_category, py::object unknown_category) {
                        return data_issues(base, comparison, categorical, continuous,
                                           bridge::truthy(search_missing),
                                           bridge::truthy(search_unknown), identical, range,
                                           missing_category, unknown_category);
                    }));
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.pipelines.data_issues_pipeline.core", bridge::ModuleKind::Module, &init};

} // namespace core

} // namespace tamrix_helmsy::core::pipelines::data_issues_pipeline
