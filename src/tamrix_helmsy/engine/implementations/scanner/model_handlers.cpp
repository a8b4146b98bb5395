// tamrix_helmsy.engine.implementations.scanner.model_handlers: the data a captured model is fitted
// and evaluated on, bound to the model's state when its `fit`, `predict` or `evaluate` starts.
//
// The tracer calls a handler at the call event of the method, before its body runs, with the
// method's own frame: "self" is the model, the features arrive as "X" or "x" and the labels as
// "y". Each data object gets its data state from the scan result (the one stored already, or a
// new one), marked with its role.
#include "tamrix_helmsy/engine/implementations/scanner/model_handlers_internal.hpp"

#include <optional>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/helpers/frame_utils_internal.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/scan_results_internal.hpp"

namespace tamrix_helmsy::engine::implementations::scanner::model_handlers {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;
namespace results = scan_results;
namespace frame_utils = helpers::frame_utils;

namespace {

constexpr const char *kModule = "tamrix_helmsy.engine.implementations.scanner.model_handlers";
constexpr long kBinaryParamLength = 2;

struct Handlers {
    py::object model_state, data_state_type, iterable, features, labels;
    PyObject *fit = nullptr, *predict = nullptr, *evaluate = nullptr;
};
Handlers *handlers_ = nullptr;

const bridge::Name kSelf{"self"}, kX{"x"}, kUpperX{"X"}, kY{"y"}, kMap{"map"},
    kDatastateType{"datastate_type"}, kTrainingDataset{"training_dataset"},
    kTrainingLabels{"training_labels"}, kValidationDataset{"validation_dataset"},
    kValidationLabels{"validation_labels"}, kDataset{"DATASET"}, kLabels{"LABELS"},
    kAppend{"append"};

py::object identity(py::handle value) {
    return py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(value.ptr()));
}

// locals[name], KeyError when missing.
py::object local(py::handle locals, py::handle name) { return locals[name]; }

bool has_local(py::handle locals, py::handle name) {
    const int present = PySequence_Contains(locals.ptr(), name.ptr());
    if (present < 0) {
        throw py::error_already_set();
    }
    return present == 1;
}

// locals.get(name)
py::object local_or_none(py::handle locals, py::handle name) {
    return has_local(locals, name) ? local(locals, name) : py::none();
}

// "x", or "X" when "x" is None or missing (fit).
py::object fit_features(py::handle locals) {
    py::object x = local_or_none(locals, kX);
    return x.is_none() ? local_or_none(locals, kUpperX) : x;
}

// "X" when the key exists, even holding None; else "x" (predict, evaluate with labels).
py::object predict_features(py::handle locals) {
    return has_local(locals, kUpperX) ? local(locals, kUpperX) : local_or_none(locals, kX);
}

py::object model_state_of(py::handle locals, py::handle scan_results) {
    py::object state =
        results::get_model_state_by_object_id(scan_results, identity(local(locals, kSelf)));
    const Handlers &h = *handlers_;
    return py::isinstance(state, h.model_state) ? state : py::object(py::none());
}

void mark(py::handle state, py::handle role) {
    state.attr(kDatastateType) = handlers_->data_state_type.attr(role);
}

// A paired dataset: two elements, both iterable, holding features and labels together.
bool is_paired(py::handle value) {
    if (value.is_none()) {
        return false;
    }
    const Py_ssize_t size = PyObject_Length(value.ptr());
    if (size < 0) {
        throw py::error_already_set();
    }
    if (size != kBinaryParamLength) {
        return false;
    }
    const Handlers &h = *handlers_;
    return py::isinstance(value[py::int_(0)], h.iterable) &&
           py::isinstance(value[py::int_(1)], h.iterable);
}

// What fit and evaluate read first: the frame's locals, the model's state (none ends the
// handler), the labels "y" (KeyError when the method has no such local) and the method's line.
struct LabelledCall {
    py::object locals, model, y, line;
};

std::optional<LabelledCall> labelled_call(py::handle frame, py::handle scan_results) {
    py::object locals = frame_utils::frame_locals(frame);
    py::object model = model_state_of(locals, scan_results);
    if (model.is_none()) {
        return std::nullopt;
    }
    py::object y = local(locals, kY);
    return LabelledCall{locals, model, y, frame_utils::frame_lineno(frame)};
}

void handle_fit(py::handle frame, py::handle scan_results) {
    const Handlers &h = *handlers_;
    auto call = labelled_call(frame, scan_results);
    if (!call) {
        return;
    }
    auto &[locals, model, y, line] = *call;
    py::object dataset;
    py::object labels = py::none();
    py::object features = fit_features(locals);
    if (y.is_none() && is_paired(features)) {
        dataset = results::get_or_add_state_from_dataframe(scan_results,
                                                           features.attr(kMap)(h.features), line);
        labels = results::get_or_add_state_from_dataframe(scan_results,
                                                          features.attr(kMap)(h.labels), line);
    } else {
        dataset = results::get_or_add_state_from_dataframe(scan_results, features, line);
        if (!y.is_none()) {
            labels = results::get_or_add_state_from_dataframe(scan_results, y, line);
        }
    }
    mark(dataset, kDataset);
    if (!labels.is_none() && bridge::truthy(labels)) {
        mark(labels, kLabels);
    }
    model.attr(kTrainingDataset) = dataset;
    model.attr(kTrainingLabels) = labels;
}

void handle_predict(py::handle frame, py::handle scan_results) {
    py::object locals = frame_utils::frame_locals(frame);
    py::object line = frame_utils::frame_lineno(frame);
    // The data state comes first: it is made even when the model has no state.
    py::object dataset =
        results::get_or_add_state_from_dataframe(scan_results, predict_features(locals), line);
    py::object model =
        results::get_model_state_by_object_id(scan_results, identity(local(locals, kSelf)));
    mark(dataset, kDataset);
    if (model.is_none()) {
        return;
    }
    py::object validation = model.attr(kValidationDataset);
    if (validation.contains(dataset)) {
        return;
    }
    validation.attr(kAppend)(dataset);
    py::object labels = results::get_validation_dfstate(scan_results, model);
    if (!labels.is_none() && bridge::truthy(labels)) {
        mark(labels, kLabels);
        model.attr(kValidationLabels).attr(kAppend)(labels);
    }
}

void handle_evaluate(py::handle frame, py::handle scan_results) {
    const Handlers &h = *handlers_;
    auto call = labelled_call(frame, scan_results);
    if (!call) {
        return;
    }
    auto &[locals, model, y, line] = *call;
    py::object dataset, labels;
    if (y.is_none()) {
        dataset = results::get_or_add_state_from_dataframe(
            scan_results, local_or_none(locals, kX).attr(kMap)(h.features), line);
        labels = results::get_or_add_state_from_dataframe(
            scan_results, local_or_none(locals, kX).attr(kMap)(h.labels), line);
    } else {
        dataset =
            results::get_or_add_state_from_dataframe(scan_results, predict_features(locals), line);
        labels = results::get_or_add_state_from_dataframe(scan_results, y, line);
    }
    mark(dataset, kDataset);
    mark(labels, kLabels);
    model.attr(kValidationDataset).attr(kAppend)(dataset);
    model.attr(kValidationLabels).attr(kAppend)(labels);
}

} // namespace

void call_handler(py::handle handler, py::handle frame, py::handle scan_results) {
    if (handlers_ != nullptr) {
        if (handler.ptr() == handlers_->fit) {
            return handle_fit(frame, scan_results);
        }
        if (handler.ptr() == handlers_->predict) {
            return handle_predict(frame, scan_results);
        }
        if (handler.ptr() == handlers_->evaluate) {
            return handle_evaluate(frame, scan_results);
        }
    }
    handler("frame"_a = frame, "scan_results"_a = scan_results);
}

void init(bridge::Module &m) {
    m.attr("__doc__") = "Binding of a captured model's training and validation data at the start "
                        "of its fit, predict and evaluate.";
    bridge::import_names(m, "typing", {"Any"});
    bridge::import_names(m, "types", {"FrameType"});
    bridge::import_names(m, "tamrix_helmsy.engine.implementations.scanner.scan_results",
                         {"CodeScannerResult"});
    m.attr("BINARY_PARAM_LENGTH") = py::int_(kBinaryParamLength);
    auto *h = new Handlers();
    const std::string states = "tamrix_helmsy.engine.entities.scanner.base_state_objects";
    h->model_state = bridge::import_attr(states, "ModelState");
    h->data_state_type = bridge::import_attr(states, "DataStateType");
    h->iterable = bridge::import_attr("collections.abc", "Iterable");
    // The selectors handed to a paired dataset's `map`: real functions of two parameters.
    h->features = Function("features", "features, labels")
                      .returns("Any")
                      .impl([](py::object features, py::object) { return features; })
                      .build(m, "select_");
    h->labels = Function("labels", "features, labels")
                    .returns("Any")
                    .impl([](py::object, py::object labels) { return labels; })
                    .build(m, "select_");
    using O = py::object;
    const char *params = "frame: FrameType, scan_results: CodeScannerResult";
    h->fit =
        bridge::def(m, Function("handle_model_fit", params)
                           .returns("None")
                           .doc("Bind the features and labels of a fit to the model's state "
                                "as its training data.")
                           .impl([](O frame, O scan_results) { handle_fit(frame, scan_results); }))
            .ptr();
    h->predict =
        bridge::def(m,
                    Function("handle_model_predict", params)
                        .returns("None")
                        .doc("Add the features of a predict (and the labels found "
                             "for them) to the model's validation data.")
                        .impl([](O frame, O scan_results) { handle_predict(frame, scan_results); }))
            .ptr();
    h->evaluate = bridge::def(m, Function("handle_model_evaluate", params)
                                     .returns("None")
                                     .doc("Add the features and labels of an evaluate to the "
                                          "model's validation data.")
                                     .impl([](O frame, O scan_results) {
                                         handle_evaluate(frame, scan_results);
                                     }))
                      .ptr();
    handlers_ = h;
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::implementations::scanner::model_handlers
