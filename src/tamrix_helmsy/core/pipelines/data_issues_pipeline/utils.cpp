// tamrix_helmsy.core.pipelines.data_issues_pipeline.utils: the checks that compare one aspect of
// a base data frame and a comparison data frame (their columns, the categories or the range of
// one column, the values of one column).
//
// The checks only read the frames. Categories are compared without their missing values: a
// missing value is no category, and text categories beside one could not be sorted.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/parallel.hpp"
#include "tamrix_helmsy/core/pipelines/data_issues_pipeline/reads_internal.hpp"

namespace tamrix_helmsy::core::pipelines::data_issues_pipeline::utils {

namespace py = pybind11;
using bridge::Function;

namespace {

py::list sorted_column_difference(py::object a, py::object b) {
    py::object set = bridge::builtin("set");
    return bridge::builtin("sorted")(
        set(a.attr("columns")).attr("difference")(set(b.attr("columns"))));
}

std::pair<py::list, py::list> categories(py::object base, py::object comparison,
                                         py::object feature) {
    kernels::parallel::Pool pool(kernels::parallel::default_threads());
    return reads::category_differences(base[feature], comparison[feature], &pool);
}

// NumPy's `reduction` of the comparison column when it lies beyond (`op`) that of the base
// column, else None; a missing value compares false, so it is never beyond.
py::object beyond(py::object base, py::object comparison, py::object feature, const char *reduction,
                  int op) {
    py::object reduce = bridge::import_attr("numpy", reduction);
    py::object base_value = reduce(base[feature]);
    py::object comparison_value = reduce(comparison[feature]);
    if (bridge::compare(comparison_value, base_value, op)) {
        return comparison_value;
    }
    return py::none();
}

constexpr const char *kFrames = "base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame";
constexpr const char *kFramesAndFeature =
    "base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame, afeature: str";

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Checks comparing one aspect of two data frames";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"Any", "List"});
    bridge::import_module_as(m, "pandas", "pd");

    bridge::def(m, Function("missing_features", kFrames)
                       .returns("List[str]")
                       .doc("The columns of the base frame that the comparison frame lacks, "
                            "sorted.")
                       .impl([](py::object base, py::object comparison) {
                           return sorted_column_difference(base, comparison);
                       }));
    bridge::def(m, Function("unknown_features", kFrames)
                       .returns("List[str]")
                       .doc("The columns of the comparison frame that the base frame lacks, "
                            "sorted.")
                       .impl([](py::object base, py::object comparison) {
                           return sorted_column_difference(comparison, base);
                       }));
    bridge::def(m, Function("categorical_feature_missing", kFramesAndFeature)
                       .returns("List[Any]")
                       .doc("The values of the base column that never occur in the comparison "
                            "column, sorted; missing values are no values here.")
                       .impl([](py::object base, py::object comparison, py::object feature) {
                           return categories(base, comparison, feature).first;
                       }));
    bridge::def(m, Function("categorical_feature_unrecognized", kFramesAndFeature)
                       .returns("List[Any]")
                       .doc("The values of the comparison column that never occur in the base "
                            "column, sorted; missing values are no values here.")
                       .impl([](py::object base, py::object comparison, py::object feature) {
                           return categories(base, comparison, feature).second;
                       }));
    bridge::def(m, Function("continuous_feature_below_base_min", kFramesAndFeature)
                       .returns("float")
                       .doc("The minimum of the comparison column when it is below the base "
                            "column's minimum, else None.")
                       .impl([](py::object base, py::object comparison, py::object feature) {
                           return beyond(base, comparison, feature, "min", Py_LT);
                       }));
    bridge::def(m, Function("continuous_feature_above_base_max", kFramesAndFeature)
                       .returns("float")
                       .doc("The maximum of the comparison column when it is above the base "
                            "column's maximum, else None.")
                       .impl([](py::object base, py::object comparison, py::object feature) {
                           return beyond(base, comparison, feature, "max", Py_GT);
                       }));
    bridge::def(m, Function("identical_values", kFramesAndFeature)
                       .returns("bool")
                       .doc("Whether both frames hold the column with the same number of rows "
                            "and equal values throughout (a missing value equals nothing).")
                       .impl([](py::object base, py::object comparison, py::object feature) {
                           if (!py::object(base.attr("columns")).contains(feature) ||
                               !py::object(comparison.attr("columns")).contains(feature)) {
                               return false;
                           }
                           py::object shape_a = base.attr("shape");
                           py::object shape_b = comparison.attr("shape");
                           if (!py::object(shape_a[py::int_(0)]).equal(shape_b[py::int_(0)])) {
                               return false;
                           }
                           py::object np = bridge::import_module("numpy");
                           py::object equal = np.attr("equal")(base[feature], comparison[feature]);
                           return bridge::truthy(np.attr("all")(equal));
                       }));
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.pipelines.data_issues_pipeline.utils", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::pipelines::data_issues_pipeline::utils
