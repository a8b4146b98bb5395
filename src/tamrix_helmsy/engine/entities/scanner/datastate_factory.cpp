// tamrix_helmsy.engine.entities.scanner.datastate_factory: the registry from data-container type
// to data-state class.
//
// The registries are filled while the state modules load and only read afterwards, from every
// thread the tracer runs on; they hold no lock. A value is matched by instance tests in
// registration order, so a subclass of a registered type gets that type's class.
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/engine/entities/scanner/state_registry_internal.hpp"

namespace tamrix_helmsy::engine::entities::scanner {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

py::object build_state_registry(bridge::Module &m, const StateRegistryNames &names) {
    bridge::import_names(m, "typing", {"Any", "Callable", "Optional"});
    bridge::import_names(m, "typing_extensions", {"NotRequired", "TypedDict", "Unpack"});
    bridge::import_names(m, "uuid", {"UUID"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.scanner.base_state_objects",
                         {"FunctionMapping", names.state_kind});
    const std::string kind = names.state_kind;

    // The keywords a creation accepts; for readers and type checkers only, nothing checks a call
    // against it.
    ClassDef(names.params_name)
        .bases("TypedDict")
        .field("state_id", "NotRequired[UUID]")
        .field("names", "NotRequired[set[str]]")
        .field("state_name", "NotRequired[str]")
        .field("line_no", "int")
        .field("value", "Any")
        .field("parent", "NotRequired[Any]")
        .field("parent_func_mapping", "NotRequired[FunctionMapping]")
        .field("func_stack", "NotRequired[tuple[str, ...]]")
        .field("node", "NotRequired[Any]")
        .build(m);

    py::handle module = m;
    const std::string missing_head = names.missing_head;
    return ClassDef(names.class_name)
        .doc(names.doc)
        .attr("registry", py::dict())
        .attr("logger", bridge::import_attr("logging", "getLogger")(m.attr("__name__")))
        .classmethod(Function("registered_types", "cls")
                         .returns("list[type]")
                         .doc("The registered value types, in registration order.")
                         .impl([](py::object cls) { return py::list(cls.attr("registry")); }))
        .classmethod(
            Function("register", "cls, atype: type")
                .returns("Callable[[type[" + kind + "]], type[" + kind + "]]")
                .doc("A class decorator that registers the decorated state class for values of "
                     "`atype` and returns the class unchanged.")
                .impl([module, kind](py::object cls, py::object atype) {
                    return Function("decorator", "wrapped_class: type[" + kind + "]")
                        .returns("type[" + kind + "]")
                        .impl([cls, atype](py::object wrapped_class) {
                            py::dict registry = cls.attr("registry");
                            if (registry.contains(atype)) {
                                cls.attr("logger").attr("warning")(
                                    "Registered class for " + bridge::str(atype) +
                                    " already exists. Replacing it with " +
                                    bridge::str(wrapped_class));
                            }
                            registry[atype] = wrapped_class;
                            return wrapped_class;
                        })
                        .build(module,
                               bridge::str(cls.attr("__qualname__")) + ".register.<locals>.");
                }))
        .classmethod(
            Function(names.create_name,
                     std::string("cls, **kwargs: Unpack[") + names.params_name + "]")
                .returns("Optional[" + kind + "]")
                .doc("A new state of the class registered for the type of `value`, made with "
                     "all the keyword arguments; None (with a warning) for an unregistered "
                     "type.")
                .impl([missing_head](py::object cls, py::dict kwargs) -> py::object {
                    PyObject *value = PyObject_GetItem(kwargs.ptr(), py::str("value").ptr());
                    if (value == nullptr) {
                        throw py::error_already_set();
                    }
                    py::object captured = py::reinterpret_steal<py::object>(value);
                    if (!bridge::truthy(cls.attr("in_registry")(captured))) {
                        cls.attr("logger").attr("warning")(
                            missing_head + bridge::str(py::type::handle_of(captured)) +
                            " does not exist in the registry");
                        return py::none();
                    }
                    py::dict registry = cls.attr("registry");
                    for (auto [atype, state_cls] : registry) {
                        if (py::isinstance(captured, atype)) {
                            return bridge::call(state_cls, py::tuple(), kwargs);
                        }
                    }
                    return py::none();
                }))
        .classmethod(Function("in_registry", "cls, value: Any")
                         .returns("bool")
                         .doc("Whether `value` is an instance of a registered type.")
                         .impl([](py::object cls, py::object value) {
                             for (py::handle atype : cls.attr("registry")) {
                                 if (py::isinstance(value, atype)) {
                                     return true;
                                 }
                             }
                             return false;
                         }))
        .build(m);
}

namespace datastate_factory {

void init(bridge::Module &m) {
    m.attr("__doc__") = "The registry of data-state classes by captured value type.";
    build_state_registry(
        m, {"DataStateFactory", "create_datastate", "_StateParams", "AbstractDataState",
            "Datastate for ",
            "Class-level registry from data-container type to the data-state class that "
            "records it."});
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.entities.scanner.datastate_factory", bridge::ModuleKind::Module, &init};

} // namespace datastate_factory

} // namespace tamrix_helmsy::engine::entities::scanner
