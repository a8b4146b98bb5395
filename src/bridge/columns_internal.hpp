// The one way to read a column of a user's frame for computing: every scan, measure, tree, step
// and check that computes on a column reads it here, so that all of them take the same column
// kinds people load, and leave missing values out in the same places.
//
// Contract of `read(column)`
//
//   Input: a pandas Series or Index, a pandas extension array, a one-dimensional NumPy array, or
//   any sequence NumPy makes a one-dimensional array of. Handled: NumPy numbers, booleans,
//   datetimes, timedeltas and strings; object columns of text, numbers, booleans or datetimes
//   mixed with None, NaN, pd.NA or NaT; pandas nullable numbers (Int*, UInt*, Float*), `boolean`,
//   `string` (Python or Arrow storage) and Arrow-backed numbers, booleans and timestamps;
//   `category` (ordered or not, categories of any type); naive and zone-aware datetimes. Anything
//   else is read as text (objects). The GIL is held throughout.
//
//   Output (`Column`):
//     kind     Numeric, Text (text and categories), Boolean or Datetime. A `category` column is
//              Text, whatever its categories; an object column takes the kind of its present
//              values (all numbers, or no present value at all: Numeric; all booleans:
//              Boolean; all datetimes: Datetime; anything else: Text).
//     values   a one-dimensional NumPy array of the values in a computable form:
//                Numeric   the column's own NumPy array when it is one (no copy; float NaN stays
//                          where it is); nullable or Arrow integers without a missing value in
//                          their NumPy integer type; every other numeric column as float64, NaN
//                          at each missing value;
//                Boolean   bool, False at each missing value;
//                Datetime  int64 nanoseconds since the epoch, UTC for zone-aware values, NaT's
//                          integer at each missing value;
//                Text      objects: each value as itself, a category's value for a category
//                          column, None at each missing value.
//     missing  a NumPy bool array, true at each missing value (NaN, None, pd.NA, NaT), or None
//              when no value is missing; `missing_count` counts them.
//     own      true when `values` is the column's own NumPy array unchanged: code with a road
//              of its own for plain NumPy columns can keep it, results then stay bit for bit.
//     categorical, ordered, categories, codes: for a `category` column, its categories in their
//              order (an object array) and its codes (-1 at a missing value).
//
// Two derived forms serve the common consumers:
//   `sample(column)`   what NumPy, SciPy and pandas are handed: missing values as NaN (numbers,
//                      datetimes) or None (objects), so "left out" and "propagates" mean what a
//                      plain float column's NaN means there.
//   `numbers(column)`  float64 for arithmetic (correlations): numbers as they are, booleans and
//                      two-valued text or categories as 0/1 in the sorted order of their two
//                      values, datetimes as their integer time; NaN at each missing value; None
//                      for text with other than two distinct values.
//
// The reader never changes the column. Errors: a column of more than one dimension is refused
// with ValueError naming its shape.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "bridge/api.hpp"

namespace bridge::columns {

namespace py = pybind11;

enum class Kind { Numeric, Text, Boolean, Datetime };

// "numeric", "text", "boolean" or "datetime".
const char *kind_name(Kind kind);

struct Column {
    Kind kind = Kind::Numeric;
    py::object values;
    py::object missing = py::none();
    std::size_t missing_count = 0;
    bool own = false;
    bool categorical = false;
    bool ordered = false;
    py::object categories = py::none();
    py::object codes = py::none();

    std::size_t size() const;
    bool has_missing() const { return missing_count > 0; }
    // The present values only (a new array when some are missing).
    py::object present() const;
};

Column read(py::handle column);

// The kind `read` gives the column, without making its values: from the column's type, and for
// an object column from its values' types alone.
Kind kind_of(py::handle column);

py::object sample(const Column &column);
py::object numbers(const Column &column);

// `values` (any iterable: category values, column labels) in sorted order; values that do not
// compare with each other (text beside numbers) ordered by their type's name, then their text.
py::list sorted_values(py::handle values);

// The distinct present values when there are at most `limit` of them, in the sorted order of
// their values (an ordered category column's in its category order; values that do not compare
// ordered by their type's name, then their text); nothing when there are more.
std::optional<py::list> few_values(const Column &column, std::size_t limit);

// Whether two columns hold equal values row by row, as NumPy compares them: the same number of
// rows and equal values; a missing value (NaN, None, pd.NA, NaT) equals nothing.
bool same_values(py::handle first, py::handle second);

// `column` itself when the reader takes its values as they are (`own`), else `sample` of it: for
// code that hands a column on to NumPy, SciPy or pandas and keeps its road for plain columns.
py::object computable(py::handle column);

// A pandas DataFrame whose columns are `computable` (same labels, order and index), for code that
// makes one NumPy table of a frame (the segment-search trees): the frame itself when no column
// needs converting. Datetime columns stay as they are, so that conditions on them keep reading
// as dates.
py::object computable_frame(py::handle frame);

// The column handed on as a pandas Series: `original` itself when the values are its own,
// otherwise `sample(column)` under the original's index and name. For code that passes the
// column on to a user's function, which then sees a Series as before.
py::object as_series(const Column &column, py::handle original);

} // namespace bridge::columns
