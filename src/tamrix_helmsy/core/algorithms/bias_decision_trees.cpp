// tamrix_helmsy.core.algorithms.bias_decision_trees: the bias trees over pandas frames. Each
// grows segments of the feature table `x` greedily and scores them against the first column of
// `y`: the proxy tree by the association of a score feature with the protected attribute, the
// correlation tree by the difference of the score feature's association with the target
// between the privileged and the unprivileged rows, the skew tree by the difference of the two
// groups' positive-outcome rates.
//
// Every candidate split is scored the same way: the node's rows satisfying the condition and
// the rest each get the tree's side score, and the larger counts, taking the tree's minimum
// segment size into account; a side scoring NaN never wins (no score when both do).
//
// Protected values and outcome labels are read through the shared column reader, so nullable,
// category and mixed object columns with missing values take part as plain columns do: a
// missing value belongs to no group and is no positive outcome.
//
// Where the side scores are the library's Cramér's V or the skew, the array core counts every
// candidate's two sides at once from one small code per row (the cell of the cross table, or
// the outcome, with the row's group bits), and the scores come from those counts with the
// measure's own arithmetic, equal to the per-call values. Any hook replaced by a subclass, or a
// debug logger (which wants the per-split records), takes the per-call road.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/columns_internal.hpp"
#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/segment_stats.hpp"
#include "tamrix_helmsy/core/algorithms/array_tree_internal.hpp"
#include "tamrix_helmsy/core/algorithms/scoring_tree_internal.hpp"

namespace tamrix_helmsy::core::algorithms::bias_decision_trees {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
using bridge::numpy;
namespace columns = bridge::columns;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char *kMeasures = "tamrix_helmsy.core.measures.measures";

enum class Kind { Proxy, Correlation, Skew };

// ---------------------------------------------------------------------------------------------
// Column helpers.

bool contains(py::handle seq, py::handle item) {
    return bridge::truthy(seq.attr("__contains__")(item));
}

// Where the values lie among `wanted`; a missing value nowhere. Numbers (and datetimes, as
// their integer time) are only ever among wanted numbers.
py::object present_isin(py::handle values, py::handle wanted) {
    const columns::Column column = columns::read(values);
    py::object np = numpy();
    py::list candidates;
    const bool objects = bridge::str(column.values.attr("dtype").attr("kind")) == "O";
    py::object number = bridge::import_attr("numbers", "Number");
    for (py::handle w : wanted) {
        if (objects || py::isinstance(w, number)) {
            candidates.append(w);
        }
    }
    py::object mask =
        objects ? np.attr("isin")(column.values, np.attr("asarray")(candidates, "dtype"_a = "O"))
                : np.attr("isin")(column.values, candidates);
    if (column.has_missing()) {
        mask = np.attr("logical_and")(mask, np.attr("logical_not")(column.missing));
    }
    return mask;
}

// Where the values equal `label`; a missing value never does.
py::object present_equal(py::handle values, py::handle label) {
    const columns::Column column = columns::read(values);
    py::object np = numpy();
    py::object equal = column.values.attr("__eq__")(label);
    if (equal.is(py::reinterpret_borrow<py::object>(Py_NotImplemented)) ||
        !py::isinstance(equal, np.attr("ndarray"))) {
        equal = np.attr("zeros")(py::len(column.values), "dtype"_a = "bool");
    }
    equal = np.attr("asarray")(equal, "dtype"_a = "bool");
    if (column.has_missing()) {
        equal = np.attr("logical_and")(equal, np.attr("logical_not")(column.missing));
    }
    return equal;
}

py::object bias_field(py::handle self, const char *name) {
    return self.attr("bias_params").attr(name);
}

bool score_feature_categorical(py::handle self) {
    return contains(self.attr("categorical"), self.attr("score_feature"));
}

// The absolute measure value, the categorical side first.
py::object measured(py::handle self, py::handle feature_values, py::handle other, bool cat_first) {
    py::object measure = self.attr("measure");
    py::object result = cat_first ? measure(feature_values, other) : measure(other, feature_values);
    return result.attr("value");
}

py::object abs_of(py::handle value) { return bridge::builtin("abs")(value); }

bool is_nan(py::handle value) {
    return !value.is_none() && bridge::truthy(numpy().attr("isnan")(value));
}

// The two side scores combined: both sides large enough, or both too small: the larger (the
// right only when strictly larger); otherwise the large side's. A NaN side never wins.
py::object combine(py::handle self, py::object left, py::object right, py::handle left_rows,
                   py::handle right_rows) {
    py::object m = self.attr("min_samples");
    const bool left_large = bridge::compare(left_rows, m, Py_GE);
    const bool right_large = bridge::compare(right_rows, m, Py_GE);
    if (is_nan(left)) {
        left = py::none();
    }
    if (is_nan(right)) {
        right = py::none();
    }
    if (left_large != right_large) {
        return left_large ? left : right;
    }
    if (left.is_none()) {
        return right;
    }
    if (right.is_none()) {
        return left;
    }
    return bridge::compare(right, left, Py_GT) ? right : left;
}

// ---------------------------------------------------------------------------------------------
// Per-node arrays and side scores of the per-call road.

struct NodeArrays {
    py::object x_mask, y_mask, protected_values;
};

NodeArrays node_arrays(py::handle self, py::handle node, Kind kind) {
    NodeArrays a;
    if (kind == Kind::Skew) {
        a.protected_values = self.attr("get_x_masked_feature")(node, bias_field(self, "protected"));
        a.y_mask = self.attr("get_y_masked_feature")(node);
        return a;
    }
    a.x_mask = self.attr("get_x_masked_feature")(node, self.attr("score_feature"));
    a.y_mask = self.attr("get_y_masked_feature")(node);
    return a;
}

struct Groups {
    py::object privileged, unprivileged;
};

Groups groups_of(py::handle self, py::handle protected_values) {
    return {present_isin(protected_values, bias_field(self, "privileged")),
            present_isin(protected_values, bias_field(self, "unprivileged"))};
}

py::object corr_difference(py::handle self, py::handle x_mask, py::handle y_mask,
                           py::handle mask_priv, py::handle mask_unpriv) {
    const bool cat = score_feature_categorical(self);
    py::object privileged = measured(self, x_mask[mask_priv], y_mask[mask_priv], cat);
    py::object unprivileged = measured(self, x_mask[mask_unpriv], y_mask[mask_unpriv], cat);
    return abs_of(privileged - unprivileged);
}

py::object skew_of(py::handle self, py::handle y_mask, py::handle mask_priv,
                   py::handle mask_unpriv) {
    py::object np = numpy();
    py::object positive = present_equal(y_mask, bias_field(self, "positive_outcome_label"));
    auto count = [&](py::handle mask) { return np.attr("sum")(mask); };
    py::object unpriv_pos = count(np.attr("logical_and")(mask_unpriv, positive));
    py::object unpriv = count(mask_unpriv);
    py::object priv_pos = count(np.attr("logical_and")(mask_priv, positive));
    py::object priv = count(mask_priv);
    py::object zero = py::float_(0.0);
    py::object unpriv_frac = bridge::compare(unpriv, zero, Py_GT)
                                 ? py::object(np.attr("true_divide")(unpriv_pos, unpriv))
                                 : zero;
    py::object priv_frac = bridge::compare(priv, zero, Py_GT)
                               ? py::object(np.attr("true_divide")(priv_pos, priv))
                               : zero;
    return py::float_(abs_of(unpriv_frac - priv_frac));
}

void log_split(py::handle self, py::handle feature, py::handle symbol, py::handle value,
               py::handle left_rows, py::handle right_rows, py::handle left, py::handle right) {
    if (!debug_on(self)) {
        return;
    }
    py::object logger = self.attr("logger");
    py::object debug = bridge::import_attr("logging", "DEBUG");
    const std::string condition =
        bridge::str(feature) + " " + bridge::str(symbol) + " " + bridge::str(value);
    const std::string score_feature = bridge::str(self.attr("score_feature"));
    logger.attr("log")(debug, condition + " = " + bridge::str(left_rows) +
                                  " members ,                          not " + condition + " = " +
                                  bridge::str(right_rows) + " members");
    logger.attr("log")(debug, "Score for feature " + score_feature + " where " + condition +
                                  " is " + bridge::str(left));
    logger.attr("log")(debug, "Score for feature " + score_feature + " where not (" + condition +
                                  " is " + bridge::str(right));
}

py::object score_split(py::object self, Kind kind, py::object node, py::object feature,
                       py::object function, py::object value, py::object symbol) {
    py::object np = numpy();
    const NodeArrays a = node_arrays(self, node, kind);
    py::object values = self.attr("get_x_masked_feature")(node, feature);
    py::object lhs = np.attr("asarray")(function(values, value), "dtype"_a = "bool");
    py::object rhs = np.attr("logical_not")(lhs);
    py::object left_rows = py::int_(np.attr("sum")(lhs));
    py::object right_rows = py::int_(np.attr("sum")(rhs));
    if (bridge::compare(left_rows, py::int_(2), Py_LT) ||
        bridge::compare(right_rows, py::int_(2), Py_LT)) {
        return py::none();
    }
    py::object left, right;
    if (kind == Kind::Proxy) {
        const bool cat = score_feature_categorical(self);
        left = abs_of(measured(self, a.x_mask[lhs], a.y_mask[lhs], cat));
        right = abs_of(measured(self, a.x_mask[rhs], a.y_mask[rhs], cat));
    } else {
        py::object protected_values = kind == Kind::Skew
                                          ? a.protected_values
                                          : py::object(self.attr("get_x_masked_feature")(
                                                node, bias_field(self, "protected")));
        const Groups g = groups_of(self, protected_values);
        auto side = [&](py::handle rows) {
            if (kind == Kind::Skew) {
                return self.attr("skew_calculation")("y_mask"_a = a.y_mask[rows],
                                                     "mask_priv"_a = g.privileged[rows],
                                                     "mask_unpriv"_a = g.unprivileged[rows]);
            }
            return self.attr("corr_diff_abs")(
                "x_mask"_a = a.x_mask[rows], "y_mask"_a = a.y_mask[rows],
                "mask_priv"_a = g.privileged[rows], "mask_unpriv"_a = g.unprivileged[rows]);
        };
        left = side(lhs);
        right = side(rhs);
    }
    log_split(self, feature, symbol, value, left_rows, right_rows, left, right);
    return combine(self, left, right, left_rows, right_rows);
}

// ---------------------------------------------------------------------------------------------
// The counted road.

// The codes a tree offers, made once per tree: per row of `x` one code below `classes`.
//   Proxy:       cell of the cross table (score feature f, protected g): f * width + g, the
//                last cell for a missing value on either side.
//   Correlation: cell * 4 + group bits (1 privileged, 2 unprivileged), cells as above against
//                the target.
//   Skew:        positive * 4 + group bits.
struct Offered {
    Kind kind = Kind::Skew;
    std::size_t height = 0, width = 0; // of the cross table
    bool score_first = true;           // the score feature's codes are the table's rows
};

// Codes of a column numbered in the ascending order of its present values (as a cross table
// orders them), -1 at a missing value; nothing when its values do not sort.
std::optional<std::pair<py::object, std::size_t>> sorted_codes(py::handle values) {
    const columns::Column column = columns::read(values);
    py::object sample = columns::sample(column);
    try {
        py::object parts = bridge::import_attr("pandas", "factorize")(sample, "sort"_a = true);
        py::object codes = numpy().attr("asarray")(parts[py::int_(0)], "dtype"_a = "int64");
        return std::make_pair(codes, static_cast<std::size_t>(py::len(parts[py::int_(1)])));
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_TypeError)) {
            return std::nullopt;
        }
        throw;
    }
}

py::object int64_codes(const std::vector<std::int64_t> &codes) {
    py::object out = numpy().attr("empty")(codes.size(), "dtype"_a = "int64");
    if (!codes.empty()) {
        std::memcpy(bridge::ArrayBuffer::of(out, true)->data(), codes.data(),
                    codes.size() * sizeof(std::int64_t));
    }
    return out;
}

std::vector<std::int64_t> as_vector(py::handle array) {
    py::object contiguous = numpy().attr("ascontiguousarray")(array, "dtype"_a = "int64");
    auto buffer = bridge::ArrayBuffer::of(contiguous);
    const auto *data = reinterpret_cast<const std::int64_t *>(buffer->data());
    return {data, data + buffer->shape(0)};
}

std::vector<std::uint8_t> as_flags(py::handle mask) {
    py::object contiguous = numpy().attr("ascontiguousarray")(mask, "dtype"_a = "uint8");
    auto buffer = bridge::ArrayBuffer::of(contiguous);
    const auto *data = reinterpret_cast<const std::uint8_t *>(buffer->data());
    return {data, data + buffer->shape(0)};
}

py::object column_of(py::handle self, const char *table, py::handle name) {
    py::object index =
        name.is_none() ? py::object(py::int_(0))
                       : py::object(self.attr(std::string(table) == "x" ? "x_columns" : "y_columns")
                                        .attr("index")(name));
    return array_tree::table_column(self, table, index.cast<std::size_t>());
}

constexpr std::size_t kMaxClasses = 1 << 16;

// The codes and their layout, or nothing when the counted road does not serve this tree.
std::optional<std::pair<py::object, Offered>> make_codes(py::object self, Kind kind) {
    Offered offered;
    offered.kind = kind;
    py::object cramersv = bridge::import_attr(kMeasures, "cramersv");
    if (kind != Kind::Skew && !py::object(self.attr("measure")).is(cramersv)) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> privileged, unprivileged;
    if (kind != Kind::Proxy) {
        py::object protected_values = column_of(self, "x", bias_field(self, "protected"));
        const Groups g = groups_of(self, protected_values);
        privileged = as_flags(g.privileged);
        unprivileged = as_flags(g.unprivileged);
    }
    py::object target = column_of(self, "y", py::none());
    std::vector<std::int64_t> codes;
    if (kind == Kind::Skew) {
        std::vector<std::uint8_t> positive =
            as_flags(present_equal(target, bias_field(self, "positive_outcome_label")));
        codes.resize(positive.size());
        for (std::size_t i = 0; i < codes.size(); ++i) {
            codes[i] = positive[i] * 4 + privileged[i] + 2 * unprivileged[i];
        }
        return std::make_pair(int64_codes(codes), offered);
    }
    // Cramér's V is only chosen with a categorical score feature, which then comes first.
    auto first = sorted_codes(column_of(self, "x", self.attr("score_feature")));
    auto second = sorted_codes(target);
    if (!first || !second) {
        return std::nullopt;
    }
    offered.height = first->second;
    offered.width = second->second;
    const std::size_t cells = offered.height * offered.width + 1;
    const std::size_t classes = kind == Kind::Proxy ? cells : cells * 4;
    if (classes > kMaxClasses) {
        return std::nullopt;
    }
    const std::vector<std::int64_t> f = as_vector(first->first);
    const std::vector<std::int64_t> g = as_vector(second->first);
    codes.resize(f.size());
    const auto missing_cell = static_cast<std::int64_t>(cells - 1);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const std::int64_t cell = f[i] < 0 || g[i] < 0
                                      ? missing_cell
                                      : f[i] * static_cast<std::int64_t>(offered.width) + g[i];
        codes[i] = kind == Kind::Proxy ? cell : cell * 4 + privileged[i] + 2 * unprivileged[i];
    }
    return std::make_pair(int64_codes(codes), offered);
}

// The library's Cramér's V of a table of counts over `rows` rows (missing values included).
double cramers_v(const std::vector<std::int64_t> &table, std::size_t height, std::size_t width,
                 std::int64_t rows) {
    if (rows < 2) {
        return kNaN;
    }
    return kernels::segment_stats::association(table, height, width);
}

// One side's score from its class counts.
double side_score(const Offered &o, const std::int64_t *counts, std::int64_t rows) {
    if (o.kind == Kind::Skew) {
        std::int64_t volume[4] = {0, 0, 0, 0}; // unpriv_pos, unpriv, priv_pos, priv
        for (int positive = 0; positive < 2; ++positive) {
            for (int bits = 0; bits < 4; ++bits) {
                const std::int64_t n = counts[positive * 4 + bits];
                if (bits & 2) {
                    volume[1] += n;
                    volume[0] += positive * n;
                }
                if (bits & 1) {
                    volume[3] += n;
                    volume[2] += positive * n;
                }
            }
        }
        const double unpriv =
            volume[1] > 0 ? static_cast<double>(volume[0]) / static_cast<double>(volume[1]) : 0.0;
        const double priv =
            volume[3] > 0 ? static_cast<double>(volume[2]) / static_cast<double>(volume[3]) : 0.0;
        return std::fabs(unpriv - priv);
    }
    const std::size_t cells = o.height * o.width;
    std::vector<std::int64_t> table(cells, 0);
    if (o.kind == Kind::Proxy) {
        table.assign(counts, counts + cells);
        return std::fabs(cramers_v(table, o.height, o.width, rows));
    }
    double values[2];
    for (int group = 0; group < 2; ++group) {
        const int bit = group == 0 ? 1 : 2;
        std::int64_t group_rows = 0;
        for (std::size_t c = 0; c <= cells; ++c) {
            std::int64_t n = 0;
            for (int bits = 0; bits < 4; ++bits) {
                if (bits & bit) {
                    n += counts[c * 4 + static_cast<std::size_t>(bits)];
                }
            }
            group_rows += n;
            if (c < cells) {
                table[c] = n;
            }
        }
        values[group] = cramers_v(table, o.height, o.width, group_rows);
    }
    return std::fabs(values[0] - values[1]);
}

struct OwnHooks {
    std::vector<std::pair<const char *, py::object>> hooks;
};

py::object split_histogram_codes(py::object self, Kind kind, const OwnHooks &own) {
    if (debug_on(self)) {
        return py::none();
    }
    for (const auto &[name, hook] : own.hooks) {
        if (!array_tree::is_own_hook(self, name, hook)) {
            return py::none();
        }
    }
    py::object dict = self.attr("__dict__");
    if (!dict.contains("_bias_codes")) {
        auto made = make_codes(self, kind);
        dict["_bias_codes"] =
            made ? py::make_tuple(made->first, made->second.height, made->second.width)
                 : py::object(py::none());
    }
    py::object kept = dict["_bias_codes"];
    if (kept.is_none()) {
        return py::none();
    }
    py::object codes = kept[py::int_(0)];
    const std::size_t cells =
        kept[py::int_(1)].cast<std::size_t>() * kept[py::int_(2)].cast<std::size_t>() + 1;
    const std::size_t classes = kind == Kind::Skew ? 8 : (kind == Kind::Proxy ? cells : cells * 4);
    return py::make_tuple(codes, py::none(), py::int_(classes));
}

py::list score_split_histograms(py::object self, Kind kind, py::object values,
                                py::object histograms) {
    py::object kept = self.attr("__dict__")["_bias_codes"];
    Offered o;
    o.kind = kind;
    o.height = kept[py::int_(1)].cast<std::size_t>();
    o.width = kept[py::int_(2)].cast<std::size_t>();
    const std::vector<std::int64_t> left_rows = as_vector(histograms.attr("left_rows"));
    const std::vector<std::int64_t> right_rows = as_vector(histograms.attr("right_rows"));
    const std::vector<std::int64_t> left = as_vector(histograms.attr("left").attr("reshape")(-1));
    const std::vector<std::int64_t> right = as_vector(histograms.attr("right").attr("reshape")(-1));
    const std::size_t count = py::len(values);
    const std::size_t classes = count > 0 ? left.size() / count : 0;
    std::vector<double> left_scores(count, kNaN), right_scores(count, kNaN);
    std::vector<bool> scored(count, false);
    {
        py::gil_scoped_release nogil;
        for (std::size_t k = 0; k < count; ++k) {
            if (left_rows[k] < 2 || right_rows[k] < 2) {
                continue;
            }
            scored[k] = true;
            left_scores[k] = side_score(o, left.data() + k * classes, left_rows[k]);
            right_scores[k] = side_score(o, right.data() + k * classes, right_rows[k]);
        }
    }
    py::list out;
    for (std::size_t k = 0; k < count; ++k) {
        if (!scored[k]) {
            out.append(py::none());
            continue;
        }
        out.append(combine(self, py::float_(left_scores[k]), py::float_(right_scores[k]),
                           py::int_(left_rows[k]), py::int_(right_rows[k])));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Construction.

constexpr const char *kMeasureParameters = "cont_cont_measure: MeasureCallback = pearsons, "
                                           "cat_cat_measure: MeasureCallback = cramersv, "
                                           "cat_cont_measure: MeasureCallback = rankbiserial, "
                                           "binary_cont_measure: MeasureCallback = pointbiserial, ";

// The array core's constructor with the tree's own settings of it (and `split_on_features` for
// the proxy tree, which names it), the further keywords passed on beside them.
void init_core(py::handle cls, const bridge::NamedArgs &a, bool split_on) {
    py::dict arguments("x"_a = a["x"], "y"_a = a["y"], "continuous"_a = a["continuous"],
                       "categorical"_a = a["categorical"], "threshold"_a = a["threshold"],
                       "min_samples"_a = a["min_samples"], "max_depth"_a = a["max_depth"]);
    if (split_on) {
        arguments["split_on_features"] = a["split_on_features"];
    }
    for (auto item : py::dict(a["kwargs"])) {
        arguments[item.first] = item.second;
    }
    bridge::call(bridge::super_attr(cls, a["self"], "__init__"), py::tuple(), arguments);
}

// The measures and the tree's score feature and bias settings, `measure` first the continuous one.
void store_common(const bridge::NamedArgs &a) {
    py::object self = a["self"];
    for (const char *name :
         {"cont_cont_measure", "cat_cat_measure", "cat_cont_measure", "binary_cont_measure"}) {
        py::setattr(self, name, a[name]);
    }
    self.attr("score_feature") = a["score_feature"];
    self.attr("bias_params") = a["bias_params"];
    self.attr("measure") = a["cont_cont_measure"];
}

bool many_categories(py::handle self, py::handle name) {
    return py::len(self.attr("cat_sets")[name]) > 2;
}

py::object by_categories(py::handle self, bool many) {
    return self.attr(many ? "cat_cont_measure" : "binary_cont_measure");
}

// The number of distinct present values of the first column of `y` is above two.
bool target_many_values(py::handle self) {
    const columns::Column column = columns::read(column_of(self, "y", py::none()));
    return !columns::few_values(column, 2).has_value();
}

constexpr const char *kProxyDoc =
    "Tree of the segments in which `score_feature` acts as a proxy for the protected attribute:\n"
    "    a segment's score is the absolute association (by `measure`) of the feature's values\n"
    "    with the first column of `y`, the protected attribute's values.\n"
    "    ";
constexpr const char *kCorrelationDoc =
    "Tree of the segments in which the association of `score_feature` with the target (the\n"
    "    first column of `y`) differs most between the privileged and the unprivileged rows.\n"
    "    ";
constexpr const char *kSkewDoc =
    "Tree of the segments in which the positive-outcome rates of the privileged and the\n"
    "    unprivileged rows differ most (the skew).\n"
    "    ";
constexpr const char *kScoreSplitDoc =
    "The larger side score of the rows meeting the condition and the others (the side reaching "
    "min_samples when only one does); None when a side holds fewer than 2 rows.";

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Bias root-cause trees over pandas frames: proxy, correlation and skew";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"Any", "Callable", "List", "Optional", "Sequence"});
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_names(m, "tamrix_helmsy.core.biasparams", {"BiasParams"});
    bridge::import_names(
        m, kMeasures, {"MeasureCallback", "cramersv", "pearsons", "pointbiserial", "rankbiserial"});
    bridge::import_names(m, "tamrix_helmsy.core.algorithms.abstract_decision_tree",
                         {"TamrixBaseDecisionTree", "TreeNode"});
    bridge::import_names(m, "tamrix_helmsy.core.algorithms.abstract_decision_tree",
                         {"SplitHistograms"});

    struct TreeDef {
        Kind kind;
        const char *name;
        const char *doc;
    };
    const TreeDef trees[] = {{Kind::Proxy, "TamrixProxyDecisionTree", kProxyDoc},
                             {Kind::Correlation, "TamrixCorrelationDecisionTree", kCorrelationDoc},
                             {Kind::Skew, "TamrixSkewDecisionTree", kSkewDoc}};
    for (const TreeDef &t : trees) {
        const Kind kind = t.kind;
        auto cls = std::make_shared<py::object>();
        auto own = std::make_shared<OwnHooks>();
        ClassDef def(t.name);
        def.bases("TamrixBaseDecisionTree").doc(t.doc);

        if (kind == Kind::Proxy) {
            def.method(
                Function("__init__",
                         std::string("self, x: pd.DataFrame, y: pd.DataFrame, score_feature: str, "
                                     "bias_params: BiasParams, ") +
                             kMeasureParameters +
                             "continuous: Optional[List[str]] = None, "
                             "categorical: Optional[List[str]] = None, threshold: float = 0.5, "
                             "min_samples: int = 2, max_depth: int = -1, "
                             "split_on_features: Optional[Sequence[str]] = None, **kwargs")
                    .impl([cls](bridge::NamedArgs a) {
                        py::object self = a["self"];
                        init_core(*cls, a, true);
                        store_common(a);
                        py::object categorical = self.attr("categorical");
                        py::object score = a["score_feature"];
                        py::object protected_name = bias_field(self, "protected");
                        const bool score_cat = contains(categorical, score);
                        if (score_cat && contains(categorical, protected_name)) {
                            self.attr("measure") = self.attr("cat_cat_measure");
                        } else if (score_cat) {
                            self.attr("measure") =
                                by_categories(self, many_categories(self, score));
                        } else if (contains(categorical, protected_name)) {
                            self.attr("measure") =
                                by_categories(self, many_categories(self, protected_name));
                        }
                    }));
        } else if (kind == Kind::Correlation) {
            def.method(
                Function("__init__",
                         std::string("self, x: pd.DataFrame, y: pd.DataFrame, score_feature: str, "
                                     "bias_params: BiasParams, ") +
                             kMeasureParameters +
                             "continuous: Optional[List[str]] = None, "
                             "categorical: Optional[List[str]] = None, target_continuous=False, "
                             "threshold: float = 0.5, min_samples: int = 2, "
                             "max_depth: int = -1, **kwargs")
                    .impl([cls](bridge::NamedArgs a) {
                        py::object self = a["self"];
                        init_core(*cls, a, false);
                        store_common(a);
                        py::object score = a["score_feature"];
                        if (contains(self.attr("categorical"), score)) {
                            self.attr("measure") =
                                bridge::truthy(a["target_continuous"])
                                    ? by_categories(self, many_categories(self, score))
                                    : py::object(self.attr("cat_cat_measure"));
                        } else {
                            self.attr("measure") = by_categories(self, target_many_values(self));
                        }
                    }));
            def.method(Function("corr_diff_abs", "self, x_mask, y_mask, mask_priv, mask_unpriv")
                           .returns("Any")
                           .doc("The absolute difference of the measure between the privileged "
                                "and the unprivileged rows.")
                           .impl([](py::object self, py::object x, py::object y, py::object p,
                                    py::object u) { return corr_difference(self, x, y, p, u); }));
        } else {
            def.method(Function("__init__",
                                "self, x: pd.DataFrame, y: pd.DataFrame, score_feature: str, "
                                "bias_params: BiasParams, continuous: Optional[List[str]] = None, "
                                "categorical: Optional[List[str]] = None, threshold: float = 0.5, "
                                "min_samples: int = 2, max_depth: int = -1, **kwargs")
                           .impl([cls](bridge::NamedArgs a) {
                               py::object self = a["self"];
                               init_core(*cls, a, false);
                               self.attr("bias_params") = a["bias_params"];
                               self.attr("score_feature") = a["score_feature"];
                           }));
        }

        def.method(
            Function("is_split_feature", "self, acolumn: str")
                .returns("bool")
                .doc(kind == Kind::Proxy
                         ? "Whether the column may be split on: one of split_on_features, "
                           "neither the protected attribute nor the score feature."
                         : "Whether the column may be split on: one of split_on_features "
                           "and not the score feature.")
                .impl([cls, kind](py::object self, py::object column) -> py::object {
                    py::object answer = bridge::super_attr(*cls, self, "is_split_feature")(column);
                    if (!bridge::truthy(answer)) {
                        return answer;
                    }
                    if (column.equal(self.attr("score_feature")) ||
                        (kind == Kind::Proxy && column.equal(bias_field(self, "protected")))) {
                        return py::bool_(false);
                    }
                    return py::bool_(true);
                }));
        def.method(
            Function("calculate_score", "self, anode: TreeNode")
                .returns("Any")
                .doc("Returns a score for this node.")
                .impl([kind](py::object self, py::object node) -> py::object {
                    const NodeArrays a = node_arrays(self, node, kind);
                    if (kind == Kind::Proxy) {
                        py::object value = abs_of(
                            measured(self, a.x_mask, a.y_mask, score_feature_categorical(self)));
                        return is_nan(value) ? py::object(py::none()) : value;
                    }
                    if (kind == Kind::Skew) {
                        const Groups g = groups_of(self, a.protected_values);
                        return self.attr("skew_calculation")("y_mask"_a = a.y_mask,
                                                             "mask_priv"_a = g.privileged,
                                                             "mask_unpriv"_a = g.unprivileged);
                    }
                    py::object protected_values =
                        self.attr("get_x_masked_feature")(node, bias_field(self, "protected"));
                    const Groups g = groups_of(self, protected_values);
                    return corr_difference(self, a.x_mask, a.y_mask, g.privileged, g.unprivileged);
                }));
        if (kind == Kind::Skew) {
            def.method(Function("skew_calculation", "self, y_mask, mask_priv, mask_unpriv")
                           .returns("Any")
                           .doc("The skew of a row set: |positive rate of the unprivileged rows - "
                                "that of the privileged rows|, a rate without rows being 0.0.")
                           .impl([](py::object self, py::object y, py::object p, py::object u) {
                               return skew_of(self, y, p, u);
                           }));
        }
        def.method(Function("score_split",
                            "self, anode: TreeNode, split_feature: str, "
                            "split_function: Callable[[np.ndarray, Any], List[bool]], "
                            "split_value: Any, split_symbol: str")
                       .doc(kScoreSplitDoc)
                       .impl([kind](py::object self, py::object node, py::object feature,
                                    py::object function, py::object value, py::object symbol) {
                           return score_split(self, kind, node, feature, function, value, symbol);
                       }));
        def.method(Function("split_histogram_codes", "self")
                       .returns("Any")
                       .doc("The per-row codes the split search counts each candidate's sides "
                            "by, or None where splits are scored one by one.")
                       .impl([kind, own](py::object self) {
                           return split_histogram_codes(self, kind, *own);
                       }));
        def.method(Function("score_split_histograms",
                            "self, anode: TreeNode, split_feature: str, split_symbol: str, "
                            "split_values: List[Any], histograms: SplitHistograms")
                       .returns("List[Any]")
                       .doc("The score of every candidate split from its sides' counts, as "
                            "score_split gives it.")
                       .impl([kind](py::object self, py::object, py::object, py::object,
                                    py::object values, py::object histograms) {
                           return score_split_histograms(self, kind, values, histograms);
                       }));
        def.method(Function("get_title", "self")
                       .returns("str")
                       .doc("The title of the tree's picture.")
                       .impl([kind](py::object self) -> py::object {
                           py::object score = self.attr("score_feature");
                           if (kind == Kind::Proxy) {
                               return py::str("Proxy RCA Decision Tree " +
                                              bridge::str(bias_field(self, "protected")) + "/" +
                                              bridge::str(score));
                           }
                           return py::str(std::string(kind == Kind::Skew
                                                          ? "Skew RCA Decision Tree "
                                                          : "Correlation RCA Decision Tree ") +
                                          bridge::str(score));
                       }));
        def.build(m);
        *cls = m.attr(t.name);
        // The hooks whose library versions the counted scores stand for.
        std::vector<const char *> names = {"score_split", "get_x_masked_feature",
                                           "get_y_masked_feature", "split_histogram_codes"};
        if (kind != Kind::Proxy) {
            names.push_back(kind == Kind::Skew ? "skew_calculation" : "corr_diff_abs");
        }
        for (const char *name : names) {
            own->hooks.emplace_back(name, cls->attr(name));
        }
    }
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.algorithms.bias_decision_trees",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::algorithms::bias_decision_trees
