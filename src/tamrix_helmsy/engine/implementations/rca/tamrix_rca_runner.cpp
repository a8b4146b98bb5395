// tamrix_helmsy.engine.implementations.rca.tamrix_rca_runner: explains the issues a test found
// by walking a root-cause graph over the captured data lineage: each node's tests run on the
// node's context through the context-aware test runner, and the transitions decide which
// (node, context) pairs follow, until none is left.
//
// The walk is depth first over a stack of pairs. A pair whose node and captured data repeat a
// pair on its own path from the entry is not pushed: a self-loop that leads back to data the
// path has already tested (a cycle in the captured lineage) would otherwise never end. Pairs
// reached along two different paths still run twice, as in an acyclic lineage.
#include <memory>
#include <string>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::implementations::rca::tamrix_rca_runner {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
using O = py::object;

namespace {

constexpr const char *kModuleName = "tamrix_helmsy.engine.implementations.rca.tamrix_rca_runner";
constexpr const char *kTerminal = "T";

// One link of a path from the entry pair; links are shared by the pairs that branch from them.
struct PathLink {
    O key;
    std::shared_ptr<const PathLink> previous;
};

struct Visit {
    O node;
    O context;
    std::shared_ptr<const PathLink> path;
};

O state_of(py::handle record) { return record.is_none() ? py::none() : O(record.attr("state")); }

// A pair's node with the captured states of its context's five data members.
O path_key(py::handle node, py::handle context) {
    if (context.is_none()) {
        return py::make_tuple(node, py::none());
    }
    return py::make_tuple(
        node, state_of(context.attr("dataset")), state_of(context.attr("dataset_labels")),
        state_of(context.attr("comparison_dataset")),
        state_of(context.attr("comparison_dataset_labels")), state_of(context.attr("model")));
}

bool on_path(const std::shared_ptr<const PathLink> &path, const O &key) {
    for (const PathLink *link = path.get(); link != nullptr; link = link->previous.get()) {
        if (link->key.equal(key)) {
            return true;
        }
    }
    return false;
}

O logger_of() { return bridge::import_attr("logging", "getLogger")(kModuleName); }

py::tuple run_test_with_context(py::handle m, O test_name, O test_config, O rca_config,
                                O current_context, O current_node, O test_runner, O logger,
                                O logs_storage) {
    O modified = m.attr("update_config_with_context")("test_config"_a = test_config,
                                                      "current_context"_a = current_context);
    O node_config = rca_config.attr("tests").attr("config")[current_node];
    O parameters = modified.attr("parameters");
    parameters.attr("update")(node_config.attr("get")(test_name, py::dict()));
    logger.attr("debug")("Test Parameters = %s", parameters);
    O base_features = bridge::builtin("set")(current_context.attr("base_features"));
    O names = current_context.attr("dataset").attr("state").attr("names");
    logger.attr("info")("Running test at test node \"%s\" for features %s for dataset \"%s\"",
                        current_node, base_features, names);
    O result = test_runner.attr("run")("test_config"_a = modified, "logs_storage"_a = logs_storage);
    logger.attr("debug")("\tCompleted test \"%s\"", test_name);
    O tables = result.attr("result");
    if (tables.is_none()) {
        return py::make_tuple(result, false, py::set());
    }
    O issues = tables[py::int_(1)];
    const auto rows = py::len(issues);
    if (rows == 0) {
        logger.attr("info")("Found no issues at test node \"%s\"", current_node);
        return py::make_tuple(result, false, py::set());
    }
    py::set features;
    if (issues.attr("columns").contains("feature")) {
        for (py::handle value : issues[py::str("feature")]) {
            if (!value.is_none()) {
                features.add(value);
            }
        }
    }
    O blamed = features.empty() ? base_features : O(features);
    logger.attr("info")("Found %i issues at test node \"%s\" for features %s for dataset \"%s\"",
                        rows, current_node, blamed, names);
    return py::make_tuple(result, true, bridge::builtin("set")(blamed));
}

O run(py::handle m, O rca_config, O test_context, O code_scanner_result, O logs_storage) {
    O logger = logger_of();
    logger.attr("setLevel")(bridge::import_attr("logging", "INFO"));
    O test_runner =
        m.attr("TamrixV1ContextAwareRunner")("code_scan_results"_a = code_scanner_result);
    py::dict test_lookup;
    O pool = m.attr("ConfigTestPool")();
    O tests = pool.attr("list_all_configs");
    for (py::handle test : tests) {
        test_lookup[test.attr("alias")] = test.attr("model_copy")("deep"_a = true);
    }
    O rca_graph = rca_config.attr("rca_networkx_graph");
    O nodes = rca_config.attr("tests").attr("nodes");
    O entrypoint = test_context.attr("entrypoint");
    if (!entrypoint.is_none()) {
        if (!nodes.contains(entrypoint)) {
            bridge::raise(m.attr("UnknownRCAEntryPointError"), bridge::str(entrypoint));
        }
    } else {
        entrypoint = rca_config.attr("rca").attr("default_entrypoint");
    }
    logger.attr("debug")("Started running RCA at entry point %s", entrypoint);

    O run_test = m.attr("run_test_with_context");
    O transitions = m.attr("get_candidate_transitions");
    std::vector<Visit> stack;
    stack.push_back(
        {entrypoint, test_context,
         std::make_shared<const PathLink>(PathLink{path_key(entrypoint, test_context), nullptr})});
    py::dict results;
    while (!stack.empty()) {
        Visit visit = std::move(stack.back());
        stack.pop_back();
        O node = visit.node;
        O context = visit.context;
        if (context.is_none() || context.attr("dataset").is_none()) {
            bridge::raise(m.attr("InvalidRCAContextError"), bridge::str(node));
        }
        logger.attr("debug")("Running tests at node %s with context %s", node, context);
        py::list node_issues_stack;
        py::set node_issue_features;
        for (py::handle name : nodes[node]) {
            logger.attr("debug")("\tRunning test \"%s\" with context %s", name, context);
            if (!test_lookup.contains(name)) {
                bridge::raise(m.attr("UnknownTestError"), bridge::str(name));
            }
            auto outcome =
                bridge::unpack(run_test("test_name"_a = name, "test_config"_a = test_lookup[name],
                                        "rca_config"_a = rca_config, "current_context"_a = context,
                                        "current_node"_a = node, "test_runner"_a = test_runner,
                                        "logger"_a = logger, "logs_storage"_a = logs_storage),
                               3);
            node_issue_features.attr("update")(outcome[2]);
            node_issues_stack.append(outcome[1]);
            results[py::make_tuple(node, context)] = outcome[0];
        }
        O candidates = transitions("rca_graph"_a = rca_graph, "node"_a = node,
                                   "context"_a = context, "issue_features"_a = node_issue_features,
                                   "node_issues_stack"_a = node_issues_stack);
        logger.attr("debug")("Candidate test nodes/contexts indicated by test failure");
        O parents = context.attr("parent_contexts");
        for (py::handle candidate : candidates) {
            auto pair = bridge::unpack(candidate, 2);
            if (bridge::str(pair[0]) == kTerminal) {
                continue;
            }
            O key = path_key(pair[0], pair[1]);
            if (on_path(visit.path, key)) {
                continue;
            }
            stack.push_back(
                {pair[0], pair[1], std::make_shared<const PathLink>(PathLink{key, visit.path})});
            if (!pair[1].equal(context)) {
                parents.attr("add")(pair[1]);
            }
        }
    }
    return m.attr("RCAResults")("results"_a = results);
}

// An error class whose one argument is written into its fixed message.
void error_class(bridge::Module &m, const char *name, const char *parameter, const char *doc,
                 std::string (*message)(const std::string &)) {
    auto cls = std::make_shared<O>();
    *cls = ClassDef(name)
               .bases("Exception")
               .doc(doc)
               .method(Function("__init__", std::string("self, ") + parameter + ": str")
                           .returns("None")
                           .impl([cls, message](O self, O argument) {
                               bridge::super_attr(*cls, self,
                                                  "__init__")(message(bridge::str(argument)));
                           }))
               .build(m);
}

constexpr const char *kRunnerDoc =
    "Walks a root-cause graph from its entry point along the captured data lineage, running each "
    "node's tests in the node's context";
constexpr const char *kRunDoc =
    "Run the root-cause analysis of a failed test from its context and answer the test result of "
    "every (node, context) pair visited";
constexpr const char *kRunTestDoc =
    "Run one node test in one context: the test runner's result, whether the test found issues, "
    "and the features it blames";

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The lineage root-cause runner";
    bridge::import_names(m, "logging", {"Logger"});
    bridge::import_names(m, "typing", {"Optional", "Set", "Tuple"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.rca_config",
                         {"RCAConfig", "TamrixTestContext"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.results",
                         {"EntityTestResult", "RCAResults"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.test_config", {"EntityTest"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.db", {"StorageTestLogs"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.scanner",
                         {"AbstractCodeScannerResult"});
    bridge::import_names(m, "tamrix_helmsy.engine.implementations.runners",
                         {"TamrixV1ContextAwareRunner"});
    bridge::import_names(m, "tamrix_helmsy.engine.implementations.rca.rca_runner_helpers",
                         {"get_candidate_transitions", "update_config_with_context"});
    bridge::import_names(m, "tamrix_helmsy.engine.test_pool", {"ConfigTestPool"});
    O module = m;

    error_class(m, "UnknownRCAEntryPointError", "entrypoint",
                "Raised when a context names an entry point that the root-cause graph lacks",
                [](const std::string &entrypoint) {
                    return "The entry point \"" + entrypoint +
                           "\" provided in the contextis not present in the RCA graph.";
                });
    error_class(m, "InvalidRCAContextError", "current_node",
                "Raised when the walk reaches a node without a context to test",
                [](const std::string &node) { return "No valid context for node " + node + "."; });
    error_class(m, "UnknownTestError", "test_name",
                "Raised when a node names a test that the test pool lacks",
                [](const std::string &test) { return "Unable to find test '" + test + "'"; });

    bridge::def(m, Function("run_test_with_context",
                            "test_name: str, test_config: EntityTest, rca_config: RCAConfig, "
                            "current_context: TamrixTestContext, current_node: str, "
                            "test_runner: TamrixV1ContextAwareRunner, logger: Logger, "
                            "logs_storage: Optional[StorageTestLogs]")
                       .returns("Tuple[EntityTestResult, bool, Set[str]]")
                       .doc(kRunTestDoc)
                       .impl([module](O test_name, O test_config, O rca_config, O context, O node,
                                      O runner, O logger, O logs_storage) {
                           return run_test_with_context(module, test_name, test_config, rca_config,
                                                        context, node, runner, logger,
                                                        logs_storage);
                       }));

    ClassDef("TamrixLineageRCARunner")
        .doc(kRunnerDoc)
        .classmethod(Function("run", "cls, rca_config: RCAConfig, "
                                     "test_context: TamrixTestContext, "
                                     "code_scanner_result: AbstractCodeScannerResult, "
                                     "logs_storage: Optional[StorageTestLogs] = None")
                         .returns("RCAResults")
                         .doc(kRunDoc)
                         .impl([module](O, O rca_config, O test_context, O scan, O logs_storage) {
                             return run(module, rca_config, test_context, scan, logs_storage);
                         }))
        .build(m);
}

static bridge::ModuleRegistration registration{kModuleName, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::implementations::rca::tamrix_rca_runner
