// tamrix_helmsy.core.biasparams: the bias setting under which data, models and scans are judged.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::biasparams {

namespace py = pybind11;

void init(bridge::Module &m) {
    bridge::postpone_annotations(m);
    bridge::import_names(m, "dataclasses", {"dataclass"});
    bridge::import_names(m, "typing", {"Any"});

    bridge::make_dataclass(
        m, bridge::ClassDef("BiasParams")
               .doc("The bias setting of a dataset: the protected attribute, its privileged and "
                    "unprivileged values and the labels of the positive and negative outcomes.")
               .bases("object")
               .field("protected", "str | None")
               .field("privileged", "Any | None")
               .field("unprivileged", "Any | None")
               .field("positive_outcome_label", "Any")
               .field("negative_outcome_label", "Any"));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.biasparams",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::biasparams
