// tamrix_helmsy.core.measures.measures: correlation measures of two variables.
//
// Each measure relates two value lists of equal length (element i of one paired with element i
// of the other) and returns a Measure named after itself. Too little data gives NaN rather than
// an error; the arithmetic is NumPy's, pandas' and SciPy's.
//
// The two lists are read by the column reader: a measure of numbers takes booleans and
// two-valued text as 0/1 (the sorted order of the two values) and dates as their integer time,
// and every missing value (None, pd.NA, NaT) as NaN, which propagates as a float NaN does. A
// measure of categories takes category values as themselves and leaves missing ones out.
// Numbers of extreme magnitude are rescaled by a power of two before the correlation, which
// leaves the result of ordinary numbers bit for bit and keeps the products of very large or very
// small ones from overflowing or vanishing.
#include <cmath>
#include <string>

#include "bridge/columns_internal.hpp"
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

namespace columns = bridge::columns;

// The numbers a measure of numbers computes with; text of other than two values is refused,
// naming the measure and the argument.
py::object numbers_of(py::handle values, const char *measure, const char *argument) {
    const columns::Column column = columns::read(values);
    if (column.own && column.kind == columns::Kind::Numeric) {
        return py::reinterpret_borrow<py::object>(values);
    }
    py::object out = columns::numbers(column);
    if (out.is_none()) {
        bridge::raise_type_error(std::string(measure) + " needs numbers in " + argument +
                                 ": booleans, dates or text of two values count as numbers, but " +
                                 argument + " holds text of more than two distinct values.");
    }
    return out;
}

// Values outside 2^-500 .. 2^500 in magnitude rescaled by a power of two, so that their squares
// and products stay normal numbers; other values are returned as they are.
py::object well_scaled(py::object values) {
    py::object np = bridge::import_module("numpy");
    py::object floats = np.attr("asarray")(values, "dtype"_a = "float64");
    if (py::len(floats) == 0) {
        return values;
    }
    py::object magnitude = np.attr("abs")(floats);
    py::object finite = magnitude[np.attr("isfinite")(magnitude)];
    if (py::len(finite) == 0) {
        return values;
    }
    const double largest = py::float_(finite.attr("max")()).cast<double>();
    const double smallest_bound = std::ldexp(1.0, -500);
    if (largest == 0.0 || (largest <= std::ldexp(1.0, 500) && largest >= smallest_bound)) {
        return values;
    }
    int exponent = 0;
    std::frexp(largest, &exponent);
    return np.attr("ldexp")(floats, py::int_(-exponent));
}

py::object pearson(py::object x, py::object y, const char *measure) {
    if (py::len(x) < 2 || py::len(y) < 2) {
        return nan();
    }
    py::object xs = well_scaled(numbers_of(x, measure, "x"));
    py::object ys = well_scaled(numbers_of(y, measure, "y"));
    return np_attr("corrcoef")(xs, ys)[py::make_tuple(0, 1)];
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
    // Category columns take part by their values: a category no pair holds is no row.
    x = columns::as_series(columns::read(x), x);
    y = columns::as_series(columns::read(y), y);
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

// x's categories (its present values in order of first appearance) with their counts, and y's
// numbers per category; a row whose x is missing takes no part.
struct Grouped {
    py::object counts;
    py::list categories;
    py::list samples;
    std::size_t rows = 0;
};

Grouped grouped(py::object x, py::object y, const char *measure) {
    py::object np = bridge::import_module("numpy");
    const columns::Column cx = columns::read(x);
    py::object xs = columns::sample(cx);
    py::object ys = np.attr("asarray")(numbers_of(y, measure, "y"));
    if (cx.has_missing()) {
        py::object kept = cx.missing.attr("__invert__")();
        xs = xs[kept];
        ys = ys[kept];
    }
    Grouped out;
    out.counts = value_counts(xs);
    out.categories = bridge::builtin("list")(out.counts);
    out.rows = py::len(ys);
    if (py::len(out.categories) > 1) {
        out.samples = samples_by_category(out.categories, xs, ys);
    }
    return out;
}

py::object rankbiserial(py::object x, py::object y) {
    if (py::len(x) < 2) {
        return nan();
    }
    Grouped groups = grouped(x, y, "rankbiserial");
    const std::size_t k = py::len(groups.categories);
    if (k < 2) {
        return nan();
    }
    py::object mannwhitneyu = bridge::import_attr("scipy.stats", "mannwhitneyu");
    py::object chosen;
    py::object largest;
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = i + 1; j < k; ++j) {
            py::object u = mannwhitneyu(groups.samples[i], groups.samples[j]).attr("statistic");
            py::object pairs =
                groups.counts[groups.categories[i]] * groups.counts[groups.categories[j]];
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
    Grouped groups = grouped(x, y, "epsilonSquare");
    if (py::len(groups.categories) < 2) {
        return nan();
    }
    py::object h =
        bridge::call(bridge::import_attr("scipy.stats", "kruskal"), py::tuple(groups.samples))
            .attr("statistic");
    py::int_ n(groups.rows);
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
                .impl([](py::object x, py::object y) { return pearson(x, y, "pearsons"); }));
    measure(
        Function("spearmans", "x: list[float], y: list[float]")
            .returns("float")
            .doc("Spearman's rank-order correlation.")
            .impl([](py::object x, py::object y) {
                return py::object(bridge::import_attr("scipy.stats", "spearmanr")(
                    numbers_of(x, "spearmans", "x"), numbers_of(y, "spearmans", "y"))[py::int_(0)]);
            }));
    measure(Function("cramersv", "x: list[Any], y: list[Any]")
                .returns("float")
                .doc("Cramér's V of two categorical variables; NaN when either has one value.")
                .impl(&cramersv));
    measure(Function("pointbiserial", "x: list[float], y: list[float]")
                .returns("float")
                .doc("Point-biserial correlation of a binary and a continuous variable.")
                .impl([](py::object x, py::object y) { return pearson(x, y, "pointbiserial"); }));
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
