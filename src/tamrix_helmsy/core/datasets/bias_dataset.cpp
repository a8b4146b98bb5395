// tamrix_helmsy.core.datasets.bias_dataset: a simple dataset that also carries a protected
// attribute.
#include <source_location>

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
    auto member = [&](const char *name, const char *params, const char *returns, const char *doc,
                      std::source_location where = std::source_location::current()) {
        return Function(name, params, where).returns(returns).doc(doc).impl_object(empty);
    };
    bridge::ClassDef("BiasDataset")
        .bases("SimpleDataset[T, S]")
        .doc("Abstract bias dataset class")
        .abstractproperty(
            member("protected_name", "self", "str", "The name of the protected attribute."))
        .abstractproperty(member("protected_training", "self", "S",
                                 "The protected attribute of the training split."))
        .abstractproperty(member("protected_validation", "self", "S",
                                 "The protected attribute of the validation split."))
        .abstractproperty(member("protected_testing", "self", "S",
                                 "The protected attribute of the testing split."))
        .abstractproperty(
            member("protected", "self", "S", "The protected attribute over all rows."))
        .abstractmethod(
            member("get_protected_metric_calculation_params", "self, mask: str = ''", "Any",
                   "The inputs of a bias metric calculation over the rows that meet `mask`, the "
                   "protected attribute included, as one tuple."))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.datasets.bias_dataset",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::datasets::bias_dataset
