// tamrix_helmsy.core.metrics.recommender.metrics: the recommender metric family. Fourteen metrics
// over pandas frames of user-item rows with one score column: relevance classification, ranking
// at k, rating error, catalogue coverage and list diversity, and train-test drift.
//
// The family follows the metric family template; its members dispatch through the shared
// `with_handler` (the data is the keyword `data`, else `pred`, else the first positional
// argument), and without a handler only a pandas DataFrame is accepted. The import-time count is
// taken after the fourteen members, so a reset keeps them.
//
// Score columns are read through the shared column reader, so nullable and object scores with
// missing values count as NaN. Frames are paired by position, sorted stably with missing scores
// last, and ranked in order of appearance. The two diversity metrics take the mean pairwise
// cosine similarity of a set of rows from the sum of their normalised rows: the sum of every
// entry of the cosine matrix is the squared norm of that sum, so neither a users-by-users matrix
// nor one call per user is needed.
#include <string>
#include <vector>

#include "bridge/columns_internal.hpp"
#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/metrics/family_internal.hpp"
#include "tamrix_helmsy/core/metrics/recommender/memo_internal.hpp"
#include "tamrix_helmsy/core/metrics/recommender/metadata_internal.hpp"

namespace tamrix_helmsy::core::metrics::recommender::metrics {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;

namespace {
thread_local std::vector<SharedEntry> *shared_work = nullptr;
} // namespace

SharedWork::SharedWork() {
    if (shared_work == nullptr) {
        shared_work = &entries_;
        owner_ = true;
    }
}

SharedWork::~SharedWork() {
    if (owner_) {
        shared_work = nullptr;
    }
}

namespace {

// `make()`, or what it gave before in this scope for the same frames and column names.
template <class Make>
py::object shared(const char *kind, py::object pred, py::object label, py::object user_col,
                  py::object item_col, Make make) {
    if (shared_work == nullptr) {
        return make();
    }
    for (const SharedEntry &entry : *shared_work) {
        if (entry.kind == kind && entry.pred.is(pred) && entry.label.is(label) &&
            bridge::compare(entry.user_col, user_col, Py_EQ) &&
            bridge::compare(entry.item_col, item_col, Py_EQ)) {
            return entry.value;
        }
    }
    py::object value = make();
    shared_work->push_back({kind, pred, label, user_col, item_col, value});
    return value;
}

constexpr family::FamilyNames kFamily{"RecommenderMetric",
                                      "RECOMMENDER_METRICS_REGISTRY",
                                      "__RECOMMENDATION_METRIC_HANDLER_REGISTRY",
                                      "proxy_recommender_metric",
                                      "register_recommender_metric",
                                      "recommender_metric",
                                      "_with_recommender_handler",
                                      "reset_recommender_metric_registry",
                                      "RECOMMENDER_METRICS",
                                      nullptr,
                                      "wrapped_register"};

constexpr const char *kPredLabel = "pred and label must be pandas dataframes.";
constexpr const char *kPredMetadata = "pred and item_metadata must be pandas dataframes.";
constexpr const char *kNoScore = "DataFrame must contain at least one column that is not a user or "
                                 "item column to be used as the score column.";
// Working names of the scores in the frames a metric builds itself.
constexpr const char *kPred = "__predicted_score__";
constexpr const char *kLabel = "__label_score__";

py::object np() { return bridge::numpy(); }
py::object pd() { return bridge::pandas(); }

bool is_frame(py::handle value) { return py::isinstance(value, pd().attr("DataFrame")); }
bool is_exact_frame(py::handle value) { return py::type::of(value).is(pd().attr("DataFrame")); }

py::object score_column(py::object df, py::object user_col, py::object item_col) {
    for (py::handle column : df.attr("columns")) {
        if (!bridge::compare(column, user_col, Py_EQ) &&
            !bridge::compare(column, item_col, Py_EQ)) {
            return py::reinterpret_borrow<py::object>(column);
        }
    }
    bridge::raise_value_error(kNoScore);
}

// A score column as float64, NaN at each missing value.
py::object score_values(py::object df, py::object column) {
    py::object values = bridge::columns::sample(bridge::columns::read(df[column]));
    return np().attr("asarray")(values, "dtype"_a = "float64");
}

py::object positives(py::object df, py::object column, py::object threshold) {
    return score_values(df, column).attr("__ge__")(threshold);
}

py::float_ nan() { return py::float_(std::numeric_limits<double>::quiet_NaN()); }

py::float_ as_float(py::handle value) { return py::float_(bridge::builtin("float")(value)); }

// The mean of an array, NaN for an empty one (without NumPy's warning).
py::float_ mean_of(py::object values) {
    if (py::int_(values.attr("size")).cast<long long>() == 0) {
        return nan();
    }
    return as_float(np().attr("mean")(values));
}

void check_pred_label(py::object pred, py::object label, bool exact) {
    bool ok =
        exact ? is_exact_frame(pred) && is_exact_frame(label) : is_frame(pred) && is_frame(label);
    if (!ok) {
        bridge::raise_type_error(kPredLabel);
    }
}

// The user and item columns with one score, in a new frame (the caller's frames are never
// touched).
py::object working(py::object df, py::object user_col, py::object item_col, py::object score_col,
                   const char *name) {
    py::dict columns;
    columns[user_col] = df[user_col].attr("array");
    columns[item_col] = df[item_col].attr("array");
    columns[py::str(name)] = score_values(df, score_col);
    return pd().attr("DataFrame")(columns);
}

// `pred` left-joined with `label` on user and item: every row of `pred` in its order.
py::object joined(py::object pred, py::object label, py::object user_col, py::object item_col) {
    py::object pred_col = score_column(pred, user_col, item_col);
    py::object label_col = score_column(label, user_col, item_col);
    py::object left = working(pred, user_col, item_col, pred_col, kPred);
    py::object right = working(label, user_col, item_col, label_col, kLabel);
    py::list on;
    on.append(user_col);
    on.append(item_col);
    return left.attr("merge")(right, "on"_a = on, "how"_a = "left", "sort"_a = false);
}

// Sorted by user and `score`, both descending, stably, missing users and scores last (as
// pandas' sort_values with those keys, by one stable lexsort over the keys' codes).
py::object sorted_by(py::object frame, py::object user_col, py::object score) {
    py::object numpy = np();
    auto factorized = bridge::unpack(
        pd().attr("factorize")(frame[user_col], "sort"_a = true, "use_na_sentinel"_a = true), 2);
    py::object codes = factorized[0];
    py::int_ count(py::len(factorized[1]));
    py::object user_key = numpy.attr("where")(codes.attr("__lt__")(py::int_(0)), count,
                                              (count - py::int_(1)) - codes);
    py::object values = numpy.attr("asarray")(frame[score], "dtype"_a = "float64");
    py::object missing = numpy.attr("isnan")(values);
    py::object score_key = numpy.attr("where")(missing, py::float_(0.0), -values);
    py::object order = numpy.attr("lexsort")(py::make_tuple(score_key, missing, user_key));
    return frame.attr("take")(order);
}

// `pred` joined with `label`, sorted by user and predicted score.
py::object sorted_join(py::object pred, py::object label, py::object user_col,
                       py::object item_col) {
    return shared("join", pred, label, user_col, item_col, [&] {
        return sorted_by(joined(pred, label, user_col, item_col), user_col, py::str(kPred));
    });
}

// The user, item and score columns of `pred`, sorted by user and score.
py::object sorted_predictions(py::object pred, py::object user_col, py::object item_col,
                              py::object score_col) {
    return shared("predictions", pred, py::none(), user_col, item_col, [&] {
        return sorted_by(working(pred, user_col, item_col, score_col, kPred), user_col,
                         py::str(kPred));
    });
}

py::object first_k(py::object frame, py::object user_col, py::object k) {
    return frame.attr("groupby")(user_col, "sort"_a = false).attr("head")(k);
}

py::object top_k(py::object frame, py::object user_col, py::object score, py::object k) {
    return first_k(sorted_by(frame, user_col, score), user_col, k);
}

// Rank within the user of a frame sorted by `score` (descending, missing last): the row's place
// in its user's list, missing where the score is missing.
py::object ranks(py::object frame, py::object user_col, py::object score) {
    py::object position =
        frame.attr("groupby")(user_col, "sort"_a = false).attr("cumcount")() + py::int_(1);
    return position.attr("astype")("float64").attr("where")(frame[score].attr("notna")());
}

py::float_ series_mean(py::object series) { return as_float(series.attr("mean")()); }

// Mean over users of the mean of `values` over the rows where `keep` holds.
py::float_ mean_of_user_means(py::object values, py::object users, py::object keep) {
    py::object per_user = values[keep].attr("groupby")(users[keep]).attr("mean")();
    return series_mean(per_user);
}

struct Relevance {
    py::object frame, users, actual, cumulative;
};

Relevance relevance(py::object pred, py::object label, py::object k, py::object threshold,
                    py::object user_col, py::object item_col) {
    py::object top = first_k(sorted_join(pred, label, user_col, item_col), user_col, k);
    py::object predicted = top[py::str(kPred)].attr("__ge__")(threshold).attr("astype")("int64");
    py::object actual = top[py::str(kLabel)].attr("__ge__")(threshold).attr("astype")("int64");
    py::object correct = predicted & actual;
    py::object users = top[user_col];
    py::object cumulative = correct.attr("groupby")(users, "sort"_a = false).attr("cumsum")();
    return {top, users, actual, cumulative};
}

py::object map_at_k(bridge::NamedArgs a) {
    check_pred_label(a["pred"], a["label"], true);
    Relevance r = relevance(a["pred"], a["label"], a["k"], a["relevance_threshold"], a["user_col"],
                            a["item_col"]);
    py::object rank = ranks(r.frame, a["user_col"], py::str(kPred));
    py::object ap = r.cumulative / rank * r.actual;
    return mean_of_user_means(ap, r.users, r.actual.attr("__gt__")(py::int_(0)));
}

py::object mar_at_k(bridge::NamedArgs a) {
    check_pred_label(a["pred"], a["label"], true);
    Relevance r = relevance(a["pred"], a["label"], a["k"], a["relevance_threshold"], a["user_col"],
                            a["item_col"]);
    py::object total = r.actual.attr("groupby")(r.users, "sort"_a = false).attr("transform")("sum");
    py::object ar = r.cumulative / total * r.actual;
    return mean_of_user_means(ar, r.users, r.actual.attr("__gt__")(py::int_(0)));
}

py::object gain_sum(py::object frame, py::object user_col, py::object score) {
    py::object gain = py::object(frame[py::str(kLabel)]) /
                      np().attr("log2")(ranks(frame, user_col, score) + py::float_(1.0));
    return gain.attr("groupby")(frame[user_col]).attr("sum")();
}

py::object ndcg(bridge::NamedArgs a) {
    check_pred_label(a["pred"], a["label"], true);
    py::object user_col = a["user_col"];
    py::object all =
        sorted_by(joined(a["pred"], a["label"], user_col, a["item_col"]), user_col, py::str(kPred));
    py::object dcg = gain_sum(first_k(all, user_col, a["k"]), user_col, py::str(kPred));
    py::object ideal = top_k(all, user_col, py::str(kLabel), a["k"]);
    py::object idcg = gain_sum(ideal, user_col, py::str(kLabel));
    return series_mean(dcg / idcg.attr("reindex")(dcg.attr("index")));
}

struct Counts {
    long long correct, predicted, actual;
};

Counts classification(bridge::NamedArgs a) {
    py::object pred = a["pred"], label = a["label"];
    check_pred_label(pred, label, false);
    py::object pred_col = score_column(pred, a["user_col"], a["item_col"]);
    py::object label_col = score_column(label, a["user_col"], a["item_col"]);
    py::object p = positives(pred, pred_col, a["relevance_threshold"]);
    py::object l = positives(label, label_col, a["relevance_threshold"]);
    auto count = [](py::object mask) { return np().attr("count_nonzero")(mask).cast<long long>(); };
    return {count(np().attr("logical_and")(p, l)), count(p), count(l)};
}

double ratio(long long part, long long whole) {
    return whole != 0 ? static_cast<double>(part) / static_cast<double>(whole)
                      : std::numeric_limits<double>::quiet_NaN();
}

py::object precision(bridge::NamedArgs a) {
    Counts c = classification(a);
    return py::float_(ratio(c.correct, c.predicted));
}

py::object recall_score(bridge::NamedArgs a) {
    Counts c = classification(a);
    return py::float_(ratio(c.correct, c.actual));
}

py::object f1_score(bridge::NamedArgs a) {
    Counts c = classification(a);
    double p = ratio(c.correct, c.predicted), r = ratio(c.correct, c.actual);
    if (std::isnan(p) || std::isnan(r) || p + r == 0.0) {
        return nan();
    }
    return py::float_(2 * (p * r / (p + r)));
}

py::object differences(bridge::NamedArgs a) {
    py::object pred = a["pred"], label = a["label"];
    check_pred_label(pred, label, false);
    py::object pred_col = score_column(pred, a["user_col"], a["item_col"]);
    py::object label_col = score_column(label, a["user_col"], a["item_col"]);
    return score_values(pred, pred_col) - score_values(label, label_col);
}

py::object mae(bridge::NamedArgs a) { return mean_of(np().attr("abs")(differences(a))); }

py::object rmse(bridge::NamedArgs a) {
    py::object d = differences(a);
    py::float_ mean = mean_of(d * d);
    return py::float_(std::sqrt(mean.cast<double>()));
}

// A train-test input as one array of every value (a frame contributes all its columns).
py::object whole_array(py::object value) {
    if (is_frame(value)) {
        value = bridge::columns::computable_frame(value);
    }
    return np().attr("asarray")(value);
}

py::float_ rounded(double value) {
    return py::float_(bridge::builtin("round")(py::float_(value), 2));
}

py::object prediction_drift(bridge::NamedArgs a) {
    py::object train = whole_array(a["pred"]);
    py::object test = whole_array(a["pred_test"]);
    if (py::len(train) == 0 || py::len(test) == 0) {
        return nan();
    }
    auto stat = [](py::object values, const char *name) {
        return as_float(np().attr(name)(values)).cast<double>();
    };
    double train_mean = stat(train, "mean"), train_std = stat(train, "std");
    double test_mean = stat(test, "mean"), test_std = stat(test, "std");
    // The mean's magnitude: a negative training mean must not turn the scale into 1e-06.
    double mean_drift = std::abs(train_mean - test_mean) / std::max(std::abs(train_mean), 1e-06);
    double std_drift = std::abs(train_std - test_std) / std::max(train_std, 1e-06);
    return rounded((mean_drift + std_drift) / 2);
}

double rmse_of(py::object pred, py::object label) {
    py::object d = pred - label;
    return std::sqrt(as_float(np().attr("mean")(d * d)).cast<double>());
}

py::object concept_drift(bridge::NamedArgs a) {
    py::object pred = whole_array(a["pred"]);
    py::object label = whole_array(a["label"]);
    py::object pred_test = whole_array(a["pred_test"]);
    py::object label_test = whole_array(a["label_test"]);
    if (py::len(pred) == 0 || py::len(pred_test) == 0) {
        return nan();
    }
    double train = rmse_of(pred, label);
    double test = rmse_of(pred_test, label_test);
    return py::float_(std::abs(test - train));
}

py::object reconstruction_loss(bridge::NamedArgs a) {
    py::object pred = whole_array(a["pred"]);
    py::object test = whole_array(a["pred_test"]);
    std::size_t n = std::min(py::len(pred), py::len(test));
    if (py::len(pred) == 0 || py::len(test) == 0) {
        return nan();
    }
    py::slice cut(0, static_cast<py::ssize_t>(n), 1);
    py::object loss = np().attr("mean")(np().attr("abs")(pred[cut] - test[cut]));
    return rounded(as_float(loss).cast<double>());
}

py::object coverage(bridge::NamedArgs a) {
    py::object pred = a["pred"];
    if (!is_frame(pred)) {
        bridge::raise_type_error("pred must be  a pandas dataframes.");
    }
    py::object score = score_values(pred, score_column(pred, a["user_col"], a["item_col"]));
    if (py::len(score) == 0) {
        return nan();
    }
    py::object items = pred[a["item_col"]];
    py::object covered =
        items[score.attr("__ge__")(a["relevance_threshold"])].attr("nunique")("dropna"_a = false);
    py::object total = items.attr("nunique")("dropna"_a = false);
    return py::float_(covered.cast<double>() / total.cast<double>());
}

// Feature matrix of `frame` as scikit-learn's cosine similarity would take it: its checks (and
// their errors) for missing, infinite or non-numeric values and for a matrix without rows.
py::object checked_matrix(py::object frame, py::object features) {
    py::object matrix = frame[features].attr("to_numpy")();
    return bridge::import_attr("sklearn.utils", "check_array")(matrix, "dtype"_a = "float64");
}

// Each row scaled to unit length (a row of zeros stays zeros), as scikit-learn normalises.
py::object unit_rows(py::object matrix) {
    py::object norms = np().attr("sqrt")(np().attr("einsum")("ij,ij->i", matrix, matrix));
    norms = np().attr("where")(norms.attr("__eq__")(py::float_(0.0)), py::float_(1.0), norms);
    return matrix / norms.attr("__getitem__")(
                        py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::none()));
}

// Mean over unordered pairs of the cosine similarity of the rows of each block of `matrix`
// (`starts`: first row of each block), as (sum of the cosine matrix - its trace) / (n (n - 1)).
py::object mean_pairwise_cosine(py::object matrix, py::object starts) {
    py::object units = unit_rows(matrix);
    py::object sums = np().attr("add").attr("reduceat")(units, starts, "axis"_a = 0);
    py::object diagonal = np().attr("einsum")("ij,ij->i", units, units);
    py::object traces = np().attr("add").attr("reduceat")(diagonal, starts);
    py::object totals = np().attr("einsum")("ij,ij->i", sums, sums);
    py::object sizes = np().attr("diff")(np().attr("append")(starts, py::len(matrix)));
    py::object pairs = sizes * (sizes - py::int_(1));
    py::object state = np().attr("errstate")("invalid"_a = "ignore", "divide"_a = "ignore");
    state.attr("__enter__")();
    py::object result = (totals - traces) / pairs;
    state.attr("__exit__")(py::none(), py::none(), py::none());
    return result;
}

void check_pred_metadata(py::object pred, py::object metadata) {
    if (!is_frame(pred) || !is_frame(metadata)) {
        bridge::raise_type_error(kPredMetadata);
    }
}

py::object intra_list_similarity(bridge::NamedArgs a) {
    py::object pred = a["pred"], metadata = a["item_metadata"];
    py::object user_col = a["user_col"], item_col = a["item_col"];
    check_pred_metadata(pred, metadata);
    py::object score_col = score_column(pred, user_col, item_col);
    py::list features;
    for (py::handle column : metadata.attr("columns")) {
        if (!bridge::compare(column, item_col, Py_EQ)) {
            features.append(column);
        }
    }
    py::object top =
        first_k(sorted_predictions(pred, user_col, item_col, score_col), user_col, a["k"]);
    top = top[top[user_col].attr("notna")()];
    py::object rows =
        top.attr("merge")(metadata, "on"_a = item_col, "how"_a = "left", "sort"_a = false);
    if (py::len(rows) == 0) {
        return nan();
    }
    // The top-k list is sorted by user, so each user's rows are one block.
    py::object codes = pd().attr("factorize")(rows[user_col])[py::int_(0)];
    py::object change = np().attr("flatnonzero")(np().attr("diff")(codes)) + py::int_(1);
    py::object starts = np().attr("concatenate")(py::make_tuple(py::make_tuple(0), change));
    py::object per_user = mean_pairwise_cosine(checked_matrix(rows, features), starts);
    return series_mean(pd().attr("Series")(per_user));
}

py::object personalisation(bridge::NamedArgs a) {
    py::object pred = a["pred"], metadata = a["item_metadata"];
    py::object user_col = a["user_col"], item_col = a["item_col"];
    check_pred_metadata(pred, metadata);
    py::object score_col = score_column(pred, user_col, item_col);
    py::list features = feature_columns(metadata.attr("columns"), item_col);
    py::object top =
        first_k(sorted_predictions(pred, user_col, item_col, score_col), user_col, a["k"]);
    py::object scores = top[py::str(kPred)];
    py::object weight = scores / scores.attr("groupby")(top[user_col]).attr("transform")("sum");
    py::object rows =
        top.attr("merge")(metadata, "on"_a = item_col, "how"_a = "left", "sort"_a = false);
    py::object weighted = rows[features].attr("mul")(weight.attr("to_numpy")(), "axis"_a = 0);
    py::object profiles = weighted.attr("groupby")(rows[user_col]).attr("sum")();
    py::object matrix = checked_matrix(profiles, features);
    py::object similarity = mean_pairwise_cosine(matrix, np().attr("array")(py::make_tuple(0)));
    return py::float_(1.0 - similarity[py::int_(0)].cast<double>());
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Recommender metrics";
    family::define_family(m, kFamily);
    // The recommender members take pandas frames only, unless a back end registered a handler.
    m.attr(kFamily.dispatch) =
        m.attr("with_handler")("get_proxy_function"_a = m.attr("get_proxy_metric_handler"),
                               "enforce_type"_a = pd().attr("DataFrame"));
    m.attr("T") = bridge::eval_in(m, "__import__('typing').TypeVar('T')");
    bridge::def(m, Function("_get_score_column", "df: pd.DataFrame, user_col: str, item_col: str")
                       .scope("pd", pd())
                       .returns("str")
                       .doc("The first column of `df` that is neither the user nor the item "
                            "column: the score column.")
                       .impl(&score_column));
    bridge::def(
        m, Function("_get_binary_positives", "df: pd.DataFrame, score_col: str, threshold: float")
               .scope("pd", pd())
               .returns("np.ndarray")
               .doc("Whether each row's score reaches `threshold` (a missing score never "
                    "does), as a boolean array in row order.")
               .impl(&positives));

    const std::string ids = "user_col: str = 'user_id', item_col: str = 'item_id', ";
    const std::string rest = "**_: dict[str, object]";
    struct Member {
        const char *name;
        std::string params;
        const char *doc;
        py::object (*body)(bridge::NamedArgs);
    };
    const std::vector<Member> members = {
        {"precision", "pred: T, label: T, relevance_threshold: float = 0.5, " + ids + rest,
         "Share of the rows predicted relevant that are relevant in `label` (rows paired by "
         "position).",
         &precision},
        {"recall_score", "pred: T, label: T, relevance_threshold: float = 0.5, " + ids + rest,
         "Share of the rows relevant in `label` that are predicted relevant (rows paired by "
         "position).",
         &recall_score},
        {"f1_score", "pred: T, label: T, relevance_threshold: float = 0.5, " + ids + rest,
         "Harmonic mean of precision and recall; NaN when either is undefined or both are 0.",
         &f1_score},
        {"map_at_k",
         "pred: T, label: T, k: int = 3, relevance_threshold: float = 0.5, " + ids + rest,
         "Mean average precision at k over users.", &map_at_k},
        {"mar_at_k",
         "pred: T, label: T, k: int = 3, relevance_threshold: float = 0.5, " + ids + rest,
         "Mean average recall at k over users.", &mar_at_k},
        {"ndcg", "pred: T, label: T, k: int = 3, " + ids + rest,
         "Normalised discounted cumulative gain at k, averaged over users.", &ndcg},
        {"mae", "pred: T, label: T, " + ids + rest,
         "Mean absolute error between the predicted and the actual scores (rows paired by "
         "position).",
         &mae},
        {"rmse", "pred: T, label: T, " + ids + rest,
         "Root mean square error between the predicted and the actual scores (rows paired by "
         "position).",
         &rmse},
        {"coverage", "pred: object, relevance_threshold: float = 0.5, " + ids + rest,
         "Share of the items of `pred` with at least one relevant predicted score.", &coverage},
        {"personalisation", "pred: T, item_metadata: T, k: int = 3, " + ids + rest,
         "One minus the mean cosine similarity between the users' score-weighted metadata "
         "profiles of their top k items.",
         &personalisation},
        {"intra_list_similarity", "pred: T, item_metadata: T, k: int = 3, " + ids + rest,
         "Mean over users of the mean cosine similarity of the metadata of the items in their "
         "top k.",
         &intra_list_similarity},
        {"concept_drift", "pred: T, label: T, pred_test: T, label_test: T, " + rest,
         "Absolute change of the prediction RMSE from the training to the test run.",
         &concept_drift},
        {"prediction_drift", "pred: T, pred_test: T, " + rest,
         "Mean of the relative changes of the predictions' mean and standard deviation from the "
         "training to the test run, rounded to 2 decimals.",
         &prediction_drift},
        {"reconstruction_loss", "pred: T, pred_test: T, " + rest,
         "Mean absolute difference between training and test predictions, position by position, "
         "rounded to 2 decimals.",
         &reconstruction_loss},
    };
    for (const Member &member : members) {
        auto body = member.body;
        family::add_builtin_metric(m, kFamily,
                                   Function(member.name, member.params)
                                       .returns("float")
                                       .doc(member.doc)
                                       .impl([body](bridge::NamedArgs a) { return body(a); }));
    }
    family::finish_family(m, kFamily);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.metrics.recommender.metrics",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::metrics::recommender::metrics
