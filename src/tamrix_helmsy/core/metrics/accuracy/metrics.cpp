// tamrix_helmsy.core.metrics.accuracy.metrics: the accuracy metric family.
//
// The family keeps an ordered public registry of metric callables (every entry returns an
// AccuracyMetric named after itself), a private table of back-end handlers keyed by calculation
// name and exact data type, the decorators that fill both, and a reset that trims the registry
// back to what this module registered at import. Scans iterate the registry and call every entry
// with one set of keyword arguments; entries ignore the keywords they do not use.
//
// The built-in metrics compare labels as NumPy does. Two one-dimensional contiguous arrays of
// one plain numeric type are counted in a native kernel without the GIL, with the exact counts
// NumPy's element-wise comparison would give; every other input goes through NumPy itself.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/accuracy.hpp"

namespace tamrix_helmsy::core::metrics::accuracy::metrics {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kHandlerTable = "__ACCURACY_METRIC_HANDLER_REGISTRY";
constexpr const char *kRegistry = "ACCURACY_METRICS_REGISTRY";
constexpr const char *kCounts = "__final_metric_counts";
constexpr const char *kCountKey = "ACCURACY_METRICS";

double nan() { return std::numeric_limits<double>::quiet_NaN(); }

// A contiguous, one-dimensional, native-order buffer of a plain numeric type.
class Labels {
public:
    enum class Kind { Bool, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

    static std::optional<Labels> of(py::handle array) {
        Labels labels;
        if (!PyObject_CheckBuffer(array.ptr())) {
            return std::nullopt;
        }
        if (PyObject_GetBuffer(array.ptr(), &labels.view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) !=
            0) {
            PyErr_Clear(); // not contiguous: NumPy's own comparison handles it
            return std::nullopt;
        }
        labels.held_ = true;
        if (labels.view_.ndim != 1 || labels.view_.format == nullptr ||
            std::string(labels.view_.format).size() != 1) {
            return std::nullopt;
        }
        const char code = labels.view_.format[0];
        const auto size = labels.view_.itemsize;
        switch (code) {
        case '?':
            labels.kind_ = Kind::Bool;
            break;
        case 'b':
            labels.kind_ = Kind::I8;
            break;
        case 'B':
            labels.kind_ = Kind::U8;
            break;
        case 'f':
            labels.kind_ = Kind::F32;
            break;
        case 'd':
            labels.kind_ = Kind::F64;
            break;
        case 'h':
        case 'i':
        case 'l':
        case 'q':
            if (size == 2)
                labels.kind_ = Kind::I16;
            else if (size == 4)
                labels.kind_ = Kind::I32;
            else if (size == 8)
                labels.kind_ = Kind::I64;
            else
                return std::nullopt;
            break;
        case 'H':
        case 'I':
        case 'L':
        case 'Q':
            if (size == 2)
                labels.kind_ = Kind::U16;
            else if (size == 4)
                labels.kind_ = Kind::U32;
            else if (size == 8)
                labels.kind_ = Kind::U64;
            else
                return std::nullopt;
            break;
        default:
            return std::nullopt;
        }
        return labels;
    }

    Labels() = default;
    Labels(Labels &&other) noexcept : view_(other.view_), held_(other.held_), kind_(other.kind_) {
        other.held_ = false;
    }
    Labels(const Labels &) = delete;
    Labels &operator=(const Labels &) = delete;
    Labels &operator=(Labels &&) = delete;
    ~Labels() {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }

    Kind kind() const { return kind_; }
    std::size_t size() const { return static_cast<std::size_t>(view_.shape[0]); }
    template <class T> std::span<const T> span() const {
        return {static_cast<const T *>(view_.buf), size()};
    }

private:
    Py_buffer view_{};
    bool held_ = false;
    Kind kind_ = Kind::Bool;
};

// The outcome label as a value of T, when NumPy would compare it as exactly that value:
// Python ints within range for integer arrays (and 0/1 for booleans), Python floats and small
// ints for float64 arrays. Anything else is left to NumPy.
template <class T> std::optional<T> outcome_as(py::handle outcome) {
    if constexpr (std::is_same_v<T, bool>) {
        if (PyLong_Check(outcome.ptr())) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(outcome.ptr(), &overflow);
            if (overflow == 0 && (v == 0 || v == 1)) {
                return v == 1;
            }
        }
        return std::nullopt;
    } else if constexpr (std::is_same_v<T, double>) {
        if (PyFloat_CheckExact(outcome.ptr())) {
            return PyFloat_AS_DOUBLE(outcome.ptr());
        }
        if (PyLong_Check(outcome.ptr())) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(outcome.ptr(), &overflow);
            constexpr long long exact = 1LL << 53;
            if (overflow == 0 && v >= -exact && v <= exact) {
                return static_cast<double>(v);
            }
        }
        PyErr_Clear();
        return std::nullopt;
    } else if constexpr (std::is_integral_v<T>) {
        if (!PyLong_Check(outcome.ptr())) {
            return std::nullopt;
        }
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(outcome.ptr(), &overflow);
        if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return std::nullopt;
        }
        if constexpr (std::is_signed_v<T>) {
            if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
                v > static_cast<long long>(std::numeric_limits<T>::max())) {
                return std::nullopt;
            }
        } else {
            if (v < 0 || static_cast<unsigned long long>(v) >
                             static_cast<unsigned long long>(std::numeric_limits<T>::max())) {
                return std::nullopt;
            }
        }
        return static_cast<T>(v);
    } else {
        return std::nullopt; // float32: NumPy's casting of the scalar decides, not us
    }
}

template <class F> auto visit(Labels::Kind kind, F &&f) {
    using K = Labels::Kind;
    switch (kind) {
    case K::Bool:
        return f(bool{});
    case K::I8:
        return f(std::int8_t{});
    case K::I16:
        return f(std::int16_t{});
    case K::I32:
        return f(std::int32_t{});
    case K::I64:
        return f(std::int64_t{});
    case K::U8:
        return f(std::uint8_t{});
    case K::U16:
        return f(std::uint16_t{});
    case K::U32:
        return f(std::uint32_t{});
    case K::U64:
        return f(std::uint64_t{});
    case K::F32:
        return f(float{});
    case K::F64:
        break;
    }
    return f(double{});
}

// Both arrays in the kernel's reach: same plain type, one dimension, same length.
std::optional<std::pair<Labels, Labels>> native_pair(py::handle pred, py::handle label) {
    auto p = Labels::of(pred);
    if (!p) {
        return std::nullopt;
    }
    auto l = Labels::of(label);
    if (!l || l->kind() != p->kind() || l->size() != p->size()) {
        return std::nullopt;
    }
    return std::make_pair(std::move(*p), std::move(*l));
}

// NumPy's element-wise `a == b` (the host's rich comparison, reflected operands included).
py::object equal_elements(py::handle a, py::handle b) {
    PyObject *result = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

// float(value): a plain Python float, never NumPy's float subclass.
py::object as_float(py::handle value) {
    const double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return py::float_(v);
}

py::object as_array(py::handle value) { return bridge::import_attr("numpy", "asarray")(value); }

py::object accuracy_value(py::object pred, py::object label) {
    pred = as_array(pred);
    label = as_array(label);
    if (auto pair = native_pair(pred, label)) {
        const std::size_t n = pair->first.size();
        if (n == 0) {
            return py::float_(nan());
        }
        std::size_t equal = 0;
        {
            py::gil_scoped_release release;
            equal = visit(pair->first.kind(), [&](auto tag) {
                using T = decltype(tag);
                return kernels::accuracy::count_equal<T>(pair->first.span<T>(),
                                                         pair->second.span<T>());
            });
        }
        return py::float_(static_cast<double>(equal) / static_cast<double>(n));
    }
    py::object compared = equal_elements(pred, label);
    if (py::len(compared) > 0) {
        return as_float(bridge::import_attr("numpy", "mean")(compared));
    }
    return py::float_(nan());
}

// Correct predictions among the positions whose label is `outcome`, over those positions.
py::object outcome_rate(py::object pred, py::object label, py::object outcome) {
    pred = as_array(pred);
    label = as_array(label);
    if (auto pair = native_pair(pred, label)) {
        std::optional<kernels::accuracy::OutcomeCounts> counts = visit(
            pair->first.kind(), [&](auto tag) -> std::optional<kernels::accuracy::OutcomeCounts> {
                using T = decltype(tag);
                std::optional<T> value = outcome_as<T>(outcome);
                if (!value) {
                    return std::nullopt;
                }
                py::gil_scoped_release release;
                return kernels::accuracy::count_outcome<T>(pair->first.span<T>(),
                                                           pair->second.span<T>(), *value);
            });
        if (counts) {
            if (counts->total == 0) {
                return py::float_(nan());
            }
            return py::float_(static_cast<double>(counts->correct) /
                              static_cast<double>(counts->total));
        }
    }
    py::object np_sum = bridge::import_attr("numpy", "sum");
    py::object is_outcome = equal_elements(label, outcome);
    py::object correct = np_sum(equal_elements(pred, label) & is_outcome);
    py::object total = np_sum(is_outcome);
    if (!total.equal(py::int_(0))) {
        PyObject *rate = PyNumber_TrueDivide(correct.ptr(), total.ptr());
        if (rate == nullptr) {
            throw py::error_already_set();
        }
        return as_float(py::reinterpret_steal<py::object>(rate));
    }
    return py::float_(nan());
}

} // namespace

void init(bridge::Module &m) {
    bridge::import_names(m, "collections", {"defaultdict"});
    bridge::import_names(m, "dataclasses", {"dataclass"});
    bridge::import_names(m, "functools", {"wraps"});
    bridge::import_names(m, "typing", {"Any", "Callable", "Dict", "List", "Optional", "Type"});
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_names(m, "tamrix_helmsy.core.metrics.utils", {"with_handler"});
    py::dict g = m.attr("__dict__");
    bridge::Module mod = m;

    // 1. Registry, handler table and record.
    m.attr(kRegistry) = py::list();
    m.attr(kHandlerTable) = m.attr("defaultdict")(bridge::builtin("dict"));
    bridge::make_dataclass(m,
                           ClassDef("AccuracyMetric").field("name", "str").field("value", "float"),
                           py::dict("frozen"_a = true));

    // 2. Decorators and lookup.
    bridge::def(m, Function("proxy_accuracy_metric", "calculation_name: str, atype: Type[Any]")
                       .returns("Callable[[Callable[..., float]], Callable[..., float]]")
                       .impl([g, mod](py::object calculation_name, py::object atype) {
                           return Function("decorator", "handler: Callable[..., float]")
                               .returns("Callable[..., float]")
                               .impl([g, calculation_name, atype](py::object handler) {
                                   py::object table = g[kHandlerTable];
                                   py::object inner = table[calculation_name];
                                   inner[atype] = handler;
                                   return handler;
                               })
                               .build(mod, "proxy_accuracy_metric.<locals>.");
                       }));

    bridge::def(m, Function("get_proxy_metric_handler", "calculation_name: str, atype: Type[Any]")
                       .returns("Optional[Callable[..., float]]")
                       .impl([g](py::object calculation_name, py::object atype) {
                           py::object table = g[kHandlerTable];
                           py::object inner = table[calculation_name]; // made on first use
                           return inner.attr("get")(atype);
                       }));

    bridge::def(m, Function("register_accuracy_metric", "f: Callable[..., AccuracyMetric]")
                       .returns("Callable[..., AccuracyMetric]")
                       .impl([g](py::object f) {
                           py::list registry = g[kRegistry];
                           if (!registry.contains(f)) {
                               registry.append(f);
                           }
                           return f;
                       }));

    py::object metric_record = m.attr("AccuracyMetric");
    bridge::def(m, Function("accuracy_metric", "custom_metric_callable: Callable[..., float]")
                       .returns("Callable[..., AccuracyMetric]")
                       .impl([g, mod, metric_record](py::object custom_metric_callable) {
                           py::object wrapped_metric =
                               Function("wrapped_metric", "*args, **kwargs")
                                   .returns("AccuracyMetric")
                                   .impl([custom_metric_callable, metric_record](py::tuple args,
                                                                                 py::dict kwargs) {
                                       py::object name = custom_metric_callable.attr("__name__");
                                       PyObject *value = PyObject_Call(custom_metric_callable.ptr(),
                                                                       args.ptr(), kwargs.ptr());
                                       if (value == nullptr) {
                                           throw py::error_already_set();
                                       }
                                       return metric_record(
                                           "name"_a = name,
                                           "value"_a = py::reinterpret_steal<py::object>(value));
                                   })
                                   .build(mod, "accuracy_metric.<locals>.");
                           wrapped_metric = bridge::import_attr("functools", "wraps")(
                               custom_metric_callable)(wrapped_metric);
                           return g["register_accuracy_metric"](wrapped_metric);
                       }));

    // 3. The family's dispatch.
    m.attr("_with_accuracy_handler") =
        m.attr("with_handler")("get_proxy_function"_a = m.attr("get_proxy_metric_handler"));

    // 4. Built-in metrics: raw function -> back-end dispatch -> registered record wrapper.
    py::object with_accuracy_handler = m.attr("_with_accuracy_handler");
    py::object accuracy_metric = m.attr("accuracy_metric");
    auto add_metric = [&](const Function &raw) {
        m.attr(raw.name().c_str()) = accuracy_metric(with_accuracy_handler(raw.build(m)));
    };
    add_metric(Function("accuracy", "pred, label, **kwargs")
                   .returns("float")
                   .doc("Share of the predictions that equal their label.")
                   .impl([](py::object pred, py::object label, py::dict) {
                       return accuracy_value(pred, label);
                   }));
    add_metric(Function("true_pos_rate", "pred, label, positive_outcome_label=None, **kwargs")
                   .returns("float")
                   .doc("Share of the actual positive outcomes that were predicted correctly.")
                   .impl([](py::object pred, py::object label, py::object outcome, py::dict) {
                       return outcome_rate(pred, label, outcome);
                   }));
    add_metric(Function("true_neg_rate", "pred, label, negative_outcome_label=None, **kwargs")
                   .returns("float")
                   .doc("Share of the actual negative outcomes that were predicted correctly.")
                   .impl([](py::object pred, py::object label, py::object outcome, py::dict) {
                       return outcome_rate(pred, label, outcome);
                   }));

    // 5. Reset to the import-time registrations.
    bridge::def(m, Function("reset_accuracy_metric_registry").returns("None").impl([g]() {
        py::list registry = g[kRegistry];
        py::object count = g[kCounts][py::str(kCountKey)];
        while (py::int_(py::len(registry)) > count) {
            registry.attr("pop")();
        }
    }));

    // 6. The count the reset trims back to.
    py::dict counts;
    counts[kCountKey] = py::int_(py::len(m.attr(kRegistry)));
    m.attr(kCounts) = counts;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.metrics.accuracy.metrics",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::metrics::accuracy::metrics
