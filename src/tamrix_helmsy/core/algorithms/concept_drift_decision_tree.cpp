// tamrix_helmsy.core.algorithms.concept_drift_decision_tree: the segments in which the target's
// distribution given a score feature differs between base and comparison frames, over the array
// tree core.
//
// A segment's score is the largest concept-drift measure, over the score feature's classes, of
// P(target class | feature class) between its base rows and its comparison rows. Classes are
// fixed by the whole frames: the categories of a categorical column, the quantile bins of a
// continuous one (binned on its own values as numbers, also when a text column elsewhere makes
// the frame's table generic). The two sides' tables are aligned on the union of their classes,
// so that each class meets its own counterpart; a feature class without rows on one side is a
// NaN column there and is not measured.
//
// Since a row's classes never change, the tree hands the core each row's (target class, feature
// class) cell as its histogram code, and the core counts every candidate's sides in one native
// pass per feature; the tables are built from those counts and measured by the same calls as
// the tables of the rows themselves.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/algorithms/array_tree_internal.hpp"
#include "tamrix_helmsy/core/algorithms/scoring_tree_internal.hpp"
#include "tamrix_helmsy/core/algorithms/segment_names_internal.hpp"

namespace tamrix_helmsy::core::algorithms::concept_drift_decision_tree {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kDoc =
    "Tree of the segments in which P(`target_feature` class | `score_feature` class) differs\n"
    "    between the base frame `x` and the comparison frame `y`: a segment's score is the\n"
    "    largest `measure` (by default kl_divergence) over the score feature's classes present\n"
    "    on both sides.\n"
    "    ";

// The hooks whose library versions the counted scores stand for.
const char *const kHooks[] = {"score_split", "_score_masked_segment", "get_counter_values",
                              "calculate_conditionals", "split_histogram_codes"};
// Histogram cells beyond this many would cost more memory per candidate than they save.
constexpr std::size_t kMaxCells = 4096;

struct Own {
    std::vector<py::object> hooks;
};

py::object numpy() { return bridge::import_module("numpy"); }

double nan() { return std::numeric_limits<double>::quiet_NaN(); }

// The values as float64: a generic array (a text column elsewhere in the frame) is read as
// numbers.
py::object as_numbers(py::object values) {
    py::object array = numpy().attr("asarray")(values);
    if (bridge::str(array.attr("dtype").attr("kind")) == "O") {
        return array.attr("astype")("float64");
    }
    return array;
}

// The quantile bin edges of a continuous column: its quantiles at k / bins, k = 0 .. bins - 1.
py::object bin_edges(py::object all_values, py::object bins) {
    py::object np = numpy();
    py::object levels = np.attr("arange")(bins) / bins;
    return np.attr("quantile")(as_numbers(all_values), levels);
}

py::tuple get_counter_values(py::object self, py::object values, py::object all_values,
                             py::object is_categorical) {
    py::object counter_cls = bridge::import_attr("collections", "Counter");
    if (bridge::truthy(is_categorical)) {
        py::object counter = counter_cls(values);
        py::int_ zero(0);
        for (py::handle value : all_values) {
            if (!counter.contains(value)) {
                counter[value] = zero;
            }
        }
        return py::make_tuple(counter, values);
    }
    py::object edges = bin_edges(all_values, self.attr("number_of_bins"));
    py::object classes = numpy().attr("digitize")(as_numbers(values), edges).attr("tolist")();
    return py::make_tuple(counter_cls(classes), classes);
}

// A counter's classes in ascending order with their positions; a missing class (None, NaN...)
// has no order and comes last.
std::pair<py::list, py::dict> ordered(py::handle counter) {
    py::list present;
    py::list missing;
    for (py::handle value : counter) {
        const std::optional<bool> is_missing = segment_names::missing(value);
        (is_missing && *is_missing ? missing : present).append(value);
    }
    py::list classes = bridge::builtin("sorted")(present);
    for (py::handle value : missing) {
        classes.append(value);
    }
    py::dict position;
    for (std::size_t i = 0; i < py::len(classes); ++i) {
        position[classes[i]] = py::int_(i);
    }
    return {classes, position};
}

// (count / rows) / (feature count / rows): the share of the target class among the feature
// class's rows; NaN for a feature class (or a side) without rows.
double conditional(double count, double feature_count, double rows) {
    if (rows == 0.0 || feature_count == 0.0) {
        return nan();
    }
    return (count / rows) / (feature_count / rows);
}

py::object table_array(const std::vector<double> &cells, std::size_t rows, std::size_t columns) {
    py::object table = numpy().attr("empty")(py::make_tuple(rows, columns), "float64");
    if (!cells.empty()) {
        auto out = bridge::ArrayBuffer::of(table, true);
        std::memcpy(out->data(), cells.data(), cells.size() * sizeof(double));
    }
    return table;
}

py::object calculate_conditionals(py::object target_counter, py::object feature_counter,
                                  py::object target_values, py::object feature_values) {
    auto [targets, target_position] = ordered(target_counter);
    auto [features, feature_position] = ordered(feature_counter);
    const std::size_t rows = py::len(targets);
    const std::size_t columns = py::len(features);
    const std::size_t n = py::len(target_values);
    std::vector<double> counts(rows * columns, 0.0);
    py::object target_list = bridge::builtin("list")(target_values);
    py::object feature_list = bridge::builtin("list")(feature_values);
    for (std::size_t i = 0; i < n; ++i) {
        const auto t = py::int_(target_position[target_list[py::int_(i)]]).cast<std::size_t>();
        const auto f = py::int_(feature_position[feature_list[py::int_(i)]]).cast<std::size_t>();
        counts[t * columns + f] += 1.0;
    }
    const double target_rows = static_cast<double>(n);
    const double feature_rows = static_cast<double>(py::len(feature_values));
    std::vector<double> cells(rows * columns);
    for (std::size_t f = 0; f < columns; ++f) {
        const double feature_count = py::float_(feature_counter[features[f]]).cast<double>();
        for (std::size_t t = 0; t < rows; ++t) {
            // A side without rows has no shares at all.
            cells[t * columns + f] =
                target_rows == 0.0 || feature_rows == 0.0
                    ? nan()
                    : (counts[t * columns + f] / target_rows) / (feature_count / feature_rows);
        }
    }
    return table_array(cells, rows, columns);
}

// Every class of `other` that `counter` lacks, added with no rows.
void align(py::object counter, py::handle other) {
    py::int_ zero(0);
    for (py::handle key : other) {
        if (!counter.contains(key)) {
            counter[key] = zero;
        }
    }
}

bool has_nan(py::handle column) {
    return bridge::truthy(numpy().attr("isnan")(column).attr("any")());
}

// The largest measure over the columns that both tables fill, 0.0 when none do.
py::object max_distance(py::object self, py::object base, py::object comparison) {
    py::object measure = self.attr("measure");
    const std::size_t n = py::int_(base.attr("shape")[py::int_(1)]).cast<std::size_t>();
    py::object result = py::float_(0.0);
    py::object max = bridge::builtin("max");
    auto column = [](py::object table, std::size_t i) {
        return py::object(table[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)]);
    };
    for (std::size_t i = 0; i < n; ++i) {
        py::object expected = column(base, i);
        py::object actual = column(comparison, i);
        // A side without rows fills no column: nothing to measure there.
        if (py::len(expected) == 0 || py::len(actual) == 0 || has_nan(expected) ||
            has_nan(actual)) {
            continue;
        }
        if (i == 0) {
            try {
                result = measure(expected.attr("tolist")(), actual.attr("tolist")()).attr("value");
            } catch (py::error_already_set &) {
                if (debug_on(self)) {
                    py::object logger = self.attr("logger");
                    logger.attr("debug")("base cp shape = " + bridge::str(base.attr("shape")));
                    logger.attr("debug")("comp cp shape = " +
                                         bridge::str(comparison.attr("shape")));
                    logger.attr("debug")(bridge::str(base));
                    logger.attr("debug")(bridge::str(comparison));
                }
                throw;
            }
            continue;
        }
        py::object distance =
            measure(expected.attr("tolist")(), actual.attr("tolist")()).attr("value");
        result = max(distance, result);
    }
    return result;
}

py::object score_masked_segment(py::object self, py::object node, py::object masks) {
    py::object score_feature = self.attr("score_feature");
    py::object target_feature = self.attr("target_feature");
    py::object base_scores = self.attr("get_x_masked_feature")(node, score_feature);
    py::object comparison_scores = self.attr("get_y_masked_feature")(node, score_feature);
    py::object base_targets = self.attr("get_x_masked_feature")(node, target_feature);
    py::object comparison_targets = self.attr("get_y_masked_feature")(node, target_feature);
    if (!masks.is_none()) {
        py::object base_mask = masks[py::int_(0)];
        py::object comparison_mask = masks[py::int_(1)];
        base_scores = base_scores[base_mask];
        comparison_scores = comparison_scores[comparison_mask];
        base_targets = base_targets[base_mask];
        comparison_targets = comparison_targets[comparison_mask];
    }
    py::object target_categorical = self.attr("is_categorical")(target_feature);
    py::object feature_categorical = self.attr("is_categorical")(score_feature);
    py::object count = self.attr("get_counter_values");
    py::object targets_all = self.attr("_target_values_all");
    py::object features_all = self.attr("_feature_values_all");
    py::tuple base_target = count(base_targets, targets_all, target_categorical);
    py::tuple comparison_target = count(comparison_targets, targets_all, target_categorical);
    py::tuple base_feature = count(base_scores, features_all, feature_categorical);
    py::tuple comparison_feature = count(comparison_scores, features_all, feature_categorical);
    // Both tables over the same classes, so that column i is one feature class on both sides.
    align(base_target[0], comparison_target[0]);
    align(comparison_target[0], base_target[0]);
    align(base_feature[0], comparison_feature[0]);
    align(comparison_feature[0], base_feature[0]);
    py::object tables = self.attr("calculate_conditionals");
    py::object base = tables(base_target[0], base_feature[0], base_target[1], base_feature[1]);
    py::object comparison = tables(comparison_target[0], comparison_feature[0],
                                   comparison_target[1], comparison_feature[1]);
    if (debug_on(self)) {
        self.attr("logger").attr("debug")(bridge::str(base));
        self.attr("logger").attr("debug")(bridge::str(comparison));
    }
    return max_distance(self, base, comparison);
}

py::object score_split(py::object self, py::object node, py::object feature,
                       py::object split_function, py::object value, py::object symbol) {
    py::object np = numpy();
    py::object base_left = split_function(self.attr("get_x_masked_feature")(node, feature), value);
    py::object base_right = np.attr("logical_not")(base_left).attr("tolist")();
    py::object comparison_left =
        split_function(self.attr("get_y_masked_feature")(node, feature), value);
    py::object comparison_right = np.attr("logical_not")(comparison_left).attr("tolist")();
    py::object left_rows = np.attr("sum")(base_left);
    py::object right_rows = np.attr("sum")(base_right);
    py::object left = self.attr("_score_masked_segment")(
        node, py::make_tuple(np.attr("asarray")(base_left, "dtype"_a = "bool"),
                             np.attr("asarray")(comparison_left, "dtype"_a = "bool")));
    py::object right = self.attr("_score_masked_segment")(
        node, py::make_tuple(np.attr("asarray")(base_right, "dtype"_a = "bool"),
                             np.attr("asarray")(comparison_right, "dtype"_a = "bool")));
    if (debug_on(self)) {
        py::object logger = self.attr("logger");
        const std::string split =
            bridge::str(feature) + " " + bridge::str(symbol) + " " + bridge::str(value);
        const std::string scored = "Score for feature " + bridge::str(self.attr("score_feature"));
        logger.attr("debug")(split + " = " + bridge::str(left_rows) + "  members, not " + split +
                             " = " + bridge::str(right_rows) + " members");
        logger.attr("debug")(scored + " where " + split + " is " + bridge::str(left));
        logger.attr("debug")(scored + " where not (" + split + " is " + bridge::str(right));
    }
    return combine_sides(self, left, right, left_rows, right_rows);
}

// ---------------------------------------------------------------------------------------------
// Counted scores.

// The classes of one column for the whole tree: a slot per class, and each row's slot in the
// base and the comparison table.
struct Slots {
    std::size_t count = 0;
    bool categorical = false;
    py::object x_rows, y_rows; // int64 slot of every row
};

std::optional<Slots> column_slots(py::object self, py::object name, py::object all_values) {
    py::object np = numpy();
    Slots slots;
    slots.categorical = bridge::truthy(self.attr("is_categorical")(name));
    auto column = [&](const char *table, const char *columns) {
        const auto index = self.attr(columns).attr("index")(name).cast<std::size_t>();
        return array_tree::table_column(self, table, index);
    };
    py::object x_values = column("x", "x_columns");
    py::object y_values = column("y", "y_columns");
    if (!slots.categorical) {
        py::object numbers = as_numbers(all_values);
        if (has_nan(numbers)) {
            return std::nullopt;
        }
        py::object edges = bin_edges(all_values, self.attr("number_of_bins"));
        slots.count = py::int_(self.attr("number_of_bins")).cast<std::size_t>() + 1;
        slots.x_rows = np.attr("digitize")(as_numbers(x_values), edges).attr("astype")("int64");
        slots.y_rows = np.attr("digitize")(as_numbers(y_values), edges).attr("astype")("int64");
        return slots;
    }
    // Categories in ascending order, as a counter's keys sort; a missing value has no order.
    py::dict position;
    for (py::handle value : all_values) {
        const std::optional<bool> missing = segment_names::missing(value);
        if (!missing || *missing) {
            return std::nullopt;
        }
        position[value] = py::none();
    }
    py::list sorted;
    try {
        sorted = bridge::builtin("sorted")(position);
    } catch (py::error_already_set &) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < py::len(sorted); ++i) {
        position[sorted[i]] = py::int_(i);
    }
    slots.count = py::len(sorted);
    auto rows_of = [&](py::object values) {
        py::object out = np.attr("empty")(py::len(values), "int64");
        auto buffer = bridge::ArrayBuffer::of(out, true);
        auto *slot = reinterpret_cast<std::int64_t *>(buffer->data());
        std::size_t i = 0;
        for (py::handle value : values) {
            slot[i++] = py::int_(position[value]).cast<std::int64_t>();
        }
        return out;
    };
    slots.x_rows = rows_of(x_values);
    slots.y_rows = rows_of(y_values);
    return slots;
}

// Each row's cell where the counted road serves, else None.
py::object counted_codes(py::object self, const Own &own) {
    for (std::size_t i = 0; i < own.hooks.size(); ++i) {
        if (!array_tree::is_own_hook(self, kHooks[i], own.hooks[i])) {
            return py::none();
        }
    }
    // The rows' classes never change: they are worked out once per tree.
    py::object known = bridge::builtin("getattr")(self, "_concept_codes", py::none());
    if (!known.is_none()) {
        return known[py::int_(0)];
    }
    py::object offered = py::none();
    py::object layout = py::none();
    auto targets = column_slots(self, self.attr("target_feature"), self.attr("_target_values_all"));
    auto features =
        targets ? column_slots(self, self.attr("score_feature"), self.attr("_feature_values_all"))
                : std::nullopt;
    if (targets && features && targets->count * features->count <= kMaxCells &&
        targets->count * features->count > 0) {
        py::int_ columns(features->count);
        offered = py::make_tuple(targets->x_rows * columns + features->x_rows,
                                 targets->y_rows * columns + features->y_rows,
                                 py::int_(targets->count * features->count));
        layout = py::make_tuple(targets->count, features->count, targets->categorical,
                                features->categorical);
    }
    py::setattr(self, "_concept_codes", py::make_tuple(offered, layout));
    return offered;
}

py::object split_histogram_codes(py::object self, const Own &own) {
    return debug_on(self) ? py::object(py::none()) : counted_codes(self, own);
}

struct Layout {
    std::size_t targets = 0, features = 0;
    bool target_categorical = false, feature_categorical = false;
};

// The feature classes of one side that both tables fill, as (base column, comparison column)
// pairs in column order, from the side's base and comparison cell counts: the columns that the
// tables of its rows would hold, the others being NaN.
struct SidePairs {
    std::vector<std::vector<double>> expected, actual;
    std::vector<bool> first; // the pair is the tables' column 0
};

SidePairs side_pairs(const Layout &layout, py::handle base_counts, py::handle comparison_counts) {
    auto read = [&](py::handle counts) {
        auto view = bridge::ArrayView::of(numpy().attr("ascontiguousarray")(counts, "int64"));
        std::span<const std::int64_t> cells = view->span<std::int64_t>();
        return std::vector<double>(cells.begin(), cells.end());
    };
    const std::vector<double> base = read(base_counts);
    const std::vector<double> comparison = read(comparison_counts);
    const std::size_t T = layout.targets, F = layout.features;
    // The classes of the two tables: every category, or the bins with rows on either side.
    std::vector<std::size_t> rows, columns;
    for (std::size_t t = 0; t < T; ++t) {
        bool present = layout.target_categorical;
        for (std::size_t f = 0; f < F && !present; ++f) {
            present = base[t * F + f] > 0 || comparison[t * F + f] > 0;
        }
        if (present) {
            rows.push_back(t);
        }
    }
    for (std::size_t f = 0; f < F; ++f) {
        bool present = layout.feature_categorical;
        for (std::size_t t = 0; t < T && !present; ++t) {
            present = base[t * F + f] > 0 || comparison[t * F + f] > 0;
        }
        if (present) {
            columns.push_back(f);
        }
    }
    auto total = [](const std::vector<double> &counts) {
        double n = 0;
        for (const double c : counts) {
            n += c;
        }
        return n;
    };
    const double base_rows = total(base);
    const double comparison_rows = total(comparison);
    SidePairs out;
    for (std::size_t j = 0; j < columns.size(); ++j) {
        double base_count = 0, comparison_count = 0;
        for (std::size_t t = 0; t < T; ++t) {
            base_count += base[t * F + columns[j]];
            comparison_count += comparison[t * F + columns[j]];
        }
        if (std::isnan(conditional(0, base_count, base_rows)) ||
            std::isnan(conditional(0, comparison_count, comparison_rows))) {
            continue; // a NaN column: the class has no rows on one side
        }
        std::vector<double> expected(rows.size()), actual(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            expected[i] = conditional(base[rows[i] * F + columns[j]], base_count, base_rows);
            actual[i] = conditional(comparison[rows[i] * F + columns[j]], comparison_count,
                                    comparison_rows);
        }
        out.expected.push_back(std::move(expected));
        out.actual.push_back(std::move(actual));
        out.first.push_back(j == 0);
    }
    return out;
}

py::list as_list(const std::vector<double> &values) {
    py::list out;
    for (const double v : values) {
        out.append(py::float_(v));
    }
    return out;
}

// The library measure of every pair at once, where it is one whose per-pair calls NumPy's
// row-wise operations reproduce bit for bit (its sums run along each row as along the single
// pair); nothing for any other measure, or when the batch fails (the calls then say how).
std::optional<std::vector<py::object>> batch_distances(py::object measure,
                                                       const std::vector<SidePairs> &sides) {
    py::object measures = bridge::import_module("tamrix_helmsy.core.measures.drift_measures");
    py::object batch;
    if (measure.is(measures.attr("kl_divergence"))) {
        batch = bridge::import_attr("scipy.stats", "entropy");
    } else if (measure.is(measures.attr("jensen_shannon_distance"))) {
        batch = bridge::import_attr("scipy.spatial.distance", "jensenshannon");
    } else {
        return std::nullopt;
    }
    // Pairs of one length go together.
    std::map<std::size_t, std::vector<std::pair<std::size_t, std::size_t>>> groups;
    std::size_t total = 0;
    for (std::size_t s = 0; s < sides.size(); ++s) {
        for (std::size_t p = 0; p < sides[s].expected.size(); ++p) {
            groups[sides[s].expected[p].size()].emplace_back(s, p);
            ++total;
        }
    }
    std::vector<std::vector<py::object>> by_side(sides.size());
    for (std::size_t s = 0; s < sides.size(); ++s) {
        by_side[s].resize(sides[s].expected.size());
    }
    try {
        for (const auto &[length, members] : groups) {
            auto matrix = [&](bool expected) {
                std::vector<double> cells;
                cells.reserve(members.size() * length);
                for (const auto &[s, p] : members) {
                    const auto &row = expected ? sides[s].expected[p] : sides[s].actual[p];
                    cells.insert(cells.end(), row.begin(), row.end());
                }
                return table_array(cells, members.size(), length);
            };
            py::object values = batch(matrix(true), matrix(false), "axis"_a = 1);
            for (std::size_t m = 0; m < members.size(); ++m) {
                by_side[members[m].first][members[m].second] = values[py::int_(m)];
            }
        }
    } catch (py::error_already_set &) {
        return std::nullopt;
    }
    std::vector<py::object> flat;
    flat.reserve(total);
    for (auto &values : by_side) {
        for (auto &v : values) {
            flat.push_back(std::move(v));
        }
    }
    return flat;
}

Layout layout_of(py::object self) {
    py::object known = self.attr("_concept_codes")[py::int_(1)];
    return Layout{known[py::int_(0)].cast<std::size_t>(), known[py::int_(1)].cast<std::size_t>(),
                  bridge::truthy(known[py::int_(2)]), bridge::truthy(known[py::int_(3)])};
}

// The score of every side: the largest measure over its comparable classes, as the tables' scores
// take it (the value of column 0 stands, a later one replaces it unless smaller), 0.0 without any.
std::vector<py::object> side_scores(py::object self, const std::vector<SidePairs> &sides) {
    py::object measure = self.attr("measure");
    std::optional<std::vector<py::object>> distances = batch_distances(measure, sides);
    if (!distances) {
        // The measure's calls, in the order in which the rows' tables make them.
        distances.emplace();
        for (const SidePairs &side : sides) {
            for (std::size_t p = 0; p < side.expected.size(); ++p) {
                distances->push_back(
                    measure(as_list(side.expected[p]), as_list(side.actual[p])).attr("value"));
            }
        }
    }
    py::object max = bridge::builtin("max");
    std::size_t next = 0;
    std::vector<py::object> scores;
    for (const SidePairs &side : sides) {
        py::object running = py::float_(0.0);
        for (std::size_t p = 0; p < side.expected.size(); ++p) {
            py::object distance = (*distances)[next++];
            running = side.first[p] ? distance : py::object(max(distance, running));
        }
        scores.push_back(running);
    }
    return scores;
}

py::list score_split_histograms(py::object self, py::object, py::object, py::object,
                                py::object values, py::object histograms) {
    const Layout layout = layout_of(self);
    const std::size_t count = py::len(values);
    // Every candidate's left side, then its right side.
    std::vector<SidePairs> sides;
    sides.reserve(2 * count);
    for (std::size_t k = 0; k < count; ++k) {
        py::int_ at(k);
        sides.push_back(
            side_pairs(layout, histograms.attr("left")[at], histograms.attr("y_left")[at]));
        sides.push_back(
            side_pairs(layout, histograms.attr("right")[at], histograms.attr("y_right")[at]));
    }
    const std::vector<py::object> scored = side_scores(self, sides);
    py::list scores;
    for (std::size_t k = 0; k < count; ++k) {
        py::int_ at(k);
        scores.append(combine_sides(self, scored[2 * k], scored[2 * k + 1],
                                    histograms.attr("left_rows")[at],
                                    histograms.attr("right_rows")[at]));
    }
    return scores;
}

// The node's score: from the cell counts of its rows where the counted road serves (the tables
// of its rows are logged at debug level, so not then), else the tables of its rows.
py::object calculate_score(py::object self, py::object node, const Own &own) {
    py::object offered = debug_on(self) ? py::object(py::none()) : counted_codes(self, own);
    if (offered.is_none()) {
        return self.attr("_score_masked_segment")(node);
    }
    const Layout layout = layout_of(self);
    py::int_ cells(layout.targets * layout.features);
    std::vector<SidePairs> sides{
        side_pairs(layout, node_counts(offered[py::int_(0)], node, "x_mask", "x_int_mask", cells),
                   node_counts(offered[py::int_(1)], node, "y_mask", "y_int_mask", cells))};
    return side_scores(self, sides)[0];
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Concept drift decision tree over feature tables";
    bridge::postpone_annotations(m);
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_names(m, "collections", {"Counter"});
    bridge::import_names(m, "typing", {"Any", "Callable", "List", "Optional", "Sequence", "Tuple"});
    bridge::import_names(m, "tamrix_helmsy.core.measures.drift_measures", {"kl_divergence"});
    bridge::import_names(m, "tamrix_helmsy.core.algorithms.abstract_decision_tree",
                         {"SplitHistograms", "TamrixBaseDecisionTree", "TreeNode"});

    auto own = std::make_shared<Own>();
    auto cls = std::make_shared<py::object>();
    *cls =
        ClassDef("TamrixConceptDriftDecisionTree")
            .bases("TamrixBaseDecisionTree")
            .doc(kDoc)
            .method(
                Function("__init__",
                         "self, x: pd.DataFrame, y: pd.DataFrame, score_feature: str, "
                         "target_feature: str, "
                         "measure: Callable[[List[float], List[float]], Any] = kl_divergence, "
                         "continuous: Optional[List[str]] = None, "
                         "categorical: Optional[List[str]] = None, maximize: bool = True, "
                         "threshold: float = 0.5, min_samples: int = 2, max_depth: int = -1, "
                         "find_most_granular: bool = False, "
                         "split_on_features: Optional[Sequence[str]] = None, "
                         "number_of_bins: int = 10, **kwargs")
                    .impl([cls](py::object self, py::object x, py::object y,
                                py::object score_feature, py::object target_feature,
                                py::object measure, py::object continuous, py::object categorical,
                                py::object maximize, py::object threshold, py::object min_samples,
                                py::object max_depth, py::object granular, py::object split_on,
                                py::object bins, py::dict kwargs) {
                        init_array_core(*cls, self, x, y, continuous, categorical, threshold,
                                        min_samples, max_depth, maximize, granular, split_on,
                                        kwargs);
                        self.attr("target_feature") = target_feature;
                        self.attr("score_feature") = score_feature;
                        self.attr("measure") = measure;
                        self.attr("number_of_bins") = bins;
                        self.attr("disjoint_mask") = py::bool_(true);
                        auto whole = [&](py::object name) {
                            auto column = [&](const char *table, const char *columns) {
                                py::object index = self.attr(columns).attr("index")(name);
                                return array_tree::table_column(self, table,
                                                                index.cast<std::size_t>());
                            };
                            return numpy().attr("concatenate")(
                                py::make_tuple(column("x", "x_columns"), column("y", "y_columns")));
                        };
                        self.attr("_feature_values_all") = whole(score_feature);
                        self.attr("_target_values_all") = whole(target_feature);
                    }))
            .method(Function("is_split_feature", "self, acolumn: str")
                        .returns("bool")
                        .doc("Whether the feature is split on: one of split_on_features other "
                             "than the score and the target feature.")
                        .impl([cls](py::object self, py::object column) {
                            return split_feature_unless(*cls, self, column,
                                                        {"score_feature", "target_feature"});
                        }))
            .method(Function("get_counter_values", "self, values: Union[List[Any], np.ndarray], "
                                                   "all_values: Union[List[Any], np.ndarray], "
                                                   "is_categorical: bool = True")
                        .returns("Tuple[Counter, List[Any]]")
                        .doc("The classes of one side's values and their counts: categories "
                             "(every category of all_values counted, with 0 where absent), or "
                             "quantile bins of all_values.")
                        .impl(&get_counter_values))
            .staticmethod(Function("calculate_conditionals",
                                   "target_counter: Counter, feature_counter: Counter, "
                                   "target_values: List[Any], feature_values: List[Any]")
                              .returns("np.ndarray")
                              .doc("The table of P(target class | feature class) of one side: a "
                                   "row per target class, a column per feature class, both "
                                   "ascending; NaN for a feature class without rows.")
                              .impl(&calculate_conditionals))
            .method(Function("_score_masked_segment",
                             "self, anode: TreeNode, "
                             "masked_segments: Optional[Tuple[List[bool], List[bool]]] = None")
                        .returns("float")
                        .doc("The concept drift of the node's rows, or of those the base and "
                             "comparison masks select.")
                        .impl(&score_masked_segment))
            .method(Function("calculate_score", "self, anode: TreeNode")
                        .returns("float")
                        .doc("The concept drift of the node's rows.")
                        .impl([own](py::object self, py::object node) {
                            return calculate_score(self, node, *own);
                        }))
            .method(Function("score_split",
                             "self, anode: TreeNode, split_feature: str, "
                             "split_function: Callable[[np.ndarray, Any], np.ndarray], "
                             "split_value: Any, split_symbol: str")
                        .returns("Optional[float]")
                        .doc("The split's score: the concept drift of each side combined by the "
                             "side-size rule.")
                        .impl(&score_split))
            .method(Function("stop_split", "self, anode: TreeNode")
                        .returns("bool")
                        .doc("Whether growth stops at the node: the base rules, or a score of "
                             "exactly 0.0.")
                        .impl([cls](py::object self, py::object node) -> py::object {
                            py::object answer = bridge::super_attr(*cls, self, "stop_split")(node);
                            if (bridge::truthy(answer)) {
                                return answer;
                            }
                            return py::bool_(
                                bridge::compare(node.attr("score"), py::float_(0.0), Py_EQ));
                        }))
            .method(Function("get_title", "self")
                        .returns("str")
                        .doc("The title of the tree's DOT picture.")
                        .impl([](py::object self) {
                            return py::str("Concept Drift for feature " +
                                           bridge::str(self.attr("score_feature")) +
                                           " RCA Decision Tree");
                        }))
            .method(Function("split_histogram_codes", "self")
                        .returns("Optional[Tuple[np.ndarray, np.ndarray, int]]")
                        .doc("Each row's (target class, feature class) cell, when both columns' "
                             "classes are fixed for the tree, else None.")
                        .impl([own](py::object self) { return split_histogram_codes(self, *own); }))
            .method(Function("score_split_histograms",
                             "self, anode: TreeNode, split_feature: str, split_symbol: str, "
                             "split_values: List[Any], histograms: SplitHistograms")
                        .returns("List[Optional[float]]")
                        .doc("The score of every split value from the cell counts of its sides, "
                             "as score_split gives it.")
                        .impl(&score_split_histograms))
            .build(m);
    for (const char *hook : kHooks) {
        own->hooks.push_back(cls->attr(hook));
    }
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.algorithms.concept_drift_decision_tree", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::algorithms::concept_drift_decision_tree
