// tamrix_helmsy.core.pipelines.pipeline_steps.leakage_steps: the leakage steps that measure each
// feature against the target or the protected attribute, segment by segment, with a correlation
// measure chosen by the kinds of the two variables.
//
// One template step does the work; the two concrete steps only say what they measure against and
// under which names they report.
#include <string>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/issues/leakage_issue_internal.hpp"

namespace tamrix_helmsy::core::pipelines::pipeline_steps::leakage_steps {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kNoIssue = "no_issue";
constexpr const char *kLowVolume = "low_volume_group";

bool training_rows(py::handle dataset) {
    return bridge::compare(dataset.attr("number_of_training_samples"), py::int_(0), Py_GT);
}

// The analysed split's values of `part` ("features", "target", "protected") as a NumPy array.
py::object split_array(py::handle dataset, const char *part) {
    const std::string name =
        std::string(part) + (training_rows(dataset) ? "_training" : "_validation");
    return dataset.attr(name.c_str()).attr("to_numpy")();
}

std::size_t distinct_count(py::object values) {
    return py::int_(bridge::import_attr("pandas", "Series")(values).attr("nunique")())
        .cast<std::size_t>();
}

void execute(py::dict g, py::object self, py::object pipeline) {
    py::object store = pipeline.attr("store");
    py::object step_name = self.attr("get_step_name")();
    store.attr("set_default")("thresholds", py::list());
    py::list measures;
    for (const char *setting :
         {"cat_cat_measure", "cat_cont_measure", "binary_cont_measure", "cont_cont_measure"}) {
        measures.append(self.attr(setting));
    }
    py::list records;
    records.append(py::make_tuple(step_name, "group_threshold", self.attr("group_threshold")));
    records.append(py::make_tuple(step_name, "issue_threshold", self.attr("issue_threshold")));
    records.append(py::make_tuple(step_name, "issue_metric", measures));
    store.attr("thresholds").attr("extend")(records);
    py::str issue_name(bridge::str(self.attr("get_issue_name")()) + "_issue");
    pipeline.attr("add_tag")(self.attr("get_step_tag")());

    py::list rows;
    py::dict aggregates;
    py::object builder = g["IssueBuilder"]();
    if (!bridge::truthy(self.attr("verify_dataset")(pipeline))) {
        bridge::raise_value_error("Unable to run \"" + bridge::str(self.attr("get_step_name")()) +
                                  "\" analysis on pipeline dataset.");
    }
    py::object dataset = store.attr("dataset");
    py::tuple data = self.attr("get_data")("adataset"_a = dataset);
    py::object features = data[0];
    py::object reference = data[1];
    const bool reference_binary =
        bridge::truthy(self.attr("is_target_binary")("dataset"_a = dataset));
    py::object masks = store.attr("segment_masks");

    py::list names = py::list(dataset.attr("feature_names"));
    py::list categorical = py::list(dataset.attr("categorical_features"));
    const bool reference_categorical = bridge::truthy(dataset.attr("target_categorical"));
    // The kind of a feature holds for the whole dataset: decided once per run.
    std::vector<py::object> chosen;
    std::vector<bool> feature_first;
    for (py::handle name : names) {
        const bool is_categorical = categorical.contains(name);
        const bool binary = is_categorical && distinct_count(dataset.attr("feature")(name)) == 2;
        const char *setting;
        if (is_categorical) {
            setting = reference_categorical ? "cat_cat_measure"
                      : binary              ? "binary_cont_measure"
                                            : "cat_cont_measure";
        } else {
            setting = !reference_categorical ? "cont_cont_measure"
                      : reference_binary     ? "binary_cont_measure"
                                             : "cat_cont_measure";
        }
        chosen.push_back(self.attr(setting));
        feature_first.push_back(is_categorical);
    }
    py::object absolute = bridge::import_attr("numpy", "abs");
    py::object issue_threshold = self.attr("issue_threshold");
    py::object group_threshold = self.attr("group_threshold");
    py::object record = g["LeakageIssueParams"];
    py::object all_rows = py::slice(py::none(), py::none(), py::none());
    for (py::handle label : masks) {
        py::object mask = masks[label];
        py::object segment_rows = features[mask];
        py::object segment_reference = reference[mask];
        py::int_ volume(py::int_(segment_rows.attr("shape")[py::int_(0)]));
        py::str volume_issue(bridge::compare(volume, group_threshold, Py_GT) ? kNoIssue
                                                                             : kLowVolume);
        const bool large_enough = bridge::compare(volume, group_threshold, Py_GE);
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            py::object measure = chosen[i];
            self.attr("issue_measure_used") = measure;
            py::object column = segment_rows[py::make_tuple(all_rows, py::int_(i))];
            py::tuple result = feature_first[i] ? measure(column, segment_reference)
                                                : measure(segment_reference, column);
            py::object measure_name = result[0];
            py::object value = result[1];
            if (!aggregates.contains(measure_name)) {
                py::object aggregate = g["IssueAggregate"](
                    "name"_a = issue_name, "threshold"_a = py::make_tuple(0, issue_threshold),
                    "measure"_a = measure);
                aggregates[measure_name] = aggregate;
                pipeline.attr("add_aggregate_issue")(aggregate);
            }
            py::object aggregate = aggregates[measure_name];
            const bool leaks = bridge::compare(absolute(value), issue_threshold, Py_GT);
            if (leaks && large_enough) {
                py::object issue = core::issues::leakage_issue(builder, issue_name, names[i], label,
                                                               issue_threshold, measure, value);
                aggregate.attr("add_issue_found")(issue);
                pipeline.attr("add_issue")(issue);
            } else {
                aggregate.attr("add_issue_tested")();
            }
            rows.append(record(label, names[i], value, leaks ? issue_name : py::str(kNoIssue),
                               volume, volume_issue));
        }
    }
    py::list selected;
    for (py::handle row : rows) {
        if (py::object(py::reinterpret_borrow<py::tuple>(row)[3]).equal(issue_name)) {
            selected.append(row);
        }
    }
    store.attr((bridge::str(self.attr("get_issue_name")()) + "_data").c_str()) = rows;
    store.attr((bridge::str(self.attr("get_issue_name")()) + "_issues").c_str()) = selected;
    // The summary gets a list of its own: a later step adding its rows to the summary must not
    // change this step's issue rows.
    py::object summary;
    try {
        summary = store.attr("issues_summary");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) {
            throw;
        }
        store.attr("issues_summary") = bridge::builtin("list")(selected);
        return;
    }
    summary = summary.attr("__iadd__")(selected);
    store.attr("issues_summary") = summary;
}

struct Concrete {
    const char *cls;
    const char *step_name;
    const char *tag;
    const char *issue_stem;
    const char *reference; // split part measured against
    const char *dataset_class;
    const char *doc;
};

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Leakage steps with a correlation measure chosen by variable kinds";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"Any", "NamedTuple", "Tuple"});
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_names(
        m, "tamrix_helmsy.core.measures",
        {"MeasureCallback", "pearsons", "cramersv", "pointbiserial", "rankbiserial"});
    bridge::import_names(m, "tamrix_helmsy.core.issues", {"IssueAggregate", "IssueBuilder"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.step", {"Step"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_dataset", {"AbstractDataset"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.bias_dataset", {"BiasDataset"});
    py::dict g = m.attr("__dict__");

    ClassDef("LeakageIssueParams")
        .bases("NamedTuple")
        .doc("One segment and feature measured by a leakage step.")
        .field("segment_label", "Any")
        .field("feature_name", "str")
        .field("issue_measure_value", "Any")
        .field("issue_name", "str")
        .field("group_volume", "int")
        .field("group_volume_issue", "str")
        .build(m);

    ClassDef("AbstractCustomMetricLeakageStep")
        .bases("Step")
        .doc("Flags, segment by segment, features that follow a reference variable too closely, "
             "with a measure chosen by the kinds of the feature and the reference variable.")
        .method(Function("__init__", "self, cont_cont_measure: MeasureCallback = pearsons, "
                                     "cat_cat_measure: MeasureCallback = cramersv, "
                                     "cat_cont_measure: MeasureCallback = rankbiserial, "
                                     "binary_cont_measure: MeasureCallback = pointbiserial, "
                                     "issue_threshold: float = 0.9, group_threshold: int = 1000")
                    .returns("None")
                    .impl([](py::object self, py::object cont_cont, py::object cat_cat,
                             py::object cat_cont, py::object binary_cont,
                             py::object issue_threshold, py::object group_threshold) {
                        self.attr("group_threshold") = group_threshold;
                        self.attr("issue_threshold") = issue_threshold;
                        self.attr("cont_cont_measure") = cont_cont;
                        self.attr("cat_cat_measure") = cat_cat;
                        self.attr("cat_cont_measure") = cat_cont;
                        self.attr("binary_cont_measure") = binary_cont;
                        self.attr("issue_measure_used") = py::none();
                    }))
        .abstractmethod(Function("get_step_name", "self")
                            .returns("str")
                            .impl([](py::object) { return py::str("CustomMetricStep"); })
                            .doc("The step's name, as its results are stored under."))
        .abstractmethod(
            Function("get_step_tag", "self")
                .returns("str")
                .impl([](py::object) { return py::str("Identify Data Leakage - Unknown leakage"); })
                .doc("The tag the step gives the pipeline."))
        .abstractmethod(Function("verify_dataset", "self, pipeline")
                            .doc("Whether the pipeline's dataset is of the kind the step needs.")
                            .returns("bool")
                            .impl([](py::object, py::object pipeline) {
                                return py::bool_(py::hasattr(pipeline.attr("store"), "dataset"));
                            }))
        .abstractmethod(Function("get_issue_name", "self")
                            .returns("str")
                            .impl([](py::object) { return py::str("leakage"); })
                            .doc("The stem of the step's issue names."))
        .abstractmethod(Function("get_data", "self, adataset")
                            .doc("The features and the reference variable (target or protected "
                                 "attribute) of a dataset, as arrays.")
                            .returns("Tuple[np.ndarray, np.ndarray]")
                            .impl([](py::object, py::object) { return py::none(); }))
        .abstractmethod(Function("is_target_binary", "self, dataset")
                            .doc("Whether the reference variable has two values.")
                            .returns("bool")
                            .impl([](py::object, py::object) { return py::bool_(false); }))
        .method(Function("execute", "self, log, pipeline, **kwargs")
                    .returns("None")
                    .doc("Measures every feature of every segment against the reference "
                         "variable and reports the features above the threshold.")
                    .impl([g](py::object self, py::object, py::object pipeline, py::dict) {
                        execute(g, self, pipeline);
                    }))
        .build(m);

    const Concrete concrete[] = {
        {"TargetCustomMetricLeakageStep", "TargetLeakageStep",
         "Identify Data Leakage - Target leakage", "target_leakage", "target", "AbstractDataset",
         "Flags features that follow the model's target too closely."},
        {"DemographicCustomMetricLeakageStep", "DemographicLeakageStep",
         "Identify Data Leakage - Demographic leakage", "demographic_leakage", "protected",
         "BiasDataset", "Flags features that follow the protected attribute too closely."},
    };
    for (const Concrete &c : concrete) {
        const bool demographic = std::string(c.reference) == "protected";
        const std::string step_name = c.step_name, tag = c.tag, stem = c.issue_stem;
        const std::string reference = c.reference, dataset_class = c.dataset_class;
        ClassDef(c.cls)
            .bases("AbstractCustomMetricLeakageStep")
            .doc(c.doc)
            .method(Function("get_step_name", "self").returns("str").impl([step_name](py::object) {
                return py::str(step_name);
            }))
            .method(Function("get_step_tag", "self").returns("str").impl([tag](py::object) {
                return py::str(tag);
            }))
            .method(Function("get_issue_name", "self").returns("str").impl([stem](py::object) {
                return py::str(stem);
            }))
            .method(Function("verify_dataset", "self, pipeline")
                        .returns("bool")
                        .impl([g, dataset_class](py::object, py::object pipeline) {
                            return py::bool_(py::isinstance(pipeline.attr("store").attr("dataset"),
                                                            g[dataset_class.c_str()]));
                        }))
            .method(Function("get_data", "self, adataset")
                        .returns("Tuple[np.ndarray, np.ndarray]")
                        .impl([reference](py::object, py::object dataset) {
                            return py::make_tuple(split_array(dataset, "features"),
                                                  split_array(dataset, reference.c_str()));
                        }))
            .method(Function("is_target_binary", "self, dataset")
                        .returns("bool")
                        .impl([demographic](py::object, py::object dataset) {
                            if (demographic) {
                                return py::bool_(
                                    distinct_count(split_array(dataset, "protected")) == 2);
                            }
                            if (!bridge::truthy(dataset.attr("target_categorical"))) {
                                return py::bool_(false);
                            }
                            return py::bool_(distinct_count(dataset.attr("target")) == 2);
                        }))
            .build(m);
    }
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.pipelines.pipeline_steps.leakage_steps", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::pipelines::pipeline_steps::leakage_steps
