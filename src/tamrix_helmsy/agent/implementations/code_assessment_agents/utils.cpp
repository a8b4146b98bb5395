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

// What the rules read of one line, from its code points: the leading white space (the
// interpreter's own notion, as `str.lstrip` strips it) and the text after it.
struct Line {
    Py_ssize_t indent = 0;
    bool blank = true;   // nothing but white space, or nothing at all
    Py_UCS4 last = 0;    // the line's last character (when not blank)
    bool header = false; // begins, after its indentation, with "def ", "class " or "for"
};

bool starts_with(PyObject *text, Py_ssize_t from, Py_ssize_t length, const char *prefix) {
    for (Py_ssize_t i = 0; prefix[i] != '\0'; ++i) {
        if (from + i >= length ||
            PyUnicode_READ_CHAR(text, from + i) != static_cast<unsigned char>(prefix[i])) {
            return false;
        }
    }
    return true;
}

Line read_line(PyObject *text) {
    Line line;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    while (line.indent < length && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text, line.indent))) {
        ++line.indent;
    }
    line.blank = line.indent == length;
    if (!line.blank) {
        line.last = PyUnicode_READ_CHAR(text, length - 1);
        line.header = starts_with(text, line.indent, length, "def ") ||
                      starts_with(text, line.indent, length, "class ") ||
                      starts_with(text, line.indent, length, "for");
    }
    return line;
}

bool opens(const Line &line) {
    return !line.blank &&
           (line.last == '\\' || line.last == '(' || line.last == '[' || line.last == '{');
}

bool closes(const Line &line) {
    return !line.blank && (line.last == ')' || line.last == ']' || line.last == '}');
}

py::tuple batch_code(py::object code, py::object batch_size) {
    const py::str newline("\n");
    py::list lines = code.attr("split")(newline);
    py::list batches;
    py::list line_numbers;
    line_numbers.append(py::int_(1));
    Py_ssize_t batch_start = 0; // the index of the first line of the batch under construction
    Py_ssize_t current_indent = 0;
    bool in_multiline = false;

    auto close_batch = [&](Py_ssize_t end) {
        py::object slice =
            py::reinterpret_steal<py::object>(PyList_GetSlice(lines.ptr(), batch_start, end));
        if (!slice) {
            throw py::error_already_set();
        }
        batches.append(newline.attr("join")(slice));
        batch_start = end;
    };

    // A plain integer size is compared here; anything else as the interpreter compares it
    // (a size that is no number fails at the first comparison).
    int overflow = 0;
    const long long size = PyLong_CheckExact(batch_size.ptr())
                               ? PyLong_AsLongLongAndOverflow(batch_size.ptr(), &overflow)
                               : 0;
    const bool plain = PyLong_CheckExact(batch_size.ptr());
    auto full = [&](Py_ssize_t held) {
        if (!plain) {
            return bridge::compare(py::int_(held), batch_size, Py_GE);
        }
        return overflow == 0 ? held >= size : overflow < 0;
    };

    const Py_ssize_t count = static_cast<Py_ssize_t>(py::len(lines));
    for (Py_ssize_t i = 0; i < count; ++i) {
        const Line line = read_line(PyList_GET_ITEM(lines.ptr(), i));
        if (opens(line)) {
            in_multiline = true;
        }
        // Full, outside a continued statement, and not deeper than the last header line.
        if (full(i + 1 - batch_start) && !in_multiline && line.indent <= current_indent) {
            close_batch(i + 1);
            line_numbers.append(py::int_(i + 2));
        }
        if (line.header) {
            current_indent = line.indent;
        } else if (line.blank) {
            current_indent = 0;
        }
        if (in_multiline && closes(line)) {
            in_multiline = false;
        }
    }
    if (batch_start < count) {
        close_batch(count);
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
