// tamrix_helmsy.spark.datasets.utils: functions over whole Spark frames, run as Spark jobs in
// the frame's own session: the frame hash behind every Spark dataset checksum, the guess of
// categorical and continuous columns, and equal-width histograms of numeric columns. Only
// counts, the schema, aggregate rows and one row per bucket come back to the driver.
//
// Columns are always addressed by their quoted name, so a name with a dot or a backtick is one
// column of the frame.
#include <string>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/spark/datasets/frames_internal.hpp"

namespace tamrix_helmsy::spark::datasets {

namespace py = pybind11;
using namespace pybind11::literals;

namespace frames {

std::string quoted(const std::string &name) {
    std::string text = "`";
    for (char c : name) {
        text += c;
        if (c == '`') {
            text += '`';
        }
    }
    return text + "`";
}

std::string quoted(py::handle name) { return quoted(bridge::str(name)); }

py::object functions() { return bridge::import_module("pyspark.sql.functions"); }

py::object column(py::handle name) { return functions().attr("col")(py::str(quoted(name))); }

namespace {

py::list type_names(const std::vector<const char *> &types) {
    py::list names;
    for (const char *type : types) {
        names.append(bridge::import_attr("pyspark.sql.types", type)().attr("typeName")());
    }
    return names;
}

} // namespace

py::list numeric_type_names() {
    return type_names({"ByteType", "ShortType", "IntegerType", "LongType", "FloatType",
                       "DoubleType", "DecimalType"});
}

py::list float_type_names() { return type_names({"FloatType", "DoubleType"}); }

std::string type_name(py::handle field) {
    return bridge::str(field.attr("dataType").attr("typeName")());
}

py::object present_values(py::handle name, const std::string &type) {
    py::object values = column(name);
    if (type != "float" && type != "double") {
        return values;
    }
    py::object F = functions();
    return F.attr("when")(~F.attr("isnan")(values), values);
}

std::string literal(py::handle number) { return bridge::str(number); }

std::string bucket_expression(py::handle name, py::handle min, py::handle max, py::handle bins) {
    return "width_bucket(" + quoted(name) + ", " + literal(min) + ", " + literal(max) + ", " +
           literal(bins) + ")";
}

py::list bin_edges(py::handle min, py::handle step, long bins) {
    py::list edges;
    py::object low = py::reinterpret_borrow<py::object>(min);
    py::object width = py::reinterpret_borrow<py::object>(step);
    for (long i = 0; i <= bins; ++i) {
        edges.append(low + py::int_(i) * width);
    }
    return edges;
}

py::list fold_counts(const std::vector<long long> &by_bucket, long bins, bool single_value,
                     long long present) {
    std::vector<long long> counts(static_cast<std::size_t>(bins), 0);
    if (single_value) {
        counts.back() = present;
    } else {
        for (long i = 0; i < bins; ++i) {
            counts[static_cast<std::size_t>(i)] = by_bucket[static_cast<std::size_t>(i)];
        }
        counts.back() += by_bucket[static_cast<std::size_t>(bins)];
    }
    py::list result;
    for (long long count : counts) {
        result.append(py::int_(count));
    }
    return result;
}

py::object row_hash_sum(py::handle df) {
    py::object F = functions();
    py::list columns;
    for (py::handle name : df.attr("columns")) {
        columns.append(column(name));
    }
    // The 64-bit row hashes are summed exactly (a sum of longs overflows on almost any frame,
    // and Spark refuses the overflow under ANSI arithmetic), then wrapped to 64 bits by
    // `wrapped_hash`: the value of Spark's own wrapping sum.
    py::object row_hash = bridge::call(F.attr("xxhash64"), py::tuple(columns));
    return F.attr("sum")(row_hash.attr("cast")("decimal(38,0)")).attr("alias")("hash");
}

py::object wrapped_hash(py::handle total) {
    if (total.is_none()) {
        return py::int_(0);
    }
    py::object exact = bridge::builtin("int")(total);
    py::object modulus = py::int_(1).attr("__lshift__")(py::int_(64));
    py::object half = py::int_(1).attr("__lshift__")(py::int_(63));
    return (exact + half).attr("__mod__")(modulus) - half;
}

} // namespace frames

namespace utils {

namespace {

using frames::column;
using frames::functions;

// The bin count as an integer; a negative one is refused before any Spark work (0 fails at the
// division by it, as the step of zero bins has no value).
long bin_count(py::handle bins) {
    py::object count = py::reinterpret_steal<py::object>(PyNumber_Index(bins.ptr()));
    if (!count) {
        throw py::error_already_set();
    }
    const long value = count.cast<long>();
    if (value < 0) {
        bridge::raise_value_error("The number of bins must not be negative; bins is " +
                                  bridge::str(bins) + ".");
    }
    return value;
}

// Rows per bucket 1 to `buckets`, zero for a bucket without rows: the buckets come from Spark's
// own range, so every bucket has its row.
std::vector<long long> bucket_counts(py::object df, py::handle value_col, py::handle min,
                                     py::handle max, py::handle bins, long buckets) {
    py::object table =
        df.attr("sparkSession")
            .attr("sql")("select id+1 as bucket from range(" + std::to_string(buckets) + ")");
    py::object counted =
        df.attr("selectExpr")(frames::bucket_expression(value_col, min, max, bins) + " as bucket")
            .attr("groupBy")("bucket")
            .attr("count")();
    py::list rows = counted.attr("join")(table, "bucket", "right_outer")
                        .attr("selectExpr")("bucket", "nvl(count, 0) as count")
                        .attr("orderBy")("bucket")
                        .attr("collect")();
    std::vector<long long> counts;
    counts.reserve(py::len(rows));
    for (py::handle row : rows) {
        counts.push_back(row[py::str("count")].cast<long long>());
    }
    return counts;
}

py::object hash_df(py::object df) {
    // One job: the sum over a frame without rows is null, read as 0.
    py::object total = df.attr("select")(frames::row_hash_sum(df)).attr("first")();
    if (total.is_none()) {
        return py::int_(0);
    }
    return frames::wrapped_hash(bridge::unpack(total, 1)[0]);
}

py::tuple compute_numeric_histogram(py::object df, py::object value_col, py::object bins) {
    const long count = bin_count(bins);
    py::object F = functions();
    py::object values = column(value_col);
    py::object extremes =
        df.attr("select")(F.attr("min")(values), F.attr("max")(values), F.attr("count")(values))
            .attr("first")();
    std::vector<py::object> parts = bridge::unpack(extremes, 3);
    py::object low = parts[0], high = parts[1];
    py::object step = (high - low) / py::reinterpret_borrow<py::object>(bins);
    // A column of one value has equal bounds, which give no bucket: its rows, all equal to the
    // maximum, are counted in the last bin without asking Spark.
    const bool single_value = bridge::compare(low, high, Py_EQ);
    std::vector<long long> by_bucket;
    if (!single_value) {
        by_bucket = bucket_counts(df, value_col, low, high, bins, count + 1);
    }
    return py::make_tuple(
        frames::bin_edges(low, step, count),
        frames::fold_counts(by_bucket, count, single_value, parts[2].cast<long long>()));
}

py::tuple compute_numeric_histogram2(py::object df, py::object value_col, py::object max_val,
                                     py::object min_val, py::object bins) {
    const long count = bin_count(bins);
    py::object step = (max_val - min_val) / bins;
    std::vector<long long> by_bucket = bucket_counts(df, value_col, min_val, max_val, bins, count);
    py::list counts;
    for (long long value : by_bucket) {
        counts.append(py::int_(value));
    }
    return py::make_tuple(frames::bin_edges(min_val, step, count), counts);
}

// Which columns of `data` are categorical: the non-numeric ones, and the whole-valued numeric
// ones with fewer distinct values (a null counting as one, as a distinct selection counts it)
// than a thousandth of the rows. One aggregate over the frame gives the row count and the
// distinct counts of every whole-valued column; a frame without such a column needs no job.
py::tuple guess_kinds(py::object data, py::dict counts);

py::tuple guess_cont_cat_col(py::object data) { return guess_kinds(data, py::dict()); }

// The guess with the number of distinct present values (nulls left out) of each whole-valued
// column it counted: (categorical, continuous, {name: count}).
py::tuple guess_counted(py::object data) {
    py::dict counts;
    py::tuple kinds = guess_kinds(data, counts);
    return py::make_tuple(kinds[0], kinds[1], counts);
}

py::tuple guess_kinds(py::object data, py::dict counts) {
    py::object F = functions();
    py::list names_col = data.attr("columns");
    py::list cat_col;
    py::list numeric = frames::numeric_type_names();
    py::list floating = frames::float_type_names();
    py::list whole;
    py::list aggregates;
    aggregates.append(F.attr("count")(F.attr("lit")(1)).attr("alias")("rows"));
    for (py::handle afieldstruct : data.attr("schema").attr("fields")) {
        py::str type(frames::type_name(afieldstruct));
        py::object name = afieldstruct.attr("name");
        if (!numeric.contains(type)) {
            cat_col.append(name);
            continue;
        }
        if (floating.contains(type)) {
            continue;
        }
        const std::string tag = std::to_string(py::len(whole));
        py::object values = column(name);
        aggregates.append(F.attr("count_distinct")(values).attr("alias")("d" + tag));
        aggregates.append(
            F.attr("count")(F.attr("when")(values.attr("isNull")(), 1)).attr("alias")("z" + tag));
        whole.append(name);
    }
    if (py::len(whole) != 0) {
        py::object row = data.attr("select")(aggregates).attr("first")();
        py::object data_len = row[py::str("rows")];
        for (std::size_t j = 0; j < py::len(whole); ++j) {
            const std::string tag = std::to_string(j);
            py::object distinct = row[py::str("d" + tag)];
            counts[whole[j]] = distinct;
            if (bridge::compare(row[py::str("z" + tag)], py::int_(0), Py_GT)) {
                distinct = distinct + py::int_(1);
            }
            py::object share = bridge::builtin("float")(distinct) / data_len;
            if (bridge::compare(share, py::float_(0.001), Py_LT)) {
                cat_col.append(whole[j]);
            }
        }
    }
    py::object sorted = bridge::builtin("sorted");
    py::object set = bridge::builtin("set");
    py::object categorical = set(cat_col);
    return py::make_tuple(sorted(categorical),
                          sorted(set(names_col).attr("difference")(categorical)));
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Functions over whole Spark frames: frame hashes, column kinds and "
                        "numeric histograms, computed by Spark.";
    bridge::postpone_annotations(m);
    bridge::import_module_as(m, "numpy", "np");
    m.attr("SparkDataFrame") = bridge::import_attr("pyspark.sql", "DataFrame");
    bridge::import_names(m, "pyspark.sql.functions", {"xxhash64"});
    py::object F = functions();
    m.attr("spark_max") = F.attr("max");
    m.attr("spark_min") = F.attr("min");
    m.attr("spark_sum") = F.attr("sum");
    bridge::import_names(m, "pyspark.sql.types",
                         {"ByteType", "DecimalType", "DoubleType", "FloatType", "IntegerType",
                          "LongType", "ShortType"});

    using bridge::Function;
    bridge::def(m, Function("hash_df", "df: SparkDataFrame")
                       .returns("int")
                       .doc("The hash of a Spark frame: the sum of the xxhash64 of every row, "
                            "wrapped to a signed 64-bit integer; 0 for a frame without rows.")
                       .impl(&hash_df));
    bridge::def(m,
                Function("computeNumericHistogram", "df: SparkDataFrame, value_col: str, bins: int")
                    .returns("tuple[list[float], list[int]]")
                    .doc("Equal-width histogram of a numeric column between its own minimum "
                         "and maximum: the bins + 1 edges and the bins counts of non-null "
                         "values, the maximum counted in the last bin.")
                    .impl(&compute_numeric_histogram));
    bridge::def(m, Function("computeNumericHistogram2",
                            "df: SparkDataFrame, value_col: str, max_val: float, min_val: float, "
                            "bins: int")
                       .returns("tuple[list[float], list[int]]")
                       .doc("Equal-width histogram of a numeric column between given bounds: the "
                            "bins + 1 edges and the bins counts of the values from min_val "
                            "(included) to max_val (excluded).")
                       .impl(&compute_numeric_histogram2));
    bridge::def(m, Function("_guess_cont_cat_col_counted", "data: SparkDataFrame")
                       .returns("tuple[list[str], list[str], dict[str, int]]")
                       .doc("guess_cont_cat_col with the number of distinct present values of "
                            "each whole-valued column it counted, by name.")
                       .impl(&guess_counted));
    bridge::def(m, Function("guess_cont_cat_col", "data: SparkDataFrame")
                       .returns("tuple[list[str], list[str]]")
                       .doc("Guess which columns of a Spark frame are categorical and which are "
                            "continuous; returns the two sorted lists of names (categorical, "
                            "continuous).")
                       .impl(&guess_cont_cat_col));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.spark.datasets.utils",
                                               bridge::ModuleKind::Module, &init};

} // namespace utils

} // namespace tamrix_helmsy::spark::datasets
