// tamrix_helmsy.engine.rca.data_diff.helpers_differential: the lineage chains of a scan's last
// model, and the tables and log report that present the data differential's results.
#include <cstdint>
#include <string>

#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::rca::data_diff::helpers_differential {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;

namespace {

py::handle module_;

py::object data_state_type() {
    return bridge::import_attr("tamrix_helmsy.engine.entities.scanner", "AbstractDataState");
}

// The state, then its first parent, that one's first parent, and so on while the first parent
// is a data state. Lineage may loop (a frame captured as its own ancestor): the walk ends at a
// state it has already passed.
py::list gather_parent_chain(py::object final_state) {
    py::list chain;
    py::set seen;
    py::object data_state = data_state_type();
    py::object current = final_state;
    while (!current.is_none()) {
        chain.append(current);
        seen.add(py::int_(reinterpret_cast<std::uintptr_t>(current.ptr())));
        py::object parents = current.attr("parent");
        if (!bridge::truthy(parents)) {
            break;
        }
        py::list ordered(parents);
        if (ordered.empty() || !py::isinstance(ordered[0], data_state)) {
            break;
        }
        current = ordered[0];
        if (seen.contains(py::int_(reinterpret_cast<std::uintptr_t>(current.ptr())))) {
            break;
        }
    }
    return chain;
}

py::object first_or_none(py::object states) {
    py::list items(states);
    return items.empty() ? py::object(py::none()) : py::object(items[0]);
}

py::tuple get_model_chains(py::object res) {
    py::object last = res.attr("get_models")().attr("__getitem__")(-1);
    py::object name = py::list(last.attr("names")).attr("__getitem__")(0);
    py::object model = res.attr("get_model_state")(name);
    if (model.is_none()) {
        return py::make_tuple(py::none(), py::list(), py::list(), py::list(), py::list());
    }
    return py::make_tuple(model,
                          gather_parent_chain(first_or_none(model.attr("validation_dataset"))),
                          gather_parent_chain(first_or_none(model.attr("validation_labels"))),
                          gather_parent_chain(model.attr("training_dataset")),
                          gather_parent_chain(model.attr("training_labels")));
}

py::object frame_or_empty(const py::list &rows) { return bridge::pandas().attr("DataFrame")(rows); }

bool nonempty_frame(py::handle value) {
    return py::isinstance(value, bridge::pandas().attr("DataFrame")) &&
           !bridge::truthy(value.attr("empty"));
}

py::object extract_cv_significance(py::object raw_results) {
    py::list rows;
    py::object nan = bridge::numpy().attr("nan");
    for (py::handle chain : raw_results.attr("items")()) {
        for (py::handle step : chain[py::int_(1)].attr("items")()) {
            py::object diffs = step[py::int_(1)].attr("get")("diffs", py::dict());
            py::object cv = diffs.attr("get")("cv");
            if (!nonempty_frame(cv)) {
                continue;
            }
            for (py::handle pair : cv.attr("iterrows")()) {
                py::object row = pair[py::int_(1)];
                py::dict out;
                out["chain"] = chain[py::int_(0)];
                out["step"] = step[py::int_(0)];
                out["feature"] = row.attr("get")("feature", "?");
                out["p_value"] = row.attr("get")("p_value", nan);
                out["significant_10"] = row.attr("get")("significant_10", 0);
                rows.append(out);
            }
        }
    }
    return frame_or_empty(rows);
}

py::object extract_target_corr_info(py::object raw_results) {
    py::list rows;
    py::object nan = bridge::numpy().attr("nan");
    for (py::handle chain : raw_results.attr("items")()) {
        for (py::handle step : chain[py::int_(1)].attr("items")()) {
            py::object diffs = step[py::int_(1)].attr("get")("diffs", py::dict());
            if (!diffs.contains("target_corr")) {
                continue;
            }
            py::object table = diffs["target_corr"];
            if (!nonempty_frame(table)) {
                continue;
            }
            for (py::handle pair : table.attr("iterrows")()) {
                py::object row = pair[py::int_(1)];
                py::dict out;
                out["chain"] = chain[py::int_(0)];
                out["step"] = step[py::int_(0)];
                out["feature"] = pair[py::int_(0)];
                for (const char *column : {"child_corr", "parent_corr", "z_diff", "z_stat",
                                           "p_value", "n_child", "n_parent"}) {
                    out[column] = row.attr("get")(column, nan);
                }
                rows.append(out);
            }
        }
    }
    return frame_or_empty(rows);
}

void print_moments_significance(py::object significance_dict) {
    py::object info = module_.attr("logger").attr("info");
    info(py::str("\n=== MOMENTS SIGNIFICANCE ACROSS CHAINS AND STEPS ==="));
    for (py::handle chain : significance_dict.attr("items")()) {
        py::str chain_name(chain[py::int_(0)]);
        for (py::handle step : chain[py::int_(1)].attr("items")()) {
            py::str step_text(step[py::int_(0)]);
            py::object table = step[py::int_(1)];
            if (bridge::truthy(table.attr("empty"))) {
                info(py::str("Chain: {}, Step: {} -> No data or no parent above this step")
                         .format(chain_name, step_text));
                continue;
            }
            info(py::str("\nChain: {}, Step: {}").format(chain_name, step_text));
            info(py::str("\n") + py::str(table));
        }
    }
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The lineage chains of a scan's model and the tables and report of the "
                        "data differential.";
    module_ = m;
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "Optional", "Tuple"});
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_names(m, "tamrix_helmsy.engine.entities.scanner",
                         {"AbstractDataState", "ModelState"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.scanner.scan_results",
                         {"AbstractCodeScannerResult"});
    m.attr("logger") = bridge::import_attr("logging", "getLogger")(
        "tamrix_helmsy.engine.rca.data_diff.helpers_differential");

    bridge::def(m, Function("gather_parent_chain", "final_state: Optional[AbstractDataState]")
                       .returns("List[AbstractDataState]")
                       .doc("The state and its ancestors through first parents, while they are "
                            "data states (the walk stops at a state it has passed).")
                       .impl(&gather_parent_chain));
    bridge::def(m, Function("get_model_chains", "res: AbstractCodeScannerResult")
                       .returns("Tuple[Optional[ModelState], List[AbstractDataState], "
                                "List[AbstractDataState], List[AbstractDataState], "
                                "List[AbstractDataState]]")
                       .doc("The scan's last model and its validation dataset, validation labels, "
                            "training dataset and training labels chains.")
                       .impl(&get_model_chains));
    bridge::def(m, Function("extract_cv_significance", "raw_results: Dict[str, Dict[int, Any]]")
                       .returns("pd.DataFrame")
                       .doc("One row per chain, step and feature of the CV tests: feature, "
                            "p_value and significant_10.")
                       .impl(&extract_cv_significance));
    bridge::def(m, Function("extract_target_corr_info", "raw_results: Dict[str, Dict[int, Any]]")
                       .returns("pd.DataFrame")
                       .doc("One row per chain, step and feature of the target-correlation tests.")
                       .impl(&extract_target_corr_info));
    bridge::def(m, Function("print_moments_significance",
                            "significance_dict: Dict[str, Dict[int, pd.DataFrame]]")
                       .returns("None")
                       .doc("Log every chain step's moments-significance table at INFO.")
                       .impl(&print_moments_significance));
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.rca.data_diff.helpers_differential", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::rca::data_diff::helpers_differential
