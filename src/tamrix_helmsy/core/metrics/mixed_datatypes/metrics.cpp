// tamrix_helmsy.core.metrics.mixed_datatypes.metrics: checks of how mixed the content of one
// column is: date texts and their layouts, numbers among text, capitalisation, separators, text
// encoding, UUIDs, unique integers and unique e-mail addresses.
//
// The family follows the metric family template with a dispatch of its own (by the type of the
// keyword `dataset`); its import-time count is taken after the nine checks register, so a reset
// keeps them. Every check gives a value for every column: an entry that is not text simply does
// not match a text test (no capitals, no separators, no e-mail, no date layout), so numeric
// columns and text columns with gaps are measured like any other.
//
// Columns of a plain numeric or date type hold no text at all; the checks answer for them from
// the dtype without visiting the entries. Separators and encodability are read from the
// texts' own storage natively, without the GIL (the entries stay referenced meanwhile).
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/text.hpp"
#include "tamrix_helmsy/core/metrics/family_internal.hpp"

namespace tamrix_helmsy::core::metrics::mixed_datatypes::metrics {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;

namespace {

constexpr family::FamilyNames kFamily{"MixedDatatypesMetric",
                                      "MIXED_DATATYPES_METRICS_REGISTRY",
                                      "__MIXED_DATATYPES_METRIC_HANDLER_REGISTRY",
                                      "proxy_mixed_datatypes_metric",
                                      "register_mixed_datatypes_metric",
                                      "mixed_datatypes_metric",
                                      nullptr,
                                      "reset_metric_registry",
                                      "MIXED_DATATYPES_METRICS",
                                      nullptr,
                                      "wrapped_register"};

constexpr const char *kEmailPattern = R"(^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z0-9-.]+$)";
constexpr double kSeparatorShare = 0.05;

// A column whose entries are plain numbers, booleans or times: it holds no text.
bool holds_no_text(py::handle dataset) {
    if (!py::hasattr(dataset, "dtype")) {
        return false;
    }
    py::object dtype = dataset.attr("dtype");
    if (!py::isinstance(dtype, bridge::import_attr("numpy", "dtype"))) {
        return false;
    }
    const std::string kind = py::str(dtype.attr("kind"));
    return kind == "b" || kind == "i" || kind == "u" || kind == "f" || kind == "c" || kind == "m" ||
           kind == "M";
}

// The column's entries, in order (an AttributeError for a column that is None).
py::list entries(py::object dataset) {
    if (py::isinstance<py::list>(dataset)) {
        return dataset;
    }
    return dataset.attr("tolist")();
}

bool is_text(py::handle entry) { return PyUnicode_Check(entry.ptr()); }

kernels::text::TextView view_of(py::handle entry) {
    if (!is_text(entry)) {
        return {};
    }
    PyObject *text = entry.ptr();
    if (PyUnicode_READY(text) != 0) {
        throw py::error_already_set();
    }
    return {PyUnicode_DATA(text), static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)),
            static_cast<unsigned char>(PyUnicode_KIND(text))};
}

bool call_truth(py::handle entry, const char *method) {
    PyObject *result = PyObject_CallMethod(entry.ptr(), method, nullptr);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    const int truth = PyObject_IsTrue(result);
    Py_DECREF(result);
    if (truth < 0) {
        throw py::error_already_set();
    }
    return truth == 1;
}

std::size_t rows_of(py::handle dataset) { return py::len(dataset); }

// --- date checks ---------------------------------------------------------------------------

py::object proportion_of_invalid_dates(py::object dataset) {
    py::object warnings = bridge::import_module("warnings");
    py::object scope = warnings.attr("catch_warnings")();
    scope.attr("__enter__")();
    py::object converted;
    try {
        warnings.attr("simplefilter")("action"_a = "ignore",
                                      "category"_a = bridge::builtin("UserWarning"));
        converted = bridge::import_attr("pandas", "to_datetime")(dataset, "errors"_a = "coerce",
                                                                 "format"_a = "mixed");
    } catch (py::error_already_set &e) {
        scope.attr("__exit__")(e.type(), e.value(), e.trace());
        throw;
    }
    scope.attr("__exit__")(py::none(), py::none(), py::none());
    py::object invalid = converted.attr("isna")().attr("sum")();
    py::object rows = converted.attr("shape")[py::int_(0)];
    if (rows.equal(py::int_(0))) {
        return py::float_(std::numeric_limits<double>::quiet_NaN());
    }
    return py::float_(py::float_(invalid).cast<double>() / py::float_(rows).cast<double>());
}

py::object count_date_string_formats(py::dict g, py::object dataset) {
    py::object missing = dataset.attr("isna")();
    if (holds_no_text(dataset)) {
        const std::size_t rows = rows_of(dataset);
        const std::size_t gaps = py::int_(missing.attr("sum")()).cast<std::size_t>();
        return py::int_(static_cast<int>(gaps > 0) + static_cast<int>(gaps < rows));
    }
    py::list values = entries(dataset);
    py::list gaps = missing.attr("tolist")();
    // The layouts are read at every call: a change of the module's list applies to the next.
    py::list formats = py::list(g["DATE_FORMATS"]);
    py::object strptime = bridge::import_attr("datetime", "datetime").attr("strptime");
    py::dict layout_of; // one inference per distinct text
    py::set labels;
    for (std::size_t i = 0; i < py::len(values); ++i) {
        py::object entry = values[i];
        if (bridge::truthy(gaps[i])) {
            labels.add(py::str("None"));
            continue;
        }
        if (!is_text(entry)) {
            labels.add(py::str("NaT"));
            continue;
        }
        if (layout_of.contains(entry)) {
            labels.add(layout_of[entry]);
            continue;
        }
        py::object label = py::str("NaT");
        for (py::handle layout : formats) {
            try {
                strptime(entry, layout);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_ValueError)) {
                    throw;
                }
                continue;
            }
            label = py::reinterpret_borrow<py::object>(layout);
            break;
        }
        layout_of[entry] = label;
        labels.add(label);
    }
    return py::int_(py::len(labels));
}

// --- content checks --------------------------------------------------------------------------

py::object check_mixed_numbers_characters(py::object dataset) {
    if (dataset.is_none() || rows_of(dataset) == 0) {
        return py::int_(0);
    }
    py::object numbers =
        bridge::import_attr("pandas", "to_numeric")(dataset, "errors"_a = "coerce");
    const double invalid = py::float_(numbers.attr("isna")().attr("sum")()).cast<double>();
    const double rows = py::float_(numbers.attr("shape")[py::int_(0)]).cast<double>();
    return py::float_(invalid / rows);
}

py::object check_mixed_capitalisation(py::object dataset) {
    if (holds_no_text(dataset)) {
        return py::int_(0);
    }
    bool all_upper = true;
    bool all_lower = true;
    for (py::handle entry : entries(dataset)) {
        if (!is_text(entry)) {
            continue;
        }
        all_upper = all_upper && call_truth(entry, "isupper");
        all_lower = all_lower && call_truth(entry, "islower");
        if (!all_upper && !all_lower) {
            break;
        }
    }
    return py::int_(all_upper || all_lower ? 0 : 1);
}

py::object different_separators_count(py::object dataset) {
    if (dataset.is_none() || rows_of(dataset) == 0) {
        return py::int_(0);
    }
    if (holds_no_text(dataset)) {
        return py::int_(0);
    }
    py::list values = entries(dataset);
    std::vector<kernels::text::TextView> texts;
    texts.reserve(py::len(values));
    for (py::handle entry : values) {
        texts.push_back(view_of(entry));
    }
    std::size_t common = 0;
    {
        py::gil_scoped_release release;
        const double rows = static_cast<double>(texts.size());
        for (const auto &[separator, count] : kernels::text::separator_rows(texts)) {
            common += static_cast<double>(count) / rows > kSeparatorShare ? 1 : 0;
        }
    }
    return py::int_(common);
}

py::object check_utf_8_encoding(py::object dataset) {
    if (holds_no_text(dataset)) {
        return py::int_(rows_of(dataset) == 0 ? 1 : 0);
    }
    py::list values = entries(dataset);
    std::vector<kernels::text::TextView> texts;
    texts.reserve(py::len(values));
    for (py::handle entry : values) {
        if (!is_text(entry)) {
            return py::int_(0);
        }
        texts.push_back(view_of(entry));
    }
    bool encodable = true;
    {
        py::gil_scoped_release release;
        for (const auto &text : texts) {
            if (kernels::text::has_surrogate(text)) {
                encodable = false;
                break;
            }
        }
    }
    return py::int_(encodable ? 1 : 0);
}

py::object check_valid_uuid(py::object dataset) {
    if (holds_no_text(dataset)) {
        // A number is no UUID text.
        return py::int_(rows_of(dataset) == 0 ? 1 : 0);
    }
    py::object make = bridge::import_attr("uuid", "UUID");
    for (py::handle entry : entries(dataset)) {
        try {
            make(entry, "version"_a = 4);
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_ValueError) || e.matches(PyExc_AttributeError) ||
                e.matches(PyExc_TypeError)) {
                return py::int_(0);
            }
            throw;
        }
    }
    return py::int_(1);
}

bool is_integer(py::handle entry) {
    PyObject *number = PyNumber_Float(entry.ptr());
    if (number == nullptr) {
        PyErr_Clear();
        return false;
    }
    const double value = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    return std::isfinite(value) && std::floor(value) == value;
}

bool all_integers(py::object dataset) {
    if (holds_no_text(dataset)) {
        const std::string kind = py::str(dataset.attr("dtype").attr("kind"));
        if (kind == "b" || kind == "i" || kind == "u") {
            return true;
        }
        if (kind == "f") {
            py::object np = bridge::import_module("numpy");
            py::object values = dataset.attr("to_numpy")();
            return py::bool_(np.attr("all")(np.attr("isfinite")(values) &
                                            np.attr("equal")(np.attr("floor")(values), values)));
        }
    }
    for (py::handle entry : entries(dataset)) {
        if (!is_integer(entry)) {
            return false;
        }
    }
    return true;
}

py::object check_unique_integers(py::object dataset) {
    if (!all_integers(dataset)) {
        return py::int_(0);
    }
    return py::int_(bridge::truthy(dataset.attr("is_unique")) ? 1 : 0);
}

py::object check_unique_emails(py::dict g, py::object dataset) {
    if (holds_no_text(dataset)) {
        return py::int_(rows_of(dataset) == 0 ? 1 : 0);
    }
    py::object match = bridge::import_attr("re", "compile")(g["EMAIL_PATTERN"]).attr("match");
    for (py::handle entry : entries(dataset)) {
        if (!is_text(entry) || match(entry).is_none()) {
            return py::int_(0);
        }
    }
    return py::int_(bridge::truthy(dataset.attr("is_unique")) ? 1 : 0);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Mixed-data-type metrics";
    py::list formats;
    for (const char *layout : {"%Y-%m-%d", "%d/%m/%Y", "%m/%d/%Y", "%d-%m-%Y", "%Y.%m.%d",
                               "%B %d, %Y", "%d %b %Y", "%Y%m%d", "%d/%m/%y"}) {
        formats.append(layout);
    }
    m.attr("DATE_FORMATS") = formats;
    m.attr("EMAIL_PATTERN") = py::str(kEmailPattern);
    family::define_family(m, kFamily);
    py::dict g = m.attr("__dict__");

    struct Check {
        const char *name;
        const char *calculation;
        const char *returns;
        const char *doc;
        std::function<py::object(py::object)> body;
    };
    const std::vector<Check> checks = {
        {"proportion_of_invalid_dates", "proportion_of_invalid_dates", "float",
         "Share of the entries that do not read as dates (missing entries included); NaN for an "
         "empty column.",
         proportion_of_invalid_dates},
        {"count_date_string_formats", "count_date_formats", "int",
         "Number of distinct date layouts among the entries; missing entries and entries that "
         "fit no layout each add one label.",
         [g](py::object d) { return count_date_string_formats(g, d); }},
        {"check_mixed_numbers_characters", "check_mixed_numbers_characters", "float",
         "Share of the entries that are not numeric (missing entries included); 0 for no rows.",
         check_mixed_numbers_characters},
        {"check_mixed_capitalisation", "check_mixed_capitalisation", "int",
         "1 when the text entries are neither all upper-case nor all lower-case, else 0.",
         check_mixed_capitalisation},
        {"different_separators_count", "different_separators_count", "int",
         "Number of characters other than ASCII letters and digits that occur in more than 5% "
         "of the rows.",
         different_separators_count},
        {"check_utf_8_encoding", "check_utf_8_encoding", "int",
         "1 when every entry is text that encodes as UTF-8, else 0.", check_utf_8_encoding},
        {"check_valid_uuid", "check_valid_uuid", "int",
         "1 when every entry is a UUID in text form, else 0.", check_valid_uuid},
        {"check_unique_integers", "check_unique_integers", "int",
         "1 when every entry is a whole number and no two entries are equal, else 0.",
         check_unique_integers},
        {"check_unique_emails", "check_unique_emails", "int",
         "1 when every entry is an e-mail address and no two entries are equal, else 0.",
         [g](py::object d) { return check_unique_emails(g, d); }},
    };
    for (const Check &check : checks) {
        auto body = check.body;
        family::add_builtin_metric(m, kFamily,
                                   Function(check.name, "dataset=None")
                                       .returns(check.returns)
                                       .doc(check.doc)
                                       .impl([body](py::object dataset) { return body(dataset); }),
                                   check.calculation);
    }
    family::finish_family(m, kFamily);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.metrics.mixed_datatypes.metrics",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::metrics::mixed_datatypes::metrics
