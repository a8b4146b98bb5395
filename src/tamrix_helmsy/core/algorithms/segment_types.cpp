// tamrix_helmsy.core.algorithms.segment_types: what a decision tree hands to the rest of the
// system, one summary per segment it found, keyed by the segment's condition string.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::algorithms::segment_types {

namespace py = pybind11;
using bridge::ClassDef;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Segment summaries produced by the decision trees";
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "NamedTuple", "Optional", "Union"});

    ClassDef("SegmentSummary")
        .bases("NamedTuple")
        .doc("One segment found by a decision tree: its condition string or row mask, its score "
             "and its sample counts.")
        .field("business_rule_or_mask", "Union[str, List, np.ndarray, None]")
        .field("score", "Any")
        .field("number_of_samples", "int")
        .field("total_number_of_samples", "int")
        .field("raw_business_rule", "str", py::str(""))
        .field("parent_business_rule", "Optional[str]", py::none())
        .build(m);
    // Condition string -> summary, in the order the tree reported the segments.
    m.attr("SegmentSummaryDict") = bridge::eval_in(m, "Dict[str, SegmentSummary]");
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.algorithms.segment_types",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::algorithms::segment_types
