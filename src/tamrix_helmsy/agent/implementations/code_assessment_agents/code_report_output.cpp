// tamrix_helmsy.agent.implementations.code_assessment_agents.code_report_output: the six-section
// code-quality report that the assessment agents ask the language model for. Its field
// descriptions and class text make up the output schema the model fills in, so they are part of
// what the model reads.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::agent::implementations::code_assessment_agents::code_report_output {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;

namespace {

constexpr const char *kReportDoc =
    "A Pydantic model class representing the output for code assessment reports.\n"
    "\n"
    "This class defines the schema for comprehensive code review reports with\n"
    "various sections covering different aspects of the code analysis.\n"
    "\n"
    "Attributes:\n"
    "    summary: Overall summary of the code assessment.\n"
    "    immediate_fixes: List of urgent issues that need immediate attention.\n"
    "    lineage_review: Analysis of lineage.\n"
    "    code_quality_and_maintain: Evaluation of code quality and maintainability\n"
    "        aspects.\n"
    "    model_and_analysis: Assessment of models.\n"
    "    efficiency: Analysis of code performance and optimization opportunities.";

struct Section {
    const char *field;
    const char *description;
};

constexpr Section kSections[] = {
    {"summary", "Summary"},
    {"immediate_fixes", "Immediate Fixes"},
    {"lineage_review", "Analysis of Lineage"},
    {"code_quality_and_maintain", "Code Quality and Maintainability"},
    {"model_and_analysis", "Assessment of Models"},
    {"efficiency", "Analysis of Performance and Optimization Opportunities"},
};

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The code-quality report of the assessment agents.";
    bridge::import_names(m, "pydantic", {"BaseModel", "Field"});
    ClassDef report("CodeReportOutput");
    report.bases("BaseModel").doc(kReportDoc);
    for (const Section &section : kSections) {
        report.field(section.field, "str", m.attr("Field")("description"_a = section.description));
    }
    report.build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.agent.implementations.code_assessment_agents.code_report_output",
    bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::agent::implementations::code_assessment_agents::code_report_output
