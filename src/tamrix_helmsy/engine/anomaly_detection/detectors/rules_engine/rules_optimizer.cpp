// tamrix_helmsy.engine.anomaly_detection.detectors.rules_engine.rules_optimizer: the parameter
// optimiser of the rule miner. Two random forests learn, from a history of earlier mining runs,
// how long a run takes and how many expectations it yields; the optimiser draws candidate
// parameter sets and recommends the one predicted fastest under a fixed bound, for the whole
// frame or, failing that, for a fraction of its rows and columns.
//
// The regressors are kept as joblib files, and a joblib file runs code when it is read. The
// optimiser is built with its defaults in the user's working directory, so every file it writes
// gets a keyed digest beside it (the key lives in the per-user data folder, owner-only), and no
// file is unpickled unless its digest checks out: a file dropped into "models_output" by anyone
// else counts as corrupt.
//
// Fields are plain attributes: the rule engine and users read and replace them.
#include <cmath>
#include <string>

#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::anomaly_detection::detectors::rules_engine::rules_optimizer {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
using O = py::object;

namespace {

constexpr const char *kModule =
    "tamrix_helmsy.engine.anomaly_detection.detectors.rules_engine.rules_optimizer";

constexpr const char *kHistoryColumns[] = {"lam",
                                           "mu",
                                           "k",
                                           "c_r",
                                           "c_a",
                                           "max_iters",
                                           "num_samples",
                                           "num_features",
                                           "execution_time",
                                           "num_expectations"};
constexpr const char *kFeatures[] = {"lam", "mu",        "k",           "c_r",
                                     "c_a", "max_iters", "num_samples", "num_features"};
constexpr const char *kBoundNames[] = {"lam", "mu", "k", "c_r", "c_a", "max_iters"};

// Candidates predicted at or above this run time (in the history's unit) are never chosen.
constexpr double kTimeBound = 3.0;

constexpr const char *kDigestSuffix = ".digest";
constexpr const char *kKeyFile = "model_digest.key";

constexpr const char *kNotFitted =
    "[ERROR] Regressors not fitted or loaded. Call fit_all_models or load_models first.";

void log(const char *level, const std::string &text) {
    bridge::import_attr("logging", "getLogger")(kModule).attr(level)(text);
}

O os_path() { return bridge::import_attr("os", "path"); }

O path_join(O folder, O name) { return os_path().attr("join")(folder, name); }

bool is_file(O path) { return bridge::truthy(os_path().attr("isfile")(path)); }

// The two regressors share every step; these are the names that tell them apart.
struct Twin {
    const char *label;    // "Time" / "Expectations", as the messages write it
    const char *lower;    // "time" / "expectations"
    const char *target;   // the history column it predicts
    const char *drops;    // the field of further excluded columns
    const char *model;    // the field of the regressor
    const char *results;  // the field of its evaluation record
    const char *filename; // the field of its file name
};

constexpr Twin kTime{"Time",
                     "time",
                     "execution_time",
                     "columns_to_drop_time",
                     "rf_time_model",
                     "time_model_results",
                     "time_model_filename"};
constexpr Twin kExpectations{"Expectations",
                             "expectations",
                             "num_expectations",
                             "columns_to_drop_expectations",
                             "rf_expectations_model",
                             "expectations_model_results",
                             "expectations_model_filename"};

O model_path(O self, const Twin &twin) {
    return path_join(self.attr("model_output_dir"), self.attr(twin.filename));
}

// --- keyed digests of the model files -----------------------------------------------------------

O key_path() {
    O folder = bridge::import_attr("platformdirs", "user_data_dir")("appname"_a = "tamrix_helmsy",
                                                                    "appauthor"_a = "tamrix");
    return path_join(folder, py::str(kKeyFile));
}

O read_bytes(O path) {
    O file = bridge::builtin("open")(path, "rb");
    try {
        O data = file.attr("read")();
        file.attr("close")();
        return data;
    } catch (...) {
        file.attr("close")();
        throw;
    }
}

// The digest key, made on first need: 32 random bytes in an owner-only file of the per-user data
// folder. A new key is written to a file of its own and linked into place, so two processes that
// make one at the same moment both end up with the one that won.
O digest_key(bool create) {
    O os = bridge::import_module("os");
    O path = key_path();
    if (is_file(path)) {
        return read_bytes(path);
    }
    if (!create) {
        return py::none();
    }
    O folder = os_path().attr("dirname")(path);
    os.attr("makedirs")(folder, "mode"_a = 0700, "exist_ok"_a = true);
    O key = bridge::import_attr("secrets", "token_bytes")(32);
    O made = bridge::import_attr("tempfile", "mkstemp")("dir"_a = folder);
    auto parts = bridge::unpack(made, 2);
    O fd = parts[0], temporary = parts[1];
    try {
        os.attr("fchmod")(fd, 0600);
        os.attr("write")(fd, key);
        os.attr("close")(fd);
        try {
            os.attr("link")(temporary, path);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_FileExistsError)) {
                throw;
            }
        }
    } catch (...) {
        os.attr("unlink")(temporary);
        throw;
    }
    os.attr("unlink")(temporary);
    return read_bytes(path);
}

O digest_of(O key, O data) {
    return bridge::import_attr("hmac", "new")(key, data, bridge::import_attr("hashlib", "sha256"))
        .attr("hexdigest")();
}

void write_digest(O path) {
    O digest = digest_of(digest_key(true), read_bytes(path));
    O file = bridge::builtin("open")(py::str(path) + py::str(kDigestSuffix), "w");
    try {
        file.attr("write")(digest);
        file.attr("close")();
    } catch (...) {
        file.attr("close")();
        throw;
    }
}

// The bytes of a model file whose digest checks out, read once so that what was checked is what
// gets loaded; anything else raises ValueError naming the file.
O verified_bytes(O path) {
    O data = read_bytes(path);
    O digest_file = py::str(path) + py::str(kDigestSuffix);
    O key = digest_key(false);
    bool valid = false;
    if (!key.is_none() && is_file(digest_file)) {
        O file = bridge::builtin("open")(digest_file, "r");
        O stored;
        try {
            stored = file.attr("read")().attr("strip")();
            file.attr("close")();
        } catch (...) {
            file.attr("close")();
            throw;
        }
        valid = bridge::truthy(
            bridge::import_attr("hmac", "compare_digest")(stored, digest_of(key, data)));
    }
    if (!valid) {
        bridge::raise_value_error("[ERROR] Model file " + bridge::str(path) +
                                  " has no valid digest from this installation; it was not "
                                  "loaded (save it again with save_models).");
    }
    return data;
}

O load_verified(O data) {
    return bridge::import_attr("joblib", "load")(bridge::import_attr("io", "BytesIO")(data));
}

// --- construction -------------------------------------------------------------------------------

O default_bounds() {
    py::dict bounds;
    bounds["lam"] = py::make_tuple(25, 75);
    bounds["mu"] = py::make_tuple(15, 45);
    bounds["k"] = py::make_tuple(5, 15);
    bounds["c_r"] = py::make_tuple(0.425, 1.275);
    // The double just below 1.8, as the default table has always held it.
    bounds["c_a"] = py::make_tuple(0.6, std::nextafter(1.8, 0.0));
    bounds["max_iters"] = py::make_tuple(1, 20);
    return bounds;
}

void load_at_construction(O self, const Twin &twin) {
    O path = model_path(self, twin);
    const std::string label = twin.lower;
    if (!bridge::truthy(os_path().attr("exists")(path))) {
        log("info", "[INFO] " + std::string(twin.label) + " model file " + bridge::str(path) +
                        " not found. A new model will be trained.");
        return;
    }
    try {
        self.attr(twin.model) = load_verified(verified_bytes(path));
        log("info", "[INFO] Loaded " + label + " model from " + bridge::str(path));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        log("error", "[ERROR] Failed to load " + label + " model from " + bridge::str(path) + ": " +
                         bridge::str(e.value()));
    }
}

void construct(bridge::NamedArgs a) {
    O self = a["self"];
    self.attr("data_path") = a["data_path"];
    for (const char *name : {"columns_to_drop_time", "columns_to_drop_expectations"}) {
        O given = a[name];
        self.attr(name) = (given.is_none() || !bridge::truthy(given)) ? O(py::list()) : given;
    }
    for (const char *name : {"time_threshold", "model_output_dir", "time_model_filename",
                             "expectations_model_filename", "random_state"}) {
        self.attr(name) = a[name];
    }

    // An empty directory name is the working directory.
    O folder = a["model_output_dir"];
    O probe = bridge::truthy(folder) ? folder : O(py::str("."));
    if (!bridge::truthy(os_path().attr("isdir")(probe))) {
        O temporary = bridge::import_attr("tempfile", "TemporaryDirectory")();
        self.attr("temp_model_dir") = temporary;
        self.attr("model_output_dir") = temporary.attr("name");
    }

    O pd = bridge::pandas();
    O data = pd.attr("DataFrame")();
    O data_path = a["data_path"];
    if (!data_path.is_none() && bridge::truthy(data_path)) {
        if (is_file(data_path)) {
            data = pd.attr("read_csv")(data_path);
            log("info", "[INFO] Historical data loaded from " + bridge::str(data_path) +
                            ", shape=" + bridge::str(data.attr("shape")));
        } else {
            log("warning", "[WARN] Provided data_path='" + bridge::str(data_path) +
                               "' not found. Starting with empty data.");
        }
    }
    if (!bridge::truthy(data.attr("empty"))) {
        py::list kept;
        O columns = data.attr("columns");
        for (const char *name : kHistoryColumns) {
            if (columns.contains(name)) {
                kept.append(name);
            }
        }
        data = data[kept];
        log("info", "[INFO] Restricting data to relevant columns: " +
                        bridge::str(bridge::builtin("set")(kept)));
    }
    self.attr("data") = data;

    self.attr("rf_time_model") = py::none();
    self.attr("rf_expectations_model") = py::none();
    load_at_construction(self, kTime);
    load_at_construction(self, kExpectations);
    self.attr("time_model_results") = py::dict();
    self.attr("expectations_model_results") = py::dict();
    self.attr("param_bounds") = default_bounds();
}

// --- fitting, saving, loading -------------------------------------------------------------------

void fit(O self, O overwrite, const Twin &twin) {
    if (!self.attr(twin.model).is_none() && !bridge::truthy(overwrite)) {
        log("info", "[INFO] " + std::string(twin.label) +
                        " regressor already fitted; skipping re-training.");
        return;
    }
    O data = self.attr("data");
    if (bridge::truthy(data.attr("empty"))) {
        bridge::raise_value_error("[ERROR] No historical data to train " + std::string(twin.lower) +
                                  " regressor.");
    }
    O target = data[py::str(twin.target)];
    py::list excluded;
    for (auto name : self.attr(twin.drops)) {
        excluded.append(name);
    }
    excluded.append("execution_time");
    excluded.append("num_expectations");
    O rest = data.attr("drop")("columns"_a = excluded, "errors"_a = "ignore");
    py::list features;
    py::tuple feature_names =
        py::make_tuple(kFeatures[0], kFeatures[1], kFeatures[2], kFeatures[3], kFeatures[4],
                       kFeatures[5], kFeatures[6], kFeatures[7]);
    for (auto column : rest.attr("columns")) {
        if (feature_names.contains(column)) {
            features.append(column);
        }
    }
    O x = rest[features];

    O regressor = bridge::import_attr("sklearn.ensemble", "RandomForestRegressor")(
        "n_estimators"_a = 100, "random_state"_a = self.attr("random_state"), "oob_score"_a = true);
    O scores = bridge::import_attr("sklearn.model_selection", "cross_val_score")(
        regressor, x, target, "cv"_a = 5, "scoring"_a = "r2");
    regressor.attr("fit")(x, target);
    O oob = regressor.attr("oob_score_");
    O pd = bridge::pandas();
    py::dict table;
    table["Feature"] = bridge::builtin("list")(x.attr("columns"));
    table["Importance"] = regressor.attr("feature_importances_");
    O importances = pd.attr("DataFrame")(table).attr("sort_values")("by"_a = "Importance",
                                                                    "ascending"_a = false);

    O np = bridge::numpy();
    O mean = bridge::builtin("float")(np.attr("mean")(scores));
    self.attr(twin.model) = regressor;
    py::dict results;
    results["cv_r2_mean"] = mean;
    results["cv_r2_std"] = bridge::builtin("float")(np.attr("std")(scores));
    results["oob_r2"] = bridge::builtin("float")(oob);
    results["feature_importances"] = importances;
    self.attr(twin.results) = results;
    auto fixed4 = [](O value) { return bridge::str(bridge::builtin("format")(value, ".4f")); };
    log("info", "[INFO] " + std::string(twin.label) + " Regressor => OOB R^2=" + fixed4(oob) +
                    ", CV R^2 mean=" + fixed4(mean));
}

void save(O self) {
    for (const Twin *twin : {&kTime, &kExpectations}) {
        O model = self.attr(twin->model);
        const std::string label = twin->label;
        if (model.is_none()) {
            log("warning",
                "[WARN] No " + std::string(twin->lower) + " regressor in memory to save.");
            continue;
        }
        O path = model_path(self, *twin);
        bridge::import_attr("joblib", "dump")(model, path);
        write_digest(path);
        log("info", "[INFO] " + label + " regressor saved to " + bridge::str(path));
    }
}

void load(O self) {
    O time_path = model_path(self, kTime);
    O expectations_path = model_path(self, kExpectations);
    if (!is_file(time_path) || !is_file(expectations_path)) {
        bridge::raise(PyExc_FileNotFoundError, "[ERROR] Could not find model PKLs.");
    }
    // Both files are checked before either regressor is replaced.
    O time_data = verified_bytes(time_path);
    O expectations_data = verified_bytes(expectations_path);
    self.attr("rf_time_model") = load_verified(time_data);
    self.attr("rf_expectations_model") = load_verified(expectations_data);
    log("info", "[INFO] Time & expectations regressors loaded from disk.");
}

// --- candidate grids ----------------------------------------------------------------------------

void derive_bounds(O self) {
    O bounds = self.attr("param_bounds");
    bounds.attr("clear")();
    O data = self.attr("data");
    O columns = data.attr("columns");
    for (const char *name : kBoundNames) {
        if (columns.contains(name)) {
            O column = data[py::str(name)];
            bounds[py::str(name)] = py::make_tuple(column.attr("min")(), column.attr("max")());
        }
    }
    log("info", "[INFO] Derived param bounds: " + bridge::str(bounds));
}

// One block of candidates for one fraction pair, drawn from `rng`.
O grid_block(O self, O rng, O n_rows, O n_cols, O row_frac, O col_frac, O n_candidates) {
    O math = bridge::import_module("math");
    py::dict columns;
    for (auto item : self.attr("param_bounds").attr("items")()) {
        auto pair = bridge::unpack(item, 2);
        O name = pair[0];
        O low = pair[1][py::int_(0)];
        O high = pair[1][py::int_(1)];
        if (bridge::compare(name, py::str("lam"), Py_EQ) ||
            bridge::compare(name, py::str("mu"), Py_EQ)) {
            O lower = bridge::builtin("max")(1, math.attr("floor")(low));
            O upper = math.attr("ceil")(high);
            columns[name] =
                rng.attr("integers")(lower, upper + py::int_(1), "size"_a = n_candidates);
        } else {
            columns[name] = rng.attr("uniform")(low, high, n_candidates);
        }
    }
    columns["num_samples"] = row_frac * n_rows;
    columns["num_features"] = col_frac * n_cols;
    return bridge::pandas().attr("DataFrame")(columns);
}

// Candidates are drawn from a generator of their own, started afresh from `random_state` at every
// build, so equal inputs give equal grids; NumPy's process-wide generator, which the user's code
// may be drawing from, is left alone.
O build_grid(O self, O data, O row_fracs, O col_fracs, O n_candidates) {
    auto shape = bridge::unpack(data.attr("shape"), 2);
    O rng = bridge::numpy().attr("random").attr("default_rng")(self.attr("random_state"));
    py::list blocks;
    for (auto row_frac : row_fracs) {
        for (auto col_frac : col_fracs) {
            blocks.append(grid_block(self, rng, shape[0], shape[1],
                                     py::reinterpret_borrow<O>(row_frac),
                                     py::reinterpret_borrow<O>(col_frac), n_candidates));
        }
    }
    return bridge::pandas().attr("concat")(blocks, "ignore_index"_a = true);
}

O build_grid_for_pair(O self, O data, O row_frac, O col_frac, O n_candidates) {
    auto shape = bridge::unpack(data.attr("shape"), 2);
    O rng = bridge::numpy().attr("random").attr("default_rng")(self.attr("random_state"));
    return grid_block(self, rng, shape[0], shape[1], row_frac, col_frac, n_candidates);
}

// --- scoring and recommendation -----------------------------------------------------------------

O predictions(O model, O results, O param_grid) {
    O pd = bridge::pandas();
    O grid = param_grid.attr("copy")();
    O encoded = grid.attr("select_dtypes")("include"_a = py::make_tuple("object", "category"))
                    .attr("columns");
    if (bridge::truthy(bridge::builtin("len")(encoded))) {
        grid = pd.attr("get_dummies")(grid, "columns"_a = bridge::builtin("list")(encoded));
    }
    O features;
    if (bridge::truthy(bridge::builtin("hasattr")(model, "feature_names_in_"))) {
        features = bridge::builtin("list")(model.attr("feature_names_in_"));
    } else {
        features = bridge::builtin("list")(results[py::str("feature_importances")]["Feature"]);
    }
    for (auto feature : features) {
        if (!grid.attr("columns").contains(feature)) {
            bridge::set_item(grid, feature, py::int_(0));
        }
    }
    grid = grid.attr("reindex")("columns"_a = features, "fill_value"_a = 0);
    return model.attr("predict")(grid);
}

O pareto(O self, O param_grid) {
    O time_model = self.attr("rf_time_model");
    O expectations_model = self.attr("rf_expectations_model");
    if (time_model.is_none() || expectations_model.is_none()) {
        bridge::raise(PyExc_RuntimeError, "[ERROR] Regressors not fitted or loaded.");
    }
    O time = predictions(time_model, self.attr("time_model_results"), param_grid);
    O expectations =
        predictions(expectations_model, self.attr("expectations_model_results"), param_grid);
    O scored = param_grid.attr("copy")();
    bridge::set_item(scored, py::str("_predicted_time"), time);
    bridge::set_item(scored, py::str("_predicted_expectations"), expectations);
    O copy = scored.attr("copy")();
    log("info", "[INFO] Pareto => returning " + bridge::str(bridge::builtin("len")(scored)) +
                    " combos (unfiltered).");
    return py::make_tuple(scored, copy);
}

// The rows predicted strictly under the bound.
O accepted(O self, O grid) {
    O scored = self.attr("_pareto_optimization")(grid)[py::int_(1)];
    O time = scored[py::str("_predicted_time")];
    O mask = time.attr("__lt__")(kTimeBound);
    return scored[mask];
}

// The fastest accepted row (the first of equals) as a mapping, `lam` and `mu` whole.
py::dict chosen(O rows) {
    O label = rows[py::str("_predicted_time")].attr("idxmin")();
    py::dict best = rows.attr("loc")[label].attr("to_dict")();
    for (const char *name : {"lam", "mu"}) {
        best[name] = bridge::builtin("int")(best[name]);
    }
    return best;
}

O recommend(O self, O data, O n_candidates_a, O total_candidates_b) {
    if (self.attr("rf_time_model").is_none() || self.attr("rf_expectations_model").is_none()) {
        bridge::raise(PyExc_RuntimeError, kNotFitted);
    }
    if (bridge::truthy(data.attr("empty"))) {
        bridge::raise_value_error("[ERROR] Provided data is empty => cannot propose hyperparams.");
    }
    if (!bridge::truthy(self.attr("param_bounds"))) {
        self.attr("derive_param_bounds_from_csv")();
    }
    auto shape = bridge::unpack(data.attr("shape"), 2);
    O n_rows = shape[0], n_cols = shape[1];

    log("info", "[PHASE A] => row=1.0, col=1.0 => generating combos.");
    py::list whole;
    whole.append(1.0);
    O grid = self.attr("_build_param_grid")(data, "row_fracs"_a = whole, "col_fracs"_a = whole,
                                            "n_candidates"_a = n_candidates_a);
    O rows = accepted(self, grid);
    if (!bridge::truthy(rows.attr("empty"))) {
        py::dict best = chosen(rows);
        best["frac_rows"] = 1.0;
        best["frac_columns"] = 1.0;
        log("info", "[PHASE A] => Found a param set <3 => returning.");
        return best;
    }
    log("warning", "[PHASE A] => no combos <3 => going to Phase B: virtual second-order");

    O fractions = bridge::numpy().attr("arange")(1.0, 0.09, -0.1).attr("round")(1);
    py::list pairs;
    for (auto row_frac : fractions) {
        for (auto col_frac : fractions) {
            pairs.append(py::make_tuple(row_frac, col_frac));
        }
    }
    O per_pair = bridge::builtin("max")(1, bridge::import_attr("operator", "floordiv")(
                                               total_candidates_b, bridge::builtin("len")(pairs)));
    log("info", "[PHASE B] => Generating up to " + bridge::str(total_candidates_b) +
                    " combos total (" + bridge::str(per_pair) + " combos per fraction pair).");
    py::list blocks;
    O for_pair = self.attr("_build_param_grid_for_pair");
    for (auto pair : pairs) {
        blocks.append(for_pair("data"_a = data, "row_frac"_a = pair[py::int_(0)],
                               "col_frac"_a = pair[py::int_(1)], "n_candidates"_a = per_pair));
    }
    grid = bridge::pandas().attr("concat")(blocks, "ignore_index"_a = true);
    log("info", "[PHASE B] => built param grid with shape=" + bridge::str(grid.attr("shape")) +
                    " for fraction-based approach.");
    rows = accepted(self, grid);
    if (bridge::truthy(rows.attr("empty"))) {
        log("warning", "[PHASE B] => no combos <" + bridge::str(self.attr("time_threshold")) +
                           " => returning empty.");
        return py::dict();
    }
    py::dict best = chosen(rows);
    O round = bridge::builtin("round");
    O as_float = bridge::builtin("float");
    best["frac_rows"] = round(as_float(best["num_samples"]) / n_rows, 3);
    best["frac_columns"] = round(as_float(best["num_features"]) / n_cols, 3);
    log("info", "[PHASE B] => Found fraction-based solution <3 => returning.");
    return best;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Recommends rule-mining parameters from regressors trained on earlier runs";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "Optional", "Tuple"});
    bridge::lazy_exports(m, {{"pd", "pandas:"}});

    ClassDef("RulesEngineParamOptimizer")
        .doc("Predicts the run time and the number of expectations of a rule-mining run from two "
             "random forests trained on a history of earlier runs, and recommends the mining "
             "parameters predicted fastest.")
        .method(Function("__init__",
                         "self, data_path: Optional[str] = 'experiment_results_ES_MpL.csv', "
                         "columns_to_drop_time: Optional[List[str]] = None, "
                         "columns_to_drop_expectations: Optional[List[str]] = None, "
                         "time_threshold: float = 300.0, model_output_dir: str = 'models_output', "
                         "time_model_filename: str = 'random_forest_execution_time_model.pkl', "
                         "expectations_model_filename: str = "
                         "'random_forest_num_expectations_model.pkl', random_state: int = 42")
                    .doc("Read the run history and any saved regressors whose digest checks out; "
                         "keep the model files in a temporary folder when model_output_dir is "
                         "not a folder.")
                    .impl(&construct))
        .method(Function("fit_time_model", "self, overwrite: bool = False")
                    .returns("None")
                    .doc("Train and evaluate the run-time regressor on the history (skipped when "
                         "one is present, unless overwrite).")
                    .impl([](O self, O overwrite) { fit(self, overwrite, kTime); }))
        .method(Function("fit_expectations_model", "self, overwrite: bool = False")
                    .returns("None")
                    .doc("Train and evaluate the expectations regressor on the history (skipped "
                         "when one is present, unless overwrite).")
                    .impl([](O self, O overwrite) { fit(self, overwrite, kExpectations); }))
        .method(Function("fit_all_models", "self, overwrite: bool = False")
                    .returns("None")
                    .doc("Train both regressors, the run-time one first.")
                    .impl([](O self, O overwrite) {
                        self.attr("fit_time_model")("overwrite"_a = overwrite);
                        self.attr("fit_expectations_model")("overwrite"_a = overwrite);
                    }))
        .method(Function("save_models", "self")
                    .returns("None")
                    .doc("Write each regressor in memory to its file in model_output_dir, with "
                         "its keyed digest beside it.")
                    .impl(&save))
        .method(Function("load_models", "self")
                    .returns("None")
                    .doc("Replace both regressors by those of their files; raises "
                         "FileNotFoundError when a file is missing and ValueError, before "
                         "replacing either, when a file's digest does not check out.")
                    .impl(&load))
        .method(Function("derive_param_bounds_from_csv", "self")
                    .returns("None")
                    .doc("Refill param_bounds, in place, with the range of each mining parameter "
                         "seen in the history.")
                    .impl(&derive_bounds))
        .method(Function("recommend_parameters", "self, data: pd.DataFrame, "
                                                 "n_candidates_phaseA: int = 500, "
                                                 "total_candidates_phaseB: int = 2000")
                    .returns("Dict[str, float]")
                    .doc("The candidate parameters with the smallest predicted run time under "
                         "3.0, for the whole frame or else for a fraction of its rows and "
                         "columns; an empty mapping when none qualifies.")
                    .impl(&recommend))
        .method(Function("_build_param_grid", "self, data, row_fracs, col_fracs, n_candidates")
                    .returns("pd.DataFrame")
                    .doc("Candidate parameter sets for every pair of row and column fractions.")
                    .impl(&build_grid))
        .method(
            Function("_build_param_grid_for_pair", "self, data, row_frac, col_frac, n_candidates")
                .returns("pd.DataFrame")
                .doc("Candidate parameter sets for one pair of row and column fractions.")
                .impl(&build_grid_for_pair))
        .method(Function("_pareto_optimization", "self, param_grid")
                    .returns("Tuple[pd.DataFrame, pd.DataFrame]")
                    .doc("The grid with both predictions appended, and a copy of it.")
                    .impl(&pareto))
        .build(m);
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::anomaly_detection::detectors::rules_engine::rules_optimizer
