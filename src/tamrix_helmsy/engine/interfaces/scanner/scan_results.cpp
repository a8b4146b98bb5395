// tamrix_helmsy.engine.interfaces.scanner.scan_results: the contract of one scan's result and
// the record of an error the scanned code raised.
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::interfaces::scanner::scan_results {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

py::dict exception_to_json(py::object exc, py::object is_user_code_frame) {
    py::dict record;
    record["type"] = py::type::handle_of(exc).attr("__name__");
    record["message"] = py::str(exc);
    py::object traceback = exc.attr("__traceback__");
    if (traceback.is_none()) {
        record["filename"] = py::none();
        record["line_number"] = py::none();
        record["traceback"] = py::none();
        return record;
    }
    // Inward from the outermost entry while the next frame is user code: the file and line
    // point at the user's code rather than at library code it called.
    py::object entry = traceback;
    while (true) {
        py::object next = entry.attr("tb_next");
        if (next.is_none()) {
            break;
        }
        if (!is_user_code_frame.is_none() &&
            !bridge::truthy(is_user_code_frame(next.attr("tb_frame")))) {
            break;
        }
        entry = next;
    }
    record["filename"] = entry.attr("tb_frame").attr("f_code").attr("co_filename");
    record["line_number"] = entry.attr("tb_lineno");
    py::object lines = bridge::import_attr("traceback", "format_exception")(
        py::type::handle_of(exc), exc, traceback);
    record["traceback"] = py::str("\n").attr("join")(lines);
    return record;
}

// Adds the lowest common ancestors of `training` with each of `validation` to `out`, when
// there is validation data and the training side is set and has rows.
void add_common_ancestors(py::set &out, py::object training, py::object validation) {
    if (py::len(validation) == 0 || !bridge::truthy(training)) {
        return;
    }
    py::object lowest = training.attr("get_lowest_common_ancestor_states");
    for (py::handle state : validation) {
        for (py::handle ancestor : lowest("comparison_state"_a = state)) {
            out.add(ancestor);
        }
    }
}

py::set training_validation_common_ancestors(py::object self) {
    py::set out;
    for (py::handle model : self.attr("get_models")()) {
        add_common_ancestors(out, model.attr("training_dataset"), model.attr("validation_dataset"));
        add_common_ancestors(out, model.attr("training_labels"), model.attr("validation_labels"));
    }
    return out;
}

// An abstract member of the contract: no body of its own.
template <class... Args>
Function abstract(const char *name, const char *params, const char *returns, const char *doc) {
    return Function(name, params).returns(returns).doc(doc).impl([](Args...) {});
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The scan-result contract and the scan-error record.";
    bridge::import_names(m, "abc", {"ABC"});
    bridge::import_names(m, "typing", {"Any", "Callable", "Optional"});
    bridge::import_names(m, "typing_extensions", {"TypedDict"});
    bridge::import_names(m, "types", {"FrameType"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.scanner.base_state_objects",
                         {"AbstractDataState", "ModelState", "State"});

    ClassDef("ScanExceptionDict")
        .bases("TypedDict")
        .doc("An error the scanned code raised: type, message, file, line and traceback.")
        .field("type", "str")
        .field("message", "str")
        .field("filename", "Optional[str]")
        .field("line_number", "Optional[int]")
        .field("traceback", "Optional[str]")
        .build(m);

    bridge::def(m, Function("exception_to_json",
                            "exc: BaseException, "
                            "is_user_code_frame: Optional[Callable[[FrameType], bool]] = None")
                       .returns("ScanExceptionDict")
                       .doc("The scan-error record of an exception; its file and line are those "
                            "of the innermost frame reached while the frames are user code.")
                       .impl(&exception_to_json));

    using O = py::object;
    ClassDef("AbstractCodeScannerResult")
        .bases("ABC")
        .doc("The result of one scan of the user's code: the captured states, the scan error and "
             "the scanned source's imports.")
        .attr("_imports", py::str(""))
        .abstractproperty(
            abstract<O>("values", "self", "list[State]", "Every state the result holds."))
        .property(Function("imports", "self")
                      .returns("str")
                      .doc("The import statements of the scanned source, one per line.")
                      .impl([](py::object self) { return self.attr("_imports"); }),
                  Function("imports", "self, value: str").returns("None").impl([](O self, O value) {
                      self.attr("_imports") = value;
                  }))
        .abstractproperty(abstract<O>("scan_errors", "self", "Optional[ScanExceptionDict]",
                                      "The error the scanned code raised, or None."))
        .abstractmethod(abstract<O, O, O>(
            "get_model_state", "self, name: str, line_number: Optional[int] = None",
            "Optional[ModelState]", "The model state of the variable `name`."))
        .abstractmethod(abstract<O, O, O>(
            "get_dataframe_state", "self, name: str, line_number: Optional[int] = None",
            "Optional[AbstractDataState]", "The data state of the variable `name`."))
        .abstractmethod(abstract<O, O, O>(
            "get_state_by_id_and_func_stack", "self, object_id: int, func_stack: tuple[str, ...]",
            "Optional[State]", "The state held for exactly this object and function stack."))
        .abstractmethod(abstract<O, O, O>(
            "get_best_state_by_id_and_func_stack",
            "self, object_id: int, func_stack: tuple[str, ...]", "Optional[State]",
            "The state that stands for the object at this function stack."))
        .abstractmethod(abstract<O, O, O>("get_parent_or_existing_state",
                                          "self, value: Any, func_stack: tuple[str, ...]",
                                          "Optional[State]",
                                          "The state of `value` at this stack or at the nearest "
                                          "enclosing one."))
        .abstractmethod(abstract<O, O>("get_states_by_object_id", "self, object_id: int",
                                       "list[State]", "Every state of the object."))
        .abstractmethod(
            abstract<O>("list_states", "self", "list[str]", "The variable names of the states."))
        .abstractmethod(abstract<O>("list_dataframes", "self", "list[str]",
                                    "The variable names of the data states."))
        .abstractmethod(abstract<O>("list_models", "self", "list[str]",
                                    "The variable names of the model states."))
        .abstractmethod(abstract<O, O>("get_dataframe_state_by_object_id", "self, object_id: int",
                                       "Optional[AbstractDataState]",
                                       "The data state of the object."))
        .abstractmethod(abstract<O, O>("get_model_state_by_object_id", "self, object_id: int",
                                       "Optional[ModelState]", "The model state of the object."))
        .abstractmethod(abstract<O>("get_models", "self", "list[ModelState]", "Every model state."))
        .abstractmethod(
            abstract<O>("get_dataframes", "self", "list[AbstractDataState]", "Every data state."))
        .abstractmethod(abstract<O, O>("create_full_lineage_graph",
                                       "self, graph_format: str = 'dot'", "str",
                                       "The lineage graph of the scan as DOT text or JSON."))
        .property(Function("candidate_test_states", "self")
                      .returns("list[State]")
                      .doc("The states worth recommending tests for (none in this contract).")
                      .impl([](py::object) { return py::list(); }))
        .property(Function("debug_candidate_test_states", "self")
                      .returns("list[State]")
                      .doc("The states tested in debug mode (none in this contract).")
                      .impl([](py::object) { return py::list(); }))
        .property(Function("training_validation_common_ancestors", "self")
                      .returns("set[AbstractDataState]")
                      .doc("The lowest common ancestors of every model's training and validation "
                           "data, and of its training and validation labels.")
                      .impl(&training_validation_common_ancestors))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.interfaces.scanner.scan_results", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::interfaces::scanner::scan_results
