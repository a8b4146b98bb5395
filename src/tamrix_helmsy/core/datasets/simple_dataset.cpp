// tamrix_helmsy.core.datasets.simple_dataset: the tabular contract from which plain datasets
// derive.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::datasets::simple_dataset {

namespace py = pybind11;

void init(bridge::Module &m) {
    bridge::import_names(m, "typing", {"TypeVar"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_dataset", {"AbstractDataset"});
    m.attr("T") = bridge::eval_in(m, "TypeVar('T')");
    m.attr("S") = bridge::eval_in(m, "TypeVar('S')");
    bridge::ClassDef("SimpleDataset")
        .bases("AbstractDataset[T, S]")
        .doc("Abstract simple dataset class")
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.datasets.simple_dataset",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::datasets::simple_dataset
