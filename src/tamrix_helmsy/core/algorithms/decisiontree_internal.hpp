// What the bias-issue trees (decisiontree.cpp) offer the steps that grow many of them.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "bridge/py.hpp"

namespace tamrix_helmsy::core::algorithms::decisiontree {

namespace py = pybind11;

// Keeps what the trees read of a feature table `x` and of label vectors `ys` (columns as
// numbers, category codes and sort orders; group and outcome flags) for the life of the scope,
// so that trees grown one after another on the same objects read every column once. Trees
// grown on other objects inside the scope read their own. Used with the GIL held, on the
// thread that grows the trees.
class SharedReads {
public:
    SharedReads(py::handle x, std::initializer_list<py::handle> ys);
    SharedReads(const SharedReads &) = delete;
    SharedReads &operator=(const SharedReads &) = delete;
    ~SharedReads();

private:
    std::size_t frames_ = 0;
    std::size_t targets_ = 0;
};

// The stop rules of a recursive tree node: `min_samples` above 0 and fewer rows than that,
// `max_depth` above 0 and reached, or an infinite score.
bool stop_split(py::object self);

} // namespace tamrix_helmsy::core::algorithms::decisiontree
