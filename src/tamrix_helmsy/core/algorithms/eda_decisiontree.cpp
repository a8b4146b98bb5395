// tamrix_helmsy.core.algorithms.eda_decisiontree: the demographic segmentation tree.
//
// The tree describes the rows of a feature frame as segments whose target distribution differs
// from that of all rows by a two-sample test. Every node is a segment (a boolean mask over all
// rows, a readable rule, a distance and a significance); a node grows its two children inside
// its constructor, each an instance of the node's own class, so the whole tree exists when the
// root's constructor returns. Every hook is looked up on the node, so a subclass written in
// Python replaces any of them.
//
// The split search reads each split column once per tree as typed values (category codes, or
// numbers), and with the library's own scorers and metrics it scores the two sides of every
// candidate without calling the metric: the Kolmogorov-Smirnov statistic comes from the target
// ranked once (kernels/ks.hpp), the Hellinger distance from class counts, and the Hellinger
// test's draws of NumPy's global generator are still made, so the p-values of later tests are
// the ones the plain metric would give. The sides' p-values are never read, so the results are
// those of calling the metric, bit for bit. A node's score and the consolidation of the summary
// need p-values: the Kolmogorov-Smirnov ones come from SciPy's own functions of the native
// statistic and the two sizes (as ks_2samp calls them), the Hellinger ones from the native test.
//
// A candidate that leaves a side of the node without rows is scored but never chosen, so a
// child always holds fewer rows than its parent and some rows; a node without rows scores
// (NaN, NaN) without a metric call. Segment names are simplified from the conditions a node was
// built with (a name given as text is parsed with the tree's column labels and kept as it is
// when it does not parse), so labels with blanks and values with quotes or " and " keep their
// conditions. Columns are listed in the order in which they first appear, values sorted.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/hellinger.hpp"
#include "kernels/ks.hpp"
#include "tamrix_helmsy/core/algorithms/decisiontree_internal.hpp"
#include "tamrix_helmsy/core/pipelines/hellinger_internal.hpp"

namespace tamrix_helmsy::core::algorithms::eda_decisiontree {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
namespace hellinger = tamrix_helmsy::core::pipelines::hellinger;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

py::object numpy() { return bridge::import_module("numpy"); }
py::object pandas() { return bridge::import_module("pandas"); }

py::object root_logger() { return bridge::import_attr("logging", "getLogger")(); }

bool debugging(const py::object &logger) { return bridge::truthy(logger.attr("isEnabledFor")(10)); }

void debug(const py::object &logger, const std::string &text) { logger.attr("debug")(text); }

py::object float64(double value) { return bridge::import_attr("numpy", "float64")(value); }

// ---------------------------------------------------------------------------------------------
// What one growth of a tree shares: the split columns read once as typed values and the target
// ranked or coded once. The root's constructor opens it and every node constructed inside it on
// the same frame and target uses it; an operation called on a finished tree builds what it
// needs afresh.

struct CategoryColumn {
    std::vector<std::int32_t> codes; // per row; -1 missing
    py::list categories;             // code -> value
    py::dict code_of;                // value -> code
};

struct NumberColumn {
    py::object array; // the values as NumPy numbers, the type the column's values have
    bool ints = false;
    std::vector<double> doubles;
    std::vector<std::int64_t> integers;
};

struct Target {
    bool ranked_checked = false;
    bool ranked = false;
    py::object values;                // NumPy numbers of the target
    py::object sorted_values;         // the same, ascending
    py::object distinct;              // its distinct values, ascending
    std::vector<std::int32_t> rank;   // per row
    kernels::ks::RankedSample counts; // for the statistic of a part
    bool coded_checked = false;
    bool coded = false;
    std::vector<std::int32_t> classes; // per row
    std::int32_t class_count = 0;
    std::vector<std::int32_t> members; // classes in order of first appearance
    std::vector<std::int64_t> whole;   // class counts of all rows
};

struct Growth {
    py::object x, y;
    std::size_t rows = 0;
    std::vector<std::unique_ptr<CategoryColumn>> categories;
    std::vector<std::unique_ptr<NumberColumn>> numbers;
    Target target;
};

thread_local std::vector<std::shared_ptr<Growth>> t_growths;

// The conditions a node is being built with, handed from the parent to the child's constructor.
struct PendingConditions {
    std::string name;
    py::object conditions;
};
thread_local std::optional<PendingConditions> t_pending;

std::shared_ptr<Growth> new_growth(py::handle x, py::handle y) {
    auto g = std::make_shared<Growth>();
    g->x = py::reinterpret_borrow<py::object>(x);
    g->y = py::reinterpret_borrow<py::object>(y);
    g->rows = static_cast<std::size_t>(py::len(x));
    const std::size_t columns = py::len(x.attr("columns"));
    g->categories.resize(columns);
    g->numbers.resize(columns);
    return g;
}

std::shared_ptr<Growth> growth_of(py::handle node) {
    py::object x = node.attr("x");
    py::object y = node.attr("y");
    for (auto it = t_growths.rbegin(); it != t_growths.rend(); ++it) {
        if ((*it)->x.is(x) && (*it)->y.is(y)) {
            return *it;
        }
    }
    return new_growth(x, y);
}

// Opens a growth for a root constructed outside any growth on its frame and target.
class GrowthScope {
public:
    GrowthScope(py::handle x, py::handle y) {
        for (const auto &g : t_growths) {
            if (g->x.is(x) && g->y.is(y)) {
                return;
            }
        }
        t_growths.push_back(new_growth(x, y));
        opened_ = true;
    }
    GrowthScope(const GrowthScope &) = delete;
    GrowthScope &operator=(const GrowthScope &) = delete;
    ~GrowthScope() {
        if (opened_) {
            t_growths.pop_back();
        }
    }

private:
    bool opened_ = false;
};

py::object frame_column(const Growth &g, std::size_t index) {
    return g.x.attr(
        "iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(index))];
}

const CategoryColumn &category_column(Growth &g, std::size_t index) {
    auto &slot = g.categories[index];
    if (!slot) {
        auto column = std::make_unique<CategoryColumn>();
        py::object factorized = pandas().attr("factorize")(frame_column(g, index));
        std::vector<py::object> parts = bridge::unpack(factorized, 2);
        py::object codes = numpy().attr("asarray")(parts[0], "dtype"_a = "int64");
        auto view = bridge::ArrayView::of(codes);
        auto span = view->span<std::int64_t>();
        column->codes.assign(span.begin(), span.end());
        column->categories = py::list(bridge::builtin("list")(parts[1]));
        for (std::size_t c = 0; c < py::len(column->categories); ++c) {
            py::object value = column->categories[c];
            try {
                if (!column->code_of.contains(value)) {
                    column->code_of[value] = py::int_(c);
                }
            } catch (py::error_already_set &) {
                // An unhashable category is compared through the frame instead.
            }
        }
        slot = std::move(column);
    }
    return *slot;
}

bool numeric_kind(py::handle dtype, const char *kinds) {
    py::object kind = py::getattr(dtype, "kind", py::none());
    if (!PyUnicode_Check(kind.ptr())) {
        return false;
    }
    const std::string k = bridge::str(kind);
    return k.size() == 1 && std::string(kinds).find(k[0]) != std::string::npos;
}

const NumberColumn &number_column(Growth &g, std::size_t index) {
    auto &slot = g.numbers[index];
    if (!slot) {
        auto column = std::make_unique<NumberColumn>();
        py::object np = numpy();
        py::object values = frame_column(g, index);
        py::object dtype = values.attr("dtype");
        py::object array;
        if (py::isinstance(dtype, np.attr("dtype")) && numeric_kind(dtype, "iuf")) {
            array = values.attr("to_numpy")();
        } else {
            // Nullable numbers, booleans and numbers held as objects: the numbers, missing
            // values as NaN. Values that are no numbers fail here, as their quantiles would.
            py::object numbers = pandas().attr("to_numeric")(values);
            array = numbers.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = np.attr("nan"));
        }
        if (numeric_kind(array.attr("dtype"), "iu")) {
            array = np.attr("asarray")(array, "dtype"_a = "int64");
            column->ints = true;
            auto view = bridge::ArrayView::of(array);
            auto span = view->span<std::int64_t>();
            column->integers.assign(span.begin(), span.end());
        } else {
            array = np.attr("asarray")(array, "dtype"_a = "float64");
            auto view = bridge::ArrayView::of(np.attr("ascontiguousarray")(array));
            auto span = view->span<double>();
            column->doubles.assign(span.begin(), span.end());
        }
        column->array = array;
        slot = std::move(column);
    }
    return *slot;
}

// The target as the Kolmogorov-Smirnov statistic reads it: numbers without a missing value.
bool rank_target(Growth &g) {
    Target &t = g.target;
    if (t.ranked_checked) {
        return t.ranked;
    }
    t.ranked_checked = true;
    py::object np = numpy();
    py::object values = np.attr("asarray")(g.y);
    if (!numeric_kind(values.attr("dtype"), "iuf")) {
        py::object dtype = py::getattr(g.y, "dtype", py::none());
        if (dtype.is_none() || !numeric_kind(dtype, "iufb") ||
            py::isinstance(dtype, np.attr("dtype"))) {
            return false;
        }
        // Nullable numbers: their values, when none is missing.
        if (bridge::truthy(g.y.attr("isna")().attr("any")())) {
            return false;
        }
        values = g.y.attr("to_numpy")("dtype"_a = "float64");
    }
    if (numeric_kind(values.attr("dtype"), "f") &&
        bridge::truthy(np.attr("isnan")(values).attr("any")())) {
        return false;
    }
    if (static_cast<std::size_t>(py::len(values)) != g.rows || g.rows == 0) {
        return false;
    }
    std::vector<py::object> unique =
        bridge::unpack(np.attr("unique")(values, "return_inverse"_a = true), 2);
    py::object inverse = np.attr("asarray")(unique[1], "dtype"_a = "int32").attr("ravel")();
    auto view = bridge::ArrayView::values_of(inverse);
    if (!view) {
        return false;
    }
    auto span = view->span<std::int64_t>();
    t.rank.assign(span.begin(), span.end());
    t.values = values;
    t.distinct = unique[0];
    t.sorted_values = np.attr("sort")(values, "kind"_a = "stable");
    t.counts = kernels::ks::rank_counts(t.rank, static_cast<std::int32_t>(py::len(unique[0])));
    t.ranked = true;
    return true;
}

// The target as the Hellinger test reads it: one class code per row.
bool code_target(Growth &g) {
    Target &t = g.target;
    if (t.coded_checked) {
        return t.coded;
    }
    t.coded_checked = true;
    if (static_cast<std::size_t>(py::len(g.y)) != g.rows) {
        return false;
    }
    auto [codes, count] = hellinger::codes_of(g.y);
    t.classes = std::move(codes);
    t.class_count = count;
    t.whole.assign(static_cast<std::size_t>(count), 0);
    std::vector<bool> seen(static_cast<std::size_t>(count), false);
    for (const std::int32_t c : t.classes) {
        ++t.whole[static_cast<std::size_t>(c)];
        if (!seen[static_cast<std::size_t>(c)]) {
            seen[static_cast<std::size_t>(c)] = true;
            t.members.push_back(c);
        }
    }
    t.coded = true;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Masks and rows.

// Ascending positions of the true entries of a mask over all rows.
std::vector<std::int64_t> positions_of(py::handle mask) {
    py::object np = numpy();
    py::object positions = np.attr("flatnonzero")(mask);
    positions = np.attr("asarray")(positions, "dtype"_a = "int64");
    auto view = bridge::ArrayView::values_of(positions);
    auto span = view->span<std::int64_t>();
    return {span.begin(), span.end()};
}

py::object bool_array(const std::vector<std::uint8_t> &flags) {
    py::object array = numpy().attr("zeros")(flags.size(), "dtype"_a = "bool");
    auto buffer = bridge::ArrayBuffer::of(array, true);
    std::copy(flags.begin(), flags.end(), reinterpret_cast<std::uint8_t *>(buffer->data()));
    return array;
}

py::object int64_array(const std::vector<std::int64_t> &values) {
    py::object array = numpy().attr("empty")(values.size(), "dtype"_a = "int64");
    auto buffer = bridge::ArrayBuffer::of(array, true);
    std::copy(values.begin(), values.end(), reinterpret_cast<std::int64_t *>(buffer->data()));
    return array;
}

// The metric's two elements as a plain pair.
py::tuple first_two(py::handle result) {
    return py::make_tuple(result[py::int_(0)], result[py::int_(1)]);
}

py::tuple nan_pair() { return py::make_tuple(kNaN, kNaN); }

// ---------------------------------------------------------------------------------------------
// The library's own hooks, to recognise untouched ones.

py::dict &own_hooks() {
    static py::dict *hooks = new py::dict();
    return *hooks;
}

bool is_own(py::handle node, const char *name) {
    py::object own = own_hooks().attr("get")(name);
    if (own.is_none()) {
        return false;
    }
    py::object instance = py::getattr(node, "__dict__", py::none());
    if (!instance.is_none() && py::dict(instance).contains(name)) {
        return false;
    }
    py::object found = py::getattr(py::type::of(node), name, py::none());
    return found.is(own);
}

bool is_ks(py::handle metric) { return metric.is(bridge::import_attr("scipy.stats", "ks_2samp")); }

// How the sides of a candidate get their distance.
enum class Road { KS, Hellinger, Metric };

Road side_road(py::handle node, Growth &g) {
    if (!is_own(node, "_score_masked_segment")) {
        return Road::Metric;
    }
    py::object metric = node.attr("distance_metric");
    if (is_ks(metric) && rank_target(g)) {
        return Road::KS;
    }
    if (hellinger::is_hellinger_distance(metric) && code_target(g)) {
        return Road::Hellinger;
    }
    return Road::Metric;
}

// ks_2samp's (statistic, p-value) for two samples of `n1` and `n2` values, one a part of the
// other, whose largest gap between distribution functions is `d`: the p-value comes from
// SciPy's own functions of (d, n1, n2) as ks_2samp calls them in its automatic mode (exact up to
// 10000 values, its statistic then rounded to a multiple of 1 / lcm; asymptotic above).
py::tuple ks_result(double d, std::int64_t n1, std::int64_t n2) {
    py::object np = numpy();
    py::object statistic = py::float_(d);
    py::object prob;
    bool exact = std::max(n1, n2) <= 10000;
    if (exact) {
        py::object attempt =
            bridge::import_attr("scipy.stats._stats_py", "_attempt_exact_2kssamp");
        std::vector<py::object> result =
            bridge::unpack(attempt(n1, n2, std::gcd(n1, n2), statistic, "two-sided"), 3);
        statistic = result[1];
        prob = result[2];
        if (!bridge::truthy(result[0])) {
            bridge::import_attr("warnings", "warn")(
                "ks_2samp: Exact calculation unsuccessful. Switching to method=asymp.",
                py::reinterpret_borrow<py::object>(PyExc_RuntimeWarning), "stacklevel"_a = 3);
            exact = false;
        }
    }
    if (!exact) {
        const double m = static_cast<double>(std::max(n1, n2));
        const double n = static_cast<double>(std::min(n1, n2));
        const double en = m * n / (m + n);
        prob = bridge::import_attr("scipy.stats", "kstwo")
                   .attr("sf")(statistic, np.attr("round")(py::float_(en)));
    }
    prob = np.attr("clip")(prob, 0, 1);
    return py::make_tuple(np.attr("float64")(statistic), prob);
}

// The metric's pair for all target values against those of the rows `rows` (ascending), the
// first sample the target's whole `first` rows when given.
py::tuple test_rows(py::handle node, Growth &g, const std::vector<std::int64_t> &rows,
                    const std::vector<std::int64_t> *first = nullptr) {
    if (rows.empty()) {
        return nan_pair();
    }
    py::object metric = node.attr("distance_metric");
    py::object np = numpy();
    if (is_ks(metric) && rank_target(g)) {
        auto sorted_ranks = [&](const std::vector<std::int64_t> &part) {
            std::vector<std::int32_t> ranks(part.size());
            for (std::size_t i = 0; i < part.size(); ++i) {
                ranks[i] = g.target.rank[static_cast<std::size_t>(part[i])];
            }
            std::sort(ranks.begin(), ranks.end());
            return ranks;
        };
        std::vector<std::int32_t> part = sorted_ranks(rows);
        double d;
        if (first) {
            std::vector<std::int32_t> whole = sorted_ranks(*first);
            kernels::ks::RankedSample counts = kernels::ks::rank_counts(
                whole, static_cast<std::int32_t>(g.target.counts.at_or_below.size()));
            d = kernels::ks::part_statistic(counts, part);
        } else {
            d = kernels::ks::part_statistic(g.target.counts, part);
        }
        const auto n1 = static_cast<std::int64_t>(first ? first->size() : g.rows);
        return ks_result(d, n1, static_cast<std::int64_t>(rows.size()));
    }
    if (hellinger::is_hellinger_distance(metric) && code_target(g)) {
        auto coded = [&](const std::vector<std::int64_t> &part) {
            std::vector<std::int32_t> codes(part.size());
            for (std::size_t i = 0; i < part.size(); ++i) {
                codes[i] = g.target.classes[static_cast<std::size_t>(part[i])];
            }
            return codes;
        };
        std::vector<std::int32_t> second = coded(rows);
        if (first) {
            return hellinger::test(coded(*first), second, g.target.class_count);
        }
        return hellinger::test(g.target.classes, second, g.target.class_count);
    }
    auto select = [&](const std::vector<std::int64_t> &part) {
        std::vector<std::uint8_t> flags(g.rows, 0);
        for (const std::int64_t r : part) {
            flags[static_cast<std::size_t>(r)] = 1;
        }
        return g.y[bool_array(flags)];
    };
    py::object a = first ? select(*first) : g.y;
    return first_two(metric(a, select(rows)));
}

// ---------------------------------------------------------------------------------------------
// Conditions and names.

struct Condition {
    std::string column;
    std::string symbol;
    std::string value;
};

std::string text_of(py::handle value) { return bridge::str(value); }

// Whether `sequence` holds `label`, by equality or by text form.
bool holds_label(py::handle sequence, py::handle label) {
    if (sequence.is_none()) {
        return false;
    }
    const std::string text = text_of(label);
    for (py::handle entry : sequence) {
        if (entry.is(label) || text_of(entry) == text) {
            return true;
        }
        try {
            if (bridge::compare(entry, label, Py_EQ)) {
                return true;
            }
        } catch (py::error_already_set &) {
        }
    }
    return false;
}

// The entry of `sequence` whose text form is `text`, or nothing.
py::object label_with_text(py::handle sequence, const std::string &text) {
    if (sequence.is_none()) {
        return py::object();
    }
    for (py::handle entry : sequence) {
        if (text_of(entry) == text) {
            return py::reinterpret_borrow<py::object>(entry);
        }
    }
    return py::object();
}

std::vector<Condition> conditions_of(py::handle conditions) {
    std::vector<Condition> out;
    for (py::handle item : conditions) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        out.push_back({bridge::str(t[0]), bridge::str(t[1]), bridge::str(t[2])});
    }
    return out;
}

// Parses a raw name with the tree's column labels: conditions "label symbol value" joined by
// " and ", categorical values in double quotes (taken verbatim), continuous ones bare. Tries
// the longest label first and backtracks over where a value ends; nothing when no reading
// consumes the whole name.
class NameParser {
public:
    NameParser(std::string name, std::vector<std::string> labels)
        : name_(std::move(name)), labels_(std::move(labels)) {
        std::sort(labels_.begin(), labels_.end(),
                  [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    }

    std::optional<std::vector<Condition>> parse() {
        std::vector<Condition> out;
        if (name_.empty() || !parse_from(0, out)) {
            return std::nullopt;
        }
        return out;
    }

private:
    bool at(std::size_t pos, const std::string &text) const {
        return name_.compare(pos, text.size(), text) == 0;
    }

    bool parse_from(std::size_t pos, std::vector<Condition> &out) {
        static const char *const kSymbols[] = {"==", "!=", "<=", ">"};
        for (const std::string &label : labels_) {
            if (!at(pos, label + " ")) {
                continue;
            }
            const std::size_t after_label = pos + label.size() + 1;
            for (const char *symbol : kSymbols) {
                const std::string s = symbol;
                if (!at(after_label, s + " ")) {
                    continue;
                }
                const std::size_t v0 = after_label + s.size() + 1;
                const bool quoted = s == "==" || s == "!=";
                if (quoted && (v0 >= name_.size() || name_[v0] != '"')) {
                    continue;
                }
                const std::size_t from = quoted ? v0 + 1 : v0;
                for (std::size_t end = from; end <= name_.size(); ++end) {
                    std::size_t value_end = end;
                    std::size_t next = end;
                    if (quoted) {
                        if (end >= name_.size() || name_[end] != '"') {
                            continue;
                        }
                        next = end + 1;
                    } else if (end == from) {
                        continue;
                    }
                    const bool last = next == name_.size();
                    if (!last && !at(next, " and ")) {
                        continue;
                    }
                    out.push_back({label, s, name_.substr(from, value_end - from)});
                    if (last || parse_from(next + 5, out)) {
                        return true;
                    }
                    out.pop_back();
                }
            }
        }
        return false;
    }

    std::string name_;
    std::vector<std::string> labels_;
};

// A value as Python's float() reads the text, or nothing.
std::optional<double> float_of(const std::string &text) {
    PyObject *result = PyFloat_FromString(py::str(text).ptr());
    if (result == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    const double value = PyFloat_AsDouble(result);
    Py_DECREF(result);
    return value;
}

std::string float_text(double value) { return bridge::repr(py::float_(value)); }

// Values sorted for a list: numbers in their order first, then the others by their text.
std::vector<std::string> sorted_values(std::vector<std::string> values) {
    auto key = [](const std::string &v) {
        std::optional<double> number = float_of(v);
        return std::make_pair(number && !std::isnan(*number) ? *number : kInf, v);
    };
    std::stable_sort(values.begin(), values.end(),
                     [&](const std::string &a, const std::string &b) { return key(a) < key(b); });
    return values;
}

std::string list_text(const std::vector<std::string> &values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        out += (i ? ", \"" : "\"") + values[i] + "\"";
    }
    return out + "]";
}

void append_condition(std::string &result, const std::string &condition) {
    if (condition.empty()) {
        return;
    }
    result = result.empty() ? condition : result + " and " + condition;
}

// One condition per column, columns in order of first appearance; nothing when a bound is no
// number.
std::optional<std::string> simplified(py::handle node, const std::vector<Condition> &conditions) {
    py::object categorical = node.attr("categorical");
    py::object continuous = node.attr("continuous");
    py::object config = node.attr("config");
    py::object cat_sets = py::dict(config).contains("cat_sets") ? py::object(config["cat_sets"])
                                                                : py::object(py::none());
    std::vector<std::string> columns;
    for (const Condition &c : conditions) {
        if (std::find(columns.begin(), columns.end(), c.column) == columns.end()) {
            columns.push_back(c.column);
        }
    }
    std::string result;
    for (const std::string &column : columns) {
        std::vector<std::string> equal, excluded, upper, lower;
        for (const Condition &c : conditions) {
            if (c.column != column) {
                continue;
            }
            if (c.symbol == "==") {
                equal.push_back(c.value);
            } else if (c.symbol == "!=") {
                if (std::find(excluded.begin(), excluded.end(), c.value) == excluded.end()) {
                    excluded.push_back(c.value);
                }
            } else if (c.symbol == "<=") {
                upper.push_back(c.value);
            } else {
                lower.push_back(c.value);
            }
        }
        py::object cat_label = label_with_text(categorical, column);
        if (cat_label && (!equal.empty() || !excluded.empty())) {
            std::string condition;
            if (!equal.empty()) {
                condition = column + " == \"" + equal.front() + "\"";
            } else {
                excluded = sorted_values(excluded);
                condition = excluded.size() > 1 ? "not " + column + " in " + list_text(excluded)
                                                : column + " != \"" + excluded.front() + "\"";
                py::object categories;
                if (!cat_sets.is_none()) {
                    py::object found = cat_sets.attr("get")(cat_label, py::none());
                    if (found.is_none()) {
                        for (py::handle key : cat_sets) {
                            if (text_of(key) == column) {
                                found = cat_sets[key];
                                break;
                            }
                        }
                    }
                    categories = found;
                }
                if (categories && !categories.is_none()) {
                    std::vector<std::string> remainder;
                    for (py::handle value : categories) {
                        const std::string text = text_of(value);
                        if (std::find(excluded.begin(), excluded.end(), text) == excluded.end() &&
                            std::find(remainder.begin(), remainder.end(), text) ==
                                remainder.end()) {
                            remainder.push_back(text);
                        }
                    }
                    remainder = sorted_values(remainder);
                    if (remainder.size() == 1) {
                        condition = column + " == \"" + remainder.front() + "\"";
                    } else if (remainder.size() < excluded.size()) {
                        condition = column + " in " + list_text(remainder);
                    }
                }
            }
            append_condition(result, condition);
        }
        py::object cont_label = label_with_text(continuous, column);
        if (cont_label && (!upper.empty() || !lower.empty())) {
            std::optional<double> smallest, largest;
            for (const std::string &v : upper) {
                std::optional<double> x = float_of(v);
                if (!x) {
                    return std::nullopt;
                }
                if (!smallest || *x < *smallest) {
                    smallest = x;
                }
            }
            for (const std::string &v : lower) {
                std::optional<double> x = float_of(v);
                if (!x) {
                    return std::nullopt;
                }
                if (!largest || *x > *largest) {
                    largest = x;
                }
            }
            std::string condition;
            if (smallest && largest) {
                condition = float_text(*largest) + " < " + column + " <= " + float_text(*smallest);
            } else if (smallest) {
                condition = column + " <= " + float_text(*smallest);
            } else {
                condition = column + " > " + float_text(*largest);
            }
            append_condition(result, condition);
        }
    }
    return result;
}

std::vector<std::string> label_texts(py::handle node) {
    std::vector<std::string> labels;
    for (const char *kind : {"categorical", "continuous"}) {
        py::object sequence = node.attr(kind);
        if (sequence.is_none()) {
            continue;
        }
        for (py::handle entry : sequence) {
            const std::string text = text_of(entry);
            if (std::find(labels.begin(), labels.end(), text) == labels.end()) {
                labels.push_back(text);
            }
        }
    }
    return labels;
}

py::object simplify_name(py::object self, py::object name) {
    std::optional<std::vector<Condition>> conditions;
    py::object own = py::getattr(self, "_conditions", py::none());
    if (!own.is_none() && name.equal(self.attr("segment_name"))) {
        conditions = conditions_of(own);
    } else {
        conditions = NameParser(bridge::str(name), label_texts(self)).parse();
    }
    if (!conditions) {
        return name;
    }
    std::optional<std::string> text = simplified(self, *conditions);
    if (!text) {
        return name;
    }
    return py::str(*text);
}

// ---------------------------------------------------------------------------------------------
// The split search.

struct Search {
    py::object self;
    std::shared_ptr<Growth> g;
    py::object logger;
    bool debug = false;
    std::vector<std::int64_t> rows;   // the node's rows, ascending
    std::vector<std::size_t> by_rank; // indices into rows, by the target's rank
    bool by_rank_ready = false;
    Road road = Road::Metric;
    bool own_categorical = false;
    bool own_continuous = false;
    py::object metric_side; // the node's `_score_masked_segment`
};

// Which side of a candidate each of the node's rows is on: 1 left, 2 right, 0 neither.
struct Sides {
    std::vector<std::uint8_t> side;
    std::int64_t left = 0;
    std::int64_t right = 0;
};

Sides category_sides(const Search &s, const CategoryColumn &column, std::int32_t code) {
    Sides out;
    out.side.resize(s.rows.size());
    for (std::size_t i = 0; i < s.rows.size(); ++i) {
        const bool left = code >= 0 && column.codes[static_cast<std::size_t>(s.rows[i])] == code;
        out.side[i] = left ? 1 : 2;
        ++(left ? out.left : out.right);
    }
    return out;
}

// The sides of a threshold as NumPy compares the column's numbers with it: integers with an
// integer exactly, everything else as doubles; a missing value is on neither side.
Sides number_sides(const Search &s, const NumberColumn &column, py::handle threshold) {
    Sides out;
    out.side.resize(s.rows.size());
    const bool integral = column.ints && (PyLong_Check(threshold.ptr()) ||
                                          py::isinstance(threshold, numpy().attr("integer")));
    py::object value = py::reinterpret_borrow<py::object>(threshold);
    const std::int64_t ti = integral ? py::cast<std::int64_t>(py::int_(value)) : 0;
    const double td = integral ? 0.0 : py::cast<double>(py::float_(value));
    for (std::size_t i = 0; i < s.rows.size(); ++i) {
        const auto r = static_cast<std::size_t>(s.rows[i]);
        std::uint8_t side;
        if (integral) {
            side = column.integers[r] <= ti ? 1 : 2;
        } else {
            const double v =
                column.ints ? static_cast<double>(column.integers[r]) : column.doubles[r];
            side = v <= td ? 1 : (v > td ? 2 : 0);
        }
        out.side[i] = side;
        if (side == 1) {
            ++out.left;
        } else if (side == 2) {
            ++out.right;
        }
    }
    return out;
}

void prepare_ranks(Search &s) {
    if (s.by_rank_ready) {
        return;
    }
    const auto &rank = s.g->target.rank;
    s.by_rank.resize(s.rows.size());
    std::iota(s.by_rank.begin(), s.by_rank.end(), std::size_t{0});
    std::stable_sort(s.by_rank.begin(), s.by_rank.end(), [&](std::size_t a, std::size_t b) {
        return rank[static_cast<std::size_t>(s.rows[a])] <
               rank[static_cast<std::size_t>(s.rows[b])];
    });
    s.by_rank_ready = true;
}

// The distance of one side from all rows, its significance discarded.
py::object side_distance(Search &s, const Sides &sides, std::uint8_t which) {
    Growth &g = *s.g;
    switch (s.road) {
    case Road::KS: {
        prepare_ranks(s);
        std::vector<std::int32_t> part;
        part.reserve(static_cast<std::size_t>(which == 1 ? sides.left : sides.right));
        for (const std::size_t i : s.by_rank) {
            if (sides.side[i] == which) {
                part.push_back(g.target.rank[static_cast<std::size_t>(s.rows[i])]);
            }
        }
        double d;
        {
            py::gil_scoped_release nogil;
            d = kernels::ks::reported_statistic(kernels::ks::part_statistic(g.target.counts, part),
                                                static_cast<std::int64_t>(g.rows),
                                                static_cast<std::int64_t>(part.size()));
        }
        return float64(d);
    }
    case Road::Hellinger: {
        std::vector<std::int64_t> counts(static_cast<std::size_t>(g.target.class_count), 0);
        std::int64_t size = 0;
        for (std::size_t i = 0; i < s.rows.size(); ++i) {
            if (sides.side[i] == which) {
                ++counts[static_cast<std::size_t>(
                    g.target.classes[static_cast<std::size_t>(s.rows[i])])];
                ++size;
            }
        }
        const double d = kernels::hellinger::distance(
            g.target.members, g.target.whole, static_cast<std::int64_t>(g.rows), counts, size);
        hellinger::advance(g.rows, static_cast<std::size_t>(size));
        return float64(d);
    }
    case Road::Metric:
    default: {
        std::vector<std::uint8_t> flags(sides.side.size());
        for (std::size_t i = 0; i < flags.size(); ++i) {
            flags[i] = sides.side[i] == which ? 1 : 0;
        }
        return s.metric_side(bool_array(flags))[py::int_(0)];
    }
    }
}

// A split's score: the larger distance of its two sides, 0.0 when a side has fewer than 2 rows.
py::object score_sides(Search &s, const Sides &sides, py::handle value, std::size_t column) {
    py::object score = py::float_(0.0);
    if (sides.right < 2 || sides.left < 2) {
        return score;
    }
    for (const std::uint8_t which : {std::uint8_t{1}, std::uint8_t{2}}) {
        py::object distance = side_distance(s, sides, which);
        if (s.debug) {
            debug(s.logger, "Scoring for split at feature " +
                                text_of(s.g->x.attr("columns")[py::int_(column)]) + " at value " +
                                text_of(value) + " is " + text_of(distance));
        }
        // max(distance, score), as the host answers it.
        if (!bridge::compare(score, distance, Py_GT)) {
            score = distance;
        }
    }
    return score;
}

Search make_search(py::object self, bool need_rows = true) {
    Search s;
    s.self = self;
    s.g = growth_of(self);
    s.logger = root_logger();
    s.debug = debugging(s.logger);
    if (need_rows) {
        s.rows = positions_of(self.attr("mask"));
    }
    s.road = side_road(self, *s.g);
    s.metric_side = self.attr("_score_masked_segment");
    return s;
}

py::object own_score_categorical(Search &s, py::handle value, std::size_t column) {
    const CategoryColumn &c = category_column(*s.g, column);
    std::int32_t code = -1;
    try {
        py::object found = c.code_of.attr("get")(value, py::none());
        if (!found.is_none()) {
            code = py::cast<std::int32_t>(found);
        }
    } catch (py::error_already_set &) {
    }
    return score_sides(s, category_sides(s, c, code), value, column);
}

py::object own_score_continuous(Search &s, py::handle value, std::size_t column) {
    Sides sides = number_sides(s, number_column(*s.g, column), value);
    if (s.debug) {
        const std::string t = text_of(value);
        debug(s.logger, " <= " + t + " = " + std::to_string(sides.left) + " , > " + t + " = " +
                            std::to_string(sides.right));
    }
    return score_sides(s, sides, value, column);
}

std::size_t column_index(py::handle index) {
    return py::cast<std::size_t>(py::int_(py::reinterpret_borrow<py::object>(index)));
}

// The candidates of a categorical column in the node: distinct values in order of first
// appearance, every missing value one candidate; with each candidate's code (-1 missing).
std::pair<py::list, std::vector<std::int32_t>> category_candidates(Search &s, std::size_t column) {
    const CategoryColumn &c = category_column(*s.g, column);
    py::list values;
    std::vector<std::int32_t> codes;
    std::vector<bool> seen(py::len(c.categories) + 1, false);
    for (const std::int64_t r : s.rows) {
        const std::int32_t code = c.codes[static_cast<std::size_t>(r)];
        const auto slot = static_cast<std::size_t>(code + 1);
        if (seen[slot]) {
            continue;
        }
        seen[slot] = true;
        codes.push_back(code);
        if (code < 0) {
            values.append(s.g->x.attr("iloc")[py::make_tuple(py::int_(r), py::int_(column))]);
        } else {
            values.append(c.categories[static_cast<std::size_t>(code)]);
        }
    }
    return {values, codes};
}

py::object find_best_split(py::object self) {
    Search s = make_search(self);
    s.own_categorical = is_own(self, "score_split_categorical");
    s.own_continuous = is_own(self, "score_split_continuous");
    py::object np = numpy();
    py::object best_score = py::float_(-kInf);
    py::object best_column = py::none();
    py::object best_value = py::none();
    py::object columns = self.attr("x").attr("columns");
    const std::size_t features = py::cast<std::size_t>(py::int_(self.attr("number_of_features")));
    const std::int64_t node_rows = static_cast<std::int64_t>(s.rows.size());
    auto consider = [&](py::object score, std::size_t column, py::handle value,
                        const Sides &sides) {
        // A candidate that leaves a side without rows is never the answer: its child would
        // hold no row, or every row of this node again.
        if (sides.left == 0 || sides.right == 0) {
            return;
        }
        if (bridge::compare(score, best_score, Py_GT)) {
            best_score = score;
            best_column = py::int_(column);
            best_value = py::reinterpret_borrow<py::object>(value);
        }
    };
    for (std::size_t p = 0; p < features; ++p) {
        py::object label = columns[py::int_(p)];
        if (bridge::truthy(self.attr("is_categorical")(label))) {
            if (s.debug) {
                debug(s.logger, "Testing split on categorical colummn " + text_of(label));
            }
            auto [values, codes] = category_candidates(s, p);
            if (s.debug) {
                debug(s.logger, text_of(label) + " split values =  " + bridge::repr(values));
            }
            if (py::len(values) < 2) {
                if (s.debug) {
                    debug(s.logger, "No split");
                }
                continue;
            }
            const CategoryColumn &c = category_column(*s.g, p);
            for (std::size_t i = 0; i < codes.size(); ++i) {
                py::object value = values[i];
                Sides sides = category_sides(s, c, codes[i]);
                py::object score =
                    s.own_categorical
                        ? score_sides(s, sides, value, p)
                        : py::object(self.attr("score_split_categorical")(value, py::int_(p)));
                if (s.debug) {
                    debug(s.logger, "Split Score = " + text_of(score));
                }
                consider(score, p, value, sides);
            }
        } else if (bridge::truthy(self.attr("is_continuous")(label))) {
            if (s.debug) {
                debug(s.logger, "Testing split on continuous colummn " + text_of(label));
            }
            const NumberColumn &c = number_column(*s.g, p);
            py::object node_values = c.array.attr("take")(int64_array(s.rows));
            py::object distinct = np.attr("unique")(node_values);
            if (py::len(distinct) < 2) {
                if (s.debug) {
                    debug(s.logger, "No split");
                }
                continue;
            }
            const double step = std::max(py::cast<double>(py::float_(self.attr("min_samples"))) /
                                             static_cast<double>(node_rows),
                                         0.01);
            if (s.debug) {
                debug(s.logger, "Quantile Step = " + float_text(step));
            }
            const auto levels_count = static_cast<std::int64_t>(std::floor(1.0 / step));
            py::list levels;
            for (std::int64_t k = 1; k < levels_count; ++k) {
                levels.append(step * static_cast<double>(k));
            }
            py::object candidates = py::none();
            if (py::len(levels) > 0) {
                candidates = np.attr("unique")(np.attr("quantile")(node_values, levels));
            }
            if (candidates.is_none() || py::len(candidates) < 2) {
                candidates = distinct;
            }
            if (s.debug) {
                debug(s.logger, text_of(label) + " split values =  " + text_of(candidates));
            }
            for (py::handle value : candidates) {
                py::object score;
                Sides sides = number_sides(s, c, value);
                if (s.own_continuous) {
                    if (s.debug) {
                        const std::string t = text_of(value);
                        debug(s.logger, " <= " + t + " = " + std::to_string(sides.left) + " , > " +
                                            t + " = " + std::to_string(sides.right));
                    }
                    score = score_sides(s, sides, value, p);
                } else {
                    score = self.attr("score_split_continuous")(value, py::int_(p));
                }
                if (s.debug) {
                    debug(s.logger, "Split Score at " + text_of(value) + " = " + text_of(score));
                }
                consider(score, p, value, sides);
            }
        }
    }
    return py::make_tuple(best_score, best_column, best_value);
}

// ---------------------------------------------------------------------------------------------
// Construction.

// The child mask: the node's mask and the split predicate over the whole column.
py::object child_mask(py::object self, Growth &g, std::size_t column, py::handle value,
                      const std::string &symbol, bool categorical) {
    std::vector<std::int64_t> rows = positions_of(self.attr("mask"));
    std::vector<std::uint8_t> flags(g.rows, 0);
    if (categorical) {
        const CategoryColumn &c = category_column(g, column);
        py::object found = py::none();
        try {
            found = c.code_of.attr("get")(value, py::none());
        } catch (py::error_already_set &) {
        }
        if (found.is_none()) {
            // A value the search did not offer: the frame's own comparison.
            py::object column_values = frame_column(g, column);
            py::object predicate = symbol == "==" ? column_values.attr("__eq__")(value)
                                                  : column_values.attr("__ne__")(value);
            py::object mask = numpy().attr("logical_and")(
                self.attr("mask"), numpy().attr("asarray")(predicate, "dtype"_a = "bool"));
            return mask;
        }
        const auto code = py::cast<std::int32_t>(found);
        for (const std::int64_t r : rows) {
            const bool equal = c.codes[static_cast<std::size_t>(r)] == code;
            flags[static_cast<std::size_t>(r)] = (symbol == "==") == equal ? 1 : 0;
        }
        return bool_array(flags);
    }
    Search s;
    s.rows = rows;
    Sides sides = number_sides(s, number_column(g, column), value);
    const std::uint8_t wanted = symbol == "<=" ? 1 : 2;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        flags[static_cast<std::size_t>(rows[i])] = sides.side[i] == wanted ? 1 : 0;
    }
    return bool_array(flags);
}

void create_split_node(py::object self, Growth &g, std::size_t column, py::handle value,
                       const std::string &symbol, bool categorical, py::object logger,
                       bool debugging_on) {
    py::object label = self.attr("x").attr("columns")[py::int_(column)];
    py::object config = self.attr("config");
    std::string value_text = text_of(value);
    if (py::dict(config).contains("encoders")) {
        py::object encoders = config["encoders"];
        if (bridge::truthy(encoders) && encoders.contains(label)) {
            py::list one;
            one.append(value);
            value_text = text_of(encoders[label].attr("inverse_transform")(one)[py::int_(0)]);
        }
    }
    if (categorical) {
        value_text = "\"" + value_text + "\"";
    }
    py::object mask = child_mask(self, g, column, value, symbol, categorical);
    const std::string condition = text_of(label) + " " + symbol + " " + value_text;
    const std::string parent_name = bridge::str(self.attr("segment_name"));
    const std::string name = parent_name.empty() ? condition : parent_name + " and " + condition;
    if (debugging_on) {
        debug(logger, "Creating split " + name);
    }
    const std::int64_t rows = py::cast<std::int64_t>(numpy().attr("count_nonzero")(mask));
    const bool expand = rows >= py::cast<std::int64_t>(py::int_(self.attr("min_samples")));
    py::list conditions;
    py::object parent_conditions = py::getattr(self, "_conditions", py::none());
    if (!parent_conditions.is_none()) {
        conditions = py::list(parent_conditions);
    }
    std::string raw_value = text_of(value);
    if (py::dict(config).contains("encoders")) {
        raw_value = categorical ? value_text.substr(1, value_text.size() - 2) : value_text;
    }
    conditions.append(py::make_tuple(text_of(label), symbol, raw_value));
    py::dict kwargs("x"_a = self.attr("x"), "y"_a = self.attr("y"), "mask"_a = mask,
                    "depth"_a = py::int_(self.attr("depth")) + py::int_(1),
                    "min_samples"_a = self.attr("min_samples"),
                    "max_depth"_a = self.attr("max_depth"), "segment_name"_a = name,
                    "build"_a = expand);
    for (auto item : py::dict(config)) {
        kwargs[item.first] = item.second;
    }
    t_pending = PendingConditions{name, py::tuple(conditions)};
    if (Py_EnterRecursiveCall(" while growing the segmentation tree") != 0) {
        t_pending.reset();
        throw py::error_already_set();
    }
    py::object child;
    try {
        child = bridge::call(py::type::of(self), py::tuple(), kwargs);
    } catch (...) {
        Py_LeaveRecursiveCall();
        t_pending.reset();
        throw;
    }
    Py_LeaveRecursiveCall();
    t_pending.reset();
    self.attr("children").attr("append")(child);
}

void build_decision_tree(py::object self) {
    self.attr("children") = py::list();
    if (bridge::compare(self.attr("number_of_samples"), self.attr("min_samples"), Py_LT)) {
        return;
    }
    std::vector<py::object> found = bridge::unpack(self.attr("find_best_split")(), 3);
    self.attr("split_column") = found[1];
    self.attr("split_item") = found[2];
    if (bridge::truthy(self.attr("stop_split")())) {
        return;
    }
    if (bridge::compare(found[0], py::float_(-kInf), Py_EQ)) {
        return;
    }
    py::object logger = root_logger();
    const bool debugging_on = debugging(logger);
    const std::size_t column = column_index(found[1]);
    py::object label = self.attr("x").attr("columns")[py::int_(column)];
    if (debugging_on) {
        debug(logger, "Best split is for feature " + text_of(label) + " for value " +
                          text_of(found[2]) + " with score " + text_of(found[0]));
    }
    std::shared_ptr<Growth> g = growth_of(self);
    if (bridge::truthy(self.attr("is_categorical")(label))) {
        create_split_node(self, *g, column, found[2], "==", true, logger, debugging_on);
        create_split_node(self, *g, column, found[2], "!=", true, logger, debugging_on);
    } else if (bridge::truthy(self.attr("is_continuous")(label))) {
        create_split_node(self, *g, column, found[2], "<=", false, logger, debugging_on);
        create_split_node(self, *g, column, found[2], ">", false, logger, debugging_on);
    }
}

void base_init(py::object self, py::object x, py::object y, py::object mask, py::object depth,
               py::object min_samples, py::object max_depth, py::object build,
               py::object segment_name) {
    GrowthScope scope(x, y);
    py::object np = numpy();
    self.attr("x") = x;
    self.attr("y") = y;
    if (py::len(mask) == 0) {
        mask = np.attr("ones")(py::len(x), "dtype"_a = "bool");
    } else {
        mask = np.attr("asarray")(mask);
    }
    self.attr("mask") = mask;
    self.attr("children") = py::list();
    self.attr("score") = py::float_(kNaN);
    self.attr("split_column") = py::none();
    self.attr("split_item") = py::none();
    self.attr("depth") = depth;
    self.attr("min_samples") = min_samples;
    self.attr("max_depth") = max_depth;
    self.attr("number_of_samples") = py::int_(mask.attr("sum")());
    self.attr("number_of_features") = py::int_(x.attr("shape")[py::int_(1)]);
    py::object positions = np.attr("flatnonzero")(mask);
    self.attr("x_mask") = x.attr("iloc")[positions];
    self.attr("y_mask") = y[mask];
    self.attr("segment_name") = segment_name;
    if (t_pending && PyUnicode_Check(segment_name.ptr()) &&
        t_pending->name == bridge::str(segment_name)) {
        self.attr("_conditions") = t_pending->conditions;
        t_pending.reset();
    } else if (!bridge::truthy(segment_name)) {
        self.attr("_conditions") = py::tuple();
    }
    std::vector<py::object> pair = bridge::unpack(self.attr("calculate_score")(), 2);
    self.attr("score") = pair[0];
    self.attr("significance") = pair[1];
    if (bridge::truthy(build)) {
        py::object logger = root_logger();
        if (debugging(logger)) {
            const std::string tail = text_of(self.attr("number_of_samples")) +
                                     " samples and score = " + text_of(self.attr("score"));
            debug(logger, bridge::truthy(segment_name)
                              ? "Expanding node for " + bridge::str(segment_name) + " with " + tail
                              : "Expanding root with " + tail);
        }
        self.attr("build_decision_tree")();
    }
}

// ---------------------------------------------------------------------------------------------
// Settings of the concrete trees.

bool kinds_present(py::handle kinds) {
    for (py::handle label : kinds) {
        if (!(PyUnicode_Check(label.ptr()) && bridge::str(label).empty())) {
            return true;
        }
    }
    return false;
}

py::list other_columns(py::handle x, py::handle kinds) {
    py::list out;
    for (py::handle label : x.attr("columns")) {
        if (!holds_label(kinds, label)) {
            out.append(label);
        }
    }
    return out;
}

// The column of `x` named `label`, or the one whose label reads as the same text.
py::object column_named(py::handle x, py::handle label) {
    py::object columns = x.attr("columns");
    if (!bridge::truthy(columns.attr("__contains__")(label))) {
        const std::string text = text_of(label);
        for (py::handle candidate : columns) {
            if (text_of(candidate) == text) {
                return x[candidate];
            }
        }
    }
    return x[label];
}

// The distinct values of a column as a set, every missing value counted once.
py::object category_set(py::object values) {
    py::object pd = pandas();
    py::object unique = pd.attr("unique")(values);
    py::set out;
    bool missing_seen = false;
    py::object isna = pd.attr("isna");
    for (py::handle value : unique) {
        bool missing = false;
        try {
            missing = bridge::truthy(isna(value));
        } catch (py::error_already_set &) {
        }
        if (missing) {
            if (missing_seen) {
                continue;
            }
            missing_seen = true;
        }
        out.add(value);
    }
    return out;
}

void tamrix_init(const py::object &own_cls, py::object self, py::object x, py::object y,
                 py::object mask, py::object depth, py::object min_samples, py::object max_depth,
                 py::object build, py::object segment_name, py::dict config) {
    self.attr("config") = config;
    self.attr("continuous") =
        config.contains("continuous") ? py::object(config["continuous"]) : py::object(py::list());
    self.attr("categorical") =
        config.contains("categorical") ? py::object(config["categorical"]) : py::object(py::list());
    self.attr("distance_metric") = config.contains("distance_metric")
                                       ? py::object(config["distance_metric"])
                                       : bridge::import_attr("scipy.stats", "ks_2samp");
    config["distance_metric"] = self.attr("distance_metric");
    const bool categorical = kinds_present(self.attr("categorical"));
    const bool continuous = kinds_present(self.attr("continuous"));
    if (!categorical && continuous) {
        self.attr("categorical") = other_columns(x, self.attr("continuous"));
    } else if (categorical && !continuous) {
        self.attr("continuous") = other_columns(x, self.attr("categorical"));
    } else if (!categorical && !continuous) {
        std::vector<py::object> guessed = bridge::unpack(
            bridge::import_attr("tamrix_helmsy.core.datasets.utils", "guess_cont_cat_col")(
                x, bridge::builtin("list")(x.attr("columns"))),
            2);
        self.attr("categorical") = guessed[0];
        self.attr("continuous") = guessed[1];
    }
    if (!(categorical && continuous)) {
        config["continuous"] = self.attr("continuous");
        config["categorical"] = self.attr("categorical");
    }
    if (!config.contains("cat_sets")) {
        py::dict cat_sets;
        py::object encoders =
            config.contains("encoders") ? py::object(config["encoders"]) : py::object(py::none());
        for (py::handle label : self.attr("categorical")) {
            py::object column = column_named(x, label);
            if (!encoders.is_none() && encoders.contains(label)) {
                column = encoders[label].attr("inverse_transform")(column);
            }
            cat_sets[label] = category_set(column);
        }
        config["cat_sets"] = cat_sets;
    }
    self.attr("threshold") =
        config.contains("threshold") ? py::object(config["threshold"]) : py::float_(0.05);
    config["threshold"] = self.attr("threshold");
    py::dict kwargs("x"_a = x, "y"_a = y, "mask"_a = mask, "depth"_a = depth,
                    "min_samples"_a = min_samples, "max_depth"_a = max_depth, "build"_a = build,
                    "segment_name"_a = segment_name);
    for (auto item : config) {
        kwargs[item.first] = item.second;
    }
    bridge::call(bridge::super_attr(own_cls, self, "__init__"), py::tuple(), kwargs);
}

// ---------------------------------------------------------------------------------------------
// Scores of the concrete tree.

py::tuple score_rows(py::object self, const std::vector<std::int64_t> &rows) {
    std::shared_ptr<Growth> g = growth_of(self);
    return test_rows(self, *g, rows);
}

py::object score_segment(py::object self, py::object segment) {
    py::object mask = numpy().attr("asarray")(segment, "dtype"_a = "bool");
    return score_rows(self, positions_of(mask));
}

py::object score_masked_segment(py::object self, py::object masked_segment) {
    py::object side = numpy().attr("asarray")(masked_segment, "dtype"_a = "bool");
    std::vector<std::int64_t> node_rows = positions_of(self.attr("mask"));
    std::vector<std::int64_t> selected = positions_of(side);
    if (selected.empty()) {
        return nan_pair();
    }
    py::object metric = self.attr("distance_metric");
    if (is_ks(metric) || hellinger::is_hellinger_distance(metric)) {
        std::vector<std::int64_t> rows;
        rows.reserve(selected.size());
        for (const std::int64_t i : selected) {
            rows.push_back(node_rows.at(static_cast<std::size_t>(i)));
        }
        return score_rows(self, rows);
    }
    return first_two(metric(self.attr("y"), self.attr("y_mask")[side]));
}

py::object score_split(py::object self, py::object value, py::object index, bool categorical) {
    Search s = make_search(self);
    const std::size_t column = column_index(index);
    return categorical ? own_score_categorical(s, value, column)
                       : own_score_continuous(s, value, column);
}

// ---------------------------------------------------------------------------------------------
// Listing and summary.

py::dict get_segments(py::object self, py::object simplify) {
    py::dict listing;
    if (bridge::truthy(self.attr("is_valid_segment")())) {
        py::object name = self.attr("segment_name");
        py::object key;
        if (!bridge::truthy(name)) {
            key = py::str("all");
        } else {
            key = bridge::truthy(simplify) ? py::object(self.attr("simplify_segment_name")(name))
                                           : name;
        }
        listing[key] =
            py::make_tuple(self.attr("mask"), self.attr("score"), self.attr("significance"));
    }
    for (py::handle child : self.attr("children")) {
        py::dict below = child.attr("get_segments")(simplify);
        for (auto item : below) {
            listing[item.first] = item.second;
        }
    }
    return listing;
}

// A mask as 64-bit words, for subset tests over many pairs.
struct Bits {
    std::vector<std::uint64_t> words;
    std::int64_t count = 0;
};

Bits bits_of(py::handle mask, std::size_t rows) {
    Bits b;
    b.words.assign((rows + 63) / 64, 0);
    for (const std::int64_t r : positions_of(numpy().attr("asarray")(mask, "dtype"_a = "bool"))) {
        b.words[static_cast<std::size_t>(r) / 64] |= std::uint64_t{1} << (r % 64);
        ++b.count;
    }
    return b;
}

bool is_subset(const Bits &super, const Bits &sub) {
    if (sub.count > super.count) {
        return false;
    }
    for (std::size_t i = 0; i < super.words.size(); ++i) {
        if ((sub.words[i] & ~super.words[i]) != 0) {
            return false;
        }
    }
    return true;
}

py::object consolidate(py::object self, py::object summary, py::dict masks) {
    py::object working = summary.attr("sort_values")("by"_a = "sample_size", "ascending"_a = false,
                                                     "kind"_a = "stable");
    py::list order(working.attr("index").attr("tolist")());
    py::list names(working["segment"].attr("tolist")());
    const std::size_t k = py::len(order);
    std::shared_ptr<Growth> g = growth_of(self);
    const std::size_t rows = g->rows;
    std::vector<Bits> bits;
    std::vector<std::vector<std::int64_t>> positions;
    for (std::size_t i = 0; i < k; ++i) {
        py::object mask = masks[names[i]];
        bits.push_back(bits_of(mask, rows));
        positions.push_back(positions_of(numpy().attr("asarray")(mask, "dtype"_a = "bool")));
    }
    py::object logger = root_logger();
    const bool debugging_on = debugging(logger);
    py::object threshold = self.attr("threshold");
    // The KS test draws nothing, so without debug lines a pair whose contained segment is
    // dropped already changes nothing.
    const bool skip_dropped = !debugging_on && is_ks(self.attr("distance_metric"));
    std::vector<bool> dropped(k, false);
    for (std::size_t a = 0; a < k; ++a) {
        if (debugging_on) {
            debug(logger, "Checking for subsets of |" + text_of(names[a]) + "|");
        }
        for (std::size_t c = 0; c < k; ++c) {
            if (c == a || (skip_dropped && dropped[c]) || !is_subset(bits[a], bits[c])) {
                continue;
            }
            py::tuple pair = test_rows(self, *g, positions[c], &positions[a]);
            if (debugging_on) {
                debug(logger, "|" + text_of(names[c]) + "| is " + text_of(pair[0]) +
                                  " away from |" + text_of(names[a]) + "| with significance " +
                                  text_of(pair[1]) + ".");
            }
            if (bridge::compare(pair[1], threshold, Py_GT)) {
                dropped[c] = true;
            }
        }
    }
    py::list kept;
    for (std::size_t i = 0; i < k; ++i) {
        if (!dropped[i]) {
            kept.append(order[i]);
        }
    }
    return summary.attr("loc")[kept].attr("reset_index")("drop"_a = true);
}

py::object get_demographic_summary(py::object self, py::object merge) {
    py::dict listing = self.attr("get_segments")();
    py::list names, triples, scores;
    for (auto item : listing) {
        names.append(item.first);
        triples.append(item.second);
        scores.append(py::reinterpret_borrow<py::object>(item.second)[py::int_(1)]);
    }
    py::list order(bridge::builtin("sorted")(bridge::builtin("range")(py::len(names)),
                                             "key"_a = scores.attr("__getitem__"),
                                             "reverse"_a = true));
    py::object np = numpy();
    py::list segment, size, distance, pvalue;
    py::object masks_column = np.attr("empty")(py::len(order), "dtype"_a = "object");
    py::dict masks;
    std::size_t i = 0;
    for (py::handle index : order) {
        py::object name = names[index];
        py::object triple = triples[index];
        py::object mask = triple[py::int_(0)];
        segment.append(name);
        size.append(py::int_(np.attr("sum")(mask)));
        distance.append(triple[py::int_(1)]);
        pvalue.append(triple[py::int_(2)]);
        bridge::set_item(masks_column, py::int_(i++), mask);
        masks[name] = mask;
    }
    py::object frame = pandas().attr("DataFrame")();
    bridge::set_item(frame, py::str("segment"), segment);
    bridge::set_item(frame, py::str("sample_size"), size);
    bridge::set_item(frame, py::str("distance"), distance);
    bridge::set_item(frame, py::str("pvalue"), pvalue);
    bridge::set_item(frame, py::str("segment_mask"), masks_column);
    if (!bridge::truthy(merge)) {
        return frame;
    }
    return consolidate(self, frame, masks);
}

constexpr const char *kBaseDoc =
    "A node of the demographic segmentation tree: a segment of the rows of a feature frame.\n"
    "\n"
    "    The node's boolean `mask` selects its rows, `segment_name` is its rule and `score` and\n"
    "    `significance` compare its target values with those of all rows. The whole tree grows\n"
    "    inside the root's constructor.\n"
    "    ";

constexpr const char *kInitParams =
    "self, x: pd.DataFrame, y, mask: np.ndarray = _EMPTY_MASK, depth: int = 0, "
    "min_samples: int = 2, max_depth: int = -1, build: bool = True, segment_name: str = '', "
    "**kwargs";

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The demographic segmentation tree of the exploratory bias pipeline";
    bridge::postpone_annotations(m);
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_module_as(m, "logging");
    bridge::import_names(m, "abc", {"ABC"});
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "Tuple"});
    bridge::import_names(m, "scipy.stats", {"ks_2samp"});
    // The default mask, made once for the class: empty means every row.
    m.attr("_EMPTY_MASK") = numpy().attr("array")(py::list());
    auto base_cls = std::make_shared<py::object>();
    auto tamrix_base_cls = std::make_shared<py::object>();

    *base_cls =
        ClassDef("BaseEDADecisionTree")
            .bases("ABC")
            .doc(kBaseDoc)
            .method(Function("__init__", kInitParams)
                        .returns("None")
                        .impl([](py::object self, py::object x, py::object y, py::object mask,
                                 py::object depth, py::object min_samples, py::object max_depth,
                                 py::object build, py::object segment_name, py::dict) {
                            base_init(self, x, y, mask, depth, min_samples, max_depth, build,
                                      segment_name);
                        }))
            .abstractmethod(Function("is_categorical", "self, acolumn: str")
                                .returns("bool")
                                .doc("Whether the column is split by a category value.")
                                .impl([](py::object, py::object) { return false; }))
            .abstractmethod(Function("is_continuous", "self, acolumn: str")
                                .returns("bool")
                                .doc("Whether the column is split by a threshold.")
                                .impl([](py::object, py::object) { return true; }))
            .abstractmethod(Function("calculate_score", "self")
                                .returns("Tuple[float, float]")
                                .doc("The node's (distance, significance).")
                                .impl([](py::object) { return py::make_tuple(0.0, 1.0); }))
            .abstractmethod(Function("find_best_split", "self")
                                .returns("Tuple[float, Any, Any]")
                                .doc("(split score, column position, split value) of the node's "
                                     "best split, or (-inf, None, None) without one.")
                                .impl([](py::object) { return py::none(); }))
            .method(Function("is_valid_segment", "self")
                        .returns("bool")
                        .doc("Whether the node is reported as a segment.")
                        .impl([](py::object) { return false; }))
            .method(Function("isleaf", "self")
                        .returns("bool")
                        .doc("Whether the node has no children.")
                        .impl([](py::object self) { return py::len(self.attr("children")) == 0; }))
            .method(Function("stop_split", "self")
                        .returns("bool")
                        .doc("Whether the node stays a leaf: too few rows, deep enough, or an "
                             "infinite score.")
                        .impl(&decisiontree::stop_split))
            .method(Function("build_decision_tree", "self")
                        .returns("None")
                        .doc("Grows the node's subtree: finds its best split and builds the two "
                             "children, each growing its own subtree.")
                        .impl([](py::object self) { build_decision_tree(self); }))
            .method(Function("get_segments", "self, simplify: bool = True")
                        .returns("Dict[str, Tuple[np.ndarray, float, float]]")
                        .doc("The valid segments of the node and its descendants: name -> "
                             "(mask, distance, significance), the root named \"all\".")
                        .impl(&get_segments))
            .method(Function("simplify_segment_name", "self, asegment_name: str")
                        .returns("str")
                        .doc("The rule with one condition per column: tightest bounds, merged "
                             "exclusions or the fewer remaining categories; a name that does not "
                             "parse is returned as it is.")
                        .impl(&simplify_name))
            .build(m);

    *tamrix_base_cls =
        ClassDef("TamrixBaseEDADecisionTree")
            .bases("BaseEDADecisionTree")
            .doc("The demographic segmentation tree's settings (`config`), column kinds, split "
                 "search and segment validity; the scores are the subclass's.")
            .method(Function("__init__", kInitParams)
                        .returns("None")
                        .impl([tamrix_base_cls](
                                  py::object self, py::object x, py::object y, py::object mask,
                                  py::object depth, py::object min_samples, py::object max_depth,
                                  py::object build, py::object segment_name, py::dict kwargs) {
                            GrowthScope scope(x, y);
                            tamrix_init(*tamrix_base_cls, self, x, y, mask, depth, min_samples,
                                        max_depth, build, segment_name, kwargs);
                        }))
            .method(Function("is_categorical", "self, acolumn")
                        .returns("bool")
                        .doc("Whether the column is listed as categorical (by value or text).")
                        .impl([](py::object self, py::object column) {
                            return holds_label(self.attr("categorical"), column);
                        }))
            .method(Function("is_continuous", "self, acolumn")
                        .returns("bool")
                        .doc("Whether the column is listed as continuous (by value or text).")
                        .impl([](py::object self, py::object column) {
                            return holds_label(self.attr("continuous"), column);
                        }))
            .method(Function("is_valid_segment", "self")
                        .returns("bool")
                        .doc("Whether the node's significance is below the threshold and it has "
                             "at least min_samples rows.")
                        .impl([](py::object self) {
                            return bridge::compare(self.attr("significance"),
                                                   self.attr("threshold"), Py_LT) &&
                                   bridge::compare(self.attr("number_of_samples"),
                                                   self.attr("min_samples"), Py_GE);
                        }))
            .method(Function("find_best_split", "self")
                        .returns("Tuple[float, Any, Any]")
                        .doc("(split score, column position, split value) of the node's best "
                             "split, or (-inf, None, None) when no candidate splits its rows.")
                        .impl(&find_best_split))
            .abstractmethod(Function("score_split_categorical", "self, split_value, "
                                                                "split_col_idx: int")
                                .returns("float")
                                .doc("The score of splitting the node at a category value.")
                                .impl([](py::object, py::object, py::object) { return 0.0; }))
            .abstractmethod(Function("score_split_continuous", "self, split_value: float, "
                                                               "split_col_idx: int")
                                .returns("float")
                                .doc("The score of splitting the node at a threshold.")
                                .impl([](py::object, py::object, py::object) { return 0.0; }))
            .abstractmethod(
                Function("score_segment", "self, segment")
                    .returns("Tuple[float, float]")
                    .doc("The (distance, significance) of a segment.")
                    .impl([](py::object, py::object) { return py::make_tuple(0.0, 1.0); }))
            .build(m);

    py::object tree =
        ClassDef("TamrixEDADecisionTree")
            .bases("TamrixBaseEDADecisionTree")
            .doc("The demographic segmentation tree: segments whose target values differ from "
                 "those of all rows by a two-sample test (Kolmogorov-Smirnov by default).")
            .method(Function("get_demographic_summary", "self, merge_subsegments: bool = True")
                        .returns("pd.DataFrame")
                        .doc("The listed segments as a table (segment, sample_size, distance, "
                             "pvalue, segment_mask); by default without the segments that lie "
                             "inside another and cannot be told apart from it.")
                        .impl(&get_demographic_summary))
            .method(Function("_score_masked_segment", "self, masked_segment")
                        .returns("Tuple[float, float]")
                        .doc("The metric's pair for the node's rows selected by a mask over "
                             "them.")
                        .impl(&score_masked_segment))
            .method(Function("score_split_categorical", "self, split_value, split_col_idx: int")
                        .returns("float")
                        .doc("The larger distance of the two sides of a category split, 0.0 when "
                             "a side has fewer than 2 rows.")
                        .impl([](py::object self, py::object value, py::object index) {
                            return score_split(self, value, index, true);
                        }))
            .method(
                Function("score_split_continuous", "self, split_value: float, split_col_idx: int")
                    .returns("float")
                    .doc("The larger distance of the two sides of a threshold split, 0.0 "
                         "when a side has fewer than 2 rows.")
                    .impl([](py::object self, py::object value, py::object index) {
                        return score_split(self, value, index, false);
                    }))
            .method(Function("score_segment", "self, segment")
                        .returns("Tuple[float, float]")
                        .doc("The metric's pair for all target values against those of a "
                             "segment; (NaN, NaN) for a segment without rows.")
                        .impl(&score_segment))
            .method(Function("calculate_score", "self")
                        .returns("Tuple[float, float]")
                        .doc("The node's pair: score_segment of its own mask.")
                        .impl([](py::object self) {
                            return self.attr("score_segment")(self.attr("mask"));
                        }))
            .build(m);
    for (const char *name :
         {"_score_masked_segment", "score_split_categorical", "score_split_continuous"}) {
        own_hooks()[name] = tree.attr("__dict__")[name];
    }
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.algorithms.eda_decisiontree",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::algorithms::eda_decisiontree
