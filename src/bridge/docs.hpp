// Docstrings in numpydoc form for the library's entry points (dataset builders, snapshots, scan
// methods): what a user reads with help().
#pragma once

#include "bridge/api.hpp"

#include <functional>
#include <string>

namespace bridge {

namespace py = pybind11;

// The description of a parameter by its name (without * or **); empty when there is none.
using Describe = std::function<std::string(const std::string &parameter)>;

// Gives `fn` a numpydoc docstring: `summary`, then a Parameters section made from its signature
// (each parameter with its annotation, ", optional" when it has a default, and its description)
// and `returns`, the Returns section's text. The first parameter is left out when it is the
// receiver (self or cls). A function made by a decorator with functools.wraps gets the text on
// every layer, so help() shows it whichever layer it reaches.
void document(py::handle fn, const std::string &summary, const Describe &describe,
              const std::string &returns);

// A class that implements another class's members without deriving from it (a mixin) takes
// that class's docstring for each member of its own that has none.
void share_docs(py::handle cls, py::handle from);

} // namespace bridge
