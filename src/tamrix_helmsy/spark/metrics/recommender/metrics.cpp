// tamrix_helmsy.spark.metrics.recommender.metrics: the recommender metrics over Spark frames.
// Every handler builds one plan of column expressions (no Python runs on the executors) and
// brings one aggregate row, or one row per time window, to the driver; nothing is cached.
//
// Frames of predictions and of ground truth hold a user column, an item column and a value
// column (the first other column). Predictions and ground truth are paired by an inner join on
// user and item. A flag of relevance is 1 where the value is at least the threshold, 0 elsewhere
// (a null value included). A quotient whose divisor is 0 is null (try_divide), so a user or pair
// without a defined value is left out of the mean whatever the session's ANSI setting.
//
// Personalisation takes the mean cosine over all pairs of user profiles from the sum of the
// normalised profiles (the sum of every entry of the cosine matrix is the squared norm of that
// sum), so no pair of users is joined; profiles of norm 0 or with a null are left out, as their
// pairs would be.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/metrics/recommender/metadata_internal.hpp"
#include "tamrix_helmsy/spark/handlers_internal.hpp"

namespace tamrix_helmsy::spark::metrics::recommender::metrics {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;
namespace h = handlers;
namespace frames = datasets::frames;

namespace {

double nan_value() { return std::numeric_limits<double>::quiet_NaN(); }

py::object window() { return bridge::import_attr("pyspark.sql.window", "Window"); }

py::list names(std::initializer_list<py::object> items) {
    py::list list;
    for (const py::object &item : items) {
        list.append(item);
    }
    return list;
}

py::object qualified(const char *alias, py::handle name) {
    return h::F().attr("col")(std::string(alias) + "." + frames::quoted(name));
}

// The missing-column check of one frame: ValueError naming the column and the frame's role.
void require(py::object frame, py::object column, const char *what, const char *where) {
    if (!bridge::truthy(
            bridge::builtin("list")(frame.attr("columns")).attr("__contains__")(column))) {
        bridge::raise_value_error(std::string("Unable to find ") + what + " column \"" +
                                  bridge::str(column) + "\" in " + where + ".");
    }
}

void require_keys(py::object pred, py::object label, py::object user_col, py::object item_col) {
    require(pred, user_col, "user", "predictions");
    require(pred, item_col, "item", "predictions");
    if (!label.is_none()) {
        require(label, user_col, "user", "labels/ground truth");
        require(label, item_col, "item", "labels/ground truth");
    }
}

// The value column: the first column that is neither the user nor the item column.
py::object value_column(py::object frame, py::object user_col, py::object item_col) {
    py::list rest;
    for (py::handle column : frame.attr("columns")) {
        if (!bridge::compare(column, user_col, Py_EQ) &&
            !bridge::compare(column, item_col, Py_EQ)) {
            rest.append(column);
        }
    }
    return rest.attr("__getitem__")(0);
}

// The value column once the first user and the first item column are taken out of the names.
py::object value_column_removing(py::object frame, py::object user_col, py::object item_col) {
    py::list rest = bridge::builtin("list")(frame.attr("columns"));
    rest.attr("remove")(user_col);
    rest.attr("remove")(item_col);
    return rest.attr("__getitem__")(0);
}

void require_positive(py::object k) {
    if (bridge::compare(k, py::int_(0), Py_LE)) {
        bridge::raise_value_error("k must be a positive number.");
    }
}

py::object flag(py::object value, py::object threshold) {
    return h::indicator(h::col(value).attr("__ge__")(h::lit(threshold)));
}

py::object divide(py::object numerator, py::object divisor) {
    return h::F().attr("try_divide")(numerator, divisor);
}

py::object row_number_by(py::object user_col, py::object order) {
    py::object by = window().attr("partitionBy")(h::col(user_col)).attr("orderBy")(order);
    return h::F().attr("row_number")().attr("over")(by);
}

// The rows of `frame` within each user's first k by descending `score`, ranked in "score_rank".
py::object top_k(py::object frame, py::object user_col, py::object score, py::object k,
                 const char *rank) {
    return frame.attr("withColumn")(rank, row_number_by(user_col, h::col(score).attr("desc")()))
        .attr("filter")(h::col(py::str(rank)).attr("__le__")(k));
}

py::object mean_of(py::object name) { return h::F().attr("mean")(h::col(name)); }

// The one row of a global aggregate, its first value as a float or NaN.
py::object single(py::object frame, py::object aggregate) {
    return h::float_or_nan(frame.attr("agg")(aggregate).attr("first")());
}

// --- precision, recall and F1 ---------------------------------------------------------------

struct Counts {
    py::object predicted, actual, correct;
};

Counts classification(bridge::NamedArgs a, bool removal) {
    py::object pred = a["pred"], label = a["label"], user_col = a["user_col"],
               item_col = a["item_col"], threshold = a["relevance_threshold"];
    require_keys(pred, label, user_col, item_col);
    auto choose = removal ? &value_column_removing : &value_column;
    py::object score = choose(pred, user_col, item_col);
    py::object engagement = choose(label, user_col, item_col);
    py::str score_flag(bridge::str(score) + "_relevance");
    py::str engagement_flag(bridge::str(engagement) + "_erelevance");
    py::object pred_positives =
        pred.attr("withColumn")(score_flag, flag(score, threshold))
            .attr("select")(h::col(user_col), h::col(item_col), h::col(score_flag));
    py::object label_positives =
        label.attr("withColumn")(engagement_flag, flag(engagement, threshold))
            .attr("select")(h::col(user_col), h::col(item_col), h::col(engagement_flag));
    py::object joined =
        label_positives
            .attr("join")(pred_positives, "on"_a = names({user_col, item_col}), "how"_a = "inner")
            .attr("select")(h::col(score_flag), h::col(engagement_flag));
    py::object F = h::F();
    py::object both = h::indicator(h::eq(h::col(engagement_flag), h::col(score_flag)) &
                                   h::eq(h::col(score_flag), h::lit(py::int_(1))));
    // The three sums in one job.
    py::object row = joined
                         .attr("agg")(F.attr("sum")(h::col(score_flag)),
                                      F.attr("sum")(h::col(engagement_flag)), F.attr("sum")(both))
                         .attr("first")();
    if (row.is_none()) {
        return {py::none(), py::none(), py::none()};
    }
    auto values = bridge::unpack(row, 3);
    return {values[0], values[1], values[2]};
}

bool positive(py::object count) { return !count.is_none() && count.cast<long long>() > 0; }

py::object ratio(py::object part, py::object whole) {
    if (part.is_none() || !positive(whole)) {
        return py::float_(nan_value());
    }
    return py::float_(part.cast<double>() / whole.cast<double>());
}

py::object precision(bridge::NamedArgs a) {
    Counts c = classification(a, false);
    return ratio(c.correct, c.predicted);
}

py::object recall_score(bridge::NamedArgs a) {
    Counts c = classification(a, true);
    return ratio(c.correct, c.actual);
}

py::object f1_score(bridge::NamedArgs a) {
    Counts c = classification(a, true);
    if (c.correct.is_none() || !positive(c.actual) || !positive(c.predicted)) {
        return py::float_(nan_value());
    }
    double p = c.correct.cast<double>() / c.predicted.cast<double>();
    double r = c.correct.cast<double>() / c.actual.cast<double>();
    if (p + r == 0.0) {
        return py::float_(nan_value());
    }
    return py::float_(p * r * 2.0 / (p + r));
}

// --- MAP@K and MAR@K ------------------------------------------------------------------------

// The joined rows within each user's top k: the user, the correct flag's running sum over the
// positions, the position, and the engagement flag (with the unordered total of relevant rows
// per user for MAR@K). Rows without a relevant ground truth are dropped afterwards.
py::object ranked_relevance(bridge::NamedArgs a, bool totals, py::str &engagement_flag) {
    py::object pred = a["pred"], label = a["label"], user_col = a["user_col"],
               item_col = a["item_col"], threshold = a["relevance_threshold"], k = a["k"];
    require_positive(k);
    require_keys(pred, label, user_col, item_col);
    py::object score = value_column_removing(pred, user_col, item_col);
    py::object engagement = value_column_removing(label, user_col, item_col);
    py::str score_flag(bridge::str(score) + "_relevance");
    engagement_flag = py::str(bridge::str(engagement) + "_erelevance");
    py::object joined =
        pred.attr("join")(label, "on"_a = names({user_col, item_col}), "how"_a = "inner")
            .attr("select")(h::col(user_col), h::col(item_col), h::col(score), h::col(engagement));
    py::dict flags;
    flags[score_flag] = flag(score, threshold);
    flags[engagement_flag] = flag(engagement, threshold);
    flags["correct_relevance"] = h::indicator(h::col(score).attr("__ge__")(h::lit(threshold)) &
                                              h::col(engagement).attr("__ge__")(h::lit(threshold)));
    py::object frame = top_k(joined, user_col, score, k, "score_rank")
                           .attr("withColumns")(flags)
                           .attr("select")(h::col(user_col), h::col(py::str("correct_relevance")),
                                           h::col(py::str("score_rank")), h::col(engagement_flag));
    py::object F = h::F();
    if (totals) {
        py::object per_user = window().attr("partitionBy")(h::col(user_col));
        frame = frame.attr("withColumn")(
            "total_relevant_items", F.attr("sum")(h::col(engagement_flag)).attr("over")(per_user));
    }
    py::object running = window()
                             .attr("partitionBy")(h::col(user_col))
                             .attr("orderBy")(h::col(py::str("score_rank")));
    frame = frame.attr("withColumn")(
        "cumulative_correct_relevance",
        F.attr("sum")(h::col(py::str("correct_relevance"))).attr("over")(running));
    return frame.attr("filter")(h::col(engagement_flag).attr("__gt__")(py::int_(0)));
}

py::object mean_of_user_means(py::object rows, py::object user_col, const char *value,
                              const char *per_user) {
    py::object users = rows.attr("groupBy")(h::col(user_col))
                           .attr("agg")(mean_of(py::str(value)).attr("alias")(per_user))
                           .attr("filter")(h::col(py::str(per_user)).attr("isNotNull")());
    return single(users, mean_of(py::str(per_user)));
}

py::object map_at_k(bridge::NamedArgs a) {
    py::str engagement_flag;
    py::object rows = ranked_relevance(a, false, engagement_flag);
    rows =
        rows.attr("withColumn")("ap_at_k", h::col(py::str("cumulative_correct_relevance"))
                                               .attr("__truediv__")(h::col(py::str("score_rank")))
                                               .attr("__mul__")(h::col(engagement_flag)));
    return mean_of_user_means(rows, a["user_col"], "ap_at_k", "apk");
}

py::object mar_at_k(bridge::NamedArgs a) {
    py::str engagement_flag;
    py::object rows = ranked_relevance(a, true, engagement_flag);
    // Only rows with a relevant ground truth remain, so every divisor is at least 1.
    rows = rows.attr("withColumn")("ar_at_k",
                                   h::col(py::str("cumulative_correct_relevance"))
                                       .attr("__truediv__")(h::col(py::str("total_relevant_items")))
                                       .attr("__mul__")(h::col(engagement_flag)));
    return mean_of_user_means(rows, a["user_col"], "ar_at_k", "ark");
}

// --- NDCG -----------------------------------------------------------------------------------

// Per user: the discounted sum of `gain` over the first k rows by descending `order`.
py::object discounted(py::object rows, py::object user_col, py::object gain, py::object order,
                      py::object k, const char *rank, const char *name) {
    py::object F = h::F();
    py::object discount = F.attr("log2")(h::col(py::str(rank)).attr("__add__")(py::float_(1.0)));
    return top_k(rows, user_col, order, k, rank)
        .attr("withColumn")(name, h::col(gain).attr("__truediv__")(discount))
        .attr("groupBy")(h::col(user_col))
        .attr("agg")(F.attr("sum")(h::col(py::str(name))).attr("alias")(name))
        .attr("select")(h::col(user_col), h::col(py::str(name)));
}

py::object ndcg(bridge::NamedArgs a) {
    py::object pred = a["pred"], label = a["label"], user_col = a["user_col"],
               item_col = a["item_col"], k = a["k"];
    require_positive(k);
    require_keys(pred, label, user_col, item_col);
    py::object score = value_column_removing(pred, user_col, item_col);
    py::object engagement = value_column_removing(label, user_col, item_col);
    py::object predicted =
        pred.attr("join")(label, "on"_a = names({user_col, item_col}), "how"_a = "left")
            .attr("select")(h::col(user_col), h::col(item_col), h::col(engagement), h::col(score));
    py::object dcg = discounted(predicted, user_col, engagement, score, k, "score_rank", "dcg");
    py::object ideal =
        discounted(label.attr("select")(h::col(user_col), h::col(item_col), h::col(engagement)),
                   user_col, engagement, engagement, k, "engagement_rank", "idcg");
    py::object per_user =
        dcg.attr("join")(ideal, "on"_a = names({user_col}), "how"_a = "left")
            .attr("withColumn")("ndcg", divide(h::col(py::str("dcg")), h::col(py::str("idcg"))));
    return single(per_user, mean_of(py::str("ndcg")).attr("alias")("mean_ndcg"));
}

// --- MAE and RMSE ---------------------------------------------------------------------------

py::object mean_error(bridge::NamedArgs a, bool squared) {
    py::object pred = a["pred"], label = a["label"], user_col = a["user_col"],
               item_col = a["item_col"];
    require_keys(pred, label, user_col, item_col);
    py::object score = value_column(pred, user_col, item_col);
    py::object engagement = value_column(label, user_col, item_col);
    py::object F = h::F();
    py::object difference = h::col(engagement).attr("__sub__")(h::col(score));
    const char *name = squared ? "rmse" : "mae";
    py::object error =
        squared ? F.attr("pow")(difference, py::float_(2.0)) : F.attr("abs")(difference);
    py::object rows =
        label.attr("join")(pred, "on"_a = names({user_col, item_col}), "how"_a = "inner")
            .attr("select")(h::col(score), h::col(engagement))
            .attr("withColumn")(name, error);
    return single(rows, mean_of(py::str(name)));
}

py::object mae(bridge::NamedArgs a) { return mean_error(a, false); }

py::object rmse(bridge::NamedArgs a) {
    return py::float_(std::sqrt(mean_error(a, true).cast<double>()));
}

// --- coverage -------------------------------------------------------------------------------

py::object coverage(bridge::NamedArgs a) {
    py::object pred = a["pred"], user_col = a["user_col"], item_col = a["item_col"];
    require_keys(pred, py::none(), user_col, item_col);
    py::object score = value_column(pred, user_col, item_col);
    py::object F = h::F();
    // One row per distinct item (a null item is one), flagged when any of its rows is relevant;
    // then both counts in one job.
    py::object items =
        pred.attr("groupBy")(h::col(item_col))
            .attr("agg")(
                F.attr("max")(flag(score, a["relevance_threshold"])).attr("alias")("relevant"));
    py::object row = items
                         .attr("agg")(F.attr("count")(h::lit(py::int_(1))),
                                      F.attr("sum")(h::col(py::str("relevant"))))
                         .attr("first")();
    auto counts = bridge::unpack(row, 2);
    long long total = counts[0].cast<long long>();
    if (total == 0) {
        return py::float_(nan_value());
    }
    return py::float_(counts[1].cast<double>() / static_cast<double>(total));
}

// --- vector similarity ----------------------------------------------------------------------

// The sum of the terms as a left fold without a start value.
py::object fold_sum(const std::vector<py::object> &terms) {
    if (terms.empty()) {
        bridge::raise_type_error("reduce() of empty iterable with no initial value");
    }
    py::object total = terms.front();
    for (std::size_t i = 1; i < terms.size(); ++i) {
        total = total.attr("__add__")(terms[i]);
    }
    return total;
}

py::object norm(py::object cols) {
    std::vector<py::object> terms;
    for (py::handle c : cols) {
        terms.push_back(h::F().attr("pow")(c, py::int_(2)));
    }
    return h::F().attr("sqrt")(fold_sum(terms));
}

py::object dot(py::object a_cols, py::object b_cols) {
    std::vector<py::object> terms;
    py::list a = bridge::builtin("list")(a_cols), b = bridge::builtin("list")(b_cols);
    std::size_t n = std::min(py::len(a), py::len(b));
    for (std::size_t i = 0; i < n; ++i) {
        terms.push_back(py::object(a[i]).attr("__mul__")(b[i]));
    }
    return fold_sum(terms);
}

py::object cosine(py::object a_cols, py::object b_cols) {
    return divide(dot(a_cols, b_cols), norm(a_cols).attr("__mul__")(norm(b_cols)));
}

// The feature columns of the item metadata, with its checks.
py::list features_of(py::object metadata, py::object item_col, py::dict g) {
    if (!py::isinstance(metadata, g["SparkDataframe"])) {
        bridge::raise_value_error("metadata is not a dataframe.");
    }
    py::list features =
        core::metrics::recommender::feature_columns(metadata.attr("columns"), item_col);
    if (py::len(features) == 0) {
        bridge::raise_value_error("Item metadata does not contain any columns other than " +
                                  bridge::str(item_col) + ".");
    }
    return features;
}

py::object top_k_predictions(bridge::NamedArgs a, py::object score) {
    py::object user_col = a["user_col"], item_col = a["item_col"];
    return top_k(a["pred"].attr("select")(h::col(user_col), h::col(item_col), h::col(score)),
                 user_col, score, a["k"], "score_rank");
}

py::object intra_list_similarity(bridge::NamedArgs a, py::dict g) {
    py::object user_col = a["user_col"], item_col = a["item_col"];
    py::object score = value_column(a["pred"], user_col, item_col);
    py::list features = features_of(a["item_metadata"], item_col, g);
    py::object rows = top_k_predictions(a, score).attr("join")(
        a["item_metadata"], "on"_a = names({item_col}), "how"_a = "left");
    py::list conditions;
    conditions.append(h::eq(qualified("a", user_col), qualified("b", user_col)));
    conditions.append(qualified("a", item_col).attr("__lt__")(qualified("b", item_col)));
    py::list left, right;
    for (py::handle c : features) {
        left.append(qualified("a", c));
        right.append(qualified("b", c));
    }
    py::object pairs =
        rows.attr("alias")("a")
            .attr("join")(rows.attr("alias")("b"), "on"_a = conditions, "how"_a = "inner")
            .attr("withColumn")("cosine_similarity", cosine(left, right));
    py::object users =
        pairs.attr("groupBy")(qualified("a", user_col))
            .attr("agg")(mean_of(py::str("cosine_similarity")).attr("alias")("avg_similarity"));
    return single(users, mean_of(py::str("avg_similarity")).attr("alias")("overall_similarity"));
}

py::object personalisation(bridge::NamedArgs a, py::dict g) {
    py::object user_col = a["user_col"], item_col = a["item_col"];
    py::object score = value_column(a["pred"], user_col, item_col);
    py::list features = features_of(a["item_metadata"], item_col, g);
    py::object F = h::F();
    py::object per_user = window().attr("partitionBy")(h::col(user_col));
    py::object weighted =
        top_k_predictions(a, score)
            .attr("withColumn")("sum_weights", F.attr("sum")(h::col(score)).attr("over")(per_user))
            .attr("withColumn")("weighted_predicted_score",
                                divide(h::col(score), h::col(py::str("sum_weights"))))
            .attr("join")(a["item_metadata"], "on"_a = names({item_col}), "how"_a = "left");
    py::list sums;
    for (py::handle c : features) {
        py::object term = h::col(c).attr("__mul__")(h::col(py::str("weighted_predicted_score")));
        sums.append(F.attr("sum")(term).attr("alias")(c));
    }
    // One profile per user; users are paired only when both are not null.
    py::object profiles =
        bridge::call(weighted.attr("groupBy")(h::col(user_col)).attr("agg"), py::tuple(sums))
            .attr("filter")(h::col(user_col).attr("isNotNull")());
    py::list profile;
    for (py::handle c : features) {
        profile.append(h::col(c));
    }
    py::object length = norm(profile);
    // A profile with a null or of norm 0 has no cosine with any other: left out.
    py::object units = profiles.attr("withColumn")("__norm__", length)
                           .attr("filter")(h::col(py::str("__norm__")).attr("__gt__")(py::int_(0)));
    py::list totals;
    totals.append(F.attr("count")(h::lit(py::int_(1))));
    py::list unit;
    for (py::handle c : features) {
        py::object value = h::col(c).attr("__truediv__")(h::col(py::str("__norm__")));
        unit.append(value);
        totals.append(F.attr("sum")(value));
    }
    std::vector<py::object> unit_squares;
    for (py::handle value : unit) {
        unit_squares.push_back(F.attr("pow")(value, py::int_(2)));
    }
    totals.append(F.attr("sum")(fold_sum(unit_squares)));
    py::object row = bridge::call(units.attr("agg"), py::tuple(totals)).attr("first")();
    py::list values = bridge::builtin("list")(row);
    double n = py::object(values[0]).cast<double>();
    if (n < 2) {
        return py::float_(nan_value());
    }
    double squared_sum = 0.0;
    for (std::size_t i = 1; i + 1 < py::len(values); ++i) {
        double s = py::object(values[i]).cast<double>();
        squared_sum += s * s;
    }
    double diagonal = py::object(values[py::len(values) - 1]).cast<double>();
    double mean = (squared_sum - diagonal) / (n * (n - 1));
    return py::float_(1.0 - mean);
}

// --- drift over time windows ----------------------------------------------------------------

py::object rounded(double value) { return bridge::builtin("round")(py::float_(value), 2); }

// The rows of one value per window, in ascending order of the window's timestamp.
py::list per_window(py::object data, py::object timestamp_col, py::list aggregates) {
    py::object grouped = data.attr("groupBy")(h::col(timestamp_col));
    return bridge::call(grouped.attr("agg"), py::tuple(aggregates))
        .attr("orderBy")(h::col(timestamp_col))
        .attr("collect")();
}

py::object concept_drift(bridge::NamedArgs a) {
    py::object F = h::F();
    py::object data = a["data"].attr("withColumn")(
        "error", F.attr("abs")(h::col(a["pred"]).attr("__sub__")(h::col(a["label"]))));
    py::object error = h::col(py::str("error"));
    py::list aggregates;
    aggregates.append(
        F.attr("sqrt")(F.attr("avg")(error.attr("__mul__")(error))).attr("alias")("rmse"));
    // A window whose errors are all null has no RMSE: it is left out.
    std::vector<double> rmse;
    for (py::handle row : per_window(data, a["timestamp_col"], aggregates)) {
        py::object value = row.attr("__getitem__")("rmse");
        if (!value.is_none()) {
            rmse.push_back(value.cast<double>());
        }
    }
    if (rmse.size() < 2) {
        return py::float_(0.0);
    }
    double total = 0.0;
    for (std::size_t i = 1; i < rmse.size(); ++i) {
        total += std::abs(rmse[i] - rmse[i - 1]);
    }
    return rounded(total / static_cast<double>(rmse.size() - 1));
}

double value_or_zero(py::handle row, const char *name) {
    py::object value = row.attr("__getitem__")(name);
    return value.is_none() ? 0.0 : bridge::builtin("float")(value).cast<double>();
}

// |current - previous| relative to the previous value's magnitude, at least 1e-10.
double relative_change(double current, double previous) {
    double scale = std::abs(previous);
    double divisor = 1e-10 > scale ? 1e-10 : scale;
    return std::abs(current - previous) / divisor;
}

py::object prediction_drift(bridge::NamedArgs a) {
    py::object F = h::F();
    py::list aggregates;
    aggregates.append(F.attr("mean")(h::col(a["pred"])).attr("alias")("mean"));
    aggregates.append(F.attr("stddev")(h::col(a["pred"])).attr("alias")("std"));
    py::list rows = per_window(a["data"], a["timestamp_col"], aggregates);
    std::size_t n = py::len(rows);
    if (n < 2) {
        return py::float_(0.0);
    }
    double total = 0.0;
    for (std::size_t i = 1; i < n; ++i) {
        py::object current = rows[i], previous = rows[i - 1];
        double mean_diff =
            relative_change(value_or_zero(current, "mean"), value_or_zero(previous, "mean"));
        double std_diff =
            relative_change(value_or_zero(current, "std"), value_or_zero(previous, "std"));
        total += (mean_diff + std_diff) / 2;
    }
    return rounded(total / static_cast<double>(n - 1));
}

py::object reconstruction_loss(bridge::NamedArgs a, py::dict g) {
    py::object pred = a["pred"], label = a["label"];
    // The assembler refuses nulls that the average would skip: such rows are skipped first.
    py::object data = a["data"].attr("filter")(h::col(pred).attr("isNotNull")() &
                                               h::col(label).attr("isNotNull")());
    py::object assembled =
        g["VectorAssembler"]("inputCols"_a = names({pred, label}), "outputCol"_a = "features")
            .attr("transform")(data);
    py::object pca = g["PCA"]("k"_a = 1, "inputCol"_a = "features", "outputCol"_a = "pcaFeatures");
    py::object transformed = pca.attr("fit")(assembled).attr("transform")(assembled);
    py::object F = h::F();
    py::object loss = F.attr("avg")(F.attr("pow")(h::col(pred).attr("__sub__")(h::col(label)), 2))
                          .attr("alias")("loss");
    py::list rows = transformed.attr("select")(loss).attr("collect")();
    py::object value = py::object(rows[0]).attr("__getitem__")("loss");
    if (value.is_none()) {
        return py::float_(nan_value());
    }
    return rounded(value.cast<double>());
}

using Body = py::object (*)(bridge::NamedArgs);

struct Handler {
    const char *key;
    const char *name;
    std::string params;
    const char *doc;
    Body body;
    py::object (*with_module)(bridge::NamedArgs, py::dict);
};

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Recommender metric calculations for spark dataframes.";
    bridge::postpone_annotations(m);
    h::bind_frame_classes(m, "SparkDataframe", "SparkClassicDataframe");
    m.attr("VectorAssembler") = bridge::import_attr("pyspark.ml.feature", "VectorAssembler");
    m.attr("PCA") = bridge::import_attr("pyspark.ml.feature", "PCA");
    bridge::import_names(m, "tamrix_helmsy.core.metrics.recommender.metrics",
                         {"proxy_recommender_metric"});
    py::dict g = m.attr("__dict__");

    bridge::def(m, Function("_mynorm", "cols: list")
                       .returns("Column")
                       .doc("The Euclidean norm of a vector spread over several columns, as one "
                            "column expression.")
                       .impl([](py::object cols) { return norm(cols); }));
    bridge::def(m, Function("_mydot", "a_cols: list, b_cols: list")
                       .returns("Column")
                       .doc("The dot product of two vectors spread over columns, position by "
                            "position, as one column expression.")
                       .impl([](py::object a, py::object b) { return dot(a, b); }));
    bridge::def(m, Function("_cos_sim_ps", "a_cols: list, b_cols: list")
                       .returns("Column")
                       .doc("The cosine similarity of two vectors spread over columns, as one "
                            "column expression; null where either norm is 0.")
                       .impl([](py::object a, py::object b) { return cosine(a, b); }));

    const std::string pair = "pred: SparkDataframe, label: SparkDataframe, ";
    const std::string ids = "user_col: str = 'user_id', item_col: str = 'item_id', ";
    const std::string rest = "**_: dict[str, object]";
    const std::string ranked = pair + "k: int = 3, relevance_threshold: float = 3.5, " + ids + rest;
    const std::string classified = pair + "relevance_threshold: float = 0.5, " + ids + rest;
    const std::string diversity =
        "pred: SparkDataframe, item_metadata: SparkDataframe, k: int = 3, " + ids + rest;
    const std::vector<Handler> handlers = {
        {"precision", "spark_precision", classified, "Calculate precision for recommendations.",
         &precision, nullptr},
        {"recall_score", "spark_recall_score", classified,
         "Calculate recall score for recommendations.", &recall_score, nullptr},
        {"f1_score", "spark_f1_score", classified, "Calculate F1 score for recommendations.",
         &f1_score, nullptr},
        {"map_at_k", "spark_map_at_k", ranked,
         "Calculate Mean Average Precision at K for recommendations.", &map_at_k, nullptr},
        {"mar_at_k", "spark_mar_at_k", ranked,
         "Calculate Mean Average Recall at K for recommendations.", &mar_at_k, nullptr},
        {"ndcg", "spark_ndcg", pair + "k: int = 3, " + ids + rest,
         "Calculate Normalized Discounted Cumulative Gain (NDCG) for recommendations.", &ndcg,
         nullptr},
        {"mae", "spark_mae", pair + ids + rest,
         "Calculate Mean Absolute Error (MAE) for recommendations.", &mae, nullptr},
        {"rmse", "spark_rmse", pair + ids + rest,
         "Calculate Root Mean Square Error (RMSE) for recommendations.", &rmse, nullptr},
        {"coverage", "spark_coverage",
         "pred: SparkDataframe, relevance_threshold: float = 0.5, " + ids + rest,
         "Calculate coverage for recommendations.", &coverage, nullptr},
        {"personalisation", "spark_personalisation", diversity,
         "Calculate the personalisation metric for recommendations.", nullptr, &personalisation},
        {"intra_list_similarity", "spark_intra_list_similarity", diversity,
         "Calculate Intra-List Similarity (ILS) for recommendations using item metadata.", nullptr,
         &intra_list_similarity},
        {"concept_drift", "spark_concept_drift",
         "pred: str, label: str, data: SparkDataframe, timestamp_col: str = 'timestamp', " + rest,
         "Calculate concept drift by measuring changes in prediction error over time.",
         &concept_drift, nullptr},
        {"prediction_drift", "spark_prediction_drift",
         "pred: str, data: SparkDataframe, timestamp_col: str = 'timestamp', " + rest,
         "Calculate prediction drift i.e. changes in prediction distribution over time.",
         &prediction_drift, nullptr},
        {"reconstruction_loss", "spark_reconstruction_loss",
         "pred: str, label: str, data: SparkDataframe, **kwargs",
         "Reconstruction Loss for Spark Dataframes using PCA", nullptr, &reconstruction_loss},
    };
    py::object proxy = m.attr("proxy_recommender_metric");
    for (const Handler &handler : handlers) {
        Function fn(handler.name, handler.params);
        fn.returns("float").doc(handler.doc);
        if (handler.body != nullptr) {
            Body body = handler.body;
            fn.impl([body](bridge::NamedArgs a) { return body(a); });
        } else {
            auto body = handler.with_module;
            fn.impl([body, g](bridge::NamedArgs a) { return body(a, g); });
        }
        h::register_for_frames(proxy, handler.key, bridge::def(m, fn));
    }
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.spark.metrics.recommender.metrics",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::spark::metrics::recommender::metrics
