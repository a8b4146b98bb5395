// tamrix_helmsy.core.datasets.dataprofile: value types of data profiling.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::datasets::dataprofile {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

void init(bridge::Module &m) {
    bridge::import_names(m, "dataclasses", {"dataclass", "field"});
    bridge::import_names(m, "enum", {"Enum"});
    bridge::import_names(m, "typing", {"List", "Optional"});
    bridge::import_module_as(m, "numpy", "np");

    ClassDef("FeatureType")
        .doc("The kind a data profile gives a feature: Categorical, Continuous, ID or Date.")
        .bases("Enum")
        .attr("Categorical", py::int_(1))
        .attr("Continuous", py::int_(2))
        .attr("ID", py::int_(3))
        .attr("Date", py::int_(4))
        .build(m);
    ClassDef("DatasetType")
        .doc("Whether a data profile describes a base dataset or a comparison dataset.")
        .bases("Enum")
        .attr("Base", py::int_(1))
        .attr("Comparison", py::int_(2))
        .build(m);

    py::object nan = bridge::eval_in(m, "np.nan");
    py::object profile_cls = bridge::make_dataclass(
        m,
        ClassDef("FeatureDataProfile")
            .doc("The profile of one feature: its kind and the statistics of its values.")
            .field("feature", "str")
            .field("type", "FeatureType", bridge::eval_in(m, "FeatureType.Continuous"))
            .field("distinct_values", "int", py::int_(0))
            .field("minimum", "float", nan)
            .field("maximum", "float", nan)
            .field("missing_values", "int", py::int_(0))
            .field("missing_values_percentage", "float", py::float_(0.0))
            .field("condition", "Optional[str]", py::none())
            .method(Function("__post_init__", "self").impl([](py::object self) {
                if (bridge::str(self.attr("feature").attr("strip")()).empty()) {
                    bridge::raise_value_error(
                        "The feature data profile must have a non-empty feature name");
                }
            }))
            .method(Function("__hash__", "self").impl([](py::object self) {
                return py::hash(py::make_tuple(self.attr("feature"), self.attr("condition")));
            }))
            .method(Function("__eq__", "self, other").impl([](py::object self, py::object other) {
                // Profiles are keyed by feature and condition; anything else is simply unequal.
                if (!py::isinstance(other, py::type::of(self)) &&
                    !py::isinstance(self, py::type::of(other))) {
                    return false;
                }
                return self.attr("feature").equal(other.attr("feature")) &&
                       self.attr("condition").equal(other.attr("condition"));
            })),
        py::dict("frozen"_a = true));

    bridge::make_dataclass(
        m,
        ClassDef("DataProfile")
            .doc("The profile of a dataset: one FeatureDataProfile per feature.")
            .field("name", "str")
            .field("type", "DatasetType", bridge::eval_in(m, "DatasetType.Base"))
            .field("hash", "str", py::str(""))
            .field_factory("feature_profiles", "List[FeatureDataProfile]", bridge::builtin("list"))
            .method(Function("add_feature_profile", "self, afeature_profile")
                        .doc("Add the profile of one more feature; a second profile of a feature "
                             "raises ValueError. Returns None.")
                        .impl([](py::object self, py::object profile) {
                            py::object profiles = self.attr("feature_profiles");
                            if (profiles.contains(profile)) {
                                bridge::raise_value_error("A profile for \"" +
                                                          bridge::str(profile.attr("feature")) +
                                                          "\" already exists.");
                            }
                            profiles.attr("append")(profile);
                        })));
    (void)profile_cls;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.datasets.dataprofile",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::datasets::dataprofile
