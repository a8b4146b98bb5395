// Native helpers over Spark frames that the Spark dataset modules share (defined in
// tamrix_helmsy/spark/datasets/utils.cpp): columns addressed by their quoted name, the numeric
// type names, and the equal-width bucketing of numeric columns that the histogram function and
// the datasets' many-column summaries both run, so that both count every row alike.
//
// Every function runs with the interpreter lock held; Spark's errors pass unchanged.
#pragma once

#include <string>
#include <vector>

#include "bridge/py.hpp"

namespace tamrix_helmsy::spark::datasets::frames {

namespace py = pybind11;

// The column name as a Spark SQL identifier: between backticks, each backtick doubled. A name
// with a dot is then one column, never a field of a nested one.
std::string quoted(const std::string &name);
std::string quoted(py::handle name);

// `pyspark.sql.functions.col` of the quoted name.
py::object column(py::handle name);

// The module `pyspark.sql.functions`.
py::object functions();

// The type name of every numeric Spark type (byte, short, integer, long, float, double, decimal)
// and of the floating-point ones (float, double), as `typeName` reports them.
py::list numeric_type_names();
py::list float_type_names();

// The `typeName` of a field's data type.
std::string type_name(py::handle field);

// A column's values with NaN read as null for the floating-point types: the present values of
// a column whose missing values are null or NaN.
py::object present_values(py::handle name, const std::string &type);

// A number as a Spark SQL literal: the host's text of it (decimal digits of an integer, the
// shortest text of a float, a decimal's own text).
std::string literal(py::handle number);

// "width_bucket(`name`, min, max, bins)": the bucket, 1 to `bins` + 1, of each value between the
// bounds; null for a missing value.
std::string bucket_expression(py::handle name, py::handle min, py::handle max, py::handle bins);

// The `bins` + 1 bin edges from `min` in steps of `step`, in the bounds' own number kind.
py::list bin_edges(py::handle min, py::handle step, long bins);

// The counts of an equal-width histogram between a column's own extremes, from the counts of
// buckets 1 to `bins` + 1 (`by_bucket`, zero where a bucket has no row): the last bucket holds
// the values equal to the maximum and is counted in the last bin. A column with one value has
// no bucket at all (equal bounds), and its `present` rows all count in the last bin.
py::list fold_counts(const std::vector<long long> &by_bucket, long bins, bool single_value,
                     long long present);

// The frame hash's aggregate: the exact sum, as decimal(38,0), of Spark's `xxhash64` of every
// row's columns in frame order (null over no rows).
py::object row_hash_sum(py::handle df);

// That sum as the frame hash: wrapped to a signed 64-bit integer, 0 for a null sum.
py::object wrapped_hash(py::handle total);

} // namespace tamrix_helmsy::spark::datasets::frames
