// tamrix_helmsy.spark.calculation_handlers: the Spark histogram handler of the binned drift
// measures, its equal-width bucket count, and the two-sample Kolmogorov-Smirnov test. All work
// runs in Spark; only one row per category or bucket, or three scalars for the test, reach the
// driver.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/spark/handlers_internal.hpp"

namespace tamrix_helmsy::spark::calculation_handlers {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;
namespace h = handlers;

namespace {

py::object first_column_name(py::object df) {
    return df.attr("schema").attr("fields")[py::int_(0)].attr("name");
}

// The bucket, 1 to `bins`, of each value of `value_col` between `min_val` and `max_val`. A value
// equal to `max_val` belongs to the last bucket, as in the core's histograms (the last edge is
// the maximum of both samples, whose rows would otherwise be counted nowhere); values outside
// the edges get 0 or `bins` + 1, and nulls no bucket.
py::object bucket_of(py::object value_col, py::object max_val, py::object min_val,
                     py::object bins) {
    py::object F = h::F();
    py::object values = h::col(value_col);
    py::object width =
        F.attr("width_bucket")(values, h::lit(min_val), h::lit(max_val), h::lit(bins));
    if (bridge::compare(max_val, min_val, Py_GT)) {
        return F.attr("when")(h::eq(values, h::lit(max_val)), h::lit(bins))
            .attr("otherwise")(width);
    }
    return width;
}

// Rows per bucket from the collected (bucket, count) rows of one sample: `count` entries in
// bucket order, 0 for a bucket without rows; buckets outside 1 to `count` are counted nowhere.
void add_counts(std::vector<long long> &counts, py::handle bucket, py::handle rows) {
    if (bucket.is_none()) {
        return;
    }
    const long long b = bucket.cast<long long>();
    if (b >= 1 && b <= static_cast<long long>(counts.size())) {
        counts[static_cast<std::size_t>(b - 1)] += rows.cast<long long>();
    }
}

py::list as_list(const std::vector<long long> &counts) {
    py::list out;
    for (long long c : counts) {
        out.append(py::int_(c));
    }
    return out;
}

// Rows per bucket 1 to `bins` between `min_val` and `max_val`, from one grouped count whose
// few rows (one per bucket met) reach the driver; the buckets without rows are filled in there.
py::tuple numeric_histogram(py::object df, py::object value_col, py::object max_val,
                            py::object min_val, py::object bins) {
    py::object step = (max_val - min_val) / bins;
    const long count = bins.cast<long>();
    py::list rows =
        df.attr("select")(bucket_of(value_col, max_val, min_val, bins).attr("alias")("bucket"))
            .attr("groupBy")("bucket")
            .attr("count")()
            .attr("collect")();
    std::vector<long long> counts(static_cast<std::size_t>(std::max(count, 0L)), 0);
    for (py::handle row : rows) {
        add_counts(counts, row[py::int_(0)], row[py::int_(1)]);
    }
    py::list edges;
    for (long i = 0; i <= count; ++i) {
        edges.append(min_val + py::int_(i) * step);
    }
    return py::make_tuple(edges, as_list(counts));
}

// The bucket counts of both samples between the same edges, from one grouped count of the two
// samples side by side (each sample tagged 0 or 1): one Spark query for the pair.
std::pair<py::list, py::list> paired_histograms(py::object expected, py::object actual,
                                                py::object value_col, py::object max_val,
                                                py::object min_val, py::object bins) {
    py::object F = h::F();
    py::object bucket = bucket_of(value_col, max_val, min_val, bins).attr("alias")("bucket");
    auto tagged = [&](py::object df, int side) {
        return df.attr("select")(F.attr("lit")(side).attr("alias")("side"), bucket);
    };
    py::list rows = tagged(expected, 0)
                        .attr("union")(tagged(actual, 1))
                        .attr("groupBy")("side", "bucket")
                        .attr("count")()
                        .attr("collect")();
    const std::size_t count = static_cast<std::size_t>(std::max(bins.cast<long>(), 0L));
    std::vector<long long> first(count, 0), second(count, 0);
    for (py::handle row : rows) {
        add_counts(row[py::int_(0)].cast<int>() == 0 ? first : second, row[py::int_(1)],
                   row[py::int_(2)]);
    }
    return {as_list(first), as_list(second)};
}

py::object scale_range(py::object input, py::object min, py::object max) {
    py::object np = bridge::import_module("numpy");
    input.attr("__iadd__")(-np.attr("min")(input));
    py::object factor = (max - min) / np.attr("max")(input);
    input.attr("__imul__")(factor);
    input.attr("__iadd__")(min);
    return bridge::builtin("list")(input);
}

py::object value_counter(py::object df, py::object name) {
    py::object F = h::F();
    py::list rows = df.attr("groupBy")(h::col(name))
                        .attr("agg")(F.attr("count")(h::col(name)))
                        .attr("collect")();
    py::object counter = bridge::import_attr("collections", "Counter")();
    for (py::handle row : rows) {
        counter[row[py::int_(0)]] = row[py::int_(1)];
    }
    return counter;
}

py::list shares(py::object counts, py::object total) {
    if (!bridge::compare(total, py::int_(0), Py_GT)) {
        return py::list();
    }
    py::object np = bridge::import_module("numpy");
    return bridge::builtin("list")(np.attr("array")(counts) / total);
}

py::object histogram_handler(bridge::NamedArgs a) {
    py::object expected = a["expected_dist"], actual = a["new_dist"];
    py::object name = first_column_name(expected);
    py::object np = bridge::import_module("numpy");
    if (bridge::truthy(a["is_categorical"])) {
        py::object expected_counter = value_counter(expected, name);
        py::object actual_counter = value_counter(actual, name);
        py::object expected_total = bridge::builtin("sum")(expected_counter.attr("values")());
        py::object actual_total = bridge::builtin("sum")(actual_counter.attr("values")());
        py::object combined = expected_counter + actual_counter;
        py::list expected_list, actual_list;
        const bool has_expected = bridge::compare(expected_total, py::int_(0), Py_GT);
        const bool has_actual = bridge::compare(actual_total, py::int_(0), Py_GT);
        for (py::handle key : combined) {
            if (has_expected) {
                expected_list.append(py::object(expected_counter[key]) / expected_total);
            }
            if (has_actual) {
                actual_list.append(py::object(actual_counter[key]) / actual_total);
            }
        }
        return py::make_tuple(expected_list, actual_list);
    }
    py::object edges = a["breakpoints"];
    if (edges.is_none()) {
        py::object combined = expected.attr("union")(actual);
        py::object bins = a["number_of_bins"];
        if (bins.is_none()) {
            py::object n = combined.attr("count")();
            py::object sturges =
                bridge::builtin("round")(py::float_(1.0) + py::float_(3.322) * np.attr("log10")(n));
            bins = bridge::builtin("max")(py::int_(10), sturges);
        }
        py::object positions = np.attr("arange")(bins + py::int_(1)) / bins * py::int_(100);
        const std::string type = bridge::str(a["bucket_type"]);
        py::object F = h::F();
        if (type == "bins") {
            py::object low = bridge::unpack(
                combined.attr("select")(F.attr("min")(h::col(name))).attr("first")(), 1)[0];
            py::object high = bridge::unpack(
                combined.attr("select")(F.attr("max")(h::col(name))).attr("first")(), 1)[0];
            py::list scaled = scale_range(positions, low, high);
            // The arithmetic of the scaling can miss the maximum by a rounding step; the last
            // edge is the maximum itself, so the rows holding it are counted.
            scaled[py::int_(py::len(scaled) - 1)] = high;
            edges = scaled;
        } else if (type == "quantiles") {
            py::object fractions = bridge::builtin("list")(positions / py::int_(100));
            py::list fraction_list;
            for (py::handle f : fractions) {
                fraction_list.append(bridge::builtin("float")(f));
            }
            edges = bridge::unpack(
                combined.attr("select")(F.attr("percentile_approx")(h::col(name), fraction_list))
                    .attr("first")(),
                1)[0];
        } else {
            edges = positions;
        }
    }
    py::object edge_list = bridge::builtin("list")(edges);
    const Py_ssize_t n_edges = py::len(edge_list);
    py::object low = edge_list[py::int_(0)], high = edge_list[py::int_(n_edges - 1)];
    py::object bins = py::int_(n_edges - 1);
    auto [expected_counts, actual_counts] =
        paired_histograms(expected, actual, name, high, low, bins);
    py::object expected_total = bridge::builtin("sum")(expected_counts);
    py::object actual_total = bridge::builtin("sum")(actual_counts);
    return py::make_tuple(shares(expected_counts, expected_total),
                          shares(actual_counts, actual_total));
}

// Spark datasets whose pooled statistics are the mixin's own: no class changes how the extremes
// or the pooled deviation are computed from the dataset's column (which comes from the
// dataset's own `get_segment_data`, whatever its class, as those members read it).
bool stock_statistics(py::handle dataset, py::handle mixin) {
    if (!py::isinstance(dataset, mixin)) {
        return false;
    }
    py::object getattr = bridge::builtin("getattr");
    py::object cls = py::type::of(dataset);
    for (const char *name : {"feature_combined_std", "feature_max", "feature_min"}) {
        if (!getattr(cls, name).is(getattr(mixin, name))) {
            return false;
        }
    }
    return true;
}

// The statistics the shared bin edges of a continuous feature take from two Spark datasets, as
// (pooled sample deviation or None, smallest value, largest value), from one query over the two
// columns side by side, where the datasets' own members take five. The columns are the ones
// those members read, the deviation is the same aggregate over the same union, and the
// extremes are each dataset's, combined as before (a dataset without a value still fails the
// comparison). None when either dataset is not a stock Spark dataset.
py::object pooled_statistics(py::object base, py::object comparison, py::object name,
                             bool deviation) {
    py::object mixin = bridge::import_attr("sys", "modules")
                           .attr("get")("tamrix_helmsy.spark.datasets.base_spark_dataset");
    if (mixin.is_none()) {
        return py::none();
    }
    mixin = mixin.attr("BaseSparkDatasetMixin");
    if (!stock_statistics(base, mixin) || !stock_statistics(comparison, mixin)) {
        return py::none();
    }
    if (deviation && !comparison.attr("data_backend").equal(base.attr("data_backend"))) {
        bridge::raise_value_error("Incompatible dataset backends");
    }
    py::object F = h::F();
    py::object all =
        bridge::import_attr("tamrix_helmsy.core.datasets.abstract_dataset", "DatasetSegment")
            .attr("ALL");
    auto tagged = [&](py::object dataset, int side) {
        py::object column = dataset.attr("get_segment_data")(
            "name"_a = name, "dataset_segment"_a = all, "mask"_a = py::str(""));
        return column.attr("select")(F.attr("lit")(side).attr("alias")("side"),
                                     h::col(name).attr("alias")("value"));
    };
    py::object both = tagged(base, 0).attr("union")(tagged(comparison, 1));
    py::object value = F.attr("col")("value");
    auto of_side = [&](const char *aggregate, int side) {
        return F.attr(aggregate)(
            F.attr("when")(h::eq(F.attr("col")("side"), h::lit(py::int_(side))), value));
    };
    py::list aggregates;
    aggregates.append(of_side("min", 0));
    aggregates.append(of_side("min", 1));
    aggregates.append(of_side("max", 0));
    aggregates.append(of_side("max", 1));
    if (deviation) {
        aggregates.append(F.attr("stddev")(value));
    }
    py::object row = both.attr("select")(*aggregates).attr("first")();
    py::object low = bridge::builtin("min")(row[py::int_(0)], row[py::int_(1)]);
    py::object high = bridge::builtin("max")(row[py::int_(2)], row[py::int_(3)]);
    py::object std = deviation ? py::object(row[py::int_(4)]) : py::none();
    return py::make_tuple(std, low, high);
}

py::object get_cdf(py::object df, py::object col_name) {
    py::object F = h::F();
    py::object name = first_column_name(df);
    py::object window = bridge::import_attr("pyspark.sql.window", "Window")
                            .attr("orderBy")(h::col(name).attr("asc")());
    return df.attr("select")(h::col(name))
        .attr("na")
        .attr("drop")()
        .attr("withColumn")(col_name, F.attr("cume_dist")().attr("over")(window))
        .attr("distinct")();
}

py::tuple ks_2samp(py::object df1, py::object df2) {
    py::object F = h::F();
    py::object Window = bridge::import_attr("pyspark.sql.window", "Window");
    py::object name = first_column_name(df1);
    py::object left = get_cdf(df1, py::str("cdf_1"));
    py::object right = get_cdf(df2, py::str("cdf_2"));
    py::object joined = left.attr("join")(right, h::eq(left[name], right[name]), "outer");
    // A row's value: the side that holds it (both hold the same value on a matched row).
    py::object value = F.attr("coalesce")(left[name], right[name]);
    py::object window =
        Window.attr("orderBy")(value.attr("asc")())
            .attr("rowsBetween")(Window.attr("unboundedPreceding"), Window.attr("currentRow"));
    // Below a sample's smallest value its distribution is 0, not unknown.
    auto filled = [&](const char *cdf) -> py::object {
        return F.attr("coalesce")(
            F.attr("last")(F.attr("col")(cdf), "ignorenulls"_a = true).attr("over")(window),
            h::lit(py::float_(0.0)));
    };
    joined = joined.attr("withColumn")("filled_cdf_1", filled("cdf_1"))
                 .attr("withColumn")("filled_cdf_2", filled("cdf_2"));
    py::object ks_stat =
        bridge::unpack(joined
                           .attr("select")(F.attr("max")(F.attr("abs")(
                               F.attr("col")("filled_cdf_1") - F.attr("col")("filled_cdf_2"))))
                           .attr("first")(),
                       1)[0];
    py::object n1 = df1.attr("select")(h::col(name)).attr("na").attr("drop")().attr("count")();
    py::object n2 = df2.attr("select")(h::col(name)).attr("na").attr("drop")().attr("count")();
    // A sample without values has no distribution to compare.
    if (n1.equal(py::int_(0)) != n2.equal(py::int_(0))) {
        ks_stat = py::none();
    }
    py::object np = bridge::import_module("numpy");
    py::object en = np.attr("sqrt")(n1 * n2 / bridge::builtin("float")(n1 + n2));
    py::object prob = py::float_(1.0);
    if (ks_stat.is_none()) {
        return py::make_tuple(ks_stat, prob);
    }
    try {
        py::object scaled = (en + py::float_(0.12) + py::float_(0.11) / en) * ks_stat;
        prob = bridge::import_attr("scipy.stats", "kstwobign").attr("sf")(scaled);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        prob = py::float_(1.0);
    }
    return py::make_tuple(ks_stat, prob);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Histogram and Kolmogorov-Smirnov calculations for spark dataframes.";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"List", "Optional", "Tuple"});
    h::bind_frame_classes(m, "SparkDataframe", "SparkClassicDataFrame");
    m.attr("SparkDataFrame") = bridge::import_attr("pyspark.sql", "DataFrame");
    bridge::import_names(m, "tamrix_helmsy.core.calculation_handlers",
                         {"proxy_calculation_for_type"});

    bridge::def(m, Function("scale_range", "input, min, max")
                       .doc("Maps the positions in `input` (changed in place) onto the range "
                            "from `min` to `max`; returns them as a list.")
                       .impl(&scale_range));
    bridge::def(m, Function("computeNumericHistogram",
                            "df: SparkDataFrame, value_col: str, max_val: float, min_val: float, "
                            "bins: int")
                       .returns("Tuple[List[float], List[int]]")
                       .doc("Counts the values of `value_col` in `bins` equal-width buckets from "
                            "`min_val` to `max_val` (the maximum in the last bucket); returns "
                            "(edges, counts).")
                       .impl(&numeric_histogram));
    bridge::def(m, Function("spark_histogram_handler",
                            "expected_dist: SparkDataframe, new_dist: SparkDataframe, "
                            "number_of_bins: Optional[int] = None, bucket_type: str = 'bins', "
                            "is_categorical: bool = False, "
                            "breakpoints: Optional[List[float]] = None, **kwargs")
                       .returns("Tuple[List[float], List[float]]")
                       .doc("Bins two one-column Spark samples into aligned lists of "
                            "proportions, per category or per equal-width bucket.")
                       .impl(&histogram_handler));
    bridge::def(m, Function("_pooled_statistics",
                            "base_dataset, comparison_dataset, name: str, deviation: bool")
                       .doc("(pooled deviation or None, smallest, largest value) of a feature of "
                            "two stock Spark datasets from one query; None for other datasets.")
                       .impl(&pooled_statistics));
    bridge::def(m, Function("get_cdf", "df: SparkDataframe, col_name: str")
                       .returns("SparkDataframe")
                       .doc("The empirical distribution of the first column of `df`: one row per "
                            "distinct value, its distribution in the column `col_name`.")
                       .impl(&get_cdf));
    h::register_for_frames(
        m.attr("proxy_calculation_for_type"), "ks_2samp",
        bridge::def(m, Function("spark_ks_2samp", "df1: SparkDataframe, df2: SparkDataframe")
                           .returns("Tuple[float, float]")
                           .doc("Two-sided two-sample Kolmogorov-Smirnov test between the first "
                                "columns of two Spark frames; returns (statistic, p-value).")
                           .impl(&ks_2samp)));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.spark.calculation_handlers",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::spark::calculation_handlers
