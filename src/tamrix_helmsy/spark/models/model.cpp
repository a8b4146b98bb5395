// tamrix_helmsy.spark.models.model: the model of predictions computed in advance and held in a
// Spark frame, and the Spark "predictions" calculation, registered on import for both Spark
// frame classes.
//
// The calculation ships the model to the executors once, as a broadcast, and runs its `predict`
// once per batch of rows in a pandas user-defined function. The function it runs there is a
// module function bound to the broadcast and the feature names by `functools.partial`, so Spark
// pickles it by reference and the workers import this module from the installed extension.
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/spark/handlers_internal.hpp"

namespace tamrix_helmsy::spark::models::model {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
namespace h = handlers;

namespace {

constexpr const char *kPredictionsDoc =
    "Adds the model's predictions to a Spark frame; returns (frame, prediction column name).";

// `side`.`name` for one side of an aliased join, the name quoted.
py::object side_column(const char *side, py::handle name) {
    return h::F().attr("col")(std::string(side) + "." + datasets::frames::quoted(name));
}

py::object precalculated_predict(py::object self, py::object x) {
    if (!bridge::truthy(
            bridge::builtin("isinstance")(x, bridge::import_attr("pyspark.sql", "DataFrame")))) {
        bridge::raise_value_error(bridge::str(self.attr("NAME")) +
                                  " can only predict on a spark dataframe");
    }
    py::object features = self.attr("features");
    py::object prediction = self.attr("prediction_label");
    py::list feature_cols = features.attr("columns");
    py::list x_cols = x.attr("columns");
    py::list join_cols;
    for (py::handle name : x_cols) {
        if (feature_cols.contains(name)) {
            join_cols.append(name);
        }
    }
    if (py::len(join_cols) == 0) {
        bridge::raise_value_error(
            "The frame shares no column with the precalculated predictions, so no row can be "
            "matched; its columns are " +
            bridge::str(x_cols) + ".");
    }
    py::object stored = features.attr("dropDuplicates")("subset"_a = feature_cols);
    py::object left = x.attr("alias")("x"), right = stored.attr("alias")("p");
    // Null-safe equality: a row whose feature value is missing still finds its prediction.
    py::object condition = py::none();
    for (py::handle name : join_cols) {
        py::object equal = side_column("x", name).attr("eqNullSafe")(side_column("p", name));
        condition = condition.is_none() ? equal : (condition & equal);
    }
    py::list selected;
    for (py::handle name : x_cols) {
        selected.append(side_column("x", name));
    }
    selected.append(side_column("p", prediction));
    return left.attr("join")(right, condition, "left").attr("select")(*selected);
}

// One batch of the pandas user-defined function: the feature series side by side, named, and
// one `predict` of the broadcast model.
py::object predict_batch(py::object model, py::object feature_cols, py::tuple columns) {
    py::object pd = bridge::import_module("pandas");
    py::object frame = pd.attr("concat")(py::list(columns), "axis"_a = 1);
    frame.attr("columns") = feature_cols;
    return pd.attr("Series")(model.attr("value").attr("predict")(frame));
}

py::tuple predictions(bridge::NamedArgs a, py::object precalculated_class, py::object mod) {
    py::object model = a["model"], df = a["df"];
    if (py::type::handle_of(model).is(precalculated_class)) {
        return py::make_tuple(model.attr("predict")(df), model.attr("prediction_label"));
    }
    py::object prediction_label = a["prediction_label"];
    if (prediction_label.is_none()) {
        prediction_label = py::str("predictions");
    }
    py::object exclude = a["exclude_labels"];
    if (exclude.is_none()) {
        exclude = py::list();
    }
    py::object target = a["target_label"];
    py::object feature_cols = a["feature_cols"];
    // The schema is read once: each read is a round trip to the JVM.
    py::object schema = df.attr("schema");
    if (feature_cols.is_none()) {
        py::list names;
        for (py::handle field : schema.attr("fields")) {
            py::object name = field.attr("name");
            if ((!target.is_none() && bridge::compare(name, target, Py_EQ)) ||
                bridge::truthy(exclude.attr("__contains__")(name))) {
                continue;
            }
            names.append(name);
        }
        feature_cols = names;
    }
    py::object target_type = py::none();
    if (!target.is_none()) {
        target_type = schema[target].attr("dataType");
    }
    // A text target has text predictions: the batches return them as text, not as doubles.
    std::string returned = "double";
    if (!target_type.is_none() &&
        bridge::truthy(bridge::builtin("isinstance")(
            target_type, bridge::import_attr("pyspark.sql.types", "StringType")))) {
        returned = "string";
    }
    py::object broadcast = df.attr("sparkSession").attr("sparkContext").attr("broadcast")(model);
    py::object batch = bridge::import_attr("functools", "partial")(mod.attr("_predict_batch"),
                                                                   broadcast, feature_cols);
    py::object udf = bridge::import_attr("pyspark.sql.functions", "pandas_udf")(batch, returned);
    py::list inputs;
    for (py::handle name : feature_cols) {
        inputs.append(h::col(name));
    }
    df = df.attr("withColumn")(prediction_label, bridge::call(udf, py::tuple(inputs)));
    if (!target_type.is_none()) {
        df = df.attr("withColumn")(prediction_label,
                                   h::col(prediction_label).attr("cast")(target_type));
    }
    return py::make_tuple(df, prediction_label);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Precalculated Spark model and the Spark predictions calculation.";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"List", "Optional", "Tuple"});
    bridge::import_module_as(m, "uuid");
    m.attr("pd") = bridge::import_module("pandas");
    m.attr("SparkDataFrame") = bridge::import_attr("pyspark.sql", "DataFrame");
    m.attr("SparkClassicDataFrame") =
        bridge::import_attr("pyspark.sql.classic.dataframe", "DataFrame");
    bridge::import_names(m, "tamrix_helmsy.core.calculation_handlers",
                         {"proxy_calculation_for_type"});
    bridge::import_names(m, "tamrix_helmsy.core.models.model", {"BaseModel"});

    py::object precalculated =
        ClassDef("SparkPrecalculatedModel")
            .bases("BaseModel")
            .doc("A model whose predictions were computed in advance and are held in a Spark "
                 "frame; predicting joins a frame's rows to them on the shared columns.")
            .attr("NAME", py::str("SparkPrecalculated"))
            .method(Function("__init__", "self, features: SparkDataFrame, prediction_label: str, "
                                         "model_label: Optional[str] = None")
                        .returns("None")
                        .impl([](py::object self, py::object features, py::object prediction_label,
                                 py::object model_label) {
                            self.attr("features") = features.attr("persist")();
                            self.attr("prediction_label") = prediction_label;
                            self.attr("model_architecture") = py::none();
                            self.attr("model_fitted") = self;
                            self.attr("_model_fit_run") = py::bool_(false);
                            if (model_label.is_none()) {
                                model_label = py::object(py::type::handle_of(self).attr("NAME")) +
                                              py::str("_") +
                                              py::str(bridge::import_attr("uuid", "uuid1")());
                            }
                            self.attr("model_label") = model_label;
                        }))
            .method(Function("fit", "self, x, y")
                        .returns("None")
                        .doc("Does nothing: the predictions are given.")
                        .impl([](py::object, py::object, py::object) { return py::none(); }))
            .method(Function("predict", "self, x: SparkDataFrame")
                        .returns("SparkDataFrame")
                        .doc("The frame `x` with the stored prediction of each row (null where "
                             "no stored row matches) as a last column.")
                        .impl(&precalculated_predict))
            .build(m);

    bridge::def(m, Function("_predict_batch", "model, feature_cols, *columns")
                       .doc("Predictions of the broadcast model for one batch of feature "
                            "series; runs on the executors.")
                       .impl(&predict_batch));
    py::object mod = m;
    h::register_for_frames(m.attr("proxy_calculation_for_type"), "predictions",
                           bridge::def(m, Function("predictions_from_sklearn",
                                                   "model, df: SparkDataFrame, "
                                                   "feature_cols: Optional[List[str]] = None, "
                                                   "prediction_label: Optional[str] = None, "
                                                   "target_label: Optional[str] = None, "
                                                   "exclude_labels: Optional[List[str]] = None")
                                              .returns("Tuple[SparkDataFrame, str]")
                                              .doc(kPredictionsDoc)
                                              .impl([precalculated, mod](bridge::NamedArgs a) {
                                                  return predictions(a, precalculated, mod);
                                              })));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.spark.models.model",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::spark::models::model
