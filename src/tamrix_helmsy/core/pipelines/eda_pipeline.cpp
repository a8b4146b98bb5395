// tamrix_helmsy.core.pipelines.eda_pipeline: the exploratory bias pipeline.
//
// The pipeline grows the demographic segmentation tree over chosen (sensitive) features and
// keeps the tree's summary of the segments whose target distribution differs from the whole.
// For a categorical target it tests with the Hellinger distance and a permutation p-value, whose
// null distribution draws subsets of the whole sample with NumPy's global generator; the
// pipeline seeds that generator when it is built, so a run is repeatable.
//
// The Hellinger functions work on class codes: the values of both samples are coded once (as
// pandas factorizes them, missing values one class), counted natively per draw, and their
// frequencies summed in the order in which the classes first appear, so a distance never
// depends on hash order and equal counts always give equal distances.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/hellinger.hpp"
#include "tamrix_helmsy/core/pipelines/hellinger_internal.hpp"

namespace tamrix_helmsy::core::pipelines {

namespace py = pybind11;
using namespace pybind11::literals;

namespace hellinger {

namespace {

constexpr const char *kModule = "tamrix_helmsy.core.pipelines.eda_pipeline";

py::object numpy() { return bridge::import_module("numpy"); }

std::vector<std::int32_t> members_of(std::span<const std::int32_t> first,
                                     std::span<const std::int32_t> second, std::int32_t classes) {
    std::vector<bool> seen(static_cast<std::size_t>(classes), false);
    std::vector<std::int32_t> members;
    for (auto sample : {first, second}) {
        for (const std::int32_t c : sample) {
            if (!seen[static_cast<std::size_t>(c)]) {
                seen[static_cast<std::size_t>(c)] = true;
                members.push_back(c);
            }
        }
    }
    return members;
}

std::vector<std::int64_t> counts_of(std::span<const std::int32_t> sample, std::int32_t classes) {
    std::vector<std::int64_t> counts(static_cast<std::size_t>(classes), 0);
    for (const std::int32_t c : sample) {
        ++counts[static_cast<std::size_t>(c)];
    }
    return counts;
}

[[noreturn]] void division_by_zero() { bridge::raise(PyExc_ZeroDivisionError, "division by zero"); }

// The length of the draws' mask and the number of its set entries, as the plain test orders
// the two samples.
std::pair<std::size_t, std::size_t> mask_sizes(std::size_t first, std::size_t second) {
    return first <= second ? std::make_pair(second, first) : std::make_pair(first, second);
}

// NumPy's global generator, drawn from as np.random.shuffle draws (kernels/hellinger.hpp),
// through the bit generator's C interface (handed out in its capsule) and under the
// generator's lock. The draws do not depend on what is shuffled, so a mask of our own moves the
// generator exactly as np.random.shuffle on the plain test's list does.
class GlobalDraws {
public:
    GlobalDraws() {
        py::object generator = bridge::import_attr("numpy.random", "get_bit_generator")();
        py::object capsule = py::getattr(generator, "capsule", py::none());
        if (!capsule.is_none() && PyCapsule_IsValid(capsule.ptr(), "BitGenerator")) {
            auto *bits =
                static_cast<BitGenerator *>(PyCapsule_GetPointer(capsule.ptr(), "BitGenerator"));
            native_.state = bits->state;
            native_.next_uint32 = bits->next_uint32;
            native_.next_uint64 = bits->next_uint64;
            if (py::isinstance(generator, bridge::import_attr("numpy.random", "MT19937"))) {
                native_.mersenne = static_cast<kernels::hellinger::MersenneState *>(bits->state);
            }
            lock_ = generator.attr("lock");
            lock_.attr("acquire")();
        } else {
            shuffle_ = bridge::import_attr("numpy.random", "shuffle");
        }
    }
    GlobalDraws(const GlobalDraws &) = delete;
    GlobalDraws &operator=(const GlobalDraws &) = delete;
    ~GlobalDraws() {
        if (lock_) {
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            try {
                lock_.attr("release")();
            } catch (py::error_already_set &) {
                PyErr_Clear();
            }
            PyErr_Restore(type, value, traceback);
        }
    }

    bool native() const { return static_cast<bool>(lock_); }
    kernels::hellinger::Generator &generator() { return native_; }

    // np.random.shuffle of `n` entries of one byte.
    void shuffle(std::uint8_t *entries, std::size_t n) {
        if (native()) {
            kernels::hellinger::shuffle(native_, {entries, n});
            return;
        }
        py::object array = numpy().attr("zeros")(n, "dtype"_a = "uint8");
        auto buffer = bridge::ArrayBuffer::of(array, true);
        auto *data = reinterpret_cast<std::uint8_t *>(buffer->data());
        std::copy(entries, entries + n, data);
        shuffle_(array);
        std::copy(data, data + n, entries);
    }

    // The draws of `times` shuffles of `n` entries, without moving anything.
    void skip(std::size_t n, std::size_t times) {
        if (native()) {
            kernels::hellinger::skip(native_, n, times);
            return;
        }
        std::vector<std::uint8_t> scratch(n);
        for (std::size_t i = 0; i < times; ++i) {
            shuffle(scratch.data(), n);
        }
    }

private:
    // The C interface of a NumPy bit generator (numpy/random/bitgen.h).
    struct BitGenerator {
        void *state;
        std::uint64_t (*next_uint64)(void *);
        std::uint32_t (*next_uint32)(void *);
        double (*next_double)(void *);
        std::uint64_t (*next_raw)(void *);
    };

    kernels::hellinger::Generator native_;
    py::object lock_;
    py::object shuffle_;
};

} // namespace

std::pair<std::vector<std::int32_t>, std::int32_t> codes_of(py::handle values) {
    py::object np = numpy();
    std::vector<py::object> parts = bridge::unpack(
        bridge::import_attr("pandas", "factorize")(values, "use_na_sentinel"_a = false), 2);
    py::object codes = np.attr("asarray")(parts[0], "dtype"_a = "int64");
    auto view = bridge::ArrayView::of(np.attr("ascontiguousarray")(codes));
    auto span = view->span<std::int64_t>();
    return {std::vector<std::int32_t>(span.begin(), span.end()),
            static_cast<std::int32_t>(py::len(parts[1]))};
}

double distance(std::span<const std::int32_t> first, std::span<const std::int32_t> second,
                std::int32_t classes) {
    std::vector<std::int32_t> members = members_of(first, second, classes);
    if (members.empty()) {
        return 0.0;
    }
    if (first.empty() || second.empty()) {
        division_by_zero();
    }
    return kernels::hellinger::distance(
        members, counts_of(first, classes), static_cast<std::int64_t>(first.size()),
        counts_of(second, classes), static_cast<std::int64_t>(second.size()));
}

std::vector<double> null_distances(std::span<const std::int32_t> first, std::size_t second_size,
                                   std::int32_t classes, std::size_t draws) {
    auto [length, chosen] = mask_sizes(first.size(), second_size);
    if (length > first.size()) {
        bridge::raise_value_error("the subsets are drawn from the first sample, which holds " +
                                  std::to_string(first.size()) +
                                  " values, fewer than the second sample's " +
                                  std::to_string(second_size));
    }
    std::vector<std::uint8_t> mask(length, 0);
    std::uint8_t *flags = mask.data();
    std::fill(flags, flags + chosen, std::uint8_t{1});
    GlobalDraws generator;
    std::vector<std::int32_t> members = members_of(first, {}, classes);
    std::vector<std::int64_t> whole = counts_of(first, classes);
    std::vector<std::int64_t> selected(static_cast<std::size_t>(classes), 0);
    std::vector<double> out(draws);
    if (generator.native() && chosen > 0) {
        kernels::hellinger::null_distances(generator.generator(), first, length, chosen, members,
                                           whole, out);
        return out;
    }
    for (std::size_t i = 0; i < draws; ++i) {
        generator.shuffle(flags, length);
        if (chosen == 0 && !first.empty()) {
            division_by_zero();
        }
        kernels::hellinger::count_selected(first, {flags, length}, selected);
        out[i] = members.empty()
                     ? 0.0
                     : kernels::hellinger::distance(members, whole,
                                                    static_cast<std::int64_t>(first.size()),
                                                    selected, static_cast<std::int64_t>(chosen));
    }
    return out;
}

py::tuple test(std::span<const std::int32_t> first, std::span<const std::int32_t> second,
               std::int32_t classes) {
    const double observed = distance(first, second, classes);
    std::vector<double> draws = null_distances(first, second.size(), classes, kDraws);
    std::size_t at_least = 0;
    for (const double d : draws) {
        at_least += d >= observed ? 1 : 0;
    }
    py::object float64 = bridge::import_attr("numpy", "float64");
    return py::make_tuple(float64(observed), float64(static_cast<double>(at_least) /
                                                     static_cast<double>(draws.size())));
}

void advance(std::size_t first_size, std::size_t second_size, std::size_t draws) {
    const std::size_t length = mask_sizes(first_size, second_size).first;
    if (length < 2) {
        return; // a shuffle of fewer than two entries draws nothing
    }
    GlobalDraws generator;
    generator.skip(length, draws);
}

bool is_hellinger_distance(py::handle metric) {
    py::object modules = bridge::import_attr("sys", "modules");
    py::object module = modules.attr("get")(kModule);
    if (module.is_none()) {
        return false;
    }
    return metric.is(py::getattr(module, "hellinger_distance", py::none()));
}

} // namespace hellinger

namespace eda_pipeline {

using bridge::ClassDef;
using bridge::Function;

namespace {

py::object numpy() { return bridge::import_module("numpy"); }

// Both samples coded over one numbering: the first's codes, the second's, the class count.
struct CodedPair {
    std::vector<std::int32_t> first, second;
    std::int32_t classes = 0;
};

CodedPair coded_pair(py::handle dist1, py::handle dist2) {
    py::list values = bridge::builtin("list")(dist1);
    const std::size_t n1 = py::len(values);
    values.attr("extend")(dist2);
    py::object series = bridge::import_attr("pandas", "Series")(values, "dtype"_a = "object");
    auto [codes, classes] = hellinger::codes_of(series);
    CodedPair out;
    out.first.assign(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(n1));
    out.second.assign(codes.begin() + static_cast<std::ptrdiff_t>(n1), codes.end());
    out.classes = classes;
    return out;
}

// Whether the first sample selects by a list of booleans as the native road assumes.
bool maskable(py::handle values) {
    return py::isinstance(values, bridge::import_attr("pandas", "Series")) ||
           py::isinstance(values, bridge::import_attr("numpy", "ndarray"));
}

py::object as_array(const std::vector<double> &values) {
    py::object array = numpy().attr("empty")(values.size());
    auto buffer = bridge::ArrayBuffer::of(array, true);
    std::copy(values.begin(), values.end(), reinterpret_cast<double *>(buffer->data()));
    return array;
}

// The plain road of the null distribution: any statistic, any first sample.
py::object plain_null_distances(py::object parent, py::object dist2, py::object statistic,
                                py::object num_samples) {
    py::object np = numpy();
    py::object out = np.attr("empty")(num_samples);
    const std::size_t n1 = py::len(parent);
    const std::size_t n2 = py::len(dist2);
    const std::size_t length = n1 <= n2 ? n2 : n1;
    const std::size_t chosen = n1 <= n2 ? n1 : n2;
    py::list cond_index;
    for (std::size_t i = 0; i < length; ++i) {
        cond_index.append(py::bool_(i < chosen));
    }
    py::object shuffle = bridge::import_attr("numpy.random", "shuffle");
    const auto draws = py::cast<std::int64_t>(py::int_(num_samples));
    for (std::int64_t i = 0; i < draws; ++i) {
        shuffle(cond_index);
        bridge::set_item(out, py::int_(i), statistic(parent, parent[cond_index]));
    }
    return out;
}

constexpr const char *kStepDoc = "Step for finding EDA clusters";
constexpr const char *kPipelineDoc = "The Bias Exploratory Data Analysis (EDA) Pipeline";

// A column of numbers held as text becomes numeric when every value converts.
py::object numeric_if_text(py::object column) {
    const std::string kind = bridge::str(py::getattr(column.attr("dtype"), "kind", py::str("")));
    const bool text = kind == "O" || kind == "U" || kind == "T" ||
                      bridge::str(column.attr("dtype")).rfind("string", 0) == 0;
    if (!text) {
        return column;
    }
    try {
        return bridge::import_attr("pandas", "to_numeric")(column);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) {
            throw;
        }
    }
    return column;
}

py::list kinds_in(py::handle features, py::handle kinds) {
    py::list out;
    py::object members = bridge::builtin("list")(kinds);
    for (py::handle name : features) {
        if (members.contains(name)) {
            out.append(name);
        }
    }
    return out;
}

void execute_step(py::object self, py::object log, py::object pipeline) {
    py::object dataset = pipeline.attr("store").attr("dataset");
    if (!bridge::truthy(self.attr("sensitive_features"))) {
        self.attr("sensitive_features") = dataset.attr("feature_names");
    }
    py::object features = self.attr("sensitive_features");
    py::object frame = bridge::import_attr("pandas", "DataFrame")();
    for (py::handle name : features) {
        bridge::set_item(frame, name, dataset.attr("feature")(name));
    }
    py::object converted =
        bridge::import_attr("pandas", "DataFrame")("index"_a = frame.attr("index"));
    for (py::handle name : frame.attr("columns")) {
        bridge::set_item(converted, name, numeric_if_text(frame[name]));
    }
    py::object target = dataset.attr("target");
    py::dict config;
    config["categorical"] = kinds_in(features, dataset.attr("categorical_features"));
    config["continuous"] = kinds_in(features, dataset.attr("continuous_features"));
    config["threshold"] = self.attr("significance_threshold");
    config["distance_metric"] = self.attr("distance_metric");
    config["min_samples"] = self.attr("min_samples");
    log.attr("info")("Running target distribution segment analysis.");
    config["x"] = converted;
    config["y"] = target;
    py::object tree =
        bridge::call(bridge::import_attr("tamrix_helmsy.core.algorithms.eda_decisiontree",
                                         "TamrixEDADecisionTree"),
                     py::tuple(), config);
    log.attr("info")("Getting segments with differing target distributions.");
    pipeline.attr("store").attr("eda_summary") =
        tree.attr("get_demographic_summary")(self.attr("simplify_segments"));
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The exploratory bias pipeline and the Hellinger distance test";
    bridge::postpone_annotations(m);
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_module_as(m, "logging");
    bridge::import_names(m, "typing", {"Any", "Callable", "Collection", "List", "Tuple"});
    bridge::import_names(m, "scipy.stats", {"ks_2samp"});
    bridge::import_names(m, "tamrix_helmsy.core.store", {"Store"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.pipeline", {"Pipeline"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.step", {"Step"});
    py::dict g = m.attr("__dict__");
    m.attr("_SQRT2") = numpy().attr("sqrt")(2);

    py::object distance_fn = bridge::def(
        m,
        Function("calculate_hellinger_distance", "dist1: Collection[Any], dist2: Collection[Any]")
            .returns("float")
            .doc("The Hellinger distance between the value frequencies of two samples: 0 for "
                 "equal frequencies, 1 for samples without a value in common.")
            .impl([](py::object dist1, py::object dist2) {
                CodedPair coded = coded_pair(dist1, dist2);
                return bridge::import_attr("numpy", "float64")(
                    hellinger::distance(coded.first, coded.second, coded.classes));
            }));

    bridge::def(
        m, Function("calculate_subset_distance_dist",
                    "parent_dist: Collection[Any], dist2: Collection[Any], "
                    "distance_statistic: Callable[[Collection[Any], Collection[Any]], float], "
                    "num_samples: int = 1000")
               .doc("The statistic between the first sample and each of `num_samples` random "
                    "subsets of it with as many values as the shorter sample, drawn with NumPy's "
                    "global generator; a NumPy array.")
               .impl([distance_fn](py::object parent, py::object dist2, py::object statistic,
                                   py::object num_samples) -> py::object {
                   if (statistic.is(distance_fn) && maskable(parent)) {
                       auto [codes, classes] = hellinger::codes_of(parent);
                       return as_array(
                           hellinger::null_distances(codes, py::len(dist2), classes,
                                                     py::cast<std::size_t>(py::int_(num_samples))));
                   }
                   return plain_null_distances(parent, dist2, statistic, num_samples);
               }));

    bridge::def(
        m, Function("hellinger_distance", "dist1: Collection[Any], dist2: Collection[Any]")
               .returns("Tuple[float, float]")
               .doc("(Hellinger distance, p-value) of the second sample against the first: the "
                    "p-value is the share of 1000 random subsets of the first sample, of the "
                    "second's size, at least as far from it.")
               .impl([g](py::object dist1, py::object dist2) -> py::object {
                   CodedPair coded = coded_pair(dist1, dist2);
                   if (maskable(dist1)) {
                       return hellinger::test(coded.first, coded.second, coded.classes);
                   }
                   py::object observed = bridge::import_attr("numpy", "float64")(
                       hellinger::distance(coded.first, coded.second, coded.classes));
                   py::object draws = g["calculate_subset_distance_dist"](
                       dist1, dist2, g["calculate_hellinger_distance"]);
                   py::object np = numpy();
                   py::object p =
                       np.attr("sum")(draws.attr("__ge__")(observed)) / py::int_(py::len(draws));
                   return py::make_tuple(observed, p);
               }));

    ClassDef("GetEDASegmentsStep")
        .bases("Step")
        .doc(kStepDoc)
        .method(Function("__init__",
                         "self, sensitive_features: List[str] = None, "
                         "distance_metric: Callable[[List[float], List[float]], Tuple[float, "
                         "float]] = ks_2samp, significance_threshold: float = 0.05, "
                         "min_samples: int = 1, simplify_segments: bool = True")
                    .returns("None")
                    .impl([](py::object self, py::object features, py::object metric,
                             py::object threshold, py::object min_samples, py::object simplify) {
                        self.attr("sensitive_features") = features;
                        self.attr("distance_metric") = metric;
                        self.attr("significance_threshold") = threshold;
                        self.attr("min_samples") = min_samples;
                        self.attr("simplify_segments") = simplify;
                    }))
        .method(Function("execute", "self, log: logging.Logger, pipeline: Pipeline, **kwargs")
                    .returns("None")
                    .doc("Grows the segmentation tree over the sensitive features and the target "
                         "and stores its summary in the store as `eda_summary`.")
                    .impl([](py::object self, py::object log, py::object pipeline, py::dict) {
                        execute_step(self, log, pipeline);
                    }))
        .build(m);

    auto cls = std::make_shared<py::object>();
    *cls =
        ClassDef("BiasEDAPipeline")
            .bases("Pipeline")
            .doc(kPipelineDoc)
            .attr("TYPE", py::str("EDA"))
            .method(
                Function("__init__",
                         "self, dataset: SimpleDataset = None, store: Store = None, "
                         "sensitive_features: List[str] = None, "
                         "distance_metric: Callable[[List[float], List[float]], Tuple[float, "
                         "float]] = None, significance_threshold: float = 0.05, "
                         "min_samples: int = 1, simplify_segments: bool = True, random_seed=13, "
                         "**kwargs")
                    .returns("None")
                    .impl([g, cls](py::object self, py::object dataset, py::object store,
                                   py::object features, py::object metric, py::object threshold,
                                   py::object min_samples, py::object simplify, py::object seed,
                                   py::dict kwargs) {
                        if (dataset.is_none() || !bridge::truthy(dataset)) {
                            bridge::raise_value_error("A BiasEDAPipeline object needs a Dataset.");
                        }
                        if (store.is_none() || !bridge::truthy(store)) {
                            store = g["Store"]();
                        }
                        store.attr("dataset") = dataset;
                        bridge::import_attr("numpy.random", "seed")(seed);
                        self.attr("sensitive_features") =
                            bridge::truthy(features) ? py::object(features.attr("copy")())
                                                     : py::object(dataset.attr("feature_names"));
                        if (bridge::truthy(metric)) {
                            self.attr("distance_metric") = metric;
                        } else {
                            self.attr("distance_metric") =
                                bridge::truthy(dataset.attr("target_categorical"))
                                    ? g["hellinger_distance"]
                                    : g["ks_2samp"];
                        }
                        self.attr("significance_threshold") = threshold;
                        self.attr("min_samples") = min_samples;
                        self.attr("simplify_segments") = simplify;
                        if (kwargs.contains("store")) {
                            bridge::raise_type_error("Pipeline.__init__() got multiple values for "
                                                     "keyword argument 'store'");
                        }
                        kwargs["store"] = store;
                        bridge::call(bridge::super_attr(*cls, self, "__init__"), py::tuple(),
                                     kwargs);
                        self.attr("add_tag")("Bias EDA pipeline");
                    }))
            .method(Function("init_steps", "self")
                        .returns("None")
                        .doc("Builds the pipeline's one step from its current settings.")
                        .impl([g](py::object self) {
                            py::list steps;
                            steps.append(g["GetEDASegmentsStep"](
                                "sensitive_features"_a = self.attr("sensitive_features"),
                                "distance_metric"_a = self.attr("distance_metric"),
                                "significance_threshold"_a = self.attr("significance_threshold"),
                                "min_samples"_a = self.attr("min_samples"),
                                "simplify_segments"_a = self.attr("simplify_segments")));
                            self.attr("steps") = steps;
                        }))
            .method(Function("get_EDA_summary", "self")
                        .returns("pd.DataFrame")
                        .doc("A copy of the segment summary of the last run: segment, "
                             "sample_size, distance, pvalue and segment_mask per segment.")
                        .impl([](py::object self) {
                            return self.attr("store").attr("eda_summary").attr("copy")();
                        }))
            .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.pipelines.eda_pipeline",
                                               bridge::ModuleKind::Module, &init};

} // namespace eda_pipeline

} // namespace tamrix_helmsy::core::pipelines
