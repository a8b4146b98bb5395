// tamrix_helmsy.core.datasets.bias_dataset: a simple dataset that also carries a protected
// attribute.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::datasets::bias_dataset {

namespace py = pybind11;
using bridge::Function;

void init(bridge::Module &m) {
    bridge::import_names(m, "typing", {"Any", "TypeVar"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.simple_dataset", {"SimpleDataset"});
    m.attr("T") = bridge::eval_in(m, "TypeVar('T')");
    m.attr("S") = bridge::eval_in(m, "TypeVar('S')");
    py::object empty = bridge::native([](py::args) { return py::none(); });
    auto member = [&](const char *name, const char *params, const char *returns) {
        return Function(name, params).returns(returns).impl_object(empty);
    };
    bridge::ClassDef("BiasDataset")
        .bases("SimpleDataset[T, S]")
        .doc("Abstract bias dataset class")
        .abstractproperty(member("protected_name", "self", "str"))
        .abstractproperty(member("protected_training", "self", "S"))
        .abstractproperty(member("protected_validation", "self", "S"))
        .abstractproperty(member("protected_testing", "self", "S"))
        .abstractproperty(member("protected", "self", "S"))
        .abstractmethod(
            member("get_protected_metric_calculation_params", "self, mask: str = ''", "Any"))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.datasets.bias_dataset",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::datasets::bias_dataset
