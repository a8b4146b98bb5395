// tamrix_helmsy.core.measures.measures: correlation measures of two variables.
//
// Each measure relates two value lists of equal length (element i of one paired with element i
// of the other) and returns a Measure named after itself. Too little data gives NaN rather than
// an error; the arithmetic is NumPy's, pandas' and SciPy's.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::measures::measures {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

py::object nan() { return bridge::import_attr("numpy", "nan"); }

py::object np_attr(const char *name) { return bridge::import_attr("numpy", name); }

// The distinct values of `x` in order of first appearance, with their counts.
py::object value_counts(py::object x) { return bridge::import_attr("collections", "Counter")(x); }

py::object pearson(py::object x, py::object y) {
    if (py::len(x) < 2 || py::len(y) < 2) {
        return nan();
    }
    return np_attr("corrcoef")(x, y)[py::make_tuple(0, 1)];
}

// Cramér's V of a contingency table: Pearson's chi-square without continuity correction, no
// bias correction.
py::object association(py::object contingency_table) {
    py::object np = bridge::import_module("numpy");
    py::object counts = contingency_table.attr("to_numpy")();
    py::object col_sum = counts.attr("sum")("axis"_a = 0);
    py::object row_sum = counts.attr("sum")("axis"_a = 1);
    py::object n = col_sum.attr("sum")();
    py::object expected = np.attr("outer")(row_sum, col_sum) / n;
    py::object difference = counts - expected;
    py::object chi2 = np.attr("sum")((difference * difference) / expected);
    py::object phi = chi2 / n;
    py::tuple shape = counts.attr("shape");
    const long smaller = std::min(shape[0].cast<long>(), shape[1].cast<long>()) - 1;
    return np.attr("sqrt")(phi / py::int_(smaller));
}

py::object cramersv(py::object x, py::object y) {
    if (py::len(x) < 2) {
        return nan();
    }
    py::object pd = bridge::import_module("pandas");
    py::object frame = pd.attr("DataFrame")(py::dict("x"_a = x, "y"_a = y));
    py::object table = pd.attr("crosstab")("index"_a = frame["x"], "columns"_a = frame["y"]);
    py::tuple shape = table.attr("shape");
    if (shape[1].cast<long>() < 2 || shape[0].cast<long>() < 2) {
        return nan();
    }
    return association(table);
}

// The y values of every category of x, categories in order of first appearance.
py::list samples_by_category(py::object categories, py::object x, py::object y) {
    py::list samples;
    for (py::handle category : categories) {
        samples.append(y[x.attr("__eq__")(category)]);
    }
    return samples;
}

py::object rankbiserial(py::object x, py::object y) {
    if (py::len(x) < 2) {
        return nan();
    }
    py::object counts = value_counts(x);
    py::list categories = bridge::builtin("list")(counts);
    const std::size_t k = py::len(categories);
    if (k == 1) {
        return nan();
    }
    py::object np = bridge::import_module("numpy");
    py::object xs = np.attr("asarray")(x);
    py::object ys = np.attr("asarray")(y);
    py::list samples = samples_by_category(categories, xs, ys);
    py::object mannwhitneyu = bridge::import_attr("scipy.stats", "mannwhitneyu");
    py::object chosen;
    py::object largest;
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = i + 1; j < k; ++j) {
            py::object u = mannwhitneyu(samples[i], samples[j]).attr("statistic");
            py::object pairs = counts[categories[i]] * counts[categories[j]];
            py::object r = py::int_(2) * u / pairs - py::int_(1);
            py::object size = bridge::builtin("abs")(r);
            // A tie keeps the earlier pair; NaN only stands when the first pair gave it.
            if (!chosen || size > largest) {
                chosen = r;
                largest = size;
            }
        }
    }
    return chosen;
}

py::object epsilon_square(py::object x, py::object y) {
    if (py::len(x) < 2) {
        return nan();
    }
    py::list categories = bridge::builtin("list")(value_counts(x));
    if (py::len(categories) == 1) {
        return nan();
    }
    py::object np = bridge::import_module("numpy");
    py::object ys = np.attr("asarray")(y);
    py::list samples = samples_by_category(categories, np.attr("asarray")(x), ys);
    py::object h = bridge::call(bridge::import_attr("scipy.stats", "kruskal"), py::tuple(samples))
                       .attr("statistic");
    py::int_ n(py::len(ys));
    return h * (n + py::int_(1)) / (n * n - py::int_(1));
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Correlation measures of two variables";
    bridge::import_names(m, "collections", {"Counter", "namedtuple"});
    bridge::import_names(m, "functools", {"wraps"});
    bridge::import_names(m, "numbers", {"Number"});
    bridge::import_names(m, "typing", {"Any", "Callable", "NamedTuple"});
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_module_as(m, "pandas", "pd");
    py::dict g = m.attr("__dict__");
    bridge::Module mod = m;

    ClassDef("Measure")
        .bases("NamedTuple")
        .doc("The name of a correlation measure and the coefficient it measured.")
        .field("name", "str")
        .field("value", "Any")
        .build(m);
    m.attr("MeasureCallback") = bridge::eval_in(m, "Callable[[list[Any], list[Any]], Measure]");
    m.attr("CORRELATION_MEASURES") = py::list();
    m.attr("__annotations__") =
        py::dict("CORRELATION_MEASURES"_a = py::str("list[MeasureCallback]"));

    bridge::def(m, Function("association", "contingency_table: pd.DataFrame")
                       .doc("Cramér's V of a contingency table of counts.")
                       .impl(&association));

    py::object record = m.attr("Measure");
    py::object wraps = m.attr("wraps");
    bridge::def(
        m, Function("correlation_measure",
                    "custom_measure_callable: Callable[[list[Any], list[Any]], Number]")
               .returns("MeasureCallback")
               .doc("Registers a correlation measure of two value lists; returns the registered "
                    "measure, which gives a Measure named after the function.")
               .impl([g, mod, record, wraps](py::object measure) {
                   py::object wrapped =
                       Function("wrapped_metric", "*args, **kwargs")
                           .returns("Measure")
                           .impl([record, measure](py::tuple args, py::dict kwargs) {
                               py::object name = measure.attr("__name__");
                               return record(name, bridge::call(measure, args, kwargs));
                           })
                           .build(mod, "correlation_measure.<locals>.");
                   wrapped = wraps(measure)(wrapped);
                   py::object register_measure = Function("register_measure", "f")
                                                     .impl([g](py::object f) {
                                                         py::list entries =
                                                             g["CORRELATION_MEASURES"];
                                                         if (!entries.contains(f)) {
                                                             entries.append(f);
                                                         }
                                                         return f;
                                                     })
                                                     .build(mod, "correlation_measure.<locals>.");
                   return register_measure(wrapped);
               }));

    py::object correlation_measure = m.attr("correlation_measure");
    auto measure = [&](Function raw) {
        m.attr(raw.name().c_str()) = correlation_measure(raw.build(m));
    };
    measure(Function("pearsons", "x: list[float], y: list[float]")
                .returns("float")
                .doc("Pearson's product-moment correlation; NaN for fewer than two values.")
                .impl(&pearson));
    measure(Function("spearmans", "x: list[float], y: list[float]")
                .returns("float")
                .doc("Spearman's rank-order correlation.")
                .impl([](py::object x, py::object y) {
                    return py::object(
                        bridge::import_attr("scipy.stats", "spearmanr")(x, y)[py::int_(0)]);
                }));
    measure(Function("cramersv", "x: list[Any], y: list[Any]")
                .returns("float")
                .doc("Cramér's V of two categorical variables; NaN when either has one value.")
                .impl(&cramersv));
    measure(Function("pointbiserial", "x: list[float], y: list[float]")
                .returns("float")
                .doc("Point-biserial correlation of a binary and a continuous variable.")
                .impl(&pearson));
    measure(Function("rankbiserial", "x: list[Any], y: list[float]")
                .returns("float")
                .doc("Rank-biserial correlation of the two categories of x whose y values "
                     "differ most.")
                .impl(&rankbiserial));
    measure(Function("epsilonSquare", "x: list[Any], y: list[float]")
                .returns("float")
                .doc("Epsilon-squared effect size of the Kruskal-Wallis test of y across the "
                     "categories of x.")
                .impl(&epsilon_square));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.measures.measures",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::measures::measures
