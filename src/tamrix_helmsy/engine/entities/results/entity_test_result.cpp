// tamrix_helmsy.engine.entities.results.entity_test_result: the outcome of one run of a
// configured test, with its three result tables, its dictionary and JSON forms for the editor
// and the test log, and the summaries the agents and root-cause results read.
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/db/database_internal.hpp"

namespace tamrix_helmsy::engine::entities::results::entity_test_result {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kNoResults = "No compatible results found";

bool is_frame(py::handle value) {
    return py::isinstance(value, bridge::import_attr("pandas", "DataFrame"));
}

py::object member(py::handle result, int index) { return result[py::int_(index)]; }

py::object time_form(py::handle time) {
    return time.is_none() ? py::str("") : py::str(time.attr("strftime")("%d%m%Y%H%M%S"));
}

// A table in record orientation: the frame's own list of row dictionaries, or its JSON writer's
// rows parsed back into plain values (missing values become null there).
py::object records(py::handle table, bool json) {
    if (json) {
        return bridge::import_attr("json", "loads")(table.attr("to_json")("orient"_a = "records"));
    }
    return table.attr("to_dict")("orient"_a = "records");
}

py::object result_form(py::handle result, bool json) {
    if (!py::isinstance<py::tuple>(result)) {
        return py::reinterpret_borrow<py::object>(result);
    }
    py::dict out;
    py::object segments = member(result, 0);
    out["segments"] = is_frame(segments)
                          ? records(segments.attr("drop")("columns"_a = "mask"), json)
                          : py::dict();
    for (auto [key, index] : {std::pair{"issues", 1}, std::pair{"issue_summary", 2}}) {
        py::object table = member(result, index);
        out[key] = is_frame(table) ? records(table, json) : py::object(py::dict());
    }
    return out;
}

// The ten keys of both output forms, after the issue summary is prepared. The dictionary form
// holds the record's own parameters and configuration; the JSON form holds tables as their JSON
// writer's rows and the configuration as its JSON dump, parsed back.
py::dict output_form(py::handle self, bool json) {
    self.attr("format_issue_summary")();
    py::dict out;
    out["run_id"] = py::str(self.attr("run_id"));
    out["test_name"] = self.attr("test_name");
    out["test_params"] = self.attr("test_params");
    out["test_started"] = time_form(self.attr("test_started"));
    out["test_finished"] = time_form(self.attr("test_finished"));
    out["test_ran"] = self.attr("test_ran");
    out["result"] = result_form(self.attr("result"), json);
    out["pipeline"] = self.attr("pipeline");
    out["project"] = self.attr("project");
    py::object config = self.attr("rca_config");
    out["rca_config"] =
        !json || config.is_none()
            ? config
            : bridge::import_attr("json", "loads")(config.attr("model_dump_json")());
    return out;
}

// Replaces each value of the named column by its __name__, as one step: a value without a
// name leaves the whole column as it was.
void name_column(py::handle summary, const char *column) {
    if (!summary.attr("columns").contains(column)) {
        return;
    }
    py::object mapped;
    try {
        mapped =
            summary[column].attr("map")(bridge::import_attr("operator", "attrgetter")("__name__"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        return;
    }
    summary[column] = mapped;
}

constexpr const char *kSummaryDoc =
    "The test's details with a summary of its first issue, the terminal features and whether "
    "they are grouped";

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Test result records";
    // The annotations name pandas, the result records and the configurations only as text, so
    // loading the module does not load them.
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"Any", "Dict", "Optional", "Set", "Tuple"});
    bridge::import_names(m, "uuid", {"UUID"});
    bridge::import_names(m, "datetime", {"datetime"});

    bridge::make_dataclass(
        m, ClassDef("EntityTestResult")
               .doc("The outcome of one run of a configured test")
               .field("run_id", "UUID")
               .field("test_name", "str")
               .field("test_params", "Dict[str, Any]")
               .field("test_started", "Optional[datetime]")
               .field("test_finished", "Optional[datetime]", py::none())
               .field("test_ran", "bool", py::bool_(false))
               .field("result", "Optional[Tuple[Any, pd.DataFrame, pd.DataFrame]]", py::none())
               .field("pipeline", "Optional[str]", py::none())
               .field("project", "Optional[str]", py::none())
               .field("rca_config", "Optional[RCAConfig]", py::none())
               .field("test", "Optional[EntityTest]", py::none())
               .method(Function("__hash__", "self").returns("int").impl([](py::object self) {
                   return py::hash(self.attr("run_id").attr("int"));
               }))
               .method(Function("format_issue_summary", "self")
                           .returns("None")
                           .doc("Replace the metric and measure functions of the issue summary by "
                                "their names, in place")
                           .impl([](py::object self) {
                               py::object result = self.attr("result");
                               if (!py::isinstance<py::tuple>(result)) {
                                   return;
                               }
                               py::object summary = member(result, 2);
                               if (!is_frame(summary)) {
                                   return;
                               }
                               name_column(summary, "metric");
                               name_column(summary, "measure");
                           }))
               .method(Function("to_dict", "self")
                           .returns("Dict[str, Any]")
                           .doc("The dictionary form, tables as lists of row dictionaries")
                           .impl([](py::object self) { return output_form(self, false); }))
               // Strict JSON: the editor's parser refuses NaN and Infinity, so non-finite numbers
               // are written as null, as the tables' own writer does.
               .method(Function("to_json", "self")
                           .returns("str")
                           .doc("The JSON text sent to the editor")
                           .impl([](py::object self) {
                               py::object strict = core::db::replace_non_finite(
                                   output_form(self, true), core::db::NonFinite::Null);
                               return bridge::import_attr("json", "dumps")(strict,
                                                                           "allow_nan"_a = false);
                           }))
               .method(Function("number_of_issues", "self")
                           .returns("int")
                           .doc("How many issues the run found")
                           .impl([](py::object self) -> size_t {
                               py::object result = self.attr("result");
                               if (result.is_none()) {
                                   return 0;
                               }
                               py::object issues = member(result, 1);
                               return is_frame(issues) ? py::len(issues) : 0;
                           }))
               .method(Function("get_results_features", "self")
                           .returns("Set[str]")
                           .doc("The features that the issues name")
                           .impl([](py::object self) {
                               py::set features;
                               py::object result = self.attr("result");
                               if (result.is_none()) {
                                   return features;
                               }
                               py::object issues = member(result, 1);
                               if (is_frame(issues) && issues.attr("columns").contains("feature")) {
                                   for (py::handle value : issues["feature"]) {
                                       if (!value.is_none()) {
                                           features.add(value);
                                       }
                                   }
                               }
                               return features;
                           }))
               .method(Function("get_test_results_summary",
                                "self, terminal_features_set: Optional[Set[str]] = None, "
                                "features_grouped: bool = False")
                           .returns("Dict[str, Any]")
                           .doc(kSummaryDoc)
                           .impl([](py::object self, py::object terminal_features_set,
                                    py::object features_grouped) -> py::object {
                               py::object test = self.attr("test");
                               if (test.is_none()) {
                                   return py::dict();
                               }
                               py::object details = test.attr("get_test_details")();
                               py::object result = self.attr("result");
                               py::object summary = py::str(kNoResults);
                               if (!result.is_none() && is_frame(member(result, 2))) {
                                   py::object first = member(result, 2).attr("iloc")[py::int_(0)];
                                   py::dict found;
                                   found["issue"] = first["name"];
                                   found["features"] =
                                       py::make_tuple(bridge::builtin("list")(first["features"]));
                                   found["measure"] = py::make_tuple(first["measure"]);
                                   py::object issues = member(result, 1);
                                   if (is_frame(issues)) {
                                       // Not every test's issues table measures against a
                                       // threshold: what it lacks is left out of the summary
                                       // (as a missing issues table is), not a failure that
                                       // ends the code-fix query of every other test.
                                       py::object row = issues.attr("iloc")[py::int_(0)];
                                       py::object columns = issues.attr("columns");
                                       if (columns.contains("value")) {
                                           found["value"] = row["value"];
                                       }
                                       if (columns.contains("threshold")) {
                                           found["thresholds"] = row["threshold"];
                                       }
                                   }
                                   summary = found;
                               }
                               details["results_summary"] = summary;
                               details["terminal_features_set"] = terminal_features_set;
                               details["features_grouped"] = features_grouped;
                               return details;
                           })));
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.entities.results.entity_test_result", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::entities::results::entity_test_result
