// tamrix_helmsy.engine.utils.code_utils: splicing proposed code fixes into a source text and
// checking the result.
//
// A text is handled as its lines, each keeping its own line boundary (the host's
// `splitlines(keepends=True)`), so joining them gives the text back unchanged and a fix never
// converts the file's line endings. A multi-line fix is indented by the code before its region
// only when that code is blank: after `result = ` the later lines of a fix stand on their own.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::utils::code_utils {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

py::list split_lines(py::handle text) { return text.attr("splitlines")(true); }

py::str join(const py::list &lines) { return py::str("").attr("join")(lines); }

// True for an empty prefix or one of white space only (the host's `isspace`).
bool blank(py::handle prefix) {
    return py::len(prefix) == 0 || bridge::truthy(prefix.attr("isspace")());
}

py::object slice(py::handle text, py::object start, py::object stop) {
    return text[bridge::builtin("slice")(start, stop)];
}

// `lines` with lines s to e (1-based, inclusive) replaced by `fix`, placed between the first cs
// characters of line s and the rest of line e from character ce on.
py::list splice(const py::list &lines, long s, long e, py::object cs, py::object ce,
                py::object fix) {
    py::object prefix = slice(lines[static_cast<std::size_t>(s - 1)], py::none(), cs);
    py::object suffix = slice(lines[static_cast<std::size_t>(e - 1)], ce, py::none());
    py::list fix_lines = split_lines(fix);
    if (fix_lines.empty()) {
        fix_lines.append(py::str(""));
    }
    const bool every_line = blank(prefix) && fix_lines.size() >= 2;
    py::list replacement;
    for (std::size_t i = 0; i < fix_lines.size(); ++i) {
        py::object line = fix_lines[i];
        replacement.append(i == 0 || every_line ? py::object(prefix + line) : line);
    }
    const std::size_t last = replacement.size() - 1;
    replacement[last] = py::object(replacement[last]) + suffix;

    py::list out;
    for (long i = 0; i < s - 1; ++i) {
        out.append(lines[static_cast<std::size_t>(i)]);
    }
    for (py::handle line : replacement) {
        out.append(line);
    }
    for (std::size_t i = static_cast<std::size_t>(e); i < lines.size(); ++i) {
        out.append(lines[i]);
    }
    return out;
}

bool in_lines(long line, std::size_t count) {
    return line >= 1 && static_cast<std::size_t>(line) <= count;
}

py::str apply_code_fix(py::object full_original_code, py::object code_fix, long start_line,
                       py::object start_column, long end_line, py::object end_column) {
    py::list lines = split_lines(full_original_code);
    if (!in_lines(start_line, lines.size()) || !in_lines(end_line, lines.size())) {
        bridge::raise(PyExc_IndexError, "list index out of range");
    }
    return join(splice(lines, start_line, end_line, start_column, end_column, code_fix));
}

py::str apply_multiline_code_fix(py::object full_original_code, py::object code_fixes,
                                 py::object code_fix_regions) {
    if (py::len(code_fixes) != py::len(code_fix_regions)) {
        bridge::raise_value_error("code_fix_list and code_fix_regions must have same length");
    }
    // Equal regions: the id that comes last wins.
    py::dict id_of_region;
    for (auto [fix_id, region] : py::dict(code_fix_regions)) {
        id_of_region[region] = fix_id;
    }
    py::set kept_ids;
    for (auto [region, fix_id] : id_of_region) {
        kept_ids.add(fix_id);
    }
    struct Fix {
        py::object text;
        py::object region;
        py::tuple order;
    };
    std::vector<Fix> fixes;
    for (auto [fix_id, text] : py::dict(code_fixes)) {
        if (!kept_ids.contains(fix_id)) {
            continue;
        }
        py::object region = code_fix_regions[fix_id];
        fixes.push_back(Fix{py::reinterpret_borrow<py::object>(text), region,
                            py::make_tuple(region.attr("start_line"), region.attr("start_column"),
                                           region.attr("end_line"), region.attr("end_column"))});
    }
    std::stable_sort(fixes.begin(), fixes.end(),
                     [](const Fix &a, const Fix &b) { return a.order < b.order; });

    py::object text = full_original_code;
    long offset = 0;
    for (const Fix &fix : fixes) {
        const long s = py::cast<long>(fix.region.attr("start_line")) + offset;
        const long e = py::cast<long>(fix.region.attr("end_line")) + offset;
        py::list lines = split_lines(text);
        if (!in_lines(s, lines.size()) || !in_lines(e, lines.size())) {
            bridge::raise_value_error("Line numbers out of bounds: " + std::to_string(s) + "-" +
                                      std::to_string(e));
        }
        py::list spliced = splice(lines, s, e, fix.region.attr("start_column"),
                                  fix.region.attr("end_column"), fix.text);
        text = join(spliced);
        // Count the lines the splice really produced: a fix that ends with a line break before
        // a non-empty suffix leaves that suffix on a line of its own, one more than the fix has.
        offset += static_cast<long>(py::len(split_lines(text))) - static_cast<long>(lines.size());
    }
    return text;
}

py::tuple verify_code(py::object code_str) {
    py::object string_io = bridge::import_attr("io", "StringIO");
    py::object warnings = string_io();
    py::object errors = string_io();
    py::object reporter = bridge::import_attr("pyflakes.reporter", "Reporter")(warnings, errors);
    py::object count =
        bridge::import_attr("pyflakes.api", "check")(code_str, "<code string>", reporter);
    return py::make_tuple(count, errors.attr("getvalue")(), warnings.attr("getvalue")());
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Application of code fixes to source text and static checks of the result.";
    bridge::import_names(m, "typing", {"Mapping", "Tuple"});

    bridge::make_dataclass(
        m,
        ClassDef("CodeFixRegion")
            .doc("A region of source text that a code fix replaces: lines are 1-based, columns "
                 "0-based, the end column just after the region's last character.")
            .field("code", "str")
            .field("start_line", "int")
            .field("start_column", "int")
            .field("end_line", "int")
            .field("end_column", "int")
            // Regions at one place hash alike whatever text they were read with; equality still
            // compares the text too.
            .method(Function("__hash__", "self").impl([](py::object self) {
                return py::hash(py::make_tuple(self.attr("start_line"), self.attr("start_column"),
                                               self.attr("end_line"), self.attr("end_column")));
            })),
        py::dict("frozen"_a = true));

    bridge::def(m, Function("apply_code_fix", "full_original_code: str, code_fix: str, "
                                              "start_line: int, start_column: int, "
                                              "end_line: int, end_column: int")
                       .returns("str")
                       .doc("The source text with one region replaced by `code_fix`.")
                       .impl(&apply_code_fix));
    bridge::def(m, Function("apply_multiline_code_fix",
                            "full_original_code: str, code_fixes: Mapping[int, str], "
                            "code_fix_regions: Mapping[int, CodeFixRegion]")
                       .returns("str")
                       .doc("The source text with every fix applied at its region, in source "
                            "order, each region shifted by the lines earlier fixes added or "
                            "removed.")
                       .impl(&apply_multiline_code_fix));
    bridge::def(m, Function("verify_code", "code_str: str")
                       .returns("Tuple[int, str, str]")
                       .doc("Check source text with pyflakes; returns (message count, error text, "
                            "warning text).")
                       .impl(&verify_code));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.utils.code_utils",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::utils::code_utils
