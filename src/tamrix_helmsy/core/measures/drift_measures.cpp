// tamrix_helmsy.core.measures.drift_measures: two-sample drift measures, their registries and
// decorators, and the histogram binning the bucket-by-bucket measures are given.
//
// A drift measure is called with the expected and the new sample and any keyword options a
// caller has; its function receives only the arguments its own signature names. A measure
// registered with `autobin` is handed bucket shares of both samples over common buckets instead
// of the raw samples. Concept-drift measures compare two probability vectors and get their
// arguments unchanged. Every registered measure returns a DriftMeasure named after its
// function, and is found in its registry under that name.
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "bridge/columns_internal.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/calculation_handlers_internal.hpp"

namespace tamrix_helmsy::core::measures::drift_measures {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kSamples[] = {"expected_dist", "new_dist"};

py::object steal(PyObject *result) {
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

// `a, b = pair` with the host's messages for the wrong number of values.
std::pair<py::object, py::object> unpack_two(py::handle pair) {
    std::vector<py::object> items = bridge::unpack(pair, 2);
    return {items[0], items[1]};
}

py::object histogram_calculator(py::handle sample) {
    py::object handlers = bridge::import_module("tamrix_helmsy.core.calculation_handlers");
    return handlers.attr("get_histogram_calculator")(py::type::of(sample));
}

// The binning wrapper's call: the two samples are replaced by their bucket shares, taken from
// the positions or keywords that held them.
py::object call_binned(py::object measure, py::tuple args, py::dict kwargs) {
    const std::size_t positional = py::len(args);
    if (positional >= 2) {
        auto [expected, actual] = unpack_two(
            bridge::call(histogram_calculator(args[0]), py::make_tuple(args[0], args[1]), kwargs));
        py::list call_args;
        call_args.append(expected);
        call_args.append(actual);
        for (std::size_t i = 2; i < positional; ++i) {
            call_args.append(args[i]);
        }
        return bridge::call(measure, py::tuple(call_args), kwargs);
    }
    py::list keys = bridge::builtin("list")(kwargs);
    if (positional == 1) {
        // The second sample is the keyword `new_dist` when given, otherwise the last keyword:
        // an option given after the sample must not be binned in its place.
        if (py::len(keys) == 0) {
            bridge::raise(PyExc_KeyError, "A drift measure given one sample by position needs "
                                          "the other by keyword.");
        }
        py::object name = kwargs.contains(kSamples[1]) ? py::object(py::str(kSamples[1]))
                                                       : py::object(keys[py::len(keys) - 1]);
        py::dict options;
        for (py::handle key : keys) {
            if (!key.equal(name)) {
                options[key] = kwargs[key];
            }
        }
        auto [expected, actual] = unpack_two(bridge::call(
            histogram_calculator(args[0]), py::make_tuple(args[0], kwargs[name]), options));
        py::dict call_kwargs;
        for (py::handle key : keys) {
            call_kwargs[key] = key.equal(name) ? actual : py::object(kwargs[key]);
        }
        return bridge::call(measure, py::make_tuple(expected), call_kwargs);
    }
    if (py::len(keys) < 2) {
        return bridge::call(measure, args, kwargs);
    }
    // Two samples by keyword: `expected_dist` and `new_dist` when both are given (an option
    // after them is not a sample), otherwise the last two keywords. The later one is binned
    // first.
    py::object first = keys[py::len(keys) - 1];
    py::object second = keys[py::len(keys) - 2];
    if (kwargs.contains(kSamples[0]) && kwargs.contains(kSamples[1])) {
        const bool expected_first = py::int_(keys.attr("index")(kSamples[0])).cast<long>() <
                                    py::int_(keys.attr("index")(kSamples[1])).cast<long>();
        first = py::str(expected_first ? kSamples[1] : kSamples[0]);
        second = py::str(expected_first ? kSamples[0] : kSamples[1]);
    }
    py::dict options;
    for (py::handle key : keys) {
        if (!key.equal(first) && !key.equal(second)) {
            options[key] = kwargs[key];
        }
    }
    py::object first_value = kwargs[first];
    auto [first_shares, second_shares] = unpack_two(bridge::call(
        histogram_calculator(first_value), py::make_tuple(first_value, kwargs[second]), options));
    py::dict call_kwargs;
    for (py::handle key : keys) {
        if (key.equal(first)) {
            call_kwargs[key] = first_shares;
        } else if (key.equal(second)) {
            call_kwargs[key] = second_shares;
        } else {
            call_kwargs[key] = kwargs[key];
        }
    }
    return bridge::call(measure, py::tuple(), call_kwargs);
}

// The drift measure wrapper's call: the measure gets the arguments its signature names.
py::object call_selected(py::object record, py::object measure, py::tuple args, py::dict kwargs) {
    py::object inspect = bridge::import_module("inspect");
    py::object parameters = inspect.attr("signature")(measure).attr("parameters");
    py::object var_positional = inspect.attr("Parameter").attr("VAR_POSITIONAL");
    py::list names;
    for (py::handle item : parameters.attr("values")()) {
        if (py::object(item.attr("kind")).equal(var_positional)) {
            py::object name = measure.attr("__name__");
            return record(name, bridge::call(measure, args, kwargs));
        }
        names.append(item.attr("name"));
    }
    py::dict selected;
    const std::size_t paired = std::min(py::len(args), py::len(names));
    for (std::size_t i = 0; i < paired; ++i) {
        selected[names[i]] = args[i];
    }
    for (auto item : kwargs) {
        if (names.contains(item.first)) {
            selected[item.first] = item.second;
        }
    }
    py::object name = measure.attr("__name__");
    return record(name, bridge::call(measure, py::tuple(), selected));
}

void register_in(py::dict g, const char *registry, py::object f) {
    py::list entries = g[registry];
    if (!entries.contains(f)) {
        entries.append(f);
    }
}

// One bucket's term of the population stability index; an empty bucket counts as 0.0001.
py::object sub_psi(py::object e_perc, py::object a_perc) {
    if (a_perc.equal(py::int_(0))) {
        a_perc = py::float_(0.0001);
    }
    if (e_perc.equal(py::int_(0))) {
        e_perc = py::float_(0.0001);
    }
    py::object log = bridge::import_attr("numpy", "log");
    py::object ratio = steal(PyNumber_TrueDivide(e_perc.ptr(), a_perc.ptr()));
    py::object difference = steal(PyNumber_Subtract(e_perc.ptr(), a_perc.ptr()));
    return steal(PyNumber_Multiply(difference.ptr(), log(ratio).ptr()));
}

// Both share lists as float64 arrays of one length, when every share is a float; nothing
// otherwise (other numbers keep the bucket-by-bucket road, whose arithmetic follows their types).
std::optional<std::pair<py::object, py::object>> float_arrays(py::handle expected,
                                                              py::handle actual) {
    py::object np = bridge::import_module("numpy");
    py::object float64 = np.attr("float64");
    auto as_floats = [&](py::handle shares) -> py::object {
        if (py::type::of(shares).is(np.attr("ndarray"))) { // not a subclass with its own rules
            if (py::int_(shares.attr("ndim")).cast<long>() != 1 ||
                !py::object(shares.attr("dtype")).equal(float64)) {
                return py::none();
            }
            return py::reinterpret_borrow<py::object>(shares);
        }
        if (!PyList_CheckExact(shares.ptr())) {
            return py::none();
        }
        for (py::handle item : shares) {
            if (!PyFloat_CheckExact(item.ptr())) {
                return py::none();
            }
        }
        return np.attr("array")(shares, "dtype"_a = float64);
    };
    py::object e = as_floats(expected);
    py::object a = as_floats(actual);
    if (e.is_none() || a.is_none() || py::len(e) != py::len(a)) {
        return std::nullopt;
    }
    return std::make_pair(e, a);
}

// The population stability index of float shares: sub_psi's steps on whole arrays. Each is an
// elementwise NumPy operation (IEEE arithmetic and NumPy's log loop give an element the same
// value alone or among others), and the sum is NumPy's sum of the same terms in the same order,
// so the value is the bucket-by-bucket one.
py::object psi_of_arrays(py::object expected, py::object actual) {
    py::object np = bridge::import_module("numpy");
    py::float_ empty(0.0001);
    py::int_ zero(0);
    py::object e = np.attr("where")(expected.attr("__eq__")(zero), empty, expected);
    py::object a = np.attr("where")(actual.attr("__eq__")(zero), empty, actual);
    py::object ratio = steal(PyNumber_TrueDivide(e.ptr(), a.ptr()));
    py::object difference = steal(PyNumber_Subtract(e.ptr(), a.ptr()));
    py::object terms = steal(PyNumber_Multiply(difference.ptr(), np.attr("log")(ratio).ptr()));
    return np.attr("sum")(terms);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Drift and concept drift measures, their registries and the histogram "
                        "binning of the drift measures";
    bridge::import_module_as(m, "inspect");
    bridge::import_names(m, "collections", {"Counter", "namedtuple"});
    bridge::import_names(m, "functools", {"partial", "wraps"});
    bridge::import_names(m, "typing", {"Any", "Callable", "List", "NamedTuple", "Optional"});
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_names(m, "tamrix_helmsy.core.calculation_handlers",
                         {"get_calculation_handler", "get_histogram_calculator"});
    py::dict g = m.attr("__dict__");
    bridge::Module mod = m;

    // 1. The record and the registries.
    ClassDef("DriftMeasure")
        .bases("NamedTuple")
        .doc("The name of a drift measure and the value it measured.")
        .field("name", "str")
        .field("value", "Any")
        .build(m);
    m.attr("DRIFT_MEASURES") = py::list();
    m.attr("CONCEPT_DRIFT_MEASURES") = py::list();
    py::object record = m.attr("DriftMeasure");
    py::object wraps = m.attr("wraps");

    // 2. The binning wrapper and the two decorators.
    bridge::def(m, Function("binarguments", "custom_measure_callable: Callable")
                       .returns("Callable")
                       .doc("Wraps a drift measure so that it receives the bucket shares of its "
                            "two samples over common buckets instead of the samples.")
                       .impl([mod, wraps](py::object measure) {
                           py::object wrapped =
                               Function("wrapped_metric", "*args, **kwargs")
                                   .impl([measure](py::tuple args, py::dict kwargs) {
                                       return call_binned(measure, args, kwargs);
                                   })
                                   .build(mod, "binarguments.<locals>.");
                           return wraps(measure)(wrapped);
                       }));

    bridge::def(
        m, Function("drift_measure",
                    "custom_measure_callable: Callable = None, *, autobin: bool = False")
               .returns("Callable")
               .doc("Registers a drift measure of an expected and a new sample (with `autobin`, "
                    "of their bucket shares); returns the registered measure, or a decorator "
                    "when no measure is given.")
               .impl([g, mod, record, wraps](py::object measure, py::object autobin) -> py::object {
                   if (measure.is_none()) {
                       return g["partial"](g["drift_measure"], "autobin"_a = autobin);
                   }
                   py::object wrapped =
                       Function("wrapped_metric", "*args, **kwargs")
                           .returns("DriftMeasure")
                           .impl([record, measure](py::tuple args, py::dict kwargs) {
                               return call_selected(record, measure, args, kwargs);
                           })
                           .build(mod, "drift_measure.<locals>.");
                   wrapped = wraps(measure)(wrapped);
                   if (bridge::truthy(autobin)) {
                       wrapped = g["binarguments"](wrapped);
                   }
                   register_in(g, "DRIFT_MEASURES", wrapped);
                   return wrapped;
               }));

    bridge::def(m, Function("concept_drift_measure", "f: Callable")
                       .returns("Callable")
                       .doc("Registers a concept drift measure of two probability vectors; "
                            "returns the registered measure.")
                       .impl([g, mod, record, wraps](py::object measure) {
                           py::object wrapped =
                               Function("wrapped_metric", "*args, **kwargs")
                                   .returns("DriftMeasure")
                                   .impl([record, measure](py::tuple args, py::dict kwargs) {
                                       py::object name = measure.attr("__name__");
                                       return record(name, bridge::call(measure, args, kwargs));
                                   })
                                   .build(mod, "concept_drift_measure.<locals>.");
                           wrapped = wraps(measure)(wrapped);
                           register_in(g, "CONCEPT_DRIFT_MEASURES", wrapped);
                           return wrapped;
                       }));

    // 3. Binning and the index's bucket term.
    bridge::def(m, Function("scale_range", "input, min, max")
                       .doc("Rescales a float array in place from `min` to `max`; returns it.")
                       .impl(&calculation_handlers::scale_range));
    bridge::def(m, Function("created_expected_new_histogram",
                            "expected_dist, new_dist, number_of_bins=None, bucket_type='bins', "
                            "is_categorical=False, breakpoints=None, **kwargs")
                       .doc("The bucket shares of the expected and the new sample over common "
                            "buckets: (expected shares, new shares).")
                       .impl([g](py::object expected, py::object actual, py::object bins,
                                 py::object bucket_type, py::object is_categorical,
                                 py::object breakpoints, py::dict) {
                           return calculation_handlers::histogram_shares(
                               expected, actual, bins, bucket_type, is_categorical, breakpoints,
                               g["scale_range"]);
                       }));
    bridge::def(m, Function("sub_psi", "e_perc, a_perc")
                       .doc("One bucket's term of the population stability index.")
                       .impl(&sub_psi));
    // The index sums sub_psi's terms bucket by bucket; with this very term it may take whole
    // arrays at once.
    py::object bucket_term = m.attr("sub_psi");

    // 4. The measures, in registry order.
    py::object drift_measure = m.attr("drift_measure");
    py::object binned = drift_measure("autobin"_a = true);
    auto measure = [&](py::object decorator, Function raw) {
        m.attr(raw.name().c_str()) = decorator(raw.build(m));
    };
    measure(binned,
            Function("psi", "expected_dist, new_dist")
                .doc("Population stability index of two share lists over the same buckets; "
                     "None when a list is empty.")
                .impl([g, bucket_term](py::object expected, py::object actual) -> py::object {
                    const std::size_t n = py::len(expected);
                    if (n == 0 || py::len(actual) == 0) {
                        return py::none();
                    }
                    py::object term = g["sub_psi"];
                    if (term.is(bucket_term)) {
                        if (auto arrays = float_arrays(expected, actual)) {
                            return psi_of_arrays(arrays->first, arrays->second);
                        }
                    }
                    py::list terms;
                    for (std::size_t i = 0; i < n; ++i) {
                        terms.append(term(expected[py::int_(i)], actual[py::int_(i)]));
                    }
                    return bridge::import_attr("numpy", "sum")(terms);
                }));
    measure(binned,
            Function("jensen_shannon", "expected_dist, new_dist")
                .doc("Jensen-Shannon distance (natural logarithm) of two share lists; None when "
                     "a list is empty.")
                .impl([](py::object expected, py::object actual) -> py::object {
                    if (py::len(expected) == 0 || py::len(actual) == 0) {
                        return py::none();
                    }
                    return bridge::import_attr("scipy.spatial.distance", "jensenshannon")(expected,
                                                                                          actual);
                }));
    measure(drift_measure,
            Function("kolmogorov_smirnov", "expected_dist, new_dist")
                .doc("p-value of the two-sided two-sample Kolmogorov-Smirnov test of the raw "
                     "samples (small values mean drift).")
                .impl([g](py::object expected, py::object actual) -> py::object {
                    // A back end's own test comes first: its frames have no length.
                    py::object handler =
                        g["get_calculation_handler"]("ks_2samp", py::type::of(expected));
                    if (!handler.is_none()) {
                        return handler(expected, actual)[py::int_(1)];
                    }
                    // An empty sample has no p-value. SciPy says NaN for an empty numeric
                    // sample but fails on an empty one of objects, which a tree's segment
                    // without comparison rows hands over.
                    if (py::len(expected) == 0 || py::len(actual) == 0) {
                        return py::float_(std::numeric_limits<double>::quiet_NaN());
                    }
                    py::object ks_2samp = bridge::import_attr("scipy.stats", "ks_2samp");
                    namespace columns = bridge::columns;
                    const columns::Column a = columns::read(expected);
                    const columns::Column b = columns::read(actual);
                    if (a.own && b.own) {
                        return ks_2samp(expected, actual)[py::int_(1)];
                    }
                    // A missing value makes the p-value NaN, as a float NaN does in SciPy.
                    if (a.has_missing() || b.has_missing()) {
                        return py::float_(std::numeric_limits<double>::quiet_NaN());
                    }
                    return ks_2samp(columns::sample(a), columns::sample(b))[py::int_(1)];
                }));
    py::object concept_decorator = m.attr("concept_drift_measure");
    measure(concept_decorator,
            Function("earth_mover_distance", "expected_dist, new_dist")
                .doc("First Wasserstein distance between the two lists taken as samples.")
                .impl([](py::object expected, py::object actual) {
                    return bridge::import_attr("scipy.stats", "wasserstein_distance")(expected,
                                                                                      actual);
                }));
    measure(concept_decorator,
            Function("jensen_shannon_distance", "expected_dist, new_dist")
                .doc("Jensen-Shannon distance (natural logarithm) of two distributions.")
                .impl([](py::object expected, py::object actual) {
                    return bridge::import_attr("scipy.spatial.distance", "jensenshannon")(expected,
                                                                                          actual);
                }));
    measure(concept_decorator,
            Function("kl_divergence", "expected_dist, new_dist")
                .doc("Kullback-Leibler divergence of the expected from the new distribution.")
                .impl([](py::object expected, py::object actual) {
                    return bridge::import_attr("scipy.stats", "entropy")(expected, actual);
                }));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.measures.drift_measures",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::measures::drift_measures
