// tamrix_helmsy.core.config: the argument configuration.
//
// Process-wide stacks of configuration documents, configured calls in progress and pipeline
// details, and the decorators that fill a call's missing arguments from the innermost document.
// The containers live in the module's namespace and every function reads them from there at
// call time, exactly as module globals are read.
#include <memory>
#include <string>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::config {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kModuleDoc = "\nArgument configuration\n";
constexpr const char *kLoadConfigDoc = "Load a configuration";
constexpr const char *kUseConfigDoc =
    "Decorate a function so that if it is called with missing parameters, we can\n"
    "    retrieve them from the currently loaded configuration";
constexpr const char *kUseSectionDoc =
    "Decorate a function so that if it is called with missing parameters, we can\n"
    "    retrieve them from the specified section in the currently loaded configuration";

// Reads one configuration document: the path text of `src`, opened in byte mode, parsed by the
// JSON reader (which detects UTF-8 with or without BOM, UTF-16 and UTF-32).
py::object read_document(py::handle src) {
    py::object file = bridge::builtin("open")(py::str(src), "rb");
    py::object document;
    try {
        document = bridge::import_attr("json", "load")(file);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return document;
}

// `fn(**mapping)` with the host's rule for what may follow `**`.
py::object call_with_mapping(py::handle fn, py::handle mapping) {
    py::dict kwargs;
    if (PyDict_Check(mapping.ptr())) {
        kwargs = py::reinterpret_borrow<py::dict>(mapping);
    } else if (py::hasattr(mapping, "keys")) {
        if (PyDict_Update(kwargs.ptr(), mapping.ptr()) != 0) {
            throw py::error_already_set();
        }
    } else {
        // The host names the callee by module and qualified name, leaving out "builtins".
        std::string callee = bridge::str(fn.attr("__qualname__"));
        py::object module = py::getattr(fn, "__module__", py::none());
        if (PyUnicode_Check(module.ptr()) && !module.equal(py::str("builtins"))) {
            callee = bridge::str(module) + "." + callee;
        }
        bridge::raise_type_error(callee + "() argument after ** must be a mapping, not " +
                                 bridge::str(py::type::handle_of(mapping).attr("__name__")));
    }
    PyObject *result = PyObject_Call(fn.ptr(), py::tuple().ptr(), kwargs.ptr());
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

// What a decorated function keeps from decoration time.
struct Configured {
    py::object fn;
    py::object sig;
    py::object arg_names;     // the keys view of the signature's parameters
    py::object record_key;    // the function's name, or the section name (any key, as given)
    bool section = false;     // use_config_section_for_missing_args
    bool any_keyword = false; // the function has a **kwargs parameter
    std::vector<std::string> keywords; // the parameters it takes by keyword, self and cls aside
};

// The decorated function `fn` and what it takes by keyword.
std::shared_ptr<Configured> configured(py::object fn, py::object record_key, bool section) {
    auto c = std::make_shared<Configured>();
    c->fn = fn;
    c->sig = bridge::import_attr("inspect", "signature")(fn);
    c->arg_names = c->sig.attr("parameters").attr("keys")();
    c->record_key = std::move(record_key);
    c->section = section;
    py::object parameter = bridge::import_attr("inspect", "Parameter");
    for (py::handle p : c->sig.attr("parameters").attr("values")()) {
        py::object kind = p.attr("kind");
        const std::string name = bridge::str(p.attr("name"));
        if (kind.equal(parameter.attr("VAR_KEYWORD"))) {
            c->any_keyword = true;
        } else if (!kind.equal(parameter.attr("VAR_POSITIONAL")) &&
                   !kind.equal(parameter.attr("POSITIONAL_ONLY")) && name != "self" &&
                   name != "cls") {
            c->keywords.push_back(name);
        }
    }
    return c;
}

// A keyword the function does not take (a misspelt parameter, most often) is refused before the
// configuration is read, naming the parameters it does take.
void refuse_unknown_keywords(const Configured &c, const py::dict &argd) {
    if (c.any_keyword) {
        return;
    }
    std::vector<std::string> unknown;
    for (auto item : argd) {
        if (!c.sig.attr("parameters").contains(item.first)) {
            unknown.push_back(bridge::str(item.first));
        }
    }
    if (unknown.empty()) {
        return;
    }
    std::string message =
        bridge::str(c.fn.attr("__qualname__")) + "() got " +
        (unknown.size() == 1 ? "an unexpected keyword argument " : "unexpected keyword arguments ");
    for (std::size_t i = 0; i < unknown.size(); ++i) {
        message += (i == 0 ? "'" : ", '") + unknown[i] + "'";
    }
    message += ". It takes ";
    if (c.keywords.empty()) {
        message += "no keyword arguments.";
    } else {
        for (std::size_t i = 0; i < c.keywords.size(); ++i) {
            message += (i == 0 ? "" : ", ") + c.keywords[i];
        }
        message += ".";
    }
    bridge::raise_type_error(message);
}

py::object run_configured(const py::dict &g, const Configured &c, py::tuple args, py::dict argd) {
    refuse_unknown_keywords(c, argd);
    // 1. The arguments the caller gave: positional ones paired with the parameter names (the
    //    surplus is dropped), then keywords, which win over a positional value of the same name.
    py::dict argv;
    {
        py::iterator names = py::iter(c.arg_names);
        for (py::handle value : args) {
            if (names == py::iterator::sentinel()) {
                break;
            }
            argv[*names] = value;
            ++names;
        }
    }
    for (auto item : argd) {
        argv[item.first] = item.second;
    }

    // 2.-3. Fill what is missing from the section of the innermost configuration.
    py::object config = g["get_config"]();
    py::object default_params = py::none();
    if (!config.is_none()) {
        py::list missing_args;
        for (py::handle name : c.arg_names) {
            if (!argv.contains(name)) {
                missing_args.append(name);
            }
        }
        if (py::len(missing_args) > 0 && config.contains(c.record_key)) {
            default_params = config[c.record_key];
            py::object mappings = g["INSTANCE_MAPPINGS"];
            for (py::handle akey : missing_args) {
                if (!default_params.contains(akey)) {
                    continue;
                }
                py::object value = default_params[akey];
                if (mappings.contains(akey)) {
                    argv[akey] = call_with_mapping(mappings[akey], value);
                } else {
                    argv[akey] = value;
                }
            }
            if (!c.section && default_params.contains("extras") &&
                !missing_args.contains("extras")) {
                py::object extras = default_params["extras"];
                if (PyDict_Check(extras.ptr())) {
                    for (auto item : py::reinterpret_borrow<py::dict>(extras)) {
                        if (!argv.contains(item.first)) {
                            argv[item.first] = item.second;
                        }
                    }
                }
            }
        }
    }

    // 4. Record the arguments actually used, before the call starts.
    py::object record = g["_build_actual_config"](
        "function_sig"_a = c.sig, "arg_names"_a = c.arg_names, "current_wrapped_args"_a = argv,
        "default_params"_a = default_params);
    py::object overridden = g["_current_overriden_config"];
    overridden[c.record_key] = record;

    // 5.-6. Push the record key for the length of the call; every argument goes by keyword.
    py::object scan_names = g["_current_scan_names"];
    scan_names.attr("append")(c.section ? c.record_key : c.fn.attr("__name__"));
    PyObject *result = PyObject_Call(c.fn.ptr(), py::tuple().ptr(), argv.ptr());
    if (result == nullptr) {
        // Keep the function's exception while the name is popped, then re-raise it.
        py::error_already_set error;
        scan_names.attr("pop")();
        throw error;
    }
    scan_names.attr("pop")();
    return py::reinterpret_steal<py::object>(result);
}

py::object make_wrapper(bridge::Module &m, std::shared_ptr<Configured> c, const char *owner) {
    py::dict g = m.attr("__dict__");
    py::object wrapped = Function("wrapped", "*args, **argd")
                             .impl([g, c](py::tuple args, py::dict argd) {
                                 return run_configured(g, *c, std::move(args), std::move(argd));
                             })
                             .build(m, std::string(owner) + ".<locals>.");
    return bridge::import_attr("functools", "wraps")(c->fn)(wrapped);
}

py::object build_actual_config(py::dict g, py::object function_sig, py::object arg_names,
                               py::object current_wrapped_args, py::object default_params) {
    py::object actual_config = current_wrapped_args.attr("copy")();
    for (const char *implicit : {"self", "cls"}) {
        if (actual_config.contains(implicit)) {
            actual_config.attr("pop")(implicit);
        }
    }
    py::object empty = bridge::import_attr("inspect", "Parameter").attr("empty");
    py::object parameters = function_sig.attr("parameters");
    for (py::handle aarg : arg_names) {
        if (current_wrapped_args.contains(aarg)) {
            continue;
        }
        py::object default_value = parameters[aarg].attr("default");
        if (!default_value.is(empty)) {
            actual_config[aarg] = default_value;
        }
    }
    py::object dumps = bridge::import_attr("json", "dumps");
    py::object encoder = g["_ArgumentProbeEncoder"];
    for (py::handle aarg : arg_names) {
        if (!actual_config.contains(aarg)) {
            continue;
        }
        try {
            py::object x = dumps(actual_config[aarg], "cls"_a = encoder);
            if (x.equal(py::str("null")) && !default_params.is_none() &&
                !default_params.contains(aarg)) {
                actual_config.attr("pop")(aarg);
            }
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_OverflowError)) {
                throw;
            }
            actual_config.attr("pop")(aarg);
        }
    }
    if (!actual_config.contains("extras")) {
        py::list extras_keys;
        py::dict extras_dict;
        for (py::handle key : actual_config) {
            if (!arg_names.contains(key)) {
                extras_keys.append(key);
                extras_dict[key] = actual_config[key];
            }
        }
        if (py::len(extras_dict) > 0) {
            actual_config["extras"] = extras_dict;
            for (py::handle key : extras_keys) {
                actual_config.attr("pop")(key);
            }
        }
    }
    return actual_config;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = kModuleDoc;
    for (const char *name : {"contextlib", "dataclasses", "json", "uuid"}) {
        bridge::import_module_as(m, name);
    }
    bridge::import_names(m, "dataclasses", {"dataclass"});
    bridge::import_names(m, "functools", {"wraps"});
    bridge::import_names(m, "inspect", {"Signature", "signature"});
    bridge::import_names(m, "pathlib", {"Path"});
    bridge::import_names(
        m, "typing",
        {"Any", "Callable", "Dict", "Generator", "List", "Optional", "TypeVar", "Union"});
    bridge::import_names(m, "tamrix_helmsy.core.biasparams", {"BiasParams"});
    py::dict g = m.attr("__dict__");

    m.attr("_current_config") = py::list();
    m.attr("_current_scan_names") = py::list();
    m.attr("_current_overriden_config") = py::dict();

    m.attr("INSTANCE_MAPPINGS") = py::dict("bias_params"_a = m.attr("BiasParams"));
    m.attr("FuncT") = bridge::eval_in(m, "TypeVar('FuncT', bound=Callable[..., Any])");

    bridge::make_dataclass(m,
                           ClassDef("PipelineDetails")
                               .doc("The name and run id of the pipeline run that is current.")
                               .field("name", "str")
                               .field("run_id", "str"),
                           py::dict("frozen"_a = true));
    m.attr("_current_pipeline_and_run_ids") = py::list();
    m.attr("__annotations__") =
        py::dict("_current_pipeline_and_run_ids"_a = bridge::eval_in(m, "List[PipelineDetails]"));

    auto encoder_cls = std::make_shared<py::object>();
    *encoder_cls =
        ClassDef("DataclassEnhancedJSONEncoder")
            .doc("JSON encoder that also writes dataclass instances (as mappings of their fields).")
            .bases("json.JSONEncoder")
            .method(
                Function("default", "self, o").impl([encoder_cls](py::object self, py::object o) {
                    if (bridge::import_attr("dataclasses", "is_dataclass")(o).cast<bool>()) {
                        return bridge::import_attr("dataclasses", "asdict")(o);
                    }
                    return bridge::super_attr(*encoder_cls, self, "default")(o);
                }))
            .build(m);

    // Whether a recorded argument can be written as JSON does not depend on copies of its
    // values: this encoder hands a dataclass instance's fields over as they are and lets the
    // encoder walk into them, instead of deep-copying the whole object first (a snapshot
    // argument would otherwise copy its datasets on every configured scan call).
    auto probe_cls = std::make_shared<py::object>();
    *probe_cls =
        ClassDef("_ArgumentProbeEncoder")
            .bases("DataclassEnhancedJSONEncoder")
            .method(Function("default", "self, o").impl([probe_cls](py::object self, py::object o) {
                const bool instance = !PyType_Check(o.ptr());
                if (instance &&
                    bridge::import_attr("dataclasses", "is_dataclass")(o).cast<bool>()) {
                    py::dict values;
                    for (py::handle field : bridge::import_attr("dataclasses", "fields")(o)) {
                        py::object name = field.attr("name");
                        values[name] = o.attr(name);
                    }
                    return py::object(values);
                }
                return bridge::super_attr(*probe_cls, self, "default")(o);
            }))
            .build(m);

    bridge::def(m, Function("load_config", "src: Union[str, Path]")
                       .returns("Dict")
                       .doc(kLoadConfigDoc)
                       .impl([g](py::object src) {
                           py::object document = read_document(src);
                           g["_current_config"].attr("append")(document);
                           return document;
                       }));

    bridge::def(m, Function("tamrix_config", "src: Union[str, Path]")
                       .impl([g](py::object src) {
                           auto config_loaded = std::make_shared<bool>(false);
                           py::object enter = bridge::native([g, src, config_loaded]() {
                               py::object document = read_document(src);
                               *config_loaded = true;
                               g["_current_config"].attr("append")(document);
                               return py::none();
                           });
                           py::object exit = bridge::native(
                               [g, config_loaded](py::object, py::object, py::object) {
                                   if (*config_loaded) {
                                       g["_current_config"].attr("pop")();
                                   }
                                   return false;
                               });
                           return bridge::make_context_manager(enter, exit);
                       })
                       .doc("Context manager that loads the configuration document `src` for the "
                            "duration of a `with` block; the value bound by `as` is None."));

    bridge::def(
        m, Function("tamrix_pipeline_details", "pipeline_name: str, run_id: Optional[str] = None")
               .doc("Context manager that makes the pipeline name and run id (a new UUID when "
                    "`run_id` is None) current inside a `with` block; binds the PipelineDetails.")
               .returns("Generator[PipelineDetails, None, None]")
               .impl([g](py::object pipeline_name, py::object run_id) {
                   py::object enter = bridge::native([g, pipeline_name, run_id]() {
                       py::object rid = run_id;
                       if (rid.is_none()) {
                           rid = py::str(bridge::import_attr("uuid", "uuid4")());
                       }
                       py::object details = g["PipelineDetails"](pipeline_name, rid);
                       g["_current_pipeline_and_run_ids"].attr("append")(details);
                       return details;
                   });
                   py::object exit = bridge::native([g](py::object, py::object, py::object) {
                       py::object stack = g["_current_pipeline_and_run_ids"];
                       if (py::len(stack) > 0) {
                           stack.attr("pop")();
                       }
                       return false;
                   });
                   return bridge::make_context_manager(enter, exit);
               }));

    bridge::def(m, Function("get_config").returns("Dict").doc(kLoadConfigDoc).impl([g]() {
        py::object stack = g["_current_config"];
        return py::len(stack) > 0 ? py::object(stack[py::int_(-1)]) : py::object(py::none());
    }));

    bridge::def(m, Function("get_function_config")
                       .returns("Optional[Dict]")
                       .impl([g]() {
                           py::object names = g["_current_scan_names"];
                           if (py::len(names) == 0) {
                               return py::object(py::none());
                           }
                           py::object current_scan = names[py::int_(-1)];
                           py::dict result;
                           result[current_scan] = g["_current_overriden_config"][current_scan];
                           return py::object(result);
                       })
                       .doc("The arguments recorded for the innermost running configured call, as "
                            "{record key: arguments}, or None outside such a call."));

    bridge::def(
        m, Function("get_pipeline_details")
               .returns("Optional[PipelineDetails]")
               .impl([g]() {
                   py::object stack = g["_current_pipeline_and_run_ids"];
                   return py::len(stack) > 0 ? py::object(stack[py::int_(-1)])
                                             : py::object(py::none());
               })
               .doc("The innermost current PipelineDetails (pipeline name and run id), or None."));

    bridge::def(m, Function("clear_config")
                       .impl([g]() {
                           py::object stack = g["_current_config"];
                           if (py::len(stack) > 0) {
                               stack.attr("clear")();
                           }
                       })
                       .doc("Remove every loaded configuration document; returns None."));

    bridge::Module mod = m;
    bridge::def(m, Function("use_config_for_missing_args", "fn: FuncT")
                       .returns("FuncT")
                       .doc(kUseConfigDoc)
                       .impl([mod](py::object fn) mutable {
                           return make_wrapper(mod, configured(fn, fn.attr("__name__"), false),
                                               "use_config_for_missing_args");
                       }));

    bridge::def(m, Function("use_config_section_for_missing_args", "section_name: str")
                       .doc(kUseSectionDoc)
                       .impl([mod](py::object section_name) mutable {
                           return Function("inner", "fn: FuncT")
                               .returns("FuncT")
                               .impl([mod, section_name](py::object fn) mutable {
                                   return make_wrapper(
                                       mod, configured(fn, section_name, true),
                                       "use_config_section_for_missing_args.<locals>.inner");
                               })
                               .build(mod, "use_config_section_for_missing_args.<locals>.");
                       }));

    bridge::def(m, Function("_build_actual_config",
                            "function_sig: Signature, arg_names: List[str], "
                            "current_wrapped_args: Dict, default_params: Optional[Dict] = None")
                       .impl([g](py::object function_sig, py::object arg_names,
                                 py::object current_wrapped_args, py::object default_params) {
                           return build_actual_config(g, function_sig, arg_names,
                                                      current_wrapped_args, default_params);
                       }));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.config",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::config
