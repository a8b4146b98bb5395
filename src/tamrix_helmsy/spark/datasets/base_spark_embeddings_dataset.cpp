// tamrix_helmsy.spark.datasets.base_spark_embeddings_dataset: item embeddings held in a Spark
// frame, kept as the item column and one assembled ML vector per row under "embedding". Every
// answer is a fresh Spark job; only counts, the hash aggregate and a looked-up row reach the
// driver. The checksum is the overflow-safe frame hash of the two columns written in decimal.
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/datasets/embeddings_members_internal.hpp"
#include "tamrix_helmsy/spark/datasets/frames_internal.hpp"

namespace tamrix_helmsy::spark::datasets::base_spark_embeddings_dataset {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kVectors = "embedding";
constexpr const char *kName = "_SparkEmbeddingsDataset__dataset_name";

py::str checksum(py::dict g, py::object self) { return py::str(g["hash_df"](self.attr("data"))); }

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Embeddings dataset over a Spark frame.";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"Optional"});
    m.attr("SparkDataFrame") = bridge::import_attr("pyspark.sql.dataframe", "DataFrame");
    m.attr("DenseVector") = bridge::import_attr("pyspark.ml.linalg", "DenseVector");
    m.attr("VectorAssembler") = bridge::import_attr("pyspark.ml.feature", "VectorAssembler");
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_embeddings_dataset",
                         {"AbstractEmbeddingsDataset", "EmbeddingsDatasetBackend"});
    bridge::import_names(m, "tamrix_helmsy.spark.datasets.utils", {"hash_df"});
    py::dict g = m.attr("__dict__");

    core::datasets::embeddings::add_identity(
        ClassDef("SparkEmbeddingsDataset")
            .bases("AbstractEmbeddingsDataset[SparkDataFrame, DenseVector]")
            .doc("Item embeddings in a Spark frame: one row per item, the item column and the "
                 "embedding columns, kept as the item column and one ML vector per row under "
                 "\"embedding\".")
            .method(Function("__init__", "self, embeddings: SparkDataFrame, "
                                         "name: Optional[str] = None, item_col: str = 'item_id'")
                        .impl([g](py::object self, py::object embeddings, py::object name,
                                  py::object item_col) {
                            self.attr("_item_id") = item_col;
                            self.attr(kName) = name.is_none() ? py::str("anonymous") : name;
                            py::list features;
                            for (py::handle column : embeddings.attr("columns")) {
                                if (!bridge::compare(column, item_col, Py_EQ)) {
                                    features.append(column);
                                }
                            }
                            py::object assembler = g["VectorAssembler"]("inputCols"_a = features,
                                                                        "outputCol"_a = kVectors);
                            self.attr("data") =
                                assembler.attr("transform")(embeddings)
                                    .attr("select")(frames::column(item_col),
                                                    frames::column(py::str(kVectors)));
                        })),
        g, "SPARK",
        "The decimal text of the frame hash of the items and their vectors "
        "(independent of row order).",
        checksum, kName)
        .property(Function("items", "self")
                      .returns("SparkDataFrame")
                      .doc("The one-column frame of the item ids (not collected).")
                      .impl([](py::object self) {
                          return self.attr("data").attr("select")(
                              frames::column(self.attr("_item_id")));
                      }))
        .property(Function("number_of_items", "self")
                      .returns("int")
                      .doc("The number of rows (a repeated item counts once per row).")
                      .impl([](py::object self) {
                          return self.attr("data")
                              .attr("select")(frames::column(self.attr("_item_id")))
                              .attr("count")();
                      }))
        .property(Function("embedding_values", "self")
                      .returns("SparkDataFrame")
                      .doc("The stored frame itself: the item column and \"embedding\".")
                      .impl([](py::object self) -> py::object { return self.attr("data"); }))
        .method(Function("embedding_values_for", "self, item_id: int")
                    .returns("DenseVector")
                    .doc("The vector of the first row whose item equals `item_id`; ValueError "
                         "when there is none.")
                    .impl([](py::object self, py::object item_id) -> py::object {
                        py::object F = frames::functions();
                        py::object condition = frames::column(self.attr("_item_id"))
                                                   .attr("__eq__")(F.attr("lit")(item_id));
                        py::object row = self.attr("data")
                                             .attr("filter")(condition)
                                             .attr("select")(frames::column(py::str(kVectors)))
                                             .attr("first")();
                        if (row.is_none()) {
                            bridge::raise_value_error("No item with id \"" + bridge::str(item_id) +
                                                      "\" in the dataset.");
                        }
                        return row[py::int_(0)];
                    }))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.spark.datasets.base_spark_embeddings_dataset", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::spark::datasets::base_spark_embeddings_dataset
