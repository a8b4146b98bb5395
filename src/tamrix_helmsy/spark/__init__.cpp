// Package tamrix_helmsy.spark: importing it (or any module below it) switches the Spark back end
// on. It needs PySpark 4 at its first statement, then loads the calculation handlers (the
// Kolmogorov-Smirnov test registers itself), the metric packages (accuracy, fairness, group
// difference, embeddings), and registers the histogram handler last, for both frame classes.
// Importing the library itself never loads PySpark.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::spark {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Spark back end of tamrix_helmsy: importing it registers the Spark "
                        "handlers of the library's measures, metrics and calculations.";
    m.attr("SparkClassicDataFrame") =
        bridge::import_attr("pyspark.sql.classic.dataframe", "DataFrame");
    m.attr("SparkDataFrame") = bridge::import_attr("pyspark.sql.dataframe", "DataFrame");
    bridge::import_names(m, "tamrix_helmsy.core.calculation_handlers",
                         {"register_histogram_handler"});
    bridge::import_names(m, "tamrix_helmsy.spark.calculation_handlers",
                         {"spark_histogram_handler"});
    m.attr("_") = bridge::import_module("tamrix_helmsy.spark.metrics");
    py::object register_handler = m.attr("register_histogram_handler");
    register_handler(m.attr("SparkDataFrame"), m.attr("spark_histogram_handler"));
    register_handler(m.attr("SparkClassicDataFrame"), m.attr("spark_histogram_handler"));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.spark", bridge::ModuleKind::Package,
                                               &init};

} // namespace tamrix_helmsy::spark
