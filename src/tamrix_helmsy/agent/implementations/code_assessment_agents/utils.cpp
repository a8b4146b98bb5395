// tamrix_helmsy.agent.implementations.code_assessment_agents.utils: cutting a source text into
// batches of whole lines for the assessment agents.
//
// The cut points come from a few textual rules, in one pass and without parsing: a batch ends
// only once it holds at least the target number of lines, never inside a statement that a line
// continues with an open bracket or a backslash at its end, and never on a line indented deeper
// than the last line that began with def, class or for (a blank line resets that reference).
// The batches joined with line feeds give the source back exactly.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::agent::implementations::code_assessment_agents::utils {

namespace py = pybind11;
using bridge::Function;

namespace {

bool ends_with_any(const py::str &text, const char *characters) {
    if (py::len(text) == 0) {
        return false;
    }
    py::object last = text[py::int_(-1)];
    return bridge::truthy(py::str(characters).attr("__contains__")(last));
}

bool starts_with_header(const py::str &stripped) {
    for (const char *prefix : {"def ", "class ", "for"}) {
        if (bridge::truthy(stripped.attr("startswith")(prefix))) {
            return true;
        }
    }
    return false;
}

py::tuple batch_code(py::object code, py::object batch_size) {
    py::list batches;
    py::list line_numbers;
    line_numbers.append(py::int_(1));
    py::list current_batch;
    Py_ssize_t current_indent = 0;
    bool in_multiline = false;
    py::str newline("\n");

    py::list lines = code.attr("split")(newline);
    Py_ssize_t number = 0;
    for (py::handle handle : lines) {
        ++number;
        py::str line = py::reinterpret_borrow<py::str>(handle);
        py::str stripped = line.attr("lstrip")();
        Py_ssize_t indent = static_cast<Py_ssize_t>(py::len(line) - py::len(stripped));

        if (ends_with_any(stripped, "\\([{")) {
            in_multiline = true;
        }
        current_batch.append(line);

        // Full (a batch size that is no number fails here, as the comparison does), outside a
        // continued statement, and not deeper than the last header line.
        if (bridge::compare(py::int_(py::len(current_batch)), batch_size, Py_GE) && !in_multiline &&
            indent <= current_indent) {
            batches.append(newline.attr("join")(current_batch));
            current_batch = py::list();
            line_numbers.append(py::int_(number + 1));
        }

        if (starts_with_header(stripped)) {
            current_indent = indent;
        } else if (py::len(stripped) == 0) {
            current_indent = 0;
        }

        if (in_multiline && ends_with_any(stripped, ")]}")) {
            in_multiline = false;
        }
    }
    if (py::len(current_batch) > 0) {
        batches.append(newline.attr("join")(current_batch));
    }
    return py::make_tuple(batches, line_numbers);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Cutting a source text into batches of whole lines.";
    bridge::import_names(m, "typing", {"List", "Tuple"});
    bridge::def(m, Function("batch_code", "code: str, batch_size: int")
                       .returns("Tuple[List[str], List[int]]")
                       .doc("Cut code into consecutive batches of at least batch_size lines "
                            "(the last may be shorter), never inside a bracketed or "
                            "backslash-continued statement nor deeper than the last def, class "
                            "or for line; returns the batches and the number of each batch's "
                            "first line (with one surplus entry when the last line closes a "
                            "batch).")
                       .impl(&batch_code));
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.agent.implementations.code_assessment_agents.utils", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::agent::implementations::code_assessment_agents::utils
