// tamrix_helmsy.spark.datasets.base_spark_dataset: the tabular dataset contract over three Spark
// frames (training, validation, testing), shared by the Spark simple and bias datasets.
//
// Every member builds lazy Spark queries on the splits or on their union, which the constructor
// persists once; only counts, aggregate rows, at most 101 probe values, one row per bucket or
// category and the rows a data check reports come back to the driver (`to_dataframe` alone
// collects a whole frame). Columns are addressed by their quoted name, so names with dots or
// backticks are plain columns. The persisted union is released when the dataset is collected.
//
// A snapshot asks for the profile and for one histogram per column: the library's own classes
// answer both with a few Spark jobs for all columns together (one aggregate for the counts and
// extremes, one grouping for every bucket and category), giving what the per-column members
// give. A dataset remembers these counts, so its second profile starts no job.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bridge/mutex.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/spark/datasets/frames_internal.hpp"

namespace tamrix_helmsy::spark::datasets::base_spark_dataset {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
using frames::column;
using frames::functions;
using frames::quoted;

namespace {

constexpr long kFeatureLimit = 1000000;
// A numeric column with at most this many distinct whole values gets one bin per value; the
// probe of the per-column histogram reads one value more to tell.
constexpr long kEncodingLimit = 100;

// A numeric column whose approximate distinct count (HyperLogLog++ at Spark's default 5%
// relative error, 512 registers) is above this has more than 100 distinct values: 100 values
// fill at most 100 of the registers (101 with a negative zero), and the linear counting that
// Spark answers with for so few gives at most 512 ln(512/411) < 113.
constexpr long kSurelyManyDistinct = 150;

py::object nan() { return py::float_(std::nan("")); }

bool is_empty_text(py::handle value) {
    return py::isinstance<py::str>(value) && py::len(value) == 0;
}

// frame.select of the named columns, in order.
py::object select_names(py::handle frame, py::handle names) {
    py::list columns;
    for (py::handle name : names) {
        columns.append(column(name));
    }
    return frame.attr("select")(columns);
}

// The names of a sequence, each once, in their first order.
py::list unique_names(py::handle names) {
    py::list kept;
    py::object seen = bridge::builtin("set")();
    for (py::handle name : names) {
        if (!seen.contains(name)) {
            seen.attr("add")(name);
            kept.append(name);
        }
    }
    return kept;
}

// The names of `order`, each once and in that order, that `wanted` holds and `unwanted` does not.
py::list names_in_order(py::handle order, py::handle wanted, py::handle unwanted = py::none()) {
    py::object set = bridge::builtin("set");
    py::object keep = set(wanted);
    py::object drop = unwanted.is_none() ? set() : set(unwanted);
    py::list kept;
    for (py::handle name : unique_names(order)) {
        if (keep.contains(name) && !drop.contains(name)) {
            kept.append(name);
        }
    }
    return kept;
}

// The schema field of the first column named `name`, or None.
py::object field_of(py::handle frame, py::handle name) {
    for (py::handle field : frame.attr("schema").attr("fields")) {
        if (py::object(field.attr("name")).equal(name)) {
            return py::reinterpret_borrow<py::object>(field);
        }
    }
    return py::none();
}

// The rows of `frame` without a missing value (null, or NaN in a floating-point column) in any
// column; the columns are named quoted, as a bare name with a dot reads as a nested field.
py::object drop_missing(py::handle frame) {
    py::list subset;
    for (py::handle name : frame.attr("columns")) {
        subset.append(py::str(quoted(name)));
    }
    return frame.attr("dropna")("subset"_a = subset);
}

std::string type_of(py::handle frame, py::handle name) {
    py::object field = field_of(frame, name);
    return field.is_none() ? std::string() : frames::type_name(field);
}

// ---------------------------------------------------------------------------------------------
// Release of the persisted unions.
//
// A collected dataset hands its union to a worker thread, which unpersists it without blocking:
// a finalizer runs wherever the collector runs, possibly inside a call into the JVM on the same
// connection, so it only queues. Spark keeps one cached copy per query plan, shared by every
// frame of an equal plan (two datasets over the same splits), so a plan is released only when
// the last live dataset over it is gone.
struct Releaser {
    py::object queue;  // queue.SimpleQueue of (plan key, frame)
    py::object lock;   // guards `live` and each persist or unpersist
    py::dict live;     // plan key -> number of live datasets over it
    py::object worker; // the thread, once started
};

Releaser &releaser() {
    static Releaser *state = nullptr;
    if (state == nullptr) {
        state = new Releaser{bridge::import_attr("queue", "SimpleQueue")(), bridge::make_mutex(),
                             py::dict(), py::none()};
    }
    return *state;
}

// The worker's loop, until it takes the None that `stop_releasing` queues at exit.
void release_forever() {
    Releaser &state = releaser();
    while (true) {
        py::object item = state.queue.attr("get")();
        if (item.is_none()) {
            return;
        }
        try {
            bridge::MutexLock lock(state.lock);
            py::object key = item[py::int_(0)];
            const long remaining = state.live[key].cast<long>() - 1;
            if (remaining > 0) {
                state.live[key] = py::int_(remaining);
                continue;
            }
            state.live.attr("pop")(key);
            item[py::int_(1)].attr("unpersist")("blocking"_a = false);
        } catch (py::error_already_set &e) {
            // The session may be gone: nothing is cached any more, and nothing is said.
            if (!e.matches(PyExc_Exception)) {
                throw;
            }
        }
    }
}

// Ends the worker before the interpreter shuts down: a daemon thread still waiting in native
// code when the interpreter finalizes is stopped in the middle of that code (datasets collected
// at shutdown wake it), which aborts the process. Unions left are released with the session.
void stop_releasing() {
    Releaser &state = releaser();
    py::object worker = state.worker;
    if (worker.is_none()) {
        return;
    }
    state.queue.attr("put")(py::none());
    worker.attr("join")("timeout"_a = 10);
}

// Persists `frame` for the dataset `self` and releases it once `self` is collected.
py::object persist_for(py::object self, py::object frame) {
    Releaser &state = releaser();
    py::object key = frame.attr("semanticHash")();
    {
        bridge::MutexLock lock(state.lock);
        frame = frame.attr("persist")();
        state.live[key] = py::int_(state.live.contains(key) ? state.live[key].cast<long>() + 1 : 1);
        if (state.worker.is_none()) {
            state.worker = bridge::import_attr("threading", "Thread")(
                "target"_a = bridge::native([]() {
                    release_forever();
                    return py::none();
                }),
                "name"_a = "tamrix-spark-release", "daemon"_a = true);
            state.worker.attr("start")();
            bridge::import_attr("atexit", "register")(bridge::native([]() {
                stop_releasing();
                return py::none();
            }));
        }
    }
    py::object finalizer = bridge::import_attr("weakref", "finalize")(self, state.queue.attr("put"),
                                                                      py::make_tuple(key, frame));
    finalizer.attr("atexit") = false;
    return frame;
}

// ---------------------------------------------------------------------------------------------
// Construction.

py::object working_list(py::handle names) {
    return names.is_none() ? py::list() : py::list(bridge::builtin("list")(names));
}

// Every distinct name of `role` must be a feature name (tested in the role's order).
void check_role(py::handle role, py::handle known, const std::string &lead) {
    for (py::handle name : unique_names(role)) {
        if (!known.contains(name)) {
            bridge::raise_value_error(lead + bridge::str(name) + "\" not present in features.");
        }
    }
}

void construct(py::object self, const bridge::NamedArgs &a, py::object limit) {
    py::object training = a["training_data"], validation = a["validation_data"];
    py::object testing = a["testing_data"];
    py::object feature_names = a["feature_names"];
    py::object categorical = a["categorical_features"], continuous = a["continuous_features"];
    py::object dates = a["date_features"], ids = a["id_features"];
    py::object history = a["history"], target_name = a["target_name"];
    py::object prediction_name = a["prediction_name"], name = a["name"];
    py::object target_categorical = a["target_categorical"];
    py::object predictions_categorical = a["predictions_categorical"];
    py::object set = bridge::builtin("set");

    if (feature_names.is_none()) {
        bridge::raise_value_error("No feature names specified.");
    }
    feature_names = working_list(feature_names);
    categorical = working_list(categorical);
    continuous = working_list(continuous);
    dates = working_list(dates);
    ids = working_list(ids);
    self.attr("_history") = history.is_none() ? py::list() : history;

    py::object first = py::none();
    for (py::object split : {training, validation, testing}) {
        if (!split.is_none()) {
            first = split;
            break;
        }
    }
    if (first.is_none()) {
        bridge::raise_value_error("Expected training, validation or test data.");
    }
    py::object schema = first.attr("schema");
    py::object session =
        bridge::import_attr("pyspark.sql", "SparkSession").attr("getActiveSession")();
    if (session.is_none()) {
        bridge::raise_value_error("Unable to create spark session.");
    }
    py::object struct_type = bridge::import_attr("pyspark.sql.types", "StructType");
    self.attr("empty_pred") = session.attr("createDataFrame")(py::list(), struct_type(py::list()));
    for (py::object *split : {&training, &validation, &testing}) {
        if (split->is_none()) {
            *split = session.attr("createDataFrame")(py::list(), schema);
        }
    }
    if (target_name.is_none()) {
        py::list columns = training.attr("columns");
        if (py::len(columns) == 0) {
            bridge::raise(PyExc_IndexError, "list index out of range");
        }
        target_name = columns[py::len(columns) - 1];
    }
    const std::pair<const char *, py::object *> splits[] = {
        {" not in training data", &training},
        {" not in validation data", &validation},
        {" not in test data", &testing}};
    for (const auto &[tail, split] : splits) {
        if (!py::list(split->attr("columns")).contains(target_name)) {
            bridge::raise_value_error(bridge::str(target_name) + tail);
        }
    }
    if (!prediction_name.is_none()) {
        for (const auto &[tail, split] : splits) {
            if (!py::list(split->attr("columns")).contains(prediction_name)) {
                bridge::raise_value_error(bridge::str(prediction_name) + tail);
            }
        }
    }
    py::object known = set(feature_names);
    check_role(categorical, known, "Categorical feature \"");
    check_role(continuous, known, "Continuous feature\" ");
    check_role(dates, known, "Date feature\" ");
    check_role(ids, known, "ID feature\" ");
    py::list both = names_in_order(categorical, continuous);
    if (py::len(both) != 0) {
        bridge::raise_value_error("Features " + bridge::str(both) +
                                  " are bothcategorical and continuous.");
    }
    // Id and date roles win; the roles keep the dataset's feature order.
    py::object id_or_date = set(ids).attr("union")(dates);
    categorical = names_in_order(feature_names, categorical, id_or_date);
    continuous = names_in_order(feature_names, continuous, id_or_date);

    const long cap = limit.cast<long>();
    py::list training_columns = training.attr("columns");
    const long feature_count =
        static_cast<long>(py::len(training_columns)) - 1 - (prediction_name.is_none() ? 0 : 1);
    if (feature_count > cap) {
        py::object print = bridge::builtin("print");
        print("The training dataset has " + std::to_string(feature_count) + " features");
        py::list kept;
        for (py::handle column_name : training_columns) {
            if (static_cast<long>(py::len(kept)) == cap) {
                break;
            }
            if (!py::reinterpret_borrow<py::object>(column_name).equal(prediction_name) &&
                !py::reinterpret_borrow<py::object>(column_name).equal(target_name)) {
                kept.append(column_name);
            }
        }
        py::object copy = bridge::builtin("list");
        py::list selection = copy(kept);
        selection.append(target_name);
        feature_names = copy(kept);
        if (!prediction_name.is_none()) {
            // The prediction column stays a feature: every column but the target is one.
            selection.append(prediction_name);
            feature_names.attr("append")(prediction_name);
        }
        training = select_names(training, selection);
        validation = select_names(validation, selection);
        testing = select_names(testing, selection);
        py::object sorted = bridge::builtin("sorted");
        py::object kept_names = set(feature_names);
        categorical = sorted(kept_names.attr("intersection")(categorical));
        continuous = sorted(kept_names.attr("intersection")(continuous));
        dates = sorted(kept_names.attr("intersection")(dates));
        ids = sorted(kept_names.attr("intersection")(ids));
        print("The training dataset has more than " + std::to_string(cap) +
              " features.We included only the first " + std::to_string(cap) +
              " features in the dataset");
    }

    self.attr("_training_data") = training;
    self.attr("_validation_data") = validation;
    self.attr("_testing_data") = testing;
    // New lists owned by the dataset.
    py::object copy = bridge::builtin("list");
    self.attr("_feature_names") = copy(feature_names);
    self.attr("_categorical_features") = copy(categorical);
    self.attr("_continuous_features") = copy(continuous);
    self.attr("_date_features") = copy(dates);
    self.attr("_id_features") = copy(ids);
    self.attr("_target_categorical") = target_categorical;
    self.attr("_target_name") = target_name;
    self.attr("_prediction_name") = prediction_name;
    self.attr("_prediction_categorical") = predictions_categorical;
    py::object id = py::str(bridge::import_attr("uuid", "uuid4")());
    self.attr("_id") = id;
    self.attr("_name") = name.is_none() ? id : name;
    self.attr("_overall_checksum") = py::str("");
    self.attr("_checksum") = py::dict();

    py::object stored = self.attr("_feature_names");
    py::object roles = set(self.attr("_categorical_features"))
                           .attr("union")(self.attr("_continuous_features"))
                           .attr("union")(self.attr("_date_features"))
                           .attr("union")(self.attr("_id_features"));
    py::object unassigned = set(stored).attr("difference")(roles);
    if (py::len(unassigned) != 0) {
        bridge::raise_value_error("Category of features " + bridge::str(unassigned) +
                                  " not specified.");
    }
    py::list train_columns = training.attr("columns");
    const std::string expected = "Expecting " + std::to_string(py::len(train_columns));
    if (py::len(stored) + 1 != py::len(train_columns)) {
        bridge::raise_value_error(expected + " feature names but you provided " +
                                  std::to_string(py::len(stored)) + ".");
    }
    py::list valid_columns = validation.attr("columns");
    if (!valid_columns.equal(train_columns)) {
        bridge::raise_value_error(expected + " features in validationdata but you provided " +
                                  std::to_string(py::len(valid_columns)) + ".");
    }
    py::list test_columns = testing.attr("columns");
    if (!test_columns.equal(train_columns)) {
        bridge::raise_value_error(expected + " features in testdata but you provided " +
                                  std::to_string(py::len(test_columns)) + ".");
    }

    // The union keeps the partitions of the largest split: a split without partitions, or a
    // small one, must not squeeze the whole dataset into one task.
    long partitions = 1;
    for (py::object split : {training, validation, testing}) {
        partitions =
            std::max(partitions, split.attr("rdd").attr("getNumPartitions")().cast<long>());
    }
    // A dataset that takes its checksums while its union is first filled hands in one
    // observation per split: each split's hash is then summed as the union reads it, so that
    // no split is read on its own (a random split sorts its whole source at each read).
    std::vector<py::object> parts = {training, validation, testing};
    py::object observations = py::dict(self.attr("__dict__")).attr("get")("_split_observations");
    if (!observations.is_none()) {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            parts[i] =
                parts[i].attr("observe")(observations[py::int_(i)], frames::row_hash_sum(parts[i]));
        }
    }
    py::object all_data = parts[0].attr("union")(parts[1]).attr("union")(parts[2]);
    self.attr("_all_data") = persist_for(self, all_data.attr("coalesce")(partitions));

    py::list others;
    py::object id_names = set(self.attr("_id_features"));
    py::object date_names = set(self.attr("_date_features"));
    for (py::handle feature : stored) {
        py::object f = py::reinterpret_borrow<py::object>(feature);
        if (!id_names.contains(f) && !date_names.contains(f) && !f.equal(target_name) &&
            !f.equal(prediction_name)) {
            others.append(f);
        }
    }
    self.attr("_non_id_date_features") = others;
}

// ---------------------------------------------------------------------------------------------
// Many columns in one job.
//
// Every row of a frame becomes one narrow row per column taken: the column's position `i` and
// its value in the field of its type family (`l` integers and bucket numbers, `f` floating-point
// numbers with NaN read as null, `x` text and decimals as text, `o` booleans, `d` dates, `t`
// times). One grouping of those rows then counts or tells apart the values of all the columns
// at once, as a grouping of each column alone would (the values keep Spark's own equality and
// order); rows of missing values are left out.
class ValueRows {
public:
    static constexpr std::size_t kFields = 6;

    // The field that carries values of a Spark type; -1 for a type no field carries (the column
    // is then asked on its own).
    static int field_for(py::handle schema_field) {
        const std::string type = frames::type_name(schema_field);
        const std::string simple =
            bridge::str(schema_field.attr("dataType").attr("simpleString")());
        if (type == "byte" || type == "short" || type == "integer" || type == "long") {
            return 0;
        }
        if (type == "float" || type == "double") {
            return 1;
        }
        if (type == "decimal" || (type == "string" && simple == "string")) {
            return 2;
        }
        if (type == simple && (type == "boolean" || type == "date" || type == "timestamp")) {
            return type == "boolean" ? 3 : type == "date" ? 4 : 5;
        }
        return -1;
    }

    // The column's values as its field carries them.
    static std::string value_of(py::handle name, int field) {
        const std::string column_name = quoted(name);
        switch (field) {
        case 0:
            return "CAST(" + column_name + " AS BIGINT)";
        case 1:
            return "CASE WHEN isnan(" + column_name + ") THEN NULL ELSE CAST(" + column_name +
                   " AS DOUBLE) END";
        case 2:
            return "CAST(" + column_name + " AS STRING)";
        default:
            return column_name;
        }
    }

    void add(std::size_t position, int field, const std::string &value) {
        entries_.push_back({position, field, value});
        used_[static_cast<std::size_t>(field)] = true;
    }

    bool empty() const { return entries_.empty(); }

    // The rows (i, then the fields some column uses) of the present values of `frame`: the
    // fields no column uses are left out, which keeps the rows narrow.
    py::object rows(py::handle frame) const {
        std::string entries;
        std::string present;
        for (const Entry &entry : entries_) {
            std::string text = "named_struct('i', " + std::to_string(entry.position);
            for (std::size_t f = 0; f < kFields; ++f) {
                if (used_[f]) {
                    text += std::string(", '") + kNames[f] + "', " +
                            (static_cast<int>(f) == entry.field ? entry.value : kNulls[f]);
                }
            }
            entries += (entries.empty() ? "" : ", ") + text + ")";
        }
        for (std::size_t f = 0; f < kFields; ++f) {
            if (used_[f]) {
                present += std::string(present.empty() ? "" : " OR ") + kNames[f] + " IS NOT NULL";
            }
        }
        return frame.attr("selectExpr")("inline(array(" + entries + "))").attr("filter")(present);
    }

    // The columns of `rows` to group by: the position, then every field used.
    py::list keys() const {
        py::list names;
        names.append(py::str("i"));
        for (std::size_t f = 0; f < kFields; ++f) {
            if (used_[f]) {
                names.append(py::str(kNames[f]));
            }
        }
        return names;
    }

    // `grouped` (the keys and a count) with every field in its place, a null for those no
    // column uses: (i, l, f, x, o, d, t, count).
    py::object widened(py::object grouped) const {
        std::vector<std::string> columns = {"i"};
        for (std::size_t f = 0; f < kFields; ++f) {
            columns.push_back(used_[f] ? std::string(kNames[f])
                                       : std::string(kNulls[f]) + " AS " + kNames[f]);
        }
        columns.push_back("count");
        py::list exprs;
        for (const std::string &column : columns) {
            exprs.append(py::str(column));
        }
        return bridge::call(grouped.attr("selectExpr"), py::tuple(exprs));
    }

private:
    static constexpr const char *kNames[kFields] = {"l", "f", "x", "o", "d", "t"};
    static constexpr const char *kNulls[kFields] = {
        "CAST(NULL AS BIGINT)",  "CAST(NULL AS DOUBLE)", "CAST(NULL AS STRING)",
        "CAST(NULL AS BOOLEAN)", "CAST(NULL AS DATE)",   "CAST(NULL AS TIMESTAMP)"};
    struct Entry {
        std::size_t position;
        int field;
        std::string value;
    };
    std::vector<Entry> entries_;
    bool used_[kFields] = {};
};

// The number of distinct present values of each column added to `rows`, by position (zero for
// a column without any), from one Spark job.
std::vector<long long> distinct_counts(py::handle frame, const ValueRows &rows,
                                       std::size_t positions) {
    std::vector<long long> counts(positions, 0);
    if (rows.empty()) {
        return counts;
    }
    py::list found =
        rows.rows(frame).attr("distinct")().attr("groupBy")("i").attr("count")().attr("collect")();
    for (py::handle row : found) {
        counts[row[py::int_(0)].cast<std::size_t>()] = row[py::int_(1)].cast<long long>();
    }
    return counts;
}

// ---------------------------------------------------------------------------------------------
// Aggregates remembered by a dataset.
//
// A snapshot asks for the profile and the summary histograms, and the user may ask for the
// profile again: they need the same counts, extremes and distinct counts of the same columns of
// the persisted union, which never changes. Each dataset remembers them by name, and a request
// computes only what it names that is not remembered yet.

// The remembered values of `self` under `field` (a dict made on first use).
py::dict kept_values(py::object self, const char *field) {
    py::dict fields = self.attr("__dict__");
    py::object kept = fields.attr("get")(field);
    if (kept.is_none()) {
        kept = py::dict();
        fields[field] = kept;
    }
    return kept;
}

// One aggregate over the union: a name (unique per value) and its Spark column.
struct Wanted {
    std::string key;
    py::object column;
};

// The aggregates every summary of the union takes, so that whichever of the profile and the
// histograms comes first computes them for both in one job: the rows, the present values of
// every column, the extremes of the numeric, date and time columns, and whether every value of
// a numeric one is whole.
std::vector<Wanted> summary_wanted(py::object frame, py::handle numeric_types) {
    py::object F = functions();
    std::vector<Wanted> wanted;
    wanted.push_back({"rows", F.attr("count")(F.attr("lit")(1))});
    py::list names = frame.attr("columns");
    for (py::handle field : frame.attr("schema").attr("fields")) {
        py::object name = field.attr("name");
        if (names.attr("count")(name).cast<long>() > 1) {
            continue; // a name Spark cannot resolve alone
        }
        const std::string type = frames::type_name(field);
        const std::string key = quoted(name);
        py::object present = frames::present_values(name, type);
        wanted.push_back({"n" + key, F.attr("count")(present)});
        const bool numeric = numeric_types.contains(py::str(type));
        if (numeric || type == "date" || type == "timestamp" || type == "timestamp_ntz") {
            wanted.push_back({"lo" + key, F.attr("min")(present)});
            wanted.push_back({"hi" + key, F.attr("max")(present)});
        }
        if (numeric) {
            py::object whole = F.attr("lit")(true);
            if (type == "float" || type == "double" || type == "decimal") {
                whole = F.attr("bool_and")(
                    present.attr("__mod__")(py::int_(1)).attr("__eq__")(py::int_(0)));
            }
            wanted.push_back({"w" + key, whole});
        }
    }
    return wanted;
}

// The values of `wanted` over the union of `self`, with whatever was remembered before; the
// ones not remembered yet come from one aggregate.
py::dict union_aggregates(py::object self, const std::vector<Wanted> &wanted) {
    py::dict kept = kept_values(self, "_aggregates_kept");
    py::list missing;
    std::vector<std::string> keys;
    for (const Wanted &entry : wanted) {
        py::str key(entry.key);
        if (kept.contains(key) || std::find(keys.begin(), keys.end(), entry.key) != keys.end()) {
            continue;
        }
        missing.append(entry.column.attr("alias")("v" + std::to_string(keys.size())));
        keys.push_back(entry.key);
    }
    if (!keys.empty()) {
        py::object row = self.attr("_all_data").attr("select")(missing).attr("first")();
        for (std::size_t k = 0; k < keys.size(); ++k) {
            kept[py::str(keys[k])] = row[py::str("v" + std::to_string(k))];
        }
    }
    return kept;
}

// A column whose distinct present values are counted: its position in the caller's list, its
// name, and its value as `ValueRows` carries it.
struct DistinctAsk {
    std::size_t position;
    py::object name;
    int field;
    std::string value;
};

// The number of distinct present values of each asked column, by position (zero elsewhere),
// remembered by name; the ones not remembered yet come from one job.
std::vector<long long> union_distinct_counts(py::object self, const std::vector<DistinctAsk> &asks,
                                             std::size_t positions) {
    py::dict kept = kept_values(self, "_distinct_kept");
    std::vector<long long> counts(positions, 0);
    ValueRows missing;
    std::vector<const DistinctAsk *> asked;
    for (const DistinctAsk &ask : asks) {
        py::str key(quoted(ask.name));
        if (kept.contains(key)) {
            counts[ask.position] = kept[key].cast<long long>();
        } else {
            missing.add(ask.position, ask.field, ask.value);
            asked.push_back(&ask);
        }
    }
    if (!asked.empty()) {
        std::vector<long long> found = distinct_counts(self.attr("_all_data"), missing, positions);
        for (const DistinctAsk *ask : asked) {
            counts[ask->position] = found[ask->position];
            kept[py::str(quoted(ask->name))] = py::int_(found[ask->position]);
        }
    }
    return counts;
}

// ---------------------------------------------------------------------------------------------
// Statistics and profiles.

// A date-time as POSIX seconds; a calendar date counts from its midnight, local time, as a
// date-time without a zone does.
py::object posix_seconds(py::handle value, py::handle feature) {
    if (value.is_none()) {
        return py::none();
    }
    py::object datetime = bridge::import_attr("datetime", "datetime");
    if (py::isinstance(value, datetime)) {
        return value.attr("timestamp")();
    }
    if (py::isinstance(value, bridge::import_attr("datetime", "date"))) {
        return datetime.attr("combine")(value, bridge::import_attr("datetime", "time")())
            .attr("timestamp")();
    }
    bridge::raise_type_error("Date feature " + bridge::repr(feature) + " holds values of type " +
                             bridge::str(py::type::of(value).attr("__name__")) +
                             ", not dates or date-times.");
}

struct ProfileTypes {
    py::object feature_type, profile_cls, data_profile_cls;
};

py::object make_profile(const ProfileTypes &types, py::handle feature, py::handle atype,
                        py::object minimum, py::object maximum, py::object distinct,
                        py::object missing, py::object samples) {
    py::object percentage = bridge::import_attr("operator", "truediv")(missing, samples);
    return types.profile_cls("feature"_a = feature, "condition"_a = py::none(), "type"_a = atype,
                             "minimum"_a = minimum, "maximum"_a = maximum,
                             "distinct_values"_a = distinct, "missing_values"_a = missing,
                             "missing_values_percentage"_a = percentage);
}

// The profile of `feature` in `values`, from one aggregate over the frame: its rows, its rows
// without a missing value (null, or NaN in a floating-point column) in any column, the distinct
// such rows (kinds other than continuous) and the extremes of the present values (continuous
// and date columns).
py::object feature_profile(py::object self, py::object feature, py::object values, py::object atype,
                           const ProfileTypes &types) {
    py::object F = functions();
    py::object samples = self.attr("number_of_samples");
    py::object minimum = nan(), maximum = nan(), distinct = samples;
    const bool is_continuous = atype.equal(types.feature_type.attr("Continuous"));
    const bool is_date = atype.equal(types.feature_type.attr("Date"));
    py::list presents;
    py::object complete = F.attr("lit")(true);
    for (py::handle name : values.attr("columns")) {
        py::object present = frames::present_values(name, type_of(values, name));
        presents.append(present);
        complete = complete.attr("__and__")(present.attr("isNotNull")());
    }
    py::list aggregates;
    aggregates.append(F.attr("count")(F.attr("lit")(1)).attr("alias")("rows"));
    aggregates.append(F.attr("count")(F.attr("when")(complete, 1)).attr("alias")("complete"));
    if (!is_continuous) {
        aggregates.append(
            bridge::call(F.attr("count_distinct"), py::tuple(presents)).attr("alias")("distinct"));
    }
    if (is_continuous || is_date) {
        py::object present = frames::present_values(feature, type_of(values, feature));
        aggregates.append(F.attr("min")(present).attr("alias")("minimum"));
        aggregates.append(F.attr("max")(present).attr("alias")("maximum"));
    }
    py::object row = values.attr("select")(aggregates).attr("first")();
    if (!is_continuous) {
        distinct = row[py::str("distinct")];
    }
    if (is_continuous || is_date) {
        minimum = row[py::str("minimum")];
        maximum = row[py::str("maximum")];
        if (is_date) {
            minimum = posix_seconds(minimum, feature);
            maximum = posix_seconds(maximum, feature);
        }
    }
    py::object missing = row[py::str("rows")] - row[py::str("complete")];
    return make_profile(types, feature, atype, minimum, maximum, distinct, missing, samples);
}

// A profiled column: its name, its kind and the member that gives its frame ("feature" for a
// feature, "target" or "prediction").
struct Profiled {
    py::object name;
    py::object kind;
    const char *source;
};

// The profiled columns of a dataset with their kinds: the features, the target and, with
// predictions, the prediction column.
std::vector<Profiled> profiled_columns(py::object self, const ProfileTypes &types) {
    py::object kinds = types.feature_type;
    std::vector<Profiled> columns;
    for (py::handle name : self.attr("all_feature_names")) {
        py::object kind;
        if (bridge::truthy(self.attr("is_categorical_feature")(name))) {
            kind = kinds.attr("Categorical");
        } else if (bridge::truthy(self.attr("is_continuous_feature")(name))) {
            kind = kinds.attr("Continuous");
        } else if (bridge::truthy(self.attr("is_id_feature")(name))) {
            kind = kinds.attr("ID");
        } else {
            kind = kinds.attr("Date");
        }
        columns.push_back({py::reinterpret_borrow<py::object>(name), kind, "feature"});
    }
    auto kind_of = [&](const char *flag) {
        return bridge::truthy(self.attr(flag)) ? kinds.attr("Categorical")
                                               : kinds.attr("Continuous");
    };
    columns.push_back({self.attr("_target_name"), kind_of("_target_categorical"), "target"});
    if (bridge::truthy(self.attr("has_predictions"))) {
        columns.push_back(
            {self.attr("_prediction_name"), kind_of("_prediction_categorical"), "prediction"});
    }
    return columns;
}

// Every profile from two jobs over the union: one aggregate for the rows, the present counts of
// all columns and the extremes of the continuous and date ones, one grouping for the distinct
// values of the other kinds. A column of a type the grouping does not carry is profiled on its own.
py::list profiles_computed(py::object self, const ProfileTypes &types,
                           const std::vector<Profiled> &columns);

// The profiles of `profiles_computed`, remembered by the dataset for its profiled columns and
// their kinds: the splits never change, so a second profile (a snapshot's, then the user's)
// needs no Spark job. Each call returns new profile objects.
py::list profiles_together(py::object self, const ProfileTypes &types) {
    auto columns = profiled_columns(self, types);
    py::list key;
    for (const Profiled &entry : columns) {
        key.append(py::make_tuple(entry.name, entry.kind, py::str(entry.source)));
    }
    py::dict fields = self.attr("__dict__");
    py::object kept = fields.attr("get")("_profiles_kept");
    if (kept.is_none() || !py::object(kept[py::int_(0)]).equal(key)) {
        py::list computed;
        for (py::handle profile : profiles_computed(self, types, columns)) {
            computed.append(py::make_tuple(
                profile.attr("feature"), profile.attr("type"), profile.attr("minimum"),
                profile.attr("maximum"), profile.attr("distinct_values"),
                profile.attr("missing_values"), profile.attr("missing_values_percentage")));
        }
        kept = py::make_tuple(key, computed);
        fields["_profiles_kept"] = kept;
    }
    py::list profiles;
    for (py::handle args : kept[py::int_(1)]) {
        profiles.append(types.profile_cls(
            "feature"_a = args[py::int_(0)], "condition"_a = py::none(),
            "type"_a = args[py::int_(1)], "minimum"_a = args[py::int_(2)],
            "maximum"_a = args[py::int_(3)], "distinct_values"_a = args[py::int_(4)],
            "missing_values"_a = args[py::int_(5)],
            "missing_values_percentage"_a = args[py::int_(6)]));
    }
    return profiles;
}

py::list profiles_computed(py::object self, const ProfileTypes &types,
                           const std::vector<Profiled> &columns) {
    py::object F = functions();
    py::object frame = self.attr("_all_data");
    py::object continuous = types.feature_type.attr("Continuous");
    py::object date = types.feature_type.attr("Date");
    // The rows of the union (the number of samples) and the summaries of every column, with
    // the counts and extremes the profiles take.
    std::vector<Wanted> wanted = summary_wanted(frame, frames::numeric_type_names());
    std::vector<DistinctAsk> asks;
    std::vector<bool> alone(columns.size(), false);
    for (std::size_t j = 0; j < columns.size(); ++j) {
        const auto &[name, kind, source] = columns[j];
        py::object field = field_of(frame, name);
        const int carried = field.is_none() ? -1 : ValueRows::field_for(field);
        if (!kind.equal(continuous)) {
            if (carried < 0) {
                alone[j] = true;
                continue;
            }
            asks.push_back({j, name, carried, ValueRows::value_of(name, carried)});
        }
        py::object present = frames::present_values(name, type_of(frame, name));
        const std::string key = quoted(name);
        wanted.push_back({"n" + key, F.attr("count")(present)});
        if (kind.equal(continuous) || kind.equal(date)) {
            wanted.push_back({"lo" + key, F.attr("min")(present)});
            wanted.push_back({"hi" + key, F.attr("max")(present)});
        }
    }
    py::dict row = union_aggregates(self, wanted);
    std::vector<long long> distinct = union_distinct_counts(self, asks, columns.size());
    py::object samples = row[py::str("rows")];
    py::list profiles;
    for (std::size_t j = 0; j < columns.size(); ++j) {
        const auto &[name, kind, source] = columns[j];
        if (alone[j]) {
            py::object values = self.attr(source);
            if (std::string(source) == "feature") {
                values = values(name);
            }
            profiles.append(feature_profile(self, name, values, kind, types));
            continue;
        }
        const std::string key = quoted(name);
        py::object minimum = nan(), maximum = nan(), count = samples;
        if (kind.equal(continuous) || kind.equal(date)) {
            minimum = row[py::str("lo" + key)];
            maximum = row[py::str("hi" + key)];
            if (kind.equal(date)) {
                minimum = posix_seconds(minimum, name);
                maximum = posix_seconds(maximum, name);
            }
        }
        if (!kind.equal(continuous)) {
            count = py::int_(distinct[j]);
        }
        py::object missing = samples - row[py::str("n" + key)];
        profiles.append(make_profile(types, name, kind, minimum, maximum, count, missing, samples));
    }
    return profiles;
}

// ---------------------------------------------------------------------------------------------
// Histograms.

// The labels of a numeric histogram from its edges: whole numbers for the encoded case (the
// first bin's minimum, then each bin's midpoint), the edges rounded to two decimals otherwise.
py::list numeric_labels(py::list edges, bool encoded) {
    py::object round = bridge::builtin("round");
    py::list labels;
    const std::size_t n = py::len(edges);
    if (encoded) {
        for (std::size_t i = 0; i + 1 < n; ++i) {
            py::object value = edges[i];
            if (i > 0) {
                py::object next = edges[i + 1];
                value = value + (next - value) / py::int_(2);
            }
            labels.append(py::str(round(value)));
        }
    } else {
        for (py::handle edge : edges) {
            labels.append(py::str(round(edge, 2)));
        }
    }
    return labels;
}

py::list pair_list(py::object labels, py::object counts) {
    py::list result;
    result.append(labels);
    result.append(counts);
    return result;
}

// The name of the count column of a grouping by `name`: "count", unless the column is so named.
std::string count_name(py::handle name) {
    return bridge::str(name) == "count" ? "count_" : "count";
}

py::object histogram_one(py::object self, py::object feature_name, py::object bins,
                         py::object numeric_types) {
    py::object F = functions();
    py::object frame = self.attr("_all_data");
    py::list columns = frame.attr("columns");
    if (!columns.contains(feature_name)) {
        bridge::raise_value_error("No feature, protected feature or target " +
                                  bridge::str(feature_name) + " in dataset.");
    }
    const std::string datatype = type_of(frame, feature_name);
    py::object feature_df = drop_missing(frame.attr("select")(column(feature_name)));
    if (!numeric_types.contains(py::str(datatype))) {
        const std::string counted = count_name(feature_name);
        // Equal counts are ordered by value, so that the order is the same in every run.
        py::object binned =
            feature_df.attr("groupBy")(column(feature_name))
                .attr("agg")(F.attr("count")(F.attr("lit")(1)).attr("alias")(counted))
                .attr("orderBy")(column(py::str(counted)).attr("desc")(),
                                 column(feature_name).attr("asc")())
                .attr("toPandas")();
        py::list values;
        py::list counts;
        for (py::handle item :
             binned.attr("itertuples")("index"_a = false, "name"_a = py::none())) {
            values.append(py::str(item[py::int_(0)]));
            counts.append(bridge::builtin("int")(item[py::int_(1)]));
        }
        return py::make_tuple(values, counts);
    }
    py::list probe =
        feature_df.attr("distinct")().attr("limit")(kEncodingLimit + 1).attr("collect")();
    const long value_count = static_cast<long>(py::len(probe));
    bool encoded = value_count <= kEncodingLimit;
    if (encoded) {
        py::object to_int = bridge::builtin("int");
        for (py::handle row : probe) {
            py::object x = row[py::int_(0)];
            if (!x.equal(to_int(x))) {
                encoded = false;
                break;
            }
        }
    }
    py::object bin_count = encoded ? py::object(py::int_(value_count)) : bins;
    py::tuple histogram_data =
        bridge::import_attr("tamrix_helmsy.spark.datasets.utils",
                            "computeNumericHistogram")(feature_df, feature_name, bin_count);
    return pair_list(numeric_labels(histogram_data[0], encoded), histogram_data[1]);
}

// One numeric column of a many-column summary.
struct NumericSummary {
    std::size_t slot;
    py::object name;
    py::object low, high, step;
    long long present = 0;
    long bins = 0;
    bool encoded = false;
    bool single_value = false;
};

// The histograms of many columns of the dataset, each the result of the per-column `histogram`
// or the error it raises, from at most four Spark jobs (fewer when the dataset remembers the
// values from its profile):
// - the summary aggregate over the union: the extremes and present counts of the numeric
//   columns and whether every value is whole;
// - an approximate distinct count of the whole-valued columns whose distinct count is not
//   remembered, which rules out one bin per value for most columns with many values;
// - the exact distinct counts of the remaining whole-valued columns, which decide between one
//   bin per value and the ranged bins (few values each, so a small grouping);
// - one grouping that counts every bucket of every numeric column and every value of the text,
//   boolean, date and time columns.
// Columns outside this road (other types, no present value, infinite extremes, a bin count
// below 1) are asked per column.
py::list histograms_together(py::object self, py::object names, py::object bins,
                             py::object numeric_types) {
    py::object F = functions();
    py::object frame = self.attr("_all_data");
    py::list columns = frame.attr("columns");
    py::list results;
    std::vector<std::size_t> per_column;
    std::vector<NumericSummary> numeric;
    ValueRows grouped;
    std::vector<bool> categorical;
    std::size_t slot = 0;
    for (py::handle name : names) {
        results.append(py::none());
        categorical.push_back(false);
        py::object n = py::reinterpret_borrow<py::object>(name);
        if (!columns.contains(n)) {
            results[slot] = bridge::builtin("ValueError")(
                "No feature, protected feature or target " + bridge::str(n) + " in dataset.");
        } else {
            py::object field = field_of(frame, n);
            const int carried = ValueRows::field_for(field);
            if (numeric_types.contains(py::str(frames::type_name(field)))) {
                numeric.push_back({slot, n, {}, {}, {}});
            } else if (carried >= 2) {
                categorical[slot] = true;
                grouped.add(slot, carried, quoted(n));
            } else {
                per_column.push_back(slot);
            }
        }
        ++slot;
    }

    long ranged_bins = 0;
    {
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(bins.ptr()));
        if (index) {
            ranged_bins = index.cast<long>();
        } else {
            PyErr_Clear(); // the per-column road raises what such a count raises
        }
    }

    std::vector<NumericSummary> bucketed;
    if (!numeric.empty()) {
        // The summaries of every column of the union, which hold the extremes, present counts,
        // approximate distinct counts and wholeness of the numeric columns asked for.
        py::dict summary = union_aggregates(self, summary_wanted(frame, numeric_types));
        py::dict row;
        for (std::size_t j = 0; j < numeric.size(); ++j) {
            const std::string key = quoted(numeric[j].name);
            const std::string tag = std::to_string(j);
            for (const char *part : {"lo", "hi", "n", "w"}) {
                row[py::str(part + tag)] = summary[py::str(part + key)];
            }
        }
        py::object isinf = bridge::import_attr("math", "isinf");
        py::list floating = frames::float_type_names();
        std::vector<DistinctAsk> candidates;
        std::vector<NumericSummary> kept;
        for (std::size_t j = 0; j < numeric.size(); ++j) {
            NumericSummary entry = numeric[j];
            const std::string tag = std::to_string(j);
            entry.low = row[py::str("lo" + tag)];
            entry.high = row[py::str("hi" + tag)];
            entry.present = row[py::str("n" + tag)].cast<long long>();
            py::object field = field_of(frame, entry.name);
            if (entry.present == 0 ||
                (floating.contains(py::str(frames::type_name(field))) &&
                 (bridge::truthy(isinf(entry.low)) || bridge::truthy(isinf(entry.high))))) {
                per_column.push_back(entry.slot);
                continue;
            }
            entry.single_value = bridge::compare(entry.low, entry.high, Py_EQ);
            entry.encoded = bridge::truthy(row[py::str("w" + tag)]);
            kept.push_back(entry);
        }
        // Whole-valued columns of several values whose distinct count is not remembered: an
        // approximate count rules out most of those with many values before the exact count.
        // It runs on its own, as Spark runs an aggregate holding an approximate count without
        // generated code.
        py::dict known = kept_values(self, "_distinct_kept");
        std::vector<Wanted> approximate;
        for (const NumericSummary &entry : kept) {
            if (entry.encoded && !entry.single_value &&
                !known.contains(py::str(quoted(entry.name)))) {
                py::object present = frames::present_values(entry.name, type_of(frame, entry.name));
                approximate.push_back(
                    {"a" + quoted(entry.name), F.attr("approx_count_distinct")(present)});
            }
        }
        if (!approximate.empty()) {
            py::dict estimates = union_aggregates(self, approximate);
            for (NumericSummary &entry : kept) {
                py::str key("a" + quoted(entry.name));
                if (estimates.contains(key) &&
                    estimates[key].cast<long long>() > kSurelyManyDistinct) {
                    entry.encoded = false;
                }
            }
        }
        for (const NumericSummary &entry : kept) {
            if (entry.encoded && !entry.single_value) {
                std::size_t j = 0;
                while (numeric[j].slot != entry.slot) {
                    ++j;
                }
                const int carried = ValueRows::field_for(field_of(frame, entry.name));
                candidates.push_back(
                    {j, entry.name, carried, ValueRows::value_of(entry.name, carried)});
            }
        }
        std::vector<long long> distinct = union_distinct_counts(self, candidates, numeric.size());
        for (NumericSummary &entry : kept) {
            std::size_t j = 0;
            while (numeric[j].slot != entry.slot) {
                ++j;
            }
            const long long values = entry.single_value ? 1 : distinct[j];
            entry.encoded = entry.encoded && values <= kEncodingLimit;
            entry.bins = entry.encoded ? static_cast<long>(values) : ranged_bins;
            if (entry.bins < 1) {
                per_column.push_back(entry.slot);
                continue;
            }
            entry.step = (entry.high - entry.low) / py::int_(entry.bins);
            if (!entry.single_value) {
                grouped.add(entry.slot, 0,
                            frames::bucket_expression(entry.name, entry.low, entry.high,
                                                      py::int_(entry.bins)));
            }
            bucketed.push_back(entry);
        }
    }

    std::vector<std::vector<long long>> by_bucket(slot);
    for (const NumericSummary &entry : bucketed) {
        by_bucket[entry.slot].assign(static_cast<std::size_t>(entry.bins) + 1, 0);
    }
    std::vector<py::list> labels(slot), counts(slot);
    if (!grouped.empty()) {
        // Each column's rows in the order of the per-column histogram: largest count first,
        // equal counts by value.
        py::list keys = grouped.keys();
        py::list order;
        order.append(F.attr("col")("i"));
        order.append(F.attr("col")("count").attr("desc")());
        for (std::size_t f = 1; f < py::len(keys); ++f) {
            order.append(keys[f]);
        }
        py::object counted =
            grouped
                .widened(grouped.rows(frame).attr("groupBy")(keys).attr("count")().attr("orderBy")(
                    order))
                .attr("toPandas")();
        py::object to_int = bridge::builtin("int");
        py::object isna = bridge::import_attr("pandas", "isna");
        for (py::handle item :
             counted.attr("itertuples")("index"_a = false, "name"_a = py::none())) {
            const std::size_t position = item[py::int_(0)].cast<std::size_t>();
            py::object count = to_int(item[py::int_(ValueRows::kFields + 1)]);
            if (!categorical[position]) {
                const long long bucket = to_int(item[py::int_(1)]).cast<long long>();
                by_bucket[position][static_cast<std::size_t>(bucket - 1)] = count.cast<long long>();
                continue;
            }
            for (std::size_t f = 3; f <= ValueRows::kFields; ++f) {
                py::object value = item[py::int_(f)];
                if (!bridge::truthy(isna(value))) {
                    labels[position].append(py::str(value));
                    break;
                }
            }
            counts[position].append(count);
        }
    }
    for (const NumericSummary &entry : bucketed) {
        py::list edges = frames::bin_edges(entry.low, entry.step, entry.bins);
        results[entry.slot] = pair_list(numeric_labels(edges, entry.encoded),
                                        frames::fold_counts(by_bucket[entry.slot], entry.bins,
                                                            entry.single_value, entry.present));
    }
    for (std::size_t position = 0; position < slot; ++position) {
        if (categorical[position]) {
            results[position] = py::make_tuple(labels[position], counts[position]);
        }
    }
    for (std::size_t position : per_column) {
        try {
            results[position] = histogram_one(self, names[py::int_(position)], bins, numeric_types);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) {
                throw;
            }
            results[position] = e.value();
        }
    }
    return results;
}

// ---------------------------------------------------------------------------------------------
// Data checks.

// The record identifier of each row: "name=value" per identifying name, joined by "|" (a "%"
// of a name is written as itself); a null string when there is no identifying name.
py::object record_id(py::handle names) {
    py::object F = functions();
    std::string format;
    py::list columns;
    for (py::handle name : names) {
        std::string text;
        for (char c : bridge::str(name)) {
            text += c;
            if (c == '%') {
                text += '%';
            }
        }
        format += (format.empty() ? "" : "|") + text + "=%s";
        columns.append(column(name));
    }
    if (py::len(columns) == 0) {
        return F.attr("lit")(py::none())
            .attr("cast")(bridge::import_attr("pyspark.sql.types", "StringType")());
    }
    py::list args;
    args.append(py::str(format));
    for (py::handle c : columns) {
        args.append(c);
    }
    return bridge::call(F.attr("format_string"), py::tuple(args));
}

py::object rows_of(py::object frame) { return frame.attr("toPandas")().attr("iterrows")(); }

void check_id_names(py::handle ids, py::handle valid) {
    for (py::handle name : ids) {
        if (!valid.contains(name)) {
            bridge::raise_value_error(bridge::str(name) + " is not a valid id feature.");
        }
    }
}

py::list sorted_unique(py::object names) {
    return bridge::builtin("sorted")(bridge::builtin("set")(names));
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The tabular dataset contract over Spark frames, shared by the Spark "
                        "simple and bias datasets.";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "functools", {"lru_cache"});
    bridge::import_names(m, "typing",
                         {"Any", "Dict", "Iterable", "List", "Optional", "Sequence", "Tuple"});
    m.attr("SparkDataFrame") = bridge::import_attr("pyspark.sql", "DataFrame");
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_dataset",
                         {"AbstractDataset", "DatasetSegment"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.backend", {"DataBackend"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.dataprofile",
                         {"DataProfile", "FeatureDataProfile", "FeatureType"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.utils", {"ensure_mutual_exclusion"});
    bridge::import_names(m, "tamrix_helmsy.spark.datasets.utils", {"computeNumericHistogram"});

    py::object segment_cls = m.attr("DatasetSegment");
    py::object ALL = segment_cls.attr("ALL");
    py::object TRAINING = segment_cls.attr("TRAINING");
    py::object VALIDATION = segment_cls.attr("VALIDATION");
    py::object TESTING = segment_cls.attr("TESTING");
    py::object spark_backend = m.attr("DataBackend").attr("SPARK");
    py::object exclusion = m.attr("ensure_mutual_exclusion");
    py::object memo = bridge::eval_in(m, "lru_cache(maxsize=128)");
    py::object lru = bridge::import_attr("functools", "lru_cache");
    py::object property = bridge::builtin("property");
    py::list numeric_types = frames::numeric_type_names();
    ProfileTypes types{m.attr("FeatureType"), m.attr("FeatureDataProfile"), m.attr("DataProfile")};
    const std::string qualname = "BaseSparkDatasetMixin.";

    ClassDef cls("BaseSparkDatasetMixin");
    cls.doc("Spark Dataset Mixin");
    cls.attr("spark_numeric_types", numeric_types);
    // The widest frame taken whole: wider ones keep their first columns as features.
    cls.attr("_feature_limit", py::int_(kFeatureLimit));

    cls.method(
        Function("__init__",
                 "self, training_data: Optional[SparkDataFrame] = None, "
                 "validation_data: Optional[SparkDataFrame] = None, "
                 "testing_data: Optional[SparkDataFrame] = None, "
                 "feature_names: Optional[Sequence[str]] = None, "
                 "categorical_features: Optional[Sequence[str]] = None, "
                 "continuous_features: Optional[Sequence[str]] = None, "
                 "date_features: Optional[Sequence[str]] = None, "
                 "id_features: Optional[Sequence[str]] = None, "
                 "history: Optional[List[Tuple[str, str, dict]]] = None, "
                 "target_name: Optional[str] = None, prediction_name: Optional[str] = None, "
                 "name: Optional[str] = None, target_categorical: bool = True, "
                 "predictions_categorical: bool = True")
            .doc("Check the splits and their feature roles, fill in the missing splits and keep "
                 "one persisted union of the three.")
            .impl([](bridge::NamedArgs a) {
                py::object self = a["self"];
                construct(self, a, self.attr("_feature_limit"));
            }));

    // Identity, checksums, names and roles.
    auto field = [](const char *name) {
        return [name](py::object self) { return self.attr(name); };
    };
    auto prop = [&](const char *name, const char *returns, const char *doc, auto getter) {
        cls.property(Function(name, "self").returns(returns).doc(doc).impl(getter));
    };
    auto tuple_of = [](const char *name) {
        return [name](py::object self) { return py::tuple(self.attr(name)); };
    };
    prop("data_backend", "DataBackend", "The engine of this dataset: DataBackend.SPARK.",
         [spark_backend](py::object) { return spark_backend; });
    prop("overall_checksum", "str", "The checksum of the whole dataset.",
         field("_overall_checksum"));
    prop("checksum", "Dict[str, str]", "The checksum of each split, by split name.",
         field("_checksum"));
    prop("history", "List[Tuple[str, str, dict]]", "The history of the dataset (the list itself).",
         field("_history"));
    prop("id", "str", "The random identifier of this dataset.", field("_id"));
    prop("name", "str", "The name of the dataset.", field("_name"));
    prop("target_name", "str", "The name of the target column.", field("_target_name"));
    prop("prediction_name", "Optional[str]",
         "The name of the prediction column; None without predictions.", field("_prediction_name"));
    prop("has_predictions", "bool", "Whether the dataset has a prediction column.",
         [](py::object self) { return !self.attr("_prediction_name").is_none(); });
    prop("target_categorical", "bool", "Whether the target is categorical.",
         [](py::object self) { return self.attr("is_target_categorical")(); });
    prop("prediction_categorical", "bool",
         "Whether the predictions are categorical (the target's kind without predictions).",
         [](py::object self) -> py::object {
             if (bridge::truthy(self.attr("has_predictions"))) {
                 return self.attr("_prediction_categorical");
             }
             return self.attr("target_categorical");
         });
    cls.method(Function("is_target_categorical", "self")
                   .returns("bool")
                   .doc("Whether the target is categorical.")
                   .impl(field("_target_categorical")));
    cls.method(Function("is_target_continuous", "self")
                   .returns("bool")
                   .doc("Whether the target is continuous.")
                   .impl([](py::object self) {
                       return !bridge::truthy(self.attr("_target_categorical"));
                   }));
    cls.method(Function("get_restricted_features", "self")
                   .returns("Tuple[str, ...]")
                   .doc("The names that never count as features: the target and the prediction "
                        "column.")
                   .impl([](py::object self) -> py::object {
                       py::object prediction = self.attr("prediction_name");
                       if (prediction.is_none()) {
                           return py::make_tuple(self.attr("_target_name"));
                       }
                       return py::make_tuple(self.attr("_target_name"), prediction);
                   }));

    auto role_setter = [exclusion](const char *own, const char *other) {
        return [exclusion, own, other](py::object self, py::object value) {
            py::object set = bridge::builtin("set");
            py::object given = set(value);
            py::object restricted = self.attr("get_restricted_features")();
            py::object allowed = set(self.attr("_feature_names")).attr("union")(restricted);
            py::object unknown = given.attr("difference")(allowed);
            if (py::len(unknown) != 0) {
                bridge::raise_value_error("Feature(s) " + bridge::str(unknown) +
                                          " not in dataset features.");
            }
            given = given.attr("difference")(self.attr("get_restricted_features")());
            py::object features = self.attr("_feature_names");
            py::object ids = self.attr("_id_features");
            py::object dates = self.attr("_date_features");
            py::list chosen = names_in_order(features, given);
            py::list rest =
                names_in_order(features, features, given.attr("union")(ids).attr("union")(dates));
            self.attr(own) = chosen;
            self.attr(other) = rest;
            py::list others;
            others.append(ids);
            others.append(dates);
            exclusion(chosen, others);
        };
    };
    cls.property(Function("categorical_features", "self")
                     .returns("Tuple[str, ...]")
                     .doc("The names of the categorical features; assigning names makes them the "
                          "categorical features and every other plain feature continuous.")
                     .impl(tuple_of("_categorical_features")),
                 Function("categorical_features", "self, value: Sequence[str]")
                     .impl(role_setter("_categorical_features", "_continuous_features")));
    cls.property(Function("continuous_features", "self")
                     .returns("Tuple[str, ...]")
                     .doc("The names of the continuous features; assigning names makes them the "
                          "continuous features and every other plain feature categorical.")
                     .impl(tuple_of("_continuous_features")),
                 Function("continuous_features", "self, value: Sequence[str]")
                     .impl(role_setter("_continuous_features", "_categorical_features")));
    prop("id_feature_names", "Tuple[str, ...]", "The names of the id features.",
         tuple_of("_id_features"));
    prop("date_feature_names", "Tuple[str, ...]", "The names of the date features.",
         tuple_of("_date_features"));
    auto features_without = [](bool ids_and_dates) {
        return [ids_and_dates](py::object self) {
            py::object set = bridge::builtin("set");
            py::object restricted = set(self.attr("get_restricted_features")());
            py::object ids = set(self.attr("_id_features"));
            py::object dates = set(self.attr("_date_features"));
            py::list names;
            for (py::handle feature : self.attr("_feature_names")) {
                if (restricted.contains(feature) ||
                    (ids_and_dates && (ids.contains(feature) || dates.contains(feature)))) {
                    continue;
                }
                names.append(feature);
            }
            return py::tuple(names);
        };
    };
    prop("all_feature_names", "Tuple[str, ...]",
         "The names of all features, id and date features included.", features_without(false));
    prop("feature_names", "Tuple[str, ...]",
         "The names of the features without the id and date features.", features_without(true));
    prop("number_of_features", "int", "The number of features without id and date features.",
         [](py::object self) { return py::len(self.attr("feature_names")); });
    prop("number_of_id_features", "int", "The number of id features.",
         [](py::object self) { return py::len(self.attr("_id_features")); });
    prop("number_of_date_features", "int", "The number of date features.",
         [](py::object self) { return py::len(self.attr("_date_features")); });
    auto member_of = [](const char *role) {
        return [role](py::object self, py::object feature) {
            return py::list(self.attr(role)).contains(feature);
        };
    };
    const std::tuple<const char *, const char *, const char *> memberships[] = {
        {"is_categorical_feature", "_categorical_features",
         "Whether the named column is a categorical feature."},
        {"is_continuous_feature", "_continuous_features",
         "Whether the named column is a continuous feature."},
        {"is_id_feature", "_id_features", "Whether the named column is an id feature."},
        {"is_date_feature", "_date_features", "Whether the named column is a date feature."}};
    for (const auto &[method, role, doc] : memberships) {
        cls.method(
            Function(method, "self, afeature: str").returns("bool").doc(doc).impl(member_of(role)));
    }
    cls.method(Function("get_metric_calculation_params", "self, condition: str = ''")
                   .returns("Tuple")
                   .doc("The validation rows that satisfy the condition, with the model features, "
                        "the target and the predictions; then the prediction name, the target "
                        "name and None.")
                   .impl([](py::object self, py::object condition) {
                       py::list names =
                           py::list(bridge::builtin("list")(self.attr("_non_id_date_features")));
                       py::object target = self.attr("target_name");
                       names.append(target);
                       if (bridge::truthy(self.attr("has_predictions"))) {
                           names.append(self.attr("prediction_name"));
                       }
                       py::object frame = self.attr("_validation_data");
                       if (!is_empty_text(condition)) {
                           frame = frame.attr("filter")(condition);
                       }
                       return py::make_tuple(select_names(frame, names),
                                             self.attr("prediction_name"), target, py::none());
                   }));

    // Split frames.
    auto columns_of = [](const char *frame, const char *names) {
        return [frame, names](py::object self) {
            return select_names(self.attr(frame), self.attr(names));
        };
    };
    auto target_of = [](const char *frame) {
        return [frame](py::object self) {
            py::list names;
            names.append(self.attr("_target_name"));
            return select_names(self.attr(frame), names);
        };
    };
    prop("all_features", "SparkDataFrame", "All feature columns of every split.",
         [](py::object self) {
             return select_names(self.attr("_all_data"), self.attr("all_feature_names"));
         });
    const std::pair<const char *, const char *> split_frames[] = {
        {"", "_all_data"},
        {"_training", "_training_data"},
        {"_validation", "_validation_data"},
        {"_testing", "_testing_data"}};
    for (const auto &[suffix, frame] : split_frames) {
        const std::string s = suffix;
        const std::string where = s.empty() ? "every split" : "the " + s.substr(1) + " split";
        prop(("features" + s).c_str(), "SparkDataFrame",
             ("The feature columns without id and date features, over " + where + ".").c_str(),
             columns_of(frame, "_non_id_date_features"));
        prop(("id_features" + s).c_str(), "SparkDataFrame",
             ("The id feature columns over " + where + ".").c_str(),
             columns_of(frame, "_id_features"));
        prop(("date_features" + s).c_str(), "SparkDataFrame",
             ("The date feature columns over " + where + ".").c_str(),
             columns_of(frame, "_date_features"));
        prop(("target" + s).c_str(), "SparkDataFrame",
             ("The target column over " + where + ".").c_str(), target_of(frame));
        prop(("prediction" + s).c_str(), "SparkDataFrame",
             ("The prediction column over " + where +
              "; a frame without columns and rows "
              "without predictions.")
                 .c_str(),
             [frame](py::object self) -> py::object {
                 py::object name = self.attr("_prediction_name");
                 if (!bridge::truthy(self.attr("has_predictions")) || name.is_none()) {
                     return self.attr("empty_pred");
                 }
                 py::list names;
                 names.append(name);
                 return select_names(self.attr(frame), names);
             });
    }

    // Row counts, each remembered per dataset in a cache of its own.
    const std::pair<const char *, const char *> counts[] = {
        {"number_of_samples", "_all_data"},
        {"number_of_training_samples", "_training_data"},
        {"number_of_validation_samples", "_validation_data"},
        {"number_of_testing_samples", "_testing_data"}};
    for (const auto &[name, frame] : counts) {
        const std::string where =
            std::string(frame) == "_all_data"
                ? "every split"
                : "the " + std::string(frame).substr(1, std::string(frame).size() - 6) + " split";
        py::object getter =
            Function(name, "self")
                .returns("int")
                .doc("The number of rows of " + where + ".")
                .impl([frame](py::object self) { return self.attr(frame).attr("count")(); })
                .build(m, qualname);
        cls.attr(name, property(lru("maxsize"_a = 128)(getter)));
    }

    // Columns by split, under an optional row condition.
    const std::string feature_params = "self, name: str, mask: str = ''";
    cls.method(Function("feature", feature_params)
                   .returns("SparkDataFrame")
                   .doc("The named column over every split, restricted to the rows that satisfy "
                        "the mask (a Spark SQL condition; '' for every row).")
                   .impl([](py::object self, py::object name, py::object mask) {
                       py::object frame = self.attr("_all_data");
                       if (is_empty_text(mask)) {
                           return frame.attr("select")(column(name));
                       }
                       try {
                           return frame.attr("filter")(mask).attr("select")(column(name));
                       } catch (py::error_already_set &e) {
                           if (!e.matches(PyExc_Exception)) {
                               throw;
                           }
                           bridge::raise_during(PyExc_ValueError,
                                                "Problem with mask \"" + bridge::str(mask) +
                                                    "\" for feature \"" + bridge::str(name) + "\"",
                                                e.value());
                       }
                   }));
    for (const char *split : {"training", "validation", "testing"}) {
        const std::string frame = "_" + std::string(split) + "_data";
        cls.method(Function("feature_" + std::string(split), feature_params)
                       .returns("SparkDataFrame")
                       .doc("The named column over the " + std::string(split) +
                            " split, restricted to the rows that satisfy the mask.")
                       .impl([frame](py::object self, py::object name, py::object mask) {
                           py::object rows = self.attr(frame.c_str());
                           if (!is_empty_text(mask)) {
                               rows = rows.attr("filter")(mask);
                           }
                           return rows.attr("select")(column(name));
                       }));
    }
    auto chosen_split = [=](py::object self, py::object segment) -> py::object {
        if (segment.equal(TRAINING)) {
            return self.attr("_training_data");
        }
        if (segment.equal(VALIDATION)) {
            return self.attr("_validation_data");
        }
        if (segment.equal(TESTING)) {
            return self.attr("_testing_data");
        }
        return self.attr("_all_data");
    };
    cls.decorated(
        Function("filter_count",
                 "self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL")
            .returns("int")
            .doc("The number of rows of the chosen split that satisfy the condition.")
            .impl([=](py::object self, py::object condition, py::object segment) {
                py::object frame = chosen_split(self, segment);
                if (!is_empty_text(condition)) {
                    frame = frame.attr("filter")("condition"_a = condition);
                }
                return frame.attr("count")();
            }),
        {memo});
    const std::string same_three =
        "self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ''";
    cls.decorated(
        Function("get_segment_data", same_three)
            .returns("SparkDataFrame")
            .doc("The one-column frame of the named column in the chosen split, under the mask.")
            .impl([=](py::object self, py::object name, py::object segment, py::object mask) {
                std::string suffix;
                if (segment.equal(TRAINING)) {
                    suffix = "_training";
                } else if (segment.equal(VALIDATION)) {
                    suffix = "_validation";
                } else if (segment.equal(TESTING)) {
                    suffix = "_testing";
                }
                if (!name.equal(self.attr("target_name"))) {
                    return self.attr(("feature" + suffix).c_str())(name, mask);
                }
                if (is_empty_text(mask)) {
                    return py::object(self.attr(("target" + suffix).c_str()));
                }
                py::list names;
                names.append(self.attr("target_name"));
                return select_names(chosen_split(self, segment).attr("filter")(mask), names);
            }),
        {memo});
    auto segment_of = [](py::object self, py::object name, py::object segment, py::object mask) {
        return self.attr("get_segment_data")("name"_a = name, "dataset_segment"_a = segment,
                                             "mask"_a = mask);
    };
    cls.method(
        Function("all_identical", same_three)
            .returns("bool")
            .doc("Whether the named column holds exactly one distinct value in the chosen "
                 "split under the mask (nulls count as one value).")
            .impl([=](py::object self, py::object name, py::object segment, py::object mask) {
                py::list rows = segment_of(self, name, segment, mask)
                                    .attr("dropDuplicates")()
                                    .attr("limit")(2)
                                    .attr("collect")();
                return py::len(rows) == 1;
            }));
    cls.method(
        Function("to_dataframe", "self")
            .returns("'pd.DataFrame'")
            .doc("Return this dataset as a Pandas Dataframe instance")
            .impl([](py::object self) { return self.attr("_all_data").attr("toPandas")(); }));

    // Column statistics.
    cls.method(Function("is_numerical", "self, afeature: str")
                   .returns("bool")
                   .doc("Whether the named column has a numeric Spark type; None when the dataset "
                        "has no such column.")
                   .impl([numeric_types](py::object self, py::object feature) -> py::object {
                       py::object found = field_of(self.attr("_all_data"), feature);
                       if (found.is_none()) {
                           return py::none();
                       }
                       return py::bool_(numeric_types.contains(py::str(frames::type_name(found))));
                   }));
    auto extreme = [=](const char *aggregate) {
        return [=](py::object self, py::object name, py::object segment, py::object mask) {
            py::object row = segment_of(self, name, segment, mask)
                                 .attr("select")(functions().attr(aggregate)(column(name)))
                                 .attr("first")();
            return py::object(row[py::int_(0)]);
        };
    };
    cls.method(Function("feature_min", same_three)
                   .returns("Any")
                   .doc("The smallest non-null value of the column; None when there is none.")
                   .impl(extreme("min")));
    cls.method(Function("feature_max", same_three)
                   .returns("Any")
                   .doc("The largest non-null value of the column; None when there is none.")
                   .impl(extreme("max")));
    cls.method(
        Function("mean", same_three)
            .returns("float")
            .doc("The mean of the non-null values of the column; NaN when there is none.")
            .impl([=](py::object self, py::object name, py::object segment, py::object mask) {
                py::object row =
                    segment_of(self, name, segment, mask)
                        .attr("select")(
                            functions().attr("mean")(column(name)).attr("alias")("mean"))
                        .attr("first")();
                py::object value = row[py::str("mean")];
                return value.is_none() ? nan() : value;
            }));
    cls.method(
        Function("median", same_three)
            .returns("float")
            .doc("The approximate median of the column (a value of the column); NaN when "
                 "it has no non-null value.")
            .impl([=](py::object self, py::object name, py::object segment, py::object mask) {
                py::list half;
                half.append(py::float_(0.5));
                py::object row =
                    segment_of(self, name, segment, mask)
                        .attr("select")(functions()
                                            .attr("percentile_approx")(column(name), half, 10000)
                                            .attr("alias")("median"))
                        .attr("first")();
                py::object value = row[py::str("median")];
                return value.is_none() ? nan() : py::object(value[py::int_(0)]);
            }));
    cls.method(Function("quantiles",
                        "self, name: str, quantile_vals: List[float], "
                        "dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ''")
                   .returns("List[float]")
                   .doc("The approximate quantiles of the column, one per fraction of "
                        "quantile_vals and in its order; NaN each when it has no non-null value.")
                   .impl([=](py::object self, py::object name, py::object quantile_vals,
                             py::object segment, py::object mask) -> py::object {
                       py::list fractions = bridge::builtin("list")(quantile_vals);
                       py::list rows = segment_of(self, name, segment, mask)
                                           .attr("select")(functions()
                                                               .attr("percentile_approx")(
                                                                   column(name), fractions, 1000000)
                                                               .attr("alias")("quantiles"))
                                           .attr("collect")();
                       py::object value = rows[0][py::str("quantiles")];
                       if (value.is_none()) {
                           py::list missing;
                           for (std::size_t i = 0; i < py::len(fractions); ++i) {
                               missing.append(nan());
                           }
                           return missing;
                       }
                       return value;
                   }));
    cls.method(
        Function("node_statistics",
                 "self, names: List[str], quantile_vals: List[float], "
                 "dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ''")
            .returns("List[Tuple[bool, List[float]]]")
            .doc("For each named column, in one Spark aggregation over the chosen split under "
                 "the mask: whether it holds exactly one distinct value (as all_identical) and "
                 "its approximate quantiles (as quantiles).")
            .impl([=](py::object self, py::object names, py::object quantile_vals,
                      py::object segment, py::object mask) -> py::object {
                py::list fractions = bridge::builtin("list")(quantile_vals);
                py::list chosen = bridge::builtin("list")(names);
                py::object frame = chosen_split(self, segment);
                if (!is_empty_text(mask)) {
                    frame = frame.attr("filter")(mask);
                }
                py::object f = functions();
                py::list aggregates;
                aggregates.append(f.attr("count")(f.attr("lit")(1)).attr("alias")("rows"));
                const std::size_t n = py::len(chosen);
                for (std::size_t i = 0; i < n; ++i) {
                    py::object c = column(chosen[i]);
                    const std::string k = std::to_string(i);
                    // Spark's null-safe equality takes NaN as NaN and -0.0 as 0.0, as its
                    // duplicate removal does.
                    aggregates.append(f.attr("min")(c)
                                          .attr("eqNullSafe")(f.attr("max")(c))
                                          .attr("alias")("s" + k));
                    aggregates.append(f.attr("count")(c).attr("alias")("n" + k));
                    aggregates.append(
                        f.attr("percentile_approx")(c, fractions, 1000000).attr("alias")("q" + k));
                }
                py::object row = frame.attr("select")(aggregates).attr("collect")()[py::int_(0)];
                const long rows = row[py::str("rows")].cast<long>();
                py::list result;
                for (std::size_t i = 0; i < n; ++i) {
                    const std::string k = std::to_string(i);
                    const long present = row[py::str("n" + k)].cast<long>();
                    const bool identical =
                        rows > 0 && (present == 0 ||
                                     (present == rows && bridge::truthy(row[py::str("s" + k)])));
                    py::object value = row[py::str("q" + k)];
                    py::list quantiles;
                    if (value.is_none()) {
                        for (std::size_t j = 0; j < py::len(fractions); ++j) {
                            quantiles.append(nan());
                        }
                    } else {
                        quantiles = py::list(value);
                    }
                    result.append(py::make_tuple(py::bool_(identical), quantiles));
                }
                return result;
            }));
    cls.method(
        Function("level_statistics",
                 "self, masks: List[str], continuous: List[str], categorical: List[str], "
                 "quantile_vals: List[List[float]], "
                 "dataset_segment: DatasetSegment = DatasetSegment.ALL")
            .returns("List[Tuple[List[Tuple[bool, List[float], int, float, Any, float]], "
                     "List[Tuple[Tuple[Any, ...], int]]]]")
            .doc("For each mask (the masks select disjoint rows), in one Spark aggregation over "
                 "the chosen split grouped by the mask a row meets: each continuous column's "
                 "(one distinct value, as all_identical; its approximate quantiles at that "
                 "mask's fractions, as quantiles; its nulls; its median, largest value and "
                 "mean, as median, feature_max and mean) and each categorical column's "
                 "(categories, as get_feature_categories; its nulls).")
            .impl([=](py::object self, py::object masks, py::object continuous,
                      py::object categorical, py::object quantile_vals,
                      py::object segment) -> py::object {
                py::object f = functions();
                py::list masks_list = bridge::builtin("list")(masks);
                py::list numeric = bridge::builtin("list")(continuous);
                py::list texts = bridge::builtin("list")(categorical);
                const std::size_t nodes = py::len(masks_list);
                // Every mask's fractions in one list; each mask reads its own.
                py::object all_levels = bridge::builtin("set")();
                for (py::handle levels : quantile_vals) {
                    all_levels.attr("update")(levels);
                }
                py::list fractions = bridge::builtin("sorted")(all_levels);
                py::dict position;
                for (std::size_t j = 0; j < py::len(fractions); ++j) {
                    position[fractions[j]] = py::int_(j);
                }

                py::list aggregates;
                aggregates.append(f.attr("count")(f.attr("lit")(1)));
                for (py::handle name : numeric) {
                    py::object c = column(name);
                    // Spark's null-safe equality takes NaN as NaN and -0.0 as 0.0, as its
                    // duplicate removal does.
                    aggregates.append(f.attr("min")(c).attr("eqNullSafe")(f.attr("max")(c)));
                    aggregates.append(f.attr("count")(c));
                    if (py::len(fractions) > 0) {
                        aggregates.append(f.attr("percentile_approx")(c, fractions, 1000000));
                    } else {
                        aggregates.append(f.attr("lit")(py::none()));
                    }
                    py::list half;
                    half.append(py::float_(0.5));
                    aggregates.append(f.attr("percentile_approx")(c, half, 10000));
                    aggregates.append(f.attr("max")(c));
                    aggregates.append(f.attr("mean")(c));
                }
                for (py::handle name : texts) {
                    py::object c = column(name);
                    aggregates.append(f.attr("collect_set")(c));
                    aggregates.append(f.attr("count")(c));
                }
                // Named, as Spark cannot name a long quantile list itself.
                py::list named;
                for (std::size_t i = 0; i < py::len(aggregates); ++i) {
                    named.append(py::object(aggregates[i]).attr("alias")("a" + std::to_string(i)));
                }
                // The number of the mask each row meets (null for none), a few dozen masks per
                // job to keep the generated code small.
                constexpr std::size_t kMasks = 32;
                py::dict found;
                for (std::size_t start = 0; start < nodes; start += kMasks) {
                    py::object node = py::none();
                    for (std::size_t i = start; i < std::min(nodes, start + kMasks); ++i) {
                        py::object mask = masks_list[i];
                        py::object meets =
                            is_empty_text(mask) ? f.attr("lit")(true) : f.attr("expr")(mask);
                        node = node.is_none() ? f.attr("when")(meets, py::int_(i))
                                              : node.attr("when")(meets, py::int_(i));
                    }
                    py::list grouped = chosen_split(self, segment)
                                           .attr("groupBy")(node.attr("alias")("node"))
                                           .attr("agg")(*named)
                                           .attr("collect")();
                    for (py::handle row : grouped) {
                        py::object key = row[py::int_(0)];
                        if (!key.is_none()) {
                            found[key] = row;
                        }
                    }
                }
                py::list result;
                for (std::size_t i = 0; i < nodes; ++i) {
                    py::object key = py::int_(i);
                    py::object row = found.contains(key) ? py::object(found[key]) : py::none();
                    const long rows = row.is_none() ? 0 : row[py::int_(1)].cast<long>();
                    py::list numbers, categories;
                    std::size_t at = 2;
                    for (std::size_t k = 0; k < py::len(numeric); ++k, at += 6) {
                        const long present = row.is_none() ? 0 : row[py::int_(at + 1)].cast<long>();
                        const bool identical =
                            rows > 0 && (present == 0 ||
                                         (present == rows && bridge::truthy(row[py::int_(at)])));
                        py::object value = row.is_none() ? py::object(py::none())
                                                         : py::object(row[py::int_(at + 2)]);
                        py::list quantiles;
                        for (py::handle level : quantile_vals[py::int_(i)]) {
                            quantiles.append(value.is_none() ? nan()
                                                             : py::object(value[position[level]]));
                        }
                        // The median, largest value and mean, as median, feature_max and mean.
                        py::object median = row.is_none() ? py::object(py::none())
                                                          : py::object(row[py::int_(at + 3)]);
                        py::object largest = row.is_none() ? py::object(py::none())
                                                           : py::object(row[py::int_(at + 4)]);
                        py::object mean = row.is_none() ? py::object(py::none())
                                                        : py::object(row[py::int_(at + 5)]);
                        numbers.append(py::make_tuple(
                            py::bool_(identical), quantiles, py::int_(rows - present),
                            median.is_none() ? nan() : py::object(median[py::int_(0)]), largest,
                            mean.is_none() ? nan() : mean));
                    }
                    for (std::size_t k = 0; k < py::len(texts); ++k, at += 2) {
                        const long present = row.is_none() ? 0 : row[py::int_(at + 1)].cast<long>();
                        py::list values, missing;
                        if (!row.is_none()) {
                            for (py::handle value : row[py::int_(at)]) {
                                const bool is_nan = py::isinstance<py::float_>(value) &&
                                                    std::isnan(value.cast<double>());
                                (is_nan ? missing : values).append(value);
                            }
                        }
                        py::list ordered = bridge::builtin("sorted")(values);
                        for (py::handle value : missing) {
                            ordered.append(value);
                        }
                        if (present < rows) {
                            ordered.append(py::none());
                        }
                        categories.append(
                            py::make_tuple(py::tuple(ordered), py::int_(rows - present)));
                    }
                    result.append(py::make_tuple(numbers, categories));
                }
                return result;
            }));
    cls.method(
        Function("get_feature_categories", same_three)
            .returns("Tuple[Any, ...]")
            .doc("The distinct values of the column in ascending order, missing values "
                 "(null, NaN) last.")
            .impl([=](py::object self, py::object name, py::object segment, py::object mask) {
                py::list rows = segment_of(self, name, segment, mask)
                                    .attr("dropDuplicates")()
                                    .attr("collect")();
                py::list present;
                py::list missing;
                for (py::handle row : rows) {
                    py::object value = row[py::int_(0)];
                    const bool is_nan =
                        py::isinstance<py::float_>(value) && std::isnan(value.cast<double>());
                    (value.is_none() || is_nan ? missing : present).append(value);
                }
                py::list result = bridge::builtin("sorted")(present);
                for (py::handle value : missing) {
                    result.append(value);
                }
                return py::tuple(result);
            }));
    cls.method(Function("feature_combined_std",
                        "self, other_dataset: 'AbstractDataset[SparkDataFrame, SparkDataFrame]', "
                        "name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, "
                        "mask: str = ''")
                   .returns("float")
                   .doc("The sample standard deviation of the column over this dataset's and the "
                        "other dataset's rows together; None for fewer than two values.")
                   .impl([=](py::object self, py::object other, py::object name, py::object segment,
                             py::object mask) {
                       if (!other.attr("data_backend").equal(self.attr("data_backend"))) {
                           bridge::raise_value_error("Incompatible dataset backends");
                       }
                       py::object mine = segment_of(self, name, segment, mask);
                       py::object theirs = other.attr("get_segment_data")(
                           "name"_a = name, "dataset_segment"_a = segment, "mask"_a = mask);
                       py::object row =
                           mine.attr("union")(theirs)
                               .attr("select")(functions().attr("stddev")(column(name)))
                               .attr("first")();
                       return py::object(row[py::int_(0)]);
                   }));

    // Profiles.
    cls.method(Function("get_feature_profile",
                        "self, feature: str, feature_vals: SparkDataFrame, atype: FeatureType")
                   .returns("FeatureDataProfile")
                   .doc("The profile of one column of feature_vals: distinct values, extremes "
                        "and missing values (null or NaN) by the kind atype.")
                   .impl([types](py::object self, py::object feature, py::object values,
                                 py::object atype) {
                       return feature_profile(self, feature, values, atype, types);
                   }));
    auto mixin = std::make_shared<py::object>();
    cls.method(
        Function("generate_data_profile", "self, group_by: Optional[str] = None")
            .returns("DataProfile")
            .doc("The profile of every feature, the target and the predictions over all "
                 "splits; grouped profiles are not offered on Spark.")
            .impl([types, mixin](py::object self, py::object group_by) {
                if (!group_by.is_none()) {
                    bridge::raise(PyExc_NotImplementedError, "Group By not implemented for Spark");
                }
                py::object profile = types.data_profile_cls(
                    "name"_a = self.attr("name"), "hash"_a = self.attr("overall_checksum"));
                // The library's own members profile all columns together; a class that
                // reads its columns or profiles them its own way is asked column by
                // column.
                py::object own = mixin->attr("__dict__");
                py::object kind = py::type::of(self);
                bool together = true;
                for (const char *member :
                     {"get_feature_profile", "feature", "target", "prediction"}) {
                    together =
                        together &&
                        py::object(bridge::import_attr("inspect", "getattr_static")(kind, member))
                            .is(own[py::str(member)]);
                }
                if (together) {
                    for (py::handle entry : profiles_together(self, types)) {
                        profile.attr("add_feature_profile")(entry);
                    }
                    return profile;
                }
                for (const Profiled &entry : profiled_columns(self, types)) {
                    py::object source = self.attr(entry.source);
                    py::object values =
                        std::string(entry.source) == "feature" ? source(entry.name) : source;
                    profile.attr("add_feature_profile")(
                        self.attr("get_feature_profile")(entry.name, values, entry.kind));
                }
                return profile;
            }));
    cls.method(
        Function("histogram", "self, feature_name: str, bins: int = 15")
            .doc("The histogram of a column over all splits: (labels, counts) per distinct "
                 "value, largest count first, for non-numeric columns; [labels, counts] of "
                 "equal-width bins for numeric ones.")
            .impl([numeric_types](py::object self, py::object feature_name, py::object bins) {
                return histogram_one(self, feature_name, bins, numeric_types);
            }));

    // Data checks.
    cls.method(Function("check_missing_ids",
                        "self, id_feature: str, primary_ids: Optional[List[str]] = None")
                   .returns("Iterable")
                   .doc("The (index, row) pairs of the rows whose id_feature is null, each row "
                        "with its record identifier under 'missing_record_id'.")
                   .impl([](py::object self, py::object id_feature, py::object primary_ids) {
                       if (primary_ids.is_none()) {
                           py::list others;
                           for (py::handle name : self.attr("id_feature_names")) {
                               if (!py::reinterpret_borrow<py::object>(name).equal(id_feature)) {
                                   others.append(name);
                               }
                           }
                           primary_ids = others;
                       }
                       py::object identifying = primary_ids;
                       if (py::len(primary_ids) == 0) {
                           py::list others;
                           for (py::handle name : self.attr("all_feature_names")) {
                               if (!py::reinterpret_borrow<py::object>(name).equal(id_feature)) {
                                   others.append(name);
                               }
                           }
                           identifying = sorted_unique(others);
                       }
                       py::object frame =
                           self.attr("all_features")
                               .attr("filter")(column(id_feature).attr("isNull")())
                               .attr("withColumn")("missing_record_id", record_id(identifying));
                       return rows_of(frame);
                   }));
    cls.method(
        Function("check_column_ordering_violations",
                 "self, gt_feature: str, lt_feature: str, ids: Optional[Tuple[str, ...]] = None")
            .returns("Iterable")
            .doc("The (index, row) pairs of the rows whose lt_feature is greater than their "
                 "gt_feature, each with its record identifier under 'order_violation_id'.")
            .impl([](py::object self, py::object gt, py::object lt, py::object ids) {
                py::object features = self.attr("all_feature_names");
                for (py::object name : {gt, lt}) {
                    if (!py::tuple(features).contains(name) &&
                        !name.equal(self.attr("target_name"))) {
                        bridge::raise_value_error("Feature or target " + bridge::str(name) +
                                                  " does not exist.");
                    }
                }
                py::list output;
                output.append(py::str("order_violation_id"));
                output.append(lt);
                output.append(gt);
                py::object id_names = self.attr("id_feature_names");
                if (ids.is_none()) {
                    ids = id_names;
                }
                if (py::len(ids) != 0) {
                    check_id_names(ids, id_names);
                    for (py::handle name : ids) {
                        output.append(name);
                    }
                }
                py::object identifying = ids;
                if (py::len(ids) == 0) {
                    py::list others;
                    for (py::handle name : features) {
                        if (!py::reinterpret_borrow<py::object>(name).equal(lt) &&
                            !py::reinterpret_borrow<py::object>(name).equal(gt)) {
                            others.append(name);
                        }
                    }
                    identifying = sorted_unique(others);
                }
                py::object frame =
                    self.attr("_all_data")
                        .attr("withColumn")("order_violation_id", record_id(identifying))
                        .attr("where")(column(lt).attr("__gt__")(column(gt)));
                return rows_of(select_names(frame, output));
            }));
    cls.method(Function("check_duplicate_row_violations",
                        "self, duplicate_features_subset: Optional[Tuple[str, ...]] = None, "
                        "ids: Optional[Tuple[str, ...]] = None")
                   .returns("Iterable")
                   .doc("The (index, row) pairs of every row whose values on the compared features "
                        "occur in another row, each with its record identifier under "
                        "'duplicate_record_id'.")
                   .impl([](py::object self, py::object subset, py::object ids) {
                       py::object F = functions();
                       py::object id_names = self.attr("id_feature_names");
                       if (ids.is_none()) {
                           ids = id_names;
                       }
                       if (py::len(ids) != 0) {
                           check_id_names(ids, id_names);
                       }
                       py::object features = self.attr("all_feature_names");
                       // The compared features keep the dataset's feature order (any other named
                       // column follows in the order given).
                       py::list compared;
                       if (subset.is_none()) {
                           compared = names_in_order(features, features, ids);
                       } else {
                           compared = names_in_order(features, subset);
                           for (py::handle name : unique_names(subset)) {
                               if (!compared.contains(name)) {
                                   compared.append(name);
                               }
                           }
                       }
                       py::object all_features = self.attr("all_features");
                       py::object identifying = ids;
                       if (py::len(ids) == 0) {
                           py::list others;
                           for (py::handle name : features) {
                               if (!compared.contains(name)) {
                                   others.append(name);
                               }
                           }
                           identifying = sorted_unique(others);
                       }
                       py::object id_column = record_id(identifying);
                       if (py::len(compared) == 0) {
                           // Nothing is compared, so no row repeats another.
                           return rows_of(all_features.attr("limit")(0).attr("withColumn")(
                               "duplicate_record_id", id_column));
                       }
                       py::list keys;
                       for (py::handle name : compared) {
                           keys.append(column(name));
                       }
                       py::object groups = all_features.attr("groupBy")(keys).attr("agg")(
                           F.attr("count")("*").attr("__gt__")(1).attr("cast")("int").attr("alias")(
                               "is_duplicate"));
                       py::object repeated =
                           all_features.attr("join")(groups, compared, "inner")
                               .attr("filter")(F.attr("col")("is_duplicate").attr("__gt__")(0));
                       py::object frame = select_names(repeated, features)
                                              .attr("orderBy")(keys)
                                              .attr("withColumn")("duplicate_record_id", id_column);
                       return rows_of(frame);
                   }));

    *mixin = cls.build(m);

    // The summary histograms of a snapshot, all columns together, when the dataset's class keeps
    // the library's own `histogram`; None otherwise (the caller then asks column by column).
    bridge::def(m, Function("_summary_histograms", "dataset, names, bins: int = 15")
                       .doc("The histogram of each named column, or the error that stopped it; "
                            "None when the dataset's class computes its histograms its own way.")
                       .impl([mixin, numeric_types](py::object dataset, py::object names,
                                                    py::object bins) -> py::object {
                           py::object own = mixin->attr("__dict__")["histogram"];
                           if (!py::isinstance(dataset, *mixin) ||
                               !py::object(py::type::of(dataset).attr("histogram")).is(own)) {
                               return py::none();
                           }
                           return histograms_together(dataset, py::list(names), bins,
                                                      numeric_types);
                       }));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.spark.datasets.base_spark_dataset",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::spark::datasets::base_spark_dataset
