// tamrix_helmsy.engine.implementations.tamrix_tests.tests.z_score: the z-score outlier test over
// every numeric column of a captured frame.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::implementations::tamrix_tests::tests::z_score {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

py::list relevant_columns(py::handle data) {
    py::object numeric = bridge::import_attr("pandas.api.types", "is_numeric_dtype");
    py::list columns;
    py::object dtypes = data.attr("dtypes");
    py::list labels = data.attr("columns").attr("tolist")();
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (py::bool_(numeric(dtypes.attr("iloc")[py::int_(i)]))) {
            columns.append(labels[i]);
        }
    }
    return columns;
}

py::object run(py::object self, py::object dataset, py::object threshold) {
    py::object frame = dataset.attr("dataframe");
    py::list columns = relevant_columns(frame);
    const std::size_t rows = py::len(frame);
    py::object abs = bridge::import_attr("numpy", "abs");
    py::object greater = bridge::import_attr("operator", "gt");
    py::list issues, summary;
    for (py::handle label : columns) {
        py::object column = frame[label];
        // pandas' mean and sample deviation skip missing values; a zero or undefined deviation
        // gives NaN z-scores, which are never outliers.
        py::object z = (column - column.attr("mean")()) / column.attr("std")();
        py::object outlier_labels = z.attr("index")[greater(abs(z), threshold)];
        const std::size_t count = py::len(outlier_labels);
        if (count > 0) {
            py::dict issue;
            issue["name"] = "z score outlier";
            issue["feature"] = label;
            issue["value"] = column.attr("loc")[outlier_labels].attr("tolist")();
            issues.append(issue);
        }
        py::dict row;
        row["name"] = self.attr("name");
        row["metric"] = py::none();
        row["measure"] = py::none();
        py::set features;
        features.add(label);
        row["features"] = features;
        row["segments"] = py::set();
        row["total_issues_tested"] = rows;
        row["issues_found"] = count;
        row["threshold"] = threshold;
        summary.append(row);
    }
    py::object frame_cls = bridge::import_attr("pandas", "DataFrame");
    return py::make_tuple(py::none(), frame_cls(issues), frame_cls(summary));
}

void init(bridge::Module &m) {
    m.attr("__doc__") = "The z-score outlier test";
    bridge::import_names(m, "typing", {"Any", "List"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.tamrix_tests.base_test",
                         {"TamrixV2Test"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.scanner", {"AbstractDataState"});
    m.attr("pd") = bridge::import_module("pandas");

    ClassDef("ZScore")
        .bases("TamrixV2Test")
        .doc("Reports, per numeric column, the values whose absolute z-score is above the "
             "threshold")
        .attr("name", py::str("z_score"))
        .method(Function("__call__", "self, dataset: AbstractDataState, threshold: float = 3.0")
                    .returns("tuple[Any, pd.DataFrame, pd.DataFrame]")
                    .doc("Answer (None, issues, issue summary) for the numeric columns of "
                         "`dataset`")
                    .impl(&run))
        .staticmethod(Function("_get_relevant_columns", "data: pd.DataFrame")
                          .returns("List[Any]")
                          .doc("The labels of the numeric columns, in column order")
                          .impl([](py::object data) { return relevant_columns(data); }))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.implementations.tamrix_tests.tests.z_score", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::engine::implementations::tamrix_tests::tests::z_score
