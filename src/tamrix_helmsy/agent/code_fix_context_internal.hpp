// What a code-fix query is told about the root causes of one failed test: for every dataset at
// which the root-cause analysis placed the end of an issue, the source region that produced it,
// the summary of the test result found there and the dataset's metadata. The code-fix fan-out
// and the daemon's code-fix request build their queries from the same maps.
#pragma once

#include "bridge/py.hpp"

namespace tamrix_helmsy::agent::code_fix_context {

namespace py = pybind11;
using namespace pybind11::literals;

// The region of the statement that produced `state`: the parser's text of its node, from the
// state's own line and the node's start column to the node's end; absent positions count as 0.
inline py::object region_for_state(py::object state) {
    py::object node = state.attr("node");
    if (node.is_none()) {
        bridge::raise_value_error("Unable to get CodeFixRegion for " +
                                  bridge::str(py::str(state.attr("names"))));
    }
    auto number = [](py::object value) {
        return value.is_none() ? py::object(py::int_(0)) : value;
    };
    return bridge::import_attr("tamrix_helmsy.engine.utils.code_utils", "CodeFixRegion")(
        "code"_a = node.attr("as_string")(), "start_line"_a = number(state.attr("line_no")),
        "start_column"_a = number(node.attr("col_offset")),
        "end_line"_a = number(node.attr("end_lineno")),
        "end_column"_a = number(node.attr("end_col_offset")));
}

// The three maps of one analysis, keyed by dataset object id.
struct Maps {
    py::dict regions;
    py::dict tests;
    py::dict datasets;
};

// The analysis' terminal nodes whose dataset is a captured data state with a parse node, in
// order; a later node on the same dataset replaces the earlier one's entries.
inline Maps collect(py::handle scan_results, py::handle rca_results) {
    py::object data_state = bridge::import_attr(
        "tamrix_helmsy.engine.entities.scanner.base_state_objects", "AbstractDataState");
    Maps maps;
    for (py::handle entry : rca_results.attr("get_terminal_node_context")()) {
        auto triple = bridge::unpack(entry, 3);
        py::object object_id = triple[0].attr("dataset").attr("object_id");
        if (object_id.is_none()) {
            continue;
        }
        py::object state = scan_results.attr("get_state_by_object_id")(object_id);
        if (!py::isinstance(state, data_state) || state.attr("node").is_none()) {
            continue;
        }
        maps.regions[object_id] = region_for_state(state);
        maps.tests[object_id] =
            triple[1].attr("get_test_results_summary")("terminal_features_set"_a = triple[2]);
        maps.datasets[object_id] = state.attr("metadata_json")();
    }
    return maps;
}

} // namespace tamrix_helmsy::agent::code_fix_context
