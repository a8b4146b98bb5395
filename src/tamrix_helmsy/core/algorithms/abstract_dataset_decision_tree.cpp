// tamrix_helmsy.core.algorithms.abstract_dataset_decision_tree: the greedy binary segmentation
// tree over an AbstractDataset of any back end.
//
// A node holds a condition string instead of row masks; every count, category list, quantile
// and statistic that the search needs is asked of the dataset with that string, so one search
// serves pandas and Spark alike. The concrete trees supply the scores of the root and of the
// candidate splits; a winning split's side scores become its children's scores.
//
// Conditions are written by one writer (`condition_clause`), used for the children here and for
// the split sides that the concrete trees count and score: a number stands bare, any other value
// between single quotes with its single quotes and backslashes escaped by a backslash. A feature
// name holding a backtick or a backslash cannot be quoted in the condition language and is
// refused with a ValueError. Segment names and their simplification are those of the trees over
// feature tables (segment_names_internal.hpp).
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/algorithms/dataset_tree_internal.hpp"
#include "tamrix_helmsy/core/algorithms/scoring_tree_internal.hpp"
#include "tamrix_helmsy/core/algorithms/segment_names_internal.hpp"

namespace tamrix_helmsy::core::algorithms::dataset_tree {

namespace {

py::object steal(PyObject *result) {
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

// The host's `Number` (NumPy's numeric scalars are registered there) and NumPy's boolean, which
// the datasets compare as the boolean it is, never as the text "True".
bool is_number(py::handle value) {
    if (PyBool_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) {
        return true;
    }
    return py::isinstance(value, bridge::import_attr("numbers", "Number")) ||
           py::isinstance(value, bridge::import_attr("numpy", "bool_"));
}

} // namespace

// While set, the trees' debug lines go here instead of to their logger: a tree grown level by
// level writes each node's lines later, in the order of the depth-first growth.
std::vector<std::string> *captured_lines = nullptr;

void debug_line(py::handle logger, const std::string &line) {
    if (captured_lines != nullptr) {
        captured_lines->push_back(line);
    } else {
        logger.attr("debug")(line);
    }
}

std::string condition_clause(py::handle feature, py::handle symbol, py::handle value) {
    const std::string name = bridge::str(feature);
    if (name.find('`') != std::string::npos || name.find('\\') != std::string::npos) {
        bridge::raise_value_error("The feature name " + bridge::repr(feature) +
                                  " cannot be written in a condition: it holds a backtick or a "
                                  "backslash, which the condition language cannot quote.");
    }
    const std::string head = "`" + name + "` " + bridge::str(symbol) + " ";
    if (is_number(value)) {
        return head + bridge::str(value);
    }
    return head + "'" + segment_names::escape(bridge::str(value), '\'') + "'";
}

std::string join_conditions(const std::string &parent, const std::string &condition) {
    return parent.empty() ? condition : parent + " and " + condition;
}

py::tuple score_split_sides(py::object tree, py::object node, py::object value, py::object feature,
                            py::object symbol, const std::function<py::object(py::str)> &score,
                            bool filter_lines) {
    const std::string side = condition_clause(feature, symbol, value);
    py::object parent_mask = node.attr("x_mask");
    const std::string parent = parent_mask.is_none() ? std::string() : bridge::str(parent_mask);
    py::str left_condition(join_conditions(parent, side));
    py::str right_condition(join_conditions(parent, "not " + side));
    // Row counts that the tree fetched in one pass beforehand stand for the dataset's count.
    py::object known = bridge::builtin("getattr")(tree, "_split_counts", py::none());
    py::object left_rows =
        !known.is_none() && bridge::truthy(known.attr("__contains__")(left_condition))
            ? py::object(known[left_condition])
            : node.attr("x_dataset")
                  .attr("filter_count")(left_condition, tree.attr("dataset_segment"));
    py::object right_rows =
        steal(PyNumber_Subtract(node.attr("number_of_samples").ptr(), left_rows.ptr()));
    py::tuple rows = py::make_tuple(left_rows, right_rows);
    py::int_ two(2);
    if (bridge::compare(left_rows, two, Py_LT) || bridge::compare(right_rows, two, Py_LT)) {
        return py::make_tuple(rows, py::none(), py::make_tuple(py::none(), py::none()), py::none());
    }
    py::object logger = tree.attr("logger");
    const bool debug =
        bridge::truthy(logger.attr("isEnabledFor")(bridge::import_attr("logging", "DEBUG")));
    const std::string split =
        bridge::str(feature) + " " + bridge::str(symbol) + " " + bridge::str(value);
    auto log = [&](const std::string &message) {
        if (debug) {
            debug_line(logger, message);
        }
    };
    log(split + " = " + bridge::str(left_rows) + " members not " + split + " = " +
        bridge::str(right_rows) + " members");
    py::object m = tree.attr("min_samples");
    const bool left_large = bridge::compare(left_rows, m, Py_GE);
    const bool right_large = bridge::compare(right_rows, m, Py_GE);
    py::object left = py::none();
    py::object right = py::none();
    if (left_large || !right_large) {
        left = score(left_condition);
        log("Score where " + split + " is " + bridge::str(left));
        if (filter_lines && left_large == right_large) {
            log("Filter = " + bridge::str(left_condition));
        }
    }
    if (right_large || !left_large) {
        right = score(right_condition);
        log("Score where not (" + split + ") is " + bridge::str(right));
        if (filter_lines && left_large == right_large) {
            log("Filter = " + bridge::str(right_condition));
        }
    }
    py::object combined = combine_sides(tree, left, right, left_rows, right_rows);
    return py::make_tuple(rows, py::none(), py::make_tuple(left, right), combined);
}

std::vector<bridge::Function> condition_scored_methods(bool filter_lines, const char *scored) {
    using bridge::Function;
    return {
        Function("calculate_score", "self, anode: TreeNode")
            .returns("float")
            .doc(std::string("The ") + scored + " under the node's condition.")
            .impl([](py::object self, py::object node) {
                return self.attr("score_condition")(node.attr("x_mask"));
            }),
        Function("score_split",
                 "self, anode: TreeNode, split_value: Any, split_feature: str, split_symbol: str")
            .returns("Tuple")
            .doc(std::string("((left rows, right rows), None, (left score, right score), split "
                             "score) of the node's rows that meet the clause against the "
                             "others, each side's score the ") +
                 scored + " under its condition.")
            .impl([filter_lines](py::object self, py::object node, py::object value,
                                 py::object feature, py::object symbol) {
                return score_split_sides(
                    self, node, value, feature, symbol,
                    [&self](py::str condition) { return self.attr("score_condition")(condition); },
                    filter_lines);
            })};
}

} // namespace tamrix_helmsy::core::algorithms::dataset_tree

namespace tamrix_helmsy::core::algorithms::abstract_dataset_decision_tree {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::compare;
using bridge::Function;

namespace {

constexpr const char *kAndSplitter =
    R"(\s*and\s*(?=(?:[^"]*"[^"]*")*[^"]*$)(?=(?:[^`]*`[^`]*`)*[^`]*$))";
constexpr const char *kWhitespaceSplitter =
    R"(\s+(?=(?:[^"]*"[^"]*")*[^"]*$)(?=(?:[^`]*`[^`]*`)*[^`]*$))";

constexpr const char *kTreeNodeDoc =
    "One node of a dataset decision tree: the condition selecting its rows of the dataset\n"
    "    (`x_mask`, and `y_mask` for a compared dataset), its place in the tree's node list, its\n"
    "    score, its readable rule, its row count and its depth.\n"
    "    ";
constexpr const char *kBaseDoc =
    "Abstract greedy binary decision tree over a dataset `x` (and a compared dataset `y`).\n"
    "\n"
    "    A node is a condition string; every count and statistic is asked of the dataset, so the\n"
    "    tree runs on every dataset back end. Subclasses score the root and the candidate splits.\n"
    "    ";
constexpr const char *kTamrixDoc =
    "Threshold decision tree over a dataset: a segment is reported when its score lies beyond\n"
    "    `threshold` (above it when `maximize`, below it otherwise).\n"
    "\n"
    "    Subclasses supply `calculate_score` (the root's score) and `score_split`, which returns\n"
    "    ((left rows, right rows), compared rows or None, (left score, right score), split\n"
    "    score) for the node's rows that meet a clause (left) against the others (right).\n"
    "    ";

using bridge::numpy;

py::object steal(PyObject *result) {
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

// `a, b, ... = value` for exactly `n` items, with the host's errors.
std::vector<py::object> unpack(py::handle value, std::size_t n) {
    PyObject *iterator = PyObject_GetIter(value.ptr());
    if (iterator == nullptr) {
        PyErr_Clear();
        bridge::raise_type_error("cannot unpack non-iterable " +
                                 bridge::str(py::type::handle_of(value).attr("__name__")) +
                                 " object");
    }
    py::object it = py::reinterpret_steal<py::object>(iterator);
    std::vector<py::object> items;
    while (items.size() <= n) {
        PyObject *item = PyIter_Next(it.ptr());
        if (item == nullptr) {
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            break;
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    const std::string expected = std::to_string(n);
    if (items.size() > n) {
        bridge::raise_value_error("too many values to unpack (expected " + expected + ")");
    }
    if (items.size() < n) {
        bridge::raise_value_error("not enough values to unpack (expected " + expected + ", got " +
                                  std::to_string(items.size()) + ")");
    }
    return items;
}

// The tree's debug lines, built only when its logger takes them.
struct Log {
    py::object logger;
    bool on = false;
    explicit Log(py::handle tree) : logger(tree.attr("logger")) {
        on = bridge::truthy(logger.attr("isEnabledFor")(bridge::import_attr("logging", "DEBUG")));
    }
    // While set, lines are kept here to be written later in the search's order.
    std::vector<std::string> *held = nullptr;
    template <class F> void operator()(F &&message) const {
        if (on) {
            if (held != nullptr) {
                held->push_back(message());
            } else {
                dataset_tree::debug_line(logger, message());
            }
        }
    }
    void write(const std::vector<std::string> &lines) const {
        for (const std::string &line : lines) {
            dataset_tree::debug_line(logger, line);
        }
    }
};

bool is_missing(py::handle value) {
    const std::optional<bool> missing = segment_names::missing(value);
    return missing && *missing;
}

// ---------------------------------------------------------------------------------------------
// The split search.

struct Search {
    py::object self, node;
    Log log;
    py::object best_score = py::none();
    py::object best_split = py::none();

    Search(py::object tree, py::object anode) : self(tree), node(anode), log(tree) {}

    // Unpacks a split-score quadruple, logs its score, keeps it when it beats the best.
    void consider(py::handle feature, py::handle value, py::handle result,
                  const std::string &score_prefix) {
        std::vector<py::object> parts = unpack(result, 4);
        std::vector<py::object> sides = unpack(parts[2], 2);
        const py::object &score = parts[3];
        log([&] { return score_prefix + bridge::str(score); });
        py::object best_rows =
            best_split.is_none() ? py::none() : py::object(best_split[py::int_(0)]);
        if (bridge::truthy(
                self.attr("better_split_score")(score, best_score, parts[0], best_rows))) {
            log([&] { return "Previous Best Split \"" + bridge::str(best_split) + "\""; });
            best_score = score;
            best_split = py::make_tuple(parts[0], parts[1], feature, value, score,
                                        py::make_tuple(sides[0], sides[1]));
        }
    }
};

// A tree that can score many split sides in one pass (`prefetch_split_scores`) is handed every
// candidate value of a feature before the splits are scored one by one.
void prefetch(Search &s, py::handle feature, const char *symbol, py::handle values) {
    if (py::hasattr(s.self, "prefetch_split_scores")) {
        s.self.attr("prefetch_split_scores")(s.node, feature, symbol, values);
    }
}

// A feature's candidate split values at the node, found before any is scored; `symbol` is null
// when the feature has no split.
struct Candidates {
    py::object feature;
    const char *symbol = nullptr;
    py::object values;
    std::vector<std::string> lines; // the debug lines of finding them
};

// `known` is the feature's (categories, nulls) pair at the node from the dataset's level
// statistics, or None to ask the dataset.
Candidates categorical_candidates(Search &s, py::handle feature, py::object known) {
    Candidates found;
    found.feature = py::reinterpret_borrow<py::object>(feature);
    py::object dataset = s.node.attr("x_dataset");
    py::object items =
        !known.is_none()
            ? py::object(known[py::int_(0)])
            : py::object(dataset.attr("get_feature_categories")(
                  "name"_a = feature, "dataset_segment"_a = s.self.attr("dataset_segment"),
                  "mask"_a = s.node.attr("x_mask")));
    s.log([&] { return "Testing split on categorical column \"" + bridge::str(feature) + "\""; });
    s.log([&] { return "'" + bridge::str(feature) + "' split values = " + bridge::str(items); });
    // A missing value is no category that a condition can select.
    py::list candidates;
    for (py::handle item : items) {
        if (!is_missing(item)) {
            candidates.append(item);
        }
    }
    if (py::len(candidates) < 2) {
        s.log([] { return std::string("No split"); });
        return found;
    }
    found.symbol = "==";
    found.values = candidates;
    return found;
}

// The quantile fractions of the node's percentile cuts.
py::list quantile_levels(Search &s, bool logged = true) {
    py::list levels;
    py::object rows = bridge::builtin("float")(s.node.attr("number_of_samples"));
    py::object ratio = steal(PyNumber_TrueDivide(s.self.attr("min_samples").ptr(), rows.ptr()));
    py::object step = bridge::builtin("max")(ratio, py::float_(0.01));
    if (logged) {
        s.log([&] { return "Quantile Step = " + bridge::str(step); });
    }
    py::object inverse = steal(PyNumber_TrueDivide(py::int_(1).ptr(), step.ptr()));
    const long count = bridge::builtin("int")(numpy().attr("floor")(inverse)).cast<long>();
    for (long i = 1; i < count; ++i) {
        levels.append(steal(PyNumber_Multiply(py::int_(i).ptr(), step.ptr())));
    }
    return levels;
}

// The cut values of a continuous feature over the node's rows. `known` is the feature's
// statistics at the node from the dataset (its quantiles second; from the level statistics,
// its median, largest value and mean fourth to sixth), or None to ask the dataset.
py::object cut_values(Search &s, py::handle feature, py::object known) {
    py::object known_quantiles = known.is_none() ? py::none() : py::object(known[py::int_(1)]);
    const bool known_centre = !known.is_none() && py::len(known) >= 6;
    py::object dataset = s.node.attr("x_dataset");
    py::object segment = s.self.attr("dataset_segment");
    py::object mask = s.node.attr("x_mask");
    py::object mode = s.self.attr("continuous_split_mode");
    py::object percentiles =
        bridge::import_attr("tamrix_helmsy.core.algorithms.abstract_dataset_decision_tree",
                            "SplitMode")
            .attr("PERCENTILES");
    py::list levels;
    py::object values = py::list();
    if (compare(mode, percentiles, Py_EQ)) {
        levels = quantile_levels(s);
        py::object quantiles =
            known_quantiles.is_none()
                ? py::object(dataset.attr("quantiles")(feature, levels, segment, "mask"_a = mask))
                : known_quantiles;
        values = numpy().attr("unique")(numpy().attr("array")(quantiles));
    } else {
        levels.append(py::float_(0.5));
    }
    s.log([&] { return "Quantiles = " + bridge::str(levels); });
    if (py::len(values) == 0) {
        py::object value =
            known_centre ? py::object(known[py::int_(3)])
                         : py::object(dataset.attr("median")(feature, segment, "mask"_a = mask));
        py::object largest =
            known_centre
                ? py::object(known[py::int_(4)])
                : py::object(dataset.attr("feature_max")(feature, segment, "mask"_a = mask));
        // A cut at the largest value would leave the right side empty.
        if (compare(value, largest, Py_EQ)) {
            value = known_centre
                        ? py::object(known[py::int_(5)])
                        : py::object(dataset.attr("mean")(feature, segment, "mask"_a = mask));
        }
        py::list single;
        single.append(value);
        values = single;
    }
    return values;
}

// `known` is the feature's (all identical, quantiles) pair from the dataset's node statistics,
// or None to ask the dataset for each.
Candidates continuous_candidates(Search &s, py::handle feature, py::object known) {
    Candidates found;
    found.feature = py::reinterpret_borrow<py::object>(feature);
    s.log([&] {
        return "Testing split on continuous column " + bridge::str(feature) + " using " +
               bridge::str(s.self.attr("continuous_split_mode"));
    });
    // A node without rows has no quantile step (its row count divides) and nothing to cut.
    if (compare(s.node.attr("number_of_samples"), py::int_(0), Py_EQ)) {
        s.log([] { return std::string("No split"); });
        return found;
    }
    const bool identical =
        known.is_none()
            ? bridge::truthy(s.node.attr("x_dataset")
                                 .attr("all_identical")(feature, s.self.attr("dataset_segment"),
                                                        "mask"_a = s.node.attr("x_mask")))
            : bridge::truthy(known[py::int_(0)]);
    if (identical) {
        s.log([] { return std::string("No split"); });
        return found;
    }
    py::object values = cut_values(s, feature, known);
    s.log([&] {
        return bridge::str(feature) + " split values = " + bridge::str(values) + " , " +
               std::to_string(py::len(values));
    });
    found.symbol = "<=";
    found.values = values;
    return found;
}

// The continuous features' statistics at the node from one pass of a dataset that offers it
// (`node_statistics`), keyed by position in `continuous`; None where the dataset does not.
py::object node_statistics(Search &s, const py::list &continuous) {
    py::object dataset = s.node.attr("x_dataset");
    py::object percentiles =
        bridge::import_attr("tamrix_helmsy.core.algorithms.abstract_dataset_decision_tree",
                            "SplitMode")
            .attr("PERCENTILES");
    if (py::len(continuous) == 0 || !py::hasattr(dataset, "node_statistics") ||
        !compare(s.self.attr("continuous_split_mode"), percentiles, Py_EQ) ||
        compare(s.node.attr("number_of_samples"), py::int_(0), Py_EQ)) {
        return py::none();
    }
    return dataset.attr("node_statistics")(continuous, quantile_levels(s, false),
                                           s.self.attr("dataset_segment"),
                                           "mask"_a = s.node.attr("x_mask"));
}

// The tree's split features in the dataset's order, each with whether it is categorical.
std::vector<std::pair<py::object, bool>> split_features(py::object self) {
    py::object x = self.attr("x");
    std::vector<std::pair<py::object, bool>> chosen;
    for (py::handle feature : x.attr("feature_names")) {
        if (!bridge::truthy(self.attr("is_split_feature")(feature))) {
            continue;
        }
        if (bridge::truthy(x.attr("is_categorical_feature")(feature))) {
            chosen.emplace_back(py::reinterpret_borrow<py::object>(feature), true);
        } else if (bridge::truthy(x.attr("is_continuous_feature")(feature))) {
            chosen.emplace_back(py::reinterpret_borrow<py::object>(feature), false);
        }
    }
    return chosen;
}

// Every feature's candidates at the node, each with the debug lines of finding them.
// `continuous_known` holds the continuous features' statistics in their order (None to ask the
// dataset feature by feature), `categorical_known` the categorical features' categories in
// their order (None to ask the dataset).
std::vector<Candidates> node_candidates(Search &s,
                                        const std::vector<std::pair<py::object, bool>> &chosen,
                                        py::object continuous_known, py::object categorical_known) {
    std::vector<Candidates> all;
    std::size_t continuous = 0;
    std::size_t categorical = 0;
    for (const auto &[feature, is_categorical] : chosen) {
        std::vector<std::string> lines;
        s.log.held = &lines;
        if (is_categorical) {
            py::object known = categorical_known.is_none()
                                   ? py::none()
                                   : py::object(categorical_known[py::int_(categorical)]);
            ++categorical;
            all.push_back(categorical_candidates(s, feature, known));
        } else {
            py::object known = continuous_known.is_none()
                                   ? py::none()
                                   : py::object(continuous_known[py::int_(continuous)]);
            ++continuous;
            all.push_back(continuous_candidates(s, feature, known));
        }
        s.log.held = nullptr;
        all.back().lines = std::move(lines);
    }
    return all;
}

// The (feature, symbol, values) triples of the candidates that have a split.
py::list candidate_splits(const std::vector<Candidates> &all) {
    py::list splits;
    for (const Candidates &c : all) {
        if (c.symbol != nullptr) {
            splits.append(py::make_tuple(c.feature, py::str(c.symbol), c.values));
        }
    }
    return splits;
}

// Each feature's lines and split scores in the features' order; the best split.
py::object choose_split(Search &s, const std::vector<Candidates> &all) {
    py::object self = s.self;
    py::object node = s.node;
    for (const Candidates &c : all) {
        s.log.write(c.lines);
        if (c.symbol != nullptr) {
            const bool categorical = std::string(c.symbol) == "==";
            for (py::handle value : c.values) {
                if (categorical) {
                    py::object result =
                        self.attr("score_split_categorical")(node, value, c.feature);
                    s.consider(c.feature, value, result, "Split Score = ");
                } else {
                    py::object result = self.attr("score_split_continuous")(node, value, c.feature);
                    s.consider(c.feature, value, result,
                               "Split Score at " + bridge::str(value) + " = ");
                }
            }
        }
        s.log([&] { return "Best Split '" + bridge::str(s.best_split) + "'"; });
    }
    return s.best_split;
}

py::object find_best_split(py::object self, py::object node) {
    Search s(self, node);
    const std::vector<std::pair<py::object, bool>> chosen = split_features(self);
    py::list continuous;
    for (const auto &[feature, categorical] : chosen) {
        if (!categorical) {
            continuous.append(feature);
        }
    }
    // Every feature's candidates first, then the scores of all of them in one pass where the
    // tree and its back end can, then each split considered in the features' order.
    std::vector<Candidates> all =
        node_candidates(s, chosen, node_statistics(s, continuous), py::none());
    if (py::hasattr(self, "prefetch_node_splits")) {
        self.attr("prefetch_node_splits")(node, candidate_splits(all));
    } else {
        for (const Candidates &c : all) {
            if (c.symbol != nullptr) {
                prefetch(s, c.feature, c.symbol, c.values);
            }
        }
    }
    return choose_split(s, all);
}

// ---------------------------------------------------------------------------------------------
// Growth.

py::object create_split_node(py::object self, py::object node, py::object value, py::object symbol,
                             py::object feature) {
    py::object readable = self.attr("get_real_name")(feature, value);
    py::object parent_mask = node.attr("x_mask");
    const std::string parent = parent_mask.is_none() ? std::string() : bridge::str(parent_mask);
    py::str condition(dataset_tree::join_conditions(
        parent, dataset_tree::condition_clause(feature, symbol, value)));
    const std::string clause = "`" + segment_names::escape(bridge::str(feature), '`') + "` " +
                               bridge::str(symbol) + " " + bridge::str(readable);
    py::str name(dataset_tree::join_conditions(bridge::str(node.attr("segment_name")), clause));
    Log log(self);
    log([&] { return "Creating split " + bridge::str(name); });
    const bool disjoint = bridge::truthy(self.attr("disjoint_mask"));
    py::object depth = steal(PyNumber_Add(node.attr("depth").ptr(), py::int_(1).ptr()));
    // A row count that the tree derived from its parent's split stands for the dataset's count.
    py::object known = bridge::builtin("getattr")(self, "_child_counts", py::none());
    py::object rows = !known.is_none() && bridge::truthy(known.attr("__contains__")(condition))
                          ? py::object(known[condition])
                          : py::object(py::none());
    return bridge::import_attr("tamrix_helmsy.core.algorithms.abstract_dataset_decision_tree",
                               "TreeNode")(
        "x_dataset"_a = self.attr("x"), "x_mask"_a = condition, "y_dataset"_a = self.attr("y"),
        "y_mask"_a = disjoint ? py::object(condition) : py::object(py::none()), "depth"_a = depth,
        "segment_name"_a = name, "dataset_segment"_a = self.attr("dataset_segment"),
        "number_of_samples"_a = rows);
}

// The symbols of the two sides of a split on `feature`; false for a feature of neither kind.
bool side_symbols(py::object self, py::handle feature, const char *(&symbols)[2]) {
    py::object x = self.attr("x");
    if (bridge::truthy(x.attr("is_categorical_feature")(feature))) {
        symbols[0] = "==";
        symbols[1] = "!=";
        return true;
    }
    if (bridge::truthy(x.attr("is_continuous_feature")(feature))) {
        symbols[0] = "<=";
        symbols[1] = ">";
        return true;
    }
    return false;
}

// The two children of a node from its best split, scored by the split's sides (not linked
// into the tree); none without a split.
std::vector<py::object> split_children(py::object self, py::object node, py::object split,
                                       const Log &log) {
    if (split.is_none()) {
        return {};
    }
    std::vector<py::object> parts = unpack(split, 6);
    const py::object &feature = parts[2];
    const py::object &value = parts[3];
    std::vector<py::object> scores = unpack(parts[5], 2);
    log([&] {
        return "Best split is for feature " + bridge::str(feature) + " for value " +
               bridge::str(value) + " with score " + bridge::str(parts[4]);
    });
    const char *symbols[2] = {nullptr, nullptr};
    if (!side_symbols(self, feature, symbols)) {
        return {};
    }
    std::vector<py::object> children;
    for (int side = 0; side < 2; ++side) {
        children.push_back(self.attr("create_split_node")(node, value, symbols[side], feature));
        children.back().attr("score") = scores[static_cast<std::size_t>(side)];
    }
    return children;
}

void log_expanding(const Log &log, py::handle node) {
    log([&] {
        py::object segment = node.attr("segment_name");
        return "Expanding node " + (bridge::truthy(segment) ? bridge::str(segment) : "root") +
               " with " + bridge::str(node.attr("number_of_samples")) +
               " samples and score = " + bridge::str(node.attr("score"));
    });
}

// ---------------------------------------------------------------------------------------------
// Growth level by level.
//
// A dataset that gives the statistics of many nodes in one pass (`level_statistics`) and a tree
// that scores the candidate splits of many nodes in one pass (`prefetch_level_splits`) grow the
// tree one depth at a time: one statistics pass and one scoring pass per depth instead of per
// node. Each node is searched exactly as the depth-first growth searches it, its debug lines
// kept; the node list and the lines are then put in the depth-first order, so the tree, its
// segments and its log are those of the depth-first growth. A child's row count comes from its
// parent's split: the left side's count, and the node's rows less the left side and the rows
// where the feature is null (a null meets neither side's comparison) for the right side.

bool grows_by_levels(py::object self) {
    py::object percentiles =
        bridge::import_attr("tamrix_helmsy.core.algorithms.abstract_dataset_decision_tree",
                            "SplitMode")
            .attr("PERCENTILES");
    return py::hasattr(self, "prefetch_level_splits") &&
           py::hasattr(self.attr("x"), "level_statistics") &&
           compare(self.attr("continuous_split_mode"), percentiles, Py_EQ);
}

// The row counts of the two children of `node` by `split`, from the split's left side and the
// feature's nulls in the node's level statistics `known`.
void remember_child_counts(py::object self, py::object node, py::object split, py::object known,
                           const py::list &continuous, const py::list &categorical,
                           py::dict counts) {
    std::vector<py::object> parts = unpack(split, 6);
    std::vector<py::object> rows = unpack(parts[0], 2);
    const py::object &feature = parts[2];
    const py::object &value = parts[3];
    const char *symbols[2] = {nullptr, nullptr};
    if (!side_symbols(self, feature, symbols)) {
        return;
    }
    py::object nulls = py::none();
    for (std::size_t i = 0; i < py::len(categorical); ++i) {
        if (py::object(categorical[i]).equal(feature)) {
            nulls = known[py::int_(1)][py::int_(i)][py::int_(1)];
        }
    }
    for (std::size_t i = 0; i < py::len(continuous); ++i) {
        if (py::object(continuous[i]).equal(feature)) {
            nulls = known[py::int_(0)][py::int_(i)][py::int_(2)];
        }
    }
    if (nulls.is_none()) {
        return;
    }
    py::object parent_mask = node.attr("x_mask");
    const std::string parent = parent_mask.is_none() ? std::string() : bridge::str(parent_mask);
    auto condition = [&](const char *symbol) {
        return py::str(dataset_tree::join_conditions(
            parent, dataset_tree::condition_clause(feature, py::str(symbol), value)));
    };
    counts[condition(symbols[0])] = rows[0];
    py::object right =
        steal(PyNumber_Subtract(node.attr("number_of_samples").ptr(), rows[0].ptr()));
    counts[condition(symbols[1])] = steal(PyNumber_Subtract(right.ptr(), nulls.ptr()));
}

struct Grown {
    std::vector<std::string> lines;
    std::vector<py::object> children;
};

// Restores `captured_lines` when a scope ends, an exception included.
struct Capture {
    std::vector<std::string> *before;
    explicit Capture(std::vector<std::string> *lines) : before(dataset_tree::captured_lines) {
        dataset_tree::captured_lines = lines;
    }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;
    ~Capture() { dataset_tree::captured_lines = before; }
};

void grow_by_levels(py::object self, py::object root) {
    Log log(self);
    const std::vector<std::pair<py::object, bool>> chosen = split_features(self);
    py::list continuous, categorical;
    for (const auto &[feature, is_categorical] : chosen) {
        (is_categorical ? categorical : continuous).append(feature);
    }
    py::object x = self.attr("x");
    py::dict child_counts;
    self.attr("_child_counts") = child_counts;
    std::vector<std::pair<py::object, Grown>> grown; // in the order the nodes were searched
    std::vector<py::object> frontier{root};
    while (!frontier.empty()) {
        std::vector<py::object> open;
        for (py::object &node : frontier) {
            if (!bridge::truthy(self.attr("stop_split")(node))) {
                open.push_back(node);
            }
        }
        frontier.clear();
        if (open.empty()) {
            break;
        }
        // The statistics of every open node in one pass.
        py::list masks, levels;
        for (py::object &node : open) {
            py::object mask = node.attr("x_mask");
            masks.append(mask.is_none() ? py::str("") : mask);
            Search probe(self, node);
            levels.append(compare(node.attr("number_of_samples"), py::int_(0), Py_EQ)
                              ? py::list()
                              : quantile_levels(probe, false));
        }
        py::object statistics = x.attr("level_statistics")(masks, continuous, categorical, levels,
                                                           self.attr("dataset_segment"));
        // Each node's candidates, then the scores of all of them in one pass.
        std::vector<Search> searches;
        std::vector<std::vector<Candidates>> candidates;
        py::list level_splits;
        const std::size_t first = grown.size();
        for (std::size_t i = 0; i < open.size(); ++i) {
            grown.emplace_back(open[i], Grown{});
            Capture capture(&grown.back().second.lines);
            log_expanding(log, open[i]);
            searches.emplace_back(self, open[i]);
            py::object known = statistics[py::int_(i)];
            py::object continuous_known =
                py::len(continuous) == 0 ? py::object(py::none()) : py::object(known[py::int_(0)]);
            candidates.push_back(
                node_candidates(searches.back(), chosen, continuous_known, known[py::int_(1)]));
            level_splits.append(py::make_tuple(open[i], candidate_splits(candidates.back())));
        }
        self.attr("prefetch_level_splits")(level_splits);
        // Each node's choice and children.
        for (std::size_t i = 0; i < open.size(); ++i) {
            Grown &record = grown[first + i].second;
            Capture capture(&record.lines);
            py::object split = choose_split(searches[i], candidates[i]);
            if (!split.is_none()) {
                remember_child_counts(self, open[i], split, statistics[py::int_(i)], continuous,
                                      categorical, child_counts);
            }
            record.children = split_children(self, open[i], split, log);
            for (py::object &child : record.children) {
                frontier.push_back(child);
            }
        }
    }
    // The node list and the lines in the depth-first order.
    std::unordered_map<PyObject *, Grown *> by_node;
    for (auto &[node, record] : grown) {
        by_node[node.ptr()] = &record;
    }
    py::list nodes = self.attr("nodes");
    std::vector<py::object> stack{root};
    while (!stack.empty()) {
        py::object node = stack.back();
        stack.pop_back();
        auto found = by_node.find(node.ptr());
        if (found == by_node.end()) {
            continue;
        }
        log.write(found->second->lines);
        py::object position = nodes.attr("index")(node);
        for (py::object &child : found->second->children) {
            child.attr("parent_index") = position;
            node.attr("child_indices").attr("append")(py::len(nodes));
            nodes.append(child);
        }
        for (auto child = found->second->children.rbegin(); child != found->second->children.rend();
             ++child) {
            stack.push_back(*child);
        }
    }
}

void build_decision_tree(py::object self) {
    py::list nodes = self.attr("nodes");
    nodes.attr("clear")();
    py::object tree_node = bridge::import_attr(
        "tamrix_helmsy.core.algorithms.abstract_dataset_decision_tree", "TreeNode");
    py::object root;
    if (bridge::truthy(self.attr("disjoint_mask"))) {
        root = tree_node("x_dataset"_a = self.attr("x"), "y_dataset"_a = self.attr("y"),
                         "dataset_segment"_a = self.attr("dataset_segment"));
    } else {
        root = tree_node("x_dataset"_a = self.attr("x"),
                         "dataset_segment"_a = self.attr("dataset_segment"));
    }
    nodes.append(root);
    root.attr("score") = self.attr("calculate_score")(root);
    if (grows_by_levels(self)) {
        grow_by_levels(self, root);
        return;
    }
    Log log(self);
    std::vector<py::object> stack{root};
    while (!stack.empty()) {
        py::object node = stack.back();
        stack.pop_back();
        if (bridge::truthy(self.attr("stop_split")(node))) {
            continue;
        }
        log_expanding(log, node);
        py::object split = self.attr("find_best_split")(node);
        std::vector<py::object> children = split_children(self, node, split, log);
        if (children.empty()) {
            continue;
        }
        py::object position = nodes.attr("index")(node);
        for (py::object &child : children) {
            child.attr("parent_index") = position;
            node.attr("child_indices").attr("append")(py::len(nodes));
            nodes.append(child);
        }
        stack.push_back(children[1]);
        stack.push_back(children[0]);
    }
}

// ---------------------------------------------------------------------------------------------
// Listings and the picture.

py::object segment_key(py::object self, py::object node, bool simplify) {
    py::object raw = node.attr("segment_name");
    if (!bridge::truthy(raw)) {
        return py::str("all");
    }
    return simplify ? py::object(self.attr("simplify_segment_name")(raw)) : raw;
}

py::dict list_segments(py::object self, py::object simplify, bool all_nodes,
                       py::object include_below_min) {
    py::dict result;
    py::list nodes = self.attr("nodes");
    if (py::len(nodes) == 0) {
        return result;
    }
    const bool simplified = bridge::truthy(simplify);
    py::object summary =
        bridge::import_attr("tamrix_helmsy.core.algorithms.segment_types", "SegmentSummary");
    std::vector<py::object> stack{nodes[0]};
    while (!stack.empty()) {
        py::object node = stack.back();
        stack.pop_back();
        bool listed;
        if (all_nodes) {
            listed = bridge::truthy(include_below_min) ||
                     compare(node.attr("number_of_samples"), self.attr("min_samples"), Py_GT);
        } else {
            listed = bridge::truthy(self.attr("is_node_segment_valid")(node));
        }
        if (listed) {
            py::object parent_index = node.attr("parent_index");
            py::object parent = py::none();
            if (!compare(parent_index, py::int_(0), Py_LT)) {
                parent = nodes[parent_index].attr("segment_name");
            }
            result[segment_key(self, node, simplified)] = summary(
                "business_rule_or_mask"_a = py::none(),
                "raw_business_rule"_a = node.attr("segment_name"), "score"_a = node.attr("score"),
                "number_of_samples"_a = node.attr("number_of_samples"),
                "total_number_of_samples"_a = self.attr("number_of_samples"),
                "parent_business_rule"_a = parent);
        }
        if (listed || !all_nodes) {
            for (py::handle index : node.attr("child_indices")) {
                stack.push_back(nodes[index]);
            }
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Threshold rules.

bool stop_split(py::handle self, py::handle node) {
    py::object score = node.attr("score");
    if (score.is_none()) {
        return true;
    }
    for (const char *limit : {"stop_max_threshold", "stop_min_threshold"}) {
        py::object value = self.attr(limit);
        if (!value.is_none() && compare(score, value, Py_EQ)) {
            return true;
        }
    }
    py::int_ zero(0);
    py::object min_samples = self.attr("min_samples");
    if (compare(min_samples, zero, Py_GT) &&
        compare(node.attr("number_of_samples"), min_samples, Py_LT)) {
        return true;
    }
    py::object max_depth = self.attr("max_depth");
    if (compare(max_depth, zero, Py_GT) && compare(node.attr("depth"), max_depth, Py_GE)) {
        return true;
    }
    if (compare(score, numpy().attr("inf"), Py_EQ) ||
        bridge::truthy(numpy().attr("isnan")(score))) {
        return true;
    }
    return beyond(self, score) && !bridge::truthy(self.attr("find_most_granular"));
}

bool better_split_score(py::handle self, py::handle a, py::handle b, py::handle split_a,
                        py::handle split_b) {
    if (a.is_none()) {
        return false;
    }
    if (b.is_none()) {
        return true;
    }
    if (compare(a, b, Py_EQ)) {
        if (split_a.is_none() || split_b.is_none()) {
            return false;
        }
        // Of equal scores the split with the more even sides wins.
        auto balance = [](py::handle split) {
            std::vector<py::object> sides = unpack(split, 2);
            return bridge::builtin("abs")(steal(PyNumber_Subtract(sides[0].ptr(), sides[1].ptr())));
        };
        return compare(balance(split_a), balance(split_b), Py_LT);
    }
    return compare(a, b, bridge::truthy(self.attr("maximize")) ? Py_GT : Py_LT);
}

// The category set of each categorical feature when the configuration names encoders: the
// decoded labels of an encoded feature, the categories as they are of any other.
py::dict category_sets(py::object x, py::dict config) {
    py::dict sets;
    if (!config.contains("encoders")) {
        return sets;
    }
    py::object encoders = config["encoders"];
    py::object to_int = bridge::builtin("int");
    for (py::handle name : x.attr("categorical_features")) {
        py::object categories = x.attr("get_feature_categories")(name);
        if (bridge::truthy(encoders) && bridge::truthy(encoders.attr("__contains__")(name))) {
            py::list codes;
            for (py::handle category : categories) {
                codes.append(to_int(category));
            }
            sets[name] = py::set(encoders[name].attr("inverse_transform")(codes));
        } else {
            sets[name] = py::set(categories);
        }
    }
    return sets;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Decision trees over datasets: condition-string nodes, growth, split "
                        "search, segment names, segment listings and DOT output";
    bridge::postpone_annotations(m);
    bridge::import_module_as(m, "logging");
    bridge::import_module_as(m, "re");
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_names(m, "abc", {"ABCMeta"});
    bridge::import_names(m, "enum", {"Enum"});
    bridge::import_names(m, "numbers", {"Number"});
    bridge::import_names(m, "typing", {"Any", "List", "Optional", "Sequence", "Tuple"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_dataset",
                         {"AbstractDataset", "DatasetSegment"});
    bridge::import_names(m, "tamrix_helmsy.core.algorithms.segment_types",
                         {"SegmentSummary", "SegmentSummaryDict"});

    py::object segments = m.attr("DatasetSegment");

    ClassDef("SplitMode")
        .bases("Enum")
        .doc("How the cut values of a continuous feature are drawn: the distinct values at a "
             "series of quantiles of the node's rows, or the median alone.")
        .attr("PERCENTILES", py::int_(0))
        .attr("MEDIAN", py::int_(1))
        .build(m);

    ClassDef("TreeNode")
        .doc(kTreeNodeDoc)
        .method(Function("__init__",
                         "self, x_dataset: AbstractDataset, x_mask: str = '', "
                         "y_dataset: Optional[AbstractDataset] = None, "
                         "y_mask: Optional[str] = None, depth: int = 0, segment_name: str = '', "
                         "dataset_segment: DatasetSegment = DatasetSegment.ALL, "
                         "number_of_samples: Optional[int] = None")
                    .impl([](py::object self, py::object x_dataset, py::object x_mask,
                             py::object y_dataset, py::object y_mask, py::object depth,
                             py::object segment_name, py::object segment, py::object rows) {
                        self.attr("x_dataset") = x_dataset;
                        self.attr("x_mask") = x_mask;
                        self.attr("y_dataset") = y_dataset;
                        self.attr("y_mask") = y_mask;
                        self.attr("parent_index") = py::int_(-1);
                        self.attr("child_indices") = py::list();
                        self.attr("score") = py::none();
                        self.attr("segment_name") = segment_name;
                        self.attr("number_of_samples") =
                            rows.is_none() ? x_dataset.attr("filter_count")(
                                                 x_mask, "dataset_segment"_a = segment)
                                           : rows;
                        self.attr("depth") = depth;
                    }))
        .method(Function("isleaf", "self")
                    .returns("bool")
                    .doc("Whether the node has no children.")
                    .impl([](py::object self) {
                        return py::bool_(py::len(self.attr("child_indices")) == 0);
                    }))
        .build(m);

    auto rows_of = [segments](py::object x, py::object segment) -> py::object {
        const std::pair<const char *, const char *> counts[] = {
            {"ALL", "number_of_samples"},
            {"VALIDATION", "number_of_validation_samples"},
            {"TRAINING", "number_of_training_samples"},
            {"TESTING", "number_of_testing_samples"}};
        for (const auto &[member, count] : counts) {
            if (compare(segment, segments.attr(member), Py_EQ)) {
                return x.attr(count);
            }
        }
        bridge::raise_value_error("Unknown segment " + bridge::str(segment));
    };

    ClassDef("BaseDecisionTree")
        .keyword("metaclass", m.attr("ABCMeta"))
        .doc(kBaseDoc)
        .method(
            Function("__init__", "self, x: AbstractDataset, y: Optional[AbstractDataset] = None, "
                                 "min_samples: int = 2, max_depth: int = -1, "
                                 "disjoint_mask: bool = False, "
                                 "dataset_segment: DatasetSegment = DatasetSegment.ALL, "
                                 "cont_split_mode: SplitMode = SplitMode.PERCENTILES, **kwargs")
                .impl([rows_of](py::object self, py::object x, py::object y, py::object min_samples,
                                py::object max_depth, py::object disjoint_mask, py::object segment,
                                py::object mode, py::dict) {
                    self.attr("x") = x;
                    self.attr("y") = y;
                    self.attr("nodes") = py::list();
                    self.attr("min_samples") = min_samples;
                    self.attr("max_depth") = max_depth;
                    self.attr("disjoint_mask") = disjoint_mask;
                    self.attr("dataset_segment") = segment;
                    self.attr("continuous_split_mode") = mode;
                    self.attr("number_of_samples") = rows_of(x, segment);
                    self.attr("logger") = bridge::import_attr("logging", "getLogger")(
                        py::type::of(self).attr("__name__"));
                }))
        .method(Function("is_split_feature", "self, acolumn: str")
                    .returns("bool")
                    .doc("Whether the feature is a candidate for splitting: every feature.")
                    .impl([](py::object, py::object) { return py::bool_(true); }))
        .abstractmethod(Function("calculate_score", "self, anode: TreeNode")
                            .returns("Any")
                            .doc("The score of the node's rows.")
                            .impl([](py::object, py::object) { return py::none(); }))
        .abstractmethod(Function("better_split_score", "self, ascore1: Any, ascore2: Any, "
                                                       "split1: Optional[Tuple[int, int]] = None, "
                                                       "split2: Optional[Tuple[int, int]] = None")
                            .returns("bool")
                            .doc("Whether the first score beats the second: the greater one.")
                            .impl([](py::object, py::object a, py::object b, py::object,
                                     py::object) { return py::bool_(compare(a, b, Py_GT)); }))
        .abstractmethod(
            Function("score_split_categorical",
                     "self, anode: TreeNode, split_value: Any, split_feature: str")
                .returns("Tuple")
                .doc("The split-score quadruple of the node's rows equal to a category "
                     "against the others.")
                .impl([](py::object, py::object, py::object, py::object) { return py::none(); }))
        .abstractmethod(
            Function("score_split_continuous",
                     "self, anode: TreeNode, split_value: float, split_feature: str")
                .returns("Tuple")
                .doc("The split-score quadruple of the node's rows at most a cut value "
                     "against the others.")
                .impl([](py::object, py::object, py::object, py::object) { return py::none(); }))
        .method(
            Function("find_best_split", "self, anode: TreeNode")
                .returns("Optional[Tuple]")
                .doc("The best split of the node as ((left rows, right rows), compared "
                     "rows, feature, split value, split score, (left score, right "
                     "score)), or None when no candidate was kept.")
                .impl([](py::object self, py::object node) { return find_best_split(self, node); }))
        .method(Function("stop_split", "self, anode: TreeNode")
                    .returns("bool")
                    .doc("Whether growth stops at the node: at most min_samples rows.")
                    .impl([](py::object self, py::object node) {
                        return py::bool_(compare(node.attr("number_of_samples"),
                                                 self.attr("min_samples"), Py_LE));
                    }))
        .abstractmethod(
            Function("get_real_name", "self, afeature: str, avalue: Any")
                .returns("str")
                .doc("The readable form of a split value: its text.")
                .impl([](py::object, py::object, py::object value) { return py::str(value); }))
        .abstractmethod(
            Function("is_node_segment_valid", "self, anode: TreeNode")
                .returns("bool")
                .doc("Whether get_segments lists the node: a leaf.")
                .impl([](py::object, py::object node) { return node.attr("isleaf")(); }))
        .method(Function("simplify_segment_name", "self, asegment_name: str")
                    .returns("str")
                    .doc("The simplified form of a segment name: the name itself.")
                    .impl([](py::object, py::object name) { return name; }))
        .method(Function("get_title", "self")
                    .returns("str")
                    .doc("The title of the tree's DOT picture.")
                    .impl([](py::object) { return py::str("Abstract Decision Tree"); }))
        .method(Function("create_split_node",
                         "self, anode: TreeNode, asplit_value: Any, split_symbol: str, "
                         "column_name: str")
                    .returns("TreeNode")
                    .doc("The child of the node for one side of a split (not linked into "
                         "the tree), with its condition, readable name and row count.")
                    .impl([](py::object self, py::object node, py::object value, py::object symbol,
                             py::object feature) {
                        return create_split_node(self, node, value, symbol, feature);
                    }))
        .method(Function("build_decision_tree", "self")
                    .returns("None")
                    .doc("Grows the tree from a root holding every row of the tree's split.")
                    .impl([](py::object self) { build_decision_tree(self); }))
        .method(Function("get_segments", "self, simplify: bool = True")
                    .returns("SegmentSummaryDict")
                    .doc("The summaries of the nodes that is_node_segment_valid accepts, "
                         "keyed by (simplified) segment name.")
                    .impl([](py::object self, py::object simplify) {
                        return list_segments(self, simplify, false, py::none());
                    }))
        .method(Function("get_all_segments",
                         "self, simplify: bool = True, include_segments_below_min: bool = "
                         "False")
                    .returns("SegmentSummaryDict")
                    .doc("The summaries of the nodes with more than min_samples rows (of "
                         "every node with include_segments_below_min), keyed by segment "
                         "name.")
                    .impl([](py::object self, py::object simplify, py::object include) {
                        return list_segments(self, simplify, true, include);
                    }))
        .method(Function("as_dot", "self")
                    .returns("str")
                    .doc("The tree drawn as Graphviz DOT text under its title.")
                    .impl([](py::object self) {
                        return py::str(segment_names::dot_graph(self, true));
                    }))
        .abstractmethod(Function("exceeds_threshold", "self, anode: TreeNode")
                            .returns("bool")
                            .doc("Whether the node's score passes the tree's threshold.")
                            .impl([](py::object, py::object) { return py::bool_(true); }))
        .build(m);

    auto tamrix_cls = std::make_shared<py::object>();
    py::object re_compile = m.attr("re").attr("compile");
    const std::vector<Function> threshold = threshold_methods();
    *tamrix_cls =
        ClassDef("TamrixBaseDecisionTree")
            .bases("BaseDecisionTree")
            .doc(kTamrixDoc)
            .method(Function("__init__",
                             "self, x: AbstractDataset, y: Optional[AbstractDataset] = None, "
                             "threshold: float = 0.5, stop_min_threshold: Optional[float] = None, "
                             "stop_max_threshold: Optional[float] = None, min_samples: int = 2, "
                             "max_depth: int = -1, maximize: bool = True, "
                             "find_most_granular: bool = False, "
                             "dataset_segment: DatasetSegment = DatasetSegment.ALL, "
                             "cont_split_mode: SplitMode = SplitMode.PERCENTILES, "
                             "split_on_features: Optional[Sequence[str]] = None, **kwargs")
                        .impl([tamrix_cls, re_compile](
                                  py::object self, py::object x, py::object y, py::object threshold,
                                  py::object stop_min, py::object stop_max, py::object min_samples,
                                  py::object max_depth, py::object maximize, py::object granular,
                                  py::object segment, py::object mode, py::object split_on,
                                  py::dict kwargs) {
                            py::dict config(kwargs);
                            self.attr("config") = config;
                            self.attr("maximize") = maximize;
                            self.attr("find_most_granular") = granular;
                            self.attr("threshold") = threshold;
                            self.attr("stop_min_threshold") = stop_min;
                            self.attr("stop_max_threshold") = stop_max;
                            py::list numeric;
                            for (py::handle name : x.attr("all_feature_names")) {
                                if (bridge::truthy(x.attr("is_numerical")(name))) {
                                    numeric.append(name);
                                }
                            }
                            self.attr("num_dtypes") = numeric;
                            self.attr("split_on_features") =
                                split_on.is_none() ? py::object(x.attr("feature_names")) : split_on;
                            self.attr("cat_sets") = category_sets(x, config);
                            self.attr("and_splitter") = re_compile(kAndSplitter);
                            self.attr("whitespace_splitter") = re_compile(kWhitespaceSplitter);
                            py::dict fixed("x"_a = x, "y"_a = y, "min_samples"_a = min_samples,
                                           "max_depth"_a = max_depth, "dataset_segment"_a = segment,
                                           "cont_split_mode"_a = mode);
                            bridge::call_with_keywords(
                                bridge::super_attr(*tamrix_cls, self, "__init__"), fixed, config);
                        }))
            .method(Function("is_split_feature", "self, acolumn: str")
                        .returns("bool")
                        .doc("Whether the feature is one of split_on_features.")
                        .impl([](py::object self, py::object column) {
                            return py::bool_(bridge::truthy(
                                self.attr("split_on_features").attr("__contains__")(column)));
                        }))
            .method(Function("better_split_score", "self, ascore1: Any, ascore2: Any, "
                                                   "split1: Optional[Tuple[int, int]] = None, "
                                                   "split2: Optional[Tuple[int, int]] = None")
                        .returns("bool")
                        .doc("Whether the first score beats the second: a missing score never "
                             "does, any score beats a missing one, equal scores go to the split "
                             "with the more even sides, otherwise the larger (maximize) or "
                             "smaller score wins.")
                        .impl([](py::object self, py::object a, py::object b, py::object split1,
                                 py::object split2) {
                            return py::bool_(better_split_score(self, a, b, split1, split2));
                        }))
            .method(Function("get_real_name", "self, afeature: str, avalue: Any")
                        .returns("str")
                        .doc("The readable form of a split value: decoded by the feature's "
                             "encoder and quoted, plain for numeric features, quoted otherwise.")
                        .impl([](py::object self, py::object feature, py::object value) {
                            return segment_names::real_name(self, feature, value);
                        }))
            .method(Function("simplify_segment_name",
                             "self, asegment_name: str, quote_cat: bool = False")
                        .returns("str")
                        .doc("The segment name with one condition per feature: tightest bounds, "
                             "and exclusions merged or replaced by the fewer remaining "
                             "categories.")
                        .impl([](py::object self, py::object name, py::object) {
                            if (!PyUnicode_Check(name.ptr())) {
                                bridge::raise_type_error(
                                    "expected string or bytes-like object, got '" +
                                    bridge::str(py::type::of(name).attr("__name__")) + "'");
                            }
                            py::object x = self.attr("x");
                            return py::str(segment_names::simplify(
                                name.cast<std::string>(), x.attr("categorical_features"),
                                x.attr("continuous_features"), self.attr("cat_sets")));
                        }))
            .method(Function("stop_split", "self, anode: TreeNode")
                        .returns("bool")
                        .doc("Whether growth stops at the node: no score, a stop threshold "
                             "reached, too few rows, too deep, an infinite or NaN score, or a "
                             "score beyond the threshold (unless find_most_granular).")
                        .impl([](py::object self, py::object node) {
                            return py::bool_(stop_split(self, node));
                        }))
            .abstractmethod(
                Function("score_split",
                         "self, anode: TreeNode, split_value: Any, split_feature: str, "
                         "split_symbol: str")
                    .returns("Tuple")
                    .doc("The split-score quadruple of the node's rows that meet the clause "
                         "`split_feature` split_symbol split_value against the others.")
                    .impl([](py::object, py::object, py::object, py::object, py::object) {
                        return py::none();
                    }))
            .method(Function("score_split_categorical",
                             "self, anode: TreeNode, split_value: Any, split_feature: str")
                        .returns("Tuple")
                        .doc("score_split of the node's rows equal to the value.")
                        .impl([](py::object self, py::object node, py::object value,
                                 py::object feature) {
                            return self.attr("score_split")(node, "split_feature"_a = feature,
                                                            "split_value"_a = value,
                                                            "split_symbol"_a = "==");
                        }))
            .method(Function("score_split_continuous",
                             "self, anode: TreeNode, split_value: Any, split_feature: str")
                        .returns("Tuple")
                        .doc("score_split of the node's rows at most the value.")
                        .impl([](py::object self, py::object node, py::object value,
                                 py::object feature) {
                            return self.attr("score_split")(node, "split_feature"_a = feature,
                                                            "split_value"_a = value,
                                                            "split_symbol"_a = "<=");
                        }))
            .method(threshold[0])
            .method(threshold[1])
            .method(threshold[2])
            .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.algorithms.abstract_dataset_decision_tree", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::core::algorithms::abstract_dataset_decision_tree
