// Export lists of packages that import their modules in a fixed order, when they are imported or
// on the first use of one of their names (defined in toolkit.cpp beside lazy_exports).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bridge/toolkit.hpp"

namespace bridge {

// Every name as lazy_exports lists it, then, in the given order, the names of the modules that
// are part of this build imported and bound (an error while importing one ends the package's
// import); names of modules not part of this build yet stay lazy. `exported` becomes the
// package's `__all__`, in its own order.
void eager_exports(Module &m, const std::vector<std::pair<std::string, std::string>> &names,
                   const std::vector<std::string> &exported);

// Every name as lazy_exports lists it, importing nothing with the package: the first access of a
// listed name imports the modules that are part of this build and binds their names, all of them
// in the table's order, so a package whose modules load heavy libraries costs nothing until one
// of its names is used and then loads as an eager package would. `exported` becomes `__all__`.
void exports_on_first_use(Module &m, const std::vector<std::pair<std::string, std::string>> &names,
                          const std::vector<std::string> &exported);

} // namespace bridge
