// tamrix_helmsy.engine.utils.semver_pydantic: a semantic version usable as a pydantic field.
//
// The field holds a semver `Version`; it is read from JSON as a version string, accepted from
// code as a `Version` or a string, written back as its string form and described in JSON
// schemas as a plain string.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::utils::semver_pydantic {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

void init(bridge::Module &m) {
    m.attr("__doc__") = "A semantic-version type for pydantic model fields.";
    bridge::import_names(m, "typing", {"Annotated", "Any", "Callable"});
    bridge::import_names(m, "pydantic", {"GetJsonSchemaHandler"});
    bridge::import_names(m, "pydantic.json_schema", {"JsonSchemaValue"});
    bridge::import_names(m, "pydantic_core", {"core_schema"});
    bridge::import_names(m, "semver", {"Version"});
    py::handle module = m;

    py::object annotation =
        ClassDef("_VersionPydanticAnnotation")
            .doc("The pydantic hooks of TamrixSemanticVersion.")
            .classmethod(Function("__get_pydantic_core_schema__",
                                  "cls, _source_type: Any, _handler: Callable[[Any], "
                                  "core_schema.CoreSchema]")
                             .returns("core_schema.CoreSchema")
                             .impl([module](py::object, py::object, py::object) {
                                 py::object schema = module.attr("core_schema");
                                 py::object version = module.attr("Version");
                                 py::object validate_from_str =
                                     Function("validate_from_str", "value: str")
                                         .returns("Version")
                                         .impl([version](py::object value) {
                                             return version.attr("parse")(value);
                                         })
                                         .build(module, "_VersionPydanticAnnotation."
                                                        "__get_pydantic_core_schema__.<locals>.");
                                 py::list steps;
                                 steps.append(schema.attr("str_schema")());
                                 steps.append(schema.attr("no_info_plain_validator_function")(
                                     validate_from_str));
                                 py::object from_str = schema.attr("chain_schema")(steps);
                                 py::list choices;
                                 choices.append(schema.attr("is_instance_schema")(version));
                                 choices.append(from_str);
                                 return schema.attr("json_or_python_schema")(
                                     "json_schema"_a = from_str,
                                     "python_schema"_a = schema.attr("union_schema")(choices),
                                     "serialization"_a = schema.attr("to_string_ser_schema")(
                                         "when_used"_a = "always"));
                             }))
            .classmethod(Function("__get_pydantic_json_schema__",
                                  "cls, _core_schema: core_schema.CoreSchema, "
                                  "handler: GetJsonSchemaHandler")
                             .returns("JsonSchemaValue")
                             .impl([module](py::object, py::object, py::object handler) {
                                 return handler(module.attr("core_schema").attr("str_schema")());
                             }))
            .build(m);
    m.attr("TamrixSemanticVersion") =
        bridge::eval_in(m, "Annotated[Version, _VersionPydanticAnnotation]");
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.utils.semver_pydantic",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::utils::semver_pydantic
