// tamrix_helmsy.engine.utils.data_utils: column names and column kinds of tabular data.
//
// The captured-data records select columns by the names made here, so the names must pick out
// exactly one column each: labels that repeat as values, and labels that only print alike (the
// integer 1 and the text "1"), both end up with distinct text names.
#include "tamrix_helmsy/engine/utils/data_utils_internal.hpp"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::utils::data_utils {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;

namespace {

// A column whose distinct values make up less than this share of the rows is categorical.
constexpr double kCategoricalShare = 0.001;

constexpr const char *kNumerics[] = {"int16", "int32", "int64", "float16", "float32", "float64"};

bool is_numeric_dtype(py::handle dtype) {
    for (const char *name : kNumerics) {
        if (dtype.equal(py::str(name))) {
            return true;
        }
    }
    return false;
}

// True when `distinct` values in `rows` rows make the column categorical. Data without rows has
// no categorical column (the share is undefined there).
bool categorical_share(std::size_t distinct, std::size_t rows) {
    return rows > 0 &&
           static_cast<double>(distinct) / static_cast<double>(rows) < kCategoricalShare;
}

// set(categorical) and set(numeric) - set(categorical), as new lists.
py::tuple split_kinds(const py::list &categorical, const py::list &numeric) {
    py::set categories(categorical);
    py::list numbers;
    py::set seen;
    for (py::handle name : numeric) {
        if (!categories.contains(name) && !seen.contains(name)) {
            seen.add(name);
            numbers.append(name);
        }
    }
    return py::make_tuple(py::list(categories), numbers);
}

py::tuple guess_num_cat_col(py::object data, py::object names_col) {
    py::list categorical;
    py::list numeric;
    if (py::isinstance(data, bridge::import_attr("pandas", "DataFrame"))) {
        const std::size_t rows = py::len(data);
        for (py::handle label : data.attr("columns").attr("values")) {
            py::object column = data[label];
            if (categorical_share(py::len(column.attr("unique")()), rows)) {
                categorical.append(label);
            }
            if (is_numeric_dtype(column.attr("dtype"))) {
                numeric.append(label);
            }
        }
    }
    if (py::isinstance(data, bridge::import_attr("numpy", "ndarray"))) {
        if (names_col.is_none()) {
            bridge::raise_value_error("No name columns specified.");
        }
        py::tuple shape = data.attr("shape");
        const std::size_t rows = py::cast<std::size_t>(shape[0]);
        const std::size_t columns = py::cast<std::size_t>(shape[1]);
        py::object unique = bridge::import_attr("numpy", "unique");
        py::object all_rows = bridge::builtin("slice")(py::none());
        for (std::size_t i = 0; i < columns; ++i) {
            py::object column = data[py::make_tuple(all_rows, py::int_(i))];
            if (categorical_share(py::len(unique(column)), rows)) {
                categorical.append(names_col[py::int_(i)]);
            }
        }
        if (is_numeric_dtype(data.attr("dtype"))) {
            numeric = py::list(names_col);
        }
    }
    return split_kinds(categorical, numeric);
}

} // namespace

py::list distinct_names(py::handle labels) {
    py::list items(py::reinterpret_borrow<py::object>(labels));
    const std::size_t n = items.size();
    std::vector<std::string> names(n);
    for (std::size_t i = 0; i < n; ++i) {
        names[i] = bridge::str(items[i]);
    }

    // Labels repeated as values: "_0" on the first occurrence, "_1", "_2"... on the later ones.
    py::dict slot_of;                                 // label -> index into `repeats`
    std::vector<std::pair<std::size_t, int>> repeats; // first position, repeats seen so far
    for (std::size_t i = 0; i < n; ++i) {
        py::handle label = items[i];
        if (!slot_of.contains(label)) {
            slot_of[label] = py::int_(repeats.size());
            repeats.emplace_back(i, 0);
            continue;
        }
        auto &[first, count] = repeats[py::cast<std::size_t>(slot_of[label])];
        if (count == 0) {
            names[first] += "_0";
        }
        ++count;
        names[i] += "_" + std::to_string(count);
    }

    // Texts can still meet: two labels that print alike, or a suffixed name that equals another
    // label. The earlier column keeps the name; a later one takes the first "_<n>" that no column
    // holds or will hold.
    std::unordered_set<std::string> reserved(names.begin(), names.end());
    if (reserved.size() != n) {
        std::unordered_set<std::string> used;
        for (std::string &name : names) {
            if (used.count(name) != 0) {
                std::string candidate;
                for (int k = 1;; ++k) {
                    candidate = name + "_" + std::to_string(k);
                    if (used.count(candidate) == 0 && reserved.count(candidate) == 0) {
                        break;
                    }
                }
                name = std::move(candidate);
            }
            used.insert(name);
        }
    }

    py::list out;
    for (const std::string &name : names) {
        out.append(py::str(name));
    }
    return out;
}

void init(bridge::Module &m) {
    m.attr("__doc__") = "Column names and column kinds of data frames and arrays.";
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_module_as(m, "pandas", "pd");

    bridge::def(m, Function("unique_cols_for_dataframe", "df: pd.DataFrame")
                       .returns("list[str]")
                       .doc("One distinct text name per column of `df`, in column order; the "
                            "frame is left unchanged.")
                       .impl([](py::object df) {
                           return distinct_names(df.attr("columns").attr("to_list")());
                       }));

    bridge::def(m, Function("guess_num_cat_col", "data=None, names_col=None")
                       .doc("Guess which columns of a data frame or two-dimensional array are "
                            "categorical and which numeric; returns (categorical, numeric).")
                       .impl(&guess_num_cat_col));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.utils.data_utils",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::utils::data_utils
