// tamrix_helmsy.engine.rca.data_diff.chain_differential: compares every captured frame along the
// lineage chains that feed a model with its parent, metric by metric.
//
// A chain runs from the state the model consumed (entry 0) back through first parents. Each run
// reads every state's frame once and keeps each frame's statistics for the whole run: a frame is
// the child of one step and the parent of the step before, and the training dataset and labels
// chains usually share their ancestors, so the same statistics serve every place that needs them.
#include <cstdint>
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/engine/rca/data_diff/data_differential_internal.hpp"

namespace tamrix_helmsy::engine::rca::data_diff::chain_differential {

namespace py = pybind11;
namespace dd = data_differential;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

const char *const kChains[] = {"validation_dataset_chain", "validation_labs_chain",
                               "training_dataset_chain", "training_labs_chain"};

py::list default_metrics() {
    py::list metrics;
    metrics.append("moments");
    return metrics;
}

py::list lazy_free(py::handle chain) {
    py::list out;
    for (py::handle state : chain) {
        if (!bridge::truthy(state.attr("is_lazy"))) {
            out.append(state);
        }
    }
    return out;
}

py::dict raw_metrics(py::handle df, py::handle target, dd::FrameMemo &memo) {
    py::dict raw;
    raw["moments"] = dd::calc_moments(df, target, &memo);
    raw["mi"] = dd::calc_mi(df, target, py::str("auto"), &memo);
    return raw;
}

py::object metric_diff(const std::string &name, py::handle child, py::handle parent,
                       py::handle target, dd::FrameMemo &memo) {
    if (name == "moments") {
        return dd::diff_moments(child, parent, target, &memo);
    }
    if (name == "mi") {
        return dd::diff_mi(child, parent, target, &memo);
    }
    if (name == "corr") {
        return dd::diff_corr_matrix(child, parent, target, &memo);
    }
    if (name == "corr_det") {
        return dd::diff_corr_det(child, parent, target, &memo);
    }
    if (name == "corr_avg") {
        return dd::corr_avg_distance(child, parent, target, &memo);
    }
    if (name == "cv") {
        return dd::diff_cv(child, parent, target, py::float_(0.1), &memo);
    }
    return dd::diff_target_corr_fisher(child, parent, target);
}

bool known_metric(py::handle name) {
    if (!py::isinstance<py::str>(name)) {
        return false;
    }
    std::string text = py::str(name);
    for (const char *known :
         {"moments", "mi", "corr", "corr_det", "corr_avg", "cv", "target_corr"}) {
        if (text == known) {
            return true;
        }
    }
    return false;
}

// The comparison body of one child frame against its parent frame.
py::dict compare_frames(py::handle child, py::handle parent, py::handle metrics,
                        py::handle exclude_col, py::handle target_name, dd::FrameMemo &memo) {
    py::object target = bridge::truthy(exclude_col)
                            ? py::reinterpret_borrow<py::object>(exclude_col)
                            : py::reinterpret_borrow<py::object>(target_name);
    py::dict body;
    body["raw_child_metrics"] = raw_metrics(child, target, memo);
    body["raw_parent_metrics"] = raw_metrics(parent, target, memo);
    py::dict diffs;
    for (py::handle name : metrics) {
        if (known_metric(name)) {
            diffs[name] = metric_diff(py::str(name), child, parent, target, memo);
        } else {
            diffs[name] = py::str("Unknown metric '{}'").format(name);
        }
    }
    body["diffs"] = diffs;
    return body;
}

// Each state's frame, read once per run (a state shared by several chains included).
class FrameReader {
public:
    py::object frame(py::handle state) {
        py::int_ key(reinterpret_cast<std::uintptr_t>(state.ptr()));
        if (!frames_.contains(key)) {
            frames_[key] = py::make_tuple(state, state.attr("dataframe"));
        }
        return frames_[key][py::int_(1)];
    }

private:
    py::dict frames_;
};

py::dict analyse_chain(const py::list &chain, py::handle metrics, py::handle exclude_col,
                       py::handle target_name, FrameReader &reader, dd::FrameMemo &memo) {
    py::dict steps;
    std::size_t n = chain.size();
    for (std::size_t i = 0; i + 1 < n; ++i) {
        py::dict record;
        record["child_state"] = chain[i];
        record["parent_state"] = chain[i + 1];
        py::dict body = compare_frames(reader.frame(chain[i]), reader.frame(chain[i + 1]), metrics,
                                       exclude_col, target_name, memo);
        for (auto item : body) {
            record[item.first] = item.second;
        }
        steps[py::int_(i)] = record;
    }
    if (n > 0) {
        py::dict closing;
        closing["child_state"] = chain[n - 1];
        closing["info"] = py::str("No parent above index {}").format(n - 1);
        steps[py::int_(n - 1)] = closing;
    }
    return steps;
}

// The target of a model's chains: the first feature of its training labels (the label column),
// "target" when there are none.
py::object model_target(py::handle model) {
    if (model.is_none()) {
        return py::str("target");
    }
    py::object labels = model.attr("training_labels");
    if (labels.is_none()) {
        return py::str("target");
    }
    py::list features(labels.attr("features"));
    if (features.empty()) {
        return py::str("target");
    }
    return features[0];
}

void construct(py::object self, py::object validation_dataset_chain,
               py::object validation_labs_chain, py::object training_dataset_chain,
               py::object training_labs_chain, py::object model) {
    py::object chains[] = {validation_dataset_chain, validation_labs_chain, training_dataset_chain,
                           training_labs_chain};
    for (std::size_t i = 0; i < 4; ++i) {
        self.attr(kChains[i]) = lazy_free(chains[i]);
    }
    self.attr("model") = model;
    self.attr("target_name") = model_target(model);
}

py::dict run_full(py::object self, py::object metrics, py::object exclude_col) {
    py::object names = metrics.is_none() ? py::object(default_metrics()) : metrics;
    FrameReader reader;
    dd::FrameMemo memo;
    py::dict results;
    for (const char *name : kChains) {
        py::list chain(self.attr(name));
        results[name] =
            analyse_chain(chain, names, exclude_col, self.attr("target_name"), reader, memo);
    }
    return results;
}

py::dict single_compare(py::object child_df, py::object parent_df, py::object metrics,
                        py::object exclude_col, py::object target_name) {
    dd::FrameMemo memo;
    py::dict body = compare_frames(child_df, parent_df, metrics, exclude_col, target_name, memo);
    return body;
}

py::dict single_run(py::object chain, py::object metrics, py::object exclude_col,
                    py::object target_name) {
    py::object names = metrics.is_none() ? py::object(default_metrics()) : metrics;
    py::object target = target_name.is_none() ? py::object(py::str("target")) : target_name;
    FrameReader reader;
    dd::FrameMemo memo;
    return analyse_chain(lazy_free(chain), names, exclude_col, target, reader, memo);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Walks a model's lineage chains and compares every captured frame with "
                        "its parent.";
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "Optional"});
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_names(m, "tamrix_helmsy.engine.rca.data_diff.data_differential",
                         {"DataDifferential"});

    ClassDef("ChainDifferential")
        .doc("The four lineage chains of one model, lazy states left out; "
             "run_full_chain_analysis compares every state of each chain with its parent.")
        .method(Function("__init__", "self, validation_dataset_chain: List[Any], "
                                     "validation_labs_chain: List[Any], "
                                     "training_dataset_chain: List[Any], "
                                     "training_labs_chain: List[Any], model: Any = None")
                    .returns("None")
                    .doc("Keep the chains without their lazy states, the model and the target "
                         "name (the first feature of the model's training labels, else "
                         "\"target\").")
                    .impl(&construct))
        .method(Function("run_full_chain_analysis", "self, metrics: Optional[List[str]] = None, "
                                                    "exclude_col: Optional[str] = None")
                    .returns("Dict[str, Dict[int, Any]]")
                    .doc("Per chain name, per step index: the child and parent states with "
                         "their raw moments and MI and the requested metric differences "
                         "(\"moments\" by default), or the closing record of the chain's last "
                         "state.")
                    .impl(&run_full))
        .build(m);

    ClassDef("SingleChainDifferential")
        .doc("The comparison of one lineage chain, through static operations.")
        .staticmethod(Function("_compute_for_parent_child",
                               "child_df: pd.DataFrame, parent_df: pd.DataFrame, "
                               "metrics: List[str], exclude_col: Optional[str] = None, "
                               "target_name: str = 'target'")
                          .returns("Dict[str, Any]")
                          .doc("The raw child and parent metrics and the requested differences "
                               "of one child frame against its parent.")
                          .impl(&single_compare))
        .staticmethod(Function("run_full_chain_analysis",
                               "chain: List[Any], metrics: Optional[List[str]] = None, "
                               "exclude_col: Optional[str] = None, "
                               "target_name: Optional[str] = None")
                          .returns("Dict[int, Any]")
                          .doc("Per step index of the chain (lazy states left out): the step's "
                               "comparison record, or the closing record of its last state.")
                          .impl(&single_run))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.rca.data_diff.chain_differential", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::rca::data_diff::chain_differential
