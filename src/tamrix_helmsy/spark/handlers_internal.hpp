// Helpers shared by the Spark handlers: the two Spark frame classes, registration of one
// handler for both of them, and reading a one-value aggregate row.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>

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

// The prediction and label columns of a rate metric's `arguments` and the rows the metric
// `metric` (by its core name) is a rate over (None: all of them); empty for a metric with no such
// form.
struct RateForm {
    py::object pred, label, scope;
};
inline std::optional<RateForm> rate_form(const std::string &metric, py::dict arguments) {
    RateForm form{arguments["pred"], arguments["label"], py::none()};
    bool known = false;
    form.scope = rate_scope(metric, form.label, arguments, known);
    if (!known) {
        return std::nullopt;
    }
    return form;
}

// For each row condition of `conditions` (the condition language of the datasets' `filter`):
// the number of rows of `frame` that meet it and the accuracy metric `metric` (by its core name)
// of those rows, all in one aggregation per batch of conditions, the values equal to those of
// one job per condition. Returns (counts, scores), or None for a metric with no such form.
inline py::object condition_scores(py::object frame, const std::string &metric,
                                   py::object conditions, py::dict arguments) {
    std::optional<RateForm> form = rate_form(metric, arguments);
    if (!form) {
        return py::none();
    }
    const py::object &pred = form->pred;
    const py::object &label = form->label;
    const py::object &scope = form->scope;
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

// The scores of the candidate splits of many disjoint nodes from one grouped aggregation of
// `frame`. `nodes` holds (mask, splits) pairs, the masks in the condition language and selecting
// disjoint rows, `splits` (feature, symbol, values) triples with `clauses` their condition
// clauses (feature symbol value, as the trees write them); the values of a "<=" split ascend,
// those of an "==" split differ. Each row goes to the node its mask selects and, per feature, to
// the bucket of the first clause it meets (the rows where the feature is null to none, as no
// side of a comparison holds them); the counts of rows and of hits (prediction equal to label)
// per node, feature and bucket then give, per value, the rows of the left side (the rows that
// meet the clause: its bucket, or every bucket up to its own for "<=") and of the right side (the
// node's other rows where the feature is not null), and each side's accuracy metric `metric` as
// condition_scores gives it. Returns, per node and split, (left counts, left scores, right
// scores), one of each per value; None for a metric with no such form.
inline py::object level_split_scores(py::object frame, const std::string &metric, py::object nodes,
                                     py::object clauses, py::dict arguments) {
    std::optional<RateForm> form = rate_form(metric, arguments);
    if (!form) {
        return py::none();
    }
    const py::object &pred = form->pred;
    const py::object &label = form->label;
    const py::object &scope = form->scope;
    // A few hundred clauses per job keep the generated code small: larger levels go in parts.
    constexpr std::size_t kClauses = 128;
    std::size_t total = 0;
    for (py::handle per_node : clauses) {
        for (py::handle texts : per_node) {
            total += py::len(texts);
        }
    }
    if (total > kClauses && py::len(nodes) > 1) {
        py::list result;
        std::size_t start = 0;
        while (start < py::len(nodes)) {
            py::list part_nodes, part_clauses;
            std::size_t used = 0;
            std::size_t stop = start;
            while (stop < py::len(nodes)) {
                std::size_t own = 0;
                for (py::handle texts : clauses[py::int_(stop)]) {
                    own += py::len(texts);
                }
                if (stop > start && used + own > kClauses) {
                    break;
                }
                used += own;
                part_nodes.append(nodes[py::int_(stop)]);
                part_clauses.append(clauses[py::int_(stop)]);
                ++stop;
            }
            py::object part =
                level_split_scores(frame, metric, part_nodes, part_clauses, arguments);
            for (py::handle per_node : part) {
                result.append(per_node);
            }
            start = stop;
        }
        return result;
    }
    py::object f = F();
    py::object node = py::none();
    const std::size_t count = py::len(nodes);
    for (std::size_t k = 0; k < count; ++k) {
        py::object mask = nodes[py::int_(k)][py::int_(0)];
        py::object meets = py::len(mask) == 0 ? lit(py::bool_(true)) : f.attr("expr")(mask);
        node = node.is_none() ? f.attr("when")(meets, py::int_(k))
                              : node.attr("when")(meets, py::int_(k));
    }
    // Per feature, the bucket of each node's row.
    py::dict features; // feature -> its number
    py::list buckets;  // per feature number, its bucket column
    for (std::size_t k = 0; k < count; ++k) {
        py::object splits = nodes[py::int_(k)][py::int_(1)];
        for (std::size_t j = 0; j < py::len(splits); ++j) {
            py::object feature = splits[py::int_(j)][py::int_(0)];
            py::object texts = clauses[py::int_(k)][py::int_(j)];
            const bool ordered = py::str(splits[py::int_(j)][py::int_(1)]).equal(py::str("<="));
            py::object bucket = f.attr("when")(col(feature).attr("isNull")(), lit(py::none()));
            for (std::size_t i = 0; i < py::len(texts); ++i) {
                bucket = bucket.attr("when")(f.attr("expr")(texts[py::int_(i)]), py::int_(i));
            }
            bucket = bucket.attr("otherwise")(
                py::int_(ordered ? static_cast<long>(py::len(texts)) : -1L));
            py::object in_node = eq(node, lit(py::int_(k)));
            if (!features.contains(feature)) {
                features[feature] = py::int_(py::len(buckets));
                buckets.append(f.attr("when")(in_node, bucket));
            } else {
                const py::ssize_t at = features[feature].cast<py::ssize_t>();
                buckets[at] = buckets[at].attr("when")(in_node, bucket);
            }
        }
    }
    if (py::len(buckets) == 0) {
        return py::list();
    }
    py::list entries;
    for (std::size_t i = 0; i < py::len(buckets); ++i) {
        entries.append(f.attr("struct")(lit(py::int_(i)).attr("alias")("f"),
                                        py::object(buckets[i]).attr("alias")("b")));
    }
    py::object hit = indicator(eq(col(pred), col(label)));
    py::object within = scope.is_none() ? lit(py::int_(1)) : indicator(scope);
    py::object rows =
        frame
            .attr("select")(node.attr("alias")("node"), hit.attr("alias")("hit"),
                            within.attr("alias")("within"),
                            f.attr("explode")(f.attr("array")(*entries)).attr("alias")("e"))
            .attr("where")(col(py::str("node")).attr("isNotNull")())
            .attr("groupBy")(col(py::str("node")), f.attr("col")("e.f"), f.attr("col")("e.b"))
            .attr("agg")(f.attr("count")(lit(py::int_(1))).attr("alias")("rows"),
                         f.attr("sum")(col(py::str("hit"))).attr("alias")("hits"),
                         f.attr("sum")(col(py::str("within"))).attr("alias")("scoped"),
                         f.attr("sum")(col(py::str("hit")).attr("__mul__")(col(py::str("within"))))
                             .attr("alias")("scoped_hits"))
            .attr("collect")();
    // (node, feature number) -> bucket -> (rows, hits, rows in scope, hits in scope)
    std::map<std::pair<long, long>, std::map<long, std::array<long, 4>>> tally;
    for (py::handle row : rows) {
        py::object b = row[py::int_(2)];
        if (b.is_none()) {
            continue;
        }
        std::array<long, 4> sums{};
        for (int i = 0; i < 4; ++i) {
            py::object value = row[py::int_(3 + i)];
            sums[static_cast<std::size_t>(i)] = value.is_none() ? 0 : value.cast<long>();
        }
        tally[{row[py::int_(0)].cast<long>(), row[py::int_(1)].cast<long>()}][b.cast<long>()] =
            sums;
    }
    auto rate = [](long hits, long rows) -> py::object {
        return rows == 0 ? py::float_(std::nan(""))
                         : py::float_(static_cast<double>(hits) / static_cast<double>(rows));
    };
    const bool scoped = !scope.is_none();
    py::list result;
    for (std::size_t k = 0; k < count; ++k) {
        py::object splits = nodes[py::int_(k)][py::int_(1)];
        py::list per_split;
        for (std::size_t j = 0; j < py::len(splits); ++j) {
            py::object feature = splits[py::int_(j)][py::int_(0)];
            const bool ordered = py::str(splits[py::int_(j)][py::int_(1)]).equal(py::str("<="));
            const long values = static_cast<long>(py::len(splits[py::int_(j)][py::int_(2)]));
            const std::map<long, std::array<long, 4>> &by_bucket =
                tally[{static_cast<long>(k), features[feature].cast<long>()}];
            std::array<long, 4> total{};
            for (const auto &[b, sums] : by_bucket) {
                for (std::size_t i = 0; i < 4; ++i) {
                    total[i] += sums[i];
                }
            }
            py::list counts, left_scores, right_scores;
            std::array<long, 4> left{};
            for (long i = 0; i < values; ++i) {
                if (ordered) {
                    auto found = by_bucket.find(i);
                    if (found != by_bucket.end()) {
                        for (std::size_t n = 0; n < 4; ++n) {
                            left[n] += found->second[n];
                        }
                    }
                } else {
                    auto found = by_bucket.find(i);
                    left = found == by_bucket.end() ? std::array<long, 4>{} : found->second;
                }
                counts.append(py::int_(left[0]));
                left_scores.append(scoped ? rate(left[3], left[2]) : rate(left[1], left[0]));
                right_scores.append(scoped ? rate(total[3] - left[3], total[2] - left[2])
                                           : rate(total[1] - left[1], total[0] - left[0]));
            }
            per_split.append(py::make_tuple(counts, left_scores, right_scores));
        }
        result.append(per_split);
    }
    return result;
}

// The `_condition_scores` method of the Spark prediction caches: condition_scores over the
// cache's frame (`_cache`), for each class that adds it.
inline bridge::Function condition_scores_method() {
    return bridge::Function("_condition_scores",
                            "self, metric: str, conditions: List[str], arguments: Dict[str, Any]")
        .doc("For each condition, its number of cached rows and the accuracy metric named "
             "`metric` of those rows, in one Spark aggregation: (counts, scores); None for a "
             "metric without that form.")
        .impl([](py::object self, py::str metric, py::object conditions, py::dict arguments) {
            return condition_scores(self.attr("_cache"), std::string(metric), conditions,
                                    arguments);
        });
}

// The `_level_split_scores` method of the Spark prediction caches: level_split_scores over the
// cache's frame (`_cache`).
inline bridge::Function level_split_scores_method() {
    return bridge::Function("_level_split_scores",
                            "self, metric: str, nodes: List[Tuple[str, List[Tuple[str, str, "
                            "List[Any]]]]], clauses: List[List[List[str]]], "
                            "arguments: Dict[str, Any]")
        .doc("For each (mask, splits) node of disjoint masks and each (feature, symbol, values) "
             "split with its condition clauses, from one grouped Spark aggregation of the cached "
             "rows: (left counts, left scores, right scores) of the split's values, as "
             "_condition_scores gives them for the node's mask with the clause and with its "
             "negation; None for a metric without that form.")
        .impl([](py::object self, py::str metric, py::object nodes, py::object clauses,
                 py::dict arguments) {
            return level_split_scores(self.attr("_cache"), std::string(metric), nodes, clauses,
                                      arguments);
        });
}

} // namespace tamrix_helmsy::spark::handlers
