// tamrix_helmsy.engine.entities.results.rca_result: the outcome of a root-cause analysis, the
// test result of every (node, context) pair the walk visited, and what is read from it: the
// contexts where an issue last occurred, the lineage subgraph in which the analysis kept
// finding issues, and the texts that explain the root causes in words.
//
// Every operation walks `results` in insertion order, which is the order of the walk, and every
// search over it takes the first entry that passes. Parent links are followed with a record of
// the contexts already reached, so a cycle of links ends instead of holding the daemon's loop.
#include <functional>
#include <unordered_set>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::entities::results::rca_result {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
using O = py::object;

namespace {

struct Entry {
    O node;
    O context;
    O result; // the EntityTestResult
};

std::vector<Entry> entries_of(py::handle self) {
    std::vector<Entry> entries;
    py::dict results = self.attr("results");
    entries.reserve(results.size());
    for (auto item : results) {
        auto key = bridge::unpack(item.first, 2);
        entries.push_back({key[0], key[1], py::reinterpret_borrow<O>(item.second)});
    }
    return entries;
}

bool is_frame(py::handle value) {
    return py::isinstance(value, bridge::import_attr("pandas", "DataFrame"));
}

bool present(const Entry &entry) { return !entry.result.attr("result").is_none(); }

// The issues frame of a test result that holds one, else None.
O issues_of(const Entry &entry) {
    O tables = entry.result.attr("result");
    if (tables.is_none()) {
        return py::none();
    }
    return tables[py::int_(1)];
}

bool has_column(py::handle frame, const char *column) {
    return frame.attr("columns").contains(column);
}

bool has_issues(py::handle result) {
    return bridge::compare(result.attr("number_of_issues")(), py::int_(0), Py_GT);
}

// "{'a', 'b'}" in the order the collection yields its members, "set()" when empty: how the
// interpreter writes a set, for any iterable of names.
O set_form(py::handle items) {
    py::list parts;
    for (py::handle item : items) {
        parts.append(py::repr(item));
    }
    if (parts.empty()) {
        return py::str("set()");
    }
    return py::str("{") + py::str(", ").attr("join")(parts) + py::str("}");
}

// The values of the issues frame's "name" column as a set; empty when there is no such column
// or the issues are not a frame.
O issue_names(py::handle issues) {
    if (!is_frame(issues) || !has_column(issues, "name")) {
        return py::set();
    }
    return bridge::builtin("set")(issues[py::str("name")]);
}

bool context_equal(py::handle a, py::handle b) {
    return py::reinterpret_borrow<O>(a).equal(py::reinterpret_borrow<O>(b));
}

// A data state counts only when it holds rows.
bool holds_rows(py::handle record) {
    return !record.is_none() && py::len(record.attr("state")) != 0;
}

O interpret_context(O context, O prefix) {
    O model = context.attr("model");
    O base = context.attr("dataset");
    O comparison = context.attr("comparison_dataset");
    py::list lines;
    O lead = prefix;
    if (!model.is_none()) {
        O state = model.attr("state");
        lines.append(lead + py::str("Model with variable names \"") +
                     set_form(state.attr("names")) + py::str("\" (created on line ") +
                     py::str(state.attr("line_no")) + py::str(")"));
        lead = py::str("");
    }
    const bool base_present = holds_rows(base);
    const bool comparison_present = holds_rows(comparison);
    py::str join(", ");
    if (base_present) {
        O state = base.attr("state");
        O text = lead + py::str("Dataset with variable names \"") +
                 join.attr("join")(state.attr("names")) + py::str("\" (created on line ") +
                 py::str(state.attr("line_no")) + py::str(")");
        if (comparison_present) {
            O other = comparison.attr("state");
            text = text + py::str(" compared with Dataset with variable names \"") +
                   join.attr("join")(other.attr("names")) + py::str("\" (created on line ") +
                   py::str(other.attr("line_no")) + py::str(").");
        }
        lines.append(text);
    }
    return py::str("\n").attr("join")(lines);
}

bool feature_in_result(O afeature, O testresult) {
    O issues = testresult[py::int_(1)];
    if (!has_column(issues, "feature")) {
        return false;
    }
    return bridge::builtin("set")(issues[py::str("feature")]).contains(afeature);
}

using Qualifies = std::function<bool(const Entry &, py::handle parent)>;

// From `start`, move to the first parent context that has a qualifying entry (taking that
// entry's own context), and on from there until no parent qualifies; the last context reached.
// A context reached twice by identity ends the walk where it stands.
O parent_walk(const std::vector<Entry> &entries, O start, const Qualifies &qualifies) {
    O current = start;
    O next = start;
    std::unordered_set<PyObject *> visited{start.ptr()};
    while (!next.is_none()) {
        O found = py::none();
        for (py::handle parent : next.attr("parent_contexts")) {
            for (const Entry &entry : entries) {
                if (qualifies(entry, parent)) {
                    found = entry.context;
                    break;
                }
            }
            if (!found.is_none()) {
                break;
            }
        }
        if (found.is_none() || !visited.insert(found.ptr()).second) {
            next = py::none();
        } else {
            current = found;
            next = found;
        }
    }
    return current;
}

py::list terminal_node_contexts(O self) {
    py::dict context_to_results;
    for (const Entry &entry : entries_of(self)) {
        context_to_results[entry.context] = entry.result;
    }
    py::list out;
    for (auto item : context_to_results) {
        O context = py::reinterpret_borrow<O>(item.first);
        O result = py::reinterpret_borrow<O>(item.second);
        O features = result.attr("get_results_features")();
        O parents = context.attr("parent_contexts");
        if (py::len(parents) == 0) {
            if (has_issues(result)) {
                O chosen = py::len(features) != 0
                               ? features
                               : bridge::builtin("set")(context.attr("base_features"));
                out.append(py::make_tuple(context, result, chosen));
            }
            continue;
        }
        if (!has_issues(result)) {
            continue;
        }
        py::set parent_features;
        for (py::handle parent : parents) {
            O parent_result = context_to_results[parent];
            if (has_issues(parent_result)) {
                parent_features.attr("update")(parent_result.attr("get_results_features")());
            }
        }
        if (py::len(features) != 0) {
            O terminal = features - parent_features;
            if (py::len(terminal) != 0) {
                out.append(py::make_tuple(context, result, terminal));
            }
            continue;
        }
        O most = py::none();
        for (py::handle parent : parents) {
            O count = context_to_results[parent].attr("number_of_issues")();
            if (most.is_none() || bridge::compare(count, most, Py_GT)) {
                most = count;
            }
        }
        if (bridge::compare(most, result.attr("number_of_issues")(), Py_LT)) {
            out.append(py::make_tuple(context, result,
                                      bridge::builtin("set")(context.attr("base_features"))));
        }
    }
    return out;
}

[[noreturn]] void missing_result(py::handle context) {
    O error = py::reinterpret_borrow<O>(PyExc_KeyError)(context);
    PyErr_SetObject(PyExc_KeyError, error.ptr());
    throw py::error_already_set();
}

O lineage_subgraph(py::handle m, O self, O lineage_format) {
    std::vector<Entry> entries = entries_of(self);
    // The first entry of each context decides its result when it is reached as a parent.
    py::dict first_result;
    std::vector<std::pair<O, O>> stack;
    for (const Entry &entry : entries) {
        if (!first_result.contains(entry.context)) {
            first_result[entry.context] = entry.result;
        }
    }
    for (const Entry &entry : entries) {
        if (has_issues(entry.result) && entry.context.attr("child_context").is_none()) {
            stack.emplace_back(entry.context, entry.result);
        }
    }
    py::set node_set;
    std::vector<O> seen; // keeps the visited contexts alive while their addresses are held
    std::unordered_set<PyObject *> visited;
    while (!stack.empty()) {
        auto [context, result] = std::move(stack.back());
        stack.pop_back();
        if (!has_issues(result) || !visited.insert(context.ptr()).second) {
            continue;
        }
        seen.push_back(context);
        node_set.add(context.attr("dataset").attr("state"));
        for (py::handle parent : context.attr("parent_contexts")) {
            if (!first_result.contains(parent)) {
                missing_result(parent);
            }
            stack.emplace_back(py::reinterpret_borrow<O>(parent), first_result[parent]);
        }
    }
    return m.attr("create_lineage_graph_from_nodes")("states_in_lineage"_a = node_set,
                                                     "lineage_format"_a = lineage_format);
}

O interpret_features(O self) {
    std::vector<Entry> entries = entries_of(self);
    // Features in the order in which the issues first name them.
    py::list features;
    py::set seen;
    for (const Entry &entry : entries) {
        O named = entry.result.attr("get_results_features")();
        if (py::len(named) == 0) {
            continue;
        }
        O issues = issues_of(entry);
        if (is_frame(issues) && has_column(issues, "feature")) {
            for (py::handle value : issues[py::str("feature")]) {
                if (named.contains(value) && !seen.contains(value)) {
                    seen.add(value);
                    features.append(value);
                }
            }
        }
        for (py::handle value : named) {
            if (!seen.contains(value)) {
                seen.add(value);
                features.append(value);
            }
        }
    }
    py::list lines;
    for (py::handle feature_handle : features) {
        O feature = py::reinterpret_borrow<O>(feature_handle);
        const Entry *start = nullptr;
        for (const Entry &entry : entries) {
            if (present(entry) && is_frame(issues_of(entry)) &&
                feature_in_result(feature, entry.result.attr("result"))) {
                start = &entry;
                break;
            }
        }
        if (start == nullptr) {
            continue;
        }
        O root = parent_walk(entries, start->context, [&](const Entry &entry, py::handle parent) {
            if (!context_equal(entry.context, parent) || !present(entry)) {
                return false;
            }
            O issues = issues_of(entry);
            return is_frame(issues) && py::len(issues) > 0 &&
                   feature_in_result(feature, entry.result.attr("result"));
        });
        lines.append(py::str("Root cause of issue ") + set_form(issue_names(issues_of(*start))) +
                     py::str(" for feature \"") + py::str(feature) + py::str("\" is at ") +
                     interpret_context(root, py::str("")));
    }
    return py::str("\n").attr("join")(lines);
}

O interpret_base_feature_set(O self) {
    std::vector<Entry> entries = entries_of(self);
    O frozenset = bridge::builtin("frozenset");
    py::list feature_sets;
    py::set seen;
    for (const Entry &entry : entries) {
        O base_features = entry.context.attr("base_features");
        if (!bridge::truthy(base_features)) {
            continue;
        }
        O feature_set = frozenset(base_features);
        if (!seen.contains(feature_set)) {
            seen.add(feature_set);
            feature_sets.append(feature_set);
        }
    }
    py::list lines;
    for (py::handle feature_set : feature_sets) {
        const Entry *start = nullptr;
        for (const Entry &entry : entries) {
            if (present(entry) &&
                frozenset(entry.context.attr("base_features")).equal(feature_set)) {
                start = &entry;
                break;
            }
        }
        if (start == nullptr) {
            continue;
        }
        O names = issue_names(issues_of(*start));
        O root = parent_walk(entries, start->context, [&](const Entry &entry, py::handle parent) {
            return context_equal(entry.context, parent) && present(entry) &&
                   frozenset(parent.attr("base_features")).equal(feature_set) &&
                   issue_names(issues_of(entry)).equal(names);
        });
        lines.append(py::str("Root cause(s) of issues ") + set_form(names) +
                     py::str(" for feature set ") + set_form(feature_set) + py::str(" found at: ") +
                     interpret_context(root, py::str("")));
    }
    return py::str("\n").attr("join")(lines);
}

O interpret(O self) {
    py::list tested;
    for (const Entry &entry : entries_of(self)) {
        if (present(entry)) {
            tested.append(py::str("Tested : ") + interpret_context(entry.context, py::str("")));
        }
    }
    O features = self.attr("interpret_features")();
    O feature_sets = self.attr("interpret_base_feature_set")();
    // One line feed keeps the last feature line apart from the first feature-set line.
    O separator =
        py::len(features) != 0 && py::len(feature_sets) != 0 ? py::str("\n") : py::str("");
    return py::str("\n").attr("join")(tested) + py::str(" \n\n") + features + separator +
           feature_sets;
}

constexpr const char *kResultsDoc =
    "The outcome of a root-cause analysis: the test result of every (node, context) pair the "
    "walk visited, in the order of the walk";
constexpr const char *kTerminalDoc =
    "The contexts where an issue last occurred along the walk, each with its test result and the "
    "features for which it is the end of the trail";
constexpr const char *kSubgraphDoc =
    "The lineage of the base datasets on which the analysis kept finding issues, as DOT text "
    "(\"dot\") or the editor's JSON document (\"json\")";

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Root-cause analysis results and their interpretation";
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "Optional", "Set", "Tuple"});
    bridge::import_names(m, "pydantic", {"BaseModel", "ConfigDict", "Field", "InstanceOf"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.rca_config", {"TamrixTestContext"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.results.entity_test_result",
                         {"EntityTestResult"});
    bridge::import_names(m, "tamrix_helmsy.engine.utils.lineage_utils",
                         {"create_lineage_graph_from_nodes"});
    py::object module = m;

    bridge::def(m, Function("interpret_context", "context: TamrixTestContext, prefix: str = ''")
                       .returns("str")
                       .doc("The model and datasets of a context in words: their variable names "
                            "and the lines that created them")
                       .impl(&interpret_context));
    bridge::def(m, Function("feature_in_result", "afeature: str, testresult: Tuple[Any, Any, Any]")
                       .returns("bool")
                       .doc("Whether the issues frame of a result triple names the feature")
                       .impl(&feature_in_result));

    ClassDef("RCAResults")
        .bases("BaseModel")
        .doc(kResultsDoc)
        .attr("model_config", bridge::eval_in(m, "ConfigDict(arbitrary_types_allowed=True)"))
        .field("results", "Dict[Tuple[str, TamrixTestContext], InstanceOf[EntityTestResult]]",
               bridge::eval_in(m, "Field(default_factory=dict)"))
        .method(Function("get_terminal_node_context", "self")
                    .returns("List[Tuple[TamrixTestContext, EntityTestResult, Set[str]]]")
                    .doc(kTerminalDoc)
                    .impl(&terminal_node_contexts))
        .method(Function("get_rca_data_lineage_subgraph", "self, lineage_format: str = 'dot'")
                    .returns("str")
                    .doc(kSubgraphDoc)
                    .impl([module](O self, O lineage_format) {
                        return lineage_subgraph(module, self, lineage_format);
                    }))
        .method(Function("interpret", "self")
                    .returns("str")
                    .doc("The whole summary: every tested context, then the root cause of the "
                         "issues of each feature and of each set of base features")
                    .impl(&interpret))
        .method(Function("interpret_features", "self")
                    .returns("str")
                    .doc("One line per feature with issues, naming the context upstream where "
                         "its issues were last found")
                    .impl(&interpret_features))
        .method(Function("interpret_base_feature_set", "self")
                    .returns("str")
                    .doc("One line per set of base features, naming the context upstream where "
                         "the same issues were last found")
                    .impl(&interpret_base_feature_set))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.entities.results.rca_result",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::entities::results::rca_result
