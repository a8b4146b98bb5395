// What the scanner's other modules call of the syntax-tree helpers without going through Python:
// the tracer and the function-stack builder ask these on trace events.
#pragma once

#include <cstddef>
#include <unordered_map>

#include "bridge/api.hpp"

namespace tamrix_helmsy::engine::implementations::scanner::helpers::astroid_utils {

namespace py = pybind11;

// A value computed once per syntax-tree node and kept while the node lives: entries are found
// by the node's address and hold a weak reference that tells a live node from a later object
// at the same address. Dead entries are swept as the memo grows. Used with the interpreter lock
// held; no Python code runs inside `find` or `store`.
class NodeMemo {
public:
    // The stored value, or an empty object.
    py::object find(py::handle node) const;
    void store(py::handle node, py::object value);

private:
    struct Entry {
        py::object ref;
        py::object value;
    };
    std::unordered_map<PyObject *, Entry> entries_;
    std::size_t sweep_at_ = 1024;
};

// The loops (For, AsyncFor, While) around `node` up to its function definition, innermost
// first; an empty list for None.
py::list find_all_enclosing_loops(py::handle node);

// The nearest loop at or above `node`, or None.
py::object find_enclosing_loop(py::handle node);

// The loop variables of `loop_node` and of every loop nested in its body, as a new set.
py::set loop_iterated_variables(py::handle loop_node);

// The name of a node as written: a name's identifier, an attribute's name, else "".
py::object written_name(py::handle node);

// Inference of a node: a list of NodeInfo records, empty when nothing is known.
py::list get_node_info(py::handle anode);

// The outermost node around the most recent definition of a name node, or None.
py::object get_name_origin(py::handle aname);

// The (scope_lookup, outer_node_lookup) index of a scope's names.
py::tuple get_scope_info(py::handle ascope);

// The statement parsers' dispatch: the (parent map, assigned names) pair of `node`.
py::object parse_node_info(py::handle node);

// Whether the node assigns a comprehension, a generator expression or a lambda.
bool is_list_comprehension(py::handle node);

// Whether the node assigns a tuple of values to a tuple of targets of the same length.
bool is_tuple_return(py::handle node);

// One single-target assignment per position of a tuple assignment, in target order: a new
// collections.deque.
py::object split_tuple_return(py::handle node);

} // namespace tamrix_helmsy::engine::implementations::scanner::helpers::astroid_utils
