// The extension module itself: the root of the package. Sub-modules are created on first
// import by the native import finder from the registry.
#include <pybind11/pybind11.h>

#include "bridge/registry.hpp"

namespace py = pybind11;

PYBIND11_MODULE(tamrix_helmsy, m) {
    bridge::Module root = m;
    bridge::install_package_root(root);
}
