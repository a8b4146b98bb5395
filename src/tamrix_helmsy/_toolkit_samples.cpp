// tamrix_helmsy._toolkit_samples: one small class of every kind the toolkit makes, so the test
// suite can check each kind through the installed module. Not part of the public library.
#include <memory>

#include "bridge/mutex.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::toolkit_samples {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

void init(bridge::Module &m) {
    m.attr("__doc__") =
        "Samples of every class kind made by the native class toolkit (test support).";
    bridge::import_names(m, "abc", {"ABC"});
    bridge::import_names(m, "enum", {"Enum"});
    bridge::import_names(m, "typing",
                         {"Generic", "List", "NamedTuple", "Optional", "Protocol", "TypeVar"});
    m.attr("T") = bridge::eval_in(m, "TypeVar('T')");

    // Frozen dataclass: field order, default, default factory, __post_init__ and custom
    // equality, hashing and representation.
    bridge::make_dataclass(
        m,
        ClassDef("Point")
            .doc("A named point.")
            .field("name", "str")
            .field("x", "float", py::float_(0.0))
            .field_factory("tags", "List[str]", bridge::builtin("list"))
            .method(Function("__post_init__", "self").impl([](py::object self) {
                if (bridge::str(self.attr("name")).empty()) {
                    bridge::raise_value_error("A point needs a name");
                }
            }))
            .method(Function("__eq__", "self, other").impl([](py::object self, py::object other) {
                if (!py::isinstance(other, py::type::of(self))) {
                    return py::object(py::reinterpret_borrow<py::object>(Py_NotImplemented));
                }
                return py::object(py::bool_(self.attr("name").equal(other.attr("name"))));
            }))
            .method(Function("__hash__", "self").impl([](py::object self) {
                return py::hash(self.attr("name"));
            }))
            .method(Function("__repr__", "self").impl([](py::object self) {
                return "Point<" + bridge::str(self.attr("name")) + ">";
            })),
        py::dict("frozen"_a = true));

    ClassDef("Color").bases("Enum").attr("RED", py::int_(1)).attr("GREEN", py::int_(2)).build(m);
    ClassDef("Mode")
        .bases("str, Enum")
        .attr("FAST", py::str("fast"))
        .attr("SLOW", py::str("slow"))
        .build(m);

    // ABC with an abstract property and method whose bodies return None through super().
    ClassDef("Shape")
        .bases("ABC")
        .doc("An abstract shape.")
        .abstractproperty(Function("area", "self").returns("float").impl([](py::object) {}))
        .abstractmethod(
            Function("scale", "self, factor: float").impl([](py::object, py::object) {}))
        .build(m);
    auto square_cls = std::make_shared<py::object>();
    *square_cls =
        ClassDef("Square")
            .bases("Shape")
            .method(Function("__init__", "self, side").impl([](py::object self, py::object side) {
                self.attr("side") = side;
            }))
            .property(Function("area", "self").impl([](py::object self) {
                py::object side = self.attr("side");
                return side * side;
            }))
            .method(Function("scale", "self, factor: float")
                        .impl([square_cls](py::object self, py::object factor) {
                            // The abstract body is reachable and gives None.
                            py::object base =
                                bridge::super_attr(*square_cls, self, "scale")(factor);
                            py::object side = self.attr("side");
                            self.attr("side") = side * factor;
                            return base;
                        }))
            .build(m);

    // Generic ABC, subscriptable.
    ClassDef("Box")
        .bases("ABC, Generic[T]")
        .method(Function("__init__", "self, item: T").impl([](py::object self, py::object item) {
            self.attr("item") = item;
        }))
        .method(Function("get", "self").returns("T").impl([](py::object self) {
            return self.attr("item");
        }))
        .build(m);

    // Plain class whose instances keep a real __dict__, with class and static methods.
    ClassDef("Bag")
        .attr("kind", py::str("bag"))
        .method(Function("__init__", "self, **items").impl([](py::object self, py::dict items) {
            for (auto item : items) {
                self.attr(item.first) = item.second;
            }
        }))
        .classmethod(Function("empty", "cls").impl([](py::object cls) { return cls(); }))
        .staticmethod(Function("describe", "value").impl([](py::object value) {
            return "bag of " + bridge::repr(value);
        }))
        .build(m);

    ClassDef("Pair")
        .bases("NamedTuple")
        .field("left", "int")
        .field("right", "int", py::int_(0))
        .build(m);

    ClassDef("SupportsSize")
        .bases("Protocol")
        .method(Function("size", "self").returns("int").impl([](py::object) {}))
        .decorate(bridge::import_attr("typing", "runtime_checkable"))
        .build(m);

    // pydantic model: aliases, defaults, field and model validators, model_config.
    bridge::import_names(
        m, "pydantic", {"BaseModel", "ConfigDict", "Field", "field_validator", "model_validator"});
    ClassDef("Settings")
        .bases("BaseModel")
        .attr("model_config", bridge::eval_in(m, "ConfigDict(populate_by_name=True)"))
        .field("name", "str", bridge::eval_in(m, "Field(alias='settingName')"))
        .field("level", "int", py::int_(1))
        .field("labels", "List[str]", bridge::eval_in(m, "Field(default_factory=list)"))
        .decorated(Function("check_level", "cls, value").impl([](py::object, py::object value) {
            if (value.cast<long>() < 0) {
                bridge::raise_value_error("level must not be negative");
            }
            return value;
        }),
                   {bridge::builtin("classmethod"), bridge::eval_in(m, "field_validator('level')")})
        .decorated(Function("check_all", "self").impl([](py::object self) {
            if (bridge::str(self.attr("name")) == "forbidden") {
                bridge::raise_value_error("name is forbidden");
            }
            return self;
        }),
                   {bridge::eval_in(m, "model_validator(mode='after')")})
        .build(m);

    // SQLAlchemy 2 declarative model.
    bridge::import_names(m, "sqlalchemy.orm", {"DeclarativeBase", "Mapped", "mapped_column"});
    bridge::import_names(m, "sqlalchemy", {"String"});
    ClassDef("SampleBase").bases("DeclarativeBase").build(m);
    ClassDef("SampleRecord")
        .bases("SampleBase")
        .attr("__tablename__", py::str("sample_record"))
        .field("id", "Mapped[int]", bridge::eval_in(m, "mapped_column(primary_key=True)"))
        .field("name", "Mapped[str]", bridge::eval_in(m, "mapped_column(String(50))"))
        .field("note", "Mapped[Optional[str]]", bridge::eval_in(m, "mapped_column(default=None)"))
        .build(m);

    // Context manager: records entry and exit in a list.
    bridge::def(m, Function("tracked", "log: list").impl([](py::list log) {
        py::object enter = bridge::native([log]() mutable {
            log.append("enter");
            return py::str("value");
        });
        py::object exit =
            bridge::native([log](py::object exc_type, py::object, py::object) mutable {
                log.append(exc_type.is_none() ? "exit" : "exit with error");
                return false;
            });
        return bridge::make_context_manager(enter, exit);
    }));

    // Memo with lru_cache semantics; counts real calls.
    m.attr("square_calls") = py::list();
    py::object calls = m.attr("square_calls");
    m.attr("square") = bridge::lru_cache(Function("square", "x: int")
                                             .returns("int")
                                             .impl([calls](py::int_ x) {
                                                 calls.attr("append")(x);
                                                 return x * x;
                                             })
                                             .build(m),
                                         py::none());

    // Coroutine function: awaits what the C++ callable returns.
    bridge::def(m, Function("double_later", "value: int")
                       .returns("int")
                       .doc("Doubles a value asynchronously.")
                       .coroutine()
                       .impl([](py::object value) {
                           return bridge::import_attr("asyncio", "sleep")(0, value * py::int_(2));
                       }));

    // Coroutine that completes without suspending: the C++ result is returned unawaited.
    bridge::def(m, Function("double_now", "value: int")
                       .returns("int")
                       .doc("Doubles a value without suspending.")
                       .eager_coroutine()
                       .impl([](py::object value) { return value * py::int_(2); }));

    // Coroutine whose errors of one kind, raised while awaiting, come out as another kind.
    bridge::def(m, Function("await_as_lookup", "awaitable")
                       .doc("Awaits `awaitable`; a ValueError comes out as a LookupError.")
                       .coroutine()
                       .catching(bridge::builtin("ValueError"),
                                 bridge::native([](py::object error) -> py::object {
                                     bridge::raise_from(PyExc_LookupError,
                                                        "lookup failed: " + bridge::str(error),
                                                        error);
                                 }))
                       .impl([](py::object awaitable) { return awaitable; }));

    // A function with every parameter kind.
    bridge::def(m,
                Function("every_kind", "a, /, b: int = 2, *args, c: str = 'x', **kwargs")
                    .returns("tuple")
                    .impl([](py::object a, py::object b, py::tuple args, py::object c,
                             py::dict kwargs) { return py::make_tuple(a, b, args, c, kwargs); }));

    // Lazy generator: counts down from n, one item per request; records each item it makes.
    m.attr("countdown_made") = py::list();
    py::object made = m.attr("countdown_made");
    bridge::def(m, Function("countdown", "n: int").impl([made](int n) {
        auto next = std::make_shared<int>(n);
        return bridge::make_generator([next, made]() mutable -> py::object {
            if (*next <= 0) {
                return py::object();
            }
            made.attr("append")(*next);
            return py::int_((*next)--);
        });
    }));

    // Native mutex: runs a callable while holding one module-wide mutex.
    m.attr("_sample_mutex") = bridge::make_mutex();
    bridge::def(m, Function("holding_mutex", "fn").impl([m](py::object fn) {
        bridge::MutexLock lock(m.attr("_sample_mutex"));
        return fn();
    }));

    // Names resolved on first access: one that exists, one that its module does not define yet,
    // one whose module is not part of the build, one in a package that is not part of it, and a
    // second name for another module's class, and a module bound under a name of its own.
    bridge::lazy_exports(m, {{"Issue", "tamrix_helmsy.core.issues"},
                             {"store_module", "tamrix_helmsy.core.store:"},
                             {"defined_later", "tamrix_helmsy._toolkit_samples"},
                             {"from_a_later_module", "tamrix_helmsy._toolkit_samples_later"},
                             {"from_a_later_package", "tamrix_helmsy._toolkit_samples_later.inner"},
                             {"StoreAlias", "tamrix_helmsy.core.store:Store"}});
}

static bridge::ModuleRegistration registration{"tamrix_helmsy._toolkit_samples",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::toolkit_samples
