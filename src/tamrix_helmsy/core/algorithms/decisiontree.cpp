// tamrix_helmsy.core.algorithms.decisiontree: the recursive bias-issue trees.
//
// Every node of these trees is a tree object of the concrete class over a boolean row mask of
// the whole feature table. Constructing a node scores it and grows its whole subtree: the node
// asks its own hooks for its best split and constructs one child of its own class per branch,
// each child growing its subtree inside its constructor, so the whole tree exists when the
// root's constructor returns. Every hook is looked up on the node, so a subclass written in
// Python replaces any of them. `TamrixBaseDecisionTree` resolves the settings once, at the
// root, and hands them to every child through `config`; the proxy, correlation and skew trees
// supply the scores.
//
// The split search reads each column once per growth (numbers, category codes and the rows in
// order of value) and, with the library's own measures and hooks, scores all candidates of a
// node's column in one pass of a kernel (kernels/issue_tree.hpp) without the GIL, the columns
// side by side: the parts of a threshold sweep grow row by row, the categories of a column are
// counted at once. Cramér's V, the rank-biserial coefficient and the skew come out exactly as
// the measures' own calls give them; Pearson's r comes with a bound on NumPy's rounding, and
// the candidates that the bounds cannot rank (the best one and any within reach of it) are
// scored by the hooks' own calls, so the tree is the one the measures' own values grow. A
// user's measure or hook, data the kernels do not read, or the root logger at debug level (whose
// records show every call's value) take the hooks' own calls throughout.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/keywords.hpp"
#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/issue_tree.hpp"
#include "kernels/parallel.hpp"
#include "kernels/segment_stats.hpp"
#include "kernels/tree_split.hpp"
#include "tamrix_helmsy/core/algorithms/decisiontree_internal.hpp"

namespace tamrix_helmsy::core::algorithms::decisiontree {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
namespace it = kernels::issue_tree;
namespace seg = kernels::segment_stats;
namespace ts = kernels::tree_split;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kExactIntegers = 9007199254740992.0; // 2^53

using bridge::numpy;
using bridge::pandas;

py::object root_logger() { return bridge::import_attr("logging", "getLogger")(); }
bool debugging(const py::object &logger) { return bridge::truthy(logger.attr("isEnabledFor")(10)); }
void debug(const py::object &logger, const std::string &text) { logger.attr("debug")(text); }

std::string text_of(py::handle value) { return bridge::str(value); }

py::object float64(double value) { return bridge::import_attr("numpy", "float64")(value); }

// a + b and a * b with the host's arithmetic.
py::object plus(py::handle a, py::handle b) {
    PyObject *result = PyNumber_Add(a.ptr(), b.ptr());
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

py::object times(py::handle a, py::handle b) {
    PyObject *result = PyNumber_Multiply(a.ptr(), b.ptr());
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

bool is_nan(py::handle value) {
    if (PyFloat_Check(value.ptr())) {
        return std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
    }
    try {
        return bridge::compare(value, value, Py_NE);
    } catch (py::error_already_set &) {
        return false;
    }
}

bool contains(py::handle container, py::handle item) {
    if (container.is_none()) {
        return false;
    }
    const int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

py::object bool_array(const std::vector<std::uint8_t> &flags) {
    py::object array = numpy().attr("zeros")(flags.size(), "dtype"_a = "bool");
    auto buffer = bridge::ArrayBuffer::of(array, true);
    std::copy(flags.begin(), flags.end(), reinterpret_cast<std::uint8_t *>(buffer->data()));
    return array;
}

// A boolean array's bytes, or nothing for another kind or layout.
std::optional<std::vector<std::uint8_t>> bytes_of(py::handle array, std::size_t size) {
    auto buffer = bridge::ArrayBuffer::of(array);
    if (!buffer || buffer->kind() != 'b' || buffer->itemsize() != 1 || buffer->ndim() != 1 ||
        buffer->shape(0) != size) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out(size);
    const char *data = buffer->data();
    const std::ptrdiff_t stride = buffer->stride(0);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = data[static_cast<std::ptrdiff_t>(i) * stride] != 0 ? 1 : 0;
    }
    return out;
}

// `values <op> value` element by element as a plain boolean array, a missing result (pandas'
// NA) counting as false.
py::object compare_all(py::handle values, const char *op, py::handle value) {
    py::object result = py::reinterpret_borrow<py::object>(values).attr(op)(value);
    py::object np = numpy();
    if (py::isinstance(result, pandas().attr("Series"))) {
        if (bridge::compare(result.attr("dtype"), np.attr("dtype")("bool"), Py_EQ)) {
            return result.attr("to_numpy")();
        }
        return result.attr("to_numpy")("dtype"_a = "bool", "na_value"_a = false);
    }
    py::object array = np.attr("asarray")(result);
    if (!bridge::compare(array.attr("dtype"), np.attr("dtype")("bool"), Py_EQ)) {
        array = np.attr("asarray")(array, "dtype"_a = "bool");
    }
    if (py::int_(array.attr("ndim")).cast<int>() == 0) {
        array = np.attr("full")(py::len(values), array.attr("item")(), "dtype"_a = "bool");
    }
    return array;
}

// ---------------------------------------------------------------------------------------------
// Reading a column. The trees hand the measures and NumPy the values of a column as one NumPy
// array: whole numbers and booleans as int64, other numbers as float64 (a missing value as
// NaN, so pandas' nullable numbers read as float64 when a value is missing), and anything else
// as objects with NaN for a missing value (text, categories of text, pandas' strings).

enum class ReadKind { Int, Float, Other };

struct Read {
    py::object values;
    ReadKind kind = ReadKind::Other;
    std::vector<double> numbers;        // Int and Float: as doubles, NaN missing
    std::vector<std::int64_t> integers; // Int
    bool exact = true;                  // Int: every value keeps its value as a double
};

Read numbers_read(py::object array, ReadKind kind) {
    Read r;
    py::object np = numpy();
    r.kind = kind;
    r.values = np.attr("ascontiguousarray")(array, "dtype"_a =
                                                       kind == ReadKind::Int ? "int64" : "float64");
    auto buffer = bridge::ArrayBuffer::of(r.values);
    const std::size_t n = buffer->shape(0);
    r.numbers.resize(n);
    if (kind == ReadKind::Int) {
        const auto *data = reinterpret_cast<const std::int64_t *>(buffer->data());
        r.integers.assign(data, data + n);
        for (std::size_t i = 0; i < n; ++i) {
            r.numbers[i] = static_cast<double>(data[i]);
            if (std::fabs(r.numbers[i]) > kExactIntegers) {
                r.exact = false;
            }
        }
    } else {
        const auto *data = reinterpret_cast<const double *>(buffer->data());
        r.numbers.assign(data, data + n);
    }
    return r;
}

Read other_read(py::object array) {
    py::object np = numpy();
    py::object values = np.attr("array")(array, "dtype"_a = "object");
    if (py::int_(values.attr("ndim")).cast<int>() == 1 && py::len(values) > 0) {
        py::object missing = pandas().attr("isna")(values);
        if (bridge::truthy(missing.attr("any")())) {
            bridge::set_item(values, missing, np.attr("nan"));
        }
    }
    Read r;
    r.values = values;
    return r;
}

Read read_values(py::handle source, int depth = 0) {
    py::object np = numpy();
    py::object pd = pandas();
    py::object values = py::reinterpret_borrow<py::object>(source);
    if (!py::isinstance(values, pd.attr("Series")) && !py::isinstance(values, pd.attr("Index")) &&
        !py::isinstance(values, np.attr("ndarray"))) {
        values = np.attr("asarray")(values);
    }
    py::object dtype = values.attr("dtype");
    if (py::isinstance(dtype, np.attr("dtype"))) {
        py::object array = np.attr("asarray")(values);
        const std::string kind = text_of(dtype.attr("kind"));
        if (py::int_(array.attr("ndim")).cast<int>() != 1) {
            Read r;
            r.values = array;
            return r;
        }
        if (kind == "b" || kind == "i") {
            return numbers_read(array, ReadKind::Int);
        }
        if (kind == "u") {
            const bool wide =
                py::len(array) > 0 &&
                bridge::compare(array.attr("max")(),
                                py::int_(std::numeric_limits<std::int64_t>::max()), Py_GT);
            return numbers_read(array, wide ? ReadKind::Float : ReadKind::Int);
        }
        if (kind == "f") {
            return numbers_read(array, ReadKind::Float);
        }
        if (kind == "O" && depth == 0) {
            const std::string inferred = text_of(
                bridge::import_attr("pandas.api.types", "infer_dtype")(array, "skipna"_a = true));
            if (inferred == "integer" || inferred == "floating" ||
                inferred == "mixed-integer-float" || inferred == "boolean") {
                try {
                    py::object converted = pd.attr("to_numeric")(pd.attr("Series")(array));
                    Read r = read_values(converted, depth + 1);
                    if (r.kind != ReadKind::Other) {
                        return r;
                    }
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) {
                        throw;
                    }
                }
            }
            return other_read(array);
        }
        if (kind == "O" || kind == "S" || kind == "U") {
            return other_read(array);
        }
        Read r; // datetimes, durations, complex numbers: as they are
        r.values = array;
        return r;
    }
    // pandas' extension types
    py::object kind_attr = py::getattr(dtype, "kind", py::none());
    const std::string kind = kind_attr.is_none() ? "O" : text_of(kind_attr);
    if (py::hasattr(dtype, "numpy_dtype") && kind.size() == 1 &&
        std::string("iufb").find(kind) != std::string::npos) {
        if (bridge::truthy(values.attr("isna")().attr("any")())) {
            return numbers_read(
                values.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = np.attr("nan")),
                ReadKind::Float);
        }
        if (kind == "f") {
            return numbers_read(values.attr("to_numpy")("dtype"_a = "float64"), ReadKind::Float);
        }
        if (kind == "u") {
            return read_values(values.attr("to_numpy")("dtype"_a = "uint64"), depth + 1);
        }
        return numbers_read(values.attr("to_numpy")("dtype"_a = "int64"), ReadKind::Int);
    }
    if (py::isinstance(dtype, pd.attr("CategoricalDtype"))) {
        return read_values(np.attr("asarray")(values), depth + 1);
    }
    try {
        return other_read(
            values.attr("to_numpy")("dtype"_a = "object", "na_value"_a = np.attr("nan")));
    } catch (py::error_already_set &) {
        return other_read(np.attr("asarray")(values, "dtype"_a = "object"));
    }
}

bool numeric(const Read &r) { return r.kind != ReadKind::Other; }

// ---------------------------------------------------------------------------------------------
// What one growth reads once: the columns of the feature table and the label vector, with the
// category codes, value orders and group flags the kernels need. The root's constructor opens
// a scope for its table and labels (the tree-segment step one for all its trees); every node
// constructed inside it finds them. Outside a scope an operation reads what it needs afresh.

struct Data {
    py::object source;
    std::optional<Read> read;
    int split_state = 0;                   // 0 not made, 1 made, 2 not possible
    std::vector<std::int32_t> split_codes; // pandas' factorize: first appearance, -1 missing
    std::size_t split_distinct = 0;
    int codes_state = 0;
    seg::Codes codes; // ascending order of the values, -1 missing
    bool order_made = false;
    std::vector<std::int64_t> order; // rows with a present number, ascending by it
};

const Read &read_of(Data &d) {
    if (!d.read) {
        d.read = read_values(d.source);
    }
    return *d.read;
}

// Category codes of the column's own values for the equality splits, when they number the
// values exactly as pandas' unique lists them (a column with missing values of several kinds,
// or unhashable values, takes the hooks' own calls).
const Data *split_codes_of(Data &d) {
    if (d.split_state == 0) {
        d.split_state = 2;
        try {
            py::object pd = pandas();
            std::vector<py::object> parts = bridge::unpack(pd.attr("factorize")(d.source), 2);
            py::object codes = numpy().attr("ascontiguousarray")(parts[0], "dtype"_a = "int32");
            auto buffer = bridge::ArrayBuffer::of(codes);
            const auto *data = reinterpret_cast<const std::int32_t *>(buffer->data());
            const std::size_t n = buffer->shape(0);
            d.split_codes.assign(data, data + n);
            d.split_distinct = py::len(parts[1]);
            const bool missing = std::any_of(d.split_codes.begin(), d.split_codes.end(),
                                             [](std::int32_t c) { return c < 0; });
            const std::size_t listed = py::len(pd.attr("unique")(d.source));
            if (listed == d.split_distinct + (missing ? 1 : 0)) {
                d.split_state = 1;
            } else {
                d.split_codes.clear();
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) {
                throw;
            }
        }
    }
    return d.split_state == 1 ? &d : nullptr;
}

// Codes in the ascending order of the read values (the order of pandas' cross tables): numbers,
// or text alone; nothing for other values.
const seg::Codes *measure_codes_of(Data &d) {
    if (d.codes_state == 0) {
        d.codes_state = 2;
        const Read &r = read_of(d);
        if (numeric(r) && r.exact) {
            d.codes = seg::codes_of(seg::Column{r.numbers.data(), 1}, r.numbers.size());
            d.codes_state = 1;
        } else if (!numeric(r) && py::int_(r.values.attr("ndim")).cast<int>() == 1) {
            const std::string inferred = text_of(bridge::import_attr(
                "pandas.api.types", "infer_dtype")(r.values, "skipna"_a = true));
            if (inferred == "string") {
                std::vector<py::object> parts =
                    bridge::unpack(pandas().attr("factorize")(r.values, "sort"_a = true), 2);
                py::object codes = numpy().attr("ascontiguousarray")(parts[0], "dtype"_a = "int32");
                auto buffer = bridge::ArrayBuffer::of(codes);
                const auto *data = reinterpret_cast<const std::int32_t *>(buffer->data());
                d.codes.code.assign(data, data + buffer->shape(0));
                d.codes.distinct = py::len(parts[1]);
                d.codes_state = 1;
            }
        }
    }
    return d.codes_state == 1 ? &d.codes : nullptr;
}

const std::vector<std::int64_t> &order_of(Data &d) {
    if (!d.order_made) {
        const std::vector<double> &v = read_of(d).numbers;
        for (std::size_t r = 0; r < v.size(); ++r) {
            if (!std::isnan(v[r])) {
                d.order.push_back(static_cast<std::int64_t>(r));
            }
        }
        std::stable_sort(d.order.begin(), d.order.end(), [&](std::int64_t a, std::int64_t b) {
            return v[static_cast<std::size_t>(a)] < v[static_cast<std::size_t>(b)];
        });
        d.order_made = true;
    }
    return d.order;
}

struct GroupFlags {
    py::object label, privileged, unprivileged;
    std::vector<std::uint8_t> a, b;
};

struct Frame {
    py::object x;
    std::size_t rows = 0;
    std::vector<std::unique_ptr<Data>> columns;
    std::vector<std::unique_ptr<GroupFlags>> groups;
    std::unique_ptr<kernels::parallel::Pool> pool;
};

struct PositiveFlags {
    py::object positive;
    std::vector<std::uint8_t> flags;
};

struct Target {
    py::object y;
    Data data;
    std::optional<std::size_t> distinct;
    std::vector<std::unique_ptr<PositiveFlags>> positives;
};

thread_local std::vector<std::shared_ptr<Frame>> t_frames;
thread_local std::vector<std::shared_ptr<Target>> t_targets;

std::shared_ptr<Frame> new_frame(py::handle x) {
    auto f = std::make_shared<Frame>();
    f->x = py::reinterpret_borrow<py::object>(x);
    f->rows = py::len(x);
    f->columns.resize(py::len(x.attr("columns")));
    return f;
}

std::shared_ptr<Target> new_target(py::handle y) {
    auto t = std::make_shared<Target>();
    t->y = py::reinterpret_borrow<py::object>(y);
    t->data.source = t->y;
    return t;
}

std::shared_ptr<Frame> frame_of(py::handle x) {
    for (auto it = t_frames.rbegin(); it != t_frames.rend(); ++it) {
        if ((*it)->x.is(x)) {
            return *it;
        }
    }
    return new_frame(x);
}

std::shared_ptr<Target> target_of(py::handle y) {
    for (auto it = t_targets.rbegin(); it != t_targets.rend(); ++it) {
        if ((*it)->y.is(y)) {
            return *it;
        }
    }
    return new_target(y);
}

bool push_frame(py::handle x) {
    for (const auto &f : t_frames) {
        if (f->x.is(x)) {
            return false;
        }
    }
    t_frames.push_back(new_frame(x));
    return true;
}

bool push_target(py::handle y) {
    for (const auto &t : t_targets) {
        if (t->y.is(y)) {
            return false;
        }
    }
    t_targets.push_back(new_target(y));
    return true;
}

Data &column_data(Frame &f, std::size_t index) {
    auto &slot = f.columns.at(index);
    if (!slot) {
        slot = std::make_unique<Data>();
        slot->source = f.x.attr(
            "iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(index))];
    }
    return *slot;
}

// The privileged and unprivileged rows of the whole table: NumPy's isin of the protected
// column's values in each group's values.
const GroupFlags &group_flags(Frame &f, py::handle label, py::handle privileged,
                              py::handle unprivileged) {
    for (const auto &g : f.groups) {
        if (g->privileged.is(privileged) && g->unprivileged.is(unprivileged) &&
            (g->label.is(label) || bridge::compare(g->label, label, Py_EQ))) {
            return *g;
        }
    }
    auto g = std::make_unique<GroupFlags>();
    g->label = py::reinterpret_borrow<py::object>(label);
    g->privileged = py::reinterpret_borrow<py::object>(privileged);
    g->unprivileged = py::reinterpret_borrow<py::object>(unprivileged);
    py::object values = read_values(f.x[label]).values;
    py::object isin = numpy().attr("isin");
    g->a = *bytes_of(numpy().attr("asarray")(isin(values, privileged), "dtype"_a = "bool"), f.rows);
    g->b =
        *bytes_of(numpy().attr("asarray")(isin(values, unprivileged), "dtype"_a = "bool"), f.rows);
    f.groups.push_back(std::move(g));
    return *f.groups.back();
}

const std::vector<std::uint8_t> &positive_flags(Target &t, py::handle positive) {
    for (const auto &p : t.positives) {
        if (p->positive.is(positive)) {
            return p->flags;
        }
    }
    auto p = std::make_unique<PositiveFlags>();
    p->positive = py::reinterpret_borrow<py::object>(positive);
    py::object values = read_of(t.data).values;
    p->flags = *bytes_of(compare_all(values, "__eq__", positive), py::len(values));
    t.positives.push_back(std::move(p));
    return t.positives.back()->flags;
}

// Whether the whole label vector holds exactly two distinct values.
bool binary_target(Target &t) {
    if (!t.distinct) {
        t.distinct = py::len(pandas().attr("unique")(numpy().attr("asarray")(t.y)));
    }
    return *t.distinct == 2;
}

class Scope {
public:
    Scope(py::handle x, py::handle y) : frame_(push_frame(x)), target_(push_target(y)) {}
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;
    ~Scope();

private:
    bool frame_, target_;
};

// ---------------------------------------------------------------------------------------------
// The rows of the node being worked on, kept while a growth runs (a split search asks for them
// once per candidate on the hooks' own road).

struct NodeView {
    py::object node, mask;
    std::vector<std::int64_t> rows;
    py::object positions; // int64 array of the rows
    py::dict taken;       // column index (or None for the labels) -> values at the rows
    py::dict raw;         // column index -> the node's column of x_mask
};

thread_local std::shared_ptr<NodeView> t_view;

void clear_view_if_idle() {
    if (t_frames.empty() && t_targets.empty()) {
        t_view.reset();
    }
}

Scope::~Scope() {
    if (frame_) {
        t_frames.pop_back();
    }
    if (target_) {
        t_targets.pop_back();
    }
    clear_view_if_idle();
}

std::shared_ptr<NodeView> view_of(py::handle self) {
    py::object mask = self.attr("mask");
    if (t_view && t_view->node.is(self) && t_view->mask.is(mask)) {
        return t_view;
    }
    auto v = std::make_shared<NodeView>();
    v->node = py::reinterpret_borrow<py::object>(self);
    v->mask = mask;
    py::object np = numpy();
    v->positions = np.attr("ascontiguousarray")(np.attr("flatnonzero")(mask), "dtype"_a = "int64");
    auto buffer = bridge::ArrayBuffer::of(v->positions);
    const auto *data = reinterpret_cast<const std::int64_t *>(buffer->data());
    v->rows.assign(data, data + buffer->shape(0));
    if (!t_frames.empty() || !t_targets.empty()) {
        t_view = v;
    }
    return v;
}

// The node's values of column `index` of x as the measures read them.
py::object node_values(const std::shared_ptr<NodeView> &v, Frame &f, std::size_t index) {
    py::int_ key(index);
    if (!v->taken.contains(key)) {
        v->taken[key] = read_of(column_data(f, index)).values.attr("take")(v->positions);
    }
    return v->taken[key];
}

py::object node_labels(const std::shared_ptr<NodeView> &v, Target &t) {
    if (!v->taken.contains(py::none())) {
        v->taken[py::none()] = read_of(t.data).values.attr("take")(v->positions);
    }
    return v->taken[py::none()];
}

// The node's column of x_mask, as pandas holds it.
py::object node_column(const std::shared_ptr<NodeView> &v, std::size_t index) {
    py::int_ key(index);
    if (!v->raw.contains(key)) {
        v->raw[key] = v->node.attr("x_mask").attr(
            "iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), key)];
    }
    return v->raw[key];
}

py::object node_flags(const std::shared_ptr<NodeView> &v, const std::vector<std::uint8_t> &flags) {
    std::vector<std::uint8_t> out(v->rows.size());
    for (std::size_t i = 0; i < v->rows.size(); ++i) {
        out[i] = flags[static_cast<std::size_t>(v->rows[i])];
    }
    return bool_array(out);
}

// ---------------------------------------------------------------------------------------------
// The library's own hooks, to know when the kernels may answer for them.

enum class Kind { None, Proxy, Correlation, Skew };

py::dict &own_hooks() {
    static py::dict *hooks = new py::dict();
    return *hooks;
}

// The tree kind whose own `name` the node reaches, or None when its class or the instance
// replaced it.
Kind own_kind(py::handle node, const char *name) {
    py::object instance = py::getattr(node, "__dict__", py::none());
    if (!instance.is_none() && py::dict(instance).contains(name)) {
        return Kind::None;
    }
    py::object found = py::getattr(py::type::of(node), name, py::none());
    if (found.is_none()) {
        return Kind::None;
    }
    py::object kind = own_hooks().attr("get")(found, py::none());
    return kind.is_none() ? Kind::None : static_cast<Kind>(kind.cast<int>());
}

void register_own(py::handle cls, const char *name, Kind kind) {
    own_hooks()[cls.attr("__dict__")[name]] = py::int_(static_cast<int>(kind));
}

std::optional<it::Measure> own_measure(py::handle measure) {
    const char *module = "tamrix_helmsy.core.measures.measures";
    if (measure.is(bridge::import_attr(module, "pearsons")) ||
        measure.is(bridge::import_attr(module, "pointbiserial"))) {
        return it::Measure::Pearson;
    }
    if (measure.is(bridge::import_attr(module, "cramersv"))) {
        return it::Measure::CramersV;
    }
    if (measure.is(bridge::import_attr(module, "rankbiserial"))) {
        return it::Measure::RankBiserial;
    }
    return std::nullopt;
}

// min_samples as the kernels compare counts with it, when it is a plain number.
std::optional<double> plain_number(py::handle value) {
    if (PyBool_Check(value.ptr())) {
        return std::nullopt;
    }
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) {
        const double v = PyFloat_AsDouble(value.ptr());
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        if (std::fabs(v) > kExactIntegers) {
            return std::nullopt;
        }
        return v;
    }
    return std::nullopt;
}

} // namespace

SharedReads::SharedReads(py::handle x, std::initializer_list<py::handle> ys) {
    frames_ = push_frame(x) ? 1 : 0;
    for (py::handle y : ys) {
        targets_ += push_target(y) ? 1 : 0;
    }
}

SharedReads::~SharedReads() {
    for (std::size_t i = 0; i < frames_; ++i) {
        t_frames.pop_back();
    }
    for (std::size_t i = 0; i < targets_; ++i) {
        t_targets.pop_back();
    }
    clear_view_if_idle();
}

// The stop rules of a recursive tree: too few rows, deep enough, or an infinite score.
bool stop_split(py::object self) {
    py::object min_samples = self.attr("min_samples");
    py::object max_depth = self.attr("max_depth");
    if (bridge::compare(min_samples, py::int_(0), Py_GT) &&
        bridge::compare(self.attr("number_of_samples"), min_samples, Py_LT)) {
        return true;
    }
    if (bridge::compare(max_depth, py::int_(0), Py_GT) &&
        bridge::compare(self.attr("depth"), max_depth, Py_GE)) {
        return true;
    }
    return bridge::compare(self.attr("score"), py::float_(kInf), Py_EQ);
}

namespace {

// ---------------------------------------------------------------------------------------------
// BaseDecisionTree: fields, growth, children and listings.

py::object mask_array(py::object x, py::object mask) {
    py::object np = numpy();
    if (py::len(mask) == 0) {
        return np.attr("ones")(py::len(x), "dtype"_a = "bool");
    }
    if (py::isinstance(mask, pandas().attr("Series"))) {
        mask = mask.attr("to_numpy")();
    }
    py::object array = np.attr("asarray")(mask);
    if (!bridge::compare(array.attr("dtype"), np.attr("dtype")("bool"), Py_EQ)) {
        array = np.attr("asarray")(array, "dtype"_a = "bool");
    }
    return array;
}

void base_init(py::object self, py::object x, py::object y, py::object mask, py::object depth,
               py::object min_samples, py::object max_depth, py::object build,
               py::object segment_name) {
    py::object np = numpy();
    self.attr("x") = x;
    self.attr("y") = y;
    mask = mask_array(x, mask);
    self.attr("mask") = mask;
    self.attr("children") = py::list();
    self.attr("score") = py::float_(kNaN);
    self.attr("split_column") = py::none();
    self.attr("split_items") = py::list();
    self.attr("depth") = depth;
    self.attr("min_samples") = min_samples;
    self.attr("max_depth") = max_depth;
    self.attr("number_of_samples") = py::int_(np.attr("count_nonzero")(mask));
    self.attr("number_of_features") = py::int_(x.attr("shape")[py::int_(1)]);
    self.attr("x_mask") = x.attr("iloc")[mask];
    self.attr("y_mask") = y[mask];
    self.attr("segment_name") = segment_name;
    self.attr("initialize_score_measure")();
    self.attr("score") = self.attr("calculate_score")();
    if (bridge::truthy(build)) {
        py::object logger = root_logger();
        if (debugging(logger)) {
            const std::string tail = text_of(self.attr("number_of_samples")) +
                                     " samples and score = " + text_of(self.attr("score"));
            const std::string name = text_of(segment_name);
            debug(logger, !name.empty() ? "Expanding node for " + name + " with " + tail
                                        : "Expanding root with " + tail);
        }
        self.attr("build_decision_tree")();
    }
}

// The branch test over every row of x: a threshold on the column's numbers (a missing value
// on neither side), or equality with the column's values as pandas compares them.
py::object branch_test(py::object self, std::size_t column, const char *op, py::handle value) {
    py::object x = self.attr("x");
    std::shared_ptr<Frame> f = frame_of(x);
    Data &d = column_data(*f, column);
    if (std::string(op) != "__eq__") {
        const Read &r = read_of(d);
        if (numeric(r)) {
            return compare_all(r.values, op, value);
        }
    }
    return compare_all(d.source, op, value);
}

void create_split_node(py::object self, std::size_t column, py::handle value, const char *op,
                       const char *symbol, bool quote, const py::object &logger,
                       bool debugging_on) {
    py::object x = self.attr("x");
    py::object column_name = x.attr("columns")[py::int_(column)];
    py::object config = py::getattr(self, "config", py::dict());
    std::string value_text = text_of(value);
    if (contains(config, py::str("encoders"))) {
        py::object encoders = config["encoders"];
        if (bridge::truthy(encoders) && contains(encoders, column_name)) {
            py::list codes;
            codes.append(bridge::builtin("int")(value));
            value_text =
                text_of(encoders[column_name].attr("inverse_transform")(codes)[py::int_(0)]);
        }
    }
    if (quote && !bridge::truthy(py::str(value_text).attr("isnumeric")())) {
        value_text = "\"" + value_text + "\"";
    }
    py::object child_mask =
        numpy().attr("logical_and")(self.attr("mask"), branch_test(self, column, op, value));
    const std::string condition = "`" + text_of(column_name) + "` " + symbol + " " + value_text;
    const std::string parent = text_of(self.attr("segment_name"));
    const std::string name = parent.empty() ? condition : parent + " and " + condition;
    if (debugging_on) {
        debug(logger, "Creating split " + name);
    }
    const bool expand =
        bridge::compare(numpy().attr("count_nonzero")(child_mask), self.attr("min_samples"), Py_GE);
    py::dict kwargs("x"_a = x, "y"_a = self.attr("y"), "mask"_a = child_mask,
                    "depth"_a = plus(self.attr("depth"), py::int_(1)),
                    "min_samples"_a = self.attr("min_samples"),
                    "max_depth"_a = self.attr("max_depth"), "segment_name"_a = name,
                    "build"_a = expand);
    bridge::add_keywords(kwargs, config, text_of(py::type::of(self).attr("__name__")));
    // A correlation tree's children treat the target as their root does.
    py::object correlation = bridge::import_attr("tamrix_helmsy.core.algorithms.decisiontree",
                                                 "CorrelationIssueDecisionTree");
    if (py::isinstance(self, correlation) && !kwargs.contains("target_continuous")) {
        kwargs["target_continuous"] = self.attr("target_continuous");
    }
    if (Py_EnterRecursiveCall(" while growing a bias-issue tree") != 0) {
        throw py::error_already_set();
    }
    py::object child;
    try {
        child = bridge::call(py::type::of(self), py::tuple(), kwargs);
    } catch (...) {
        Py_LeaveRecursiveCall();
        throw;
    }
    Py_LeaveRecursiveCall();
    self.attr("children").attr("append")(child);
}

void build_decision_tree(py::object self) {
    self.attr("children") = py::list();
    if (bridge::truthy(self.attr("isleaf")())) {
        return;
    }
    std::vector<py::object> found = bridge::unpack(self.attr("find_best_split")(), 3);
    py::object split_score = found[0];
    py::object split_column = found[1];
    py::object split_items = found[2];
    self.attr("split_column") = split_column;
    self.attr("split_items") = split_items;
    py::object logger = root_logger();
    const bool debugging_on = debugging(logger);
    if (debugging_on && !split_column.is_none()) {
        debug(logger, "Best split is for feature " +
                          text_of(self.attr("x").attr("columns")[split_column]) + " for values " +
                          text_of(split_items) + " with score " + text_of(split_score));
    }
    if (bridge::truthy(self.attr("stop_split")()) ||
        bridge::compare(split_score, py::float_(0.0), Py_EQ) || split_column.is_none()) {
        return;
    }
    const auto column = py::cast<std::size_t>(py::int_(split_column));
    py::list items = bridge::builtin("list")(split_items);
    if (py::len(items) == 1) {
        create_split_node(self, column, items[0], "__le__", "<=", false, logger, debugging_on);
        create_split_node(self, column, items[0], "__gt__", ">", false, logger, debugging_on);
        return;
    }
    for (py::handle value : items) {
        create_split_node(self, column, value, "__eq__", "==", true, logger, debugging_on);
    }
}

py::object listing_key(py::handle node) {
    py::object name = node.attr("segment_name");
    return bridge::truthy(name) ? name : py::str("all");
}

py::dict get_segments(py::object self) {
    py::dict out;
    if (bridge::truthy(self.attr("is_valid_segment")())) {
        out[listing_key(self)] = self.attr("mask");
        return out;
    }
    for (py::handle child : self.attr("children")) {
        out.attr("update")(child.attr("get_segments")());
    }
    return out;
}

py::dict get_all_segments(py::object self) {
    py::dict out;
    py::object children = self.attr("children");
    if (py::len(children) == 0) {
        out[listing_key(self)] = self.attr("mask");
        return out;
    }
    for (py::handle child : children) {
        out.attr("update")(child.attr("get_all_segments")());
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// TamrixBaseDecisionTree: the settings.

// A list of column names counts as given when one of its entries is true.
bool given(py::handle names) {
    if (names.is_none()) {
        return false;
    }
    for (py::handle name : names) {
        if (bridge::truthy(name)) {
            return true;
        }
    }
    return false;
}

py::list other_columns(py::handle x, py::handle names) {
    py::list out;
    py::list listed = names.is_none() ? py::list() : py::list(bridge::builtin("list")(names));
    for (py::handle label : x.attr("columns")) {
        if (!contains(listed, label)) {
            out.append(label);
        }
    }
    return out;
}

py::object setting(py::dict config, const char *key, py::object fallback) {
    return config.contains(key) ? py::object(config[key]) : fallback;
}

// The values a group or class may take that `taken` (a value, or a list of values) does not
// hold: the distinct values in row order, the present ones before the missing ones.
std::vector<py::object> candidates(py::handle values, py::handle taken) {
    py::object pd = pandas();
    py::object unique = pd.attr("unique")(values);
    std::vector<py::object> present, missing;
    py::object isna = pd.attr("isna");
    const bool listed = py::isinstance<py::list>(taken) || py::isinstance<py::tuple>(taken) ||
                        py::isinstance<py::set>(taken) ||
                        py::isinstance(taken, numpy().attr("ndarray"));
    for (py::handle value : unique) {
        bool excluded = false;
        if (!taken.is_none()) {
            if (listed) {
                for (py::handle t : taken) {
                    try {
                        excluded = excluded || bridge::compare(value, t, Py_EQ);
                    } catch (py::error_already_set &) {
                    }
                }
            } else {
                try {
                    excluded = bridge::compare(value, taken, Py_EQ);
                } catch (py::error_already_set &) {
                }
            }
        }
        if (excluded) {
            continue;
        }
        bool absent = false;
        try {
            absent = bridge::truthy(isna(value));
        } catch (py::error_already_set &) {
        }
        (absent ? missing : present).push_back(py::reinterpret_borrow<py::object>(value));
    }
    // The smallest value where the values compare, so that a run takes the same groups as the
    // last one; else the first in row order.
    if (present.size() > 1) {
        py::list items;
        for (const auto &v : present) {
            items.append(v);
        }
        try {
            py::list sorted = bridge::builtin("sorted")(items);
            present.clear();
            for (py::handle v : sorted) {
                present.push_back(py::reinterpret_borrow<py::object>(v));
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_TypeError)) {
                throw;
            }
        }
    }
    present.insert(present.end(), missing.begin(), missing.end());
    return present;
}

[[noreturn]] void no_value_left(const std::string &where, const std::string &what,
                                py::handle values) {
    py::list distinct = bridge::builtin("list")(pandas().attr("unique")(values));
    PyErr_SetObject(PyExc_KeyError, py::str(where + " holds no value left to take as the " + what +
                                            " (its values: " + bridge::repr(distinct) + ")")
                                        .ptr());
    throw py::error_already_set();
}

// The pair (first, second) of a group or class setting, completed from the values as the
// settings say: a missing one becomes a value the other does not hold; both missing, the two
// smallest values, the first for `second_name`'s setting.
void complete_pair(py::object &first, py::object &second, py::handle values,
                   const std::string &where, const char *first_what, const char *second_what) {
    const bool first_missing = !bridge::truthy(first);
    const bool second_missing = !bridge::truthy(second);
    if (!first_missing && !second_missing) {
        return;
    }
    if (second_missing && !first_missing) {
        std::vector<py::object> left = candidates(values, first);
        if (left.empty()) {
            no_value_left(where, second_what, values);
        }
        second = left.front();
    } else if (first_missing && !second_missing) {
        std::vector<py::object> left = candidates(values, second);
        if (left.empty()) {
            no_value_left(where, first_what, values);
        }
        first = left.front();
    } else {
        std::vector<py::object> left = candidates(values, py::none());
        if (left.empty()) {
            no_value_left(where, second_what, values);
        }
        second = left.front();
        if (left.size() < 2) {
            no_value_left(where, first_what, values);
        }
        first = left[1];
    }
}

void tamrix_init(const py::object &own_cls, py::object self, py::object x, py::object y,
                 py::object mask, py::object depth, py::object min_samples, py::object max_depth,
                 py::object build, py::object segment_name, py::dict config) {
    self.attr("config") = config;
    self.attr("continuous") = setting(config, "continuous", py::list());
    self.attr("categorical") = setting(config, "categorical", py::list());
    const char *const measures[][2] = {{"cont_cont_measure", "pearsons"},
                                       {"cat_cat_measure", "cramersv"},
                                       {"cat_cont_measure", "rankbiserial"},
                                       {"binary_cont_measure", "pointbiserial"}};
    for (const auto &[key, fallback] : measures) {
        py::object measure = setting(
            config, key, bridge::import_attr("tamrix_helmsy.core.measures.measures", fallback));
        self.attr(key) = measure;
        config[key] = measure;
    }
    const bool categorical = given(self.attr("categorical"));
    const bool continuous = given(self.attr("continuous"));
    if (!(categorical && continuous)) {
        if (continuous) {
            self.attr("categorical") = other_columns(x, self.attr("continuous"));
        } else if (categorical) {
            self.attr("continuous") = other_columns(x, self.attr("categorical"));
        } else {
            std::vector<py::object> guessed = bridge::unpack(
                bridge::import_attr("tamrix_helmsy.core.datasets.utils", "guess_cont_cat_col")(
                    x, bridge::builtin("list")(x.attr("columns"))),
                2);
            self.attr("categorical") = guessed[0];
            self.attr("continuous") = guessed[1];
        }
        config["continuous"] = self.attr("continuous");
        config["categorical"] = self.attr("categorical");
    }
    self.attr("threshold") = setting(config, "threshold", py::float_(0.5));
    config["threshold"] = self.attr("threshold");
    self.attr("score_feature") = setting(config, "score_feature", py::none());
    config["score_feature"] = self.attr("score_feature");
    py::object protected_name = config.contains("protected")
                                    ? py::object(config["protected"])
                                    : py::object(x.attr("columns")[py::int_(0)]);
    self.attr("protected") = protected_name;
    config["protected"] = protected_name;

    py::object privileged = setting(config, "privileged", py::none());
    py::object unprivileged = setting(config, "unprivileged", py::none());
    if (!bridge::truthy(privileged) || !bridge::truthy(unprivileged)) {
        py::object column = x[protected_name];
        complete_pair(privileged, unprivileged, column,
                      "the protected column " + bridge::repr(protected_name), "privileged group",
                      "unprivileged group");
        config["privileged"] = privileged;
        config["unprivileged"] = unprivileged;
    }
    self.attr("privileged") = privileged;
    self.attr("unprivileged") = unprivileged;

    py::object positive = setting(config, "positive_class", py::none());
    py::object negative = setting(config, "negative_class", py::none());
    if (!bridge::truthy(positive) || !bridge::truthy(negative)) {
        complete_pair(positive, negative, numpy().attr("asarray")(y), "y", "positive class",
                      "negative class");
        config["positive_class"] = positive;
        config["negative_class"] = negative;
    }
    self.attr("positive_class") = positive;
    self.attr("negative_class") = negative;

    py::dict kwargs("x"_a = x, "y"_a = y, "mask"_a = mask, "depth"_a = depth,
                    "min_samples"_a = min_samples, "max_depth"_a = max_depth, "build"_a = build,
                    "segment_name"_a = segment_name);
    for (auto item : config) {
        kwargs[item.first] = item.second;
    }
    bridge::call(bridge::super_attr(own_cls, self, "__init__"), py::tuple(), kwargs);
}

void initialize_score_measure(py::object self) {
    py::object x = self.attr("x");
    py::object feature = self.attr("score_feature");
    py::object columns = x.attr("columns");
    bool named = false;
    try {
        named = contains(columns, feature);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) {
            throw;
        }
    }
    if (!named) {
        self.attr("score_measure") = py::none();
        return;
    }
    py::object index = columns.attr("get_loc")(feature);
    self.attr("score_feature_idx") = index;
    py::object measure = self.attr("get_measure")(index);
    self.attr("score_measure") = measure;
    py::object logger = root_logger();
    if (debugging(logger)) {
        py::object name = py::getattr(measure, "__name__", py::none());
        debug(logger, "Scoring for feature " + text_of(feature) + " with index " + text_of(index) +
                          " using measure " + (name.is_none() ? text_of(measure) : text_of(name)));
    }
}

// The score measure of a proxy or correlation tree, refusing a score feature that names no
// column of x.
py::object score_measure_of(py::handle self) {
    py::object measure = py::getattr(self, "score_measure", py::none());
    if (!measure.is_none()) {
        return measure;
    }
    py::object feature = py::getattr(self, "score_feature", py::none());
    if (!py::hasattr(self, "score_feature_idx")) {
        py::list columns = bridge::builtin("list")(self.attr("x").attr("columns"));
        bridge::raise_value_error(
            text_of(py::type::of(self).attr("__name__")) + " scores the column named by " +
            "score_feature, but score_feature " + bridge::repr(feature) +
            " names no column of x (its columns: " + bridge::repr(columns) + ").");
    }
    bridge::raise_value_error(text_of(py::type::of(self).attr("__name__")) +
                              ".get_measure gave no measure for score_feature " +
                              bridge::repr(feature) + ".");
}

std::size_t score_index(py::handle self) {
    return py::cast<std::size_t>(py::int_(self.attr("score_feature_idx")));
}

// Whether the score feature's values come first in the measure's call (it is categorical).
bool feature_first(py::handle self) {
    py::object name = self.attr("x").attr("columns")[self.attr("score_feature_idx")];
    return contains(self.attr("categorical"), name);
}

// ---------------------------------------------------------------------------------------------
// What a node's scoring reads: the table's and the labels' reads, and the node's rows.

struct Inputs {
    std::shared_ptr<Frame> frame;
    std::shared_ptr<Target> target;
    std::shared_ptr<NodeView> view;
};

Inputs inputs_of(py::handle self) {
    Inputs in;
    in.frame = frame_of(self.attr("x"));
    in.target = target_of(self.attr("y"));
    in.view = view_of(self);
    return in;
}

py::object measure_value(py::handle measure, py::handle first, py::handle second) {
    return py::reinterpret_borrow<py::object>(measure)(first, second).attr("value");
}

py::object absolute(py::handle value) {
    PyObject *result = PyNumber_Absolute(value.ptr());
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

py::object difference(py::handle a, py::handle b) {
    PyObject *result = PyNumber_Subtract(a.ptr(), b.ptr());
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return absolute(py::reinterpret_steal<py::object>(result));
}

py::object selected(py::handle values, py::handle mask) {
    return py::reinterpret_borrow<py::object>(values).attr("__getitem__")(mask);
}

py::object as_mask(py::handle mask) { return numpy().attr("asarray")(mask, "dtype"_a = "bool"); }

std::int64_t count_true(py::handle mask) {
    return py::int_(numpy().attr("count_nonzero")(mask)).cast<std::int64_t>();
}

const GroupFlags &groups_of(py::handle self, Frame &f) {
    return group_flags(f, self.attr("protected"), self.attr("privileged"),
                       self.attr("unprivileged"));
}

// The kernels' rule for a proxy tree (no groups) or a correlation tree (groups): the library's
// measure of the score feature against the labels, on values the kernels read; nothing
// otherwise.
std::optional<it::PartRule> measure_rule(py::handle self, Inputs &in, bool groups) {
    py::object measure = py::getattr(self, "score_measure", py::none());
    if (measure.is_none() || !py::hasattr(self, "score_feature_idx")) {
        return std::nullopt;
    }
    const std::optional<it::Measure> kind = own_measure(measure);
    const std::optional<double> min_rows = plain_number(self.attr("min_samples"));
    if (!kind || !min_rows) {
        return std::nullopt;
    }
    Frame &f = *in.frame;
    if (py::len(read_of(in.target->data).values) != f.rows) {
        return std::nullopt;
    }
    Data &feature = column_data(f, score_index(self));
    Data &labels = in.target->data;
    const bool first_feature = feature_first(self);
    Data &first = first_feature ? feature : labels;
    Data &second = first_feature ? labels : feature;
    it::PartRule rule;
    rule.measure = *kind;
    rule.min_rows = *min_rows;
    rule.strictly_more = !groups;
    auto numbers = [&](Data &d) -> const double * {
        const Read &r = read_of(d);
        return numeric(r) && r.numbers.size() == f.rows ? r.numbers.data() : nullptr;
    };
    auto codes = [&](Data &d) -> const seg::Codes * {
        const seg::Codes *c = measure_codes_of(d);
        return c != nullptr && c->code.size() == f.rows ? c : nullptr;
    };
    switch (*kind) {
    case it::Measure::Pearson:
        rule.first.numbers = numbers(first);
        rule.second.numbers = numbers(second);
        if (rule.first.numbers == nullptr || rule.second.numbers == nullptr) {
            return std::nullopt;
        }
        break;
    case it::Measure::CramersV:
        rule.first.codes = codes(first);
        rule.second.codes = codes(second);
        if (rule.first.codes == nullptr || rule.second.codes == nullptr) {
            return std::nullopt;
        }
        break;
    case it::Measure::RankBiserial:
        rule.first.codes = codes(first);
        rule.second.numbers = numbers(second);
        if (rule.first.codes == nullptr || rule.second.numbers == nullptr) {
            return std::nullopt;
        }
        break;
    }
    if (groups) {
        const GroupFlags &g = groups_of(self, f);
        rule.group_a = g.a.data();
        rule.group_b = g.b.data();
    }
    return rule;
}

// ---------------------------------------------------------------------------------------------
// The proxy tree.

py::object proxy_part(py::handle self, Inputs &in, py::handle part) {
    py::object measure = score_measure_of(self);
    py::object feature = selected(node_values(in.view, *in.frame, score_index(self)), part);
    py::object labels = selected(node_labels(in.view, *in.target), part);
    return absolute(feature_first(self) ? measure_value(measure, feature, labels)
                                        : measure_value(measure, labels, feature));
}

py::object exact_node_score(py::handle self, Inputs &in, bool groups) {
    std::optional<it::PartRule> rule = measure_rule(self, in, groups);
    if (!rule || rule->measure == it::Measure::Pearson) {
        return py::object();
    }
    it::Score s;
    {
        py::gil_scoped_release nogil;
        s = it::rows_score(*rule, in.view->rows);
    }
    if (s.error != 0.0) {
        return py::object();
    }
    if (std::isnan(s.value)) {
        // Cramér's V is NaN only where the measure returns NumPy's nan (a plain float) before
        // computing; the other NaNs take the measure's own call, which knows their type.
        if (rule->measure == it::Measure::CramersV && !groups) {
            return py::float_(kNaN);
        }
        return py::object();
    }
    return float64(s.value);
}

py::object proxy_calculate_score(py::object self) {
    score_measure_of(self);
    Inputs in = inputs_of(self);
    if (py::object exact = exact_node_score(self, in, false)) {
        return exact;
    }
    py::object measure = score_measure_of(self);
    py::object feature = node_values(in.view, *in.frame, score_index(self));
    py::object labels = node_labels(in.view, *in.target);
    return absolute(feature_first(self) ? measure_value(measure, feature, labels)
                                        : measure_value(measure, labels, feature));
}

py::object proxy_split_categorical(py::object self, py::object index) {
    score_measure_of(self);
    Inputs in = inputs_of(self);
    py::object column = node_column(in.view, py::cast<std::size_t>(py::int_(index)));
    py::object min_samples = self.attr("min_samples");
    py::object score = py::float_(0.0);
    for (py::handle value : pandas().attr("unique")(column)) {
        py::object part = compare_all(column, "__eq__", value);
        if (!bridge::compare(py::int_(count_true(part)), min_samples, Py_GT)) {
            continue;
        }
        py::object part_score = proxy_part(self, in, part);
        if (!is_nan(part_score) && bridge::compare(part_score, score, Py_GT)) {
            score = part_score;
        }
    }
    return score;
}

py::object proxy_split_continuous(py::object self, py::object value, py::object index) {
    score_measure_of(self);
    Inputs in = inputs_of(self);
    py::object values = node_values(in.view, *in.frame, py::cast<std::size_t>(py::int_(index)));
    py::object left = compare_all(values, "__le__", value);
    py::object right = compare_all(values, "__gt__", value);
    const std::int64_t left_rows = count_true(left);
    const std::int64_t right_rows = count_true(right);
    py::object logger = root_logger();
    if (debugging(logger)) {
        debug(logger, "LHS Split count = " + std::to_string(left_rows) +
                          ", RHS Split count = " + std::to_string(right_rows));
    }
    py::object score = py::float_(0.0);
    if (right_rows < 2 || left_rows < 2) {
        return score;
    }
    py::object min_samples = self.attr("min_samples");
    for (const auto &[part, rows] : {std::pair{left, left_rows}, std::pair{right, right_rows}}) {
        if (!bridge::compare(py::int_(rows), min_samples, Py_GT)) {
            continue;
        }
        py::object part_score = proxy_part(self, in, part);
        if (!is_nan(part_score) && bridge::compare(part_score, score, Py_GT)) {
            score = part_score;
        }
    }
    return score;
}

py::object proxy_score_segment(py::object self, py::object column, py::object segment) {
    py::object measure = score_measure_of(self);
    Inputs in = inputs_of(self);
    py::object mask = as_mask(segment);
    const auto index = py::cast<std::size_t>(py::int_(column));
    py::object values = selected(read_of(column_data(*in.frame, index)).values, mask);
    py::object labels = selected(read_of(in.target->data).values, mask);
    py::object name = self.attr("x").attr("columns")[py::int_(index)];
    return absolute(contains(self.attr("categorical"), name)
                        ? measure_value(measure, values, labels)
                        : measure_value(measure, labels, values));
}

py::object proxy_get_measure(py::object self, py::object column) {
    py::object name = self.attr("x").attr("columns")[column];
    if (contains(self.attr("continuous"), name)) {
        std::shared_ptr<Target> t = target_of(self.attr("y"));
        return self.attr(binary_target(*t) ? "binary_cont_measure" : "cat_cont_measure");
    }
    if (contains(self.attr("categorical"), name)) {
        return self.attr("cat_cat_measure");
    }
    return self.attr("cont_cont_measure");
}

// ---------------------------------------------------------------------------------------------
// The correlation tree.

py::object corr_diff_abs(py::object self, py::object first_mask, py::object second_mask) {
    py::object measure = score_measure_of(self);
    Inputs in = inputs_of(self);
    py::object feature = node_values(in.view, *in.frame, score_index(self));
    py::object labels = node_labels(in.view, *in.target);
    const bool first_feature = feature_first(self);
    auto value = [&](py::handle mask) {
        py::object m = as_mask(mask);
        py::object f = selected(feature, m);
        py::object t = selected(labels, m);
        return first_feature ? measure_value(measure, f, t) : measure_value(measure, t, f);
    };
    py::object a = value(first_mask);
    py::object b = value(second_mask);
    return difference(a, b);
}

py::object corr_calculate_score(py::object self) {
    score_measure_of(self);
    Inputs in = inputs_of(self);
    if (own_kind(self, "corr_diff_abs") == Kind::Correlation) {
        if (py::object exact = exact_node_score(self, in, true)) {
            return exact;
        }
    }
    const GroupFlags &g = groups_of(self, *in.frame);
    return self.attr("corr_diff_abs")(node_flags(in.view, g.a), node_flags(in.view, g.b));
}

// max(score, split_score), as the host answers it.
py::object larger(py::object score, py::object split_score) {
    return bridge::compare(split_score, score, Py_GT) ? split_score : score;
}

py::object corr_fold(py::object self, Inputs &in, py::object split_score, py::handle split_mask) {
    const GroupFlags &g = groups_of(self, *in.frame);
    py::object np = numpy();
    py::object a = np.attr("logical_and")(split_mask, node_flags(in.view, g.a));
    py::object b = np.attr("logical_and")(split_mask, node_flags(in.view, g.b));
    py::object score = self.attr("corr_diff_abs")(a, b);
    if (!is_nan(score) &&
        bridge::compare(py::int_(count_true(split_mask)), self.attr("min_samples"), Py_GE)) {
        return larger(score, split_score);
    }
    return split_score;
}

py::object corr_split_categorical(py::object self, py::object index) {
    score_measure_of(self);
    Inputs in = inputs_of(self);
    py::object column = node_column(in.view, py::cast<std::size_t>(py::int_(index)));
    py::object score = py::float_(0.0);
    for (py::handle value : pandas().attr("unique")(column)) {
        score = corr_fold(self, in, score, compare_all(column, "__eq__", value));
    }
    return score;
}

py::object corr_split_continuous(py::object self, py::object value, py::object index) {
    score_measure_of(self);
    Inputs in = inputs_of(self);
    py::object values = node_values(in.view, *in.frame, py::cast<std::size_t>(py::int_(index)));
    py::object left = compare_all(values, "__le__", value);
    py::object right = compare_all(values, "__gt__", value);
    py::object score = py::float_(0.0);
    if (count_true(right) < 2 || count_true(left) < 2) {
        return score;
    }
    score = corr_fold(self, in, score, left);
    return corr_fold(self, in, score, right);
}

py::object corr_score_segment(py::object self, py::object column, py::object segment) {
    py::object measure = score_measure_of(self);
    Inputs in = inputs_of(self);
    const GroupFlags &g = groups_of(self, *in.frame);
    py::object np = numpy();
    py::object mask = as_mask(segment);
    py::object a = np.attr("logical_and")(mask, bool_array(g.a));
    py::object b = np.attr("logical_and")(mask, bool_array(g.b));
    const auto index = py::cast<std::size_t>(py::int_(column));
    py::object values = read_of(column_data(*in.frame, index)).values;
    py::object labels = read_of(in.target->data).values;
    const bool first_feature = feature_first(self);
    auto value = [&](py::handle m) {
        py::object v = selected(values, m);
        py::object t = selected(labels, m);
        return first_feature ? measure_value(measure, v, t) : measure_value(measure, t, v);
    };
    return difference(value(a), value(b));
}

py::object corr_get_measure(py::object self, py::object column) {
    py::object name = self.attr("x").attr("columns")[column];
    const bool target_continuous = bridge::truthy(self.attr("target_continuous"));
    if (contains(self.attr("continuous"), name) && target_continuous) {
        return self.attr("cont_cont_measure");
    }
    if (contains(self.attr("categorical"), name) && !target_continuous) {
        return self.attr("cat_cat_measure");
    }
    if (!target_continuous) {
        std::shared_ptr<Target> t = target_of(self.attr("y"));
        if (binary_target(*t)) {
            return self.attr("binary_cont_measure");
        }
    }
    return self.attr("cat_cont_measure");
}

// ---------------------------------------------------------------------------------------------
// The skew tree.

it::SkewFlags skew_flags(py::handle self, Inputs &in) {
    const GroupFlags &g = groups_of(self, *in.frame);
    const std::vector<std::uint8_t> &positive =
        positive_flags(*in.target, self.attr("positive_class"));
    if (positive.size() != in.frame->rows) {
        bridge::raise_value_error("y holds " + std::to_string(positive.size()) +
                                  " values for the " + std::to_string(in.frame->rows) +
                                  " rows of x.");
    }
    return {g.a.data(), g.b.data(), positive.data()};
}

// The rows of `rows` that a mask over them selects.
std::vector<std::int64_t> masked_rows(const std::vector<std::int64_t> &rows, py::handle mask) {
    py::object m = as_mask(mask);
    std::optional<std::vector<std::uint8_t>> bytes = bytes_of(m, rows.size());
    if (!bytes) {
        bridge::raise(PyExc_IndexError,
                      "boolean index did not match indexed array along axis 0; size of axis is " +
                          std::to_string(rows.size()) +
                          " but size of corresponding boolean "
                          "axis is " +
                          std::to_string(py::len(m)));
    }
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if ((*bytes)[i] != 0) {
            out.push_back(rows[i]);
        }
    }
    return out;
}

py::object skew_masked_segment(py::object self, py::object masked_segment) {
    Inputs in = inputs_of(self);
    it::SkewFlags flags = skew_flags(self, in);
    std::vector<std::int64_t> rows = masked_rows(in.view->rows, masked_segment);
    return py::float_(it::skew(flags, rows));
}

py::object skew_score_segment(py::object self, py::object, py::object segment) {
    Inputs in = inputs_of(self);
    it::SkewFlags flags = skew_flags(self, in);
    std::vector<std::int64_t> all(in.frame->rows);
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<std::int64_t>(i);
    }
    return py::float_(it::skew(flags, masked_rows(all, segment)));
}

void log_skew_part(py::handle self, py::handle index, py::handle value, py::handle skew) {
    py::object logger = root_logger();
    if (debugging(logger)) {
        debug(logger, "Scoring for split at feature " +
                          text_of(self.attr("x").attr("columns")[index]) + " at value " +
                          text_of(value) + " is " + text_of(skew));
    }
}

py::object skew_split_categorical(py::object self, py::object index) {
    Inputs in = inputs_of(self);
    py::object column = node_column(in.view, py::cast<std::size_t>(py::int_(index)));
    py::object score = py::float_(0.0);
    for (py::handle value : pandas().attr("unique")(column)) {
        py::object skew = self.attr("_score_masked_segment")(compare_all(column, "__eq__", value));
        log_skew_part(self, index, value, skew);
        score = larger(skew, score);
    }
    return score;
}

py::object skew_split_continuous(py::object self, py::object value, py::object index) {
    Inputs in = inputs_of(self);
    py::object values = node_values(in.view, *in.frame, py::cast<std::size_t>(py::int_(index)));
    py::object score = py::float_(0.0);
    for (const char *op : {"__le__", "__gt__"}) {
        py::object skew = self.attr("_score_masked_segment")(compare_all(values, op, value));
        log_skew_part(self, index, value, skew);
        score = larger(skew, score);
    }
    return score;
}

// ---------------------------------------------------------------------------------------------
// The split search.

struct Examined {
    std::size_t column;
    bool categorical;
    py::object name;
};

bool same_name(py::handle a, py::handle b) {
    try {
        return bridge::compare(a, b, Py_EQ);
    } catch (py::error_already_set &) {
        return false;
    }
}

std::vector<Examined> examined_columns(py::handle self) {
    std::vector<Examined> out;
    py::object columns = self.attr("x").attr("columns");
    py::object categorical = self.attr("categorical");
    py::object continuous = self.attr("continuous");
    py::object protected_name = self.attr("protected");
    py::object feature = self.attr("score_feature");
    const auto count = py::cast<std::size_t>(py::int_(self.attr("number_of_features")));
    for (std::size_t col = 0; col < count; ++col) {
        py::object name = columns[py::int_(col)];
        const bool excluded = same_name(name, protected_name) || same_name(name, feature);
        if (contains(categorical, name) && !excluded) {
            out.push_back({col, true, name});
        } else if (contains(continuous, name) && !excluded) {
            out.push_back({col, false, name});
        }
    }
    return out;
}

// The quantile step of a node: min_samples / number_of_samples, at least 0.01.
py::object quantile_step(py::handle self) {
    PyObject *ratio =
        PyNumber_TrueDivide(self.attr("min_samples").ptr(), self.attr("number_of_samples").ptr());
    if (ratio == nullptr) {
        throw py::error_already_set();
    }
    py::object step = py::reinterpret_steal<py::object>(ratio);
    if (bridge::compare(step, py::float_(0.01), Py_LT)) {
        step = py::float_(0.01);
    }
    return step;
}

// One candidate of the search: its column and value, and its score, known exactly (`exact`)
// or as the kernels bound it.
struct Candidate {
    std::size_t column = 0;
    bool categorical = false;
    py::object value; // continuous: the threshold
    double approx = 0.0;
    double error = 0.0;
    bool from_part = false;
    bool skew = false;
    py::object exact;
};

// The candidates of one column by the hooks' own calls, with the records of the search.
void call_column(py::object self, const Examined &e, Inputs &in, const py::object &logger,
                 bool debugging_on, std::vector<Candidate> &out) {
    py::object np = numpy();
    const std::string name = text_of(e.name);
    if (e.categorical) {
        if (debugging_on) {
            debug(logger, "Testing split on categorical colummn " + name);
        }
        py::object items = pandas().attr("unique")(node_column(in.view, e.column));
        if (py::len(items) < 2) {
            if (debugging_on) {
                debug(logger, "No split");
            }
            return;
        }
        py::object score = self.attr("score_split_categorical")(py::int_(e.column));
        if (debugging_on) {
            debug(logger, "Split Score = " + text_of(score));
        }
        Candidate c;
        c.column = e.column;
        c.categorical = true;
        c.exact = score;
        out.push_back(c);
        return;
    }
    if (debugging_on) {
        debug(logger, "Testing split on continuous colummn " + name);
    }
    py::object values = node_values(in.view, *in.frame, e.column);
    if (py::len(pandas().attr("unique")(values)) < 2) {
        if (debugging_on) {
            debug(logger, "No split");
        }
        return;
    }
    py::object step = quantile_step(self);
    if (debugging_on) {
        debug(logger, "Quantile Step = " + text_of(step));
    }
    PyObject *inverse = PyNumber_TrueDivide(py::float_(1.0).ptr(), step.ptr());
    if (inverse == nullptr) {
        throw py::error_already_set();
    }
    const auto levels_count = py::cast<std::int64_t>(
        bridge::builtin("int")(np.attr("floor")(py::reinterpret_steal<py::object>(inverse))));
    py::list levels;
    for (std::int64_t i = 1; i < levels_count; ++i) {
        levels.append(times(py::int_(i), step));
    }
    py::object row_values = np.attr("unique")(np.attr("quantile")(values, levels));
    if (py::len(row_values) == 0) {
        py::list median;
        median.append(np.attr("median")(values));
        row_values = median;
    }
    if (debugging_on) {
        debug(logger, name + " split values =  " + text_of(row_values));
    }
    for (py::handle value : row_values) {
        py::object score = self.attr("score_split_continuous")(value, py::int_(e.column));
        if (debugging_on) {
            debug(logger, "Split Score = " + text_of(score));
        }
        Candidate c;
        c.column = e.column;
        c.value = py::reinterpret_borrow<py::object>(value);
        c.exact = score;
        out.push_back(c);
    }
}

// A column's share of the kernels' search.
struct Work {
    std::size_t column = 0;
    bool categorical = false;
    const std::vector<std::int32_t> *codes = nullptr;
    std::size_t distinct = 0;
    const Read *read = nullptr;
    const std::vector<std::int64_t> *order = nullptr;
    bool examined = false;
    std::vector<double> thresholds;
    std::vector<it::Score> scores;
    std::vector<double> skews;
};

struct NodeRows {
    const std::vector<std::int64_t> *rows = nullptr;
    std::vector<std::uint8_t> member; // per row of the table
    double step = 0.01;
};

void run_work(Work &w, const NodeRows &node, const it::PartRule *rule, const it::SkewFlags *flags) {
    const std::vector<std::int64_t> &rows = *node.rows;
    if (w.categorical) {
        std::vector<std::uint8_t> seen(w.distinct + 1, 0);
        std::size_t found = 0;
        for (const std::int64_t r : rows) {
            const std::int32_t c = (*w.codes)[static_cast<std::size_t>(r)];
            std::uint8_t &s = seen[static_cast<std::size_t>(c + 1)];
            if (s == 0) {
                s = 1;
                ++found;
            }
        }
        if (found < 2) {
            return;
        }
        w.examined = true;
        if (flags != nullptr) {
            w.skews.push_back(it::skew_categorical(*flags, w.codes->data(), rows));
        } else {
            w.scores.push_back(it::categorical_score(*rule, w.codes->data(), rows));
        }
        return;
    }
    const Read &r = *w.read;
    std::vector<std::int64_t> sorted_rows;
    std::vector<double> sorted_values;
    sorted_rows.reserve(rows.size());
    for (const std::int64_t row : *w.order) {
        if (node.member[static_cast<std::size_t>(row)] != 0) {
            sorted_rows.push_back(row);
            sorted_values.push_back(r.numbers[static_cast<std::size_t>(row)]);
        }
    }
    const bool missing = sorted_rows.size() < rows.size();
    std::size_t distinct = missing ? 1 : 0;
    for (std::size_t i = 0; i < sorted_values.size(); ++i) {
        if (i == 0 || sorted_values[i] != sorted_values[i - 1]) {
            ++distinct;
        }
    }
    if (distinct < 2) {
        return;
    }
    w.examined = true;
    if (missing) {
        // NumPy's quantiles and median of values with a NaN are NaN.
        w.thresholds.push_back(std::numeric_limits<double>::quiet_NaN());
    } else {
        const std::vector<double> levels = ts::quantile_levels(node.step);
        std::vector<std::int64_t> integers;
        if (r.kind == ReadKind::Int) {
            integers.reserve(sorted_rows.size());
            for (const std::int64_t row : sorted_rows) {
                integers.push_back(r.integers[static_cast<std::size_t>(row)]);
            }
        }
        if (levels.empty()) {
            w.thresholds.push_back(r.kind == ReadKind::Int
                                       ? ts::median(std::span<const std::int64_t>(integers))
                                       : ts::median(std::span<const double>(sorted_values)));
        } else {
            w.thresholds = r.kind == ReadKind::Int
                               ? ts::linear_quantiles(std::span<const std::int64_t>(integers),
                                                      std::span<const double>(levels))
                               : ts::linear_quantiles(std::span<const double>(sorted_values),
                                                      std::span<const double>(levels));
            std::sort(w.thresholds.begin(), w.thresholds.end());
            w.thresholds.erase(std::unique(w.thresholds.begin(), w.thresholds.end()),
                               w.thresholds.end());
        }
    }
    if (flags != nullptr) {
        w.skews = it::skew_thresholds(*flags, sorted_rows, sorted_values, w.thresholds);
    } else {
        w.scores = it::threshold_scores(*rule, sorted_rows, sorted_values, w.thresholds);
    }
}

// The kernels' search of a node whose split hooks are the library's own: the columns' works
// run side by side without the GIL; columns the kernels do not read take the hooks' calls.
// Nothing when the node's hooks, measure or settings leave the search to the hooks' calls.
std::optional<std::vector<Candidate>>
kernel_candidates(py::object self, const std::vector<Examined> &examined, Inputs &in) {
    const Kind categorical = own_kind(self, "score_split_categorical");
    const Kind continuous = own_kind(self, "score_split_continuous");
    if (categorical == Kind::None || categorical != continuous) {
        return std::nullopt;
    }
    const Kind kind = categorical;
    if (kind == Kind::Correlation && own_kind(self, "corr_diff_abs") != Kind::Correlation) {
        return std::nullopt;
    }
    if (kind == Kind::Skew && own_kind(self, "_score_masked_segment") != Kind::Skew) {
        return std::nullopt;
    }
    if (!plain_number(self.attr("min_samples")) ||
        !PyLong_Check(self.attr("number_of_samples").ptr())) {
        return std::nullopt;
    }
    std::optional<it::PartRule> rule;
    it::SkewFlags flags;
    if (kind == Kind::Skew) {
        flags = skew_flags(self, in);
    } else {
        score_measure_of(self);
        rule = measure_rule(self, in, kind == Kind::Correlation);
        if (!rule) {
            return std::nullopt;
        }
    }
    Frame &f = *in.frame;
    NodeRows node;
    node.rows = &in.view->rows;
    node.step = py::cast<double>(py::float_(quantile_step(self)));
    node.member.assign(f.rows, 0);
    for (const std::int64_t r : in.view->rows) {
        node.member[static_cast<std::size_t>(r)] = 1;
    }
    std::vector<Work> works;
    std::vector<std::size_t> called; // positions in `examined`
    for (std::size_t i = 0; i < examined.size(); ++i) {
        const Examined &e = examined[i];
        Data &d = column_data(f, e.column);
        Work w;
        w.column = e.column;
        w.categorical = e.categorical;
        if (e.categorical) {
            if (split_codes_of(d) != nullptr && d.split_codes.size() == f.rows) {
                w.codes = &d.split_codes;
                w.distinct = d.split_distinct;
                works.push_back(std::move(w));
                continue;
            }
        } else {
            const Read &r = read_of(d);
            if (numeric(r) && r.exact && r.numbers.size() == f.rows) {
                w.read = &r;
                w.order = &order_of(d);
                works.push_back(std::move(w));
                continue;
            }
        }
        called.push_back(i);
    }
    if (!f.pool) {
        f.pool = std::make_unique<kernels::parallel::Pool>(kernels::parallel::default_threads(8));
    }
    {
        py::gil_scoped_release nogil;
        const it::PartRule *r = rule ? &*rule : nullptr;
        const it::SkewFlags *s = kind == Kind::Skew ? &flags : nullptr;
        if (works.size() > 1) {
            f.pool->run(works.size(), [&](std::size_t i) { run_work(works[i], node, r, s); });
        } else {
            for (Work &w : works) {
                run_work(w, node, r, s);
            }
        }
    }
    // The candidates in the search's order: columns ascending, thresholds ascending.
    std::vector<std::vector<Candidate>> by_column(examined.size());
    py::object logger = root_logger();
    for (const std::size_t i : called) {
        call_column(self, examined[i], in, logger, false, by_column[i]);
    }
    std::size_t next = 0;
    for (std::size_t i = 0; i < examined.size(); ++i) {
        if (std::find(called.begin(), called.end(), i) != called.end()) {
            continue;
        }
        const Work &w = works[next++];
        if (!w.examined) {
            continue;
        }
        if (w.categorical) {
            Candidate c;
            c.column = w.column;
            c.categorical = true;
            c.skew = kind == Kind::Skew;
            if (c.skew) {
                c.approx = w.skews[0];
            } else {
                c.approx = w.scores[0].value;
                c.error = w.scores[0].error;
                c.from_part = w.scores[0].from_part;
            }
            by_column[i].push_back(c);
            continue;
        }
        for (std::size_t k = 0; k < w.thresholds.size(); ++k) {
            Candidate c;
            c.column = w.column;
            c.value = float64(w.thresholds[k]);
            c.skew = kind == Kind::Skew;
            if (c.skew) {
                c.approx = w.skews[k];
            } else {
                c.approx = w.scores[k].value;
                c.error = w.scores[k].error;
                c.from_part = w.scores[k].from_part;
            }
            by_column[i].push_back(c);
        }
    }
    std::vector<Candidate> out;
    for (auto &column : by_column) {
        for (Candidate &c : column) {
            out.push_back(std::move(c));
        }
    }
    return out;
}

py::object find_best_split(py::object self) {
    py::object logger = root_logger();
    const bool debugging_on = debugging(logger);
    std::vector<Examined> examined = examined_columns(self);
    Inputs in = inputs_of(self);
    std::optional<std::vector<Candidate>> native;
    if (!debugging_on) {
        native = kernel_candidates(self, examined, in);
    }
    std::vector<Candidate> candidates;
    if (native) {
        candidates = std::move(*native);
        // The candidates whose score the bounds cannot rank below the best one's are scored
        // by the hooks' own calls; the others cannot be chosen.
        double floor = -kInf;
        for (const Candidate &c : candidates) {
            const double low = c.exact ? PyFloat_AsDouble(c.exact.ptr()) : c.approx - c.error;
            if (PyErr_Occurred()) {
                PyErr_Clear();
                continue;
            }
            if (!std::isnan(low)) {
                floor = std::max(floor, low);
            }
        }
        std::vector<Candidate> reach;
        for (Candidate &c : candidates) {
            if (c.exact) {
                reach.push_back(std::move(c));
                continue;
            }
            if (c.approx + c.error < floor) {
                continue;
            }
            if (c.error == 0.0) {
                c.exact =
                    c.skew || !c.from_part ? py::object(py::float_(c.approx)) : float64(c.approx);
            } else if (c.categorical) {
                c.exact = self.attr("score_split_categorical")(py::int_(c.column));
            } else {
                c.exact = self.attr("score_split_continuous")(c.value, py::int_(c.column));
            }
            reach.push_back(std::move(c));
        }
        candidates = std::move(reach);
    } else {
        for (const Examined &e : examined) {
            call_column(self, e, in, logger, debugging_on, candidates);
        }
    }
    py::object best_score = py::float_(-kInf);
    py::object best_column = py::none();
    py::list best_items;
    const Candidate *best = nullptr;
    for (const Candidate &c : candidates) {
        if (bridge::compare(c.exact, best_score, Py_GT)) {
            best_score = c.exact;
            best = &c;
        }
    }
    if (best != nullptr) {
        best_column = py::int_(best->column);
        if (best->categorical) {
            best_items = bridge::builtin("list")(
                pandas().attr("unique")(node_column(in.view, best->column)));
        } else {
            best_items.append(best->value);
        }
    }
    return py::make_tuple(best_score, best_column, best_items);
}

// ---------------------------------------------------------------------------------------------
// Validity and issue listing.

py::object get_issue_segments_by_feature(py::object self) {
    py::object out = bridge::import_attr("collections", "defaultdict")(bridge::builtin("list"));
    py::dict segments = self.attr("get_segments")();
    py::object columns = self.attr("x").attr("columns");
    py::object threshold = self.attr("threshold");
    const auto count = py::cast<std::size_t>(py::int_(self.attr("number_of_features")));
    for (auto item : segments) {
        for (std::size_t col = 0; col < count; ++col) {
            py::object score = self.attr("score_segment")(py::int_(col), item.second);
            if (bridge::compare(score, threshold, Py_GT)) {
                out[columns[py::int_(col)]].attr("append")(item.first);
            }
        }
    }
    return out;
}

constexpr const char *kInitParams =
    "self, x: pd.DataFrame, y, mask: np.ndarray = _EMPTY_MASK, depth: int = 0, "
    "min_samples: int = 2, max_depth: int = -1, build: bool = True, segment_name: str = '', "
    "**kwargs";

constexpr const char *kBaseDoc =
    "A segmentation tree in which every node is a tree of the concrete class.\n"
    "\n"
    "    A node covers the rows of `x` that its boolean `mask` selects; constructing it scores\n"
    "    the segment and, with `build`, grows its whole subtree: each child is constructed\n"
    "    from the node's own class with the node's `config` and grows its own subtree.\n"
    "    `segment_name` is the chain of branch conditions from the root.\n"
    "    ";

constexpr const char *kTamrixDoc =
    "A recursive bias-issue tree: resolves the column kinds, measures, threshold, score\n"
    "    feature, protected groups and outcome classes at the root and hands them to every\n"
    "    node through `config`; searches a node's best categorical or quantile split and\n"
    "    reports the nodes whose score passes the threshold as issue segments.\n"
    "    ";

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The recursive bias-issue trees: proxy, correlation and skew issues traced "
                        "to feature segments";
    bridge::postpone_annotations(m);
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_module_as(m, "logging");
    bridge::import_names(m, "abc", {"ABC"});
    bridge::import_names(m, "collections", {"defaultdict"});
    bridge::import_names(m, "typing", {"Any", "Callable", "Dict", "List", "Optional", "Tuple"});
    bridge::import_names(m, "tamrix_helmsy.core.measures",
                         {"Measure", "cramersv", "pearsons", "pointbiserial", "rankbiserial"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.utils", {"guess_cont_cat_col"});
    // The default mask, made once: empty means every row.
    m.attr("_EMPTY_MASK") = numpy().attr("array")(py::list());

    ClassDef("BaseDecisionTree")
        .bases("ABC")
        .doc(kBaseDoc)
        .method(Function("__init__", kInitParams)
                    .returns("None")
                    .impl([](py::object self, py::object x, py::object y, py::object mask,
                             py::object depth, py::object min_samples, py::object max_depth,
                             py::object build, py::object segment_name, py::dict) {
                        Scope scope(x, y);
                        base_init(self, x, y, mask, depth, min_samples, max_depth, build,
                                  segment_name);
                    }))
        .abstractmethod(Function("calculate_score", "self")
                            .returns("float")
                            .doc("The score of the node's segment.")
                            .impl([](py::object) { return 0.0; }))
        .abstractmethod(Function("find_best_split", "self")
                            .returns("Tuple[float, Optional[int], List[Any]]")
                            .doc("(split score, split column position, split values) of the "
                                 "node's best split; no column and no values without one.")
                            .impl([](py::object) { return py::none(); }))
        .abstractmethod(Function("initialize_score_measure", "self")
                            .returns("None")
                            .doc("Prepares what calculate_score needs; called once per node.")
                            .impl([](py::object) {}))
        .method(Function("is_valid_segment", "self")
                    .returns("bool")
                    .doc("Whether get_segments lists the node: here, whether it is a leaf.")
                    .impl([](py::object self) { return self.attr("isleaf")(); }))
        .method(Function("isleaf", "self")
                    .returns("bool")
                    .doc("Whether the node has fewer rows than min_samples.")
                    .impl([](py::object self) {
                        return bridge::compare(self.attr("number_of_samples"),
                                               self.attr("min_samples"), Py_LT);
                    }))
        .method(Function("stop_split", "self")
                    .returns("bool")
                    .doc("Whether the node stays without children after its split search: too "
                         "few rows, deep enough, or an infinite score.")
                    .impl([](py::object self) { return stop_split(self); }))
        .method(Function("build_decision_tree", "self")
                    .returns("None")
                    .doc("Grows the node's subtree anew: finds its best split and constructs "
                         "one child per branch, each growing its own subtree.")
                    .impl([](py::object self) { build_decision_tree(self); }))
        .method(Function("get_segments", "self")
                    .returns("Dict[str, np.ndarray]")
                    .doc("The valid segments under the node: segment name -> row mask, the "
                         "root named \"all\".")
                    .impl(&get_segments))
        .method(Function("get_all_segments", "self")
                    .returns("Dict[str, np.ndarray]")
                    .doc("The leaves under the node: segment name -> row mask, the root named "
                         "\"all\".")
                    .impl(&get_all_segments))
        .build(m);

    auto tamrix_cls = std::make_shared<py::object>();
    *tamrix_cls =
        ClassDef("TamrixBaseDecisionTree")
            .bases("BaseDecisionTree")
            .doc(kTamrixDoc)
            .method(Function("__init__", kInitParams)
                        .returns("None")
                        .impl([tamrix_cls](
                                  py::object self, py::object x, py::object y, py::object mask,
                                  py::object depth, py::object min_samples, py::object max_depth,
                                  py::object build, py::object segment_name, py::dict kwargs) {
                            Scope scope(x, y);
                            tamrix_init(*tamrix_cls, self, x, y, mask, depth, min_samples,
                                        max_depth, build, segment_name, kwargs);
                        }))
            .method(Function("initialize_score_measure", "self")
                        .returns("None")
                        .doc("Sets score_feature_idx and score_measure (get_measure of it) when "
                             "score_feature names a column of x; else score_measure is None.")
                        .impl(&initialize_score_measure))
            .method(Function("isleaf", "self")
                        .returns("bool")
                        .doc("Whether the node has too few rows or its score already passes the "
                             "threshold.")
                        .impl([tamrix_cls](py::object self) {
                            if (bridge::truthy(bridge::super_attr(*tamrix_cls, self, "isleaf")())) {
                                return true;
                            }
                            return bridge::compare(self.attr("score"), self.attr("threshold"),
                                                   Py_GT);
                        }))
            .method(
                Function("is_valid_segment", "self")
                    .returns("bool")
                    .doc("Whether the node is an issue segment: its score passes the "
                         "threshold and it has at least min_samples rows.")
                    .impl([](py::object self) {
                        if (!bridge::compare(self.attr("score"), self.attr("threshold"), Py_GT)) {
                            return false;
                        }
                        return bridge::compare(self.attr("number_of_samples"),
                                               self.attr("min_samples"), Py_GE);
                    }))
            .method(Function("find_best_split", "self")
                        .returns("Tuple[float, Optional[int], List[Any]]")
                        .doc("(score, column position, split values) of the node's best split "
                             "over its categorical and continuous columns; (-inf, None, []) "
                             "without one.")
                        .impl(&find_best_split))
            .abstractmethod(Function("score_split_categorical", "self, split_col_idx: int")
                                .returns("float")
                                .doc("The score of splitting the node by every value of a "
                                     "column.")
                                .impl([](py::object, py::object) { return 0.0; }))
            .abstractmethod(
                Function("score_split_continuous", "self, split_value: float, split_col_idx: int")
                    .returns("float")
                    .doc("The score of splitting the node at a threshold of a "
                         "column.")
                    .impl([](py::object, py::object, py::object) { return 0.0; }))
            .abstractmethod(Function("score_segment", "self, acol: int, segment: List[bool]")
                                .returns("float")
                                .doc("How strongly a column shows the tree's issue within a "
                                     "segment.")
                                .impl([](py::object, py::object, py::object) { return 0.0; }))
            .method(Function("get_issue_segments_by_feature", "self")
                        .returns("Dict[str, List[str]]")
                        .doc("The issue segments grouped by the columns in which score_segment "
                             "passes the threshold: column name -> segment names.")
                        .impl(&get_issue_segments_by_feature))
            .method(Function("get_measure", "self, col1: int")
                        .returns("Optional[Callable]")
                        .doc("The measure for a column position; None for a tree without "
                             "measures.")
                        .impl([](py::object, py::object) { return py::none(); }))
            .build(m);

    py::object proxy =
        ClassDef("ProxyIssueDecisionTree")
            .bases("TamrixBaseDecisionTree")
            .doc("Finds the segments in which the score feature stands in for the protected "
                 "attribute `y`: the absolute value of the score measure between them passes "
                 "the threshold.")
            .method(Function("calculate_score", "self")
                        .returns("float")
                        .doc("The absolute score measure of the score feature against y over "
                             "the node's rows.")
                        .impl(&proxy_calculate_score))
            .method(Function("score_segment", "self, acol: int, segment: List[bool]")
                        .returns("float")
                        .doc("The absolute score measure of a column against y over a segment's "
                             "rows.")
                        .impl(&proxy_score_segment))
            .method(Function("score_split_categorical", "self, split_col_idx: int")
                        .returns("float")
                        .doc("The largest part score among the column's values with more than "
                             "min_samples rows; 0.0 without one.")
                        .impl(&proxy_split_categorical))
            .method(
                Function("score_split_continuous", "self, split_value: float, split_col_idx: int")
                    .returns("float")
                    .doc("The larger part score of the two sides of a threshold; 0.0 when a "
                         "side has fewer than 2 rows.")
                    .impl(&proxy_split_continuous))
            .method(Function("get_measure", "self, col1: int")
                        .returns("Callable")
                        .doc("The measure for a column against the protected attribute, by the "
                             "column's kind and whether y holds two values.")
                        .impl(&proxy_get_measure))
            .build(m);

    auto correlation_cls = std::make_shared<py::object>();
    *correlation_cls =
        ClassDef("CorrelationIssueDecisionTree")
            .bases("TamrixBaseDecisionTree")
            .doc("Finds the segments in which the association between the score feature and the "
                 "target `y` differs between privileged and unprivileged rows by more than the "
                 "threshold.")
            .method(Function("__init__",
                             "self, x: pd.DataFrame, y, mask: np.ndarray = _EMPTY_MASK, "
                             "depth: int = 0, min_samples: int = 2, max_depth: int = -1, "
                             "build: bool = True, segment_name: str = '', "
                             "target_continuous: bool = False, **kwargs")
                        .returns("None")
                        .impl([correlation_cls](py::object self, py::object x, py::object y,
                                                py::object mask, py::object depth,
                                                py::object min_samples, py::object max_depth,
                                                py::object build, py::object segment_name,
                                                py::object target_continuous, py::dict kwargs) {
                            self.attr("target_continuous") = target_continuous;
                            kwargs["x"] = x;
                            kwargs["y"] = y;
                            kwargs["mask"] = mask;
                            kwargs["depth"] = depth;
                            kwargs["min_samples"] = min_samples;
                            kwargs["max_depth"] = max_depth;
                            kwargs["build"] = build;
                            kwargs["segment_name"] = segment_name;
                            bridge::call(bridge::super_attr(*correlation_cls, self, "__init__"),
                                         py::tuple(), kwargs);
                        }))
            .method(Function("corr_diff_abs", "self, amask1, amask2")
                        .returns("float")
                        .doc("|measure on the node's rows of amask1 - measure on those of "
                             "amask2|; NaN when either is NaN.")
                        .impl(&corr_diff_abs))
            .method(Function("score_split_categorical", "self, split_col_idx: int")
                        .returns("float")
                        .doc("The largest correlation difference inside one of the column's "
                             "values with at least min_samples rows; 0.0 without one.")
                        .impl(&corr_split_categorical))
            .method(Function("score_split_continuous", "self, row_value: float, split_col_idx: int")
                        .returns("float")
                        .doc("The larger correlation difference of the two sides of a "
                             "threshold; 0.0 when a side has fewer than 2 rows.")
                        .impl(&corr_split_continuous))
            .method(Function("score_segment", "self, acol: int, segment: List[bool]")
                        .returns("float")
                        .doc("The correlation difference of a column's values with y between the "
                             "privileged and unprivileged rows of a segment.")
                        .impl(&corr_score_segment))
            .method(Function("calculate_score", "self")
                        .returns("float")
                        .doc("The correlation difference between the node's privileged and "
                             "unprivileged rows.")
                        .impl(&corr_calculate_score))
            .method(Function("get_measure", "self, col1: int")
                        .returns("Callable")
                        .doc("The measure for a column against the target, by the column's kind, "
                             "target_continuous and whether y holds two values.")
                        .impl(&corr_get_measure))
            .build(m);

    py::object skew =
        ClassDef("SkewIssueDecisionTree")
            .bases("TamrixBaseDecisionTree")
            .doc("Finds the segments in which the positive-outcome rates of the privileged and "
                 "the unprivileged rows differ by more than the threshold.")
            .method(Function("_score_masked_segment", "self, masked_segment: List[bool]")
                        .returns("float")
                        .doc("The skew of the node's rows that a mask over them selects.")
                        .impl(&skew_masked_segment))
            .method(Function("score_split_categorical", "self, split_col_idx: int")
                        .returns("float")
                        .doc("The largest skew among the column's values.")
                        .impl(&skew_split_categorical))
            .method(
                Function("score_split_continuous", "self, split_value: float, split_col_idx: int")
                    .returns("float")
                    .doc("The larger skew of the two sides of a threshold.")
                    .impl(&skew_split_continuous))
            .method(Function("calculate_score", "self")
                        .returns("float")
                        .doc("The skew of the node's rows.")
                        .impl([](py::object self) {
                            return self.attr("score_segment")(py::int_(0), self.attr("mask"));
                        }))
            .method(Function("score_segment", "self, _: int, segment: List[bool]")
                        .returns("float")
                        .doc("The skew of a segment's rows (the same for every column).")
                        .impl(&skew_score_segment))
            .build(m);

    register_own(proxy, "score_split_categorical", Kind::Proxy);
    register_own(proxy, "score_split_continuous", Kind::Proxy);
    register_own(*correlation_cls, "score_split_categorical", Kind::Correlation);
    register_own(*correlation_cls, "score_split_continuous", Kind::Correlation);
    register_own(*correlation_cls, "corr_diff_abs", Kind::Correlation);
    register_own(skew, "score_split_categorical", Kind::Skew);
    register_own(skew, "score_split_continuous", Kind::Skew);
    register_own(skew, "_score_masked_segment", Kind::Skew);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.algorithms.decisiontree",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::algorithms::decisiontree
