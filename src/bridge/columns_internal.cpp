#include "bridge/columns_internal.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "bridge/arrays.hpp"
#include "bridge/py.hpp"

namespace bridge::columns {

using namespace pybind11::literals;

namespace {

py::object numpy() { return import_module("numpy"); }
py::object pandas_types() { return import_module("pandas.api.types"); }

std::string dtype_kind(py::handle dtype) { return py::str(dtype.attr("kind")); }

bool test(const char *predicate, py::handle dtype) {
    return truthy(pandas_types().attr(predicate)(dtype));
}

void set_missing(Column &column, py::object mask) {
    const auto count = py::int_(numpy().attr("count_nonzero")(mask)).cast<std::size_t>();
    column.missing_count = count;
    column.missing = count > 0 ? mask : py::object(py::none());
}

// The NaN of a float64 array counted without the interpreter; a mask made only when there is
// one (the common clean column costs one pass over its buffer).
void float_missing(Column &column, py::object array) {
    std::unique_ptr<ArrayView> view = ArrayView::of(array);
    if (view && view->kind() == ArrayView::Kind::Float64) {
        std::size_t count = 0;
        {
            py::gil_scoped_release nogil;
            for (double value : view->span<double>()) {
                count += std::isnan(value) ? 1 : 0;
            }
        }
        column.missing_count = count;
        column.missing = count > 0 ? numpy().attr("isnan")(array) : py::object(py::none());
        return;
    }
    set_missing(column, numpy().attr("isnan")(array));
}

// `array` with `fill` at the masked places (a copy; the column is never changed).
py::object filled(py::object array, const Column &column, py::object fill) {
    py::object out = array.attr("copy")();
    if (column.has_missing()) {
        set_item(out, column.missing, fill);
    }
    return out;
}

py::object utc_nanoseconds(py::object values) {
    py::object pd = import_module("pandas");
    py::object series = py::isinstance(values, import_attr("pandas", "Series"))
                            ? values
                            : pd.attr("Series")(values, "copy"_a = false);
    py::object utc =
        pd.attr("to_datetime")(series, "utc"_a = true).attr("dt").attr("as_unit")("ns");
    return numpy().attr("asarray")(utc.attr("array").attr("asi8"));
}

// An object array: its kind from its present values.
void read_objects(Column &column, py::object array) {
    py::object np = numpy();
    set_missing(column, import_attr("pandas", "isna")(array));
    const std::string inferred =
        py::str(pandas_types().attr("infer_dtype")(array, "skipna"_a = true));
    // No present value at all reads as numbers: NaN, which every computation leaves out or
    // propagates as it does a float column's.
    if (inferred == "integer" || inferred == "floating" || inferred == "mixed-integer-float" ||
        inferred == "decimal" || inferred == "empty") {
        column.kind = Kind::Numeric;
        if (!column.has_missing() && inferred == "integer") {
            try {
                column.values = array.attr("astype")("int64");
                return;
            } catch (py::error_already_set &error) {
                if (!error.matches(PyExc_OverflowError)) {
                    throw;
                }
            }
        }
        column.values = filled(array, column, np.attr("nan")).attr("astype")("float64");
        return;
    }
    if (inferred == "boolean") {
        column.kind = Kind::Boolean;
        column.values = filled(array, column, py::bool_(false)).attr("astype")("bool");
        return;
    }
    if (inferred == "datetime" || inferred == "datetime64" || inferred == "date") {
        try {
            column.values = utc_nanoseconds(array);
            column.kind = Kind::Datetime;
            return;
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) {
                throw;
            }
        }
    }
    column.kind = Kind::Text;
    if (column.has_missing()) {
        column.values = filled(array, column, py::none());
    } else {
        column.values = array;
        column.own = true;
    }
}

void read_numpy(Column &column, py::object array) {
    py::object np = numpy();
    py::object dtype = array.attr("dtype");
    const std::string kind = dtype_kind(dtype);
    if (kind == "f" || kind == "c") {
        column.kind = Kind::Numeric;
        column.values = array;
        column.own = true;
        float_missing(column, array);
    } else if (kind == "i" || kind == "u") {
        column.kind = Kind::Numeric;
        column.values = array;
        column.own = true;
    } else if (kind == "b") {
        column.kind = Kind::Boolean;
        column.values = array;
        column.own = true;
    } else if (kind == "M") {
        column.kind = Kind::Datetime;
        set_missing(column, np.attr("isnat")(array));
        column.values =
            array.attr("astype")("datetime64[ns]", "copy"_a = false).attr("view")("int64");
    } else if (kind == "m") {
        column.kind = Kind::Numeric;
        set_missing(column, np.attr("isnat")(array));
        py::object ticks =
            array.attr("astype")("timedelta64[ns]", "copy"_a = false).attr("view")("int64");
        column.values = column.has_missing()
                            ? filled(ticks.attr("astype")("float64"), column, np.attr("nan"))
                            : ticks;
    } else if (kind == "O") {
        read_objects(column, array);
    } else {
        column.kind = Kind::Text;
        column.values = array.attr("astype")("object");
    }
}

void read_categorical(Column &column, py::object values) {
    py::object np = numpy();
    py::object categorical = py::hasattr(values, "array") ? values.attr("array") : values;
    py::object codes = np.attr("asarray")(categorical.attr("codes"));
    py::object categories = categorical.attr("categories").attr("to_numpy")("dtype"_a = "object");
    column.kind = Kind::Text;
    column.categorical = true;
    column.ordered = truthy(categorical.attr("ordered"));
    column.categories = categories;
    column.codes = codes;
    set_missing(column, codes.attr("__lt__")(0));
    // Code -1 takes the last entry: None.
    py::object lookup = np.attr("append")(
        categories, np.attr("array")(py::make_tuple(py::none()), "dtype"_a = "object"));
    column.values = lookup[codes];
}

// pandas extension arrays (nullable, Arrow, category, zone-aware datetimes...).
void read_extension(Column &column, py::object values) {
    py::object np = numpy();
    py::object dtype = values.attr("dtype");
    if (py::isinstance(dtype, import_attr("pandas", "CategoricalDtype"))) {
        read_categorical(column, values);
        return;
    }
    auto mask = [&] { return np.attr("asarray")(values.attr("isna")(), "dtype"_a = "bool"); };
    if (test("is_bool_dtype", dtype)) {
        column.kind = Kind::Boolean;
        set_missing(column, mask());
        column.values = values.attr("to_numpy")("dtype"_a = "bool", "na_value"_a = false);
        return;
    }
    if (test("is_numeric_dtype", dtype)) {
        column.kind = Kind::Numeric;
        set_missing(column, mask());
        if (!column.has_missing() && test("is_integer_dtype", dtype)) {
            py::object own_type = py::hasattr(dtype, "numpy_dtype") ? dtype.attr("numpy_dtype")
                                                                    : py::object(py::str("int64"));
            column.values = values.attr("to_numpy")("dtype"_a = own_type);
        } else {
            column.values =
                values.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = np.attr("nan"));
        }
        return;
    }
    if (test("is_datetime64_any_dtype", dtype)) {
        column.kind = Kind::Datetime;
        set_missing(column, mask());
        column.values = utc_nanoseconds(values);
        return;
    }
    if (test("is_string_dtype", dtype)) {
        column.kind = Kind::Text;
        set_missing(column, mask());
        column.values = values.attr("to_numpy")("dtype"_a = "object", "na_value"_a = py::none());
        return;
    }
    read_objects(column, np.attr("asarray")(values, "dtype"_a = "object"));
}

} // namespace

py::list sorted_values(py::handle items) {
    py::list values = builtin("list")(items);
    try {
        return builtin("sorted")(values);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_TypeError)) {
            throw;
        }
    }
    py::list keyed;
    for (py::handle value : values) {
        keyed.append(py::make_tuple(py::type::of(value).attr("__name__"), py::str(value), value));
    }
    // Equal keys never meet the values: their texts differ or the values are the same.
    keyed.attr("sort")("key"_a = import_attr("operator", "itemgetter")(0, 1));
    py::list out;
    for (py::handle entry : keyed) {
        out.append(entry[py::int_(2)]);
    }
    return out;
}

const char *kind_name(Kind kind) {
    switch (kind) {
    case Kind::Numeric:
        return "numeric";
    case Kind::Text:
        return "text";
    case Kind::Boolean:
        return "boolean";
    case Kind::Datetime:
        return "datetime";
    }
    return "text";
}

std::size_t Column::size() const { return py::len(values); }

py::object Column::present() const {
    if (!has_missing()) {
        return values;
    }
    return values[missing.attr("__invert__")()];
}

Column read(py::handle column) {
    py::object np = numpy();
    py::object values = py::reinterpret_borrow<py::object>(column);
    if (!py::hasattr(values, "dtype") || !py::hasattr(values, "ndim")) {
        values = np.attr("asarray")(values);
    }
    if (py::int_(values.attr("ndim")).cast<long>() != 1) {
        raise_value_error("A column must be one-dimensional, got values of shape " +
                          str(values.attr("shape")) + ".");
    }
    Column out;
    if (py::isinstance(values.attr("dtype"), np.attr("dtype"))) {
        read_numpy(out, np.attr("asarray")(values));
    } else {
        read_extension(out, values);
    }
    return out;
}

Kind kind_of(py::handle column) {
    py::object np = numpy();
    py::object values = py::reinterpret_borrow<py::object>(column);
    if (!py::hasattr(values, "dtype") || !py::hasattr(values, "ndim")) {
        values = np.attr("asarray")(values);
    }
    py::object dtype = values.attr("dtype");
    if (py::isinstance(dtype, np.attr("dtype"))) {
        const std::string kind = dtype_kind(dtype);
        if (kind == "f" || kind == "c" || kind == "i" || kind == "u" || kind == "m") {
            return Kind::Numeric;
        }
        if (kind == "b") {
            return Kind::Boolean;
        }
        if (kind == "M") {
            return Kind::Datetime;
        }
        if (kind != "O") {
            return Kind::Text;
        }
        const std::string inferred =
            py::str(pandas_types().attr("infer_dtype")(values, "skipna"_a = true));
        if (inferred == "integer" || inferred == "floating" || inferred == "mixed-integer-float" ||
            inferred == "decimal" || inferred == "empty") {
            return Kind::Numeric;
        }
        if (inferred == "boolean") {
            return Kind::Boolean;
        }
        // Dates that cannot all be read as times are text, as `read` finds them.
        if (inferred == "datetime" || inferred == "datetime64" || inferred == "date") {
            return read(values).kind;
        }
        return Kind::Text;
    }
    if (py::isinstance(dtype, import_attr("pandas", "CategoricalDtype"))) {
        return Kind::Text;
    }
    if (test("is_bool_dtype", dtype)) {
        return Kind::Boolean;
    }
    if (test("is_numeric_dtype", dtype)) {
        return Kind::Numeric;
    }
    if (test("is_datetime64_any_dtype", dtype)) {
        return Kind::Datetime;
    }
    return test("is_string_dtype", dtype)
               ? Kind::Text
               : read(np.attr("asarray")(values, "dtype"_a = "object")).kind;
}

py::object sample(const Column &column) {
    if (!column.has_missing()) {
        return column.values;
    }
    py::object np = numpy();
    switch (column.kind) {
    case Kind::Boolean:
        return filled(column.values.attr("astype")("object"), column, py::none());
    case Kind::Datetime:
        return filled(column.values.attr("astype")("float64"), column, np.attr("nan"));
    case Kind::Numeric:
    case Kind::Text:
        break;
    }
    return column.values;
}

py::object numbers(const Column &column) {
    py::object np = numpy();
    switch (column.kind) {
    case Kind::Numeric:
        return column.values.attr("astype")("float64", "copy"_a = false);
    case Kind::Boolean:
    case Kind::Datetime:
        if (!column.has_missing()) {
            return column.values.attr("astype")("float64");
        }
        return filled(column.values.attr("astype")("float64"), column, np.attr("nan"));
    case Kind::Text:
        break;
    }
    std::optional<py::list> two = few_values(column, 2);
    if (!two || py::len(*two) != 2) {
        return py::none();
    }
    py::object ones;
    if (column.categorical) {
        // The second value's code: categories are distinct, so one code each.
        py::object position = np.attr("flatnonzero")(column.categories.attr("__eq__")((*two)[1]));
        ones = column.codes.attr("__eq__")(position[py::int_(0)]);
    } else {
        ones = column.values.attr("__eq__")((*two)[1]);
    }
    py::object out = np.attr("asarray")(ones, "dtype"_a = "float64");
    if (column.has_missing()) {
        set_item(out, column.missing, np.attr("nan"));
    }
    return out;
}

std::optional<py::list> few_values(const Column &column, std::size_t limit) {
    py::object np = numpy();
    if (column.categorical) {
        py::object codes = column.codes;
        if (column.has_missing()) {
            codes = codes[column.missing.attr("__invert__")()];
        }
        py::object used = np.attr("unique")(codes); // ascending codes: the category order
        if (py::len(used) > limit) {
            return std::nullopt;
        }
        py::list values = column.categories[used].attr("tolist")();
        return column.ordered ? values : sorted_values(values);
    }
    py::object distinct = import_attr("pandas", "unique")(column.present());
    if (py::len(distinct) > limit) {
        return std::nullopt;
    }
    py::list values;
    for (py::handle value : distinct) {
        values.append(value);
    }
    return sorted_values(values);
}

bool same_values(py::handle first, py::handle second) {
    py::object np = numpy();
    const Column a = read(first);
    const Column b = read(second);
    // A missing value equals nothing, as NumPy compares a float NaN.
    if (a.size() != b.size() || a.has_missing() || b.has_missing()) {
        return false;
    }
    return truthy(np.attr("all")(np.attr("equal")(a.present(), b.present())));
}

py::object computable(py::handle column) {
    const Column read_column = read(column);
    return read_column.own ? py::reinterpret_borrow<py::object>(column) : sample(read_column);
}

py::object computable_frame(py::handle frame) {
    py::object original = py::reinterpret_borrow<py::object>(frame);
    py::object columns = original.attr("columns");
    const std::size_t width = py::len(columns);
    py::dict replaced; // position -> new values
    for (std::size_t i = 0; i < width; ++i) {
        py::object series =
            original.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
        const Column column = read(series);
        if (column.own || column.kind == Kind::Datetime) {
            continue;
        }
        replaced[py::int_(i)] = sample(column);
    }
    if (py::len(replaced) == 0) {
        return original;
    }
    py::object out = original.attr("copy")("deep"_a = false);
    for (auto item : replaced) {
        out.attr("isetitem")(item.first, item.second);
    }
    return out;
}

py::object as_series(const Column &column, py::handle original) {
    py::object series_class = import_attr("pandas", "Series");
    const bool series = py::isinstance(original, series_class);
    if (column.own && series) {
        return py::reinterpret_borrow<py::object>(original);
    }
    if (!series) {
        return sample(column);
    }
    return series_class(sample(column), "index"_a = original.attr("index"),
                        "name"_a = original.attr("name"), "copy"_a = false);
}

} // namespace bridge::columns
