// tamrix_helmsy.core.datasets.abstract_timeseries_dataset: the engine-neutral contract of a
// univariate time-series dataset. It holds no data; every member body is empty.
#include <source_location>
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::datasets::abstract_timeseries_dataset {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kClassDoc =
    "\n"
    "    Abstract class for time series datasets.\n"
    "\n"
    "    Assumptions:\n"
    "    - The dataset is univariate.\n"
    "    - Most tasks (seasonal-trend decomposition, ACF/PACF analysis, stationarity checks)\n"
    "      need one dataset; some tasks (drift detection) compare an old and a new dataset.\n"
    "    - The data is a simple structure, such as a list of numeric values.\n"
    "    ";

// A read-only abstract property whose body gives None when reached through super().
Function member(const std::string &name, const std::string &returns, const std::string &doc,
                std::source_location where = std::source_location::current()) {
    Function fn(name, "self", where);
    fn.impl_object(bridge::native([](py::args) { return py::none(); }));
    fn.returns(returns);
    fn.doc(doc);
    return fn;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Define the abstract time series dataset";
    bridge::import_names(m, "abc", {"ABC", "abstractmethod"});
    bridge::import_names(m, "typing", {"Generic", "TypeVar"});
    m.attr("V") = bridge::eval_in(m, "TypeVar('V')");

    ClassDef("AbstractTimeseriesDataset")
        .bases("ABC, Generic[V]")
        .doc(kClassDoc)
        .abstractproperty(member("data", "V", "The raw univariate time-series data."))
        .abstractproperty(member("predictions", "V",
                                 "The predictions of the user's model for `data`, in the same "
                                 "form; None for a dataset made without predictions."))
        .abstractproperty(member("overall_checksum", "str",
                                 "A checksum for verifying the integrity of the whole dataset."))
        .abstractproperty(member("id", "str", "A unique identifier of the dataset."))
        .abstractproperty(member("name", "str", "A name for the dataset."))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.datasets.abstract_timeseries_dataset", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::datasets::abstract_timeseries_dataset
