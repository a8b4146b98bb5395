// tamrix_helmsy.engine.anomaly_detection.detectors.llm_data_profiler.llm_data_profiler: a language
// model judges mined data-pattern tests. The tests, as mappings, lose their repeats by
// description, get fresh rule ids, go to the model three per prompt, and come back each with an
// "LLM Validated" flag in its metadata; none is dropped for its verdict. Without a model every
// flag is false and nothing leaves the process.
#include <limits>
#include <string>

#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::anomaly_detection::detectors::llm_data_profiler::
    llm_data_profiler {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
using O = py::object;

namespace {

constexpr const char *kModule =
    "tamrix_helmsy.engine.anomaly_detection.detectors.llm_data_profiler.llm_data_profiler";

constexpr const char *kBetween = "expect_column_values_to_be_between";

// The fixed head of the evaluation prompt; the rule lines follow its last line.
constexpr const char *kPromptHead =
    "Use common sense to evaluate each rule. Extract 'Confidence:', 'Support:' and 'rule id:' "
    "values from the text.\n"
    "\n"
    "                    Ensure that the output is in the following format:\n"
    "                    ```json\n"
    "                    {\n"
    "                    \"rule_evaluations\": [\n"
    "                        {\n"
    "                        \"rule id\": <str>,\n"
    "                        \"evaluation\": \"valid\" or \"not valid\",\n"
    "                        \"explanation\": \"Common-sense reasoning.\",\n"
    "                        \"confidence\": <float>,\n"
    "                        \"support\": <float>\n"
    "                        }\n"
    "                    ]\n"
    "                    }\n"
    "                    ```\n"
    "\n"
    "                    ";

void log(const char *level, const std::string &text) {
    bridge::import_attr("logging", "getLogger")(kModule).attr(level)(text);
}

O get(O mapping, const char *key, O fallback) { return mapping.attr("get")(key, fallback); }

bool equals(py::handle a, const char *text) { return bridge::compare(a, py::str(text), Py_EQ); }

py::list as_list(O items) {
    py::list out;
    for (auto item : items) {
        out.append(item);
    }
    return out;
}

O summary(O self) {
    log("debug", "[DataProfiler] Generating dataset summary...");
    O pd = bridge::pandas();
    O is_numeric = bridge::import_attr("pandas.api.types", "is_numeric_dtype");
    O frame = self.attr("df");
    py::list records;
    for (auto label : frame.attr("columns")) {
        O column = frame[label];
        py::dict record;
        record["Column Name"] = label;
        record["Data Type"] = py::str(column.attr("dtype"));
        if (bridge::truthy(is_numeric(column))) {
            O mean = column.attr("mean")();
            // A nullable column without values has the missing marker for a mean, which no
            // number format takes: it reads as nan, as a float column's does.
            if (mean.is(pd.attr("NA"))) {
                mean = py::float_(std::numeric_limits<double>::quiet_NaN());
            }
            record["Mean"] = bridge::builtin("format")(mean, ".2f");
        } else {
            record["Mean"] = "N/A";
        }
        records.append(record);
    }
    // The cells stay the texts made here: left to itself the table writer would read "0.50"
    // back as a number and print it as 0.5.
    return pd.attr("DataFrame")(records).attr("to_markdown")("index"_a = false,
                                                             "disable_numparse"_a = true);
}

O rewrite(O rule) {
    O desc = get(rule, "description", py::str(""));
    O name = get(rule, "name", py::str(""));
    O params = get(rule, "parameters", py::dict());
    if (!equals(name, kBetween) || !py::isinstance<py::str>(desc)) {
        return desc;
    }
    O low = get(params, "min_value", py::none());
    O high = get(params, "max_value", py::none());
    if (low.is_none() || high.is_none()) {
        return desc;
    }
    // A literal replacement: the bounds' text is never read as a pattern or as escapes.
    O phrase = py::str("to be between " + bridge::str(low) + " and " + bridge::str(high));
    return desc.attr("replace")("to satisfy the condition", phrase);
}

O prompt(O self, O rules) {
    log("debug", "[DataProfiler] Generating rule evaluation prompt...");
    py::list lines;
    Py_ssize_t i = 0;
    for (auto item : rules) {
        O rule = py::reinterpret_borrow<O>(item);
        O text = rewrite(rule);
        if (text.is_none() || !bridge::truthy(text)) {
            text = py::str("No description");
        }
        O id = get(rule, "rule_id", py::str(std::to_string(i)));
        lines.append(py::str("Rule " + bridge::str(id) + ": " + bridge::str(text)));
        ++i;
    }
    O section = py::str("\n").attr("join")(lines);
    O text = (py::str(kPromptHead) + section).attr("strip")();
    return bridge::import_attr("re", "sub")("(?m)^[ \\t]+$", "", text);
}

// The model's verdicts on `rules`, as its answer gives them; an empty list when there is no
// model or anything goes wrong between the prompt and the parsed answer.
O evaluate(O self, O rules) {
    log("info", "[DataProfiler] Evaluating rule validity via LLM...");
    O llm = self.attr("llm");
    if (llm.is_none()) {
        log("info", "No LLM backend.");
        return py::list();
    }
    try {
        O answer = llm.attr("send_prompt")(self.attr("generate_rule_evaluation_prompt")(rules));
        log("debug", bridge::str(py::str("Obtained response \n ") + answer));
        O start = answer.attr("find")("{");
        O end = answer.attr("rfind")("}") + py::int_(1);
        if (bridge::compare(start, py::int_(-1), Py_EQ) ||
            bridge::compare(end, py::int_(0), Py_EQ)) {
            log("info", "[DataProfiler] No valid JSON from LLM response.");
            return py::list();
        }
        O parsed = bridge::import_attr("json", "loads")(answer[py::slice(start, end, py::none())]);
        O result = parsed.attr("get")("rule_evaluations", py::list());
        log("info", "[DataProfiler] Received rule evaluations from LLM");
        return result;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        log("info", "[DataProfiler] Error with LLM: " + bridge::str(e.value()));
        return py::list();
    }
}

py::list clean(O self, O expectations) {
    log("info", "[DataProfiler] Enhanced rule cleaning on " +
                    bridge::str(bridge::builtin("len")(expectations)) + " rules.");
    // Walking from the end, a repeated description replaces the kept mapping in its place, so
    // each description keeps its first mapping at the place of its last one.
    py::dict table;
    for (auto item : bridge::builtin("reversed")(expectations)) {
        O rule = py::reinterpret_borrow<O>(item);
        table[get(rule, "description", py::str(""))] = rule;
    }
    py::list kept = as_list(table.attr("values")());
    O uuid4 = bridge::import_attr("uuid", "uuid4");
    for (auto rule : kept) {
        rule[py::str("rule_id")] = py::str(uuid4());
    }
    log("info", "[DataProfiler] Cleaned " + std::to_string(py::len(kept)) + " rules.");
    return kept;
}

py::list batches(O, O rules, O batch_size) {
    log("info", "[DataProfiler] Batching rules into " + bridge::str(batch_size) + "-sized chunks.");
    py::list out;
    O starts = bridge::builtin("range")(0, bridge::builtin("len")(rules), batch_size);
    for (auto start : starts) {
        O from = py::reinterpret_borrow<O>(start);
        out.append(rules[py::slice(from, from + batch_size, py::none())]);
    }
    return out;
}

py::list evaluate_batches(O self, O rules, O batch_size) {
    log("info", "[DataProfiler] Evaluating rules in batches.");
    py::list combined;
    for (auto batch : self.attr("batch_rules")(rules, batch_size)) {
        for (auto evaluation : self.attr("evaluate_rule_validity")(batch)) {
            combined.append(evaluation);
        }
    }
    return combined;
}

py::list join(O evaluations, O expectations) {
    py::dict verdicts;
    for (auto item : evaluations) {
        O evaluation = py::reinterpret_borrow<O>(item);
        verdicts[get(evaluation, "rule id", py::str("None"))] =
            py::bool_(equals(get(evaluation, "evaluation", py::str("not valid")), "valid"));
    }
    py::list out;
    for (auto item : expectations) {
        O copy = bridge::builtin("dict")(item);
        if (copy.contains("metadata")) {
            copy[py::str("metadata")][py::str("LLM Validated")] =
                verdicts.attr("get")(get(copy, "rule_id", py::str("none")), py::bool_(false));
        }
        copy.attr("pop")("rule_id", py::none());
        out.append(copy);
    }
    return out;
}

O verify(O evaluations) {
    const O limit = py::float_(0.2);
    for (auto item : evaluations) {
        O evaluation = py::reinterpret_borrow<O>(item);
        O verdict = get(evaluation, "evaluation", py::str("not valid"));
        if (!equals(verdict, "not valid")) {
            continue;
        }
        if (bridge::compare(get(evaluation, "confidence", py::float_(0.0)), limit, Py_GT) ||
            bridge::compare(get(evaluation, "support", py::float_(0.0)), limit, Py_GT)) {
            evaluation[py::str("evaluation")] = "valid";
        }
    }
    return evaluations;
}

O filter_expectations(O expectations, O profiler) {
    O cleaned = profiler.attr("rules_cleaner_enhanced")(expectations);
    // Without a model the cleaned tests stand in for the verdicts: they carry no "rule id", so
    // every flag comes out false.
    O evaluations = profiler.attr("llm").is_none()
                        ? cleaned
                        : O(profiler.attr("evaluate_rules_validity_batch")(cleaned));
    log("info", "Evaluation Rules = " + bridge::str(evaluations));
    return profiler.attr("join_rules_with_expectations")("rule_evaluations"_a = evaluations,
                                                         "expectations"_a = cleaned);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Language-model validation of mined data-pattern tests";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"Any", "Optional"});
    bridge::import_names(m,
                         "tamrix_helmsy.engine.anomaly_detection.detectors.llm_data_profiler."
                         "abstract_llm",
                         {"LLM", "LLMProvider"});
    bridge::lazy_exports(m, {{"pd", "pandas:"}});

    ClassDef("DataProfiler")
        .doc("Asks a language model to judge mined data-pattern tests, three per prompt, and "
             "flags each test \"LLM Validated\" in its metadata.")
        .method(Function("__init__", "self, df: pd.DataFrame, llm: Optional[LLM] = None")
                    .doc("Keep the frame and the model; without one, the provider's model (which "
                         "may be none).")
                    .impl([](O self, O df, O llm) {
                        self.attr("df") = df;
                        self.attr("llm") =
                            llm.is_none()
                                ? O(bridge::import_attr("tamrix_helmsy.engine.anomaly_detection."
                                                        "detectors.llm_data_profiler.abstract_llm",
                                                        "LLMProvider")
                                        .attr("get_instance")())
                                : llm;
                    }))
        .method(Function("generate_dataset_summary", "self")
                    .returns("str")
                    .doc("A Markdown table of the frame's columns: name, data type and mean.")
                    .impl(&summary))
        .staticmethod(Function("_rewrite_rule_description", "rule: dict[str, Any]")
                          .returns("str")
                          .doc("The rule's description, with the range of a between-test "
                               "written out.")
                          .impl(&rewrite))
        .method(Function("generate_rule_evaluation_prompt", "self, rules: list[dict[str, Any]]")
                    .returns("str")
                    .doc("The prompt that asks the model to judge the rules.")
                    .impl(&prompt))
        .method(Function("evaluate_rule_validity", "self, rules: list[dict[str, Any]]")
                    .returns("list[dict[str, Any]]")
                    .doc("The model's verdicts on the rules; empty without a model or on any "
                         "failure.")
                    .impl(&evaluate))
        .method(Function("rules_cleaner_enhanced", "self, expectations: list[dict[str, Any]]")
                    .returns("list[dict[str, Any]]")
                    .doc("The tests without repeated descriptions, each given a fresh rule_id.")
                    .impl(&clean))
        .method(Function("batch_rules", "self, rules: list[dict[str, Any]], batch_size: int = 1")
                    .returns("list[list[dict[str, Any]]]")
                    .doc("The rules in consecutive slices of batch_size.")
                    .impl(&batches))
        .method(Function("evaluate_rules_validity_batch",
                         "self, rules: list[dict[str, Any]], batch_size: int = 3")
                    .returns("list[dict[str, Any]]")
                    .doc("The verdicts of every batch of rules, one model call per batch.")
                    .impl(&evaluate_batches))
        .staticmethod(Function("filter_expectations",
                               "expectations: list[dict[str, Any]], profiler: DataProfiler")
                          .returns("list[dict[str, Any]]")
                          .doc("Every distinct test once, flagged \"LLM Validated\" by the "
                               "profiler's model (false without one).")
                          .impl(&filter_expectations))
        .staticmethod(Function("second_order_verifier", "rule_evaluations: list[dict[str, Any]]")
                          .returns("list[dict[str, Any]]")
                          .doc("Turn \"not valid\" verdicts with a confidence or support above "
                               "0.2 into \"valid\", in place; returns the same list.")
                          .impl(&verify))
        .staticmethod(Function("join_rules_with_expectations",
                               "rule_evaluations: list[dict[str, Any]], "
                               "expectations: list[dict[str, Any]]")
                          .returns("list[dict[str, Any]]")
                          .doc("Copies of the tests, each flagged with its rule's verdict and "
                               "without its rule_id.")
                          .impl(&join))
        .build(m);
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace
  // tamrix_helmsy::engine::anomaly_detection::detectors::llm_data_profiler::llm_data_profiler
