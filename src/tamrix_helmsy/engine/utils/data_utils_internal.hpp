// Column naming shared by the data states that turn a container's labels into feature names.
#pragma once

#include "bridge/api.hpp"

namespace tamrix_helmsy::engine::utils::data_utils {

// One text name per label, in order, distinct as text: a label repeated as a value gets "_0",
// "_1", ... on its occurrences, and a name already taken by an earlier column gets the next free
// "_<n>" suffix. Labels whose texts are already distinct keep them unchanged.
pybind11::list distinct_names(pybind11::handle labels);

} // namespace tamrix_helmsy::engine::utils::data_utils
