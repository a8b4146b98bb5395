// tamrix_helmsy.agent.prompts.pydantic_prompt: the user prompt of a code-fix query. It frames the
// failed test, the datasets and the code snippets that the agent's instructions describe, and
// names the packages the scanned script imports.
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::agent::prompts::pydantic_prompt {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kImportsLeadIn = "These are the packages imported in my script: ";

// The prompt's lines; the imports description goes between "Imports:" and the empty line after.
constexpr const char *kBeforeImports[] = {
    "",
    "The following code snippets (indexed by dataset id) produced datasets that resulted in a "
    "failed test as outlined in the test summary.",
    "",
    "Use the following rules to suggest a code fix.",
    "",
    "1. Fix only the issues shown in the test summary as having their root cause in the test and "
    "associated datasets.",
    "2. If you are unable to identify the root cause issue then consider all issues to have their "
    "root cause in the test and associated",
    "dataset.",
    "3. The suggested code fix should preserve the schema and integrity of any dataframe.",
    "4. Fix the issue at the original lines identified by the code snippet. Keep the code fix as "
    "specific the features (if any)",
    "associated with the issue as possible but under no circumstances violate the schema and "
    "integrity of any dataframes.",
    "",
    "Imports:",
};

constexpr const char *kAfterImports[] = {
    "",
    "Do not reinterpret the metadata; use the summaries exactly as written.",
    "",
    "Output the corrected Python code snippets and a short explanation explaining why the code "
    "was fixed.",
};

py::str create_prompt(py::object imports) {
    std::string text;
    for (const char *line : kBeforeImports) {
        text += line;
        text += '\n';
    }
    if (bridge::truthy(imports)) {
        text += kImportsLeadIn + bridge::str(imports);
    }
    text += '\n';
    for (const char *line : kAfterImports) {
        text += line;
        text += '\n';
    }
    return py::str(text);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The user prompt of a code-fix query.";
    bridge::import_names(m, "tamrix_helmsy.agent.prompts.prompt", {"Prompt"});

    ClassDef("PydanticPrompt")
        .bases("Prompt")
        .doc("The code-fix user prompt: the rules for a fix and the packages the scanned script "
             "imports. PydanticPrompt(imports) is the prompt text itself.")
        .staticmethod(Function("_create_prompt", "imports: str = ''")
                          .returns("str")
                          .doc("The code-fix user prompt for the import text `imports`.")
                          .impl(&create_prompt))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.agent.prompts.pydantic_prompt",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::agent::prompts::pydantic_prompt
