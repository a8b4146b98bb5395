#include "bridge/sources.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"

namespace bridge {

// The folder of the source tree the module was built from (source_root.cpp, set by the build).
extern const char *const kSourceRoot;

namespace {

using namespace pybind11::literals;

// How far above the recorded line a declaration may begin: the compiler records the line that
// ends the `Function(...)` expression, which may list its parameters over several lines.
constexpr int kDeclarationLookBack = 40;

// Interned file names of toolkit code, by repository path. Held for the life of the process, so
// a code object's file name is recognised by identity.
struct SourceFiles {
    std::unordered_map<std::string, PyObject *> by_path;
    std::unordered_set<PyObject *> names;
    std::unordered_map<std::string, bool> present; // the file exists under the source root
};

SourceFiles &source_files() {
    static auto *files = new SourceFiles();
    return *files;
}

std::string absolute_source(const std::string &path) {
    return std::string(kSourceRoot) + "/" + path;
}

bool source_present(const std::string &path) {
    SourceFiles &files = source_files();
    auto found = files.present.find(path);
    if (found != files.present.end()) {
        return found->second;
    }
    std::error_code error;
    const bool present =
        kSourceRoot[0] != '\0' && std::filesystem::is_regular_file(absolute_source(path), error);
    files.present.emplace(path, present);
    return present;
}

void install_findsource();

// A lazy line-cache entry for a source file that is present: tracebacks, warnings and `inspect`
// read it through `linecache` under its repository path, whatever the working folder. Entered
// again after `linecache.clearcache()`.
void register_lines(const std::string &path, py::handle name) {
    if (!source_present(path)) {
        return;
    }
    py::dict cache = import_attr("linecache", "cache");
    if (cache.contains(name)) {
        return;
    }
    const std::string file = absolute_source(path);
    cache[name] = py::make_tuple(native([file]() -> py::object {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            return py::none();
        }
        std::ostringstream text;
        text << in.rdbuf();
        return py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
            text.str().data(), static_cast<Py_ssize_t>(text.str().size()), "replace"));
    }));
    install_findsource();
}

PyObject *file_name_object(const std::string &path) {
    SourceFiles &files = source_files();
    auto found = files.by_path.find(path);
    PyObject *name = nullptr;
    if (found != files.by_path.end()) {
        name = found->second;
    } else {
        name = PyUnicode_InternFromString(path.c_str());
        if (name == nullptr) {
            throw py::error_already_set();
        }
        files.by_path.emplace(path, name);
        files.names.insert(name);
    }
    register_lines(path, name);
    return name;
}

// A location table (the interpreter's `co_linetable`) that puts each of `units` code units on
// the first line, without columns: entries of at most eight units, each of kind 13 ("no column
// information") with a line delta of 0.
py::bytes one_line_table(std::size_t units) {
    std::string table;
    while (units > 0) {
        const std::size_t length = units < 8 ? units : 8;
        table.push_back(static_cast<char>(0x80 | (13 << 3) | (length - 1)));
        table.push_back('\0'); // signed varint 0
        units -= length;
    }
    return py::bytes(table);
}

// The code object of what `inspect.findsource` accepts, when it has one.
PyObject *code_object_of(py::handle object) {
    PyObject *raw = object.ptr();
    if (PyMethod_Check(raw)) {
        raw = PyMethod_GET_FUNCTION(raw);
    }
    if (PyFunction_Check(raw)) {
        return PyFunction_GET_CODE(raw);
    }
    py::object frame;
    if (PyTraceBack_Check(raw)) {
        frame = py::reinterpret_borrow<py::object>(raw).attr("tb_frame");
        raw = frame.ptr(); // the traceback holds it
    }
    if (PyFrame_Check(raw)) {
        PyCodeObject *code = PyFrame_GetCode(reinterpret_cast<PyFrameObject *>(raw));
        Py_DECREF(code); // the frame holds it
        return reinterpret_cast<PyObject *>(code);
    }
    return PyCode_Check(raw) ? raw : nullptr;
}

// Where `line` starts a `Function` declaration: the position of its opening bracket in
// "Function(", "Function{" or "Function name(", or npos.
std::size_t function_bracket(std::string_view line) {
    constexpr std::string_view kWord = "Function";
    auto identifier = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
    };
    for (std::size_t at = line.find(kWord); at != std::string_view::npos;
         at = line.find(kWord, at + 1)) {
        if (at > 0 && identifier(line[at - 1])) {
            continue;
        }
        std::size_t i = at + kWord.size();
        auto skip_blanks = [&] {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
                ++i;
            }
        };
        skip_blanks();
        if (i < line.size() && identifier(line[i]) && i > at + kWord.size()) {
            while (i < line.size() && identifier(line[i])) {
                ++i;
            }
            skip_blanks();
        }
        if (i < line.size() && (line[i] == '(' || line[i] == '{')) {
            return i;
        }
    }
    return std::string_view::npos;
}

bool declares_function(std::string_view line) {
    return function_bracket(line) != std::string_view::npos;
}

// Reads C++ text for its brackets: string, character and raw string literals and comments are
// stepped over.
class CppScanner {
public:
    explicit CppScanner(std::string_view text) : text_(text) {}

    std::size_t at() const { return at_; }
    void seek(std::size_t at) { at_ = at; }
    bool done() const { return at_ >= text_.size(); }

    // Past blanks and comments.
    void skip_space() {
        while (!done()) {
            if (std::isspace(static_cast<unsigned char>(text_[at_])) != 0) {
                ++at_;
            } else if (text_.substr(at_, 2) == "//") {
                const std::size_t end = text_.find('\n', at_);
                at_ = end == std::string_view::npos ? text_.size() : end;
            } else if (text_.substr(at_, 2) == "/*") {
                const std::size_t end = text_.find("*/", at_ + 2);
                at_ = end == std::string_view::npos ? text_.size() : end + 2;
            } else {
                return;
            }
        }
    }

    // From an opening bracket to just past its closing one; false when the text ends first.
    bool skip_group() {
        int depth = 0;
        while (!done()) {
            skip_space();
            if (done()) {
                break;
            }
            const char c = text_[at_];
            if (c == '"' || c == '\'') {
                skip_literal();
                continue;
            }
            ++at_;
            if (c == '(' || c == '[' || c == '{') {
                ++depth;
            } else if (c == ')' || c == ']' || c == '}') {
                if (--depth == 0) {
                    return true;
                }
            }
        }
        return false;
    }

    // An identifier at the position, or an empty one.
    std::string_view identifier() {
        const std::size_t begin = at_;
        while (!done() &&
               (std::isalnum(static_cast<unsigned char>(text_[at_])) != 0 || text_[at_] == '_')) {
            ++at_;
        }
        return text_.substr(begin, at_ - begin);
    }

    char peek() const { return done() ? '\0' : text_[at_]; }

private:
    void skip_literal() {
        const char quote = text_[at_];
        // R"delim( ... )delim"
        if (quote == '"' && at_ > 0 && text_[at_ - 1] == 'R') {
            const std::size_t open = text_.find('(', at_);
            if (open != std::string_view::npos) {
                const std::string closing =
                    ")" + std::string(text_.substr(at_ + 1, open - at_ - 1)) + "\"";
                const std::size_t end = text_.find(closing, open);
                at_ = end == std::string_view::npos ? text_.size() : end + closing.size();
                return;
            }
        }
        ++at_;
        while (!done() && text_[at_] != quote && text_[at_] != '\n') {
            at_ += text_[at_] == '\\' ? 2 : 1;
        }
        ++at_;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// The index of the last line of the declaration that begins on line `start`: the
// `Function(...)` call and every call chained to it (.returns, .doc, .impl...), to the end of
// the line where the chain ends. The start line itself when it cannot be read.
std::size_t declaration_end(py::list lines, std::size_t start) {
    constexpr std::size_t kMostLines = 600;
    std::string text;
    const std::size_t count = std::min<std::size_t>(py::len(lines), start + kMostLines);
    for (std::size_t i = start; i < count; ++i) {
        text += py::str(lines[i]).cast<std::string>();
    }
    const std::size_t first_end = text.find('\n');
    const std::size_t bracket = function_bracket(std::string_view(text).substr(0, first_end));
    if (bracket == std::string_view::npos) {
        return start;
    }
    CppScanner scanner(text);
    scanner.seek(bracket);
    if (!scanner.skip_group()) {
        return start;
    }
    for (;;) {
        const std::size_t before = scanner.at();
        scanner.skip_space();
        if (scanner.peek() != '.') {
            scanner.seek(before);
            break;
        }
        scanner.seek(scanner.at() + 1);
        scanner.skip_space();
        if (scanner.identifier().empty()) {
            scanner.seek(before);
            break;
        }
        scanner.skip_space();
        if (scanner.peek() != '(' || !scanner.skip_group()) {
            scanner.seek(before);
            break;
        }
    }
    const std::size_t end = scanner.at();
    return start + static_cast<std::size_t>(std::count(text.begin(), text.begin() + end, '\n'));
}

// The index of the line where the declaration recorded at `line` (1-based) begins.
std::size_t declaration_start(py::list lines, int line) {
    const int recorded = line - 1;
    const int count = static_cast<int>(py::len(lines));
    for (int i = std::min(recorded, count - 1); i >= 0 && i >= recorded - kDeclarationLookBack;
         --i) {
        if (declares_function(py::str(lines[static_cast<std::size_t>(i)]).cast<std::string>())) {
            return static_cast<std::size_t>(i);
        }
    }
    return static_cast<std::size_t>(std::max(recorded, 0));
}

// `inspect.findsource` reads a Python function's source by searching upwards from its first
// line for a `def`, `lambda` or decorator, which C++ never has. For toolkit code it answers
// with the line where the C++ declaration begins; everything else goes to the original. The
// same holds for `inspect.getsourcelines` below.
void install_findsource() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    py::object inspect = import_module("inspect");
    py::object original = inspect.attr("findsource");
    py::object replacement =
        Function("findsource", "object")
            .impl([original](py::object object) -> py::object {
                PyObject *code = code_object_of(object);
                if (code == nullptr || !is_toolkit_code(code)) {
                    return original(object);
                }
                auto *raw = reinterpret_cast<PyCodeObject *>(code);
                py::str name = py::reinterpret_borrow<py::str>(raw->co_filename);
                register_lines(name.cast<std::string>(), name);
                py::list lines = import_attr("linecache", "getlines")(name);
                if (py::len(lines) == 0) {
                    raise(PyExc_OSError, "could not get source code");
                }
                return py::make_tuple(lines, declaration_start(lines, raw->co_firstlineno));
            })
            .build(py::module_::import("tamrix_helmsy"));
    import_attr("functools", "update_wrapper")(replacement, original);
    inspect.attr("findsource") = replacement;

    // `inspect.getsourcelines` takes the block that follows the first line with the host's
    // tokenizer, which cannot read C++: for toolkit code the block is the declaration itself.
    py::object original_lines = inspect.attr("getsourcelines");
    py::object lines_replacement =
        Function("getsourcelines", "object")
            .impl([original_lines, replacement](py::object object) -> py::object {
                py::object unwrapped = import_attr("inspect", "unwrap")(object);
                PyObject *code = code_object_of(unwrapped);
                if (code == nullptr || !is_toolkit_code(code)) {
                    return original_lines(object);
                }
                py::tuple found = replacement(unwrapped);
                py::list lines = found[0];
                const std::size_t start = found[1].cast<std::size_t>();
                const std::size_t end = declaration_end(lines, start);
                py::list block;
                for (std::size_t i = start; i <= end && i < py::len(lines); ++i) {
                    block.append(lines[i]);
                }
                return py::make_tuple(block, start + 1);
            })
            .build(py::module_::import("tamrix_helmsy"));
    import_attr("functools", "update_wrapper")(lines_replacement, original_lines);
    inspect.attr("getsourcelines") = lines_replacement;
}

} // namespace

std::string repository_path(const char *file_name) {
    const std::string_view name(file_name);
    if (name.rfind("src/", 0) == 0) {
        return std::string(name);
    }
    const std::size_t at = name.rfind("/src/");
    return std::string(at == std::string_view::npos ? name : name.substr(at + 1));
}

py::object relocate_code(py::handle code, const std::source_location &where,
                         const std::string &qualname) {
    PyObject *name = file_name_object(repository_path(where.file_name()));
    const std::size_t units = py::len(code.attr("co_code")) / 2;
    return code.attr("replace")(
        "co_filename"_a = py::handle(name), "co_firstlineno"_a = static_cast<int>(where.line()),
        "co_linetable"_a = one_line_table(units), "co_qualname"_a = qualname);
}

bool is_toolkit_code(PyObject *code) {
    if (code == nullptr || !PyCode_Check(code)) {
        return false;
    }
    PyObject *name = reinterpret_cast<PyCodeObject *>(code)->co_filename;
    return source_files().names.count(name) != 0;
}

void warn_caller(py::handle category, const std::string &message) {
    int level = 1;
    PyFrameObject *frame = PyEval_GetFrame(); // borrowed
    Py_XINCREF(frame);
    while (frame != nullptr) {
        PyCodeObject *code = PyFrame_GetCode(frame);
        const bool ours = is_toolkit_code(reinterpret_cast<PyObject *>(code));
        Py_DECREF(code);
        if (!ours) {
            break;
        }
        ++level;
        PyFrameObject *back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = back;
    }
    Py_XDECREF(frame);
    import_attr("warnings", "warn")(message, category, "stacklevel"_a = level);
}

} // namespace bridge
