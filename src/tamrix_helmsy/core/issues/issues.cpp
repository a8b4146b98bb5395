// tamrix_helmsy.core.issues.issues: the findings every pipeline step and scan reports.
//
// An Issue is one problem seen for one feature on one segment, a Segment names the rows it was
// seen on, and an IssueAggregate counts the tests and findings of one kind of issue. Records are
// validated where they are made so that no invalid finding ever reaches a result table or the
// database; builders store what they are given and leave every check to the record.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::issues::issues {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

// The host's sum of the mask's entries. Masks of root-cause segments are often large boolean
// NumPy arrays, which the host's sum walks element by element; NumPy's own reduction gives the
// same count, of the same type, at a fraction of the cost. (An empty array is left to the host's
// sum, which gives a plain 0.)
py::object sum_of(py::handle mask) {
    PyObject *numpy = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy"); // borrowed
    if (numpy != nullptr) {
        py::object ndarray = py::reinterpret_borrow<py::object>(numpy).attr("ndarray");
        if (Py_TYPE(mask.ptr()) == reinterpret_cast<PyTypeObject *>(ndarray.ptr())) {
            py::object kind = mask.attr("dtype").attr("kind");
            py::object ndim = mask.attr("ndim");
            if (kind.equal(py::str("b")) && ndim.equal(py::int_(1)) && py::len(mask) > 0) {
                // A contiguous mask is counted here, as the int64 scalar NumPy's sum gives.
                auto buffer = bridge::ArrayBuffer::of(mask);
                if (buffer && buffer->stride(0) == 1 && buffer->itemsize() == 1) {
                    const auto *data = reinterpret_cast<const std::uint8_t *>(buffer->data());
                    const std::size_t n = buffer->shape(0);
                    std::int64_t count = 0;
                    for (std::size_t i = 0; i < n; ++i) {
                        count += data[i] != 0;
                    }
                    py::object int64 = py::reinterpret_borrow<py::object>(numpy).attr("int64");
                    return int64(count);
                }
                return mask.attr("sum")();
            }
        }
    }
    return bridge::builtin("sum")(mask);
}

// self.<attribute> += 1, with the host's addition.
void increment(py::handle self, const char *attribute) {
    py::object current = self.attr(attribute);
    py::setattr(self, attribute, current + py::int_(1));
}

// A setter that stores its one argument under `attribute` and hands the builder back.
Function setter(const std::string &name, const std::string &param, std::string attribute,
                const std::string &returns = "") {
    Function fn(name, "self, " + param);
    if (!returns.empty()) {
        fn.returns(returns);
    }
    fn.impl([attribute = std::move(attribute)](py::object self, py::object value) {
        py::setattr(self, attribute.c_str(), value);
        return self;
    });
    return fn;
}

// A setter of a function and its value, stored under `fn_attribute` then `value_attribute`.
Function pair_setter(const std::string &name, const std::string &params, std::string fn_attribute,
                     std::string value_attribute) {
    return Function(name, "self, " + params)
        .impl([fn_attribute = std::move(fn_attribute),
               value_attribute = std::move(value_attribute)](py::object self, py::object fn,
                                                             py::object value) {
            py::setattr(self, fn_attribute.c_str(), fn);
            py::setattr(self, value_attribute.c_str(), value);
            return self;
        });
}

void validate_issue(py::object self) {
    py::object name = self.attr("name");
    if (!bridge::truthy(name) || name.equal(py::str(""))) {
        bridge::raise_value_error("The issue must have an non-empty name.");
    }
    py::object threshold = self.attr("threshold");
    if (!bridge::truthy(threshold)) {
        bridge::raise_value_error("The issue must have a threshold.");
    }
    py::object lower = threshold[py::int_(0)];
    py::object upper = threshold[py::int_(1)];
    if (!lower.is_none() && !upper.is_none() && lower > upper) {
        bridge::raise_value_error(
            "The lower threshold cannot be greater than the upper threshold.");
    }
}

py::object segment_volume(py::object self) {
    py::object mask = self.attr("mask");
    if (!PyUnicode_Check(mask.ptr()) && !bridge::truthy(self.attr("is_global")) &&
        !mask.is_none()) {
        return sum_of(mask);
    }
    return self.attr("number_of_samples");
}

py::object segment_share(py::object self) {
    py::object mask = self.attr("mask");
    if (PyUnicode_Check(mask.ptr()) || mask.is_none()) {
        py::object total = self.attr("total_number_of_samples");
        // A scan over empty data still stores its segments: an empty whole has no share.
        if (total.equal(py::int_(0))) {
            return py::float_(0.0);
        }
        PyObject *share = PyNumber_TrueDivide(self.attr("number_of_samples").ptr(), total.ptr());
        if (share == nullptr) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(share);
    }
    const bool is_global = bridge::truthy(self.attr("is_global"));
    if (!is_global && py::len(mask) > 0) {
        PyObject *share = PyNumber_TrueDivide(sum_of(mask).ptr(), py::int_(py::len(mask)).ptr());
        if (share == nullptr) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(share);
    }
    return py::float_(is_global ? 1.0 : 0.0);
}

} // namespace

void init(bridge::Module &m) {
    bridge::import_names(m, "collections.abc", {"Callable"});
    py::object nan = bridge::import_attr("math", "nan"); // one shared NaN for every default

    m.attr("DEFAULT_ISSUE_LIMIT") = py::int_(10000);
    py::dict module_annotations;
    module_annotations["DEFAULT_ISSUE_LIMIT"] = bridge::builtin("int");
    m.attr("__annotations__") = module_annotations;

    // Issue --------------------------------------------------------------------------------
    auto issue_cls = std::make_shared<py::object>();
    *issue_cls = bridge::make_dataclass(
        m,
        ClassDef("Issue")
            .doc("One problem found for one feature on one segment: the value of a metric or "
                 "measure that left its threshold interval.")
            .field("name", "str")
            .field("feature", "str")
            .field("segment", "str")
            .field("measure", "Callable[[list[float], list[float]], float] | None", py::none())
            .field("measure_value", "float", nan)
            .field("metric", "Callable[..., object] | None", py::none())
            .field("metric_value", "float", nan)
            .field("threshold", "tuple[float, float] | None", py::none())
            .field("value", "object | None", py::none())
            .field("record", "object | None", py::none())
            .field("error_overview", "str | None", py::none())
            .field("impact_analysis", "str | None", py::none())
            .field("recommended_actions", "str | None", py::none())
            .field("potential_causes", "dict[str, float] | None", py::none())
            .method(Function("__post_init__", "self").impl(&validate_issue)),
        py::dict("frozen"_a = true));

    // IssueBuilder -------------------------------------------------------------------------
    auto issue_builder_cls = std::make_shared<py::object>();
    *issue_builder_cls =
        ClassDef("IssueBuilder")
            .doc("Builder of an Issue: the add_* setters store its parts and return the builder; "
                 "build() makes the validated Issue.")
            .method(
                Function("__init__", "self").impl([](py::object self) { self.attr("reset")(); }))
            .method(Function("reset", "self")
                        .impl([nan](py::object self) {
                            self.attr("issue_name") = py::none();
                            self.attr("feature_name") = py::none();
                            self.attr("segment") = py::none();
                            self.attr("measure") = py::none();
                            self.attr("measure_value") = nan;
                            self.attr("metric") = py::none();
                            self.attr("metric_value") = nan;
                            self.attr("threshold") = py::make_tuple(0.0, 1.0);
                            self.attr("value") = py::none();
                            self.attr("record") = py::none();
                            self.attr("error_overview") = py::none();
                            self.attr("impact_analysis") = py::none();
                            self.attr("recommended_actions") = py::none();
                            self.attr("potential_causes") = py::none();
                            return self;
                        })
                        .doc("Forget every part given so far (the threshold goes back to (0.0, "
                             "1.0)); returns the builder."))
            .method(setter("add_issue_name", "issue_name: str", "issue_name")
                        .doc("Set the issue's name; returns the builder."))
            .method(
                setter("add_feature_name", "issue_name: str", "feature_name")
                    .doc("Set the name of the feature the issue is about; returns the builder."))
            .method(
                pair_setter("add_measure",
                            "measure: Callable[[list[float], list[float]], float], value",
                            "measure", "measure_value")
                    .doc("Set the drift measure and the value it measured; returns the builder."))
            .method(pair_setter("add_metric", "metric: Callable[..., object], value", "metric",
                                "metric_value")
                        .doc("Set the metric and its value; returns the builder."))
            .method(
                setter("add_segment", "asegment_name: str", "segment")
                    .doc(
                        "Set the name of the segment the issue was found on; returns the builder."))
            .method(setter("add_threshold", "athreshold: tuple[float, float]", "threshold")
                        .doc("Set the (lower, upper) threshold interval; returns the builder."))
            .method(Function("add_upper_threshold", "self, athreshold_upper: float")
                        .doc("Set the upper end of the threshold interval; returns the builder.")
                        .impl([](py::object self, py::object upper) {
                            py::object lower = self.attr("threshold")[py::int_(0)];
                            self.attr("threshold") = py::make_tuple(lower, upper);
                            return self;
                        }))
            .method(Function("add_lower_threshold", "self, athreshold_lower: float")
                        .doc("Set the lower end of the threshold interval; returns the builder.")
                        .impl([](py::object self, py::object lower) {
                            py::object upper = self.attr("threshold")[py::int_(1)];
                            self.attr("threshold") = py::make_tuple(lower, upper);
                            return self;
                        }))
            .method(setter("add_value", "avalue: object", "value")
                        .doc("Set the value that crossed the threshold; returns the builder."))
            .method(setter("add_record", "arecord: object", "record")
                        .doc("Set the record (a row or object) the issue refers to; returns the "
                             "builder."))
            .method(setter("add_error_overview", "aerror_overview: str | None", "error_overview")
                        .doc("Set a written overview of the error, or None; returns the builder."))
            .method(setter("add_impact_analysis", "aimpact_analysis: str | None", "impact_analysis")
                        .doc("Set a written analysis of the issue's impact, or None; returns the "
                             "builder."))
            .method(setter("add_recommended_actions", "arecommended_actions: str | None",
                           "recommended_actions")
                        .doc("Set the recommended actions as text, or None; returns the builder."))
            .method(setter("add_potential_causes", "apotential_causes: dict[str, float] | None",
                           "potential_causes")
                        .doc("Set the potential causes with their weights, or None; returns the "
                             "builder."))
            .method(
                Function("build", "self")
                    .returns("Issue")
                    .impl([issue_cls](py::object self) {
                        py::dict fields;
                        fields["name"] = self.attr("issue_name");
                        fields["feature"] = self.attr("feature_name");
                        for (const char *name :
                             {"segment", "measure", "measure_value", "metric", "metric_value",
                              "threshold", "value", "record", "error_overview", "impact_analysis",
                              "recommended_actions", "potential_causes"}) {
                            fields[name] = self.attr(name);
                        }
                        return (*issue_cls)(**fields);
                    })
                    .doc(
                        "The Issue made of the parts given (validated as Issue validates itself)."))
            .staticmethod(
                Function("from_issue", "aissue: Issue")
                    .doc("A builder holding every part of an existing Issue, to make a changed "
                         "copy.")
                    .returns("'IssueBuilder'")
                    .impl([issue_builder_cls](py::object issue) {
                        return (*issue_builder_cls)()
                            .attr("add_issue_name")(issue.attr("name"))
                            .attr("add_feature_name")(issue.attr("feature"))
                            .attr("add_metric")(issue.attr("metric"), issue.attr("metric_value"))
                            .attr("add_measure")(issue.attr("measure"), issue.attr("measure_value"))
                            .attr("add_threshold")(issue.attr("threshold"))
                            .attr("add_segment")(issue.attr("segment"));
                    }))
            .build(m);

    // Segment ------------------------------------------------------------------------------
    auto segment_cls = std::make_shared<py::object>();
    *segment_cls = bridge::make_dataclass(
        m,
        ClassDef("Segment")
            .doc("The rows an issue was seen on: a name, the business rule that selects them and "
                 "their mask or count.")
            .field("name", "str")
            .field("business_rule", "str")
            .field("mask", "list[bool] | str")
            .field("tags", "set")
            .field("is_global", "bool", py::bool_(false))
            .field("number_of_samples", "int", py::int_(0))
            .field("total_number_of_samples", "int", py::int_(0))
            .field("raw_business_rule", "str", py::str(""))
            .field("parent_segment_business_rule", "str | None", py::none())
            .property(Function("volume", "self")
                          .returns("int")
                          .impl(&segment_volume)
                          .doc("The number of rows in the segment: the count of its mask, else its "
                               "number of samples."))
            .property(Function("volume_percent_total", "self")
                          .returns("float")
                          .impl(&segment_share)
                          .doc("The segment's share of all rows, from 0.0 to 1.0 (1.0 for a global "
                               "segment).")),
        py::dict("frozen"_a = true));

    // SegmentBuilder -----------------------------------------------------------------------
    ClassDef("SegmentBuilder")
        .doc("Builder of a Segment: the add_* setters store its parts and return the builder; "
             "build() makes the Segment.")
        .method(Function("__init__", "self").impl([](py::object self) { self.attr("reset")(); }))
        .method(Function("reset", "self")
                    .impl([](py::object self) {
                        self.attr("name") = py::none();
                        self.attr("business_rule") = py::none();
                        self.attr("raw_business_rule") = py::none();
                        self.attr("mask") = py::list();
                        self.attr("tags") = py::set();
                        self.attr("is_global") = py::bool_(false);
                        self.attr("number_of_samples") = py::int_(0);
                        self.attr("total_number_of_samples") = py::int_(0);
                        self.attr("parent_business_rule") = py::none();
                        return self;
                    })
                    .doc("Forget every part given so far; returns the builder."))
        .method(setter("add_name", "segment_name: str", "name")
                    .doc("Set the segment's name; returns the builder."))
        .method(setter("add_business_rule", "business_rule: str", "business_rule")
                    .doc("Set the condition that selects the segment's rows, as readable text; "
                         "returns the builder."))
        .method(setter("add_raw_business_rule", "business_rule: str", "raw_business_rule")
                    .doc("Set the condition that selects the segment's rows, as the dataset "
                         "evaluates it; returns the builder."))
        .method(Function("add_mask", "self, mask: list[bool]")
                    .doc("Set the boolean row mask of the segment; returns the builder.")
                    .impl([](py::object self, py::object mask) {
                        if (!mask.is_none()) {
                            self.attr("number_of_samples") = sum_of(mask);
                        }
                        self.attr("mask") = mask;
                        return self;
                    }))
        .method(setter("add_parent_business_rule", "business_rule: str", "parent_business_rule")
                    .doc("Set the condition of the segment's parent segment; returns the builder."))
        .method(setter("add_tag", "tag: set", "tags", "'SegmentBuilder'")
                    .doc("Set the segment's tags; returns the builder."))
        .method(setter("add_global_tag", "global_tag: bool", "is_global", "'SegmentBuilder'")
                    .doc("Set whether the segment covers all rows; returns the builder."))
        .method(setter("add_number_of_samples", "number_of_samples: int", "number_of_samples",
                       "'SegmentBuilder'")
                    .doc("Set the number of rows in the segment; returns the builder."))
        .method(setter("add_total_number_of_samples", "total_number_of_samples: int",
                       "total_number_of_samples", "'SegmentBuilder'")
                    .doc("Set the number of rows of the whole data the segment is part of; returns "
                         "the builder."))
        .method(Function("build", "self")
                    .returns("Segment")
                    .impl([segment_cls](py::object self) {
                        py::dict fields;
                        for (const char *name :
                             {"name", "business_rule", "raw_business_rule", "mask", "tags",
                              "is_global", "number_of_samples", "total_number_of_samples"}) {
                            fields[name] = self.attr(name);
                        }
                        fields["parent_segment_business_rule"] = self.attr("parent_business_rule");
                        return (*segment_cls)(**fields);
                    })
                    .doc("The Segment made of the parts given."))
        .build(m);

    bridge::def(m, Function("find_segment_parent", "asegment: Segment, segment_list: list[Segment]")
                       .doc("The segment of `segment_list` whose business rule is the parent rule "
                            "of `asegment`, or None.")
                       .returns("Segment | None")
                       .impl([](py::object segment, py::object segment_list) -> py::object {
                           py::object parent_rule = segment.attr("parent_segment_business_rule");
                           if (parent_rule.is_none()) {
                               return py::none();
                           }
                           for (py::handle candidate : py::iter(segment_list)) {
                               py::object raw_rule = candidate.attr("raw_business_rule");
                               if (raw_rule.equal(parent_rule)) {
                                   return py::reinterpret_borrow<py::object>(candidate);
                               }
                           }
                           return py::none();
                       }));

    // IssueAggregate -----------------------------------------------------------------------
    bridge::make_dataclass(
        m,
        ClassDef("IssueAggregate")
            .doc("The counts of one kind of issue over a scan: tests made, issues found, and the "
                 "features and segments involved.")
            .field("name", "str")
            .field("metric", "Callable[..., object] | str | None", py::none())
            .field("measure", "Callable[..., object] | None", py::none())
            .field_factory("features", "set[str]", bridge::builtin("set"))
            .field_factory("segments", "set[str]", bridge::builtin("set"))
            .field("total_issues_tested", "int", py::int_(0))
            .field("issues_found", "int", py::int_(0))
            .field("threshold", "tuple[float, float]", py::make_tuple(0.0, 1.0))
            .method(Function("add_issue_found", "self, aIssue: Issue")
                        .doc("Count an issue of this kind as tested and found, and add its feature "
                             "and segment; an issue of another name is ignored. Returns None.")
                        .impl([](py::object self, py::object issue) {
                            py::object issue_name = issue.attr("name");
                            if (issue_name.not_equal(self.attr("name"))) {
                                return;
                            }
                            self.attr("metric") = issue.attr("metric");
                            self.attr("measure") = issue.attr("measure");
                            increment(self, "total_issues_tested");
                            increment(self, "issues_found");
                            py::object feature = issue.attr("feature");
                            if (!feature.is_none()) {
                                self.attr("features").attr("add")(feature);
                            }
                            py::object segment = issue.attr("segment");
                            if (!segment.is_none()) {
                                self.attr("segments").attr("add")(segment);
                            }
                        }))
            .method(Function("add_issue_tested", "self")
                        .impl([](py::object self) { increment(self, "total_issues_tested"); })
                        .doc("Count one more test made of this kind; returns None."))
            // Aggregates are keyed by their kind of issue, whatever their counts.
            .method(Function("__hash__", "self").impl([](py::object self) {
                return py::int_(py::hash(self.attr("name")));
            })));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.issues.issues",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::issues::issues
