// The bounded cache's lookup and store for callers in C++ on hot paths (the scanner canonicalises
// a file name on every trace event): the same steps as `get` and the indexed write, without a
// call through Python when the cache is an `LRUCache` itself.
#pragma once

#include "bridge/api.hpp"

namespace tamrix_helmsy::engine::utils::cache_utils {

namespace py = pybind11;

// cache.get(key): the value, made the most recently used, or an empty object when absent.
py::object lru_get(py::handle cache, py::handle key);

// cache[key] = value.
void lru_set(py::handle cache, py::handle key, py::handle value);

} // namespace tamrix_helmsy::engine::utils::cache_utils
