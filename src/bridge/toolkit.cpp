#include "bridge/toolkit.hpp"

#include <pybind11/pybind11.h>

#include <map>
#include <memory>
#include <stdexcept>

#include "bridge/exports_internal.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/sources.hpp"

namespace bridge {

namespace {

constexpr const char *kImplName = "__tamrix_impl__";
constexpr const char *kFactoryName = "__tamrix_factory__";
constexpr const char *kCatchName = "__tamrix_catch__";
constexpr const char *kHandlerName = "__tamrix_handler__";

struct Param {
    enum class Kind { Normal, VarArgs, VarKeywords };
    std::string name;
    Kind kind;
};

// Splits a parameter list at the commas that are not nested in brackets or strings.
std::vector<std::string> split_top_level(const std::string &text) {
    std::vector<std::string> parts;
    std::string current;
    int depth = 0;
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote != 0) {
            current += c;
            if (c == '\\' && i + 1 < text.size()) {
                current += text[++i];
            } else if (c == quote) {
                quote = 0;
            }
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            parts.push_back(current);
            current.clear();
            continue;
        }
        current += c;
    }
    parts.push_back(current);
    return parts;
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) {
        return "";
    }
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::vector<Param> parse_params(const std::string &params) {
    std::vector<Param> out;
    for (const std::string &raw : split_top_level(params)) {
        std::string part = trim(raw);
        if (part.empty() || part == "/" || part == "*") {
            continue;
        }
        Param::Kind kind = Param::Kind::Normal;
        if (part.rfind("**", 0) == 0) {
            kind = Param::Kind::VarKeywords;
            part = part.substr(2);
        } else if (part.rfind("*", 0) == 0) {
            kind = Param::Kind::VarArgs;
            part = part.substr(1);
        }
        size_t end = part.find_first_of(":= \t");
        out.push_back(Param{trim(part.substr(0, end)), kind});
    }
    return out;
}

bool postponed(py::handle m) {
    py::object ns = m.attr("__dict__");
    if (!ns.contains("annotations")) {
        return false;
    }
    return py::object(ns["annotations"]).is(import_attr("__future__", "annotations"));
}

int compile_flags(py::handle m) {
    return postponed(m) ? import_attr("__future__", "annotations").attr("compiler_flag").cast<int>()
                        : 0;
}

} // namespace

std::vector<std::string> parameter_names(const std::string &params) {
    std::vector<std::string> names;
    for (const Param &p : parse_params(params)) {
        names.push_back(p.name);
    }
    return names;
}

py::object NamedArgs::operator[](std::string_view name) const {
    for (std::size_t i = 0; i < names_->size(); ++i) {
        if ((*names_)[i] == name) {
            return args_[i];
        }
    }
    throw std::logic_error("no parameter named '" + std::string(name) + "'");
}

Function::Function(std::string name, std::string params, std::source_location where)
    : name_(std::move(name)), params_(std::move(params)), where_(where) {}

Function &Function::impl_object(py::object callable) {
    impl_ = std::move(callable);
    return *this;
}

Function &Function::returns(std::string annotation) {
    returns_ = std::move(annotation);
    return *this;
}

Function &Function::doc(std::string text) {
    doc_ = std::move(text);
    has_doc_ = true;
    return *this;
}

Function &Function::coroutine(bool on) {
    coroutine_ = on;
    await_result_ = true;
    return *this;
}

Function &Function::eager_coroutine() {
    coroutine_ = true;
    await_result_ = false;
    return *this;
}

Function &Function::catching(py::object exception_types, py::object handler) {
    catch_types_ = std::move(exception_types);
    catch_handler_ = std::move(handler);
    return *this;
}

Function &Function::scope(const std::string &name, py::object value) {
    scope_.emplace_back(name, std::move(value));
    return *this;
}

py::object Function::build(py::handle m, const std::string &qualname_prefix) const {
    if (!impl_) {
        throw std::logic_error("function '" + name_ + "' has no implementation");
    }
    std::string call_args;
    for (const Param &p : parse_params(params_)) {
        if (!call_args.empty()) {
            call_args += ", ";
        }
        call_args += p.name;
    }
    const bool catches = static_cast<bool>(catch_handler_);
    std::string factory_params = kImplName;
    if (catches) {
        factory_params += std::string(", ") + kCatchName + ", " + kHandlerName;
    }
    for (const auto &[scope_name, value] : scope_) {
        factory_params += ", " + scope_name;
    }
    std::string src = "def " + std::string(kFactoryName) + "(" + factory_params + "):\n";
    src += std::string("    ") + (coroutine_ ? "async def " : "def ") + name_ + "(" + params_ + ")";
    if (!returns_.empty()) {
        src += " -> " + returns_;
    }
    const std::string call = std::string(coroutine_ && await_result_ ? "await " : "") + kImplName +
                             "(" + call_args + ")";
    if (catches) {
        src += std::string(":\n        try:\n            return ") + call + "\n        except " +
               kCatchName + " as __tamrix_error__:\n            return " + kHandlerName +
               "(__tamrix_error__)\n";
    } else {
        src += ":\n        return " + call + "\n";
    }
    src += "    return " + name_ + "\n";

    py::object code = builtin("compile")(src, repository_path(where_.file_name()), "exec",
                                         compile_flags(m), true);
    py::dict local_ns;
    builtin("exec")(code, m.attr("__dict__"), local_ns);
    py::list factory_args;
    factory_args.append(impl_);
    if (catches) {
        factory_args.append(catch_types_);
        factory_args.append(catch_handler_);
    }
    for (const auto &[scope_name, value] : scope_) {
        factory_args.append(value);
    }
    py::object fn = local_ns[kFactoryName](*factory_args);
    // The body runs on the declaration's line of the C++ file, named as the function is.
    fn.attr("__code__") = relocate_code(fn.attr("__code__"), where_, qualname_prefix + name_);
    fn.attr("__qualname__") = qualname_prefix + name_;
    fn.attr("__doc__") = has_doc_ ? py::object(py::str(doc_)) : py::object(py::none());
    return fn;
}

py::object def(Module &m, const Function &fn) {
    py::object built = fn.build(m);
    m.attr(fn.name().c_str()) = built;
    return built;
}

ClassDef::ClassDef(std::string name) : name_(std::move(name)) {}

ClassDef &ClassDef::bases(std::string expr) {
    bases_expr_ = std::move(expr);
    bases_are_objects_ = false;
    return *this;
}

ClassDef &ClassDef::bases(py::tuple objects) {
    bases_obj_ = std::move(objects);
    bases_are_objects_ = true;
    return *this;
}

ClassDef &ClassDef::keyword(const std::string &name, py::object value) {
    keywords_.emplace_back(name, std::move(value));
    return *this;
}

ClassDef &ClassDef::doc(std::string text) {
    doc_ = std::move(text);
    has_doc_ = true;
    return *this;
}

ClassDef &ClassDef::field(const std::string &name, const std::string &annotation) {
    members_.push_back(Member{Member::Kind::Field, name, annotation, py::object(), {}, {}});
    return *this;
}

ClassDef &ClassDef::field(const std::string &name, const std::string &annotation,
                          py::object value) {
    members_.push_back(Member{Member::Kind::Field, name, annotation, std::move(value), {}, {}});
    return *this;
}

ClassDef &ClassDef::field_factory(const std::string &name, const std::string &annotation,
                                  py::object factory) {
    members_.push_back(
        Member{Member::Kind::FieldFactory, name, annotation, std::move(factory), {}, {}});
    return *this;
}

ClassDef &ClassDef::attr(const std::string &name, py::object value) {
    members_.push_back(Member{Member::Kind::Value, name, "", std::move(value), {}, {}});
    return *this;
}

ClassDef &ClassDef::method(const Function &fn) { return decorated(fn, {}); }

ClassDef &ClassDef::classmethod(const Function &fn) {
    return decorated(fn, {builtin("classmethod")});
}

ClassDef &ClassDef::staticmethod(const Function &fn) {
    return decorated(fn, {builtin("staticmethod")});
}

ClassDef &ClassDef::abstractmethod(const Function &fn) {
    return decorated(fn, {import_attr("abc", "abstractmethod")});
}

ClassDef &ClassDef::property(const Function &getter) {
    members_.push_back(
        Member{Member::Kind::Property, getter.name(), "", py::object(), {getter}, {}});
    return *this;
}

ClassDef &ClassDef::property(const Function &getter, const Function &setter) {
    members_.push_back(
        Member{Member::Kind::Property, getter.name(), "", py::object(), {getter, setter}, {}});
    return *this;
}

ClassDef &ClassDef::abstractproperty(const Function &getter) {
    members_.push_back(Member{Member::Kind::Property,
                              getter.name(),
                              "",
                              py::object(),
                              {getter},
                              {import_attr("abc", "abstractmethod")}});
    return *this;
}

ClassDef &ClassDef::abstractproperty(const Function &getter, const Function &setter) {
    members_.push_back(Member{Member::Kind::Property,
                              getter.name(),
                              "",
                              py::object(),
                              {getter, setter},
                              {import_attr("abc", "abstractmethod")}});
    return *this;
}

ClassDef &ClassDef::decorated(const Function &fn, std::vector<py::object> decorators) {
    members_.push_back(
        Member{Member::Kind::Function, fn.name(), "", py::object(), {fn}, std::move(decorators)});
    return *this;
}

ClassDef &ClassDef::decorate(py::object decorator) {
    class_decorators_.push_back(std::move(decorator));
    return *this;
}

py::object ClassDef::build(Module &m) const {
    py::object cls = build_unbound(m);
    m.attr(name_.c_str()) = cls;
    return cls;
}

py::object ClassDef::build_unbound(py::handle m, const std::string &qualname_prefix) const {
    py::tuple bases = bases_are_objects_    ? bases_obj_
                      : bases_expr_.empty() ? py::tuple()
                                            : py::tuple(eval_in(m, "(" + bases_expr_ + ",)"));
    py::dict kwds;
    for (const auto &[k, v] : keywords_) {
        kwds[py::str(k)] = v;
    }
    const std::string qualname = qualname_prefix + name_;
    const bool keep_text = postponed(m);
    py::object module_name = m.attr("__name__");

    // The class body: what a `class` statement would put in its namespace, in order.
    auto body = [&](py::object ns) {
        ns["__module__"] = module_name;
        ns["__qualname__"] = py::str(qualname);
        if (has_doc_) {
            ns["__doc__"] = py::str(doc_);
        }
        py::dict annotations;
        bool any_annotation = false;
        for (const Member &member : members_) {
            switch (member.kind) {
            case Member::Kind::Value:
                ns[py::str(member.name)] = member.value;
                break;
            case Member::Kind::Field:
            case Member::Kind::FieldFactory: {
                any_annotation = true;
                annotations[py::str(member.name)] = keep_text
                                                        ? py::object(py::str(member.annotation))
                                                        : eval_in(m, member.annotation);
                if (member.kind == Member::Kind::FieldFactory) {
                    ns[py::str(member.name)] = import_attr("dataclasses", "field")(
                        py::arg("default_factory") = member.value);
                } else if (member.value) {
                    ns[py::str(member.name)] = member.value;
                }
                break;
            }
            case Member::Kind::Function: {
                py::object fn = member.functions.front().build(m, qualname + ".");
                for (const py::object &decorator : member.decorators) {
                    fn = decorator(fn);
                }
                ns[py::str(member.name)] = fn;
                break;
            }
            case Member::Kind::Property: {
                py::object getter = member.functions.front().build(m, qualname + ".");
                for (const py::object &decorator : member.decorators) {
                    getter = decorator(getter);
                }
                py::object setter = member.functions.size() > 1
                                        ? member.functions[1].build(m, qualname + ".")
                                        : py::object(py::none());
                if (!setter.is_none()) {
                    // Only abstract properties with setters carry decorators here.
                    for (const py::object &decorator : member.decorators) {
                        setter = decorator(setter);
                    }
                }
                ns[py::str(member.name)] = builtin("property")(getter, setter);
                break;
            }
            }
        }
        if (any_annotation) {
            ns["__annotations__"] = annotations;
        }
    };
    py::cpp_function exec_body([&body](py::object ns) { body(ns); }); // used during this call only
    py::object cls = import_attr("types", "new_class")(py::str(name_), bases, kwds, exec_body);
    for (const py::object &decorator : class_decorators_) {
        cls = decorator(cls);
    }
    return cls;
}

py::object make_dataclass(Module &m, ClassDef def, py::dict options) {
    def.decorate(import_attr("dataclasses", "dataclass")(**options));
    return def.build(m);
}

void postpone_annotations(Module &m) {
    m.attr("annotations") = import_attr("__future__", "annotations");
}

namespace {

std::map<std::string, std::vector<std::string>> &import_table() {
    static auto *table = new std::map<std::string, std::vector<std::string>>();
    return *table;
}

void record_import(Module &m, const std::string &name) {
    import_table()[str(m.attr("__name__"))].push_back(name);
}

} // namespace

void import_names(Module &m, const std::string &module, const std::vector<std::string> &names) {
    py::object mod = py::module_::import(module.c_str());
    for (const std::string &name : names) {
        m.attr(name.c_str()) = mod.attr(name.c_str());
        record_import(m, name);
    }
}

void import_module_as(Module &m, const std::string &module, const std::string &as_name) {
    py::object mod = py::module_::import(module.c_str());
    if (!as_name.empty()) {
        m.attr(as_name.c_str()) = mod;
        record_import(m, as_name);
        return;
    }
    std::string top = module.substr(0, module.find('.'));
    m.attr(top.c_str()) = py::module_::import(top.c_str());
    record_import(m, top);
}

std::vector<std::string> imported_names(const std::string &module) {
    auto found = import_table().find(module);
    return found == import_table().end() ? std::vector<std::string>() : found->second;
}

namespace {

std::map<std::string, std::vector<std::string>> &lazy_export_table() {
    static auto *table = new std::map<std::string, std::vector<std::string>>();
    return *table;
}

} // namespace

std::vector<std::string> lazy_export_names(const std::string &module) {
    auto found = lazy_export_table().find(module);
    return found == lazy_export_table().end() ? std::vector<std::string>() : found->second;
}

void lazy_exports(Module &m, const std::vector<std::pair<std::string, std::string>> &names) {
    std::vector<std::string> &listed = lazy_export_table()[str(m.attr("__name__"))];
    listed.clear();
    for (const auto &[name, module] : names) {
        listed.push_back(name);
    }
    py::dict where;
    for (const auto &[name, module] : names) {
        where[py::str(name)] = py::str(module);
    }
    py::object module_name = m.attr("__name__");
    py::handle mod = m;
    def(m,
        Function("__getattr__", "name").impl([where, module_name, mod](py::str name) -> py::object {
            if (!where.contains(name)) {
                raise(PyExc_AttributeError,
                      "module '" + str(module_name) + "' has no attribute '" + str(name) + "'");
            }
            // A name whose module, or whose definition in its module, is not part of this
            // build yet says so; errors raised while importing an existing module pass.
            // "module:attr" binds the name to another name of that module (a second name for a
            // class that two modules define under one name); "module:" binds the module itself
            // (a heavy dependency a module names but loads on first use).
            const std::string target = str(where[name]);
            const std::size_t colon = target.find(':');
            py::str module(target.substr(0, colon));
            py::str attr(colon == std::string::npos ? str(name) : target.substr(colon + 1));
            const std::string missing = "'" + str(name) + "' of " + str(module_name) +
                                        " is not available yet in this version of tamrix_helmsy.";
            py::object spec;
            try {
                spec = import_attr("importlib.util", "find_spec")(module);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_ModuleNotFoundError)) {
                    throw;
                }
                raise(PyExc_AttributeError, missing);
            }
            if (spec.is_none()) {
                raise(PyExc_AttributeError, missing);
            }
            py::object defining = py::module_::import("importlib").attr("import_module")(module);
            if (colon != std::string::npos && colon + 1 == target.size()) {
                mod.attr(name) = defining; // "module:" binds the module itself
                return defining;
            }
            // A name listed for the package's own later definition is looked up in its namespace
            // only: asking the package itself would come back here.
            const bool defined = defining.ptr() == mod.ptr()
                                     ? py::dict(defining.attr("__dict__")).contains(attr)
                                     : py::hasattr(defining, attr);
            if (!defined) {
                raise(PyExc_AttributeError, missing);
            }
            py::object value = defining.attr(attr);
            mod.attr(name) = value;
            return value;
        }));
}

void eager_exports(Module &m, const std::vector<std::pair<std::string, std::string>> &names,
                   const std::vector<std::string> &exported) {
    lazy_exports(m, names);
    for (const auto &[name, target] : names) {
        if (find_module(target.substr(0, target.find(':'))) != nullptr) {
            py::getattr(m, name.c_str());
        }
    }
    py::list all;
    for (const std::string &name : exported) {
        all.append(py::str(name));
    }
    m.attr("__all__") = all;
}

void exports_on_first_use(Module &m, const std::vector<std::pair<std::string, std::string>> &names,
                          const std::vector<std::string> &exported) {
    lazy_exports(m, names);
    py::object resolve_one = m.attr("__getattr__");
    py::set listed;
    py::list order;
    for (const auto &[name, target] : names) {
        listed.add(py::str(name));
        if (find_module(target.substr(0, target.find(':'))) != nullptr) {
            order.append(py::str(name));
        }
    }
    // 0: nothing resolved yet; 1: resolving the whole table (a module importing meanwhile gets
    // its one name); 2: every name bound (later misses are names outside the table).
    auto state = std::make_shared<int>(0);
    py::handle mod = m;
    def(m, Function("__getattr__", "name")
               .impl([resolve_one, listed, order, state, mod](py::str name) -> py::object {
                   if (*state == 0 && listed.contains(name)) {
                       *state = 1;
                       try {
                           for (py::handle each : order) {
                               py::getattr(mod, each);
                           }
                       } catch (...) {
                           *state = 0;
                           throw;
                       }
                       *state = 2;
                       return py::getattr(mod, name);
                   }
                   return resolve_one(name);
               }));
    py::list all;
    for (const std::string &name : exported) {
        all.append(py::str(name));
    }
    m.attr("__all__") = all;
}

py::object lru_cache(py::object fn, py::object maxsize) {
    return import_attr("functools", "lru_cache")(maxsize)(fn);
}

py::object eval_in(py::handle m, const std::string &expr) {
    return builtin("eval")(py::str(expr), m.attr("__dict__"));
}

py::object super_attr(py::handle cls, py::handle self, const char *name) {
    return builtin("super")(cls, self).attr(name);
}

} // namespace bridge

namespace bridge {

py::object make_context_manager(py::object enter, py::object exit) {
    static PyObject *cls = [] {
        py::object root = py::module_::import("tamrix_helmsy");
        py::object built =
            ClassDef("_ContextManager")
                .doc("Context manager running native enter and exit callbacks.")
                .method(Function("__init__", "self, enter, exit")
                            .impl([](py::object self, py::object enter, py::object exit) {
                                self.attr("_enter") = enter;
                                self.attr("_exit") = exit;
                            }))
                .method(Function("__enter__", "self").impl([](py::object self) {
                    return self.attr("_enter")();
                }))
                .method(
                    Function("__exit__", "self, exc_type, exc, tb")
                        .impl([](py::object self, py::object exc_type, py::object exc,
                                 py::object tb) { return self.attr("_exit")(exc_type, exc, tb); }))
                .build_unbound(root);
        return built.release().ptr();
    }();
    return py::reinterpret_borrow<py::object>(cls)(enter, exit);
}

py::object make_generator(std::function<py::object()> step) {
    static PyObject *cls = [] {
        py::object root = py::module_::import("tamrix_helmsy");
        // The next item; StopIteration once the step reports the end or the generator is closed.
        auto advance = [](py::object self) -> py::object {
            py::object current = self.attr("_step");
            if (current.is_none()) {
                PyErr_SetNone(PyExc_StopIteration);
                throw py::error_already_set();
            }
            try {
                return current();
            } catch (py::error_already_set &error) {
                if (error.matches(PyExc_StopIteration)) {
                    self.attr("_step") = py::none();
                }
                throw;
            }
        };
        py::object built =
            ClassDef("_Generator")
                .doc("Generator whose items a native step makes one at a time.")
                .method(
                    Function("__init__", "self, step").impl([](py::object self, py::object step) {
                        self.attr("_step") = step;
                    }))
                .method(Function("__iter__", "self").impl([](py::object self) { return self; }))
                .method(Function("__next__", "self").impl(advance))
                .method(
                    Function("send", "self, value").impl([advance](py::object self, py::object) {
                        return advance(self);
                    }))
                .method(Function("throw", "self, typ, val=None, tb=None")
                            .impl([](py::object self, py::object typ, py::object val,
                                     py::object) -> py::object {
                                self.attr("_step") = py::none();
                                py::object error = typ;
                                if (!PyExceptionInstance_Check(typ.ptr())) {
                                    error = val.is_none() ? typ() : typ(val);
                                }
                                PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())),
                                                error.ptr());
                                throw py::error_already_set();
                            }))
                .method(Function("close", "self").impl([](py::object self) {
                    self.attr("_step") = py::none();
                }))
                .build_unbound(root);
        return built.release().ptr();
    }();
    py::object native_step = native([step = std::move(step)]() -> py::object {
        py::object item = step();
        if (!item) {
            PyErr_SetNone(PyExc_StopIteration);
            throw py::error_already_set();
        }
        return item;
    });
    return py::reinterpret_borrow<py::object>(cls)(native_step);
}

} // namespace bridge

namespace bridge {

namespace {

// A native callable as a builtin function with the fast calling convention: the positional
// arguments arrive as an array, with no tuple built and no overload resolution. The holder (the
// function's `self`) owns the callable and the method definition the function points to.
struct NativeHolder {
    NativeCall call;
    std::string name;
    PyMethodDef def{};
};

constexpr const char *kNativeHolder = "tamrix_helmsy.native";

PyObject *call_native(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    auto *holder = static_cast<NativeHolder *>(PyCapsule_GetPointer(self, kNativeHolder));
    if (holder == nullptr) {
        return nullptr;
    }
    try {
        constexpr std::size_t kInline = 8;
        const auto n = static_cast<std::size_t>(nargs);
        if (n <= kInline) {
            py::handle handles[kInline];
            for (std::size_t i = 0; i < n; ++i) {
                handles[i] = args[i];
            }
            return holder->call(handles, n).release().ptr();
        }
        std::vector<py::handle> handles(args, args + n);
        return holder->call(handles.data(), n).release().ptr();
    } catch (py::error_already_set &error) {
        error.restore();
        return nullptr;
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind &) {
        throw;
#endif
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

} // namespace

py::object make_native(NativeCall call, const char *name) {
    auto *holder = new NativeHolder{std::move(call), std::string(name) + " (native)", {}};
    holder->def.ml_name = holder->name.c_str();
    holder->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_native));
    holder->def.ml_flags = METH_FASTCALL;
    PyObject *capsule = PyCapsule_New(holder, kNativeHolder, [](PyObject *self) {
        delete static_cast<NativeHolder *>(PyCapsule_GetPointer(self, kNativeHolder));
    });
    if (capsule == nullptr) {
        delete holder;
        throw py::error_already_set();
    }
    py::object owner = py::reinterpret_steal<py::object>(capsule);
    PyObject *function = PyCFunction_NewEx(&holder->def, owner.ptr(), nullptr);
    if (function == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(function);
}

namespace detail {

py::args rest_of(const py::handle *args, std::size_t from, std::size_t nargs) {
    py::tuple rest(nargs - from);
    for (std::size_t i = from; i < nargs; ++i) {
        rest[i - from] = args[i];
    }
    return py::reinterpret_borrow<py::args>(rest);
}

void raise_arity(std::size_t expected, std::size_t given) {
    raise_type_error("native callable takes " + std::to_string(expected) +
                     " positional arguments but " + std::to_string(given) + " were given");
}

void raise_argument_type(std::size_t index, py::handle value, const char *expected) {
    raise_type_error("argument " + std::to_string(index + 1) + " must be " + expected + ", not " +
                     str(py::type::handle_of(value).attr("__name__")));
}

} // namespace detail

} // namespace bridge
