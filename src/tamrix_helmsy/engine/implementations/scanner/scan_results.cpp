// tamrix_helmsy.engine.implementations.scanner.scan_results: the store of the states captured in
// one scan, filled by the tracer from every thread of the user's program.
//
// States are kept in `_all_objects`, an insertion-ordered dict from (object id, function stack)
// to the first state added under that key. Every change of the dict, and every read that must
// see it whole, holds `_results_lock`, a `threading.RLock` taken through its own `acquire`: a
// thread that waits for it gives the interpreter lock up meanwhile.
//
// The tracer resolves the best state of every local variable it names, so the lookups by object
// id go through an index from object id to that object's keys, kept in store order. The index
// follows the dict: it is extended by `add_result` and rebuilt whenever the dict was changed by
// anything else (the dict's version tag tells). The index also holds the set of object ids
// that have a state, which the tracer probes on every line event of the user's code without the
// lock: a probe runs no Python code, so no thread changes the store while it reads the set, and
// an index that is behind its dict is brought in step under the lock first.
#include <cstdint>
#include <limits>
#include <memory>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/scan_results_internal.hpp"

namespace tamrix_helmsy::engine::implementations::scanner::scan_results {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kIndexCapsule = "tamrix_helmsy.scan_results.object_index";

PyObject *result_class = nullptr; // CodeScannerResult, set when the module is loaded

// --- the lock -----------------------------------------------------------------------------------

const bridge::Name kResultsLock{"_results_lock"}, kAcquire{"acquire"}, kRelease{"release"};

// Holds the store's re-entrant lock for one scope.
class Locked {
public:
    explicit Locked(py::handle store) : lock_(store.attr(kResultsLock)) {
        PyObject *result = PyObject_CallMethodNoArgs(lock_.ptr(), py::handle(kAcquire).ptr());
        if (result == nullptr) {
            throw py::error_already_set();
        }
        Py_DECREF(result);
    }
    ~Locked() {
        PyObject *result = PyObject_CallMethodNoArgs(lock_.ptr(), py::handle(kRelease).ptr());
        if (result == nullptr) {
            PyErr_Clear(); // released only by its owner: cannot fail here
        }
        Py_XDECREF(result);
    }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    py::object lock_;
};

// --- the index by object id ---------------------------------------------------------------------

struct ObjectIndex {
    py::object map;            // the dict indexed; held so that its address is not reused
    std::uint64_t version = 0; // its version tag when the index last matched it
    std::unordered_map<Py_hash_t, std::vector<py::object>> keys; // by hash of the object id
    std::unordered_set<std::uintptr_t> ids;                      // the object ids, as addresses
    bool ids_complete = true; // false when a key's object id is not an address
    // Every name of every stored state, once asked for. States are named in place (their
    // `names` set grows), so every place that names a stored state goes through `add_name`.
    py::object names;
    bool names_ready = false;
};

// Enters a key's object id into the set of ids.
void note_id(ObjectIndex &index, PyObject *object_id) {
    if (!PyLong_Check(object_id)) {
        index.ids_complete = false;
        return;
    }
    const auto address = reinterpret_cast<std::uintptr_t>(PyLong_AsVoidPtr(object_id));
    if (PyErr_Occurred()) {
        PyErr_Clear();
        index.ids_complete = false;
        return;
    }
    index.ids.insert(address);
}

std::uint64_t version_of(py::handle map) {
    // CPython 3.11 bumps a dict's version tag on every change of its entries.
    return reinterpret_cast<PyDictObject *>(map.ptr())->ma_version_tag;
}

Py_hash_t hash_of(py::handle value) {
    const Py_hash_t hash = PyObject_Hash(value.ptr());
    if (hash == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return hash;
}

const bridge::Name kAllObjects{"_all_objects"}, kObjectIndex{"_object_index"};

ObjectIndex &index_of(py::handle store) {
    py::object capsule = store.attr(kObjectIndex);
    auto *index = static_cast<ObjectIndex *>(PyCapsule_GetPointer(capsule.ptr(), kIndexCapsule));
    if (index == nullptr) {
        throw py::error_already_set();
    }
    return *index;
}

bool in_step(const ObjectIndex &index, py::handle map) {
    return index.map.ptr() == map.ptr() && index.version == version_of(map);
}

// The index of the store's current dict, rebuilt first when the dict changed behind it. Called
// with the lock held.
ObjectIndex &synced_index(py::handle store, py::object &map) {
    map = store.attr("_all_objects");
    if (!PyDict_Check(map.ptr())) {
        bridge::raise_type_error("_all_objects must be a dict");
    }
    ObjectIndex &index = index_of(store);
    if (in_step(index, map)) {
        return index;
    }
    index.keys.clear();
    index.ids.clear();
    index.ids_complete = true;
    index.names_ready = false;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(map.ptr(), &position, &key, &value)) {
        if (PyTuple_Check(key) && PyTuple_GET_SIZE(key) == 2) {
            index.keys[hash_of(PyTuple_GET_ITEM(key, 0))].push_back(
                py::reinterpret_borrow<py::object>(key));
            note_id(index, PyTuple_GET_ITEM(key, 0));
        }
    }
    index.map = map;
    index.version = version_of(map);
    return index;
}

// Calls `visit(key, state)` for every entry whose object id equals `object_id`, in store order,
// until it returns true. Called with the lock held.
template <class Visit>
void for_each_of_object(py::handle store, py::handle object_id, Visit &&visit) {
    py::object map;
    ObjectIndex &index = synced_index(store, map);
    auto found = index.keys.find(hash_of(object_id));
    if (found == index.keys.end()) {
        return;
    }
    // The lock is held and no visit changes the store, so the list stays as it is.
    for (const py::object &key : found->second) {
        PyObject *id = PyTuple_GET_ITEM(key.ptr(), 0);
        const int equal = PyObject_RichCompareBool(id, object_id.ptr(), Py_EQ);
        if (equal < 0) {
            throw py::error_already_set();
        }
        if (equal == 0) {
            continue;
        }
        PyObject *state = PyDict_GetItemWithError(map.ptr(), key.ptr());
        if (state == nullptr) {
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            continue;
        }
        if (visit(key, py::reinterpret_borrow<py::object>(state))) {
            return;
        }
    }
}

// --- kinds ---------------------------------------------------------------------------------------

py::object kind(const char *name) {
    return bridge::import_attr("tamrix_helmsy.engine.entities.scanner.base_state_objects", name);
}

bool of_kind(py::handle state, py::handle cls) {
    return cls.is_none() || py::isinstance(state, cls);
}

// True when `inner` begins with every entry of `outer`, entry by entry.
bool encloses(py::handle outer, py::handle inner) {
    const Py_ssize_t outer_size = PyTuple_GET_SIZE(outer.ptr());
    if (outer_size > PyTuple_GET_SIZE(inner.ptr())) {
        return false;
    }
    for (Py_ssize_t i = 0; i < outer_size; ++i) {
        PyObject *a = PyTuple_GET_ITEM(outer.ptr(), i);
        PyObject *b = PyTuple_GET_ITEM(inner.ptr(), i);
        if (a == b) {
            continue;
        }
        const int equal = PyObject_RichCompareBool(a, b, Py_EQ);
        if (equal < 0) {
            throw py::error_already_set();
        }
        if (equal == 0) {
            return false;
        }
    }
    return true;
}

py::tuple as_stack(py::handle func_stack) {
    return PyTuple_Check(func_stack.ptr())
               ? py::reinterpret_borrow<py::tuple>(func_stack)
               : py::tuple(py::reinterpret_borrow<py::object>(func_stack));
}

// --- core operations ----------------------------------------------------------------------------

void init_store(py::object self) {
    self.attr("_all_objects") = py::dict();
    self.attr("_scan_errors") = py::none();
    self.attr("_results_lock") = bridge::import_attr("threading", "RLock")();
    self.attr("_object_index") = py::reinterpret_steal<py::object>(
        PyCapsule_New(new ObjectIndex(), kIndexCapsule, [](PyObject *capsule) {
            delete static_cast<ObjectIndex *>(PyCapsule_GetPointer(capsule, kIndexCapsule));
        }));
}

// Enters names that a stored state gained into the index's set of names, when the set is kept.
void note_names(ObjectIndex &index, py::handle map, py::handle names) {
    if (!index.names_ready || !in_step(index, map)) {
        return; // made afresh from the states when next asked for
    }
    if (_PySet_Update(index.names.ptr(), names.ptr()) < 0) {
        throw py::error_already_set();
    }
}

void store_state(py::object self, py::object state) {
    py::object key = py::make_tuple(state.attr("object_id"), state.attr("func_stack"));
    Locked locked(self);
    py::object map = self.attr("_all_objects");
    PyObject *stored = PyDict_GetItemWithError(map.ptr(), key.ptr());
    ObjectIndex &index = index_of(self);
    py::object names = state.attr("names");
    if (stored != nullptr) {
        py::reinterpret_borrow<py::object>(stored).attr("names").attr("update")(names);
        note_names(index, map, names);
        return;
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    const bool was_in_step = PyDict_Check(map.ptr()) && in_step(index, map);
    if (PyObject_SetItem(map.ptr(), key.ptr(), state.ptr()) < 0) {
        throw py::error_already_set();
    }
    if (was_in_step) {
        index.keys[hash_of(PyTuple_GET_ITEM(key.ptr(), 0))].push_back(key);
        note_id(index, PyTuple_GET_ITEM(key.ptr(), 0));
        index.version = version_of(map);
        note_names(index, map, names);
    }
}

py::object state_by_key(py::object self, py::object object_id, py::object func_stack) {
    Locked locked(self);
    py::object map = self.attr("_all_objects");
    py::object key = py::make_tuple(object_id, func_stack);
    PyObject *state = PyDict_GetItemWithError(map.ptr(), key.ptr());
    if (state == nullptr) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(state);
}

py::object first_of_object(py::object self, py::object object_id, py::object cls) {
    Locked locked(self);
    py::object result = py::none();
    for_each_of_object(self, object_id, [&](const py::object &, py::object state) {
        if (of_kind(state, cls)) {
            result = state;
            return true;
        }
        return false;
    });
    return result;
}

py::list states_of_object(py::object self, py::object object_id) {
    Locked locked(self);
    py::list states;
    for_each_of_object(self, object_id, [&](const py::object &, py::object state) {
        states.append(state);
        return false;
    });
    return states;
}

py::list values(py::object self) {
    Locked locked(self);
    return py::list(self.attr("_all_objects").attr("values")());
}

void clear(py::object self) {
    Locked locked(self);
    self.attr("_all_objects").attr("clear")();
}

// The most recent state of the object at `func_stack`: the exact key first; else the state under
// the longest stack that encloses the requested one (compared entry by entry); else the state
// under the shortest stack of all. Ties go to the state stored first.
py::object best_state(py::object self, py::object object_id, py::object func_stack,
                      py::object cls) {
    Locked locked(self);
    py::object exact = state_by_key(self, object_id, func_stack);
    if (!exact.is_none() && of_kind(exact, cls)) {
        return exact;
    }
    py::tuple requested = as_stack(func_stack);
    py::object best = py::none();
    Py_ssize_t best_size = -1;
    py::object shallowest = py::none();
    Py_ssize_t shallowest_size = std::numeric_limits<Py_ssize_t>::max();
    for_each_of_object(self, object_id, [&](const py::object &key, py::object state) {
        if (!of_kind(state, cls)) {
            return false;
        }
        py::handle stack = PyTuple_GET_ITEM(key.ptr(), 1);
        const Py_ssize_t size = PyTuple_Check(stack.ptr()) ? PyTuple_GET_SIZE(stack.ptr()) : -1;
        if (size < 0) {
            return false;
        }
        if (size > best_size && encloses(stack, requested)) {
            best = state;
            best_size = size;
        }
        if (size < shallowest_size) {
            shallowest = state;
            shallowest_size = size;
        }
        return false;
    });
    return best.is_none() ? shallowest : best;
}

// Whether any state of the object is stored. Called with the lock held.
bool any_state_of(py::handle store, py::handle object_id) {
    bool found = false;
    for_each_of_object(store, object_id, [&](const py::object &, py::object) {
        found = true;
        return true;
    });
    return found;
}

py::object identity_of(py::handle value) {
    return py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(value.ptr()));
}

py::object parent_or_existing_state(py::object self, py::object value, py::object func_stack) {
    py::object object_id = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(value.ptr()));
    py::object existing = state_by_key(self, object_id, func_stack);
    if (!existing.is_none()) {
        return existing;
    }
    py::tuple requested = as_stack(func_stack);
    py::object best = py::none();
    Py_ssize_t best_size = -1;
    for (py::handle state : states_of_object(self, object_id)) {
        py::tuple stack = as_stack(state.attr("func_stack"));
        const auto size = static_cast<Py_ssize_t>(stack.size());
        if (size > best_size && encloses(stack, requested)) {
            best = py::reinterpret_borrow<py::object>(state);
            best_size = size;
        }
    }
    return best;
}

py::object state_of_dataframe(py::object self, py::object dataframe, py::object line_number) {
    py::object factory = bridge::import_attr(
        "tamrix_helmsy.engine.entities.scanner.datastate_factory", "DataStateFactory");
    py::tuple types(factory.attr("registered_types")());
    if (!py::isinstance(dataframe, types)) {
        bridge::raise_value_error(
            "Dataset on line number: " + bridge::str(line_number) +
            " is of unsupported data type: " + bridge::str(py::type::handle_of(dataframe)));
    }
    py::object object_id = bridge::builtin("id")(dataframe);
    py::object existing = self.attr("get_dataframe_state_by_object_id")(object_id);
    if (!existing.is_none() && bridge::truthy(existing)) {
        return existing;
    }
    py::object state =
        factory.attr("create_datastate")("line_no"_a = line_number, "value"_a = dataframe);
    if (state.is_none()) {
        bridge::raise_type_error("Unable to create DatasetState for type '" +
                                 bridge::str(py::type::handle_of(dataframe)) + "'");
    }
    // The store keeps the first state of a key: hand back the state it holds, which is an
    // earlier one when this object already had a (zero-row) state under the empty stack.
    Locked locked(self);
    self.attr("add_result")(state);
    return self.attr("get_state_by_id_and_func_stack")(object_id, state.attr("func_stack"));
}

py::object validation_dfstate(py::object self, py::object model) {
    py::list datasets(model.attr("validation_dataset"));
    if (datasets.empty()) {
        return py::none();
    }
    const std::size_t target = py::len(datasets[0]);
    py::object kept = py::none();
    for (py::handle state : self.attr("get_dataframes")()) {
        if (py::len(state.attr("features")) != 1 || py::len(state) != target) {
            continue;
        }
        if (py::len(state.attr("names")) > 0) {
            return py::reinterpret_borrow<py::object>(state);
        }
        if (kept.is_none() || !bridge::truthy(kept)) {
            kept = py::reinterpret_borrow<py::object>(state);
        }
    }
    if (!kept.is_none() && bridge::truthy(kept)) {
        add_name(self, kept, py::str("validation_labels"));
    }
    return kept;
}

py::list shortest_path(py::object self, py::object parent_node, py::object child_node,
                       py::object record_cls) {
    if (parent_node.equal(child_node)) {
        py::list single;
        single.append(parent_node);
        return single;
    }
    const py::object infinity = py::float_(std::numeric_limits<double>::infinity());
    py::dict records;
    for (py::handle state : self.attr("get_dataframes")()) {
        py::list path;
        path.append(state);
        records[state] =
            record_cls(state.equal(child_node) ? py::object(py::int_(0)) : infinity, path);
    }
    if (!records.contains(child_node) || !records.contains(parent_node)) {
        return py::list();
    }
    // Entries leave by distance; equal distances leave in the order they came.
    struct Entry {
        double distance;
        std::uint64_t order;
        py::object state;
        bool operator>(const Entry &other) const {
            return distance != other.distance ? distance > other.distance : order > other.order;
        }
    };
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
    std::uint64_t order = 0;
    queue.push(Entry{0.0, order++, child_node});
    py::set visited;
    while (!queue.empty()) {
        py::object current = queue.top().state;
        queue.pop();
        if (current.equal(parent_node)) {
            break;
        }
        if (visited.contains(current)) {
            continue;
        }
        visited.add(current);
        py::object current_record = records[current];
        py::object next_distance = py::object(current_record.attr("distance")) + py::int_(1);
        for (py::handle parent : current.attr("parent")) {
            if (!records.contains(parent)) {
                continue;
            }
            py::object record = records[parent];
            if (py::object(record.attr("distance")) > next_distance) {
                record.attr("distance") = next_distance;
                // A new list: the current node keeps its own path.
                py::list path = py::reinterpret_steal<py::list>(
                    PySequence_List(py::object(current_record.attr("path")).ptr()));
                if (!path) {
                    throw py::error_already_set();
                }
                path.append(parent);
                record.attr("path") = path;
                queue.push(Entry{py::cast<double>(next_distance), order++,
                                 py::reinterpret_borrow<py::object>(parent)});
            }
        }
    }
    py::object goal = records[parent_node];
    return py::object(goal.attr("distance")) < infinity ? py::list(goal.attr("path")) : py::list();
}

// --- clean-ups ----------------------------------------------------------------------------------

void remove_nameless_states(py::object self) {
    Locked locked(self);
    py::object data = kind("AbstractDataState");
    py::object unstructured = kind("UnstructuredState");
    py::object map = self.attr("_all_objects");
    for (py::handle state : values(self)) {
        if (!(py::isinstance(state, data) || py::isinstance(state, unstructured)) ||
            py::len(state.attr("names")) != 0) {
            continue;
        }
        for (py::handle parent : py::list(state.attr("parent"))) {
            py::object children = parent.attr("children");
            if (children.contains(state)) {
                children.attr("remove")(state);
            }
        }
        map.attr("__delitem__")(py::make_tuple(state.attr("object_id"), state.attr("func_stack")));
    }
}

void remove_invalid_modelstates(py::object self) {
    Locked locked(self);
    py::object data = kind("AbstractDataState");
    py::object model = kind("ModelState");
    py::object agent = kind("AbstractAgentState");
    py::object unstructured = kind("UnstructuredState");
    py::object method_type = bridge::import_attr("types", "MethodType");
    py::dict kept;
    for (auto [key, state] : py::dict(self.attr("_all_objects"))) {
        bool keep = py::isinstance(state, data);
        if (!keep && py::isinstance(state, model)) {
            py::object predict = py::getattr(state.attr("value"), "predict", py::none());
            keep = py::type::handle_of(predict).is(method_type);
        } else if (!keep) {
            keep = py::isinstance(state, agent) || py::isinstance(state, unstructured);
        }
        if (keep) {
            kept[key] = state;
        }
    }
    self.attr("_all_objects") = kept;
}

void clean_up_loop_vars(py::object self, py::object loop_vars) {
    Locked locked(self);
    if (!bridge::truthy(loop_vars)) {
        return;
    }
    py::dict store(self.attr("_all_objects"));
    py::dict all_objects_cleaned;
    py::dict loop_vars_to_keep;
    for (py::handle pair : loop_vars) {
        py::object name = pair[py::int_(0)];
        py::object line = pair[py::int_(1)];
        py::dict obj_cleaned;
        py::object mask_state = py::none();
        py::set parents_to_drop;
        for (auto [key, state] : store) {
            if (py::object(state.attr("state_name")).equal(name) &&
                py::object(state.attr("line_no")).equal(line)) {
                if (mask_state.is_none()) {
                    mask_state = py::reinterpret_borrow<py::object>(state);
                    loop_vars_to_keep[key] = state;
                } else {
                    parents_to_drop.add(state);
                }
            }
        }
        for (auto [key, state] : store) {
            if (!py::object(state.attr("state_name")).not_equal(name) ||
                !py::object(state.attr("line_no")).not_equal(line)) {
                continue;
            }
            py::object parents = state.attr("parent");
            if (!bridge::truthy(parents.attr("isdisjoint")(parents_to_drop))) {
                py::set new_parents(parents.attr("difference")(parents_to_drop));
                if (!mask_state.is_none()) {
                    new_parents.add(mask_state);
                }
                state.attr("parent") = new_parents;
            }
            obj_cleaned[key] = state;
        }
        all_objects_cleaned.attr("update")(obj_cleaned);
    }
    py::dict rebuilt;
    rebuilt.attr("update")(all_objects_cleaned);
    for (auto [key, state] : loop_vars_to_keep) {
        if (!rebuilt.contains(key)) {
            rebuilt[key] = state;
        }
    }
    self.attr("_all_objects") = rebuilt;
}

// --- queries ------------------------------------------------------------------------------------

py::list states_of_kind(py::object self, py::object cls) {
    py::list out;
    for (py::handle state : values(self)) {
        if (py::isinstance(state, cls)) {
            out.append(state);
        }
    }
    return out;
}

py::list names_of_kind(py::object self, py::object cls) {
    py::set names;
    for (py::handle state : values(self)) {
        if (of_kind(state, cls)) {
            for (py::handle name : state.attr("names")) {
                names.add(name);
            }
        }
    }
    return py::list(names);
}

py::object state_by_name(py::object self, py::object cls, py::object name, py::object line_number) {
    const bool by_line = !line_number.is_none() && !line_number.equal(py::int_(0));
    for (py::handle state : values(self)) {
        if (!py::isinstance(state, cls) || !state.attr("names").contains(name)) {
            continue;
        }
        if (!by_line || py::object(state.attr("line_no")).equal(line_number)) {
            return py::reinterpret_borrow<py::object>(state);
        }
    }
    return py::none();
}

py::object last_state_from_func_name(py::object self, py::object func_name) {
    py::list states = values(self);
    for (std::size_t i = states.size(); i-- > 0;) {
        py::object state = states[i];
        for (py::handle entry : state.attr("func_stack")) {
            if (bridge::truthy(py::str(entry).attr("startswith")(func_name))) {
                return state;
            }
        }
    }
    return py::none();
}

py::object full_lineage_graph(py::object self, py::object graph_format) {
    py::set states;
    for (const char *name : {"get_dataframes", "get_agent_states", "get_unstructured_states"}) {
        for (py::handle state : self.attr(name)()) {
            states.add(state);
        }
    }
    return bridge::import_attr("tamrix_helmsy.engine.utils.lineage_utils",
                               "create_lineage_graph_from_nodes")(
        "states_in_lineage"_a = states, "lineage_format"_a = graph_format);
}

// --- candidate test states ----------------------------------------------------------------------

bool feeds_a_model(py::handle state, const py::list &models) {
    for (py::handle model : models) {
        py::object training = model.attr("training_dataset");
        py::object labels = model.attr("training_labels");
        if (state.equal(training) || state.equal(labels)) {
            return true;
        }
    }
    for (py::handle model : models) {
        if (model.attr("validation_dataset").contains(state) ||
            model.attr("validation_labels").contains(state)) {
            return true;
        }
    }
    return false;
}

py::list candidates(py::object self, bool roots) {
    py::set ancestors(self.attr("training_validation_common_ancestors"));
    py::list models(self.attr("get_models")());
    py::list out;
    for (py::handle state : values(self)) {
        const bool keep = models.contains(state) || (roots && py::len(state.attr("parent")) == 0) ||
                          py::len(state.attr("children")) == 0 || feeds_a_model(state, models) ||
                          ancestors.contains(state);
        if (keep) {
            out.append(state);
        }
    }
    return out;
}

} // namespace

// --- entry points shared with the tracer's modules ----------------------------------------------

namespace {

bool is_own(py::handle result) {
    return result_class != nullptr &&
           Py_TYPE(result.ptr()) == reinterpret_cast<PyTypeObject *>(result_class);
}

py::object own(py::handle result) { return py::reinterpret_borrow<py::object>(result); }

} // namespace

void add_result(py::handle result, py::handle state) {
    if (is_own(result)) {
        store_state(own(result), py::reinterpret_borrow<py::object>(state));
    } else {
        result.attr("add_result")(state);
    }
}

py::object get_state_by_id_and_func_stack(py::handle result, py::handle object_id,
                                          py::handle func_stack) {
    if (is_own(result)) {
        return state_by_key(own(result), py::reinterpret_borrow<py::object>(object_id),
                            py::reinterpret_borrow<py::object>(func_stack));
    }
    return result.attr("get_state_by_id_and_func_stack")(object_id, func_stack);
}

py::object get_best_state_by_id_and_func_stack(py::handle result, py::handle object_id,
                                               py::handle func_stack) {
    if (is_own(result)) {
        return best_state(own(result), py::reinterpret_borrow<py::object>(object_id),
                          py::reinterpret_borrow<py::object>(func_stack), py::none());
    }
    return result.attr("get_best_state_by_id_and_func_stack")(object_id, func_stack);
}

py::list get_states_by_object_id(py::handle result, py::handle object_id) {
    if (is_own(result)) {
        return states_of_object(own(result), py::reinterpret_borrow<py::object>(object_id));
    }
    return py::list(result.attr("get_states_by_object_id")(object_id));
}

py::object get_parent_or_existing_state(py::handle result, py::handle value,
                                        py::handle func_stack) {
    if (is_own(result)) {
        return parent_or_existing_state(own(result), py::reinterpret_borrow<py::object>(value),
                                        py::reinterpret_borrow<py::object>(func_stack));
    }
    return result.attr("get_parent_or_existing_state")("value"_a = value,
                                                       "func_stack"_a = func_stack);
}

py::list list_states(py::handle result) {
    if (is_own(result)) {
        return names_of_kind(own(result), py::none());
    }
    return py::list(result.attr("list_states")());
}

bool has_state_named(py::handle result, py::handle name) {
    if (!is_own(result)) {
        return py::list(result.attr("list_states")()).contains(name);
    }
    py::object self = own(result);
    Locked locked(self);
    py::object map;
    ObjectIndex &index = synced_index(self, map);
    if (!index.names_ready) {
        index.names = py::set();
        PyObject *key = nullptr;
        PyObject *state = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(map.ptr(), &position, &key, &state)) {
            py::object names = py::reinterpret_borrow<py::object>(state).attr("names");
            if (_PySet_Update(index.names.ptr(), names.ptr()) < 0) {
                throw py::error_already_set();
            }
        }
        index.names_ready = true;
    }
    const int found = PySet_Contains(index.names.ptr(), name.ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

void add_name(py::handle result, py::handle state, py::handle name) {
    py::object names = state.attr("names");
    if (PyAnySet_Check(names.ptr())) {
        if (PySet_Add(names.ptr(), name.ptr()) < 0) {
            throw py::error_already_set();
        }
    } else {
        names.attr("add")(name);
    }
    if (!is_own(result)) {
        return;
    }
    PyObject **dict = _PyObject_GetDictPtr(result.ptr());
    PyObject *map = dict != nullptr && *dict != nullptr
                        ? PyDict_GetItemWithError(*dict, py::handle(kAllObjects).ptr())
                        : nullptr;
    if (map == nullptr) {
        PyErr_Clear();
        return;
    }
    py::object one = py::reinterpret_steal<py::object>(PySet_New(nullptr));
    if (!one || PySet_Add(one.ptr(), name.ptr()) < 0) {
        throw py::error_already_set();
    }
    note_names(index_of(result), map, one);
}

py::object get_last_state_from_func_name(py::handle result, py::handle func_name) {
    if (is_own(result)) {
        return last_state_from_func_name(own(result),
                                         py::reinterpret_borrow<py::object>(func_name));
    }
    return result.attr("get_last_state_from_func_name")(func_name);
}

py::object get_model_state_by_object_id(py::handle result, py::handle object_id) {
    if (is_own(result)) {
        return first_of_object(own(result), py::reinterpret_borrow<py::object>(object_id),
                               kind("ModelState"));
    }
    return result.attr("get_model_state_by_object_id")(object_id);
}

py::object get_or_add_state_from_dataframe(py::handle result, py::handle dataframe,
                                           py::handle line_number) {
    if (is_own(result)) {
        return state_of_dataframe(own(result), py::reinterpret_borrow<py::object>(dataframe),
                                  py::reinterpret_borrow<py::object>(line_number));
    }
    return result.attr("get_or_add_state_from_dataframe")(dataframe, line_number);
}

py::list best_states_of_values(py::handle result, py::handle values, py::handle func_stack) {
    py::list states;
    if (!is_own(result)) {
        for (py::handle value : values) {
            states.append(
                result.attr("get_best_state_by_id_and_func_stack")(identity_of(value), func_stack));
        }
        return states;
    }
    py::object self = own(result);
    py::object stack = py::reinterpret_borrow<py::object>(func_stack);
    Locked locked(self);
    for (py::handle value : values) {
        py::object object_id = identity_of(value);
        // Most locals (modules, functions, numbers) have no state: one index probe says so.
        states.append(any_state_of(self, object_id) ? best_state(self, object_id, stack, py::none())
                                                    : py::object(py::none()));
    }
    return states;
}

const std::unordered_set<std::uintptr_t> *stored_identities(py::handle result) {
    if (!is_own(result)) {
        return nullptr;
    }
    PyObject **dict = _PyObject_GetDictPtr(result.ptr());
    if (dict == nullptr || *dict == nullptr) {
        return nullptr;
    }
    PyObject *map = PyDict_GetItemWithError(*dict, py::handle(kAllObjects).ptr());
    PyObject *capsule = PyDict_GetItemWithError(*dict, py::handle(kObjectIndex).ptr());
    if (map == nullptr || capsule == nullptr || !PyDict_Check(map)) {
        PyErr_Clear();
        return nullptr;
    }
    auto *index = static_cast<ObjectIndex *>(PyCapsule_GetPointer(capsule, kIndexCapsule));
    if (index == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    if (!in_step(*index, map)) {
        py::object self = own(result);
        Locked locked(self);
        py::object current;
        index = &synced_index(self, current);
    }
    return index->ids_complete ? &index->ids : nullptr;
}

std::vector<bool> have_states(py::handle result, py::handle values) {
    std::vector<bool> known;
    if (!is_own(result)) {
        for (py::handle value : values) {
            known.push_back(py::len(result.attr("get_states_by_object_id")(identity_of(value))) >
                            0);
        }
        return known;
    }
    py::object self = own(result);
    Locked locked(self);
    for (py::handle value : values) {
        known.push_back(any_state_of(self, identity_of(value)));
    }
    return known;
}

py::object get_validation_dfstate(py::handle result, py::handle model_state) {
    if (is_own(result)) {
        return validation_dfstate(own(result), py::reinterpret_borrow<py::object>(model_state));
    }
    return result.attr("get_validation_dfstate")(model_state);
}

void init(bridge::Module &m) {
    m.attr("__doc__") = "The store of the states captured in one scan and its queries.";
    bridge::import_names(m, "typing", {"Any", "Optional"});
    bridge::import_names(
        m, "tamrix_helmsy.engine.entities.scanner.base_state_objects",
        {"AbstractAgentState", "AbstractDataState", "ModelState", "State", "UnstructuredState"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.scanner.scan_results",
                         {"AbstractCodeScannerResult", "ScanExceptionDict"});

    py::object record_cls = bridge::make_dataclass(
        m, ClassDef("_NodeRecord")
               .doc("One node of the shortest-path search: its distance from the start and the "
                    "path that reaches it.")
               .field("distance", "float")
               .field("path", "list[AbstractDataState]"));

    py::handle module = m;
    auto of = [module](const char *name) { return py::object(module.attr(name)); };
    using O = py::object;

    ClassDef("CodeScannerResult")
        .bases("AbstractCodeScannerResult")
        .doc("The states captured in one scan, each under the identity of its value and the "
             "function stack of its capture, with the scan's error record; safe to fill from "
             "several threads.")
        .method(Function("__init__", "self").returns("None").impl(&init_store))
        .property(Function("scan_errors", "self")
                      .returns("Optional[ScanExceptionDict]")
                      .doc("The error the scanned code raised, or None.")
                      .impl([](O self) { return self.attr("_scan_errors"); }),
                  Function("scan_errors", "self, value: ScanExceptionDict")
                      .returns("None")
                      .impl([](O self, O value) { self.attr("_scan_errors") = value; }))
        .property(Function("values", "self")
                      .returns("list[State]")
                      .doc("Every stored state, in store order (a new list).")
                      .impl(&values))
        .method(Function("add_result", "self, state: State")
                    .returns("None")
                    .doc("Store `state`; when its value and stack are stored already, only its "
                         "names are added to the stored state.")
                    .impl(&add_result))
        .method(Function("get_state_by_object_id", "self, object_id: int")
                    .returns("Optional[State]")
                    .doc("The first state stored for the object.")
                    .impl([](O self, O object_id) {
                        return first_of_object(self, object_id, py::none());
                    }))
        .method(Function("get_state_by_id_and_func_stack",
                         "self, object_id: int, func_stack: tuple[str, ...]")
                    .returns("Optional[State]")
                    .doc("The state stored under exactly this object and function stack.")
                    .impl(&state_by_key))
        .method(Function("get_states_by_object_id", "self, object_id: int")
                    .returns("list[State]")
                    .doc("Every state of the object, in store order.")
                    .impl(&states_of_object))
        .method(Function("get_dataframe_state_by_object_id", "self, object_id: int")
                    .returns("Optional[AbstractDataState]")
                    .doc("The first data state stored for the object.")
                    .impl([of](O self, O object_id) {
                        return first_of_object(self, object_id, of("AbstractDataState"));
                    }))
        .method(Function("get_best_state_by_id_and_func_stack",
                         "self, object_id: int, func_stack: tuple[str, ...]")
                    .returns("Optional[State]")
                    .doc("The state that stands for the object at `func_stack`: the one under "
                         "that exact stack, else under the innermost stack enclosing it, else "
                         "under the shortest stack.")
                    .impl([](O self, O object_id, O func_stack) {
                        return best_state(self, object_id, func_stack, py::none());
                    }))
        .method(Function("get_dataframe_by_id_and_func_stack",
                         "self, object_id: int, func_stack: tuple[str, ...]")
                    .returns("Optional[AbstractDataState]")
                    .doc("The best state of the object among its data states.")
                    .impl([of](O self, O object_id, O func_stack) {
                        return best_state(self, object_id, func_stack, of("AbstractDataState"));
                    }))
        .method(Function("get_agent_by_id_and_func_stack",
                         "self, object_id: int, func_stack: tuple[str, ...]")
                    .returns("Optional[AbstractAgentState]")
                    .doc("The best state of the object among its agent states.")
                    .impl([of](O self, O object_id, O func_stack) {
                        return best_state(self, object_id, func_stack, of("AbstractAgentState"));
                    }))
        .method(Function("get_model_state_by_object_id", "self, object_id: int")
                    .returns("Optional[ModelState]")
                    .doc("The first model state stored for the object.")
                    .impl([of](O self, O object_id) {
                        return first_of_object(self, object_id, of("ModelState"));
                    }))
        .method(Function("get_model_state", "self, name: str, line_number: Optional[int] = None")
                    .returns("Optional[ModelState]")
                    .doc("The first model state named `name` (at exactly `line_number`, when one "
                         "other than 0 is given).")
                    .impl([of](O self, O name, O line) {
                        return state_by_name(self, of("ModelState"), name, line);
                    }))
        .method(
            Function("get_dataframe_state", "self, name: str, line_number: Optional[int] = None")
                .returns("Optional[AbstractDataState]")
                .doc("The first data state named `name` (at exactly `line_number`, when one other "
                     "than 0 is given).")
                .impl([of](O self, O name, O line) {
                    return state_by_name(self, of("AbstractDataState"), name, line);
                }))
        .method(Function("get_agent_state", "self, name: str, line_number: Optional[int] = None")
                    .returns("Optional[AbstractAgentState]")
                    .doc("The first agent state named `name` (at exactly `line_number`, when one "
                         "other than 0 is given).")
                    .impl([of](O self, O name, O line) {
                        return state_by_name(self, of("AbstractAgentState"), name, line);
                    }))
        .method(Function("list_states", "self")
                    .returns("list[str]")
                    .doc("The variable names of all states, each once.")
                    .impl([](O self) { return names_of_kind(self, py::none()); }))
        .method(Function("list_dataframes", "self")
                    .returns("list[str]")
                    .doc("The variable names of the data states, each once.")
                    .impl([of](O self) { return names_of_kind(self, of("AbstractDataState")); }))
        .method(Function("list_models", "self")
                    .returns("list[str]")
                    .doc("The variable names of the model states, each once.")
                    .impl([of](O self) { return names_of_kind(self, of("ModelState")); }))
        .method(Function("list_agents", "self")
                    .returns("list[str]")
                    .doc("The variable names of the agent states, each once.")
                    .impl([of](O self) { return names_of_kind(self, of("AbstractAgentState")); }))
        .method(Function("get_models", "self")
                    .returns("list[ModelState]")
                    .doc("Every model state, in store order.")
                    .impl([of](O self) { return states_of_kind(self, of("ModelState")); }))
        .method(Function("get_dataframes", "self")
                    .returns("list[AbstractDataState]")
                    .doc("Every data state, in store order.")
                    .impl([of](O self) { return states_of_kind(self, of("AbstractDataState")); }))
        .method(Function("get_agent_states", "self")
                    .returns("list[AbstractAgentState]")
                    .doc("Every agent state, in store order.")
                    .impl([of](O self) { return states_of_kind(self, of("AbstractAgentState")); }))
        .method(Function("get_unstructured_states", "self")
                    .returns("list[UnstructuredState]")
                    .doc("Every unstructured state, in store order.")
                    .impl([of](O self) { return states_of_kind(self, of("UnstructuredState")); }))
        .method(Function("get_last_state_from_func_name", "self, func_name: str")
                    .returns("Optional[State]")
                    .doc("The most recently stored state captured under a stack entry that "
                         "begins with `func_name`.")
                    .impl(&last_state_from_func_name))
        .method(Function("clear", "self")
                    .returns("None")
                    .doc("Remove every state (the error record and the imports stay).")
                    .impl(&clear))
        .method(Function("remove_invalid_modelstates", "self")
                    .returns("None")
                    .doc("Drop model states whose value cannot predict, and states of no known "
                         "kind.")
                    .impl(&remove_invalid_modelstates))
        .method(Function("create_full_lineage_graph", "self, graph_format: str = 'dot'")
                    .returns("str")
                    .doc("The lineage graph of the scan's data, agent and unstructured states as "
                         "DOT text (\"dot\") or the editor's JSON (\"json\").")
                    .impl(&full_lineage_graph))
        .method(Function("remove_nameless_states", "self")
                    .returns("None")
                    .doc("Drop the data and unstructured states bound to no variable name.")
                    .impl(&remove_nameless_states))
        .method(Function("get_or_add_state_from_dataframe", "self, dataframe: Any, line_number")
                    .returns("AbstractDataState")
                    .doc("The data state of a data object handed to a model, stored first when "
                         "the object has none with rows.")
                    .impl(&get_or_add_state_from_dataframe))
        .method(Function("get_validation_dfstate", "self, state: ModelState")
                    .returns("Optional[AbstractDataState]")
                    .doc("The single-column data state holding the labels of the model's first "
                         "validation dataset.")
                    .impl(&validation_dfstate))
        .method(Function("get_shortest_path",
                         "self, parent_node: AbstractDataState, child_node: AbstractDataState")
                    .returns("list[AbstractDataState]")
                    .doc("The shortest chain of parent links from `child_node` up to "
                         "`parent_node`, both included; empty when there is none.")
                    .impl([record_cls](O self, O parent_node, O child_node) {
                        return shortest_path(self, parent_node, child_node, record_cls);
                    }))
        .method(Function("get_parent_or_existing_state", "self, value: Any, "
                                                         "func_stack: tuple[str, ...]")
                    .returns("Optional[State]")
                    .doc("The state of `value` under `func_stack`, else under the nearest "
                         "enclosing stack.")
                    .impl(&parent_or_existing_state))
        .method(Function("clean_up_loop_vars", "self, loop_vars: set")
                    .returns("None")
                    .doc("Keep one state per loop variable (name, line) and re-parent the "
                         "children of the others to it.")
                    .impl(&clean_up_loop_vars))
        .property(Function("candidate_test_states", "self")
                      .returns("list[State]")
                      .doc("The states worth recommending tests for: models, roots, leaves, the "
                           "data of the models and their common ancestors.")
                      .impl([](O self) { return candidates(self, true); }))
        .property(Function("debug_candidate_test_states", "self")
                      .returns("list[State]")
                      .doc("As `candidate_test_states`, without the roots that have children.")
                      .impl([](O self) { return candidates(self, false); }))
        .build(m);
    result_class = m.attr("CodeScannerResult").ptr(); // the module keeps the class
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.implementations.scanner.scan_results", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::implementations::scanner::scan_results
