// tamrix_helmsy.core.datasets.pandas.timeseries_dataset: one univariate series on a datetime
// index, with optional predictions, a friendly name, an id and a checksum.
//
// The generated id comes from the interpreter's hash of the name, which is salted per process:
// it is stable within one process only. The computed checksum is the integer of
// `hash_pandas_df`, over the row values alone (not the timestamps, not the column names).
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::datasets::pandas::timeseries_dataset {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kNotTimeseries = "'data' must be timeseries data with timeseries index";

constexpr const char *kClassDoc =
    "A univariate time series held in a pandas Series or DataFrame on a DatetimeIndex, with "
    "optional model predictions.";

Function field_property(const char *name, const char *field, const char *returns, const char *doc) {
    std::string key = field;
    return Function(name, "self").returns(returns).doc(doc).impl([key](py::object self) {
        return self.attr(key.c_str());
    });
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Pandas time series dataset";
    bridge::import_names(m, "typing", {"Optional", "Union"});
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_timeseries_dataset",
                         {"AbstractTimeseriesDataset"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.utils", {"hash_pandas_df"});
    py::dict g = m.attr("__dict__");

    ClassDef("PandasTimeSeriesDataset")
        .bases("AbstractTimeseriesDataset")
        .doc(kClassDoc)
        .method(
            Function("__init__", "self, data: Union[pd.DataFrame, pd.Series], name: str, "
                                 "predictions: Union[pd.DataFrame, pd.Series] = None, "
                                 "dataset_id: str = None, overall_checksum: str = None")
                .impl([g](py::object self, py::object data, py::object name, py::object predictions,
                          py::object dataset_id, py::object overall_checksum) {
                    self.attr("_data") = data;
                    self.attr("_name") = name;
                    self.attr("_predictions") = predictions;
                    py::object index = data.attr("index");
                    if (!py::isinstance(index, g["pd"].attr("DatetimeIndex"))) {
                        bridge::raise_value_error(kNotTimeseries);
                    }
                    if (bridge::truthy(dataset_id)) {
                        self.attr("_id") = dataset_id;
                    } else {
                        // abs() on the host's integer: the most negative hash has no
                        // 64-bit absolute value.
                        py::object digits = bridge::builtin("abs")(bridge::builtin("hash")(name));
                        self.attr("_id") = py::str("ts_") + py::str(digits);
                    }
                    if (bridge::truthy(overall_checksum)) {
                        self.attr("_overall_checksum") = overall_checksum;
                    } else {
                        py::object frame = py::isinstance(data, g["pd"].attr("DataFrame"))
                                               ? data
                                               : data.attr("to_frame")();
                        self.attr("_overall_checksum") = g["hash_pandas_df"](frame);
                    }
                }))
        .property(field_property("data", "_data", "Union[pd.DataFrame, pd.Series]",
                                 "The series or frame of values, as passed to the constructor."))
        .property(field_property("predictions", "_predictions", "Union[pd.DataFrame, pd.Series]",
                                 "The model's predictions as passed, or None."))
        .property(field_property("overall_checksum", "_overall_checksum", "str",
                                 "The checksum given, or the integer computed from the rows."))
        .property(field_property("id", "_id", "str",
                                 "The id given, or \"ts_\" and the digits of the name's hash."))
        .property(field_property("name", "_name", "str", "The friendly name."))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.datasets.pandas.timeseries_dataset", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::datasets::pandas::timeseries_dataset
