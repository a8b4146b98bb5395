// tamrix_helmsy.core.models.model: the wrappers every dataset, pipeline and scan holds models in.
//
// A wrapper fits its architecture, predicts, scores and carries a type name (NAME) and a label;
// the database records a snapshot's model by exactly these two values. Wrappers keep references
// to the caller's estimators and never copy them: fitting trains the caller's object in place.
// scikit-learn is imported only when a default classifier is built or a score is computed.
#include <memory>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::models::model {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kModelParams =
    "model_fitted: ClassifierProtocol | None = None, "
    "model_architecture: ClassifierProtocol | None = None, model_label: str | None = None";

// NAME of the instance's class, "_", then a fresh time-based UUID.
py::object label_or_default(py::handle self, py::object model_label) {
    if (!model_label.is_none()) {
        return model_label;
    }
    py::object name = py::type::handle_of(self).attr("NAME");
    return name + py::str("_") + py::str(bridge::import_attr("uuid", "uuid1")());
}

// The base constructor of `cls`'s parent, called on `self` with the three model keywords.
void init_base(py::handle cls, py::handle self, py::object model_architecture,
               py::object model_fitted, py::object model_label) {
    bridge::super_attr(cls, self, "__init__")("model_fitted"_a = model_fitted,
                                              "model_architecture"_a = model_architecture,
                                              "model_label"_a = model_label);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "TAMRIX Core data model representations";
    bridge::postpone_annotations(m);
    bridge::import_module_as(m, "uuid");
    bridge::import_names(m, "typing_extensions", {"Protocol", "runtime_checkable"});
    bridge::import_module_as(m, "pandas", "pd");
    py::object runtime_checkable = m.attr("runtime_checkable");

    // Protocols: members without a body.
    ClassDef("ClassifierProtocol")
        .bases("Protocol")
        .doc("A protocol that defines the interface for classifier models.")
        .method(Function("fit", "self, X: object, y: object")
                    .doc("Fit the classifier to the features `X` and labels `y`; returns the "
                         "fitted classifier.")
                    .returns("ClassifierProtocol")
                    .impl([](py::object, py::object, py::object) {}))
        .method(Function("predict", "self, X: object")
                    .doc("The classifier's predictions for the features `X`.")
                    .returns("object")
                    .impl([](py::object, py::object) {}))
        .decorate(runtime_checkable)
        .build(m);
    ClassDef("ScorerProtocol")
        .bases("Protocol")
        .doc("A protocol for scoring the predictions of a classifier model.")
        .method(Function("score", "self, x: object, y: object")
                    .doc("The score of the predictions for `x` against the labels `y`, as a float.")
                    .returns("float")
                    .impl([](py::object, py::object, py::object) {}))
        .decorate(runtime_checkable)
        .build(m);
    py::object scorer_protocol = m.attr("ScorerProtocol");

    // BaseModel -----------------------------------------------------------------------------
    ClassDef("BaseModel")
        .doc("The library's wrapper of a model: fits, predicts and scores, and carries a type name "
             "(NAME) and a label (model_label).")
        .attr("NAME", py::str("BaseModel"))
        .method(Function("__init__", std::string("self, *, ") + kModelParams)
                    .returns("None")
                    .impl([](py::object self, py::object model_fitted,
                             py::object model_architecture, py::object model_label) {
                        self.attr("model_architecture") = model_architecture;
                        self.attr("model_fitted") = model_fitted;
                        self.attr("_model_fit_run") = py::bool_(false);
                        self.attr("model_label") = label_or_default(self, model_label);
                    }))
        .method(Function("fit", "self, X: object, y: object")
                    .returns("ClassifierProtocol")
                    .doc("Run the model fit")
                    .impl([](py::object self, py::object X, py::object y) {
                        py::object architecture = self.attr("model_architecture");
                        if (architecture.is_none()) {
                            return self;
                        }
                        // Both attributes change only once the estimator's own fit succeeded.
                        py::object fitted = architecture.attr("fit")(X, y);
                        self.attr("model_fitted") = fitted;
                        self.attr("_model_fit_run") = py::bool_(true);
                        return self;
                    }))
        .method(Function("predict", "self, X: object")
                    .returns("object")
                    .doc("Predict")
                    .impl([](py::object self, py::object X) {
                        py::object fitted = self.attr("model_fitted");
                        if (fitted.is_none()) {
                            bridge::raise_value_error("Model not fitted");
                        }
                        return fitted.attr("predict")(X);
                    }))
        .method(Function("score", "self, x: object, y: object")
                    .doc("The fitted model's own score of `x` against `y`, or else the accuracy of "
                         "its predictions.")
                    .returns("float")
                    .impl([scorer_protocol](py::object self, py::object x, py::object y) {
                        py::object fitted = self.attr("model_fitted");
                        if (fitted.is_none()) {
                            bridge::raise_value_error("Fit model before calculating the score.");
                        }
                        if (py::isinstance(fitted, scorer_protocol) && !fitted.is(self)) {
                            return fitted.attr("score")(x, y);
                        }
                        py::object predictions = self.attr("predict")(x);
                        return bridge::import_attr("sklearn.metrics",
                                                   "accuracy_score")(y, predictions);
                    }))
        .property(Function("has_model_fit_run", "self")
                      .returns("bool")
                      .impl([](py::object self) { return self.attr("_model_fit_run"); })
                      .doc("Whether fit() has fitted the model architecture."))
        .property(Function("isfitted", "self")
                      .returns("bool")
                      .impl([](py::object self) {
                          return py::bool_(!self.attr("model_fitted").is_none());
                      })
                      .doc("Whether the wrapper holds a fitted model."))
        .build(m);

    // Model -----------------------------------------------------------------------------------
    auto model_cls = std::make_shared<py::object>();
    *model_cls =
        ClassDef("Model")
            .bases("BaseModel")
            .doc("User supplied dataset model")
            .attr("NAME", py::str("UserModel"))
            .method(
                Function("__init__", "self, model_architecture: ClassifierProtocol | None = None, "
                                     "model_fitted: ClassifierProtocol | None = None, "
                                     "model_label: str | None = None")
                    .returns("None")
                    .impl([model_cls](py::object self, py::object model_architecture,
                                      py::object model_fitted, py::object model_label) {
                        if (model_architecture.is_none() && model_fitted.is_none()) {
                            bridge::raise_value_error(
                                "model_architecture or model_fitted must be provided");
                        }
                        init_base(*model_cls, self, model_architecture, model_fitted, model_label);
                    }))
            .build(m);

    // Default scikit-learn classifiers --------------------------------------------------------
    auto forest_cls = std::make_shared<py::object>();
    *forest_cls =
        ClassDef("DefaultRandomForestClassifier")
            .bases("BaseModel")
            .doc("Wrapper for sklearn Random Forest Classifier")
            .attr("NAME", py::str("RandomForest"))
            .method(Function("__init__", "self, model_label=None, **kwargs")
                        .returns("None")
                        .impl([forest_cls](py::object self, py::object model_label, py::dict) {
                            // Extra keywords are accepted for callers that pass options, but
                            // the default forest is always the same.
                            py::object forest =
                                bridge::import_attr("sklearn.ensemble", "RandomForestClassifier")(
                                    "n_estimators"_a = 100, "min_samples_leaf"_a = 3,
                                    "max_features"_a = 0.5, "max_depth"_a = 30, "n_jobs"_a = -1,
                                    "oob_score"_a = false, "random_state"_a = 4);
                            init_base(*forest_cls, self, forest, py::none(), model_label);
                        }))
            .build(m);

    auto logistic_cls = std::make_shared<py::object>();
    *logistic_cls =
        ClassDef("DefaultLogisticRegression")
            .bases("BaseModel")
            .doc("Wrapper for sklearn Logistic Regression model")
            .attr("NAME", py::str("LogisticRegression"))
            .method(Function("__init__", "self, model_label: str | None = None")
                        .returns("None")
                        .impl([logistic_cls](py::object self, py::object model_label) {
                            py::object regression =
                                bridge::import_attr("sklearn.linear_model", "LogisticRegression")(
                                    "random_state"_a = 4, "max_iter"_a = 1000);
                            init_base(*logistic_cls, self, regression, py::none(), model_label);
                        }))
            .build(m);

    // PrecalculatedModel ----------------------------------------------------------------------
    auto precalculated_cls = std::make_shared<py::object>();
    *precalculated_cls =
        ClassDef("PrecalculatedModel")
            .doc("A model of predictions computed elsewhere: it answers predict() by looking the "
                 "rows up in a table of features and predictions.")
            .bases("BaseModel")
            .attr("NAME", py::str("Precalculated"))
            .method(
                Function("__init__", "self, features: pd.DataFrame, prediction_label: str, "
                                     "model_label: str | None = None")
                    .returns("None")
                    .impl([precalculated_cls](py::object self, py::object features,
                                              py::object prediction_label, py::object model_label) {
                        self.attr("features") = features.attr("reset_index")("drop"_a = true);
                        self.attr("prediction_label") = prediction_label;
                        init_base(*precalculated_cls, self, self, self, model_label);
                    }))
            .method(Function("fit", "self, X: object, y: object")
                        .doc("Nothing to fit: returns the model itself.")
                        .returns("PrecalculatedModel")
                        .impl([](py::object self, py::object, py::object) { return self; }))
            .method(Function("predict", "self, X: object")
                        .doc("The stored predictions of the rows of `X`, looked up by their "
                             "feature values.")
                        .returns("object")
                        .impl([](py::object self, py::object X) {
                            py::object data_frame = bridge::import_attr("pandas", "DataFrame");
                            py::object features = self.attr("features");
                            py::object prediction_label = self.attr("prediction_label");

                            py::object query;
                            if (py::isinstance(X, data_frame)) {
                                query = data_frame(X);
                            } else {
                                py::list feature_columns;
                                for (py::handle column : features.attr("columns")) {
                                    if (!py::reinterpret_borrow<py::object>(column).equal(
                                            prediction_label)) {
                                        feature_columns.append(column);
                                    }
                                }
                                query = data_frame(X, "columns"_a = feature_columns);
                            }
                            py::list join_columns(query.attr("columns"));

                            // One stored row per key: where stored rows repeat a key, the last
                            // wins, so the left join below keeps exactly one row per query row.
                            py::object reduced = features.attr("drop_duplicates")(
                                "subset"_a = join_columns, "keep"_a = "last");
                            py::object joined = query.attr("reset_index")("drop"_a = true)
                                                    .attr("merge")(reduced, "on"_a = join_columns,
                                                                   "how"_a = "left");
                            py::object predictions = joined[prediction_label];
                            if (bridge::truthy(predictions.attr("isna")().attr("any")())) {
                                bridge::raise_value_error(
                                    "Attempt to predict for non-precalculated value(s).");
                            }
                            return predictions.attr("reset_index")("drop"_a = true);
                        }))
            .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.models.model",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::models::model
