// tamrix_helmsy.spark.metrics.encodings.metrics: the embedding metrics over Spark frames of an
// item column and a vector column. Spark aggregates each frame to its mean, or its minimum and
// maximum vectors; only those vectors reach the driver, where the arithmetic runs.
//
// The overlap of the bounding boxes is a ratio of sums of logarithms of the extents over the
// dimensions where both sets together have an extent, as the pandas metric computes it: a plain
// product of many extents underflows or overflows in both volumes and reads as a full overlap.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/embeddings.hpp"
#include "tamrix_helmsy/spark/handlers_internal.hpp"

namespace tamrix_helmsy::spark::metrics::encodings::metrics {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;
namespace h = handlers;

namespace {

constexpr const char *kIncorrectFormat = "The embeddings are in the incorrect format.";
constexpr const char *kEmpty = "Empty embeddings.";

py::object encoding_column(py::object base, py::object index_feature) {
    for (py::handle name : base.attr("columns")) {
        if (!bridge::compare(name, index_feature, Py_EQ)) {
            return py::reinterpret_borrow<py::object>(name);
        }
    }
    bridge::raise_value_error("No encoding columns found.");
}

bool is_dense(py::handle value) {
    return py::type::handle_of(value).is(bridge::import_attr("pyspark.ml.linalg", "DenseVector"));
}

py::object summarizer() { return bridge::import_attr("pyspark.ml.stat", "Summarizer"); }

py::object encoding_drift(py::object base, py::object comparison, py::object index_feature,
                          py::dict) {
    py::object column = encoding_column(base, index_feature);
    py::object mean = summarizer().attr("mean")(h::col(column));
    py::object train = base.attr("agg")(mean).attr("first")();
    py::object test = comparison.attr("agg")(mean).attr("first")();
    if (train.is_none()) {
        bridge::raise_value_error("No means calculated for base embeddings");
    }
    py::object base_mean = train[py::int_(0)];
    if (test.is_none()) {
        bridge::raise_value_error("No means calculated for comparison embeddings.");
    }
    py::object comparison_mean = test[py::int_(0)];
    if (!is_dense(base_mean) || !is_dense(comparison_mean)) {
        bridge::raise_value_error(kIncorrectFormat);
    }
    py::object np = bridge::import_module("numpy");
    return np.attr("mean")(
        np.attr("abs")(base_mean.attr("toArray")() - comparison_mean.attr("toArray")()));
}

// The minimum and maximum vectors of one frame's embedding column, from one Spark job.
std::pair<std::vector<double>, std::vector<double>> box(py::object frame, py::object column) {
    py::object S = summarizer();
    py::object row = frame
                         .attr("agg")(S.attr("min")(h::col(column)).attr("alias")("low"),
                                      S.attr("max")(h::col(column)).attr("alias")("high"))
                         .attr("first")();
    if (row.is_none()) {
        bridge::raise_value_error(kEmpty);
    }
    std::vector<py::object> parts = bridge::unpack(row, 2);
    if (!is_dense(parts[0]) || !is_dense(parts[1])) {
        bridge::raise_value_error(kIncorrectFormat);
    }
    auto values = [](py::object vector) {
        std::vector<double> out;
        for (py::handle value : vector.attr("toArray")().attr("tolist")()) {
            out.push_back(value.cast<double>());
        }
        return out;
    };
    return {values(parts[0]), values(parts[1])};
}

py::object hypercube_iou(py::object base, py::object comparison, py::object index_feature,
                         py::dict) {
    py::object column = encoding_column(base, index_feature);
    auto [base_low, base_high] = box(base, column);
    auto [comparison_low, comparison_high] = box(comparison, column);
    if (base_low.size() != comparison_low.size()) {
        bridge::raise_value_error(kIncorrectFormat);
    }
    std::vector<double> joint(base_low.size()), overlap(base_low.size());
    for (std::size_t k = 0; k < joint.size(); ++k) {
        joint[k] =
            std::max(base_high[k], comparison_high[k]) - std::min(base_low[k], comparison_low[k]);
        overlap[k] =
            std::min(base_high[k], comparison_high[k]) - std::max(base_low[k], comparison_low[k]);
    }
    bool coincide = false;
    return py::float_(kernels::embeddings::box_overlap_ratio(joint.data(), overlap.data(),
                                                             joint.size(), coincide));
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Embedding metric calculations for spark dataframes.";
    bridge::postpone_annotations(m);
    m.attr("np") = bridge::import_module("numpy");
    m.attr("psf") = bridge::import_module("pyspark.sql.functions");
    m.attr("DenseVector") = bridge::import_attr("pyspark.ml.linalg", "DenseVector");
    m.attr("Summarizer") = summarizer();
    h::bind_frame_classes(m, "SparkDataframe", "SparkClassicDataframe");
    bridge::import_names(m, "tamrix_helmsy.core.metrics.encodings", {"proxy_encoding_metric"});
    m.attr("_INCORRECT_FORMAT_MSG") = kIncorrectFormat;
    m.attr("_EMPTY_EMBEDDINGS_MSG") = kEmpty;
    py::object proxy = m.attr("proxy_encoding_metric");
    const char *params = "base_embedding: SparkDataframe, comparison_embedding: SparkDataframe, "
                         "index_feature: str, **_: dict[str, object]";
    h::register_for_frames(
        proxy, "encoding_drift",
        bridge::def(m, Function("spark_encoding_drift", params)
                           .returns("float")
                           .doc("Compute the average absolute drift in the mean of the "
                                "embeddings.\n\nA higher value means that the mean of the "
                                "embeddings has changed more.")
                           .impl(&encoding_drift)));
    h::register_for_frames(
        proxy, "hypercube_iou",
        bridge::def(m, Function("spark_hypercube_iou", params)
                           .returns("float")
                           .doc("Compute the intersection over union (IOU) of the two sets of "
                                "embeddings.\n\nThe value is the ratio of the volume of the "
                                "intersection of the two hypercubes to the volume of their "
                                "union; a higher value means more similar sets. It depends on "
                                "the scale of the embeddings, so normalised embeddings are "
                                "recommended.")
                           .impl(&hypercube_iou)));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.spark.metrics.encodings.metrics",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::spark::metrics::encodings::metrics
