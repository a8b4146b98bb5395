// tamrix_helmsy._columns: the shared column reader as the test suite (and a developer in a
// notebook) sees it. Not part of the public library.
#include "bridge/columns_internal.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::columns_probe {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;

void init(bridge::Module &m) {
    m.attr("__doc__") = "The column reader every computation reads columns with (test support).";
    bridge::def(m, Function("read_column", "column")
                       .returns("dict")
                       .doc("What the column reader makes of `column`: its kind, values, missing "
                            "mask, whether the values are the column's own, its category facts, "
                            "and the sample and numbers forms.")
                       .impl([](py::object column) {
                           namespace columns = bridge::columns;
                           const columns::Column read = columns::read(column);
                           return py::dict(
                               "kind"_a = columns::kind_name(read.kind), "values"_a = read.values,
                               "missing"_a = read.missing, "missing_count"_a = read.missing_count,
                               "own"_a = read.own, "categorical"_a = read.categorical,
                               "ordered"_a = read.ordered, "sample"_a = columns::sample(read),
                               "numbers"_a = columns::numbers(read));
                       }));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy._columns", bridge::ModuleKind::Module,
                                               &init};

} // namespace tamrix_helmsy::columns_probe
