// tamrix_helmsy.engine.entities.scanner.base_state_objects: the records the code scanner makes of
// the values a user's program creates, with their identity and their data lineage.
//
// A state is a pydantic model over the captured object. Its identity is the captured object's
// identity plus the function stack of the capture, never the object's contents, so states of
// large frames are cheap set members and dictionary keys. The lineage is the `parent` links of
// the states, walked here by loops over explicit stacks with a record of the states already
// reached: the tracer can link a state to a parent of the same identity, and scans of long
// scripts build chains far deeper than the native stack could follow by recursion.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::entities::scanner::base_state_objects {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

// The classes built by `init`, kept for the instance tests of the walks (leaked references: the
// classes live as long as the interpreter).
PyObject *g_state = nullptr;
PyObject *g_data_state = nullptr;

constexpr const char *kStateDoc =
    "The record of one value captured while the user's code ran: the object itself, where and "
    "under which names it was seen, the call that produced it and its lineage links. Two states "
    "are equal when they hold the same object under the same function stack.";
constexpr const char *kDataStateDoc =
    "A captured data container (frame, series, array...) with a uniform view of its features, "
    "their kinds and its place in the data lineage.";

bool is_instance(py::handle obj, PyObject *cls) {
    const int result = PyObject_IsInstance(obj.ptr(), cls);
    if (result < 0) {
        throw py::error_already_set();
    }
    return result == 1;
}

bool is_state(py::handle obj) { return is_instance(obj, g_state); }
bool is_data_state(py::handle obj) { return is_instance(obj, g_data_state); }

// State equality: `b` is a state holding the same object under an equal function stack.
bool same_state(py::handle a, py::handle b) {
    if (!is_state(b)) {
        return false;
    }
    if (a.attr("value").ptr() != b.attr("value").ptr()) {
        return false;
    }
    return a.attr("func_stack").equal(b.attr("func_stack"));
}

bool nameless(py::handle state) { return py::len(state.attr("names")) == 0; }

// The parents of a state as a list taken now, so that links may change while it is walked.
py::list parents_of(py::handle state) { return py::list(state.attr("parent")); }

py::object state_hash(py::object self) {
    py::object key = py::make_tuple(
        py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(self.attr("value").ptr())),
        self.attr("func_stack"));
    const Py_hash_t h = PyObject_Hash(key.ptr());
    if (h == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return py::int_(h);
}

// --- identity sets of the walks
// -------------------------------------------------------------------

// The identity of a state as the walks keep it: the captured object and the function stack,
// hashed and compared natively. The answers are those of the record's own __hash__ and __eq__,
// without a call into them for every set operation of a walk over a long lineage.
struct Identity {
    py::object value;
    py::object stack;
    std::size_t hash;
};

Identity identity_of(py::handle state) {
    py::object value = state.attr("value");
    py::object stack = state.attr("func_stack");
    const Py_hash_t stack_hash = PyObject_Hash(stack.ptr());
    if (stack_hash == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    const auto address = reinterpret_cast<std::uintptr_t>(value.ptr());
    const std::size_t hash =
        static_cast<std::size_t>(stack_hash) ^ (address * 0x9E3779B97F4A7C15ull);
    return Identity{std::move(value), std::move(stack), hash};
}

struct IdentityHash {
    std::size_t operator()(const Identity &key) const noexcept { return key.hash; }
};

struct IdentityEqual {
    bool operator()(const Identity &a, const Identity &b) const {
        if (a.value.ptr() != b.value.ptr()) {
            return false;
        }
        if (a.stack.ptr() == b.stack.ptr()) {
            return true;
        }
        const int equal = PyObject_RichCompareBool(a.stack.ptr(), b.stack.ptr(), Py_EQ);
        if (equal < 0) {
            throw py::error_already_set();
        }
        return equal == 1;
    }
};

// States by identity, each with a value; the state object kept is the first one met.
template <class V> struct Entry {
    py::object state;
    V value;
};
template <class V>
using IdentityMap = std::unordered_map<Identity, Entry<V>, IdentityHash, IdentityEqual>;
using StateSet = IdentityMap<char>;

// Adds `state`; true when no state of its identity was there yet.
bool insert(StateSet &set, py::handle state) {
    return set
        .emplace(identity_of(state), Entry<char>{py::reinterpret_borrow<py::object>(state), 0})
        .second;
}

template <class V> py::set to_python_set(const IdentityMap<V> &states) {
    py::set out;
    for (const auto &[identity, entry] : states) {
        out.add(entry.state);
    }
    return out;
}

// --- lineage walks -----------------------------------------------------------------------------

// Every state reachable from `root` through parent links, each once, `root` first. `visit` sees
// each state with its parents; a parent equal to the state itself is not handed on.
template <class Visit> void walk_ancestry(py::object root, Visit &&visit) {
    StateSet seen;
    insert(seen, root);
    std::vector<py::object> stack{root};
    IdentityEqual same;
    while (!stack.empty()) {
        py::object state = std::move(stack.back());
        stack.pop_back();
        const Identity own = identity_of(state);
        py::list parents;
        for (py::handle parent : parents_of(state)) {
            Identity identity = identity_of(parent);
            if (same(identity, own)) {
                continue;
            }
            parents.append(parent);
            if (seen.emplace(std::move(identity),
                             Entry<char>{py::reinterpret_borrow<py::object>(parent), 0})
                    .second) {
                stack.push_back(py::reinterpret_borrow<py::object>(parent));
            }
        }
        visit(state, parents);
    }
}

void build_lineage_graph(py::object self, py::object nodes, py::object edges) {
    py::object add_node = nodes.attr("add");
    py::object add_edge = edges.attr("add");
    walk_ancestry(self, [&](py::object state, const py::list &parents) {
        add_node(state);
        for (py::handle parent : parents) {
            add_edge(py::make_tuple(state, parent));
        }
    });
}

std::string lineage_text(py::object self) {
    // The walk meets each state once and hands on each of its parents once, so its nodes and
    // edges are already the sets of the ancestor graph.
    std::vector<py::object> nodes;
    std::vector<std::pair<py::object, py::object>> edges;
    walk_ancestry(self, [&](py::object state, const py::list &parents) {
        nodes.push_back(state);
        for (py::handle parent : parents) {
            edges.emplace_back(state, py::reinterpret_borrow<py::object>(parent));
        }
    });
    // One identifier per state object: a state appears in its node line and in every edge it
    // takes part in.
    std::unordered_map<PyObject *, std::string> identifiers;
    auto identifier = [&identifiers](py::handle state) -> const std::string & {
        auto found = identifiers.find(state.ptr());
        if (found == identifiers.end()) {
            found =
                identifiers.emplace(state.ptr(), bridge::str(state.attr("_to_node_str")())).first;
        }
        return found->second;
    };
    std::string body;
    for (const py::object &node : nodes) {
        std::string names;
        for (py::handle name : node.attr("names")) {
            names += (names.empty() ? "" : ",\n") + bridge::str(name);
        }
        body += identifier(node) + " [shape=\"circle\", label=\"" + names + "\", fontsize=12]\n";
    }
    body += "\n\n";
    for (const auto &[child, parent] : edges) {
        py::object mapping = child.attr("parent_func_mapping");
        const std::string label =
            mapping.is_none() ? std::string("none") : bridge::str(mapping.attr("function_name"));
        body += identifier(parent) + " -> " + identifier(child) + "[label=\"" + label + "\"]\n";
    }
    return "digraph G {\n" + body + "\n}";
}

// Rewrites the parent links of `root` so that they skip nameless ancestors: each nameless parent
// is replaced by its nearest named ancestors, and every nameless ancestor passed on the way is
// rewritten the same way. Each nameless state is rewritten once and its result reused, so a
// chain of any length costs one pass; a nameless state met again while its own rewrite is still
// running (a cycle) is unlinked and contributes nothing further.
py::set remove_nameless_parents(py::object root) {
    struct Frame {
        py::object state;
        Identity identity;
        py::list parents;
        std::size_t next = 0;
        py::set found;     // the new parents
        py::set to_remove; // nameless parents to unlink
    };
    IdentityMap<py::set> done;
    StateSet running;
    std::vector<Frame> stack;
    IdentityEqual same;
    auto open = [&](py::object state) {
        insert(running, state);
        stack.push_back(
            Frame{state, identity_of(state), parents_of(state), 0, py::set(), py::set()});
    };
    open(root);
    py::set result;
    while (!stack.empty()) {
        if (stack.back().next < stack.back().parents.size()) {
            Frame &frame = stack.back();
            py::object parent = frame.parents[frame.next++];
            const Identity identity = identity_of(parent);
            if (same(identity, frame.identity)) {
                continue; // a link to itself is not walked and stays as it is
            }
            if (!nameless(parent)) {
                frame.found.add(parent);
                continue;
            }
            frame.to_remove.add(parent);
            auto finished = done.find(identity);
            if (finished != done.end()) {
                for (py::handle substitute : finished->second.value) {
                    frame.found.add(substitute);
                }
            } else if (running.find(identity) == running.end()) {
                open(parent);
            }
            continue;
        }
        Frame frame = std::move(stack.back());
        stack.pop_back();
        py::object parent_set = frame.state.attr("parent");
        for (py::handle parent : frame.to_remove) {
            parent_set.attr("discard")(parent);
            py::object children = parent.attr("children");
            if (py::len(children) > 0) {
                children.attr("discard")(frame.state);
            }
        }
        for (py::handle parent : frame.found) {
            parent_set.attr("add")(parent);
        }
        running.erase(frame.identity);
        if (stack.empty()) {
            result = frame.found;
            break;
        }
        for (py::handle substitute : frame.found) {
            stack.back().found.add(substitute);
        }
        done.emplace(std::move(frame.identity), Entry<py::set>{frame.state, frame.found});
    }
    return result;
}

std::string node_identifier(py::object self) {
    py::object stack_text =
        py::repr(self.attr("func_stack")).attr("encode")("utf-8", "surrogatepass");
    py::object digest = bridge::import_attr("hashlib", "blake2b")(stack_text, "digest_size"_a = 16);
    return "state_" +
           bridge::str(
               py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(self.attr("value").ptr()))) +
           "_" + bridge::str(digest.attr("hexdigest")());
}

// --- ancestry queries ---------------------------------------------------------------------------

// Each ancestor of `self` with the fewest parent steps that reach it. A strictly shorter path
// puts a state on the stack again, which corrects its own ancestors' distances too.
IdentityMap<long> ancestors_of(py::object self) {
    IdentityMap<long> visited;
    const Identity own = identity_of(self);
    visited.emplace(own, Entry<long>{self, 0});
    std::vector<std::pair<py::object, long>> stack{{self, 0}};
    while (!stack.empty()) {
        auto [current, depth] = std::move(stack.back());
        stack.pop_back();
        for (py::handle parent : parents_of(current)) {
            Identity identity = identity_of(parent);
            auto found = visited.find(identity);
            if (found == visited.end()) {
                visited.emplace(std::move(identity),
                                Entry<long>{py::reinterpret_borrow<py::object>(parent), depth + 1});
            } else if (depth + 1 < found->second.value) {
                found->second.value = depth + 1;
            } else {
                continue;
            }
            stack.emplace_back(py::reinterpret_borrow<py::object>(parent), depth + 1);
        }
    }
    visited.erase(own);
    return visited;
}

py::dict get_ancestors(py::object self) {
    py::dict out;
    for (const auto &[identity, entry] : ancestors_of(self)) {
        out[entry.state] = py::int_(entry.value);
    }
    return out;
}

// The members of `members` that one or more parent steps lead to from some member. One walk
// from all members at once gives the union of their ancestries, so the cost stays linear in the
// lineage however many members there are.
template <class V> StateSet redundant_of(const IdentityMap<V> &members) {
    StateSet redundant;
    StateSet visited;
    std::vector<py::object> stack;
    auto step_to = [&](py::handle parent) {
        Identity identity = identity_of(parent);
        if (members.find(identity) != members.end()) {
            insert(redundant, parent);
        }
        if (visited
                .emplace(std::move(identity),
                         Entry<char>{py::reinterpret_borrow<py::object>(parent), 0})
                .second) {
            stack.push_back(py::reinterpret_borrow<py::object>(parent));
        }
    };
    for (const auto &[identity, entry] : members) {
        for (py::handle parent : parents_of(entry.state)) {
            step_to(parent);
        }
    }
    while (!stack.empty()) {
        py::object node = std::move(stack.back());
        stack.pop_back();
        for (py::handle parent : parents_of(node)) {
            step_to(parent);
        }
    }
    return redundant;
}

py::set get_redundant_ancestors(py::object ancestors) {
    StateSet members;
    for (py::handle state : ancestors) {
        insert(members, state);
    }
    return to_python_set(redundant_of(members));
}

py::set lowest_common_ancestors(py::object self, py::object comparison_state) {
    if (same_state(self, comparison_state)) {
        py::set single;
        single.add(self);
        return single;
    }
    IdentityMap<long> mine = ancestors_of(self);
    StateSet theirs;
    if (is_data_state(comparison_state)) {
        for (auto &[identity, entry] : ancestors_of(comparison_state)) {
            theirs.emplace(identity, Entry<char>{entry.state, 0});
        }
    } else {
        // Not a data state: its own `_get_ancestors`, if it has one, answers.
        for (py::handle state : comparison_state.attr("_get_ancestors")()) {
            insert(theirs, state);
        }
    }
    StateSet common;
    for (const auto &[identity, entry] : mine) {
        if (theirs.find(identity) != theirs.end()) {
            common.emplace(identity, Entry<char>{entry.state, 0});
        }
    }
    const StateSet redundant = redundant_of(common);
    py::set lowest;
    for (const auto &[identity, entry] : common) {
        if (redundant.find(identity) == redundant.end()) {
            lowest.add(entry.state);
        }
    }
    return lowest;
}

// True when `candidate` is `state` or is reached from it by parent steps.
bool reaches(py::object state, py::handle candidate) {
    const Identity target = identity_of(candidate);
    IdentityEqual same;
    StateSet visited;
    std::vector<py::object> stack{state};
    while (!stack.empty()) {
        py::object current = std::move(stack.back());
        stack.pop_back();
        if (same(identity_of(current), target)) {
            return true;
        }
        for (py::handle parent : parents_of(current)) {
            if (insert(visited, parent)) {
                stack.push_back(py::reinterpret_borrow<py::object>(parent));
            }
        }
    }
    return false;
}

bool is_descendent(py::object self, py::object candidate_state) {
    if (!is_state(candidate_state) || same_state(self, candidate_state)) {
        return false;
    }
    return reaches(self, candidate_state);
}

// The states strictly inside the parent paths from `self` up to `parent_state`, whatever their
// kind. The walk collects every ancestor reachable without passing through `parent_state` and
// notes each link it follows; the states that lead to `parent_state` are then found by one walk
// back down those links, instead of one ancestry walk per collected state.
py::set get_all_states_between(py::object self, py::object parent_state) {
    py::set between;
    if (!is_state(parent_state) || same_state(self, parent_state)) {
        return between;
    }
    const Identity target = identity_of(parent_state);
    IdentityEqual same;
    StateSet collected;
    IdentityMap<std::vector<py::object>> children_of; // links followed, parent to child
    std::vector<py::object> stack{self};
    while (!stack.empty()) {
        py::object current = std::move(stack.back());
        stack.pop_back();
        if (same(identity_of(current), target)) {
            continue;
        }
        for (py::handle parent : parents_of(current)) {
            Identity identity = identity_of(parent);
            auto &entry = children_of[identity];
            if (!entry.state) {
                entry.state = py::reinterpret_borrow<py::object>(parent);
            }
            entry.value.push_back(current);
            if (collected
                    .emplace(std::move(identity),
                             Entry<char>{py::reinterpret_borrow<py::object>(parent), 0})
                    .second) {
                stack.push_back(py::reinterpret_borrow<py::object>(parent));
            }
        }
    }
    StateSet leads_up;
    std::vector<py::object> down{parent_state};
    while (!down.empty()) {
        py::object state = std::move(down.back());
        down.pop_back();
        auto found = children_of.find(identity_of(state));
        if (found == children_of.end()) {
            continue;
        }
        for (const py::object &child : found->second.value) {
            if (insert(leads_up, child)) {
                down.push_back(child);
            }
        }
    }
    for (const auto &[identity, entry] : collected) {
        if (leads_up.find(identity) != leads_up.end() && !same(identity, target)) {
            between.add(entry.state);
        }
    }
    return between;
}

py::set id_features_in_lineage(py::object self) {
    py::set identifiers;
    walk_ancestry(self, [&](py::object state, const py::list &) {
        // Model, agent and other states in the lineage hold no columns: they add no
        // identifiers, and the walk goes on to their own parents.
        if (is_data_state(state)) {
            for (py::handle feature : state.attr("id_features")) {
                identifiers.add(feature);
            }
        }
    });
    return identifiers;
}

// --- column kinds --------------------------------------------------------------------------------

// A column whose distinct values make up less than this share of its non-null values is a
// candidate categorical feature.
constexpr double kCategoricalShare = 0.05;
// Share of sampled values that must convert for a column to look numeric or like dates.
constexpr double kLooksLikeShare = 0.9;
// At most this many values of a candidate column are tried as numbers and dates
// (NUM_DATE_SAMPLES).
constexpr long kDateSamples = 100;
// Share of distinct values above which a sampled column is an identifier
// (ID_UNIQUE_CARDINALITY_THRESHOLD).
constexpr double kIdShare = 0.9;
constexpr long kIdSampleRows = 100;
constexpr long kIdSampleSeed = 13;

double share_not_null(py::object converted) {
    return py::cast<double>(converted.attr("notna")().attr("mean")());
}

// Low-cardinality features that do not look like dates, looked up in `frame` by name.
py::list categorical_of(py::object frame, py::object features) {
    py::object to_numeric = bridge::import_attr("pandas", "to_numeric");
    py::object to_datetime = bridge::import_attr("pandas", "to_datetime");
    py::list categorical;
    py::object columns = frame.attr("columns");
    for (py::handle feature : features) {
        // A container whose table does not name its columns after every feature (a TensorFlow
        // dataset of several components) has no column to judge for the others.
        if (!columns.contains(feature)) {
            continue;
        }
        py::object column = frame[feature];
        py::object row_count = column.attr("count")();
        try {
            const double rows = py::cast<double>(row_count);
            if (!(rows > 0)) {
                continue;
            }
            const double distinct = py::cast<double>(column.attr("nunique")());
            if (!(distinct / rows < kCategoricalShare)) {
                continue;
            }
            const long sample_size = std::min(py::cast<long>(row_count), kDateSamples);
            py::object sample = column.attr("sample")("n"_a = sample_size);
            const bool looks_numeric =
                share_not_null(to_numeric(sample, "errors"_a = "coerce")) > kLooksLikeShare;
            const bool looks_datetime =
                share_not_null(to_datetime(sample, "errors"_a = "coerce")) > kLooksLikeShare;
            if (looks_numeric || !looks_datetime) {
                categorical.append(feature);
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_TypeError)) {
                throw;
            }
        }
    }
    return categorical;
}

py::list numerical_of(py::object frame) {
    return py::list(frame.attr("select_dtypes")("include"_a = "number").attr("columns"));
}

py::list compute_id_features(py::object self) {
    py::object frame = self.attr("dataframe");
    const long rows = static_cast<long>(py::len(frame));
    py::object sample = frame.attr("sample")("n"_a = std::min(kIdSampleRows, rows),
                                             "random_state"_a = kIdSampleSeed);
    py::list identifiers;
    const std::size_t sample_rows = py::len(sample);
    if (sample_rows == 0) {
        return identifiers;
    }
    py::object columns = sample.attr("select_dtypes")("exclude"_a = "float").attr("columns");
    for (py::handle label : columns) {
        const double distinct = py::cast<double>(sample[label].attr("nunique")());
        if (distinct / static_cast<double>(sample_rows) > kIdShare ||
            label.attr("lower")().contains(py::str("_id"))) {
            identifiers.append(label);
        }
    }
    return identifiers;
}

py::object feature_mapping(py::object self) {
    py::object mappings = bridge::import_attr("collections", "defaultdict")(bridge::builtin("set"));
    py::list own(self.attr("features"));
    for (py::handle feature : own) {
        mappings[feature] = py::set();
    }
    for (py::handle parent : parents_of(self)) {
        if (!is_data_state(parent)) {
            continue;
        }
        py::object theirs = parent.attr("features");
        for (py::handle feature : own) {
            if (theirs.contains(feature)) {
                mappings[feature].attr("add")(parent);
            }
        }
    }
    return mappings;
}

// --- metadata ------------------------------------------------------------------------------------

py::object object_id_text(py::object self) {
    return py::str(py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(self.attr("value").ptr())));
}

py::list sorted_names(py::object self) { return bridge::builtin("sorted")(self.attr("names")); }

py::dict function_metadata(py::object self) {
    py::list arguments;
    for (py::handle argument : self.attr("function_arguments")) {
        arguments.append(py::str(argument));
    }
    py::dict out;
    out["function_name"] = self.attr("function_name");
    out["function_id"] = py::str(self.attr("function_id"));
    out["dataset_function_arguments"] = arguments;
    return out;
}

bool member(const py::list &list, py::handle item) {
    const int found = PySequence_Contains(list.ptr(), item.ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

py::dict data_state_metadata(py::object self) {
    py::object frame = self.attr("dataframe");
    // Each feature list is computed once per call: the categorical test samples at random, so
    // computing it per column could put a column into both forms or neither, and a lazy
    // container would be collected again for every column.
    py::list numerical = numerical_of(frame);
    py::list categorical = categorical_of(frame, self.attr("features"));
    py::list identifiers(self.attr("id_features"));

    py::dict table;
    table["number_of_rows"] = py::int_(py::len(frame));
    table["number_of_columns"] = py::int_(py::tuple(frame.attr("shape"))[1]);
    py::dict columns;
    py::object mapping = self.attr("parent_func_mapping");

    py::dict out;
    out["id"] = py::str(self.attr("state_id"));
    out["object_id"] = object_id_text(self);
    out["variable_names"] = sorted_names(self);
    out["table"] = table;
    out["columns"] = columns;
    out["parent_function"] =
        mapping.is_none() ? py::object(py::none()) : py::object(mapping.attr("metadata_json")());

    for (py::handle label : frame.attr("columns")) {
        py::object column = frame[label];
        py::dict entry;
        entry["dtype"] = py::str(column.attr("dtype"));
        entry["number_of_nulls"] = py::int_(column.attr("isna")().attr("sum")());
        entry["number_of_unique"] = py::int_(column.attr("nunique")("dropna"_a = true));
        const bool is_id = member(identifiers, label);
        entry["is_id_feature"] = py::bool_(is_id);
        const bool is_categorical = member(categorical, label);
        if (member(numerical, label) && !is_categorical && !is_id) {
            const bool any_value = bridge::truthy(column.attr("notna")().attr("any")());
            for (const char *statistic : {"min", "max", "mean", "std"}) {
                entry[statistic] =
                    any_value ? py::object(py::float_(column.attr(statistic)("skipna"_a = true)))
                              : py::object(py::none());
            }
        }
        if (is_categorical && !is_id) {
            py::dict counts;
            py::object pairs = column.attr("value_counts")("dropna"_a = true).attr("items")();
            for (py::handle pair : pairs) {
                py::tuple item = py::reinterpret_borrow<py::tuple>(pair);
                counts[py::str(item[0])] = py::int_(item[1]);
            }
            entry["category_counts"] = counts;
        }
        columns[py::str(label)] = entry;
    }
    return out;
}

py::object state_id_if_present(py::object state) {
    return bridge::truthy(state) ? py::object(py::str(state.attr("state_id")))
                                 : py::object(py::none());
}

py::dict model_state_metadata(py::object self) {
    py::dict training;
    training["features"] = state_id_if_present(self.attr("training_dataset"));
    training["labels"] = state_id_if_present(self.attr("training_labels"));
    py::list validation;
    py::list datasets(self.attr("validation_dataset"));
    py::list labels(self.attr("validation_labels"));
    for (std::size_t i = 0; i < std::min(datasets.size(), labels.size()); ++i) {
        py::dict pair;
        pair["features"] = py::str(datasets[i].attr("state_id"));
        pair["labels"] = py::str(labels[i].attr("state_id"));
        validation.append(pair);
    }
    py::dict out;
    out["id"] = py::str(self.attr("state_id"));
    out["object_id"] = object_id_text(self);
    out["model"] = py::str(self.attr("value"));
    out["variable_names"] = sorted_names(self);
    out["training_dataset"] = training;
    out["validation_datasets"] = validation;
    return out;
}

// An abstract member whose body is never meant to run.
Function abstract_getter(const char *name, const char *returns, const char *doc) {
    return Function(name, "self").returns(returns).doc(doc).impl([](py::object) {});
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Records of the values captured by the code scanner, with their lineage.";
    bridge::import_names(m, "abc", {"ABC"});
    bridge::import_names(m, "enum", {"Enum"});
    bridge::import_names(m, "functools", {"cached_property"});
    bridge::import_names(
        m, "typing",
        {"Any", "Generic", "Optional", "Protocol", "Sequence", "TypeVar", "runtime_checkable"});
    bridge::import_names(m, "uuid", {"UUID", "uuid4"});
    bridge::import_names(m, "pydantic", {"BaseModel", "ConfigDict", "Field"});
    bridge::import_names(m, "astroid.nodes", {"NodeNG"});

    m.attr("T") = bridge::eval_in(m, "TypeVar('T')");
    m.attr("FeatureType") = bridge::eval_in(m, "TypeVar('FeatureType', contravariant=True)");
    m.attr("TargetType") = bridge::eval_in(m, "TypeVar('TargetType', contravariant=True)");
    m.attr("NNFeatureType") = bridge::eval_in(m, "TypeVar('NNFeatureType')");
    m.attr("ID_UNIQUE_CARDINALITY_THRESHOLD") = py::float_(kIdShare);
    m.attr("NUM_DATE_SAMPLES") = py::int_(kDateSamples);

    bridge::def(m, Function("get_redundant_ancestors", "ancestors: 'set[AbstractDataState]'")
                       .returns("'set[AbstractDataState]'")
                       .doc("The members of `ancestors` that are ancestors of another member.")
                       .impl(&get_redundant_ancestors));

    ClassDef("ClassifierProtocol")
        .bases("Protocol[FeatureType, TargetType]")
        .doc("A protocol that defines the interface for classifier models.")
        .method(Function("fit", "self, x: FeatureType, y: TargetType")
                    .doc("Fit the classifier to the features `x` and the target `y`; returns the "
                         "fitted classifier.")
                    .returns("'ClassifierProtocol'")
                    .impl([](py::object, py::object, py::object) {}))
        .method(Function("predict", "self, x: FeatureType")
                    .doc("The classifier's predictions for the features `x`.")
                    .returns("Any")
                    .impl([](py::object, py::object) {}))
        .decorate(m.attr("runtime_checkable"))
        .build(m);

    ClassDef("PyTorchNNProtocol")
        .bases("Protocol[NNFeatureType]")
        .doc("Protocol for PyTorch-like neural network modules.")
        .method(Function("forward", "self, x: NNFeatureType")
                    .doc("The network's output for the input `x`.")
                    .returns("NNFeatureType")
                    .impl([](py::object, py::object) {}))
        .method(Function("parameters", "self")
                    .returns("Sequence[NNFeatureType]")
                    .impl([](py::object) {})
                    .doc("The network's trainable parameters."))
        .method(Function("__call__", "self, x: NNFeatureType")
                    .returns("Any")
                    .impl([](py::object, py::object) {}))
        .decorate(m.attr("runtime_checkable"))
        .build(m);

    ClassDef("DataStateType")
        .bases("str, Enum")
        .doc("The role a data state plays for a model.")
        .attr("GENERIC", py::str("generic"))
        .attr("DATASET", py::str("dataset"))
        .attr("LABELS", py::str("labels"))
        .build(m);

    ClassDef("FunctionMapping")
        .bases("BaseModel")
        .doc("One application of a function that produced a state: its id, the state ids of its "
             "inputs and the function's name.")
        .field("function_id", "UUID", bridge::eval_in(m, "Field(default_factory=uuid4)"))
        .field("function_arguments", "set[UUID]", bridge::eval_in(m, "Field(default_factory=set)"))
        .field("function_name", "str", py::str("Anonymous"))
        .method(Function("metadata_json", "self")
                    .returns("dict[str, Any]")
                    .doc("The call as plain values: name, id and the ids of its input states.")
                    .impl(&function_metadata))
        .build(m);

    // The lineage links, left out of dumps and of the printed form; `State` resolves its own
    // name when it is created.
    py::object hidden_set =
        bridge::eval_in(m, "lambda: Field(default_factory=set, exclude=True, repr=False)");
    ClassDef("StateParent")
        .doc("The lineage links of a state: the states it was derived from and those derived "
             "from it.")
        .field("parent", "set['State']", hidden_set())
        .field("children", "set['State']", hidden_set())
        .build(m);

    auto state_cls_ref = std::make_shared<py::object>();
    py::object state_cls =
        ClassDef("State")
            .bases("BaseModel, StateParent, Generic[T]")
            .doc(kStateDoc)
            .attr("model_config", bridge::eval_in(m, "ConfigDict(arbitrary_types_allowed=True)"))
            .field("state_id", "UUID", bridge::eval_in(m, "Field(default_factory=uuid4)"))
            .field("names", "set[str]", bridge::eval_in(m, "Field(default_factory=set)"))
            .field("state_name", "Optional[str]", py::none())
            .field("line_no", "int")
            .field("value", "T")
            .field("parent_func_mapping", "Optional[FunctionMapping]", py::none())
            .field("func_stack", "tuple[str, ...]", py::tuple())
            .field("node", "Optional[NodeNG]",
                   bridge::eval_in(m, "Field(default=None, exclude=True, repr=False)"))
            .property(Function("object_id", "self")
                          .returns("int")
                          .doc("The identity of the captured object.")
                          .impl([](py::object self) {
                              return py::reinterpret_steal<py::object>(
                                  PyLong_FromVoidPtr(self.attr("value").ptr()));
                          }))
            .method(Function("__eq__", "self, other")
                        .returns("bool")
                        .impl([](py::object self, py::object other) {
                            return same_state(self, other);
                        }))
            .method(Function("__hash__", "self").returns("int").impl(&state_hash))
            // A dump carries the captured object itself: pydantic alone would turn a captured
            // dataclass or model (an agent, a configuration record) into a dict.
            .method(Function("model_dump", "self, **kwargs")
                        .returns("dict[str, Any]")
                        .doc("The record as a dict of its fields, the captured object unchanged.")
                        .impl([state_cls_ref](py::object self, py::dict kwargs) {
                            py::object dumped =
                                bridge::call(bridge::super_attr(*state_cls_ref, self, "model_dump"),
                                             py::tuple(), kwargs);
                            const bool python_mode =
                                !kwargs.contains("mode") ||
                                py::object(kwargs["mode"]).equal(py::str("python"));
                            if (python_mode && PyDict_Check(dumped.ptr()) &&
                                py::reinterpret_borrow<py::dict>(dumped).contains("value")) {
                                dumped["value"] = self.attr("value");
                            }
                            return dumped;
                        }))
            .method(Function("metadata_json", "self")
                        .returns("dict[str, Any]")
                        .doc("The state's dump (every field but the lineage links and the "
                             "syntax node).")
                        .impl([](py::object self) { return self.attr("model_dump")(); }))
            .method(Function("_build_lineage_graph", "self, nodes: set, edges: set")
                        .returns("None")
                        .doc("Add this state and its ancestors to `nodes`, and a (child, parent) "
                             "pair for each link between them to `edges`.")
                        .impl(&build_lineage_graph))
            .property(Function("lineage", "self")
                          .returns("str")
                          .doc("This state and its ancestors as Graphviz DOT text.")
                          .impl(&lineage_text))
            .staticmethod(Function("_remove_nameless_parent_states", "state: 'State'")
                              .returns("'set[State]'")
                              .doc("Link `state` past its nameless ancestors to the nearest "
                                   "named ones; returns its new parents.")
                              .impl(&remove_nameless_parents))
            .method(Function("remove_nameless_parent_states", "self")
                        .returns("None")
                        .doc("Link this state past its nameless ancestors to the nearest named "
                             "ones.")
                        .impl([](py::object self) { remove_nameless_parents(self); }))
            .method(Function("_to_node_str", "self")
                        .returns("str")
                        .doc("The state's node identifier in DOT text.")
                        .impl(&node_identifier))
            .build(m);
    *state_cls_ref = state_cls;
    g_state = state_cls.inc_ref().ptr();

    py::object data_state_cls =
        ClassDef("AbstractDataState")
            .bases("State[T]")
            .doc(kDataStateDoc)
            .field("datastate_type", "DataStateType", m.attr("DataStateType").attr("GENERIC"))
            .property(Function("feature_mapping", "self")
                          .returns("dict[str, set[State]]")
                          .doc("For each feature, the data-state parents that hold it.")
                          .impl(&feature_mapping))
            .method(Function("feature_present", "self, afeature: str")
                        .returns("bool")
                        .doc("Whether a feature of this name exists.")
                        .impl([](py::object self, py::object afeature) {
                            return self.attr("features").contains(afeature);
                        }))
            .abstractproperty(abstract_getter("features", "Sequence",
                                              "The names of the features of the captured value."))
            .property(
                Function("numerical_features", "self")
                    .returns("list")
                    .doc("The columns of the frame that hold numbers.")
                    .impl([](py::object self) { return numerical_of(self.attr("dataframe")); }))
            .property(Function("categorical_features", "self")
                          .returns("list")
                          .doc("The low-cardinality features that do not look like dates.")
                          .impl([](py::object self) {
                              return categorical_of(self.attr("dataframe"), self.attr("features"));
                          }))
            .abstractproperty(
                abstract_getter("dataframe", "Any", "The captured value as a pandas DataFrame."))
            .property(Function("is_lazy", "self")
                          .returns("bool")
                          .doc("Whether the value is evaluated lazily.")
                          .impl([](py::object) { return false; }))
            .decorated(Function("id_features", "self")
                           .returns("list")
                           .doc("The identifier columns, from a seeded sample of at most 100 "
                                "rows; computed once per state.")
                           .impl(&compute_id_features),
                       {m.attr("cached_property")})
            .property(Function("id_features_in_lineage", "self")
                          .returns("set")
                          .doc("The identifier features of this state and of every data state "
                               "in its lineage.")
                          .impl(&id_features_in_lineage))
            .abstractmethod(Function("__len__", "self").returns("int").impl([](py::object) {}))
            .method(
                Function("number_of_features", "self")
                    .returns("int")
                    .doc("The number of features.")
                    .impl([](py::object self) { return py::len(py::list(self.attr("features"))); }))
            .method(Function("feature_present_in_datastate", "self, afeature: str")
                        .returns("bool")
                        .doc("Whether a feature equals `afeature`.")
                        .impl([](py::object self, py::object afeature) {
                            return member(py::list(self.attr("features")), afeature);
                        }))
            .method(Function("_get_ancestors", "self")
                        .returns("'dict[AbstractDataState, int]'")
                        .doc("Each ancestor mapped to the fewest parent steps that reach it.")
                        .impl(&get_ancestors))
            .method(Function("get_lowest_common_ancestor_states",
                             "self, comparison_state: 'AbstractDataState'")
                        .returns("'set[AbstractDataState]'")
                        .doc("The lowest ancestors this state shares with `comparison_state`.")
                        .impl(&lowest_common_ancestors))
            .method(Function("is_descendent", "self, candidate_state: 'AbstractDataState'")
                        .returns("bool")
                        .doc("Whether `candidate_state` is an ancestor of this state.")
                        .impl(&is_descendent))
            .method(Function("get_all_states_between", "self, parent_state: 'AbstractDataState'")
                        .returns("'set[AbstractDataState]'")
                        .doc("The states strictly between this state and its ancestor "
                             "`parent_state`.")
                        .impl(&get_all_states_between))
            .method(Function("metadata_json", "self")
                        .returns("dict[str, Any]")
                        .doc("A description of the data as plain values: table size, per-column "
                             "statistics or category counts, and the producing call.")
                        .impl(&data_state_metadata))
            .build(m);
    g_data_state = data_state_cls.inc_ref().ptr();

    ClassDef("ModelDataset")
        .bases("BaseModel")
        .doc("The data a model was fitted and validated on.")
        .field("training_dataset", "Optional[AbstractDataState]", py::none())
        .field("training_labels", "Optional[AbstractDataState]", py::none())
        .field("validation_dataset", "list[AbstractDataState]",
               bridge::eval_in(m, "Field(default_factory=list)"))
        .field("validation_labels", "list[AbstractDataState]",
               bridge::eval_in(m, "Field(default_factory=list)"))
        .build(m);

    ClassDef("ModelState")
        .bases("State[ClassifierProtocol], ModelDataset")
        .doc("A captured classifier with the data states it was fitted and validated on.")
        .method(Function("metadata_json", "self")
                    .returns("dict[str, Any]")
                    .doc("The model's text and the ids of its training and validation states.")
                    .impl(&model_state_metadata))
        .build(m);

    ClassDef("AbstractAgentState")
        .bases("State[T]")
        .doc("A captured language-model agent.")
        .abstractproperty(abstract_getter("system_prompt", "Any",
                                          "The system prompt the agent uses (text or function)."))
        .abstractproperty(abstract_getter("tools", "Any", "The tools the agent can use."))
        .abstractproperty(abstract_getter("model", "Any", "The model behind the agent."))
        .build(m);

    ClassDef("UnstructuredState")
        .bases("State[T]")
        .doc("A captured value that is neither data, a model nor an agent.")
        .field("library_used", "Optional[str]", py::none())
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.entities.scanner.base_state_objects", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::entities::scanner::base_state_objects
