// Helpers shared by the Spark handlers: the two Spark frame classes, registration of one
// handler for both of them, and reading a one-value aggregate row.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/spark/datasets/frames_internal.hpp"

namespace tamrix_helmsy::spark::handlers {

namespace py = pybind11;

// pyspark.sql.dataframe.DataFrame.
inline py::object frame_class() {
    return bridge::import_attr("pyspark.sql.dataframe", "DataFrame");
}

// pyspark.sql.classic.dataframe.DataFrame (PySpark 4).
inline py::object classic_frame_class() {
    return bridge::import_attr("pyspark.sql.classic.dataframe", "DataFrame");
}

// Binds both frame classes under the given names in the module's namespace.
inline void bind_frame_classes(bridge::Module &m, const char *frame_name,
                               const char *classic_name) {
    m.attr(classic_name) = classic_frame_class();
    m.attr(frame_name) = frame_class();
}

// factory(key, classic)(fn), then factory(key, frame)(fn): the two stacked decorators, the inner
// one for the classic class. Returns `fn` itself.
inline py::object register_for_frames(py::handle factory, const char *key, py::object fn) {
    py::object classic = py::reinterpret_borrow<py::object>(factory)(key, classic_frame_class());
    py::object outer = py::reinterpret_borrow<py::object>(factory)(key, frame_class());
    return outer(classic(fn));
}

// The single value of an aggregate row as a float, NaN when Spark gave no row or a null.
inline py::object float_or_nan(py::object row) {
    if (row.is_none()) {
        return py::float_(std::nan(""));
    }
    py::object value = bridge::unpack(row, 1)[0];
    if (value.is_none()) {
        return py::float_(std::nan(""));
    }
    return bridge::builtin("float")(value);
}

// a == b as the host evaluates it (a Spark column comparison for columns).
inline py::object eq(py::handle a, py::handle b) {
    PyObject *result = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

inline py::object F() { return datasets::frames::functions(); }

inline py::object col(py::handle name) { return datasets::frames::column(name); }

inline py::object lit(py::handle value) { return F().attr("lit")(value); }

// The average of `indicator` over `scope`, one Spark job, NaN without rows.
inline py::object average(py::object scope, py::object indicator) {
    return float_or_nan(scope.attr("select")(F().attr("avg")(indicator)).attr("first")());
}

// 1 where `condition` holds, 0 elsewhere (a null comparison included).
inline py::object indicator(py::object condition) {
    return F().attr("when")(condition, 1).attr("otherwise")(0);
}

// The aggregate column of an accuracy rate: the share of the rows within `scope` (every row when
// None) whose prediction equals their label. Over no rows Spark gives null, read as NaN.
inline py::object rate_column(py::handle pred, py::handle label, py::object scope) {
    py::object hit = indicator(eq(col(pred), col(label)));
    if (!scope.is_none()) {
        hit = F().attr("when")(scope, hit);
    }
    return F().attr("avg")(hit);
}

// The accuracy rate of `data` within `scope` (see rate_column), one Spark job, NaN without rows.
inline py::object rate(py::object data, py::handle pred, py::handle label, py::object scope) {
    return float_or_nan(data.attr("select")(rate_column(pred, label, scope)).attr("first")());
}

// The scope of an accuracy metric by its core name: None for "accuracy", the rows labelled with
// the positive (negative) outcome for "true_pos_rate" ("true_neg_rate"); `known` is false for
// any other metric.
inline py::object rate_scope(const std::string &metric, py::handle label, py::dict arguments,
                             bool &known) {
    known = true;
    if (metric == "accuracy") {
        return py::none();
    }
    if (metric == "true_pos_rate") {
        return eq(col(label), lit(arguments["positive_outcome_label"]));
    }
    if (metric == "true_neg_rate") {
        return eq(col(label), lit(arguments["negative_outcome_label"]));
    }
    known = false;
    return py::none();
}

// For each row condition of `conditions` (the condition language of the datasets' `filter`):
// the number of rows of `frame` that meet it and the accuracy metric `metric` (by its core name)
// of those rows, all in one aggregation per batch of conditions, the values equal to those of
// one job per condition. Returns (counts, scores), or None for a metric with no such form.
inline py::object condition_scores(py::object frame, const std::string &metric,
                                   py::object conditions, py::dict arguments) {
    py::object pred = arguments["pred"];
    py::object label = arguments["label"];
    bool known = false;
    py::object scope = rate_scope(metric, label, arguments, known);
    if (!known) {
        return py::none();
    }
    py::object functions = F();
    py::list counts, scores;
    const py::ssize_t total = py::len(conditions);
    // A few hundred aggregates per job keep the generated code small.
    constexpr py::ssize_t kBatch = 128;
    for (py::ssize_t start = 0; start < total; start += kBatch) {
        const py::ssize_t stop = std::min(total, start + kBatch);
        py::list columns;
        for (py::ssize_t i = start; i < stop; ++i) {
            py::object where = functions.attr("expr")(conditions[py::int_(i)]);
            columns.append(functions.attr("count")(functions.attr("when")(where, 1)));
            py::object within = scope.is_none() ? where : where.attr("__and__")(scope);
            columns.append(rate_column(pred, label, within));
        }
        py::object row = frame.attr("agg")(*columns).attr("first")();
        for (py::ssize_t i = 0; i < stop - start; ++i) {
            counts.append(row[py::int_(2 * i)]);
            py::object value = row[py::int_(2 * i + 1)];
            scores.append(value.is_none() ? py::float_(std::nan(""))
                                          : bridge::builtin("float")(value));
        }
    }
    return py::make_tuple(counts, scores);
}

} // namespace tamrix_helmsy::spark::handlers
