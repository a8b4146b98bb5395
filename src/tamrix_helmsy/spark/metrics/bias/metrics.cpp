// tamrix_helmsy.spark.metrics.bias.metrics: the fairness metrics over Spark frames and the
// privileged-minus-unprivileged difference of a metric. The group metrics are one Spark
// aggregation each; individual fairness collects every row's prediction and feature vector
// through Arrow, fits the neighbour index on the driver and queries it on the executors, one
// query per Arrow batch of a partition, through a broadcast that is released before the call
// returns. The executors' query is a module function bound by `functools.partial`, so Spark
// pickles it by reference and the workers import this module from the installed extension.

#include <cmath>
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/spark/handlers_internal.hpp"

namespace tamrix_helmsy::spark::metrics::bias::metrics {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;
namespace h = handlers;

namespace {

py::object nan() { return py::float_(std::nan("")); }

py::object outcome_rate(py::object data, py::object pred, py::object label, py::object outcome) {
    return h::rate(data, pred, label, h::eq(h::col(label), h::lit(outcome)));
}

py::object demographic_parity(py::object pred, py::object outcome, py::object data, py::dict) {
    return h::average(data, h::indicator(h::eq(h::col(pred), h::lit(outcome))));
}

py::object metric_diff(bridge::NamedArgs a) {
    py::object metric = a["metric"];
    if (bridge::str(metric.attr("__name__")) == "individual_fairness_cf") {
        return nan();
    }
    py::object data = a["data"];
    py::object protected_col = h::col(a["protected"]);
    py::object privileged = data.attr("filter")(protected_col.attr("isin")(a["privileged"]));
    py::object unprivileged = data.attr("filter")(protected_col.attr("isin")(a["unprivileged"]));
    auto value = [&](py::object group) -> py::object {
        return metric("data"_a = group, "pred"_a = a["pred"], "label"_a = a["label"],
                      "positive_outcome_label"_a = a["positive_outcome_label"],
                      "negative_outcome_label"_a = a["negative_outcome_label"])
            .attr("value");
    };
    py::object res_priv = value(privileged);
    py::object res_unpriv = value(unprivileged);
    // The plain difference, an unprivileged value of 0 included, as the core computes it.
    return res_priv - res_unpriv;
}

// Types the vector assembler takes as they are.
bool assemblable(py::handle field) {
    py::object type = field.attr("dataType");
    py::object types = bridge::import_module("pyspark.sql.types");
    if (bridge::truthy(bridge::builtin("isinstance")(
            type, py::make_tuple(types.attr("NumericType"), types.attr("BooleanType"))))) {
        return true;
    }
    return bridge::truthy(
        bridge::builtin("isinstance")(type, bridge::import_attr("pyspark.ml.linalg", "VectorUDT")));
}

// The feature vectors of an Arrow record batch whose one column holds them as arrays of equal
// length: a (rows, features) float matrix.
py::object batch_vectors(py::object np, py::object column, long features) {
    py::object values = column.attr("flatten")().attr("to_numpy")("zero_copy_only"_a = false);
    return np.attr("asarray")(values, "dtype"_a = "float64")
        .attr("reshape")(py::len(column), features);
}

// The neighbour positions of the vectors of one partition, one query of the broadcast index per
// Arrow batch, as one long column per neighbour; runs on the executors.
py::object query_neighbours(py::object index, long features, long wanted, py::object batches) {
    py::object np = bridge::import_module("numpy");
    py::object pa = bridge::import_module("pyarrow");
    py::object knn = index.attr("value");
    py::list names;
    for (long j = 0; j < wanted; ++j) {
        names.append(py::str("n" + std::to_string(j)));
    }
    py::list out;
    for (py::handle batch : batches) {
        if (py::len(batch) == 0) {
            continue;
        }
        py::object x = batch_vectors(np, batch.attr("column")(0), features);
        py::object found = knn.attr("kneighbors")(x, "return_distance"_a = false);
        py::list arrays;
        for (long j = 0; j < wanted; ++j) {
            py::object position =
                found[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))];
            arrays.append(
                pa.attr("array")(np.attr("ascontiguousarray")(position, "dtype"_a = "int64")));
        }
        out.append(pa.attr("RecordBatch").attr("from_arrays")(arrays, "names"_a = names));
    }
    return bridge::builtin("iter")(out);
}

py::object individual_fairness(py::object mod, py::object pred, py::object label, py::object data) {
    const long wanted = py::int_(mod.attr("NUMBER_OF_NEAREST_NEIGHBORS")).cast<long>();
    py::object np = bridge::import_module("numpy");
    const std::string pred_name = bridge::str(pred), label_name = bridge::str(label);
    py::list input_cols;
    for (py::handle field : data.attr("schema").attr("fields")) {
        std::string name = bridge::str(field.attr("name"));
        // Columns the assembler cannot take (text, dates) are left out rather than failing
        // the whole bias scan over a text protected attribute.
        if (name != pred_name && name != label_name && assemblable(field)) {
            input_cols.append(field.attr("name"));
        }
    }
    const long features = static_cast<long>(py::len(input_cols));
    py::object assembler = bridge::import_attr("pyspark.ml.feature", "VectorAssembler")(
        "inputCols"_a = input_cols, "outputCol"_a = "feature");
    // The vectors travel as plain arrays, so that both passes read them through Arrow in
    // batches rather than as one Python object per row; the assembler still rejects a missing
    // feature value as it always does.
    py::object as_array = bridge::import_attr("pyspark.ml.functions", "vector_to_array");
    py::object data_vecs =
        assembler.attr("transform")(data)
            .attr("select")(h::col(pred),
                            as_array(h::F().attr("col")("feature")).attr("alias")("feature"))
            .attr("cache")();
    py::object broadcast = py::none();
    py::object result;
    try {
        py::object collected = data_vecs.attr("toArrow")();
        const long rows = py::int_(collected.attr("num_rows")).cast<long>();
        if (rows < wanted) {
            // Too few rows for a neighbourhood: no value, as the core answers.
            result = nan();
        } else {
            py::object predictions = collected.attr("column")(0);
            py::object pred_array;
            if (py::int_(predictions.attr("null_count")).cast<long>() > 0) {
                // Missing predictions stay missing (None), so the means fail on them as on
                // any other null prediction.
                pred_array = np.attr("asarray")(predictions.attr("to_pylist")());
            } else {
                pred_array = predictions.attr("to_numpy")();
            }
            py::object vectors =
                batch_vectors(np, collected.attr("column")(1).attr("combine_chunks")(), features);
            py::object knn = bridge::import_attr("sklearn.neighbors", "NearestNeighbors")(
                "n_neighbors"_a = wanted, "algorithm"_a = "ball_tree");
            knn.attr("fit")(vectors);
            broadcast = data.attr("sparkSession").attr("sparkContext").attr("broadcast")(knn);
            py::object types = bridge::import_module("pyspark.sql.types");
            py::list fields;
            for (long j = 0; j < wanted; ++j) {
                fields.append(types.attr("StructField")(py::str("n" + std::to_string(j)),
                                                        types.attr("LongType")(), false));
            }
            py::object query = bridge::import_attr("functools", "partial")(
                mod.attr("_query_neighbours"), broadcast, features, wanted);
            py::object found = data_vecs.attr("select")("feature")
                                   .attr("mapInArrow")(query, types.attr("StructType")(fields))
                                   .attr("toArrow")();
            py::list columns;
            for (long j = 0; j < wanted; ++j) {
                columns.append(found.attr("column")(j).attr("to_numpy")());
            }
            py::object indices = np.attr("column_stack")(columns);
            py::object neighbour_means = np.attr("mean")(pred_array[indices], "axis"_a = 1);
            py::object consistency = np.attr("abs")(pred_array - neighbour_means);
            result = py::float_(1.0) - bridge::builtin("float")(np.attr("mean")(consistency));
        }
    } catch (...) {
        if (!broadcast.is_none()) {
            broadcast.attr("destroy")();
        }
        data_vecs.attr("unpersist")();
        throw;
    }
    if (!broadcast.is_none()) {
        broadcast.attr("destroy")();
    }
    data_vecs.attr("unpersist")();
    return result;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Bias metric calculations for spark dataframes.";
    bridge::postpone_annotations(m);
    bridge::import_module_as(m, "math");
    m.attr("psf") = bridge::import_module("pyspark.sql.functions");
    bridge::import_names(m, "collections.abc", {"Callable"});
    h::bind_frame_classes(m, "SparkDataframe", "SparkClassicDataframe");
    bridge::import_names(m, "tamrix_helmsy.core.calculation_handlers",
                         {"proxy_calculation_for_type"});
    bridge::import_names(m, "tamrix_helmsy.core.metrics.bias", {"proxy_bias_metric"});
    bridge::import_names(m, "tamrix_helmsy.core.metrics.bias.metrics",
                         {"NUMBER_OF_NEAREST_NEIGHBORS"});
    py::object proxy = m.attr("proxy_bias_metric");
    py::object mod = m;

    bridge::def(m,
                Function("_spark_true_pos_rate",
                         "pred: str, label: str, positive_outcome_label: object, "
                         "data: SparkDataframe, **_: dict[str, object]")
                    .returns("float")
                    .doc("Share of the rows labelled with the positive outcome that are "
                         "predicted correctly; NaN when there are none.")
                    .impl([](py::object pred, py::object label, py::object outcome, py::object data,
                             py::dict) { return outcome_rate(data, pred, label, outcome); }));
    h::register_for_frames(
        proxy, "demographic_parity",
        bridge::def(m, Function("spark_demographic_parity",
                                "pred: str, positive_outcome_label: object, "
                                "data: SparkDataframe, **_: dict[str, object]")
                           .returns("float")
                           .doc("Share of the rows predicted as the positive outcome; NaN for a "
                                "frame without rows.")
                           .impl(&demographic_parity)));
    const char *tpr_params = "pred: str, label: str, positive_outcome_label: object, "
                             "data: SparkDataframe, **_: dict[str, object]";
    auto tpr = [](py::object pred, py::object label, py::object outcome, py::object data,
                  py::dict) { return outcome_rate(data, pred, label, outcome); };
    h::register_for_frames(
        proxy, "equal_odds_tpr",
        bridge::def(m, Function("spark_equal_odds_tpr", tpr_params)
                           .returns("float")
                           .doc("True positive rate of a Spark frame, the equal-odds measure of "
                                "one group; NaN without positive rows.")
                           .impl(tpr)));
    h::register_for_frames(
        proxy, "equal_odds_tnr",
        bridge::def(m, Function("spark_equal_odds_tnr",
                                "pred: str, label: str, negative_outcome_label: object, "
                                "data: SparkDataframe, **_: dict[str, object]")
                           .returns("float")
                           .doc("True negative rate of a Spark frame, the equal-odds measure of "
                                "one group; NaN without negative rows.")
                           .impl(tpr)));
    h::register_for_frames(
        proxy, "equal_opportunity",
        bridge::def(m, Function("spark_equal_opportunity", tpr_params)
                           .returns("float")
                           .doc("True positive rate of a Spark frame, the equal-opportunity "
                                "measure of one group; NaN without positive rows.")
                           .impl(tpr)));
    bridge::def(m, Function("_query_neighbours", "index, features, wanted, batches")
                       .doc("Neighbour positions of one partition's vectors, from the broadcast "
                            "index, per Arrow batch; runs on the executors.")
                       .impl(&query_neighbours));
    h::register_for_frames(
        proxy, "individual_fairness",
        bridge::def(m,
                    Function("spark_individual_fairness",
                             "pred: 'str', label: 'str', data: 'SparkDataframe', "
                             "**_: 'dict[str, object]'")
                        .returns("'float'")
                        .doc("1 minus the mean gap between each row's prediction and the mean "
                             "prediction of its nearest rows; NaN under that many rows.")
                        .impl([mod](py::object pred, py::object label, py::object data, py::dict) {
                            return individual_fairness(mod, pred, label, data);
                        })));
    h::register_for_frames(
        m.attr("proxy_calculation_for_type"), "metric_diff",
        bridge::def(m, Function("spark_metric_diff",
                                "metric: Callable, pred: str, label: str, protected: str, "
                                "data: SparkDataframe, privileged: str, unprivileged: str, "
                                "positive_outcome_label: str, negative_outcome_label: str, "
                                "*args, **kwargs")
                           .returns("float")
                           .doc("The metric on the privileged rows minus the metric on the "
                                "unprivileged rows of a Spark frame.")
                           .impl(&metric_diff)));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.spark.metrics.bias.metrics",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::spark::metrics::bias::metrics
