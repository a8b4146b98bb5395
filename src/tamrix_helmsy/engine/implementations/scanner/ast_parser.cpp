// tamrix_helmsy.engine.implementations.scanner.ast_parser: the static half of the code scanner.
//
// One `AstParser` analyses one source text once, when it is built, into lookup tables that the
// tracer reads while the same code runs: the statement and the scope of every line, the inferred
// values of every scope's local names, and each scope's capture targets (the locals that hold,
// produce or consume values of the captured types). The per-line tables are real dicts: the
// tracer reads them on every event.
//
// Capture targets grow while the code runs: a call into a user function that passes a captured
// value makes the function's parameters targets, and the closure of a scope's targets is then
// recomputed. The closure depends on the targets alone, so it is recomputed only when they grew
// since the last one; readers iterate snapshots of the target sets, which other threads extend.
//
// The capture types come from `capture_targets.yml` in the per-user data folder, read with
// YAML's safe loader; the file is rewritten by replacing it with a complete new file.
#include "tamrix_helmsy/engine/implementations/scanner/ast_parser_internal.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/helpers/astroid_utils_internal.hpp"

namespace tamrix_helmsy::engine::implementations::scanner::ast_parser {

namespace py = pybind11;
namespace astroid_utils = helpers::astroid_utils;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kModule = "tamrix_helmsy.engine.implementations.scanner.ast_parser";
constexpr const char *kConfigName = "capture_targets.yml";
constexpr const char *kCreateError =
    "Unable to create config file automatically. Please try creating a capture_targets.yml "
    "file at location: ";
constexpr const char *kReadError = "Unable to read config file";
constexpr const char *kWriteError = "Unable to write config to ";

PyObject *parser_class = nullptr; // AstParser, set when the module is loaded

py::object node_class(const char *name) { return bridge::import_attr("astroid.nodes", name); }

// d.get(key) of a dict (or dict subclass) without __missing__; an empty object when absent.
py::object dict_get(py::handle map, py::handle key) {
    PyObject *found = PyDict_GetItemWithError(map.ptr(), key.ptr());
    if (found == nullptr) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return py::object();
    }
    return py::reinterpret_borrow<py::object>(found);
}

// Raises a plain Exception with `message`, caused by the error being handled.
[[noreturn]] void raise_caused(py::error_already_set &cause, const std::string &message) {
    bridge::raise_from(PyExc_Exception, message, cause.value());
}

// A new list of the set's members, taken in one step: other threads may add to the set.
py::list snapshot(py::handle set) {
    return py::reinterpret_steal<py::list>(PySequence_List(set.ptr()));
}

// --- construction -------------------------------------------------------------------------------

void walk_lines(py::object self) {
    py::object capture = self.attr("NODE_TYPES_TO_CAPTURE");
    py::object function_def = node_class("FunctionDef");
    py::object lines = self.attr("line_mappings");
    std::vector<py::object> stack{self.attr("base_module")};
    while (!stack.empty()) {
        py::object node = std::move(stack.back());
        stack.pop_back();
        py::object lineno = node.attr("lineno");
        if (!lineno.is_none()) {
            if (py::isinstance(node, capture)) {
                py::tuple range = node.attr("block_range")(lineno);
                const long first = range[0].cast<long>();
                const long last = range[1].cast<long>();
                for (long line = first; line <= last; ++line) {
                    lines[py::int_(line)] = node;
                }
            }
            if (py::isinstance(node, function_def)) {
                lines[lineno] = node;
            }
        }
        for (py::handle child : node.attr("get_children")()) {
            stack.push_back(py::reinterpret_borrow<py::object>(child));
        }
    }
}

// The parse every parser starts from: the source's tree and its statements by line, with the
// capture-target structures empty.
void parse_lines(py::object self, py::object source_str, py::object run_isolated) {
    py::object defaultdict = bridge::import_attr("collections", "defaultdict");
    self.attr("line_mappings") = bridge::import_attr(kModule, "_LineMappings")();
    self.attr("locals_info") = defaultdict(bridge::builtin("dict"));
    self.attr("locals_to_capture") = defaultdict(bridge::builtin("set"));
    self.attr("types_to_capture") = py::set();
    self.attr("scope_mappings") = py::dict();
    // The size of each scope's target set when its closure was last computed.
    self.attr("_closure_sizes") = py::dict();
    // Each scope's targets as the tracer reads them, with the size of the set they were made
    // from (see scope_candidates).
    self.attr("_candidate_cache") = py::dict();
    self.attr("base_module") = bridge::import_attr("astroid", "parse")(source_str);
    walk_lines(self);
    self.attr("isolated") = py::bool_(bridge::truthy(run_isolated));
}

void init_parser(py::object self, py::object source_str, py::object run_isolated,
                 py::object registered_types) {
    parse_lines(self, source_str, run_isolated);
    if (!registered_types.is_none()) {
        for (py::handle qname : registered_types) {
            self.attr("register_type")(qname);
        }
    }
    self.attr("_populate_structures")();
}

// The capture types of a parser: those of the capture-target file, else the defaults (written
// to the file unless the parser is isolated).
void choose_types(py::object self) {
    self.attr("load_config")();
    if (!bridge::truthy(self.attr("types_to_capture"))) {
        // Looked up at each use: the defaults are computed by whatever the module holds now.
        self.attr("types_to_capture") =
            bridge::import_module(
                "tamrix_helmsy.engine.implementations.scanner.helpers.astroid_utils")
                .attr("get_default_qnames")();
        if (!bridge::truthy(self.attr("isolated"))) {
            self.attr("save_config")();
        }
    }
}

// Everything the parser learns from its tree for its capture types: scopes, locals and the
// module's closed capture targets.
void analyse(py::object self) {
    self.attr("_populate_scope_mappings")();
    py::object base_module = self.attr("base_module");
    self.attr("_populate_locals_info")(base_module);

    py::object types = self.attr("types_to_capture");
    py::object targets = self.attr("locals_to_capture");
    for (auto scope_entry : py::dict(self.attr("locals_info"))) {
        py::object target_set;
        for (auto name_entry : py::reinterpret_borrow<py::dict>(scope_entry.second)) {
            for (py::handle info : name_entry.second) {
                if (types.contains(info.attr("qname")) || types.contains(info.attr("pytype"))) {
                    if (!target_set) {
                        target_set = targets[scope_entry.first];
                    }
                    target_set.attr("add")(py::make_tuple(name_entry.first, info));
                }
            }
        }
    }
    self.attr("_populate_nodes_to_capture")(base_module);
}

void populate_structures(py::object self) {
    choose_types(self);
    analyse(self);
}

// The closure of a scope's capture targets: every local name that shares an outer node (as a
// rule a statement) with an occurrence of a target becomes a target too, until nothing is added.
void populate_nodes_to_capture(py::object self, py::object ascope) {
    py::tuple index = astroid_utils::get_scope_info(ascope);
    py::dict scope_lookup = index[0];
    py::dict outer_node_lookup = index[1];
    py::object base_module = self.attr("base_module");
    py::object scope_locals = ascope.attr("locals");
    py::object module_locals = base_module.attr("locals");
    py::object ignored = self.attr("NODES_TYPES_TO_IGNORE");
    py::object excluded =
        py::make_tuple(node_class("Import"), node_class("ImportFrom")) + py::tuple(ignored);
    py::object name_class = node_class("Name");
    py::object node_info = bridge::import_attr(
        "tamrix_helmsy.engine.implementations.scanner.helpers.astroid_utils", "NodeInfo");
    py::set targets = self.attr("locals_to_capture")[ascope];

    // Whether a name may become a target: a local of the scope that no import or ignored
    // definition binds.
    auto admissible = [&](py::handle name) {
        if (!scope_locals.contains(name)) {
            return false;
        }
        for (py::handle definitions : {module_locals.attr("get")(name, py::list()),
                                       scope_locals.attr("get")(name, py::list())}) {
            for (py::handle definition : py::reinterpret_borrow<py::object>(definitions)) {
                if (py::isinstance(definition, excluded)) {
                    return false;
                }
            }
        }
        return true;
    };

    py::set seen;
    Py_ssize_t verified = -1;
    while (true) {
        py::list current = snapshot(targets);
        if (static_cast<Py_ssize_t>(py::len(current)) == verified) {
            break; // the last pass added nothing: the targets only ever grow
        }
        verified = static_cast<Py_ssize_t>(py::len(current));
        py::set matches;
        for (py::handle pair : current) {
            matches.add(py::make_tuple(pair[py::int_(0)], pair[py::int_(1)].attr("node")));
        }
        for (auto entry : scope_lookup) {
            py::tuple key = py::reinterpret_borrow<py::tuple>(entry.first);
            if (seen.contains(key) || !matches.contains(py::make_tuple(key[0], key[2]))) {
                continue;
            }
            for (py::handle name_node : outer_node_lookup[entry.second]) {
                py::object name = name_node.attr("name");
                if (!admissible(name)) {
                    continue;
                }
                py::list infos = astroid_utils::get_node_info(name_node);
                if (py::len(infos) > 0) {
                    for (py::handle info : infos) {
                        targets.add(py::make_tuple(name, info));
                    }
                } else {
                    py::object origin = py::isinstance(name_node, name_class)
                                            ? astroid_utils::get_name_origin(name_node)
                                            : py::object(name_node.attr("parent"));
                    targets.add(py::make_tuple(
                        name, node_info("local_name"_a = name, "pytype"_a = py::none(),
                                        "qname"_a = py::none(), "node"_a = origin)));
                }
                seen.add(key);
            }
        }
    }
    self.attr("_closure_sizes")[ascope] = py::int_(verified);
}

void populate_scope_mappings(py::object self) {
    py::object scope_class = node_class("LocalsDictNodeNG");
    py::object mappings = self.attr("scope_mappings");
    std::vector<py::object> stack{self.attr("base_module")};
    while (!stack.empty()) {
        py::object scope = std::move(stack.back());
        stack.pop_back();
        py::object start = scope.attr("lineno");
        if (start.is_none()) {
            start = py::int_(1);
        }
        py::tuple range = scope.attr("block_range")(start);
        const long last = range[py::len(range) - 1].cast<long>();
        for (long line = start.cast<long>(); line <= last; ++line) {
            mappings[py::int_(line)] = scope;
        }
        for (py::handle nested : scope.attr("nodes_of_class")(scope_class)) {
            if (!nested.is(scope)) {
                stack.push_back(py::reinterpret_borrow<py::object>(nested));
            }
        }
    }
}

void populate_locals_info(py::object self, py::object ascope) {
    py::object ignored = self.attr("NODES_TYPES_TO_IGNORE");
    py::object node_ng = node_class("NodeNG");
    py::object locals_info = self.attr("locals_info");
    for (py::handle scope : ascope.attr("nodes_of_class")(node_class("LocalsDictNodeNG"))) {
        for (auto entry : py::dict(scope.attr("locals"))) {
            for (py::handle definition : entry.second) {
                if (!py::isinstance(definition, node_ng) || py::isinstance(definition, ignored)) {
                    continue;
                }
                py::list infos = astroid_utils::get_node_info(definition);
                if (py::len(infos) == 0) {
                    continue;
                }
                py::dict names = locals_info[scope];
                if (!names.contains(entry.first)) {
                    names[entry.first] = py::list();
                }
                names[entry.first].attr("extend")(infos);
            }
        }
    }
}

py::dict line_object_mappings(py::handle self, py::handle scope) {
    py::dict grouped;
    if (scope.is_none()) {
        return grouped;
    }
    py::object targets = dict_get(self.attr("locals_to_capture"), scope);
    if (!targets) {
        return grouped;
    }
    for (py::handle pair : snapshot(targets)) {
        py::object info = pair[py::int_(1)];
        py::object node = info.attr("node");
        if (node.is_none()) {
            continue;
        }
        py::object lineno = node.attr("lineno");
        if (!PyLong_Check(lineno.ptr())) {
            continue;
        }
        if (!grouped.contains(lineno)) {
            grouped[lineno] = py::set();
        }
        grouped[lineno].attr("add")(info);
    }
    return grouped;
}

// --- user functions, function names, imports ---------------------------------------------------

void parse_user_function(py::object self, py::object current_node, py::object entry_node) {
    py::object function = current_node.attr("scope")();
    if (!py::isinstance(function, node_class("FunctionDef"))) {
        return;
    }
    py::object function_name = function.attr("name");
    py::set captured_names;
    py::object caller_targets =
        dict_get(self.attr("locals_to_capture"), entry_node.attr("scope")());
    if (caller_targets) {
        for (py::handle pair : snapshot(caller_targets)) {
            captured_names.add(pair[py::int_(0)]);
        }
    }
    py::object name_class = node_class("Name");
    for (py::handle call : entry_node.attr("nodes_of_class")(node_class("Call"))) {
        if (!bridge::compare(astroid_utils::written_name(call.attr("func")), function_name,
                             Py_EQ)) {
            continue;
        }
        for (py::handle name_node : call.attr("nodes_of_class")(name_class)) {
            if (captured_names.contains(name_node.attr("name"))) {
                self.attr("_add_function_args")(function);
                break;
            }
        }
    }
    // The closure depends on the function's targets alone: it is recomputed only when they grew.
    py::object targets = dict_get(self.attr("locals_to_capture"), function);
    py::object closed = dict_get(self.attr("_closure_sizes"), function);
    const Py_ssize_t size = targets ? static_cast<Py_ssize_t>(py::len(targets)) : 0;
    if (!closed || closed.cast<Py_ssize_t>() != size) {
        self.attr("_populate_nodes_to_capture")(function);
    }
}

void add_function_args(py::object self, py::object afunc) {
    py::object args = afunc.attr("args").attr("args");
    if (args.is_none()) {
        return;
    }
    py::object targets = self.attr("locals_to_capture")[afunc];
    for (py::handle name_node : args) {
        py::object name = name_node.attr("name");
        for (py::handle info : astroid_utils::get_node_info(name_node)) {
            targets.attr("add")(py::make_tuple(name, info));
        }
    }
}

py::object imports_text(py::object self) {
    py::object import_classes = py::make_tuple(node_class("Import"), node_class("ImportFrom"));
    std::vector<py::object> work;
    for (py::handle child : self.attr("base_module").attr("get_children")()) {
        work.push_back(py::reinterpret_borrow<py::object>(child));
    }
    py::list texts;
    while (!work.empty()) {
        py::object node = std::move(work.back());
        work.pop_back();
        if (py::isinstance(node, import_classes)) {
            texts.append(node.attr("as_string")());
        }
        for (py::handle child : node.attr("get_children")()) {
            work.push_back(py::reinterpret_borrow<py::object>(child));
        }
    }
    return py::str("\n").attr("join")(texts);
}

// --- the capture-target file --------------------------------------------------------------------

py::object get_or_create_config(py::object self) {
    py::object data_dir = bridge::import_attr("pathlib", "Path")(bridge::import_attr(
        "platformdirs", "user_data_dir")("appname"_a = "tamrix_helmsy", "appauthor"_a = "tamrix"));
    try {
        if (!bridge::truthy(data_dir.attr("exists")())) {
            // The per-user data folder holds the databases: its owner's alone.
            data_dir.attr("mkdir")("mode"_a = 0700, "parents"_a = true, "exist_ok"_a = true);
        }
        py::object path = data_dir.attr("__truediv__")(kConfigName);
        if (!bridge::truthy(path.attr("exists")())) {
            path.attr("touch")();
        }
        return path;
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        raise_caused(error, kCreateError + bridge::str(data_dir));
    }
}

// The names of a loaded document: a set or sequence of names, or a mapping keyed by them.
py::set names_of(py::handle document) {
    py::object names = py::reinterpret_borrow<py::object>(document);
    if (PyDict_Check(document.ptr())) {
        names = py::reinterpret_borrow<py::dict>(document).attr("keys")();
    } else if (!PyAnySet_Check(document.ptr()) && !PyList_Check(document.ptr()) &&
               !PyTuple_Check(document.ptr())) {
        bridge::raise_type_error("the capture targets must be a set, a list or a mapping of "
                                 "type names, not " +
                                 bridge::str(py::type::of(document).attr("__name__")));
    }
    py::set result;
    for (py::handle name : names) {
        if (!PyUnicode_Check(name.ptr())) {
            bridge::raise_type_error("a capture target must be a type name, not " +
                                     bridge::repr(name));
        }
        result.add(name);
    }
    return result;
}

void load_config(py::object self) {
    if (bridge::truthy(self.attr("isolated"))) {
        return;
    }
    try {
        py::object path = self.attr("_get_or_create_config")();
        py::object file = bridge::builtin("open")(path);
        py::object document;
        try {
            document = bridge::import_attr("yaml", "safe_load")(file);
        } catch (...) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
        if (!document.is_none()) {
            self.attr("types_to_capture") = names_of(document);
        }
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        raise_caused(error, kReadError);
    }
}

// Writes `text` to a new file beside `path` and renames it over `path`: a reader (or a second
// writer) sees the old file or the new one, never a truncated one.
void replace_file(py::object path, py::object text) {
    py::object os = bridge::import_module("os");
    py::tuple made = bridge::import_attr("tempfile", "mkstemp")(
        "dir"_a = path.attr("parent"), "prefix"_a = ".capture_targets.", "suffix"_a = ".tmp");
    py::object descriptor = made[0];
    py::object temporary = made[1];
    try {
        py::object file = os.attr("fdopen")(descriptor, "w");
        try {
            file.attr("write")(text);
            file.attr("flush")();
            os.attr("fsync")(file.attr("fileno")());
        } catch (...) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
        py::object mode =
            bridge::import_attr("stat", "S_IMODE")(os.attr("stat")(path).attr("st_mode"));
        os.attr("chmod")(temporary, mode);
        os.attr("replace")(temporary, path);
    } catch (py::error_already_set &) {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyObject *removed = PyObject_CallMethod(os.ptr(), "unlink", "O", temporary.ptr());
        if (removed == nullptr) {
            PyErr_Clear(); // the write's own error is the one to report
        }
        Py_XDECREF(removed);
        PyErr_Restore(type, value, trace);
        throw;
    }
}

void save_config(py::object self) {
    try {
        py::object path = self.attr("_get_or_create_config")();
        py::object text = bridge::import_attr("yaml", "safe_dump")(
            py::set(self.attr("types_to_capture")), "default_flow_style"_a = false);
        replace_file(path, text);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        py::object path = self.attr("_get_or_create_config")();
        raise_caused(error, kWriteError + bridge::str(path));
    }
}

// --- analyses kept across scans ------------------------------------------------------------------

// Scanning the same text again (a notebook cell run twice, a file scanned on every save) asks
// for the same analysis: it depends on the text and the capture types alone, and its type
// inference is most of a warm scan's own cost. The analysis as it stood when it was made is kept
// per (text, capture types), for the last few texts of the process; a scan gets a parser of its
// own whose tables are copies of the kept ones (the capture targets grow during a scan), sharing
// only the tree, which nothing changes. Read and written with the interpreter lock held.
constexpr Py_ssize_t kKeptAnalyses = 8;

PyObject *kept_analyses() {
    static PyObject *kept = PyDict_New(); // key -> dict of the parser's tables; oldest first
    return kept;
}

// A copy of a dict of containers, each container copied by `copy_value`, into `into`.
template <class Copy> py::object copy_tables(py::handle from, py::object into, Copy copy_value) {
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(from.ptr(), &position, &key, &value)) {
        into[py::handle(key)] = copy_value(py::handle(value));
    }
    return into;
}

// A new container made by the C API (nullptr with the error set when it failed). pybind11's
// converting constructors hand back the same object when it already has the wanted type.
py::object new_copy(PyObject *made) {
    if (made == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(made);
}

// The parser's tables as a scan may change them, copied: the tree and the nodes and inferred
// values they name are shared.
void copy_analysis(py::handle from, py::handle to) {
    py::object defaultdict = bridge::import_attr("collections", "defaultdict");
    auto get = [&](const char *name) {
        return PyDict_Check(from.ptr()) ? py::object(py::reinterpret_borrow<py::dict>(from)[name])
                                        : py::object(from.attr(name));
    };
    auto put = [&](const char *name, py::object value) {
        if (PyDict_Check(to.ptr())) {
            py::reinterpret_borrow<py::dict>(to)[name] = value;
        } else {
            to.attr(name) = value;
        }
    };
    put("line_mappings",
        copy_tables(get("line_mappings"), bridge::import_attr(kModule, "_LineMappings")(),
                    [](py::handle node) { return py::reinterpret_borrow<py::object>(node); }));
    put("scope_mappings", copy_tables(get("scope_mappings"), py::dict(), [](py::handle scope) {
            return py::reinterpret_borrow<py::object>(scope);
        }));
    put("locals_info",
        copy_tables(get("locals_info"), defaultdict(bridge::builtin("dict")), [](py::handle names) {
            return copy_tables(names, py::dict(), [](py::handle infos) {
                return new_copy(PySequence_List(infos.ptr())); // a new list
            });
        }));
    put("locals_to_capture", copy_tables(get("locals_to_capture"),
                                         defaultdict(bridge::builtin("set")), [](py::handle pairs) {
                                             return new_copy(PySet_New(pairs.ptr())); // a new set
                                         }));
    put("_closure_sizes", copy_tables(get("_closure_sizes"), py::dict(), [](py::handle size) {
            return py::reinterpret_borrow<py::object>(size);
        }));
    put("base_module", get("base_module"));
}

} // namespace

py::object scan_parser(py::handle source) {
    if (parser_class == nullptr) {
        bridge::import_module(kModule);
    }
    py::handle cls(parser_class);
    py::object self = cls.attr("__new__")(cls);
    self.attr("isolated") = py::bool_(false);
    self.attr("types_to_capture") = py::set();
    choose_types(self);
    py::object key = py::make_tuple(source, py::frozenset(self.attr("types_to_capture")));
    PyObject *kept = kept_analyses();
    PyObject *found = PyDict_GetItemWithError(kept, key.ptr());
    if (found == nullptr && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    if (found != nullptr) {
        copy_analysis(found, self);
        self.attr("_candidate_cache") = py::dict();
        return self;
    }
    py::object types = self.attr("types_to_capture");
    parse_lines(self, py::reinterpret_borrow<py::object>(source), py::bool_(false));
    self.attr("types_to_capture") = types;
    analyse(self);
    py::dict tables;
    copy_analysis(self, tables);
    if (PyDict_GET_SIZE(kept) >= kKeptAnalyses) {
        // The oldest analysis makes room (dicts keep their insertion order).
        Py_ssize_t position = 0;
        PyObject *oldest = nullptr;
        PyObject *value = nullptr;
        if (PyDict_Next(kept, &position, &oldest, &value)) {
            py::object held = py::reinterpret_borrow<py::object>(oldest);
            if (PyDict_DelItem(kept, held.ptr()) < 0) {
                throw py::error_already_set();
            }
        }
    }
    if (PyDict_SetItem(kept, key.ptr(), tables.ptr()) < 0) {
        throw py::error_already_set();
    }
    return self;
}

// --- entry points shared with the function-stack builder ----------------------------------------

py::object line_node(py::handle parser, py::handle lineno) {
    static const bridge::Name kLineMappings{"line_mappings"};
    py::object found = dict_get(parser.attr(kLineMappings), lineno);
    return found ? found : py::none();
}

py::object get_func_name(py::handle parser, py::handle lineno) {
    static PyObject *function_def = node_class("FunctionDef").release().ptr();
    static PyObject *main_name = py::str("main").release().ptr();
    static const bridge::Name kName{"name"};
    static const bridge::Name kParent{"parent"};
    py::object node = line_node(parser, lineno);
    while (!node.is_none()) {
        if (py::isinstance(node, function_def)) {
            return node.attr(kName);
        }
        node = node.attr(kParent);
    }
    return py::reinterpret_borrow<py::object>(main_name);
}

py::object line_parser(py::handle source) {
    if (parser_class == nullptr) {
        bridge::import_module(kModule);
    }
    py::handle cls(parser_class);
    py::object self = cls.attr("__new__")(cls);
    parse_lines(self, py::reinterpret_borrow<py::object>(source), py::bool_(true));
    return self;
}

py::dict scope_line_object_mappings(py::handle parser, py::handle scope) {
    if (parser_class != nullptr &&
        Py_TYPE(parser.ptr()) == reinterpret_cast<PyTypeObject *>(parser_class)) {
        return line_object_mappings(parser, scope);
    }
    return parser.attr("scope_line_object_mappings")(scope);
}

py::list scope_candidates(py::handle parser, py::handle scope) {
    static const bridge::Name kCandidates{"_candidate_cache"}, kTargets{"locals_to_capture"},
        kLocalName{"local_name"}, kNode{"node"};
    const bool own = parser_class != nullptr &&
                     Py_TYPE(parser.ptr()) == reinterpret_cast<PyTypeObject *>(parser_class);
    py::object cache;
    Py_ssize_t size = -1;
    if (own && !scope.is_none()) {
        // The targets only grow: a cached list stands while their number is unchanged.
        py::object targets = dict_get(parser.attr(kTargets), scope);
        size = targets ? PySet_Size(targets.ptr()) : 0;
        if (size < 0) {
            PyErr_Clear();
            size = -1;
        }
        cache = py::getattr(parser, kCandidates, py::none());
        if (cache.is_none()) {
            cache = py::dict();
            parser.attr(kCandidates) = cache;
        }
        py::object cached = dict_get(cache, scope);
        if (cached && size >= 0 && py::tuple(cached)[0].cast<Py_ssize_t>() == size) {
            return py::tuple(cached)[1];
        }
    }
    // The targets are sets, so their own order changes from run to run; the capture handles the
    // candidates of one line in order, and each one links to the states made before it. Ordered
    // by line, name and the position of the definition, one scan of a text gives one lineage.
    struct Entry {
        long line, node_line, node_column;
        std::string name;
        py::tuple candidate;
    };
    std::vector<Entry> entries;
    for (auto [line, infos] : scope_line_object_mappings(parser, scope)) {
        for (py::handle info : snapshot(infos)) {
            py::object name = info.attr(kLocalName);
            py::object node = info.attr(kNode);
            auto number = [&](const char *attribute) {
                py::object value = py::getattr(node, attribute, py::none());
                return PyLong_Check(value.ptr()) ? PyLong_AsLong(value.ptr()) : -1L;
            };
            entries.push_back(Entry{py::cast<long>(line), number("lineno"), number("col_offset"),
                                    PyUnicode_Check(name.ptr()) ? bridge::str(name) : "",
                                    py::make_tuple(line, name, node)});
        }
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        return std::tie(a.line, a.name, a.node_line, a.node_column) <
               std::tie(b.line, b.name, b.node_line, b.node_column);
    });
    py::list candidates;
    for (const Entry &entry : entries) {
        candidates.append(entry.candidate);
    }
    if (cache && size >= 0) {
        cache[scope] = py::make_tuple(py::int_(size), candidates);
    }
    return candidates;
}

// --- the module ---------------------------------------------------------------------------------

void init(bridge::Module &m) {
    m.attr("__doc__") = "Static analysis of the user's source for the code scanner.";
    bridge::import_names(m, "typing", {"Iterator", "Optional"});
    bridge::import_names(m, "pathlib", {"Path"});
    bridge::import_names(m, "astroid.nodes",
                         {"Arguments", "AsyncWith", "Assign", "ClassDef", "Const", "Expr", "For",
                          "FunctionDef", "If", "LocalsDictNodeNG", "Module", "NodeNG", "Return",
                          "With"});
    bridge::import_names(m, "tamrix_helmsy.engine.implementations.scanner.helpers.astroid_utils",
                         {"NodeInfo"});

    ClassDef("_LineMappings")
        .bases("dict")
        .doc("Source line to the statement that owns it; a line without an entry reads as None "
             "(and is not added).")
        .method(Function("__missing__", "self, key").impl([](py::object, py::object) {
            return py::none();
        }))
        .build(m);

    ClassDef("AstParser")
        .doc("The analysis of one source text, made once when the parser is built: the statement "
             "and the scope of every line, the inferred values of every scope's local names, and "
             "the capture targets of every scope.")
        .attr("NODE_TYPES_TO_CAPTURE",
              bridge::eval_in(m, "(Expr, Assign, Return, For, If, With, AsyncWith)"))
        .attr("NODES_TYPES_TO_IGNORE",
              bridge::eval_in(m, "(FunctionDef, Arguments, ClassDef, Const)"))
        .method(Function("__init__", "self, source_str: str, run_isolated: bool = False, "
                                     "registered_types: Optional[Iterator[str]] = None")
                    .returns("None")
                    .impl(&init_parser))
        .method(Function("_populate_structures", "self")
                    .returns("None")
                    .doc("Load the capture types, index scopes and locals, and seed and close the "
                         "module's capture targets.")
                    .impl(&populate_structures))
        .method(Function("_populate_nodes_to_capture", "self, ascope: LocalsDictNodeNG")
                    .returns("None")
                    .doc("Extend the scope's capture targets to every local name that shares a "
                         "statement with one of them, until nothing more is added.")
                    .impl(&populate_nodes_to_capture))
        .method(Function("_populate_scope_mappings", "self")
                    .returns("None")
                    .doc("Map every line to the innermost scope that holds it.")
                    .impl(&populate_scope_mappings))
        .method(Function("_populate_locals_info", "self, ascope: LocalsDictNodeNG")
                    .returns("None")
                    .doc("Record the inferred values of the local names of `ascope` and of every "
                         "scope nested in it.")
                    .impl(&populate_locals_info))
        .method(Function("scope_line_object_mappings", "self, scope: Optional[LocalsDictNodeNG]")
                    .returns("dict[int, set[NodeInfo]]")
                    .doc("The scope's capture targets grouped by the first line of their "
                         "definition.")
                    .impl(&scope_line_object_mappings))
        .method(Function("parse_user_function", "self, current_node: NodeNG, entry_node: NodeNG")
                    .returns("None")
                    .doc("On a call into a user function: make its parameters capture targets "
                         "when the calling statement passes a captured value, and close the "
                         "function's targets.")
                    .impl(&parse_user_function))
        .method(Function("_add_function_args", "self, afunc: FunctionDef")
                    .returns("None")
                    .doc("Make the function's positional-or-keyword parameters capture targets of "
                         "its scope.")
                    .impl(&add_function_args))
        .method(Function("get_func_name", "self, lineno: int")
                    .returns("str")
                    .doc("The name of the function that the line belongs to, or 'main'.")
                    .impl([](py::object self, py::object lineno) {
                        return get_func_name(self, lineno);
                    }))
        .method(Function("get_imports", "self")
                    .returns("str")
                    .doc("Every import statement of the source, one per line, the last one "
                         "first.")
                    .impl(&imports_text))
        .method(Function("_get_or_create_config", "self")
                    .returns("Path")
                    .doc("The path of capture_targets.yml in the per-user data folder, created "
                         "empty when missing.")
                    .impl(&get_or_create_config))
        .method(Function("load_config", "self")
                    .returns("None")
                    .doc("Replace the capture types by the names the capture-target file holds, "
                         "when it holds a document.")
                    .impl(&load_config))
        .method(Function("save_config", "self")
                    .returns("None")
                    .doc("Write the capture types to the capture-target file.")
                    .impl(&save_config))
        .method(Function("register_type", "self, qname: str")
                    .returns("None")
                    .doc("Capture values of the type with this qualified name.")
                    .impl([](py::object self, py::object qname) {
                        self.attr("types_to_capture").attr("add")(qname);
                    }))
        .method(Function("remove_type", "self, qname: str")
                    .returns("None")
                    .doc("Stop capturing values of the type with this qualified name.")
                    .impl([](py::object self, py::object qname) {
                        self.attr("types_to_capture").attr("discard")(qname);
                    }))
        .build(m);
    parser_class = m.attr("AstParser").ptr(); // the module keeps the class
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::implementations::scanner::ast_parser
