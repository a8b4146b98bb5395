// tamrix_helmsy.agent.implementations.code_assessment_agents.code_looping_agents: the code
// assessment agents. They review a source file batch by batch and carry one code-quality report
// through the batches: each batch's prompt holds the report so far, the batch's line range, its
// code and the metadata of the values the scan captured on those lines, and the model answers
// with a complete new report. The answer to the last batch is the review.
//
// The packaged assessment prompt is read once, when this module loads.
#include <memory>
#include <string>

#include "bridge/continuation.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/agent/implementations/vendors_internal.hpp"

namespace tamrix_helmsy::agent::implementations::code_assessment_agents::code_looping_agents {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr int kDefaultBatchSize = 50;
const std::string kIndent(12, ' ');

py::handle module_;

py::object global(const char *name) { return module_.attr(name); }

// The batches of `code` and their first line numbers, paired by position (a surplus line number
// has no batch and is left out).
struct Batches {
    py::list texts;
    py::list first_lines;
    size_t count = 0;
};

Batches cut(py::object code, py::object batch_size) {
    py::tuple pair = global("batch_code")("code"_a = code, "batch_size"_a = batch_size);
    Batches batches{pair[0], pair[1]};
    batches.count = std::min(py::len(batches.texts), py::len(batches.first_lines));
    return batches;
}

// The prompt of batch `index`: the report so far (`str` of the previous run result, "None" for
// the first batch), the batch's line range, its code and the metadata of the states captured on
// its lines.
py::str batch_prompt(const Batches &batches, size_t index, py::handle scan_results,
                     py::handle report) {
    py::str text = batches.texts[index];
    py::object first = batches.first_lines[index];
    py::object last = first + text.attr("count")("\n");
    py::list metadata;
    for (py::handle state : scan_results.attr("values")) {
        py::object line_no = state.attr("line_no");
        if (bridge::compare(first, line_no, Py_LE) && bridge::compare(line_no, last, Py_LE)) {
            metadata.append(state.attr("metadata_json")());
        }
    }
    const py::str indent(kIndent);
    return py::str("\n") + indent + py::str("Current Report: ") + py::str(report) +
           py::str("\n\n") + indent + py::str("Batch Line Numbers: ") + py::str(first) +
           py::str(" to ") + py::str(last) + py::str("\n\n") + indent + py::str("Code Snippet:\n") +
           indent + text + py::str("\n\n") + indent + py::str("Scan Results Metadata:\n") + indent +
           py::str(metadata) + py::str("\n") + indent;
}

void construct(py::object self, py::object model, py::object custom_system_prompt,
               py::object max_query_retries) {
    py::object prompt =
        custom_system_prompt.is_none() ? self.attr("_system_prompt") : custom_system_prompt;
    // The retry count bounds both the tool and the output retries of a run, as the library's
    // older `retries` did; that keyword is deprecated in the pinned release.
    py::object agent = global("Agent")(
        model, "system_prompt"_a = prompt, "output_type"_a = global("CodeReportOutput"),
        "tool_retries"_a = max_query_retries, "output_retries"_a = max_query_retries);
    self.attr("agent") = agent;
    self.attr("max_query_retries") = max_query_retries;
}

py::object query(py::object self, py::object code, py::object scan_results, py::object batch_size) {
    Batches batches = cut(code, batch_size);
    py::object result = py::none();
    py::object agent = self.attr("agent");
    for (size_t index = 0; index < batches.count; ++index) {
        result = agent.attr("run_sync")(batch_prompt(batches, index, scan_results, result));
    }
    return result;
}

// One review on the running loop: the batches run one after the other, each started when the
// one before it has answered with its report.
struct Review {
    py::object agent, scan_results;
    Batches batches;
};

// The review from batch `index` on, given the report so far: a future of the last run's result
// (or of the first error) while batches are left, else `report` itself. Cancelling the future
// cancels the run in flight.
py::object review_from(const std::shared_ptr<const Review> &review, size_t index,
                       py::object report) {
    if (index >= review->batches.count) {
        return report;
    }
    py::str prompt = batch_prompt(review->batches, index, review->scan_results, report);
    return bridge::chain(review->agent.attr("run")(prompt), [review, index](py::object done) {
        return review_from(review, index + 1, done.attr("result")());
    });
}

py::object query_async(py::object self, py::object code, py::object scan_results,
                       py::object batch_size) {
    auto review = std::make_shared<const Review>(
        Review{self.attr("agent"), scan_results, cut(code, batch_size)});
    if (review->batches.count == 0) {
        return bridge::ready(py::none());
    }
    return review_from(review, 0, py::none());
}

constexpr const char *kQueryParams =
    "self, code: str, scan_results: AbstractCodeScannerResult, batch_size: int = 50";

// A looping agent over one vendor's models: its provider built with the key, its model with the
// name and that provider, handed to the base.
void build_vendor(bridge::Module &m, const char *name, const vendors::Vendor &vendor) {
    const std::string params = std::string("self, api_key: str, model_name: str = '") +
                               vendor.default_model +
                               "', custom_system_prompt: Optional[str] = None, "
                               "max_query_retries: int = 1";
    ClassDef(name)
        .bases("AbstractBaseCodeLoopingAgent")
        .doc(std::string("The code assessment looping agent over ") + vendor.label +
             " models (default \"" + vendor.default_model + "\"), through pydantic-ai's " +
             vendor.model_class + ".")
        .method(Function("__init__", params)
                    .returns("None")
                    .doc(std::string("Build the ") + vendor.label +
                         " provider with api_key and the model named model_name over it, and "
                         "the looping agent over that model.")
                    .impl([&vendor](py::object self, py::object api_key, py::object model_name,
                                    py::object custom_system_prompt, py::object max_query_retries) {
                        py::object provider = bridge::import_attr(
                            vendor.provider_module, vendor.provider_class)("api_key"_a = api_key);
                        py::object model =
                            bridge::import_attr(vendor.model_module, vendor.model_class)(
                                "model_name"_a = model_name, "provider"_a = provider);
                        global("AbstractBaseCodeLoopingAgent")
                            .attr("__init__")(self, "model"_a = model,
                                              "custom_system_prompt"_a = custom_system_prompt,
                                              "max_query_retries"_a = max_query_retries);
                    }))
        .build(m);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Code assessment agents that review a source file batch by batch.";
    module_ = m;
    bridge::import_names(m, "abc", {"ABCMeta"});
    bridge::import_names(m, "typing", {"ClassVar", "Optional"});
    bridge::import_names(m, "pydantic_ai", {"Agent", "AgentRunResult"});
    m.attr("AIModel") = bridge::import_attr("pydantic_ai.models", "Model");
    bridge::import_names(m, "tamrix_helmsy.agent.prompts", {"get_prompt"});
    bridge::import_names(m, "tamrix_helmsy.agent.implementations.code_assessment_agents.utils",
                         {"batch_code"});
    bridge::import_names(
        m, "tamrix_helmsy.agent.implementations.code_assessment_agents.code_report_output",
        {"CodeReportOutput"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.scanner.scan_results",
                         {"AbstractCodeScannerResult"});

    ClassDef("AbstractBaseCodeLoopingAgent")
        .keyword("metaclass", m.attr("ABCMeta"))
        .doc("A code assessment agent over one language model: query and query_async review a "
             "source batch by batch, carrying one CodeReportOutput through the batches, and "
             "return the last batch's run result.")
        .field("_system_prompt", "ClassVar[str]", m.attr("get_prompt")("assessment_system_prompt"))
        .method(Function("__init__", "self, model: AIModel, "
                                     "custom_system_prompt: Optional[str] = None, "
                                     "max_query_retries: int = 1")
                    .returns("None")
                    .doc("Build the agent over model with the packaged assessment prompt (or "
                         "custom_system_prompt when it is not None), CodeReportOutput answers "
                         "and max_query_retries retries.")
                    .impl(&construct))
        .method(Function("query", kQueryParams)
                    .returns("Optional[AgentRunResult[CodeReportOutput]]")
                    .doc("Review code batch by batch with blocking runs; returns the last "
                         "batch's run result, whose output is the report.")
                    .impl(&query))
        .method(Function("query_async", kQueryParams)
                    .returns("Optional[AgentRunResult[CodeReportOutput]]")
                    .doc("Review code batch by batch on the running event loop; returns the "
                         "last batch's run result, whose output is the report.")
                    .coroutine()
                    .impl(&query_async))
        .build(m);

    build_vendor(m, "GoogleCodeLoopingAgent", vendors::kGoogle);
    build_vendor(m, "OpenAICodeLoopingAgent", vendors::kOpenAI);
    build_vendor(m, "AnthropicCodeLoopingAgent", vendors::kAnthropic);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.agent.implementations.code_assessment_agents.code_looping_agents",
    bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::agent::implementations::code_assessment_agents::code_looping_agents
