// The class toolkit: every Python-visible function and class of the package is made here.
//
// Functions are real Python functions compiled from their parameter list; their body forwards
// every parameter, in order, to a C++ callable (a `*args` parameter arrives as a tuple, a
// `**kwargs` parameter as a dict). So they have a real signature, bind as methods, carry
// `__wrapped__` when wrapped, can be weakly referenced and can be coroutine functions. Each one
// reports the C++ file and line of its declaration (bridge/sources.hpp).
//
// Classes are made by the host's own class machinery (`types.new_class`, then decorators such
// as `dataclass`), from a declarative `ClassDef`: dataclasses, enumerations, ABCs, generics,
// named tuples, protocols, pydantic models and SQLAlchemy models are all plain `ClassDef`s with
// the matching bases, fields and decorators.
#pragma once

#include "bridge/api.hpp"

#include <functional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace bridge {

namespace py = pybind11;

// A function as Python sees it. `params` is a Python parameter list, e.g.
// "self, src: Union[str, Path], *, run_id: Optional[str] = None"; defaults and annotations
// are evaluated in the module's namespace (plus `scope`), or kept as text in modules with
// postponed annotations (see `postpone_annotations`). `where` is the declaration's place in
// the C++ sources: the default records the caller's, so tracebacks, warnings, log records and
// `inspect.getsource` lead to the line that declares the function.
class Function {
public:
    Function(std::string name, std::string params = "",
             std::source_location where = std::source_location::current());

    template <class F> Function &impl(F &&f) {
        impl_ = make_native(bind_native(std::forward<F>(f)), name_.c_str());
        return *this;
    }
    Function &impl_object(py::object callable);
    Function &returns(std::string annotation);
    Function &doc(std::string text);
    // An `async def` whose body awaits what the C++ callable returns.
    Function &coroutine(bool on = true);
    // An `async def` whose body returns what the C++ callable returns without awaiting it:
    // awaiting the coroutine runs the callable and completes without suspending (a callback
    // that a library awaits but that waits for nothing itself).
    Function &eager_coroutine();
    // Errors of `exception_types` (a class or a tuple of classes) raised by the call, and for
    // a coroutine also while awaiting what the callable returned, go to `handler(error)`, whose
    // result the function returns. The handler runs while the error is being handled, so an
    // error it raises carries the caught one as its context.
    Function &catching(py::object exception_types, py::object handler);
    // Extra names visible to the defaults and annotations of this function only.
    Function &scope(const std::string &name, py::object value);

    const std::string &name() const { return name_; }

    // Compiles the function for module `m`; `qualname_prefix` is "Class." for methods.
    py::object build(py::handle m, const std::string &qualname_prefix = "") const;

private:
    std::string name_;
    std::string params_;
    std::source_location where_;
    std::string returns_;
    std::string doc_;
    bool has_doc_ = false;
    bool coroutine_ = false;
    bool await_result_ = true;
    py::object impl_;
    py::object catch_types_;
    py::object catch_handler_;
    std::vector<std::pair<std::string, py::object>> scope_;
};

// The names of a Python parameter list, in order, without the `*`/`**` markers:
// "self, a: int = 1, *args, b, **kw" gives self, a, args, b, kw.
std::vector<std::string> parameter_names(const std::string &params);

// Builds `fn` and binds it as a module attribute; returns the function.
py::object def(Module &m, const Function &fn);

class ClassDef {
public:
    explicit ClassDef(std::string name);

    // Base classes and class keywords as Python expressions in the module's namespace,
    // e.g. bases("ABC, Generic[T]"), keywords("metaclass=ABCMeta").
    ClassDef &bases(std::string expr);
    ClassDef &bases(py::tuple objects);
    ClassDef &keyword(const std::string &name, py::object value);
    ClassDef &doc(std::string text);

    // An annotated class attribute (a dataclass or model field, an ORM column...).
    ClassDef &field(const std::string &name, const std::string &annotation);
    ClassDef &field(const std::string &name, const std::string &annotation, py::object value);
    // A dataclass field whose default is made by `factory` for each instance.
    ClassDef &field_factory(const std::string &name, const std::string &annotation,
                            py::object factory);
    // A plain class attribute (enumeration members, constants, model_config...).
    ClassDef &attr(const std::string &name, py::object value);

    ClassDef &method(const Function &fn);
    ClassDef &classmethod(const Function &fn);
    ClassDef &staticmethod(const Function &fn);
    // An abstract method: its body returns None when reached through super().
    ClassDef &abstractmethod(const Function &fn);
    ClassDef &property(const Function &getter);
    ClassDef &property(const Function &getter, const Function &setter);
    ClassDef &abstractproperty(const Function &getter);
    // An abstract property with a setter: getter and setter both carry the abstract mark.
    ClassDef &abstractproperty(const Function &getter, const Function &setter);
    // A method wrapped by decorators, innermost first, e.g. a pydantic validator:
    // decorated(fn, {classmethod, field_validator("name")}).
    ClassDef &decorated(const Function &fn, std::vector<py::object> decorators);

    // Decorators applied to the finished class, in order (dataclass, runtime_checkable...).
    ClassDef &decorate(py::object decorator);

    const std::string &name() const { return name_; }

    // Makes the class in module `m` and binds it as a module attribute.
    py::object build(Module &m) const;
    // Makes the class without binding it (nested or local classes).
    py::object build_unbound(py::handle m, const std::string &qualname_prefix = "") const;

private:
    struct Member {
        enum class Kind { Value, Field, FieldFactory, Function, Property };
        Kind kind;
        std::string name;
        std::string annotation;
        py::object value;
        std::vector<Function> functions;    // function, or getter (+ setter)
        std::vector<py::object> decorators; // applied to the built function, innermost first
    };

    std::string name_;
    std::string bases_expr_;
    py::tuple bases_obj_;
    bool bases_are_objects_ = false;
    std::vector<std::pair<std::string, py::object>> keywords_;
    std::string doc_;
    bool has_doc_ = false;
    std::vector<Member> members_;
    std::vector<py::object> class_decorators_;
};

// Convenience kinds on top of ClassDef.
// `dataclass(**options)` applied to the class, e.g. dataclass(m, def, py::dict("frozen"_a=true)).
py::object make_dataclass(Module &m, ClassDef def, py::dict options = py::dict());

// Marks module `m` as postponing the evaluation of annotations (like
// `from __future__ import annotations`): every annotation is stored as its text.
void postpone_annotations(Module &m);

// `from module import a, b` into `m`'s namespace.
void import_names(Module &m, const std::string &module, const std::vector<std::string> &names);
// `import module` into `m`'s namespace (binds the top-level name, or `as_name`).
void import_module_as(Module &m, const std::string &module, const std::string &as_name = "");
// The names that import_names and import_module_as bound in the module named `module`: names it
// imports rather than defines.
std::vector<std::string> imported_names(const std::string &module);

// Names of a package's export list resolved on first access: name -> defining module, or
// "module:attr" for a name bound to another name's object, or "module:" for the module itself. A
// name whose module, or whose definition there, is not part of this build raises AttributeError
// saying that it is not available yet.
void lazy_exports(Module &m, const std::vector<std::pair<std::string, std::string>> &names);
// The names that lazy_exports gave the module named `module`, in their order (none for a module
// without lazy exports).
std::vector<std::string> lazy_export_names(const std::string &module);

// functools.lru_cache(maxsize)(fn); maxsize None means unbounded.
py::object lru_cache(py::object fn, py::object maxsize = py::int_(128));

// Evaluates a Python expression in module `m`'s namespace.
py::object eval_in(py::handle m, const std::string &expr);

// super(cls, self).<name>, for C++ methods that extend their base class.
py::object super_attr(py::handle cls, py::handle self, const char *name);

} // namespace bridge

namespace bridge {

// A context manager object for one `with` statement: `enter()` gives the value bound by `as`;
// `exit(exc_type, exc, tb)` runs on the way out, normally or by an exception, and an exception
// of the block propagates unless `exit` returns true.
py::object make_context_manager(py::object enter, py::object exit);

// A lazy generator object (`__next__`, `send`, `throw`, `close`, so it is a
// collections.abc.Generator): each item is made by one call of `step` when the consumer asks
// for it; an empty object from `step` ends the sequence.
py::object make_generator(std::function<py::object()> step);

} // namespace bridge
