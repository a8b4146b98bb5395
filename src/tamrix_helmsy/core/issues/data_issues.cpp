// tamrix_helmsy.core.issues.data_issues: data-quality findings about one feature of a dataset
// (a missing feature, an unknown category, a value out of the base range). Unlike an issue they
// carry no metric, measure or threshold, and nothing about them is validated.
#include <memory>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::issues::data_issues {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

Function setter(const char *name, const std::string &param, const char *attribute) {
    return Function(name, "self, " + param).impl([attribute](py::object self, py::object value) {
        py::setattr(self, attribute, value);
        return self;
    });
}

} // namespace

void init(bridge::Module &m) {
    auto data_issue_cls = std::make_shared<py::object>();
    *data_issue_cls =
        bridge::make_dataclass(m,
                               ClassDef("DataIssue")
                                   .doc("One problem found in the data itself: its name, the "
                                        "feature and segment it concerns and the value found.")
                                   .field("name", "str")
                                   .field("feature", "str")
                                   .field("value", "str | float")
                                   .field("segment", "str"),
                               py::dict("frozen"_a = true));

    ClassDef("DataIssueBuilder")
        .doc("Builder of a DataIssue: the add_* setters store its parts and return the builder; "
             "build() makes the DataIssue.")
        .method(Function("__init__", "self").impl([](py::object self) { self.attr("reset")(); }))
        .method(Function("reset", "self")
                    .impl([](py::object self) {
                        self.attr("issue_name") = py::none();
                        self.attr("feature_name") = py::none();
                        self.attr("segment") = py::none();
                        self.attr("value") = py::none();
                        return self;
                    })
                    .doc("Forget every part given so far; returns the builder."))
        .method(setter("add_issue_name", "issue_name: str", "issue_name")
                    .doc("Set the data issue's name; returns the builder."))
        .method(setter("add_feature_name", "issue_name: str", "feature_name")
                    .doc("Set the name of the feature the issue is about; returns the builder."))
        .method(
            setter("add_segment", "asegment_name: str", "segment")
                .doc("Set the name of the segment the issue was found on; returns the builder."))
        .method(setter("add_value", "value: str | float", "value")
                    .doc("Set the value found; returns the builder."))
        .method(Function("build", "self")
                    .returns("DataIssue")
                    .impl([data_issue_cls](py::object self) {
                        return (*data_issue_cls)("name"_a = self.attr("issue_name"),
                                                 "feature"_a = self.attr("feature_name"),
                                                 "value"_a = self.attr("value"),
                                                 "segment"_a = self.attr("segment"));
                    })
                    .doc("The DataIssue made of the parts given."))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.issues.data_issues",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::issues::data_issues
