// tamrix_helmsy.engine.anomaly_detection.core.wrapper_rules_helpers: the association statistics
// of the rule engine's feature reduction (Spearman, Cramér's V, Kruskal-Wallis). The arrays are
// converted to contiguous float64 with the interpreter lock held and measured without it
// (kernels/association); only the Kruskal-Wallis ranking and its chi-squared law come from SciPy.
#include "bridge/arrays.hpp"
#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/association.hpp"

#include <limits>
#include <vector>

namespace tamrix_helmsy::engine::anomaly_detection::core::wrapper_rules_helpers {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;

namespace {

constexpr const char *kModule = "tamrix_helmsy.engine.anomaly_detection.core.wrapper_rules_helpers";

// A contiguous float64 array of `values` (the array itself when it already is one) and its view.
struct Floats {
    py::object array;
    std::unique_ptr<bridge::ArrayBuffer> buffer;
    std::size_t count = 0;

    explicit Floats(py::handle values)
        : array(bridge::numpy().attr("ascontiguousarray")(values, "dtype"_a = "float64")),
          buffer(bridge::ArrayBuffer::of(array)), count(array.attr("size").cast<std::size_t>()) {}
    std::size_t size() const { return count; }
    // Read without the interpreter lock: touches no Python object.
    std::span<const double> span() const {
        return {reinterpret_cast<const double *>(buffer->data()), count};
    }
};

// One-dimensional values; an empty array has no first sorted position.
Floats vector_of(py::handle values) {
    Floats out(bridge::numpy().attr("ravel")(values));
    return out;
}

void needs_values(std::size_t n) {
    if (n == 0) {
        bridge::raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
    }
}

py::object rankdata(py::object a) {
    Floats values = vector_of(a);
    const std::size_t n = values.size();
    needs_values(n);
    py::object ranks = bridge::numpy().attr("empty")(n, "dtype"_a = "float64");
    auto out = bridge::ArrayBuffer::of(ranks, true);
    std::span<double> target(reinterpret_cast<double *>(out->data()), n);
    {
        py::gil_scoped_release nogil;
        kernels::association::dense_ranks(values.span(), target);
    }
    return ranks;
}

double pearson_corr(py::object x, py::object y) {
    Floats xs = vector_of(x);
    Floats ys = vector_of(y);
    if (xs.size() == 0) {
        bridge::raise(PyExc_ZeroDivisionError, "float division by zero");
    }
    if (ys.size() < xs.size()) {
        bridge::raise(PyExc_IndexError, "index " + std::to_string(ys.size()) +
                                            " is out of bounds for axis 0 with size " +
                                            std::to_string(ys.size()));
    }
    py::gil_scoped_release nogil;
    return kernels::association::pearson(xs.span(), ys.span());
}

double spearman_corr(py::object x, py::object y) {
    Floats xs = vector_of(x);
    Floats ys = vector_of(y);
    needs_values(xs.size());
    needs_values(ys.size());
    if (ys.size() < xs.size()) {
        bridge::raise(PyExc_IndexError, "index " + std::to_string(ys.size()) +
                                            " is out of bounds for axis 0 with size " +
                                            std::to_string(ys.size()));
    }
    py::gil_scoped_release nogil;
    return kernels::association::spearman(xs.span(), ys.span().first(xs.size()));
}

py::object spearman_corr_matrix(py::object data) {
    py::object np = bridge::numpy();
    py::object matrix = np.attr("asarray")(data, "dtype"_a = "float64");
    py::tuple shape = matrix.attr("shape");
    if (py::len(shape) < 2) {
        bridge::raise(PyExc_IndexError, "tuple index out of range");
    }
    const auto n_rows = shape[0].cast<std::size_t>();
    const auto n_vars = shape[1].cast<std::size_t>();
    py::object out = np.attr("empty")(py::make_tuple(n_vars, n_vars), "dtype"_a = "float64");
    if (n_vars == 0) {
        return out;
    }
    needs_values(n_rows);
    // One column after the other, each contiguous.
    Floats columns(matrix.attr("reshape")(n_rows, -1).attr("T"));
    auto target = bridge::ArrayBuffer::of(out, true);
    std::span<double> cells(reinterpret_cast<double *>(target->data()), n_vars * n_vars);
    {
        py::gil_scoped_release nogil;
        kernels::association::spearman_matrix(columns.span().first(n_rows * n_vars), n_rows, n_vars,
                                              cells);
    }
    return out;
}

// The table as row-major float64 cells with its two dimensions; a table that is not
// two-dimensional fails as splitting its shape into two does.
struct Table {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::unique_ptr<Floats> cells;
};

Table table_of(py::object observed) {
    py::object array = bridge::numpy().attr("asarray")(observed);
    auto dims = bridge::unpack(array.attr("shape"), 2);
    Table table;
    table.rows = dims[0].cast<std::size_t>();
    table.cols = dims[1].cast<std::size_t>();
    table.cells = std::make_unique<Floats>(array);
    return table;
}

double chi2_contingency(py::object observed) {
    Table table = table_of(observed);
    py::gil_scoped_release nogil;
    return kernels::association::chi_squared(table.cells->span(), table.rows, table.cols);
}

double cramers_v(py::object confusion_matrix) {
    Table table = table_of(confusion_matrix);
    py::gil_scoped_release nogil;
    return kernels::association::cramers_v(table.cells->span(), table.rows, table.cols);
}

py::object kruskal_wallis_test(py::object groups) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::size_t count = py::len(groups);
    if (count < 2) {
        return py::make_tuple(nan, nan);
    }
    py::object np = bridge::numpy();
    py::object all_data = np.attr("concatenate")(groups);
    py::object stats = bridge::import_module("scipy.stats");
    Floats ranks(stats.attr("rankdata")(all_data));
    std::vector<std::size_t> sizes;
    sizes.reserve(count);
    for (py::handle group : groups) {
        sizes.push_back(py::len(group));
    }
    double h = 0.0;
    {
        py::gil_scoped_release nogil;
        h = kernels::association::kruskal_h(ranks.span(), sizes);
    }
    py::object cdf = stats.attr("chi2").attr("cdf")(h, count - 1);
    return py::make_tuple(h, py::float_(1.0) - cdf);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Association statistics of the rule engine's feature reduction";
    bridge::postpone_annotations(m);
    bridge::lazy_exports(m, {{"np", "numpy:"}, {"stats", "scipy.stats:"}});

    bridge::def(m, Function("_spearman_corr_matrix", "data: np.ndarray")
                       .returns("np.ndarray")
                       .doc("The Spearman correlation of every ordered pair of the columns of "
                            "`data` (dense ranks, NaN ranked above every number), as a square "
                            "float64 array")
                       .impl(&spearman_corr_matrix));
    bridge::def(m, Function("_spearman_corr", "x: np.ndarray, y: np.ndarray")
                       .returns("float")
                       .doc("Pearson's coefficient of the dense ranks of `x` and `y`")
                       .impl(&spearman_corr));
    bridge::def(m, Function("_rankdata", "a: np.ndarray")
                       .returns("np.ndarray")
                       .doc("Dense ranks from 1.0 of the values of `a`: ties share a rank, each "
                            "NaN gets its own above every number")
                       .impl(&rankdata));
    bridge::def(m, Function("_pearson_corr", "x: np.ndarray, y: np.ndarray")
                       .returns("float")
                       .doc("The two-pass Pearson coefficient of `x` and `y`, 0.0 for a side "
                            "without spread")
                       .impl(&pearson_corr));
    bridge::def(m, Function("_chi2_contingency", "observed: np.ndarray")
                       .returns("float")
                       .doc("Pearson's chi-squared statistic of a contingency table, without "
                            "continuity correction")
                       .impl(&chi2_contingency));
    bridge::def(m, Function("_cramers_v", "confusion_matrix: np.ndarray")
                       .returns("float")
                       .doc("The bias-corrected Cramér's V of a contingency table, never "
                            "negative")
                       .impl(&cramers_v));
    bridge::def(m, Function("_kruskal_wallis_test", "groups: list")
                       .returns("tuple")
                       .doc("The pair (H statistic without tie correction, chi-squared p-value) "
                            "of the Kruskal-Wallis test over `groups`; (nan, nan) for fewer than "
                            "two groups")
                       .impl(&kruskal_wallis_test));
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::anomaly_detection::core::wrapper_rules_helpers
