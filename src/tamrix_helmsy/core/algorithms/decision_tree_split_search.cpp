// tamrix_helmsy.core.algorithms.abstract_decision_tree: the split search. The candidates of a
// node's features and their scores: from typed columns and native kernels where the hooks
// involved are the library's own, through the hooks and NumPy otherwise, with the same result.
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "kernels/parallel.hpp"
#include "kernels/tree_split.hpp"
#include "tamrix_helmsy/core/algorithms/decision_tree_internal.hpp"

namespace tamrix_helmsy::core::algorithms::abstract_decision_tree {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::compare;
using bridge::numpy;

// ---------------------------------------------------------------------------------------------
// The split search.

namespace {

// A new int64 array of `shape` holding `values` (row-major).
py::object int64_array(const std::vector<std::int64_t> &values, py::tuple shape) {
    py::object array = numpy().attr("zeros")(shape, "int64");
    if (!values.empty()) {
        auto buffer = bridge::ArrayBuffer::of(array, true);
        std::memcpy(buffer->data(), values.data(), values.size() * sizeof(std::int64_t));
    }
    return array;
}

// One side of a histogram result as the four arrays of `SplitHistograms`.
py::tuple side_arrays(const ts::SideCounts &counts) {
    const std::size_t m = counts.candidates;
    const py::tuple by_candidate = py::make_tuple(m);
    const py::tuple by_class = py::make_tuple(m, counts.classes);
    return py::make_tuple(int64_array(counts.left_rows, by_candidate),
                          int64_array(counts.right_rows, by_candidate),
                          int64_array(counts.left, by_class), int64_array(counts.right, by_class));
}

// The companion codes that a tree offers for histogram scoring, checked once per search.
struct Codes {
    py::object x_array, y_array; // contiguous int64, kept alive while the spans are read
    std::span<const std::int64_t> x, y;
    std::size_t classes = 0;
    bool with_y = false;
};

std::span<const std::int64_t> code_span(py::object &array, py::handle codes, std::size_t rows,
                                        std::size_t classes, const char *table) {
    array = numpy().attr("ascontiguousarray")(codes, "dtype"_a = "int64");
    auto buffer = bridge::ArrayBuffer::of(array);
    if (!buffer || buffer->ndim() != 1 || buffer->shape(0) != rows) {
        bridge::raise_value_error(std::string("split_histogram_codes must give one code per row "
                                              "of ") +
                                  table);
    }
    std::span<const std::int64_t> span(reinterpret_cast<const std::int64_t *>(buffer->data()),
                                       rows);
    std::size_t bad;
    {
        py::gil_scoped_release nogil;
        bad = ts::first_code_out_of_range(span, classes);
    }
    if (bad < rows) {
        bridge::raise_value_error("split_histogram_codes: the code of row " + std::to_string(bad) +
                                  " of " + table + " is outside range(" + std::to_string(classes) +
                                  ")");
    }
    return span;
}

std::optional<Codes> histogram_codes(py::handle self) {
    py::object hook = bridge::builtin("getattr")(self, "split_histogram_codes", py::none());
    if (hook.is_none() || !py::hasattr(self, "score_split_histograms")) {
        return std::nullopt;
    }
    py::object offered = hook();
    if (offered.is_none()) {
        return std::nullopt;
    }
    std::vector<py::object> parts = unpack3(offered);
    Codes codes;
    codes.classes = parts[2].cast<std::size_t>();
    codes.x = code_span(codes.x_array, parts[0], table_rows(self, "x"), codes.classes, "x");
    codes.with_y = bridge::truthy(self.attr("disjoint_mask")) && !parts[1].is_none();
    if (codes.with_y) {
        codes.y = code_span(codes.y_array, parts[1], table_rows(self, "y"), codes.classes, "y");
    }
    return codes;
}

// What one search needs to know about the node and the tree, worked out on first use.
struct Search {
    StatePtr st;
    py::object self, node;
    bool debug = false;
    py::object logger;
    bool own_x_accessor = false, own_y_accessor = false;
    bool own_categorical_scorer = false, own_continuous_scorer = false, own_better = false;
    std::optional<std::vector<std::int64_t>> x_rows, y_rows;
    bool codes_checked = false;
    std::optional<Codes> codes;
    // The codes of the node's rows, in the rows' order: read once, then by every feature.
    std::vector<std::int64_t> x_node_codes, y_node_codes;
    // The node's rows of x and their codes in narrow types, when they fit.
    std::optional<ts::NarrowRows> narrow;
    py::object best_split = py::none();
    py::object best_score = py::none();
    // Working memory reused by every column of the search.
    ts::SortScratch scratch;
    std::vector<double> sorted_numbers;
    std::vector<std::int64_t> sorted_integers;

    template <class T> std::vector<T> &sorted() {
        if constexpr (std::is_same_v<T, double>) {
            return sorted_numbers;
        } else {
            return sorted_integers;
        }
    }

    void log(const std::string &message) const {
        if (debug) {
            logger.attr("debug")(message);
        }
    }
    const std::vector<std::int64_t> &rows_of_x() {
        if (!x_rows) {
            x_rows = node_rows(node, "x_mask", "x_int_mask", table_rows(self, "x"));
        }
        return *x_rows;
    }
    const std::vector<std::int64_t> &rows_of_y() {
        if (!y_rows) {
            y_rows = node_rows(node, "y_mask", "y_int_mask", table_rows(self, "y"));
        }
        return *y_rows;
    }
    const std::optional<Codes> &histogram() {
        if (!codes_checked) {
            codes_checked = true;
            codes = histogram_codes(self);
        }
        return codes;
    }

    bool better(py::handle score) {
        if (!own_better) {
            return bridge::truthy(self.attr("better_split_score")(score, best_score));
        }
        if (score.is_none()) {
            return false;
        }
        if (best_score.is_none()) {
            return true;
        }
        const bool maximize = bridge::truthy(self.attr("maximize"));
        return compare(score, best_score, maximize ? Py_GT : Py_LT);
    }

    void update(py::handle feature, py::handle value, py::handle score) {
        if (better(score)) {
            if (debug) {
                log("Previous Best Split \"" + bridge::str(best_split) + "\"");
            }
            best_score = py::reinterpret_borrow<py::object>(score);
            best_split = py::make_tuple(feature, value, score);
        }
    }
};

// The typed companion column of a feature whose candidates are scored from histograms, or
// nothing when they are scored one by one: the tree offers codes, the scorer is the library's,
// and a disjoint tree's companion column reads as the feature column does.
struct HistogramPlan {
    bool on = false;
    ColumnPtr y_column;
};

HistogramPlan histogram_plan(Search &s, py::handle feature, bool categorical,
                             const TypedColumn &x_column) {
    HistogramPlan plan;
    if (!(categorical ? s.own_categorical_scorer : s.own_continuous_scorer)) {
        return plan;
    }
    const std::optional<Codes> &codes = s.histogram();
    if (!codes) {
        return plan;
    }
    if (codes->with_y) {
        if (!s.own_y_accessor) {
            return plan;
        }
        py::object y_index = s.self.attr("y_columns").attr("index")(feature);
        plan.y_column =
            typed_column(s.self, "y", y_index.cast<std::size_t>(), categorical, &x_column);
        if (!plan.y_column) {
            return plan;
        }
    }
    plan.on = true;
    return plan;
}

// The tree's scores of every candidate of one feature from the sides' counts.
py::list histogram_scores(Search &s, py::handle feature, const char *symbol, const py::list &values,
                          const ts::SideCounts &x_sides,
                          const std::optional<ts::SideCounts> &y_sides) {
    py::tuple x_side = side_arrays(x_sides);
    py::tuple y_side = y_sides ? side_arrays(*y_sides)
                               : py::make_tuple(py::none(), py::none(), py::none(), py::none());
    py::object histograms = bridge::call(s.st->g["SplitHistograms"], py::tuple(x_side + y_side));
    py::list scores(
        s.self.attr("score_split_histograms")(s.node, feature, symbol, values, histograms));
    if (py::len(scores) != py::len(values)) {
        bridge::raise_value_error("score_split_histograms returned " +
                                  std::to_string(py::len(scores)) + " scores for " +
                                  std::to_string(py::len(values)) + " split values");
    }
    return scores;
}

void score_candidates(Search &s, py::handle feature, bool categorical, const py::list &values,
                      const std::optional<py::list> &batch) {
    for (std::size_t k = 0; k < py::len(values); ++k) {
        py::object value = values[k];
        py::object score;
        if (batch) {
            score = (*batch)[k];
        } else if (categorical) {
            score = s.self.attr("score_split_categorical")(s.node, value, feature);
        } else {
            score = s.self.attr("score_split_continuous")(s.node, value, feature);
        }
        if (s.debug) {
            if (categorical) {
                s.log("Split Score = " + bridge::str(score));
            } else {
                s.log("Split Score at " + bridge::str(value) + " = " + bridge::str(score));
            }
        }
        s.update(feature, value, score);
    }
}

void log_categorical_items(Search &s, py::handle feature, const py::list &items) {
    if (s.debug) {
        s.log("Testing split on categorical colummn \"" + bridge::str(feature) + "\"");
        s.log("\"" + bridge::str(feature) + "\" split values =  " + bridge::str(items));
    }
}

// One feature's kernel work: its candidates and, on the histogram road, the sides of each,
// done for every feature of a search on a pool before any of them is scored.
struct Work {
    py::object feature;
    bool categorical = false;
    bool neither = false; // neither categorical nor continuous: nothing to search
    ColumnPtr column;     // null: the interpreter's road
    HistogramPlan plan;
    std::variant<ts::Distinct<double>, ts::Distinct<std::int64_t>, ts::Distinct<std::int32_t>>
        distinct;
    std::optional<ts::Thresholds> thresholds;
    std::optional<ts::SideCounts> x_sides, y_sides;
};

template <class T>
void count_work(const Search &s, Work &w, double step, ts::SortScratch &scratch) {
    const std::span<const std::int64_t> rows(*s.x_rows);
    const ts::Column<T> column = w.column->template column<T>();
    auto sides = [&](auto count) {
        if (!w.plan.on) {
            return;
        }
        w.x_sides = count(column, rows, std::span<const std::int64_t>(s.x_node_codes));
        if (s.codes->with_y) {
            w.y_sides = count(w.plan.y_column->template column<T>(),
                              std::span<const std::int64_t>(*s.y_rows),
                              std::span<const std::int64_t>(s.y_node_codes));
        }
    };
    if (w.categorical) {
        if constexpr (std::is_same_v<T, std::int32_t>) {
            if (w.plan.on && !s.codes->with_y) {
                // Codes and their sides in one pass.
                auto [distinct, counted] = ts::code_side_counts(
                    column, rows, std::span<const std::int64_t>(s.x_node_codes), s.codes->classes,
                    w.column->code_limit(), s.narrow ? &*s.narrow : nullptr);
                w.distinct.template emplace<ts::Distinct<T>>(std::move(distinct));
                if (std::get<ts::Distinct<T>>(w.distinct).values.size() >= 2) {
                    w.x_sides = std::move(counted);
                }
                return;
            }
        }
        auto &distinct = w.distinct.template emplace<ts::Distinct<T>>(
            ts::distinct_values(column, rows, w.column->type != ColumnType::Codes, scratch));
        if (distinct.values.size() < 2) {
            return;
        }
        const std::span<const T> candidates(distinct.values);
        const std::size_t classes = s.codes ? s.codes->classes : 0;
        sides([&](ts::Column<T> c, std::span<const std::int64_t> r,
                  std::span<const std::int64_t> codes) {
            return ts::equal_side_counts(c, r, candidates, codes, classes);
        });
        return;
    }
    if constexpr (!std::is_same_v<T, std::int32_t>) {
        if (rows.empty()) {
            return;
        }
        const std::size_t classes = s.codes ? s.codes->classes : 0;
        const ts::RankedColumn<T> *ranked = w.column->template ranked<T>(scratch);
        if (ranked != nullptr &&
            ts::ranked_pays(ranked->distinct.size(), w.plan.on ? classes : 0, rows.size())) {
            // Thresholds and the sides of every one of them in one count of the node's rows.
            ts::SideCounts counted;
            w.thresholds =
                ts::ranked_thresholds(*ranked, column, rows, step,
                                      w.plan.on ? std::span<const std::int64_t>(s.x_node_codes)
                                                : std::span<const std::int64_t>(),
                                      w.plan.on ? classes : 0, w.plan.on ? &counted : nullptr,
                                      scratch, s.narrow ? &*s.narrow : nullptr);
            if (!w.thresholds || !w.plan.on) {
                return;
            }
            w.x_sides = std::move(counted);
            if (s.codes->with_y) {
                w.y_sides = ts::less_equal_side_counts(
                    w.plan.y_column->template column<T>(), std::span<const std::int64_t>(*s.y_rows),
                    std::span<const double>(w.thresholds->values),
                    std::span<const std::int64_t>(s.y_node_codes), classes);
            }
            return;
        }
        w.thresholds = ts::select_thresholds(column, rows, step, scratch);
        if (!w.thresholds) {
            return;
        }
        const std::span<const double> thresholds(w.thresholds->values);
        sides([&](ts::Column<T> c, std::span<const std::int64_t> r,
                  std::span<const std::int64_t> codes) {
            return ts::less_equal_side_counts(c, r, thresholds, codes, classes);
        });
    }
}

void run_work(const Search &s, Work &w, double step, ts::SortScratch &scratch) {
    switch (w.column->type) {
    case ColumnType::Float:
        count_work<double>(s, w, step, scratch);
        break;
    case ColumnType::Int:
        count_work<std::int64_t>(s, w, step, scratch);
        break;
    case ColumnType::Codes:
        count_work<std::int32_t>(s, w, step, scratch);
        break;
    }
}

// The categorical candidates of a feature's kernel work, logged and scored.
void score_categorical_work(Search &s, Work &w) {
    py::list items;
    std::visit(
        [&](const auto &distinct) {
            using T = typename std::decay_t<decltype(distinct.values)>::value_type;
            for (std::size_t k = 0; k < distinct.values.size(); ++k) {
                if constexpr (std::is_same_v<T, std::int32_t>) {
                    items.append(w.column->categories[py::int_(distinct.values[k])]);
                } else {
                    // The value as the table holds it: a scalar of the table's own number type,
                    // read where it first occurs (of 0.0 and -0.0, the one found there).
                    const T held =
                        w.column->column<T>()[static_cast<std::size_t>(distinct.first_row[k])];
                    items.append(
                        numpy().attr(std::is_same_v<T, double> ? "float64" : "int64")(held));
                }
            }
        },
        w.distinct);
    log_categorical_items(s, w.feature, items);
    if (py::len(items) < 2) {
        s.log("No split");
        return;
    }
    std::optional<py::list> batch;
    if (w.x_sides) {
        batch = histogram_scores(s, w.feature, "==", items, *w.x_sides, w.y_sides);
    }
    score_candidates(s, w.feature, true, items, batch);
}

// `max(0.01, min_samples / number_of_samples)` with the interpreter's arithmetic.
py::object quantile_step(Search &s) {
    PyObject *ratio = PyNumber_TrueDivide(s.self.attr("min_samples").ptr(),
                                          s.node.attr("number_of_samples").ptr());
    if (ratio == nullptr) {
        throw py::error_already_set();
    }
    return bridge::builtin("max")(py::float_(0.01), py::reinterpret_steal<py::object>(ratio));
}

py::list float_list(const std::vector<double> &values) {
    py::list out;
    for (const double v : values) {
        out.append(py::float_(v));
    }
    return out;
}

py::list float64_list(const std::vector<double> &values) {
    py::object float64 = numpy().attr("float64");
    py::list out;
    for (const double v : values) {
        out.append(float64(v));
    }
    return out;
}

void log_thresholds(Search &s, py::handle feature, const py::list &row_values) {
    if (s.debug) {
        s.log(bridge::str(feature) + " split values =  " + bridge::str(row_values) + " , " +
              std::to_string(py::len(row_values)));
    }
}

// The thresholds of a feature's kernel work, logged and scored.
void score_continuous_work(Search &s, Work &w, const py::object &step) {
    if (s.debug) {
        s.log("Testing split on continuous colummn " + bridge::str(w.feature));
    }
    if (!w.thresholds) {
        s.log("No split");
        return;
    }
    ts::Thresholds &found = *w.thresholds;
    if (s.debug) {
        s.log("Quantile Step = " + bridge::str(step));
        s.log("Quantiles = " + bridge::str(float_list(found.levels)));
        if (found.median_at_maximum) {
            py::list values;
            auto add = [&](auto tag) {
                using T = decltype(tag);
                std::vector<T> &sorted = s.sorted<T>();
                {
                    py::gil_scoped_release nogil;
                    ts::present_sorted(w.column->column<T>(),
                                       std::span<const std::int64_t>(*s.x_rows), sorted, s.scratch);
                }
                for (const T v : sorted) {
                    values.append(py::float_(static_cast<double>(v)));
                }
            };
            if (w.column->type == ColumnType::Float) {
                add(double{});
            } else {
                add(std::int64_t{});
            }
            s.log("Split Issues on " + bridge::str(w.feature) + " = " +
                  bridge::str(bridge::import_attr("collections", "Counter")(values)));
        }
    }
    py::list row_values = float64_list(found.values);
    log_thresholds(s, w.feature, row_values);
    std::optional<py::list> batch;
    if (w.x_sides) {
        batch = histogram_scores(s, w.feature, "<=", row_values, *w.x_sides, w.y_sides);
    }
    score_candidates(s, w.feature, false, row_values, batch);
}

// The interpreter's road, for a node's values that a replaced accessor handed over: NumPy over
// the present values (generic values as float64 for a continuous feature).
void categorical_by_numpy(Search &s, py::handle feature, py::object values) {
    py::object np = numpy();
    values = np.attr("asarray")(values);
    py::object present = values[bridge::import_attr("pandas", "isna")(values).attr("__invert__")()];
    py::list items(np.attr("unique")(present));
    log_categorical_items(s, feature, items);
    if (py::len(items) < 2) {
        s.log("No split");
        return;
    }
    score_candidates(s, feature, true, items, std::nullopt);
}

void continuous_by_numpy(Search &s, py::handle feature, py::object values) {
    py::object np = numpy();
    if (s.debug) {
        s.log("Testing split on continuous colummn " + bridge::str(feature));
    }
    values = np.attr("asarray")(values);
    py::object present = values[bridge::import_attr("pandas", "isna")(values).attr("__invert__")()];
    if (bridge::str(present.attr("dtype").attr("kind")) == "O") {
        present = present.attr("astype")(np.attr("float64"));
    }
    if (py::len(np.attr("unique")(present)) < 2) {
        s.log("No split");
        return;
    }
    py::object step = quantile_step(s);
    py::list levels = float_list(ts::quantile_levels(step.cast<double>()));
    if (s.debug) {
        s.log("Quantile Step = " + bridge::str(step));
        s.log("Quantiles = " + bridge::str(levels));
    }
    py::list row_values;
    if (py::len(levels) > 0) {
        row_values = py::list(np.attr("unique")(np.attr("quantile")(present, levels)));
    } else {
        py::object split_value = np.attr("median")(present);
        if (compare(split_value, np.attr("max")(present), Py_EQ)) {
            if (s.debug) {
                s.log("Split Issues on " + bridge::str(feature) + " = " +
                      bridge::str(
                          bridge::import_attr("collections", "Counter")(present.attr("tolist")())));
            }
            split_value = np.attr("mean")(present);
        }
        row_values.append(split_value);
    }
    log_thresholds(s, feature, row_values);
    score_candidates(s, feature, false, row_values, std::nullopt);
}

} // namespace

py::object find_best_split(const StatePtr &st, py::object self, py::object node) {
    Search s;
    s.st = st;
    s.self = self;
    s.node = node;
    s.logger = self.attr("logger");
    s.debug =
        bridge::truthy(s.logger.attr("isEnabledFor")(bridge::import_attr("logging", "DEBUG")));
    s.own_x_accessor = is_own(self, "get_x_masked_feature", st->own_x_feature);
    s.own_y_accessor = is_own(self, "get_y_masked_feature", st->own_y_feature);
    s.own_categorical_scorer = is_own(self, "score_split_categorical", st->own_score_categorical);
    s.own_continuous_scorer = is_own(self, "score_split_continuous", st->own_score_continuous);
    s.own_better = is_own(self, "better_split_score", st->own_better);

    // The features to split and their kinds, asked in column order.
    py::object columns = self.attr("x_columns");
    py::object count = self.attr("number_of_features");
    std::vector<Work> works;
    for (std::size_t i = 0; compare(py::int_(i), count, Py_LT); ++i) {
        py::object feature = columns[py::int_(i)];
        if (!bridge::truthy(self.attr("is_split_feature")(feature))) {
            continue;
        }
        Work w;
        w.feature = feature;
        if (s.own_x_accessor) {
            // The typed column holds what the accessor would gather for this feature.
            const auto index = columns.attr("index")(feature).cast<std::size_t>();
            if (bridge::truthy(self.attr("is_categorical")(feature))) {
                w.categorical = true;
                w.column = typed_column(self, "x", index, true, nullptr);
            } else if (bridge::truthy(self.attr("is_continuous")(feature))) {
                w.column = typed_column(self, "x", index, false, nullptr);
                if (w.column && w.column->type == ColumnType::Codes) {
                    w.column = nullptr;
                }
            } else {
                w.neither = true;
            }
        }
        works.push_back(std::move(w));
    }

    // The kernel work of every feature with a typed column, spread over a pool of threads.
    std::vector<std::size_t> counted;
    for (std::size_t j = 0; j < works.size(); ++j) {
        Work &w = works[j];
        if (w.column) {
            w.plan = histogram_plan(s, w.feature, w.categorical, *w.column);
            counted.push_back(j);
        }
    }
    py::object step = py::none();
    if (!counted.empty()) {
        s.rows_of_x();
        if (s.codes && s.codes->with_y) {
            s.rows_of_y();
        }
        if (!s.x_rows->empty()) {
            step = quantile_step(s);
        }
        const double step_value = step.is_none() ? 0.0 : step.cast<double>();
        const std::size_t table_size = table_rows(self, "x");
        py::gil_scoped_release nogil;
        if (s.codes) {
            auto gather = [](std::span<const std::int64_t> codes,
                             const std::vector<std::int64_t> &rows,
                             std::vector<std::int64_t> &out) {
                out.resize(rows.size());
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    out[i] = codes[static_cast<std::size_t>(rows[i])];
                }
            };
            gather(s.codes->x, *s.x_rows, s.x_node_codes);
            if (s.codes->with_y) {
                gather(s.codes->y, *s.y_rows, s.y_node_codes);
            }
        }
        const std::size_t classes = s.codes ? s.codes->classes : 0;
        if (table_size < (std::size_t{1} << 32) && classes <= 256) {
            ts::NarrowRows &narrow = s.narrow.emplace();
            narrow.rows.assign(s.x_rows->begin(), s.x_rows->end());
            if (classes > 0) {
                narrow.codes.assign(s.x_node_codes.begin(), s.x_node_codes.end());
            }
        }
        const auto threads = static_cast<unsigned>(
            std::min<std::size_t>(kernels::parallel::default_threads(), counted.size()));
        kernels::parallel::Pool pool(std::max(1U, threads));
        std::atomic<std::size_t> next{0};
        pool.run(pool.size(), [&](std::size_t) {
            ts::SortScratch scratch;
            for (std::size_t k = next++; k < counted.size(); k = next++) {
                run_work(s, works[counted[k]], step_value, scratch);
            }
        });
    }

    // Scoring, feature by feature in column order.
    for (Work &w : works) {
        if (s.own_x_accessor) {
            if (w.neither) {
                // Nothing to search.
            } else if (w.column) {
                if (w.categorical) {
                    score_categorical_work(s, w);
                } else {
                    score_continuous_work(s, w, step);
                }
            } else if (w.categorical) {
                categorical_by_numpy(s, w.feature,
                                     self.attr("get_x_masked_feature")(node, w.feature));
            } else {
                continuous_by_numpy(s, w.feature,
                                    self.attr("get_x_masked_feature")(node, w.feature));
            }
        } else {
            py::object values = self.attr("get_x_masked_feature")(node, w.feature);
            if (bridge::truthy(self.attr("is_categorical")(w.feature))) {
                categorical_by_numpy(s, w.feature, values);
            } else if (bridge::truthy(self.attr("is_continuous")(w.feature))) {
                continuous_by_numpy(s, w.feature, values);
            }
        }
        if (s.debug) {
            s.log("Best Split \"" + bridge::str(s.best_split) + "\"");
        }
    }
    return s.best_split;
}

} // namespace tamrix_helmsy::core::algorithms::abstract_decision_tree
