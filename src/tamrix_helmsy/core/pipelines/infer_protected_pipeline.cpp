// tamrix_helmsy.core.pipelines.infer_protected_pipeline: a data pipeline for a bias dataset whose
// protected attribute is inferred before the bias work starts.
//
// The inference step decides class 0 or class 1 for every group of records sharing a key (in
// all three splits together) by naive Bayes over the likelihoods of a linked feature's values,
// writes the classes into the dataset's protected columns in place and names the inferred
// attribute in new bias parameters. Records are grouped by key in one pass, each group keeping
// record order, so the sums are the ones a key-by-key scan makes. A split built without
// protected values holds an empty protected column; the pipeline gives it a column of zeros of
// the split's length before its steps are built, so inference can write into it.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::pipelines::infer_protected_pipeline {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

struct Split {
    const char *name;
    const char *field;
    const char *count;
    const char *keys;
};
constexpr Split kSplits[] = {
    {"training", "_protected_train", "number_of_training_samples", "feature_training"},
    {"validation", "_protected_valid", "number_of_validation_samples", "feature_validation"},
    {"testing", "_protected_test", "number_of_testing_samples", "feature_testing"}};

py::object numpy() { return bridge::import_module("numpy"); }

py::object int64_array(const std::vector<std::int64_t> &values) {
    py::object array = numpy().attr("empty")(values.size(), "dtype"_a = "int64");
    auto buffer = bridge::ArrayBuffer::of(array, true);
    std::copy(values.begin(), values.end(), reinterpret_cast<std::int64_t *>(buffer->data()));
    return array;
}

std::size_t count_of(py::handle dataset, const Split &split) {
    return py::cast<std::size_t>(py::int_(dataset.attr(split.count)));
}

[[noreturn]] void length_mismatch(const Split &split, std::size_t values, std::size_t records) {
    bridge::raise_value_error("The protected values of the " + std::string(split.name) +
                              " split hold " + std::to_string(values) + " values for its " +
                              std::to_string(records) + " records.");
}

// Every protected column of a pandas bias dataset holds one value per record of its split, or
// the error naming the first split that does not.
void check_lengths(py::handle dataset) {
    for (const Split &split : kSplits) {
        if (!py::hasattr(dataset, split.field)) {
            continue;
        }
        const std::size_t values = py::len(dataset.attr(split.field));
        const std::size_t records = count_of(dataset, split);
        if (values != records) {
            length_mismatch(split, values, records);
        }
    }
}

// A split built without protected values gets a column of zeros, one per record.
void fill_missing_protected(py::handle dataset) {
    for (const Split &split : kSplits) {
        if (!py::hasattr(dataset, split.field)) {
            continue;
        }
        py::object column = dataset.attr(split.field);
        const std::size_t values = py::len(column);
        const std::size_t records = count_of(dataset, split);
        if (values == 0 && records > 0) {
            dataset.attr(split.field) = bridge::import_attr("pandas", "Series")(
                numpy().attr("zeros")(records, "dtype"_a = "int64"),
                "name"_a = py::getattr(column, "name", py::none()));
        }
    }
    check_lengths(dataset);
}

void set_writeable(py::handle dataset, bool on) {
    for (const Split &split : kSplits) {
        dataset.attr(split.field).attr("flags").attr("writeable") = py::bool_(on);
    }
}

// `with np.errstate(all="ignore")`: logarithms of 0 and of negative numbers answer -inf and NaN
// without a warning.
class QuietNumbers {
public:
    QuietNumbers() : state_(numpy().attr("errstate")("all"_a = "ignore")) {
        state_.attr("__enter__")();
    }
    QuietNumbers(const QuietNumbers &) = delete;
    QuietNumbers &operator=(const QuietNumbers &) = delete;
    ~QuietNumbers() {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        try {
            state_.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set &) {
            PyErr_Clear();
        }
        PyErr_Restore(type, value, traceback);
    }

private:
    py::object state_;
};

void infer(py::object self, py::object log, py::object pipeline) {
    py::object np = numpy();
    py::object store = pipeline.attr("store");
    py::object dataset = store.attr("dataset");
    py::object table = self.attr("feature_prob_lookup");
    log.attr("info")("Infering protected feature \"" + bridge::str(self.attr("inferred_feature")) +
                     "\" using feature \"" + bridge::str(self.attr("linked_feature")) + "\"");
    py::object key = self.attr("key_feature");
    const bool keyed = bridge::truthy(key);
    py::list keys;
    std::size_t start = 0;
    std::vector<std::size_t> sizes;
    for (const Split &split : kSplits) {
        const std::size_t records = count_of(dataset, split);
        sizes.push_back(records);
        if (keyed) {
            keys.append(dataset.attr(split.keys)(key));
        } else {
            keys.append(np.attr("arange")(start, start + records));
        }
        start += records;
    }
    log.attr("info")(keys[2]);
    py::object key_records = np.attr("concatenate")(keys);
    py::object linked = dataset.attr("feature")(self.attr("linked_feature"));
    py::list linked_values = linked.attr("tolist")();
    check_lengths(dataset);
    QuietNumbers quiet;
    py::object log_fn = np.attr("log");
    py::object log0 = log_fn(self.attr("class0_prior"));
    py::object log1 = log_fn(self.attr("class1_prior"));
    set_writeable(dataset, true);

    // Every record's group: the position of its key among the distinct keys, in ascending order.
    std::vector<py::object> unique =
        bridge::unpack(np.attr("unique")(key_records, "return_inverse"_a = true), 2);
    py::object distinct = unique[0];
    py::object inverse = np.attr("asarray")(unique[1], "dtype"_a = "int64").attr("ravel")();
    auto inverse_view = bridge::ArrayView::values_of(inverse);
    auto group_of = inverse_view->span<std::int64_t>();
    const std::size_t groups = py::len(distinct);
    // A key that is not equal to itself (NaN) matches no record.
    std::vector<bool> matches(groups, true);
    for (std::size_t k = 0; k < groups; ++k) {
        py::object value = distinct[py::int_(k)];
        matches[k] = bridge::compare(value, value, Py_EQ);
    }
    // Each group's linked values counted, values in order of first occurrence.
    std::vector<py::dict> counted(groups);
    const std::size_t total = group_of.size();
    for (std::size_t i = 0; i < total; ++i) {
        const auto k = static_cast<std::size_t>(group_of[i]);
        if (!matches[k]) {
            continue;
        }
        py::dict &counts = counted[k];
        py::object value = linked_values[i];
        py::object seen = counts.attr("get")(value, py::int_(0));
        counts[value] = py::int_(seen) + py::int_(1);
    }
    std::vector<std::int64_t> decision(groups, -1);
    auto write = [&]() {
        std::size_t offset = 0;
        for (std::size_t s = 0; s < 3; ++s) {
            std::vector<std::int64_t> positions, values;
            for (std::size_t j = 0; j < sizes[s]; ++j) {
                const std::int64_t d = decision[static_cast<std::size_t>(group_of[offset + j])];
                if (d >= 0) {
                    positions.push_back(static_cast<std::int64_t>(j));
                    values.push_back(d);
                }
            }
            offset += sizes[s];
            if (positions.empty()) {
                continue;
            }
            py::object column = dataset.attr(kSplits[s].field);
            py::object at = int64_array(positions);
            py::object classes = int64_array(values);
            bridge::set_item(column.attr("iloc"), at, classes);
        }
    };
    try {
        py::object encoder = py::none();
        bool encoder_read = false;
        py::dict decoded, logs;
        py::object linked_feature = self.attr("linked_feature");
        for (std::size_t k = 0; k < groups; ++k) {
            if (!matches[k]) {
                continue;
            }
            if (!encoder_read) {
                encoder = store.attr("encoder");
                encoder_read = true;
            }
            const bool decoding = bridge::truthy(encoder) && encoder.contains(linked_feature);
            py::object post0 = log0;
            py::object post1 = log1;
            for (auto item : counted[k]) {
                py::object value = py::reinterpret_borrow<py::object>(item.first);
                if (decoding) {
                    py::object known = decoded.attr("get")(value, py::none());
                    if (known.is_none()) {
                        py::list one;
                        one.append(py::int_(value));
                        known = py::make_tuple(
                            encoder[linked_feature].attr("inverse_transform")(one)[py::int_(0)]);
                        decoded[value] = known;
                    }
                    value = known[py::int_(0)];
                }
                py::object pair = logs.attr("get")(value, py::none());
                if (pair.is_none()) {
                    py::object entry = table[value];
                    pair = py::make_tuple(log_fn(entry[py::int_(0)]), log_fn(entry[py::int_(1)]));
                    logs[value] = pair;
                }
                py::object n = py::reinterpret_borrow<py::object>(item.second);
                post0 = post0 + n * pair[py::int_(0)];
                post1 = post1 + n * pair[py::int_(1)];
            }
            decision[k] = bridge::compare(post0, post1, Py_GE) ? 0 : 1;
        }
    } catch (...) {
        // What was decided before the failing key is written, as a key-by-key scan would have.
        write();
        throw;
    }
    write();
    set_writeable(dataset, false);
    py::object old = store.attr("bias_params");
    store.attr("bias_params") = bridge::import_attr("tamrix_helmsy.core.biasparams", "BiasParams")(
        self.attr("inferred_feature"), self.attr("privileged_class"),
        self.attr("unprivileged_class"), old.attr("positive_outcome_label"),
        old.attr("negative_outcome_label"));
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The data pipeline that infers the protected attribute first";
    bridge::postpone_annotations(m);
    bridge::import_module_as(m, "logging");
    bridge::import_names(m, "typing", {"Any", "Callable", "Dict", "List", "Optional", "Union"});
    bridge::import_names(m, "tamrix_helmsy.core.biasparams", {"BiasParams"});
    bridge::import_names(m, "tamrix_helmsy.core.store", {"Store"});
    bridge::import_names(m, "tamrix_helmsy.core.models.model", {"Model"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.bias_dataset", {"BiasDataset"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.pipeline", {"Pipeline"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.step", {"Step"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.data_pipeline", {"DataPipeline"});
    py::dict g = m.attr("__dict__");
    // The default likelihood table: empty, so that leaving it out is refused.
    m.attr("_NO_LIKELIHOODS") = py::dict();

    ClassDef("ProtectedInferenceStep")
        .bases("Step")
        .doc("Infers the protected attribute (class 0 or 1) of every record by naive Bayes over "
             "the likelihoods of a linked feature's values, grouping records by a key column.")
        .method(Function("__init__",
                         "self, inferred_feature: str = None, linked_feature: str = None, "
                         "feature_prob_lookup: Dict = None, feature_key: str = None, "
                         "class0_prior: float = 0.5, class1_prior: float = 0.5, "
                         "privileged_class: int = 0")
                    .returns("None")
                    .impl([](py::object self, py::object inferred, py::object linked,
                             py::object table, py::object key, py::object prior0, py::object prior1,
                             py::object privileged) {
                        self.attr("inferred_feature") = inferred;
                        self.attr("linked_feature") = linked;
                        self.attr("feature_prob_lookup") = table;
                        self.attr("key_feature") = key;
                        self.attr("class0_prior") = prior0;
                        self.attr("class1_prior") = prior1;
                        self.attr("privileged_class") = privileged;
                        self.attr("unprivileged_class") =
                            py::int_(bridge::compare(privileged, py::int_(0), Py_EQ) ? 1 : 0);
                    }))
        .method(Function("execute", "self, log: logging.Logger, pipeline: Pipeline, **kwargs")
                    .returns("None")
                    .doc("Writes the inferred classes into the dataset's protected columns and "
                         "stores bias parameters naming the inferred attribute.")
                    .impl([](py::object self, py::object log, py::object pipeline, py::dict) {
                        infer(self, log, pipeline);
                    }))
        .build(m);

    auto cls = std::make_shared<py::object>();
    *cls =
        ClassDef("InferProtectedDataPipeline")
            .bases("DataPipeline")
            .doc("The Data Pipeline")
            .attr("TYPE", py::str("infer-protected"))
            .method(Function("__init__",
                             "self, dataset: BiasDataset = None, encoder=None, "
                             "bias_params: BiasParams = None, model: Model = None, "
                             "metrics: List[Callable] = None, store: Store = None, "
                             "steps: List[Union[Pipeline, Step]] = None, infer_feature=None, "
                             "linked_feature: str = None, data_key_column=None, "
                             "feature_prob_lookup: Dict = _NO_LIKELIHOODS, "
                             "privileged_class: int = 0, **kwargs")
                        .returns("None")
                        .impl([cls](py::args a) {
                            py::object self = a[0];
                            py::object infer_feature = a[8], linked = a[9], key = a[10];
                            py::object table = a[11], privileged = a[12];
                            py::dict kwargs = a[13];
                            if (!bridge::truthy(infer_feature)) {
                                bridge::raise_value_error("infer_feature must be specified.");
                            }
                            if (!bridge::truthy(linked)) {
                                bridge::raise_value_error("linked_feature must be specified.");
                            }
                            if (!bridge::truthy(table)) {
                                bridge::raise_value_error(
                                    "feature_prob_lookup (linked likelihoods) must be specified.");
                            }
                            py::tuple positional =
                                py::make_tuple(a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
                            bridge::call(bridge::super_attr(*cls, self, "__init__"), positional,
                                         kwargs);
                            py::object store = self.attr("store");
                            store.attr("infer_feature") = infer_feature;
                            store.attr("linked_feature") = linked;
                            store.attr("feature_lookup_probs") = table;
                            store.attr("data_key_column") = key;
                            self.attr("privileged_class") = privileged;
                        }))
            .method(Function("init_steps", "self")
                        .returns("None")
                        .doc("Builds the data pipeline's steps with the inference step in front, "
                             "unless steps were given; a split without protected values first "
                             "gets a column of zeros.")
                        .impl([g, cls](py::object self) {
                            if (bridge::truthy(self.attr("steps"))) {
                                return;
                            }
                            py::object store = self.attr("store");
                            fill_missing_protected(store.attr("dataset"));
                            bridge::super_attr(*cls, self, "init_steps")();
                            py::object step = g["ProtectedInferenceStep"](
                                store.attr("infer_feature"), store.attr("linked_feature"),
                                store.attr("feature_lookup_probs"), store.attr("data_key_column"),
                                "privileged_class"_a = self.attr("privileged_class"));
                            self.attr("steps").attr("insert")(0, step);
                        }))
            .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.pipelines.infer_protected_pipeline", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::pipelines::infer_protected_pipeline
