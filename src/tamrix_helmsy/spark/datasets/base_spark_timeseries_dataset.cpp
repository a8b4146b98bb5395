// tamrix_helmsy.spark.datasets.base_spark_timeseries_dataset: a time series held in a Spark frame,
// with optional predictions and the names of its time, value and series columns. The constructor
// only stores; the checksum (the frame hash in hexadecimal) and the id are computed from the
// series frame at every read.
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::spark::datasets::base_spark_timeseries_dataset {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

namespace {

py::str hex_checksum(py::dict g, py::object self) {
    return bridge::builtin("format")(g["hash_df"](self.attr("_data")), "x");
}

Function field(const char *name, const char *field, const char *returns, const char *doc,
               std::source_location where = std::source_location::current()) {
    std::string key = field;
    return Function(name, "self", where).returns(returns).doc(doc).impl([key](py::object self) {
        return self.attr(key.c_str());
    });
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Time-series dataset over a Spark frame.";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"Optional"});
    m.attr("SparkDataFrame") = bridge::import_attr("pyspark.sql.dataframe", "DataFrame");
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_timeseries_dataset",
                         {"AbstractTimeseriesDataset"});
    bridge::import_names(m, "tamrix_helmsy.spark.datasets.utils", {"hash_df"});
    py::dict g = m.attr("__dict__");

    ClassDef("SparkTimeSeriesDataset")
        .bases("AbstractTimeseriesDataset[SparkDataFrame]")
        .doc("A time series in a Spark frame, with optional predictions in a second frame; "
             "`id_col` names the column that tells several series apart.")
        .method(
            Function("__init__", "self, data: SparkDataFrame, "
                                 "name: str = 'SparkTimeSeriesDataset', "
                                 "predictions: SparkDataFrame = None, "
                                 "time_col: str = 'timestamp', value_col: str = 'value', "
                                 "id_col: Optional[str] = None")
                .impl([](py::object self, py::object data, py::object name, py::object predictions,
                         py::object time_col, py::object value_col, py::object id_col) {
                    self.attr("_data") = data;
                    self.attr("_name") = name;
                    self.attr("_predictions") = predictions;
                    self.attr("_time_col") = time_col;
                    self.attr("_value_col") = value_col;
                    self.attr("_id_col") = id_col;
                }))
        .property(
            field("data", "_data", "SparkDataFrame", "Return the underlying Spark DataFrame."))
        .property(field("predictions", "_predictions", "SparkDataFrame",
                        "Return the underlying predictions Spark DataFrame."))
        .property(
            field("time_identifier", "_time_col", "str", "Column name for the time variable."))
        .property(field("value_identifier", "_value_col", "str",
                        "Column name for the numeric value of interest."))
        .property(field("id_identifier", "_id_col", "Optional[str]",
                        "If you have multiple series in one DF, name of the grouping column."))
        .property(Function("backend", "self")
                      .doc("Specifies the data-processing backend (Spark for time-series).")
                      .impl([](py::object) { return py::str("SPARK_TIMESERIES"); }))
        .property(Function("overall_checksum", "self")
                      .returns("str")
                      .doc("Return an overall checksum for the dataset.")
                      .impl([g](py::object self) { return hex_checksum(g, self); }))
        .method(Function("checksum", "self")
                    .returns("dict[str, str]")
                    .doc("If you want segment-based checksums, adapt here.")
                    .impl([g](py::object self) {
                        py::dict result;
                        result["full_data"] = hex_checksum(g, self);
                        return result;
                    }))
        .property(field("name", "_name", "str", "A friendly name for the dataset."))
        .property(Function("id", "self")
                      .returns("str")
                      .doc("A unique ID for the dataset.")
                      .impl([g](py::object self) {
                          return py::str("ts_" + bridge::str(hex_checksum(g, self)).substr(0, 8));
                      }))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.spark.datasets.base_spark_timeseries_dataset", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::spark::datasets::base_spark_timeseries_dataset
