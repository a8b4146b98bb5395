// tamrix_helmsy.engine.implementations.tamrix_tests.tests.pandas_logic_test: the data-pattern
// test, which reports the rows of a captured frame that break one logical rule.
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/query_grammar.hpp"
#include "tamrix_helmsy/engine/implementations/tamrix_tests/rule_logic_internal.hpp"

namespace tamrix_helmsy::engine::implementations::tamrix_tests {

void check_rule_logic(pybind11::handle rule_logic) {
    if (!pybind11::isinstance<pybind11::str>(rule_logic)) {
        bridge::raise_value_error("The rule of a data-pattern test must be text, got " +
                                  bridge::str(pybind11::type::of(rule_logic).attr("__name__")) +
                                  ".");
    }
    const std::string text = pybind11::cast<std::string>(rule_logic);
    if (auto reason = kernels::query_grammar::check(text)) {
        bridge::raise_value_error("The rule of a data-pattern test must be a plain condition over "
                                  "columns: " +
                                  *reason + ".");
    }
}

} // namespace tamrix_helmsy::engine::implementations::tamrix_tests

namespace tamrix_helmsy::engine::implementations::tamrix_tests::tests::pandas_logic_test {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

constexpr const char *kModule =
    "tamrix_helmsy.engine.implementations.tamrix_tests.tests.pandas_logic_test";
constexpr const char *kViolation = "Data Pattern Violation";

py::object run(py::object self, py::object dataset, py::object rule_logic) {
    check_rule_logic(rule_logic);
    py::object frame = dataset.attr("dataframe");
    const std::size_t rows = py::len(frame);
    // The whole rule is the operand of the negation, even when it holds a top-level "or".
    py::object violating = frame.attr("query")(py::str("not (") + rule_logic + py::str(")"));
    const std::size_t found = py::len(violating);

    py::object builder = bridge::import_attr("tamrix_helmsy.core.issues", "SegmentBuilder")();
    py::object segment = builder.attr("reset")()
                             .attr("add_name")("global")
                             .attr("add_business_rule")(rule_logic)
                             .attr("add_global_tag")("global_tag"_a = true)
                             .attr("add_number_of_samples")(rows)
                             .attr("build")();
    bridge::import_attr("logging", "getLogger")(kModule).attr("info")(
        "Found " + std::to_string(found) + " rows which violate data pattern.");

    // A rule that most rows break would otherwise cost one record per row of a large frame:
    // the issue rows stop at the shared limit while the summary counts every violating row.
    py::object issue_cls = bridge::import_attr("tamrix_helmsy.core.issues", "Issue");
    py::object limit =
        bridge::import_module("tamrix_helmsy.core.issues").attr("DEFAULT_ISSUE_LIMIT");
    py::tuple threshold = py::make_tuple(1.0, 1.0);
    py::list issues;
    for (py::handle item : violating.attr("head")(limit).attr("iterrows")()) {
        issues.append(issue_cls("name"_a = kViolation, "feature"_a = "all", "segment"_a = "global",
                                "threshold"_a = threshold, "record"_a = py::str(item)));
    }
    py::object aggregate = bridge::import_attr("tamrix_helmsy.core.issues", "IssueAggregate")(
        "name"_a = kViolation, "total_issues_tested"_a = rows, "issues_found"_a = found,
        "threshold"_a = threshold);

    py::object frame_cls = bridge::import_attr("pandas", "DataFrame");
    py::list segments, aggregates;
    segments.append(segment);
    aggregates.append(aggregate);
    return py::make_tuple(frame_cls(segments), frame_cls(issues), frame_cls(aggregates));
}

void init(bridge::Module &m) {
    m.attr("__doc__") = "The data-pattern test";
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.tamrix_tests.base_test",
                         {"TamrixV2Test"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.scanner", {"AbstractDataState"});
    m.attr("pd") = bridge::import_module("pandas");

    ClassDef("PandasLogicTest")
        .bases("TamrixV2Test")
        .doc("Checks one logical rule over the rows of a captured frame and reports every row "
             "that breaks it")
        .attr("name", py::str("pandas_logic_test"))
        .method(Function("__call__", "self, dataset: AbstractDataState, rule_logic: str, **kwargs")
                    .returns("tuple[pd.DataFrame, pd.DataFrame, pd.DataFrame]")
                    .doc("Answer (segments, issues, issue summary) for the rows of `dataset` "
                         "that break `rule_logic`")
                    .impl([](py::object self, py::object dataset, py::object rule_logic,
                             py::kwargs) { return run(self, dataset, rule_logic); }))
        .build(m);
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::implementations::tamrix_tests::tests::pandas_logic_test
